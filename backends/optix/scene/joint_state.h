// What a CUDA scene keeps of the joint thermo-physiology workflow: the last
// committed result with its device value rows, the generation every commit
// raises (joint, mesh and Turbid move together), the running totals of the
// committed solves' work, and the one-shot arms of the fault hooks.
#pragma once

#include <cstdint>

#include "backends/optix/scene/device_buffer.h"
#include "core/processes/joint_result.h"

namespace vorn::optix {

// Value rows of a joint result on the device: kJointValueRows rows of one
// float per element, row r of element i at r n + i.
inline constexpr std::size_t kJointValueRows = 26;

struct JointSceneState {
    JointThermoPhysiologyResult resident;
    DeviceBuffer values;  // null until the first commit
    std::uint64_t joint_generation = 0, mesh_generation = 0, turbid_generation = 0;
    std::uint64_t transport_traces = 0, iteration_dispatches = 0, scalar_downloads = 0;
    std::uint64_t element_downloads = 0;  // per-element arrays read back by the passes
    bool armed_generation_failure = false;
    std::uint8_t armed_validation_fault = 0;  // fault code + 1; 0 disarmed
    std::uint8_t armed_stage_allocation = 0;  // ordinal of the staged array that fails; 0 disarmed
};

// The generation the next commit installs: the scene's + 1. Refuses missing
// values (std::invalid_argument), an armed generation failure (disarming it)
// and the all-ones generation (std::overflow_error); changes nothing else.
std::uint64_t next_joint_generation(JointSceneState& state, const DeviceBuffer& values);

}  // namespace vorn::optix
