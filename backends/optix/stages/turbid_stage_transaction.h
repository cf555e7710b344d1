// A resident stage's new state on the device, waiting for its commit: the
// staged registry with the new device-authoritative state, its token and
// the device buffers the stage filled (values and convergence words; a
// radiation state adds both spectra). Publishing hands them to the scene
// through the transaction commits; dropped unpublished, the buffers go with
// it and the scene is as it was.
#pragma once

#include <cstdint>
#include <functional>

#include "backends/optix/scene/turbid_residency.h"
#include "core/turbid/state_build.h"

namespace vorn::optix {

class DeviceStageTransaction {
public:
    // A copy of the scene's states; nothing allocated yet.
    explicit DeviceStageTransaction(TurbidResidency& residency);

    // The new state's buffers for `samples` samples (and, with `bands` > 0,
    // both spectra of that many bands), the value image cleared; device
    // calls fail as "OptiX resident Turbid radiation: <step> failed: ...".
    void allocate(std::uint64_t samples, std::uint64_t bands, const char* state_step, const char* convergence_step,
                  const char* clear_step);

    // Places the state into the staged copy as the domain's next revision:
    // every committed stage raises it, also when its values repeat the
    // current state's.
    TurbidStateToken build(const TurbidDomain& domain, TurbidDeviceStateIdentity&& identity);

    // All or nothing; then a stage's download of aggregates is counted.
    void publish(bool counts_aggregate_download = true);

    const TurbidStateRegistry& staged() const { return staged_; }
    const TurbidStateToken& token() const { return token_; }
    float* values() const { return static_cast<float*>(values_.get()); }
    std::uint32_t* convergence() const { return static_cast<std::uint32_t*>(convergence_.get()); }
    float* direct_spectrum() const { return static_cast<float*>(direct_spectrum_.get()); }
    float* diffuse_spectrum() const { return static_cast<float*>(diffuse_spectrum_.get()); }

private:
    TurbidResidency& residency_;
    TurbidStateRegistry staged_;
    TurbidStateToken token_;
    std::uint64_t bands_ = 0;
    DeviceBuffer values_, convergence_, direct_spectrum_, diffuse_spectrum_;
};

}  // namespace vorn::optix
