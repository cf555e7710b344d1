// Whether a closed triangle boundary touches itself anywhere but along the
// vertices and edges its triangles share: a sweep over triangle boxes finds
// the close pairs, and each pair is tested exactly with tolerances scaled to
// the pair.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn {

struct TurbidBoundaryTriangle {
    float p[3][3];  // vertex, axis
    double lo[3];
    double hi[3];
    std::uint64_t index;
};

TurbidBoundaryTriangle make_boundary_triangle(const float* vertices, const std::uint32_t* triangle,
                                              std::uint64_t index);

// Pair checks a sweep along `axis` (0 x, 1 y, 2 z) would make with box
// tolerance `tolerance`.
std::uint64_t estimate_broad_phase_pairs(const std::vector<TurbidBoundaryTriangle>& triangles, int axis,
                                         double tolerance);

// Any contact between triangles that share no vertex index.
bool triangles_intersect(const TurbidBoundaryTriangle& a, const TurbidBoundaryTriangle& b);
// Any contact other than through the `shared_count` (1 or 2) shared vertices
// and, with two, the edge between them.
bool triangles_intersect_beyond_shared(const TurbidBoundaryTriangle& a, const TurbidBoundaryTriangle& b,
                                       const float shared[2][3], int shared_count);

// Throws std::invalid_argument at the first pair in sweep order that meets
// beyond what it shares. The boundary's topology must already be valid.
void check_boundary_self_intersection(const float* vertices, const std::uint32_t* triangles,
                                      std::uint64_t triangle_count);

}  // namespace vorn
