// Byte layouts of the Turbid stage shaders' push constants and records,
// declared once in shaders/turbid_stage_records.glsl and pinned here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::vulkan {

// The GLSL file spells its integer types with these macros, so one declaration serves the shaders
// and C++. They are undefined right after the include to keep them out of the files that include
// this header.
#define VORN_I32 std::int32_t
#define VORN_U32 std::uint32_t
#include "backends/vulkan/shaders/turbid_stage_records.glsl"
#undef VORN_I32
#undef VORN_U32

static_assert(sizeof(TurbidRadiationPushConstants) == 16, "turbid radiation push constants are 16 bytes");
static_assert(sizeof(TurbidRadiationAggregate) == 48 && offsetof(TurbidRadiationAggregate, support) == 40,
              "turbid radiation aggregate record");

static_assert(sizeof(TurbidPhysiologyPushConstants) == 16, "turbid physiology push constants are 16 bytes");
// Eleven 4-byte fields: six leaf parameters in bytes 0 to 23, two flags, two temperatures, then
// the formulation at 40. The host fills the record by position, so a reordered field must fail
// here.
static_assert(sizeof(TurbidPhysiologyOwnerRecord) == 44 && offsetof(TurbidPhysiologyOwnerRecord, is_active) == 24 &&
                  offsetof(TurbidPhysiologyOwnerRecord, temperature_sunlit) == 32 &&
                  offsetof(TurbidPhysiologyOwnerRecord, formulation) == 40,
              "turbid physiology owner record");

static_assert(sizeof(TurbidEnergyBalancePushConstants) == 36, "turbid energy-balance push constants are 36 bytes");
static_assert(sizeof(TurbidEnergyBalanceOwnerRecord) == 44 &&
                  offsetof(TurbidEnergyBalanceOwnerRecord, emissivity) == 12 &&
                  offsetof(TurbidEnergyBalanceOwnerRecord, ground_heat_fraction) == 40,
              "turbid energy-balance owner record");

// Storage-buffer bindings of the three stage shaders.
inline constexpr std::uint32_t kTurbidRadiationAssembleBindings = 29;
inline constexpr std::uint32_t kTurbidPhysiologyAssembleBindings = 12;
// Sixteen data buffers and, last, the word that stops the leaf solves.
inline constexpr std::uint32_t kTurbidEnergyBalanceAssembleBindings = 17;

}  // namespace vorn::vulkan
