// Which way a ray crosses a medium boundary, in the common subset of C++ and
// GLSL. `side` is +1 when the ray goes along the face's winding normal (it
// meets the face from behind), -1 against it. The ray leaves the region when
// it goes the way of the region's orientation (1: along its boundary's
// winding normals, -1: against them); the region holds the points just
// before such a crossing.
#ifndef VORN_SUBSET_BOUNDARY_CROSSING_GLSL
#define VORN_SUBSET_BOUNDARY_CROSSING_GLSL

VORN_FN bool crossing_leaves_region(int32_t side, int32_t orientation) { return side == orientation; }

#endif
