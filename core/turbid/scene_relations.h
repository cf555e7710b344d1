// The scene's table of Turbid owners, their closed parts and the overlaps
// between owner media; its validation, content hash and the tolerance
// predicates that hold declared bounds and volumes against the geometry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vorn {

struct TurbidSceneOwner {
    std::uint64_t owner_id = 0;
    std::uint64_t instance_id = 0;
    std::uint64_t model_id = 0;
    std::uint64_t medium_id = 0;
    std::uint64_t domain_key = 0;
};
static_assert(sizeof(TurbidSceneOwner) == 40, "TurbidSceneOwner layout");

// A closed, consistently oriented surface of one owner, possibly a periodic
// copy (alias medium and non-zero shift).
struct TurbidScenePart {
    std::uint64_t part_id = 0;
    std::uint64_t owner_id = 0;
    std::uint64_t medium_id = 0;
    std::uint64_t alias_medium_id = ~std::uint64_t{0};  // all-ones: no alias
    std::uint64_t domain_key = 0;
    std::int32_t backend_instance_id = 0;
    float shift[3] = {0, 0, 0};
    float bounds_min[3] = {0, 0, 0};
    float bounds_max[3] = {0, 0, 0};
    double volume = 0;
    std::uint64_t vertex_offset = 0;
    std::uint64_t vertex_count = 0;
    std::uint64_t triangle_offset = 0;
    std::uint64_t triangle_count = 0;
};
static_assert(sizeof(TurbidScenePart) == 120, "TurbidScenePart layout");
static_assert(offsetof(TurbidScenePart, backend_instance_id) == 40 && offsetof(TurbidScenePart, shift) == 44 &&
                  offsetof(TurbidScenePart, bounds_min) == 56 && offsetof(TurbidScenePart, bounds_max) == 68 &&
                  offsetof(TurbidScenePart, volume) == 80 && offsetof(TurbidScenePart, vertex_offset) == 88 &&
                  offsetof(TurbidScenePart, triangle_count) == 112,
              "TurbidScenePart layout");

struct TurbidSceneRelations {
    std::uint32_t contract_revision = 1;
    std::uint64_t relation_revision = 1;
    std::vector<TurbidSceneOwner> owners;
    std::vector<TurbidScenePart> parts;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> overlaps;  // owner media, smaller first
    std::vector<float> vertices;           // x, y, z per vertex
    std::vector<std::uint32_t> triangles;  // three indices into the whole vertex list
    std::uint64_t content_hash = 0;        // set on installation
};

// Throws std::invalid_argument at the first violation; reads only.
void validate_turbid_scene_relations(const TurbidSceneRelations& table);

// FNV-1a over the owners, parts, overlaps, vertices and triangles
// (little-endian bytes); revisions and the stored hash are not hashed.
std::uint64_t hash_turbid_scene_relations(const TurbidSceneRelations& table);

// Six times the signed volume enclosed by `count` triangles from `first`,
// seen from vertex `apex`, in float64 with compensated summation. Indices
// outside the table's lists throw std::out_of_range.
double turbid_triple_product_sum(const TurbidSceneRelations& table, std::uint64_t apex, std::uint64_t first,
                                 std::uint64_t count);

// Distance to the farther finite neighbour of x in its own precision.
double float_spacing(float x);
double double_spacing(double x);
// a (float64) and b (float32) agree to a relative 2^-48 of the larger of
// their magnitudes and `scale`, or to one float32 spacing of either.
bool nearly_equal_float(double a, float b, double scale);

}  // namespace vorn
