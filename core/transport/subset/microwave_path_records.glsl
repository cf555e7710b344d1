// The records of a microwave ray's path (subset/microwave_path_loop.glsl),
// in the common subset of C++ and GLSL: the span of its queries, where it
// meets a surface, and what a surface is to it. Needs subset/vector.glsl.
#ifndef VORN_SUBSET_MICROWAVE_PATH_RECORDS_GLSL
#define VORN_SUBSET_MICROWAVE_PATH_RECORDS_GLSL

// The span of every query of a path.
VORN_CONST float kMicrowaveRayTnear = 1e-4f;
VORN_CONST float kMicrowaveRayTfar = 1e30f;

// Where a ray meets a surface: the point, the surface's unit normal (either
// side), the ray's direction and what the includer's hooks know the surface by.
struct MicrowavePathHit {
    Vec3 position;
    Vec3 normal;
    Vec3 direction;  // the ray's unit direction
    int32_t surface;
};

// What a surface is to a passive path.
// No microwave medium: a black body at the air temperature.
VORN_CONST int32_t kMicrowaveSurfaceBlack = 0;
// A medium whose emission and reflectivity the hook gives.
VORN_CONST int32_t kMicrowaveSurfaceResponds = 1;
// A medium without a response here: the path ends and adds nothing.
VORN_CONST int32_t kMicrowaveSurfaceUnmodelled = 2;

// A path's random stream (PCG32 state and increment).
struct MicrowaveRng {
    uint64_t state;
    uint64_t increment;
};

// Faces a path may cross besides its max_depth vertices (hull faces cost
// no vertex; the bound only ends a path caught between coincident faces).
VORN_CONST int32_t kMicrowaveMaxCrossings = 64;

// What a backscatter path does after a step: it traces on, it ends, or it
// ends on the surface its ray met, whose backscatter at the cosine c the
// caller adds (microwave_backscatter_add).
VORN_CONST int32_t kMicrowaveBackscatterOn = 0;
VORN_CONST int32_t kMicrowaveBackscatterEnd = 1;
VORN_CONST int32_t kMicrowaveBackscatterSurface = 2;

#endif
