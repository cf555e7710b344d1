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
#include "backends/vulkan/shaders/scene_records.glsl"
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

static_assert(sizeof(PropertyFieldRecord) == 32);
static_assert(offsetof(PropertyFieldRecord, offset) == 12 && offsetof(PropertyFieldRecord, count) == 16);
static_assert(offsetof(PropertyFieldRecord, value) == 20 && offsetof(PropertyFieldRecord, fallback) == 24);
static_assert(sizeof(SurfaceClosureRecord) == 32);
static_assert(offsetof(SurfaceClosureRecord, kind) == 16 && offsetof(SurfaceClosureRecord, energy_policy) == 20);
static_assert(offsetof(SurfaceClosureRecord, absorption_partition) == 24 && offsetof(SurfaceClosureRecord, extra) == 28);
static_assert(sizeof(ThermalClosureRecord) == 32);
static_assert(offsetof(ThermalClosureRecord, emissivity) == 12 && offsetof(ThermalClosureRecord, sunlit_shaded) == 16);
static_assert(sizeof(StateFieldResourceRecord) == 32);
static_assert(sizeof(TextureDeviceRecord) == 80);
static_assert(offsetof(TextureDeviceRecord, outside_spectral_value) == 40);
static_assert(offsetof(TextureDeviceRecord, mip_level_count) == 44);
static_assert(offsetof(TextureDeviceRecord, world_to_texel_x) == 48 && offsetof(TextureDeviceRecord, reserved0) == 60);
static_assert(offsetof(TextureDeviceRecord, world_to_texel_y) == 64 && offsetof(TextureDeviceRecord, reserved1) == 76);

// The top-level instance record the driver reads.
static_assert(sizeof(VkAccelerationStructureInstanceKHR) == 64);
static_assert(offsetof(VkAccelerationStructureInstanceKHR, accelerationStructureReference) == 56);

inline constexpr std::uint32_t kTraceLocalSize = 64;  // local_size_x of the trace shader
inline constexpr std::uint32_t kMaxInstanceCustomIndex = 0xFFFFFFu;  // 24 bits

}  // namespace vorn::vulkan
