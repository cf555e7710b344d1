// Byte layouts shared by the host and the shaders. The shader-side records
// are declared once in shaders/*.glsl; this header includes the same text as
// C++ and pins every size and offset the shaders rely on.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

namespace vorn::vulkan {

#define VORN_I32 std::int32_t
#define VORN_U32 std::uint32_t
#include "backends/vulkan/shaders/trace_records.glsl"
#undef VORN_I32
#undef VORN_U32

static_assert(sizeof(DeviceRay) == 32);
static_assert(offsetof(DeviceRay, origin_x) == 0 && offsetof(DeviceRay, t_min) == 12);
static_assert(offsetof(DeviceRay, direction_x) == 16 && offsetof(DeviceRay, t_max) == 28);

static_assert(sizeof(DeviceHit) == 32);
static_assert(offsetof(DeviceHit, t) == 0 && offsetof(DeviceHit, instance_index) == 4);
static_assert(offsetof(DeviceHit, primitive_index) == 8 && offsetof(DeviceHit, hit) == 12);
static_assert(offsetof(DeviceHit, barycentric_u) == 16 && offsetof(DeviceHit, barycentric_v) == 20);
static_assert(offsetof(DeviceHit, front_face) == 24);

static_assert(sizeof(TracePush) == 4);

// The top-level instance record the driver reads.
static_assert(sizeof(VkAccelerationStructureInstanceKHR) == 64);
static_assert(offsetof(VkAccelerationStructureInstanceKHR, accelerationStructureReference) == 56);

inline constexpr std::uint32_t kTraceLocalSize = 64;  // local_size_x of the trace shader
inline constexpr std::uint32_t kMaxInstanceCustomIndex = 0xFFFFFFu;  // 24 bits

}  // namespace vorn::vulkan
