// The Turbid stages of _engine_cuda on a domain resident on the device:
// radiation, static physiology and energy balance. The stage logic is the
// shared one of core/processes (the tables of a domain, the state assembly,
// the leaf solve, the energy-balance iteration); the leaf transfer runs on
// the device. A stage's new state waits in a DeviceStageStaging, with its
// device copies made, until the caller commits it.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "backends/optix/scene/turbid_residency.h"
#include "core/processes/turbid_energy_balance_stage.h"
#include "core/processes/turbid_radiation_stage.h"
#include "core/processes/turbid_static_physiology_stage.h"

namespace vorn {
class SceneManager;
class Simulator;
}  // namespace vorn

namespace vorn::optix {

// A new state staged in a copy of the scene's states, with its device copies
// (values, convergence words and, for a radiation state, both spectra) made
// when the state is new or changed. Committing hands them to the scene's
// state table; dropped uncommitted, it frees them and the scene is as it was.
class DeviceStageStaging {
public:
    explicit DeviceStageStaging(TurbidResidency& residency);

    // Builds the state into the staged copy (the current token when the
    // values repeat it) and makes its device copies.
    TurbidStateToken stage(const TurbidDomain& domain, TurbidStateValues&& values);
    const TurbidStateRegistry& staged() const { return staged_; }

    // All or nothing; then the stage's download of aggregates is counted.
    void commit();

private:
    TurbidResidency& residency_;
    TurbidStateRegistry staged_;
    std::unordered_map<std::uint64_t, ResidentStateBuffers> prepared_;  // by state id
};

// Each refuses, before any device work, a scene that is not built or has no
// optical turbid media and a domain without device buffers; the radiation
// stage also a request over more bands than the scene has. Changes nothing
// resident.
TurbidStateValues run_turbid_radiation_device(Simulator& simulator, SceneManager& scene, const TurbidDomain& domain,
                                              const TurbidRadiationRequest& request);
// `radiation` is a copy of the resident state the request names.
TurbidStateValues run_turbid_static_physiology_device(SceneManager& scene, const TurbidDomain& domain,
                                                      const StaticPhysiologyRequest& request,
                                                      const TurbidState& radiation);
// `source` is a copy of the resident state the request names.
TurbidEnergyBalanceOutcome run_resident_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                              const TurbidDomain& domain,
                                                              const TurbidEnergyBalanceRequest& request,
                                                              const TurbidState& source);

}  // namespace vorn::optix
