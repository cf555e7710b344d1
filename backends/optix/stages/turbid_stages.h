// The Turbid stages of _engine_cuda on a domain resident on the device:
// radiation, static physiology and energy balance. The per-sample arithmetic
// is the host stages' (core/processes and core/physics texts: the state
// assembly, the leaf solve, the energy-balance step); the leaf transfer runs on
// the device. Each new state is assembled, reduced and solved on the device
// and waits in a DeviceStageTransaction until the caller publishes it.
#pragma once

#include <memory>

#include "backends/optix/scene/turbid_residency.h"
#include "backends/optix/stages/turbid_stage_transaction.h"
#include "core/processes/turbid_energy_balance_stage.h"
#include "core/processes/turbid_radiation_stage.h"
#include "core/processes/turbid_static_physiology_stage.h"

namespace vorn {
class SceneManager;
class Simulator;
}  // namespace vorn

namespace vorn::optix {

// Each refuses, before any device work, a scene that is not built or has no
// optical turbid media, a scene whose device instance tables do not cover
// its instances (built without the per-primitive configuration) and a
// domain without device buffers; the radiation stage also a request over
// more bands than the scene has, and the two tracing stages an owner naming
// an instance past those tables. The radiation stage and the
// energy-balance longwave passes trace the domain's resident samples where
// they lie (only the owner tables are uploaded). Changes nothing resident.
//
// The radiation stage assembles its state and spectra from the transfer's
// outputs on the device and reduces the owner groups there; only the
// groups come back.
struct DeviceRadiationStage {
    std::shared_ptr<DeviceStageTransaction> transaction;
    std::vector<TurbidRadiationGroup> groups;  // one per owner, in owner order
};
DeviceRadiationStage run_turbid_radiation_device(Simulator& simulator, SceneManager& scene, const TurbidDomain& domain,
                                                 const TurbidRadiationRequest& request);

// A later stage's new state and the moments of its fields per owner.
struct DeviceOwnerStage {
    std::shared_ptr<DeviceStageTransaction> transaction;
    std::vector<TurbidOwnerGroup> groups;  // one per owner, in owner order
    std::vector<std::uint8_t> formulations;
    bool converged = true;
    std::uint32_t iterations = 0;
};

// The static-physiology stage solves every sample's leaves on the device
// from the resident radiation state the request names; an owner none of
// whose samples converged fails the stage.
DeviceOwnerStage run_turbid_static_physiology_device(SceneManager& scene, const TurbidDomain& domain,
                                                     const StaticPhysiologyRequest& request);
// The energy-balance stage iterates on the device from the resident source
// state the request names, its longwave passes on the resident leaf
// transfer; per iteration only its status words come back.
DeviceOwnerStage run_resident_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                    const TurbidDomain& domain,
                                                    const TurbidEnergyBalanceRequest& request);

}  // namespace vorn::optix
