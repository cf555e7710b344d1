/*
 * Decides whether a scene relation table of owners, parts, overlaps and geometry is consistent,
 * and computes its content hash. Validation runs from identities to geometry: owners fill the
 * lookup sets, parts are matched against them and then have their mesh checked, and overlaps are
 * tested last against the owners' medium ids. The mesh check recomputes the volume with
 * turbid_triple_product_sum and takes its tolerances from the spacing helpers. The first broken
 * rule throws.
 */
#include "core/turbid/scene_relations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/capabilities/input_checks.h"
#include "core/turbid/content_hash.h"
#include "core/turbid/id_pairs.h"

namespace vorn {
namespace {

// Serves twice: as an identifier value that may not be used, and in alias_medium_id as the mark of
// a part without an alias.
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

bool reserved(std::uint64_t id) { return id == 0 || id == kAllOnes; }

// The per-part geometry rules: ranges, indices, box, closed orientable
// surface and enclosed volume, each with its own message.
void check_part_geometry(const TurbidSceneRelations& table, const TurbidScenePart& part) {
    const std::uint64_t vertex_total = table.vertices.size() / 3;
    const std::uint64_t triangle_total = table.triangles.size() / 3;
    // Unsigned sums can wrap, and a wrapped end is smaller than its offset, which the test below
    // rejects. The minimum of four vertices and four triangles is a tetrahedron, the smallest
    // closed polyhedron.
    const std::uint64_t vertex_end = part.vertex_offset + part.vertex_count;
    const std::uint64_t triangle_end = part.triangle_offset + part.triangle_count;
    if (vertex_end < part.vertex_offset || triangle_end < part.triangle_offset || vertex_end > vertex_total ||
        triangle_end > triangle_total || part.vertex_count < 4 || part.triangle_count < 4) {
        fail("Turbid scene part geometry range is invalid");
    }
    const std::uint32_t* triangles = table.triangles.data() + 3 * part.triangle_offset;
    const std::uint64_t index_count = 3 * part.triangle_count;
    for (std::uint64_t k = 0; k < index_count; ++k) {
        // Indices count from the start of the table's vertex array, not from the part: a part with
        // offset 8 and 8 vertices may use only 8 to 15.
        if (triangles[k] < part.vertex_offset || triangles[k] >= vertex_end) {
            fail("Turbid scene part triangle crosses a geometry range");
        }
    }

    double lo[3] = {INFINITY, INFINITY, INFINITY};
    double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::uint64_t v = part.vertex_offset; v < vertex_end; ++v) {
        for (int axis = 0; axis < 3; ++axis) {
            const double x = table.vertices[3 * v + axis];
            if (!std::isfinite(x)) fail("Turbid scene part vertex must be finite");
            lo[axis] = std::min(lo[axis], x);
            hi[axis] = std::max(hi[axis], x);
        }
    }
    double box_volume = 1;
    for (int axis = 0; axis < 3; ++axis) {
        const double extent = hi[axis] - lo[axis];
        if (!nearly_equal_float(lo[axis], part.bounds_min[axis], extent) ||
            !nearly_equal_float(hi[axis], part.bounds_max[axis], extent)) {
            fail("Turbid scene part bounds do not match authoritative geometry");
        }
        box_volume *= extent;
    }

    // Per undirected edge: +1 / -1 per use from the lower / higher end, and
    // the number of uses. Closed and consistently oriented: (0, 2) everywhere.
    struct EdgeRecord {
        std::int64_t balance = 0;
        std::uint64_t uses = 0;
    };
    std::unordered_map<std::uint64_t, EdgeRecord> edges;
    edges.reserve(index_count);
    for (std::uint64_t t = 0; t < part.triangle_count; ++t) {
        const std::uint32_t* tri = triangles + 3 * t;
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[2] == tri[0]) {
            fail("Turbid scene part contains a degenerate face");
        }
        for (int e = 0; e < 3; ++e) {
            const std::uint32_t from = tri[e];
            const std::uint32_t to = tri[(e + 1) % 3];
            const std::uint32_t lower = std::min(from, to);
            const std::uint32_t upper = std::max(from, to);
            // Both directions of an edge share one key: 3 to 7 adds 1 and 7 to 3 subtracts 1,
            // giving balance 0 with 2 uses. Vertices are matched by index, so seam vertices
            // duplicated at the same position leave open edges.
            EdgeRecord& record = edges[(std::uint64_t{lower} << 32) | upper];
            record.balance += from < to ? 1 : -1;
            record.uses += 1;
        }
    }
    for (const auto& entry : edges) {
        // Neither number suffices alone: an edge used twice each way balances at 0 with 4 uses,
        // and two triangles running along it the same way give 2 uses with balance 2 or -2.
        if (entry.second.balance != 0 || entry.second.uses != 2) {
            fail("Turbid scene part is not a consistently oriented closed surface");
        }
    }

    // The sum is signed, and the absolute value means that either overall winding is accepted
    // here. Taking the part's first vertex as apex keeps the terms small for a part far from the
    // origin.
    const double computed =
        std::fabs(turbid_triple_product_sum(table, part.vertex_offset, part.triangle_offset, part.triangle_count)) /
        6.0;
    const double declared = part.volume;
    // Allows 2^-47 of the largest among the two volumes and the box volume, about 7.1e-15 for a
    // unit cube. The box counts because a thin part in a large box is rounded on the scale of the
    // box. The spacing term takes over only near the smallest doubles.
    const double relative = std::ldexp(std::max({computed, declared, box_volume}), -47);
    const double spacing = 8.0 * std::max(double_spacing(declared), double_spacing(computed));
    if (!std::isfinite(computed) || !(computed > 0) || !(std::fabs(computed - declared) <= std::max(relative, spacing))) {
        fail("Turbid scene part volume does not match authoritative geometry");
    }
}

}  // namespace

void validate_turbid_scene_relations(const TurbidSceneRelations& table) {
    if (table.contract_revision != 1) fail("incompatible Turbid scene relation contract revision");
    if (table.relation_revision == 0) fail("Turbid scene relation revision must be non-zero");
    if (table.vertices.size() % 3 != 0 || table.triangles.size() % 3 != 0) {
        fail("Turbid scene part geometry shape mismatch");
    }
    check_device_index(table.owners.size(), "Turbid scene owner");
    check_device_index(table.parts.size(), "Turbid scene part");
    check_device_index(table.overlaps.size(), "Turbid scene overlap");

    std::unordered_map<std::uint64_t, std::size_t> owner_index;
    std::unordered_set<std::uint64_t> owner_media;
    owner_index.reserve(table.owners.size());
    owner_media.reserve(table.owners.size());
    for (std::size_t i = 0; i < table.owners.size(); ++i) {
        const TurbidSceneOwner& o = table.owners[i];
        if (reserved(o.owner_id) || reserved(o.instance_id) || reserved(o.model_id) || reserved(o.medium_id) ||
            reserved(o.domain_key)) {
            fail("Turbid scene owner stable identifier is reserved");
        }
        // Medium ids have to be unique as well as owner ids, because overlaps refer to owners by
        // medium. Instance and model ids may repeat.
        if (!owner_index.emplace(o.owner_id, i).second || !owner_media.insert(o.medium_id).second) {
            fail("duplicate Turbid scene owner or medium identifier");
        }
    }

    std::unordered_set<std::uint64_t> part_ids;
    std::unordered_set<std::int32_t> backend_ids;
    std::unordered_set<std::uint64_t> aliases;
    std::vector<bool> owner_has_part(table.owners.size(), false);
    part_ids.reserve(table.parts.size());
    backend_ids.reserve(table.parts.size());
    for (const TurbidScenePart& part : table.parts) {
        const auto owner = owner_index.find(part.owner_id);
        if (reserved(part.part_id) || owner == owner_index.end() ||
            part.medium_id != table.owners[owner->second].medium_id ||
            part.domain_key != table.owners[owner->second].domain_key || part.backend_instance_id < 0 ||
            !part_ids.insert(part.part_id).second) {
            fail("invalid Turbid scene part ownership or identity");
        }
        if (!backend_ids.insert(part.backend_instance_id).second) {
            fail("duplicate Turbid scene part backend instance identity");
        }
        const bool has_alias = part.alias_medium_id != kAllOnes;
        if (has_alias && (part.alias_medium_id == 0 || part.alias_medium_id == part.medium_id ||
                          owner_media.count(part.alias_medium_id) != 0 || !aliases.insert(part.alias_medium_id).second)) {
            fail("invalid or duplicate Turbid periodic alias identity");
        }
        bool shifted = false;
        for (int axis = 0; axis < 3; ++axis) {
            if (!std::isfinite(part.shift[axis]) || !std::isfinite(part.bounds_min[axis]) ||
                !std::isfinite(part.bounds_max[axis]) || !(part.bounds_max[axis] > part.bounds_min[axis])) {
                fail("invalid Turbid scene part bounds or shift");
            }
            shifted = shifted || part.shift[axis] != 0.0f;
        }
        // An alias and a non-zero shift come together or not at all. Negative zero compares equal
        // to zero and so counts as no shift.
        if (has_alias != shifted) fail("Turbid scene part alias/shift structure is inconsistent");
        owner_has_part[owner->second] = true;
        if (!std::isfinite(part.volume) || !(part.volume > 0)) fail("Turbid scene part volume must be positive");
        check_part_geometry(table, part);
    }
    for (bool has_part : owner_has_part) {
        if (!has_part) fail("Turbid scene owner requires an authoritative part");
    }

    // The pairs themselves are the keys: a combined 64-bit value would let
    // distinct pairs pass for duplicates.
    TurbidIdPairSet seen;
    seen.reserve(table.overlaps.size());
    for (const auto& pair : table.overlaps) {
        // Strict ordering gives each unordered pair one spelling, so (5, 9) can pass while (9, 5)
        // and (5, 5) fail. Alias ids fail too, since the part checks kept them apart from the
        // owners' media.
        if (!(pair.first < pair.second) || owner_media.count(pair.first) == 0 || owner_media.count(pair.second) == 0) {
            fail("invalid Turbid global overlap relation");
        }
        if (!seen.insert(pair).second) fail("duplicate Turbid global overlap relation");
    }
}

// Feeds the content in a fixed sequence, down to each vertex and index. contract_revision and
// relation_revision are left out, so two tables that differ only there hash alike.
std::uint64_t hash_turbid_scene_relations(const TurbidSceneRelations& table) {
    TurbidContentHash h;
    for (const TurbidSceneOwner& o : table.owners) {
        for (std::uint64_t v : {o.owner_id, o.instance_id, o.model_id, o.medium_id, o.domain_key}) h.add_u64(v);
    }
    for (const TurbidScenePart& p : table.parts) {
        for (std::uint64_t v : {p.part_id, p.owner_id, p.medium_id, p.alias_medium_id, p.domain_key}) h.add_u64(v);
        h.add_i32(p.backend_instance_id);
        for (const float* three : {p.shift, p.bounds_min, p.bounds_max}) {
            for (int axis = 0; axis < 3; ++axis) h.add_f32(three[axis]);
        }
        h.add_f64(p.volume);
        for (std::uint64_t v : {p.vertex_offset, p.vertex_count, p.triangle_offset, p.triangle_count}) h.add_u64(v);
    }
    for (const auto& pair : table.overlaps) {
        h.add_u64(pair.first);
        h.add_u64(pair.second);
    }
    for (float x : table.vertices) h.add_f32(x);
    for (std::uint32_t index : table.triangles) h.add_u32(index);
    return h.value();
}

double turbid_triple_product_sum(const TurbidSceneRelations& table, std::uint64_t apex, std::uint64_t first,
                                 std::uint64_t count) {
    const std::uint64_t vertex_total = table.vertices.size() / 3;
    const std::uint64_t triangle_total = table.triangles.size() / 3;
    // The count is compared by subtraction, which cannot wrap because first has already been
    // tested against the total.
    if (apex >= vertex_total || first > triangle_total || count > triangle_total - first) {
        throw std::out_of_range("Turbid triple product range lies outside the scene geometry");
    }
    struct P {
        double x, y, z;
    };
    auto point = [&](std::uint64_t v) {
        if (v >= vertex_total) throw std::out_of_range("Turbid triple product range lies outside the scene geometry");
        return P{table.vertices[3 * v], table.vertices[3 * v + 1], table.vertices[3 * v + 2]};
    };
    const P a = point(apex);
    double sum = 0, correction = 0;
    for (std::uint64_t t = first; t < first + count; ++t) {
        const P p0 = point(table.triangles[3 * t]);
        const P p1 = point(table.triangles[3 * t + 1]);
        const P p2 = point(table.triangles[3 * t + 2]);
        const P w{p0.x - a.x, p0.y - a.y, p0.z - a.z};
        const P u{p1.x - a.x, p1.y - a.y, p1.z - a.z};
        const P v{p2.x - a.x, p2.y - a.y, p2.z - a.z};
        // Scalar product of w with the cross product of u and v, six times the signed volume of
        // the tetrahedron between apex and face. With the three unit axes as w, u and v it is 1,
        // for a volume of 1/6.
        const double term = ((u.y * v.z - v.y * u.z) * w.x - (u.x * v.z - v.x * u.z) * w.y) + (u.x * v.y - v.x * u.y) * w.z;
        // Neumaier's compensated sum: the correction keeps what t rounds away.
        const double t_sum = sum + term;
        // The larger operand has to come first to recover the lost part: adding 1 to 1e16 leaves
        // 1e16, and (1e16 - 1e16) + 1 puts the 1 into the correction.
        if (std::fabs(sum) >= std::fabs(term)) {
            correction += (sum - t_sum) + term;
        } else {
            correction += (term - t_sum) + sum;
        }
        sum = t_sum;
    }
    return correction + sum;
}

namespace {

// Larger of the gaps to the two neighbouring values of type T. At 1.0f the gap below is 2^-24 and
// the gap above 2^-23, so 2^-23 is returned. At the largest finite value the upper neighbour is
// infinite and only the lower gap counts.
template <class T>
double spacing_of(T x) {
    const T below = std::nextafter(x, -std::numeric_limits<T>::infinity());
    const T above = std::nextafter(x, std::numeric_limits<T>::infinity());
    const double down = std::isfinite(below) ? std::fabs(static_cast<double>(x) - below) : 0.0;
    const double up = std::isfinite(above) ? std::fabs(static_cast<double>(above) - x) : 0.0;
    return std::max(down, up);
}

}  // namespace

double float_spacing(float x) { return spacing_of(x); }
double double_spacing(double x) { return spacing_of(x); }

// Tolerates one float spacing, or 2^-48 of the largest magnitude involved if that is more. Near
// 100 the spacing is about 7.6e-6, so 100.000001 matches 100.0f and 100.00002 does not. For a
// bound of 0 the float spacing is tiny and the extent passed as scale sets the limit: about
// 3.6e-12 for an extent of 1000.
bool nearly_equal_float(double a, float b, double scale) {
    const double s = std::max({std::fabs(a), std::fabs(static_cast<double>(b)), scale, 2.2250738585072014e-308});
    const double p = std::max(float_spacing(b), float_spacing(static_cast<float>(a)));
    return std::max(std::ldexp(s, -48), p) >= std::fabs(a - static_cast<double>(b));
}

}  // namespace vorn
