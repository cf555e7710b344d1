/*
 * Keeps a registry's relation table in step with its domains. When no table is installed, one is
 * synthesized from the domains: each component becomes one owner with one part, its boundary moved
 * to world space and its ids hashed from its identity. Installing validates and hashes a table and
 * settles its revision. The coverage check goes the other way, matching each component to one
 * owner and comparing the owner's parts with the component's transformed boundary. Both directions
 * use component_range and turbid_world_point, so a synthesized table can be compared with its
 * domains exactly. Pruning leaves the relation table untouched.
 */
#include "core/turbid/relation_coverage.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "core/turbid/content_hash.h"
#include "core/turbid/identifiers.h"
#include "core/turbid/world_space.h"

namespace vorn {

namespace {

struct GeometryRange {
    std::uint64_t first_vertex = 0, vertex_count = 0, first_triangle = 0, triangle_count = 0;
};

// A component's boundary in its descriptor: its own offsets when both
// per-owner tables are complete, else the whole geometry.
GeometryRange component_range(const TurbidDomainDescriptor& d, std::size_t i) {
    const std::size_t n = d.components.size();
    if (d.component_vertex_offsets.size() == n + 1 && d.component_triangle_offsets.size() == n + 1) {
        return {d.component_vertex_offsets[i], d.component_vertex_offsets[i + 1] - d.component_vertex_offsets[i],
                d.component_triangle_offsets[i],
                d.component_triangle_offsets[i + 1] - d.component_triangle_offsets[i]};
    }
    return {0, d.vertices.size() / 3, 0, d.triangles.size() / 3};
}

template <class T>
const T& element(const std::vector<T>& v, std::uint64_t i) {
    if (i >= v.size()) throw std::out_of_range("invalid vector subscript");
    return v[i];
}

std::vector<std::uint64_t> sorted_keys(const TurbidDomainRegistry& registry) {
    std::vector<std::uint64_t> keys;
    keys.reserve(registry.domains.size());
    for (const auto& entry : registry.domains) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

}  // namespace

// Validation, hashing and the revision step can throw, and they run before the registry is
// assigned, so a refused table leaves the installed one in place.
void install_turbid_scene_relations(TurbidDomainRegistry& registry, TurbidSceneRelations& table) {
    validate_turbid_scene_relations(table);
    table.content_hash = hash_turbid_scene_relations(table);
    const TurbidSceneRelations& installed = registry.relations;
    if (!installed.owners.empty()) {
        // With revision 7 installed, changed content arriving as 3 gets 8 and arriving as 12 keeps
        // 12; unchanged content goes back to 7 whatever it arrived with. With no owners installed,
        // the arriving revision stands.
        table.relation_revision = table.content_hash != installed.content_hash
                                      ? bump_revision(installed.relation_revision, table.relation_revision)
                                      : installed.relation_revision;
    }
    registry.relations = std::move(table);
    table = TurbidSceneRelations{};
}

std::uint64_t synthesized_relation_id(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3,
                                      std::uint64_t w4) {
    TurbidContentHash h;
    for (std::uint64_t w : {w0, w1, w2, w3, w4}) h.add_u64(w);
    return h.value();
}

void prune_turbid_domains(TurbidDomainRegistry& registry, const std::vector<std::uint64_t>& domain_ids) {
    const std::unordered_set<std::uint64_t> keep(domain_ids.begin(), domain_ids.end());
    for (auto it = registry.domain_index.begin(); it != registry.domain_index.end();) {
        if (keep.count(it->first) != 0) {
            ++it;
            continue;
        }
        // The key is read from the index entry, so the domain has to go before the entry does. The
        // map's erase then returns the next valid iterator.
        erase_turbid_domain(registry, it->second);
        it = registry.domain_index.erase(it);
    }
}

void synthesize_turbid_relations(TurbidDomainRegistry& registry) {
    if (!registry.relations.owners.empty() || registry.domains.empty()) return;
    TurbidSceneRelations table;
    std::uint64_t revision = 1;
    std::unordered_set<std::uint64_t> owner_ids, part_ids;
    // Ascending key order makes part positions, offsets and instance numbers independent of the
    // order in which the hash map iterates.
    for (std::uint64_t key : sorted_keys(registry)) {
        const TurbidDomain& domain = registry.domains.at(key);
        const TurbidDomainDescriptor& d = domain.descriptor;
        revision = std::max(revision, d.view().geometry_revision);
        for (std::size_t i = 0; i < d.components.size(); ++i) {
            const TurbidComponent& c = d.components[i];
            // The leading constant differs from the one used for parts, so owner and part ids are
            // hashed from different word sequences. Two components of one domain with the same
            // instance, model and medium get the same owner id and are refused below.
            const std::uint64_t owner_id =
                synthesized_relation_id(0x6f776e6572ull, key, c.instance_id, c.model_id, c.medium_id);
            if (owner_id == 0 || owner_id == ~std::uint64_t{0})
                throw std::overflow_error("Synthesized Turbid relation identifier is reserved");
            const std::uint64_t part_id = synthesized_relation_id(0x70617274ull, owner_id, c.geometry_id, 0, 0);
            if (part_id == 0 || part_id == ~std::uint64_t{0})
                throw std::overflow_error("Synthesized Turbid relation identifier is reserved");
            if (!owner_ids.insert(owner_id).second || !part_ids.insert(part_id).second)
                fail("Synthesized Turbid relation identity collision");
            table.owners.push_back({owner_id, c.instance_id, c.model_id, c.medium_id, key});

            const GeometryRange range = component_range(d, i);
            const std::uint64_t b = table.vertices.size() / 3, first_triangle = table.triangles.size() / 3;
            for (std::uint64_t v = 0; v < range.vertex_count; ++v) {
                float w[3];
                // The z coordinate is the one checked, then the pointer steps back two to x, so
                // one bounds test covers the vertex.
                turbid_world_point(c.object_to_world, &element(d.vertices, 3 * (range.first_vertex + v) + 2) - 2, w);
                table.vertices.insert(table.vertices.end(), {w[0], w[1], w[2]});
            }
            for (std::uint64_t t = 0; t < 3 * range.triangle_count; ++t) {
                const std::uint32_t index = element(d.triangles, 3 * range.first_triangle + t);
                // Domain indices are rebased to the table: with first_vertex 100 and b 40, index
                // 103 becomes 43.
                table.triangles.push_back(index - static_cast<std::uint32_t>(range.first_vertex) +
                                          static_cast<std::uint32_t>(b));
            }
            TurbidScenePart part;
            part.part_id = part_id;
            part.owner_id = owner_id;
            part.medium_id = c.medium_id;
            part.alias_medium_id = c.alias_medium_id;
            part.domain_key = key;
            // A synthesized part takes its own position in the table as its instance number,
            // starting at 0.
            part.backend_instance_id = static_cast<std::int32_t>(table.parts.size());
            for (int a = 0; a < 3; ++a) {
                part.bounds_min[a] = c.bounds_min[a];
                part.bounds_max[a] = c.bounds_max[a];
            }
            // The sign of the sum depends on triangle winding, so the absolute value accepts
            // either orientation. A sixth of the summed triple products is the enclosed volume: a
            // unit cube's sum of 6 gives 1.
            part.volume = std::fabs(turbid_triple_product_sum(table, b, first_triangle, range.triangle_count)) / 6.0;
            part.vertex_offset = b;
            part.vertex_count = range.vertex_count;
            part.triangle_offset = first_triangle;
            part.triangle_count = range.triangle_count;
            if (!std::isfinite(part.volume) || !(part.volume > 0))
                fail("Synthesized Turbid relation part is not a closed volume");
            table.parts.push_back(part);

            if (d.overlap_offsets.size() == d.components.size() + 1) {
                for (std::uint64_t k = d.overlap_offsets[i]; k < d.overlap_offsets[i + 1]; ++k) {
                    const std::uint64_t m = element(d.overlap_medium_ids, k);
                    // The smaller id goes first, so media 9 and 4 listed from either side both
                    // give (4, 9), and the sort and unique steps below keep one.
                    table.overlaps.emplace_back(std::min(m, c.medium_id), std::max(m, c.medium_id));
                }
            }
        }
    }
    std::sort(table.overlaps.begin(), table.overlaps.end());
    table.overlaps.erase(std::unique(table.overlaps.begin(), table.overlaps.end()), table.overlaps.end());
    table.relation_revision = revision;
    install_turbid_scene_relations(registry, table);
}

void check_domain_relation_coverage(const TurbidDomainRegistry& registry) {
    const TurbidSceneRelations& table = registry.relations;
    validate_turbid_scene_relations(table);
    std::uint64_t components = 0;
    for (const auto& entry : registry.domains) components += entry.second.descriptor.components.size();
    if (components != table.owners.size()) fail("Turbid domain/relation owner coverage mismatch");

    std::vector<bool> matched(table.owners.size(), false);
    for (std::uint64_t key : sorted_keys(registry)) {
        const TurbidDomainDescriptor& d = registry.domains.at(key).descriptor;
        for (std::size_t i = 0; i < d.components.size(); ++i) {
            const TurbidComponent& c = d.components[i];
            std::size_t found = table.owners.size();
            int count = 0;
            for (std::size_t o = 0; o < table.owners.size(); ++o) {
                const TurbidSceneOwner& owner = table.owners[o];
                if (owner.domain_key == key && owner.instance_id == c.instance_id && owner.model_id == c.model_id &&
                    owner.medium_id == c.medium_id) {
                    ++count;
                    found = o;
                }
            }
            if (count >= 2) fail("Duplicate Turbid domain/relation owner coverage");
            // An owner already claimed by an earlier component counts as missing for this one,
            // which stops two identical components from sharing a row.
            if (count == 0 || matched[found]) fail("Missing Turbid domain/relation owner coverage");
            matched[found] = true;

            std::vector<const TurbidScenePart*> parts;
            for (const TurbidScenePart& p : table.parts)
                if (p.owner_id == table.owners[found].owner_id) parts.push_back(&p);
            if (parts.empty()) fail("Turbid relation owner has no authoritative part");
            // Several parts may split one component; in vertex offset order they are read as
            // consecutive pieces of its boundary.
            std::stable_sort(parts.begin(), parts.end(), [](const TurbidScenePart* a, const TurbidScenePart* b) {
                return a->vertex_offset < b->vertex_offset;
            });

            // The table holds world geometry; compare with the component's
            // boundary under its transform.
            const GeometryRange range = component_range(d, i);
            // dv and dt count the vertices and triangles that earlier parts have covered. A second
            // part after one of 8 vertices starts at the component's vertex 8.
            std::uint64_t dv = 0, dt = 0;
            for (const TurbidScenePart* p : parts) {
                for (std::uint64_t j = 0; j < p->vertex_count; ++j) {
                    float w[3];
                    const std::uint64_t v = range.first_vertex + dv + j;
                    turbid_world_point(c.object_to_world, &element(d.vertices, 3 * v + 2) - 2, w);
                    // The equality is exact and negated, so a NaN coordinate counts as a mismatch.
                    for (int a = 0; a < 3; ++a)
                        if (!(element(table.vertices, 3 * (p->vertex_offset + j) + a) == w[a]))
                            fail("Turbid domain/relation vertex mismatch");
                }
                for (std::uint64_t j = 0; j < 3 * p->triangle_count; ++j) {
                    // Both sides are reduced to numbering within the component. With vertex_offset
                    // 40 and dv 8, table index 43 becomes 11; with first_vertex 100, descriptor
                    // index 111 also becomes 11.
                    const std::uint64_t mine =
                        std::uint64_t{element(table.triangles, 3 * p->triangle_offset + j)} - p->vertex_offset + dv;
                    const std::uint64_t theirs =
                        std::uint64_t{element(d.triangles, 3 * (range.first_triangle + dt) + j)} - range.first_vertex;
                    if (mine != theirs) fail("Turbid domain/relation triangle mismatch");
                }
                dv += p->vertex_count;
                dt += p->triangle_count;
            }
            // The loops above run over the parts' own counts, so a table that holds just the start
            // of the boundary would pass them; this test catches it.
            if (dv != range.vertex_count || dt != range.triangle_count)
                fail("Turbid domain/relation geometry range mismatch");
        }
    }
    for (bool m : matched)
        if (!m) fail("Turbid relation table contains an unowned resident");
}

}  // namespace vorn
