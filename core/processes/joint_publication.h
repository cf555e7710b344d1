// The backend-free half of a joint thermo-physiology solve's publication,
// shared by every module: the identifier a result is published under, the
// thermal sources a pass publishes (the longwave it re-traces from and the
// thermal state a converged solve installs), the new static-physiology state
// of each Turbid domain, and the record the scene's process state takes.
// What a module's scene and residency add (uploads, commits) is its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/processes/joint_request.h"
#include "core/processes/joint_result.h"
#include "core/processes/primitive_process_state.h"
#include "core/turbid/state_build.h"

namespace vorn {

// Workflow revision of the states a solve stages, and the result's head schema.
inline constexpr std::uint64_t kJointStateWorkflowRevision = 4;
inline constexpr std::uint64_t kJointHeadSchema = 4;

// Takes the next joint state identifier from `counter` (each module keeps
// one process-wide counter, starting at 1): returns its value and advances
// it by one, lock-free. 0 and all ones are never handed out: a counter that
// holds either throws std::overflow_error "joint state identifier space
// exhausted", and never wraps.
std::uint64_t next_joint_state_id(std::atomic<std::uint64_t>& counter);

bool joint_element_is(const JointElement& element, JointRepresentation kind);

// ((1 - f) Tsh^4 + f Tsun^4), in double.
double blend_fourth_power_temperatures(float f, float t_sunlit, float t_shaded);

// The distinct domains of the Turbid elements, in the order first met.
std::vector<std::uint64_t> joint_turbid_domains(const JointThermoPhysiologyRequest& request);

// The one Turbid domain of a request to a module that solves at most one,
// 0 when the request has no Turbid element. Refused, in element order, at a
// Turbid element without a domain (std::runtime_error "<word>
// joint_thermo_physiology requires a resident Turbid domain. No fallback was
// performed.") or naming a domain other than the first ("<word>
// joint_thermo_physiology currently requires one resident Turbid domain. No
// fallback was performed."); `word` is the module's ("OptiX", "Vulkan").
std::uint64_t joint_single_turbid_domain(const JointThermoPhysiologyRequest& request, const char* word);

// The element of each owner of one domain (`owners` of them), by owner
// index; refuses an owner named twice or not at all.
std::vector<std::size_t> joint_turbid_owner_elements(const JointThermoPhysiologyRequest& request,
                                                     std::uint64_t domain_id, std::size_t owners);

// The scene instance of Turbid element i, refused outside [0, instances).
std::size_t joint_transport_instance(const JointThermoPhysiologyRequest& request, std::size_t i,
                                     std::size_t instances);

// The current state of a domain, null when it has none; refused when it is
// not a radiation-stage state (a joint solve starts from radiation).
const TurbidState* joint_radiation_state(const TurbidStateRegistry& states, const TurbidDomainRegistry& domains,
                                         std::uint64_t domain_id);

// What every pass's longwave re-trace emits from: per scene primitive and
// per scene instance (K, emissivity).
struct JointLongwaveSources {
    std::vector<float> primitive_temperature, primitive_emissivity;
    std::vector<float> instance_temperature, instance_emissivity;
};

// The result's current temperatures as thermal sources: mesh and terrain
// elements at their primitives (the fourth-power blend of their faces),
// Turbid elements at their instances; everything else at air temperature
// with the uncovered emissivities (0.96 for primitives, 0.98 for instances).
// Refuses primitive indices outside the scene.
void stage_joint_thermal_publication(const JointThermoPhysiologyRequest& request,
                                     const JointThermoPhysiologyResult& result, std::uint64_t n_primitives,
                                     std::size_t n_instances, JointLongwaveSources& sources,
                                     JointThermalPublication& publication);

// The static-physiology state values a converged solve stages for one
// domain: `radiation` (its current state) with p_sun, temperatures, An, gs
// and phi_f of each owner's element on every sample of the owner.
TurbidStateValues joint_static_physiology_values(const JointThermoPhysiologyRequest& request,
                                                 const JointThermoPhysiologyResult& result, const TurbidDomain& domain,
                                                 const TurbidState& radiation);

// The result of the value rows a device solve keeps (26 rows of n floats,
// row r of element i at r n + i, in the result's order: temperature, an,
// gs, absorbed_longwave, net_radiation, sensible_heat, latent_heat,
// sunlit_fraction, temperature_sunlit and _shaded, an_, gs_,
// net_radiation_, sensible_heat_ and latent_heat_ sunlit and shaded, phi_f
// and its sunlit and shaded part, absorbed_shortwave, emitted_longwave, and
// the formulation codes as floats), with the request's ground heat and
// environment fingerprint.
void read_joint_value_rows(const JointThermoPhysiologyRequest& request, const std::vector<float>& rows,
                           JointThermoPhysiologyResult& result);

// The publication as the scene's process state installs it.
ThermalStatePublication joint_thermal_state_publication(JointThermalPublication&& publication);

}  // namespace vorn
