// Which way a ray crosses a medium boundary, in the common subset of C++ and
// GLSL. `side` is +1 when the ray goes along the face's winding normal (it
// meets the face from behind), -1 against it. The ray leaves the region when
// it goes the way of the region's orientation (1: along its boundary's
// winding normals, -1: against them); the region holds the points just
// before such a crossing. Needs subset/vector.glsl.
#ifndef VORN_SUBSET_BOUNDARY_CROSSING_GLSL
#define VORN_SUBSET_BOUNDARY_CROSSING_GLSL

VORN_FN bool crossing_leaves_region(int32_t side, int32_t orientation) { return side == orientation; }

// A path that met a surface with (either) normal n along `incoming` and
// leaves it along `outgoing` has gone through it when both keep to one side
// of the surface; then it has also crossed any medium boundary lying on the
// surface (a canopy's hull standing on a transmitting sheet).
VORN_FN bool passes_through_surface(Vec3 incoming, Vec3 outgoing, Vec3 n) {
    return dot3(incoming, n) * dot3(outgoing, n) > 0.0f;
}

#endif
