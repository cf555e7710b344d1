// What a joint thermo-physiology solve hands back: the per-element result
// rows with the iteration record, the thermal state it would publish into the
// scene, and the tokens of the Turbid states it staged; the check that proves
// a converged result consistent with its request and its staged data before
// anything is committed, and the one-shot corruptions with which tests prove
// that check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/processes/joint_request.h"
#include "core/turbid/registry.h"
#include "core/turbid/state.h"
#include "core/turbid/state_token.h"

namespace vorn {

struct JointIterationRecord {
    // One entry per pass: largest temperature change (K), energy residual
    // (W m^-2) and relative physiology change.
    std::vector<float> temperature_change_history, energy_residual_history, physiology_change_history;
    std::int32_t iterations = 0;
    float max_temperature_change = 0.0f, max_energy_residual = 0.0f, max_physiology_change = 0.0f;
    // stable_id of the element behind each maximum.
    std::uint64_t temperature_change_id = 0, energy_residual_id = 0, physiology_change_id = 0;
    bool converged = false;
};

struct JointTurbidTokenEntry {
    std::uint64_t domain_id = 0;
    TurbidStateToken token;
};

struct JointThermoPhysiologyResult {
    std::uint64_t state_id = 0;
    std::uint64_t head_fingerprint = 0;
    std::uint64_t head_schema = 0;  // always 4
    JointIterationRecord iteration;
    // Per element; face blends unless named by face (K, umol m^-2 s^-1,
    // mol m^-2 s^-1, W m^-2).
    std::vector<float> temperature, an, gs, phi_f;
    std::vector<std::uint8_t> formulation;  // formulation code of Farquhar elements, else 255
    std::uint64_t environment_fingerprint = 0;
    std::vector<float> sunlit_fraction, temperature_sunlit, temperature_shaded;
    std::vector<float> an_sunlit, an_shaded, gs_sunlit, gs_shaded, phi_f_sunlit, phi_f_shaded;
    std::vector<float> net_radiation_sunlit, net_radiation_shaded, sensible_heat_sunlit, sensible_heat_shaded;
    std::vector<float> latent_heat_sunlit, latent_heat_shaded;
    std::vector<float> absorbed_shortwave, absorbed_longwave, emitted_longwave;
    std::vector<float> net_radiation, sensible_heat, latent_heat;
    std::vector<float> ground_heat;  // the request's
    // One entry per Turbid domain that received a new state, in the order
    // the domains first appear among the elements.
    std::vector<JointTurbidTokenEntry> turbid_tokens;
};

// The thermal state a solve publishes: per scene primitive and per scene instance.
struct JointThermalPublication {
    std::vector<float> primitive_temperature, primitive_emissivity;
    std::vector<float> instance_temperature_sunlit, instance_temperature_shaded, instance_sunlit_fraction,
        instance_emissivity;
};

// What a scene keeps of the joint workflow: the one-shot validation fault
// (fault code + 1, 0 disarmed) and the result block of the last publication.
struct JointResidency {
    std::uint8_t armed_validation_fault = 0;
    JointThermoPhysiologyResult resident;
};

// std::runtime_error "native joint result failed pre-commit validation",
// followed by ": " and `detail` when it is not empty.
[[noreturn]] void raise_joint_precommit_failure(const std::string& detail);

// All thirteen fields equal.
bool same_turbid_state_token(const TurbidStateToken& a, const TurbidStateToken& b);

// Proves a converged result before its commit; raises through
// raise_joint_precommit_failure at the first failing rule. Reads only.
void validate_joint_result_before_commit(const JointThermoPhysiologyRequest& request,
                                         const JointThermoPhysiologyResult& result,
                                         const JointThermalPublication& publication, std::uint64_t n_primitives,
                                         std::uint64_t n_instances, const TurbidStateRegistry& staged_states,
                                         const TurbidDomainRegistry& domains, bool has_staged_values,
                                         bool has_staged_convergence);

// Corrupts the result or the staged data in place by fault code (0 to 28);
// std::runtime_error when the corruption is impossible or the code unknown.
void inject_joint_validation_fault(const JointThermoPhysiologyRequest& request, JointThermoPhysiologyResult& result,
                                   JointThermalPublication& publication, TurbidStateToken& staged_token,
                                   std::uint8_t code);

}  // namespace vorn
