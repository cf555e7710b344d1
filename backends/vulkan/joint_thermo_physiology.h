// The joint thermo-physiology solve of _engine_vk: leaf and surface
// temperatures and leaf physiology of mesh primitives, terrain and the owners
// of one resident Turbid domain, solved with the longwave they exchange
// through the scene (re-traced on the device every pass), and published into
// the scene as one generation: primitive temperatures and emissivities, the
// instance Turbid thermal arrays, the process StateField of the
// temperatures and the domain's new static-physiology state, all or nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/turbid_residency.h"
#include "core/processes/joint_request.h"
#include "core/processes/joint_result.h"
#include "core/processes/joint_solver.h"

namespace vorn::vulkan {

// What a solve on an unbuilt scene says, before anything else of it is read.
inline constexpr const char* kJointUnbuiltMessage =
    "Vulkan joint_thermo_physiology requires a built scene. No fallback was performed.";

class VulkanSceneManager;

// What a Vulkan scene keeps of the joint workflow. Only a publication and
// the two hooks change it.
struct VulkanJointResidency {
    std::uint64_t joint_generation = 0;
    std::uint64_t mesh_generation = 0;
    std::uint64_t turbid_generation = 0;
    std::uint64_t iteration_dispatches = 0;
    std::uint64_t scalar_downloads = 0;
    std::uint64_t element_downloads = 0;  // nothing downloads single elements: stays 0
    JointThermoPhysiologyResult resident;  // of the last publication; state_id 0 before
    std::shared_ptr<Buffer> values;        // its 26 value rows on the device; null before
    bool fail_next_generation = false;     // one-shot
    std::uint8_t validation_fault = 0;     // one-shot: fault code + 1, 0 disarmed
};

// One solve, not yet published: the shared solve's execution (result,
// thermal publication, staged Turbid states, counts) with its device copies.
struct VulkanJointExecution {
    JointThermoPhysiologyExecution solve;
    // The 26 value rows of the elements (26 x n floats, row-major), on the device.
    std::shared_ptr<Buffer> values;
    // The staged static-physiology state's values and convergence words,
    // assembled on the device from the radiation state and the value rows.
    VulkanTurbidDevice::Buffer staged_values, staged_convergence;
};

// The solve's own program (the element sources, steps and residuals of
// every pass, the new Turbid state): its file digest is the source identity
// the solve presents to the Field-program gate.
inline constexpr const char* kJointShader = "joint_thermo_physiology.spv";

// Storage-buffer bindings and push-constant bytes of joint_thermo_physiology.spv.
inline constexpr std::uint32_t kJointShaderBindings = 48;
inline constexpr std::uint32_t kJointPushBytes = 64;

// The rows of the value block, in their order.
inline constexpr std::size_t kJointValueRows = 26;

// The push constants of joint_thermo_physiology.spv, sixteen 4-byte words:
// the phase (0 sources, 1 damped step, 2 evaluation in place, 3 Turbid
// state), the element, owner, terrain-primitive, primitive and instance
// counts, the face solves' Newton iterations (20), the domain's sample
// count, then the microclimate and the damping.
struct JointThermoPhysiologyPush {
    std::uint32_t phase;
    std::uint32_t elements;
    std::uint32_t owners;
    std::uint32_t terrain_count;
    std::int32_t primitives;
    std::int32_t instances;
    std::int32_t face_iterations;
    std::uint32_t samples;
    float air_temperature, co2, relative_humidity, vapor_pressure, pressure, wind_speed, damping, oxygen;
};
static_assert(sizeof(JointThermoPhysiologyPush) == kJointPushBytes, "the joint push constants are 64 bytes");

// One dispatch of joint_thermo_physiology.spv over `items` invocations
// (the elements, or the samples for phase 3), binding i from bound[i] but
// the last, the dispatch's own stop word; its writes are visible to the
// next dispatch and the host when it returns. Ctrl-C while the device works
// raises the stop word, which ends every face solve at once, and leaves as
// KeyboardInterrupt once the device is done.
void dispatch_joint_phase(VulkanSceneManager& scene, const std::array<VkBuffer, kJointShaderBindings>& bound,
                          const JointThermoPhysiologyPush& push, std::uint64_t items);

// Validates the request again, requires a built scene, at most one Turbid
// domain, with device buffers and, when it has a current state, a
// radiation-stage state with device values; then runs the shared pass loop
// with the element state on the device: joint_thermo_physiology.spv
// publishes each pass's longwave sources, steps or evaluates every element
// and folds the pass's 16-byte status, the only thing a pass reads back;
// both longwave passes run on the device's leaf transfer (a domain's over
// its resident samples). Changes nothing published.
VulkanJointExecution solve_joint_thermo_physiology(VulkanSceneManager& scene,
                                                   const JointThermoPhysiologyRequest& request);

// Publishes a converged execution as the next generation, all or nothing:
// refuses an execution without values, an armed generation failure (which it
// clears) and an exhausted generation before anything changes; a Turbid
// commit or StateField failure leaves everything as it was.
void commit_joint_thermal_publication(VulkanSceneManager& scene, VulkanJointExecution&& execution);

}  // namespace vorn::vulkan
