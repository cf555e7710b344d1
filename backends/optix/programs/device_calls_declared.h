// Declarations, without bodies, of the ray-tracing device calls that
// device_api.h forwards to, for the build's nvcc compile check only: there
// the device programs are compiled to PTX without an OptiX SDK, so a program
// that stops compiling for nvcc fails the build. The signatures are the ones
// device_api.h relies on; a real build includes the SDK's header instead and
// never sees this one. PTX keeps the calls as external functions, which is
// all the check needs.
#pragma once

#if !defined(__CUDACC__)
#error "device_calls_declared.h is for the nvcc compile check only"
#endif

// uint3, float2, float3 and their make_ functions come with nvcc's runtime header.
#include <cuda_runtime.h>

using OptixTraversableHandle = unsigned long long;
using OptixVisibilityMask = unsigned int;

// Launch grid: the index of this launch item and the launch size.
__device__ uint3 optixGetLaunchIndex();
__device__ uint3 optixGetLaunchDimensions();

// Trace with two payload words, read and written by the programs it calls.
__device__ void optixTrace(OptixTraversableHandle handle, float3 origin, float3 direction, float tmin, float tmax,
                           float ray_time, OptixVisibilityMask visibility_mask, unsigned int ray_flags,
                           unsigned int sbt_offset, unsigned int sbt_stride, unsigned int miss_sbt_index,
                           unsigned int& p0, unsigned int& p1);

// Payload words of the trace that called this program.
__device__ unsigned int optixGetPayload_0();
__device__ unsigned int optixGetPayload_1();
__device__ void optixSetPayload_0(unsigned int value);
__device__ void optixSetPayload_1(unsigned int value);

// The current ray, in world space; in hit programs t max is the hit distance.
__device__ float optixGetRayTmin();
__device__ float optixGetRayTmax();
__device__ float3 optixGetWorldRayOrigin();
__device__ float3 optixGetWorldRayDirection();

// The current hit: triangle, instance (index and user id), the triangle's
// barycentric attributes, the instance's row-major 3 x 4 object-to-world
// transform and the side of the triangle that was hit.
__device__ unsigned int optixGetPrimitiveIndex();
__device__ unsigned int optixGetInstanceIndex();
__device__ unsigned int optixGetInstanceId();
__device__ float2 optixGetTriangleBarycentrics();
__device__ void optixGetObjectToWorldTransformMatrix(float m[12]);
__device__ bool optixIsTriangleBackFaceHit();

// Device address of the data behind the current binding-table record's header.
__device__ unsigned long long optixGetSbtDataPointer();

// Any-hit control: reject the candidate, or accept it and end the traversal.
__device__ void optixIgnoreIntersection();
__device__ void optixTerminateRay();
