#include "core/turbid/field_lookup.h"

#include <cmath>
#include <stdexcept>

#include "core/physics/constants.h"
#include "core/physics/turbid_field_octree.h"

namespace vorn {

namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

struct D3 {
    double x, y, z;
};
D3 sub(const float* v, const float p[3]) {
    return {static_cast<double>(v[0]) - p[0], static_cast<double>(v[1]) - p[1], static_cast<double>(v[2]) - p[2]};
}
double dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
D3 cross(D3 a, D3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double norm(D3 a) { return std::sqrt(dot(a, a)); }

bool inside_box(const TurbidFieldOwnerBounds& box, const float p[3]) {
    for (int a = 0; a < 3; ++a) {
        if (!(box.min[a] <= p[a] && p[a] <= box.max[a])) return false;
    }
    return true;
}

const TurbidSceneOwner* first_owner_with_id(const TurbidSceneRelations& relations, std::uint64_t owner_id) {
    for (const TurbidSceneOwner& o : relations.owners) {
        if (o.owner_id == owner_id) return &o;
    }
    return nullptr;
}

}  // namespace

bool owner_contains_point(const TurbidSceneRelations& relations, const TurbidScenePart& part, const float p[3]) {
    for (int a = 0; a < 3; ++a) {
        if (part.bounds_min[a] - 1e-6 > p[a] || p[a] > part.bounds_max[a] + 1e-6) return false;
    }
    if (part.triangle_count == 0) return false;
    double total = 0;
    for (std::uint64_t t = part.triangle_offset; t < part.triangle_offset + part.triangle_count; ++t) {
        D3 corner[3];
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t slot = 3 * t + static_cast<std::uint64_t>(k);
            if (slot >= relations.triangles.size()) throw std::out_of_range("invalid vector subscript");
            const std::uint64_t v = relations.triangles[slot];
            if (3 * v + 2 >= relations.vertices.size()) throw std::out_of_range("invalid vector subscript");
            corner[k] = sub(&relations.vertices[3 * v], p);
        }
        const D3 a = corner[0], b = corner[1], c = corner[2];
        const double la = norm(a), lb = norm(b), lc = norm(c);
        if (la <= 1e-6 || lb <= 1e-6 || lc <= 1e-6) return true;
        total += 2.0 * std::atan2(dot(a, cross(b, c)), la * lb * lc + dot(a, b) * lc + dot(b, c) * la + dot(c, a) * lb);
    }
    return std::fabs(total) > 2.0 * physics::kPiDouble;
}

std::uint32_t select_turbid_field_owner(const TurbidField& field, const TurbidDomainRegistry& domains,
                                        const float point[3], const TurbidFieldSelector* selector) {
    const TurbidSceneRelations& relations = domains.relations;
    if (selector != nullptr) {
        const TurbidFieldSelector& s = *selector;
        if (s.owner_id == 0 || s.owner_id == kAllOnes || s.medium_id == 0 || s.medium_id == kAllOnes ||
            s.resolved_alias_medium_id == 0 || s.resolved_alias_medium_id == s.medium_id) {
            fail("Turbid field owner selection requires stable owner and medium IDs");
        }
        const TurbidDomain& domain = find_turbid_domain(domains, field.token.domain_id);
        const TurbidSceneOwner* owner = first_owner_with_id(relations, s.owner_id);
        if (owner == nullptr || owner->medium_id != s.medium_id || owner->domain_key != domain.descriptor.view().domain_key)
            fail("Turbid field owner selector does not belong to this domain");
        if (s.resolved_alias_medium_id != kAllOnes) {
            bool known = false;
            for (const TurbidScenePart& part : relations.parts)
                known = known || (part.owner_id == s.owner_id && part.alias_medium_id == s.resolved_alias_medium_id);
            if (!known) fail("Turbid field resolved alias does not belong to its owner");
        }
        bool contained = false;
        for (const TurbidScenePart& part : relations.parts) {
            if (part.owner_id == s.owner_id && part.alias_medium_id == s.resolved_alias_medium_id &&
                owner_contains_point(relations, part, point)) {
                contained = true;
                break;
            }
        }
        if (!contained) fail("Turbid field lookup lies outside the selected authoritative part union");
        for (std::size_t k = 0; k < field.owners.size(); ++k) {
            const TurbidFieldOwner& o = field.owners[k];
            if (o.instance_id == owner->instance_id && o.model_id == owner->model_id && o.medium_id == owner->medium_id)
                return static_cast<std::uint32_t>(k);
        }
        fail("Turbid field selector has no resident owner");
    }

    std::uint32_t candidate = 0;
    std::uint32_t candidates = 0;
    for (std::size_t k = 0; k < field.owners.size(); ++k) {
        if (k >= field.owner_bounds.size() || !inside_box(field.owner_bounds[k], point)) continue;
        const TurbidFieldOwner& o = field.owners[k];
        const TurbidSceneOwner* owner = nullptr;
        for (const TurbidSceneOwner& s : relations.owners) {
            if (s.instance_id == o.instance_id && s.model_id == o.model_id && s.medium_id == o.medium_id) {
                owner = &s;
                break;
            }
        }
        if (owner == nullptr) continue;
        for (const TurbidScenePart& part : relations.parts) {
            if (part.owner_id == owner->owner_id && owner_contains_point(relations, part, point)) {
                candidate = static_cast<std::uint32_t>(k);
                ++candidates;
                break;
            }
        }
    }
    if (candidates > 1) fail("Turbid field lookup is ambiguous without a stable owner/medium selector");
    if (candidates == 0) fail("Turbid field lookup is outside every field owner");
    return candidate;
}

TurbidFieldCellMatch match_turbid_field_cell(const TurbidField& field, std::uint32_t owner, const float point[3],
                                             const float normal[3]) {
    const std::uint64_t first = field.owner_cell_offsets.at(owner);
    const std::uint64_t end = field.owner_cell_offsets.at(owner + 1);
    if (first >= end) throw std::logic_error("Turbid field owner has no root cell");
    const TurbidFieldOwnerBounds& box = field.owner_bounds.at(owner);
    TurbidFieldCellMatch m;
    m.matched = first;
    for (std::uint64_t c = first + 1; c < end; ++c) {
        const TurbidFieldCell& cell = field.cells[c];
        if (cell.depth > field.cells[m.matched].depth &&
            cell.path == physics::turbid_field_morton_code(point, box.min, box.max, cell.depth)) {
            m.matched = c;
        }
    }
    m.bin = turbid_orientation_bin(normal);
    std::int64_t c = static_cast<std::int64_t>(m.matched);
    while (!(field.cells[static_cast<std::size_t>(c)].bins[m.bin].weight > 0)) {
        c = field.cells[static_cast<std::size_t>(c)].parent_index;
        if (c < 0) return m;
    }
    m.answering = c;
    return m;
}

float turbid_field_bin_mean(const TurbidFieldBin& bin, TurbidFieldChannel channel) {
    switch (channel) {
        case TurbidFieldChannel::source: return static_cast<float>(bin.source_sum / bin.weight);
        case TurbidFieldChannel::direct: return static_cast<float>(bin.direct_sum / bin.weight);
        case TurbidFieldChannel::diffuse: return static_cast<float>(bin.diffuse_sum / bin.weight);
    }
    return 0.0f;
}

}  // namespace vorn
