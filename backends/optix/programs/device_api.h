// What device programs ask of the ray-tracing device: the launch index, the
// trace call with its two payload words, and, inside hit and miss programs,
// the ray, the hit and the binding-table data. Written once against these
// names: the real build forwards them to the OptiX device functions, the
// emulated build answers them from the launch running on this host thread.
#pragma once

#include <cstdint>

#include "core/physics/hd.h"
#include "core/physics/vec3.h"

namespace vorn::optix::device {

struct LaunchIndex {
    unsigned x, y, z;
};

// Ray flags (the values OptiX gives them).
inline constexpr unsigned kRayFlagNone = 0;
inline constexpr unsigned kRayFlagDisableAnyHit = 1u << 0;
inline constexpr unsigned kRayFlagTerminateOnFirstHit = 1u << 2;
inline constexpr unsigned kRayFlagDisableClosestHit = 1u << 3;

using physics::Vec3;

}  // namespace vorn::optix::device

#if VORN_CUDA_REAL && defined(__CUDACC__)

// The nvcc compile check has no OptiX SDK: it compiles against declarations
// of the same calls (VORN_OPTIX_DECLARATIONS_ONLY, set by that check only).
#if VORN_OPTIX_DECLARATIONS_ONLY
#include "backends/optix/programs/device_calls_declared.h"
#else
#include <optix.h>
#endif

namespace vorn::optix::device {

__device__ inline LaunchIndex launch_index() {
    const uint3 i = optixGetLaunchIndex();
    return {i.x, i.y, i.z};
}
__device__ inline LaunchIndex launch_dimensions() {
    const uint3 d = optixGetLaunchDimensions();
    return {d.x, d.y, d.z};
}
__device__ inline void trace(std::uint64_t handle, Vec3 o, Vec3 d, float tmin, float tmax, unsigned visibility_mask,
                             unsigned ray_flags, unsigned sbt_offset, unsigned sbt_stride, unsigned miss_index,
                             unsigned& p0, unsigned& p1) {
    optixTrace(static_cast<OptixTraversableHandle>(handle), make_float3(o.x, o.y, o.z), make_float3(d.x, d.y, d.z),
               tmin, tmax, 0.0f, static_cast<OptixVisibilityMask>(visibility_mask), ray_flags, sbt_offset, sbt_stride,
               miss_index, p0, p1);
}
__device__ inline unsigned payload_0() { return optixGetPayload_0(); }
__device__ inline unsigned payload_1() { return optixGetPayload_1(); }
__device__ inline void set_payload_0(unsigned v) { optixSetPayload_0(v); }
__device__ inline void set_payload_1(unsigned v) { optixSetPayload_1(v); }
__device__ inline float ray_tmin() { return optixGetRayTmin(); }
__device__ inline float ray_tmax() { return optixGetRayTmax(); }
__device__ inline Vec3 world_ray_origin() {
    const float3 o = optixGetWorldRayOrigin();
    return {o.x, o.y, o.z};
}
__device__ inline Vec3 world_ray_direction() {
    const float3 d = optixGetWorldRayDirection();
    return {d.x, d.y, d.z};
}
__device__ inline unsigned primitive_index() { return optixGetPrimitiveIndex(); }
__device__ inline unsigned instance_index() { return optixGetInstanceIndex(); }
__device__ inline unsigned instance_id() { return optixGetInstanceId(); }
__device__ inline void triangle_barycentrics(float& u, float& v) {
    const float2 b = optixGetTriangleBarycentrics();
    u = b.x;
    v = b.y;
}
__device__ inline const void* sbt_data() { return reinterpret_cast<const void*>(optixGetSbtDataPointer()); }
__device__ inline void object_to_world(float m[12]) { optixGetObjectToWorldTransformMatrix(m); }
__device__ inline bool back_face_hit() { return optixIsTriangleBackFaceHit(); }
__device__ inline void ignore_intersection() { optixIgnoreIntersection(); }
__device__ inline void atomic_or(std::uint32_t* word, std::uint32_t bits) { atomicOr(word, bits); }
__device__ inline void atomic_add(float* value, float v) { atomicAdd(value, v); }
__device__ inline void terminate_ray() { optixTerminateRay(); }
__device__ inline void atomic_add_sum(double* sum, double value) { atomicAdd(sum, value); }
// A device launch runs to its end; the host looks for Ctrl-C after it.
struct LaunchStop {
    VORN_HD bool operator()() const { return false; }
};

}  // namespace vorn::optix::device

#else

namespace vorn::optix::device {

LaunchIndex launch_index();
LaunchIndex launch_dimensions();
// Traces a ray through the traversable `handle`. Hit record index:
// the instance's SBT offset + sbt_offset (+ sbt_stride x the geometry's index,
// always 0 here); the miss record is miss_index. p0 and p1 are the payload
// the called programs read and write.
void trace(std::uint64_t handle, Vec3 origin, Vec3 direction, float tmin, float tmax, unsigned visibility_mask,
           unsigned ray_flags, unsigned sbt_offset, unsigned sbt_stride, unsigned miss_index, unsigned& p0,
           unsigned& p1);
unsigned payload_0();
unsigned payload_1();
void set_payload_0(unsigned v);
void set_payload_1(unsigned v);
float ray_tmin();
float ray_tmax();  // in hit programs: the distance of the hit
Vec3 world_ray_origin();
Vec3 world_ray_direction();
unsigned primitive_index();
unsigned instance_index();
unsigned instance_id();
void triangle_barycentrics(float& u, float& v);
const void* sbt_data();  // the record's data behind its 32-byte header
void object_to_world(float m[12]);  // row-major 3 x 4
bool back_face_hit();
// Any-hit programs only: reject this candidate, or accept it and end the traversal.
void ignore_intersection();
void terminate_ray();
// Sets bits of a word that other launch indices may set at the same time.
inline void atomic_or(std::uint32_t* word, std::uint32_t bits) { __atomic_fetch_or(word, bits, __ATOMIC_RELAXED); }
// Adds to a value that other launch indices may add to at the same time.
inline void atomic_add(float* value, float v) {
    float seen;
    __atomic_load(value, &seen, __ATOMIC_RELAXED);
    float sum = seen + v;
    while (!__atomic_compare_exchange(value, &seen, &sum, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) sum = seen + v;
}
// Adds to a sum that other launch indices may add to at the same time.
// Inside a launch the additions are applied once the launch indices have
// run, in the order of their (x, y), then z, and for each index in the order
// it made them:
// sums come out the same bit for bit whatever the host's thread count (a GPU
// adds in the order its threads arrive). A program must not read a sum it
// adds to in the same launch.
void atomic_add_sum(double* sum, double value);
// The launch was stopped (Ctrl-C, or another launch index failed): what is
// still running will be discarded, so a long loop of one launch index may
// leave its work unfinished. False outside a launch.
bool launch_stopped();
// launch_stopped as the stop a transport loop asks before each sample.
struct LaunchStop {
    bool operator()() const { return launch_stopped(); }
};

}  // namespace vorn::optix::device

#endif
