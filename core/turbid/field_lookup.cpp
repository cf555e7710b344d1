/*
 * Finds which owner, cell and orientation bin of a resident field serve a point and a normal.
 * Owner selection comes first and rests on a solid angle test against the closed parts of the
 * scene relations, either for the owner a selector names or across the field's owners. The
 * resulting index goes to the cell match, which scans that owner's cell range and then climbs
 * parent links until the bin has weight. The answering cell's bin can then be reduced to a channel
 * mean. Nothing is cached or changed between calls.
 */
#include "core/turbid/field_lookup.h"

#include <cmath>
#include <stdexcept>

#include "core/physics/constants.h"
#include "core/physics/turbid_field_octree.h"

namespace vorn {

namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// Widens before subtracting, so that the small offsets of a point close to a corner are not
// rounded to float before the angles are taken.
physics::Vec3d sub(const float* v, const float p[3]) {
    return {static_cast<double>(v[0]) - p[0], static_cast<double>(v[1]) - p[1], static_cast<double>(v[2]) - p[2]};
}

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

// Adds up the solid angle each triangle of the part subtends at p. For a closed, consistently
// wound surface the sum is near 4 pi inside and near 0 outside, so concave parts work too. The
// bounds are tested first because they can spare the pass over the triangles.
bool owner_contains_point(const TurbidSceneRelations& relations, const TurbidScenePart& part, const float p[3]) {
    for (int a = 0; a < 3; ++a) {
        if (part.bounds_min[a] - 1e-6 > p[a] || p[a] > part.bounds_max[a] + 1e-6) return false;
    }
    if (part.triangle_count == 0) return false;
    double total = 0;
    for (std::uint64_t t = part.triangle_offset; t < part.triangle_offset + part.triangle_count; ++t) {
        physics::Vec3d corner[3];
        for (int k = 0; k < 3; ++k) {
            // Triangle t takes three index slots and vertex v three floats: t = 4 reads slots 12
            // to 14, and v = 7 reads floats 21 to 23. Both are checked by hand, since operator[]
            // does no bounds check.
            const std::uint64_t slot = 3 * t + static_cast<std::uint64_t>(k);
            if (slot >= relations.triangles.size()) throw std::out_of_range("invalid vector subscript");
            const std::uint64_t v = relations.triangles[slot];
            if (3 * v + 2 >= relations.vertices.size()) throw std::out_of_range("invalid vector subscript");
            corner[k] = sub(&relations.vertices[3 * v], p);
        }
        bool on_vertex = false;
        const double angle = physics::turbid_part_solid_angle(corner[0], corner[1], corner[2], on_vertex);
        if (on_vertex) return true;
        total += angle;
    }
    return physics::turbid_part_encloses(total);
}

std::uint32_t select_turbid_field_owner(const TurbidField& field, const TurbidDomainRegistry& domains,
                                        const float point[3], const TurbidFieldSelector* selector) {
    const TurbidSceneRelations& relations = domains.relations;
    if (selector != nullptr) {
        const TurbidFieldSelector& s = *selector;
        // Zero and all-ones are refused as ids; the alias alone may be all-ones, which chooses the
        // parts without one.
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
        // The selector names a scene owner, while the result is an index into the field's own
        // list, so the owner is found again by instance, model and medium id; the first match
        // wins.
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
                // Leaving at the first containing part counts an owner once: a point in two parts
                // of owner 2 gives one candidate, while a point in owners 2 and 5 gives two and
                // throws below.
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
    // The root is the starting match, so a point that no deeper cell contains still has a cell.
    m.matched = first;
    const physics::Vec3 p{point[0], point[1], point[2]};
    const physics::Vec3 lo{box.min[0], box.min[1], box.min[2]}, hi{box.max[0], box.max[1], box.max[2]};
    for (std::uint64_t c = first + 1; c < end; ++c) {
        const TurbidFieldCell& cell = field.cells[c];
        if (physics::turbid_field_cell_matches_deeper(cell.path, cell.depth, field.cells[m.matched].depth, p, lo, hi))
            m.matched = c;
    }
    m.bin = turbid_orientation_bin(normal);
    // A leaf lies at most kTurbidFieldMaxDepth levels below its root, so a
    // walk that has not reached a populated bin after that many cells and
    // the root follows a broken parent chain (a cycle or an index out of
    // range): it answers nothing.
    std::int64_t c = static_cast<std::int64_t>(m.matched);
    for (std::uint32_t level = 0; level < physics::kTurbidFieldMaxChainCells; ++level) {
        // A root's parent is -1, so climbing past it ends the walk with answering still -1.
        if (c < 0 || static_cast<std::uint64_t>(c) >= field.cells.size()) return m;
        const TurbidFieldCell& cell = field.cells[static_cast<std::size_t>(c)];
        if (cell.bins[m.bin].weight > 0) {
            // matched keeps the deepest cell while answering may lie above it: if cell 12 has no
            // weight in the bin and its parent 4 has, matched is 12 and answering is 4.
            m.answering = c;
            return m;
        }
        c = cell.parent_index;
    }
    return m;
}

float turbid_field_bin_mean(const TurbidFieldBin& bin, TurbidFieldChannel channel) {
    switch (channel) {
        case TurbidFieldChannel::source: return physics::turbid_field_bin_mean(bin.source_sum, bin.weight);
        case TurbidFieldChannel::direct: return physics::turbid_field_bin_mean(bin.direct_sum, bin.weight);
        case TurbidFieldChannel::diffuse: return physics::turbid_field_bin_mean(bin.diffuse_sum, bin.weight);
    }
    // Reached only by a channel value outside the three enumerators.
    return 0.0f;
}

}  // namespace vorn
