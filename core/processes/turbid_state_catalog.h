// The StateFields through which a scene announces its resident Turbid
// states: one publication per state, in ascending state id, so the catalog
// depends only on the set of states.
#pragma once

#include <cstdint>

#include "core/processes/state_field.h"
#include "core/turbid/state.h"

namespace vorn {

// Native residency codes of a catalog: 1 CUDA device, 2 Vulkan device, 3 CPU
// host store; 0 names no backend and is refused.
inline constexpr std::uint8_t kTurbidResidencyCpuHost = 3;

// A new registry holding the catalog of every state; on failure nothing is
// returned and the partial registry is discarded.
StateFieldRegistryHandle build_turbid_state_catalog(const TurbidStateRegistry& states, std::uint8_t native_residency);

}  // namespace vorn
