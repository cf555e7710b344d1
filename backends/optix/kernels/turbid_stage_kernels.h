// Device steps of the resident Turbid stages past the radiation stage: the
// static-physiology solve of every sample, and the check of a new state's
// values, each over the resident state images of kernels/turbid_state.h.
// Only per-owner records and status words come back to the host.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/optix/kernels/device_scratch.h"
#include "core/processes/static_physiology_request.h"
#include "core/processes/turbid_energy_balance_request.h"
#include "core/turbid/domain.h"

namespace vorn::optix {

// What a new state's values break of the rules the host states keep: bit b
// of `blocks` set when block b (1-30) holds a non-finite value, bit 0 when a
// sunlit fraction lies outside [0, 1] (or is NaN); `spectrum` when a
// spectrum value is negative or non-finite.
struct DeviceStateValueFaults {
    std::uint32_t blocks = 0;
    std::uint32_t spectrum = 0;
};
// Spectra may be null (bands 0). Device calls fail as "CUDA Turbid state
// reduction: <step> failed: ...".
DeviceStateValueFaults check_turbid_state_values_device(const float* values, std::uint32_t samples,
                                                        const float* direct_spectrum, const float* diffuse_spectrum,
                                                        std::uint32_t bands);
// Raises the host build's std::invalid_argument for the first fault in the
// host's order (with `spectrum_first` the radiation stage's, which checks its
// spectrum before the fields); nothing when there is none.
void raise_turbid_state_value_fault(const DeviceStateValueFaults& faults, bool spectrum_first);

// The static-physiology state of `samples` resident samples from the
// radiation state `radiation`: the radiation blocks copied, the owners' leaf
// temperatures, and per active owner both sides' leaf solve (an, gs, ci,
// phi_f and the convergence bits); inactive owners' leaves stay 0 and count
// as converged. Fills `formulations` with the code each owner's first
// sample saw (255 for an owner without samples). Steps fail as "CUDA Turbid
// static physiology: <step> failed: ..."; `interrupt` is asked between
// pieces of the launch.
struct DeviceStaticPhysiologyInputs {
    const float* radiation = nullptr;
    const std::uint64_t* owner_offsets = nullptr;
    std::uint32_t samples = 0;
    std::uint32_t owners = 0;
    float* state = nullptr;
    std::uint32_t* convergence = nullptr;
};
void assemble_turbid_static_physiology_device(const DeviceStaticPhysiologyInputs& in,
                                              const StaticPhysiologyRequest& request,
                                              std::vector<std::uint8_t>& formulations, void (*interrupt)());

// The joint solve's static-physiology state of a domain: the radiation
// state's blocks, with each sample's sunlit fraction, leaf temperatures, an,
// gs and phi_f of both sides from the value rows (26 rows of `elements`
// floats) of the element representing its owner (`owner_rows`, one per
// owner); every sample counts as converged. Steps fail as "<step>: <error>".
void assemble_joint_turbid_state_device(const float* radiation, const float* value_rows, std::uint32_t elements,
                                        const std::uint64_t* owner_offsets,
                                        const std::vector<std::uint32_t>& owner_rows, std::uint32_t samples,
                                        float* state, std::uint32_t* convergence);

// The lowest temperature of a leaf of the request's active owners in the
// static-physiology image `source` of `samples` resident samples (of
// `owners` owners, one per request owner), folded on
// the device so that one word comes back (infinity when no owner is active;
// NaN temperatures count for nothing). Steps fail as "CUDA Turbid energy
// balance: <step> failed: ...".
float coldest_active_temperature_device(const float* source, const std::uint64_t* owner_offsets,
                                        std::uint32_t samples, std::uint32_t owners,
                                        const TurbidEnergyBalanceRequest& request);

// The energy-balance stage's iteration on the device, over the new state's
// image: its temperature blocks hold the leaves' current temperatures (from
// the source state at the start), its longwave blocks what the last pass
// gave. Steps fail as "CUDA Turbid energy balance: <step> failed: ...".
struct DeviceEnergyBalanceInputs {
    const float* source = nullptr;  // radiation- or static-physiology-stage image
    const std::uint64_t* owner_offsets = nullptr;
    std::uint32_t samples = 0;
    std::uint32_t owners = 0;
    float* state = nullptr;
    std::uint32_t* convergence = nullptr;
};
class DeviceEnergyBalance {
public:
    // Uploads the owners and the instances' longwave radiance at the start
    // (`instance_radiance`, one per scene instance), seeds the new state.
    DeviceEnergyBalance(const DeviceEnergyBalanceInputs& in, const TurbidEnergyBalanceRequest& request,
                        const std::vector<float>& instance_radiance);
    // What each owner's leaves radiate now, into its instance's entry (the
    // last owner naming an instance sets it).
    void emit();
    const float* instance_radiance() const { return instance_radiance_; }
    // Each sample's absorbed longwave from a pass's face irradiances.
    void absorb(const float* top, const float* bottom);
    // One damped step of every active sample; the largest move and whether
    // every active sample's solves converged come back.
    struct Status {
        float max_change;
        bool all_converged;
    };
    Status step();
    // The fluxes at the temperatures reached, and each sample's convergence.
    void finish(bool loop_converged);

private:
    DeviceEnergyBalanceInputs in_;
    const TurbidEnergyBalanceRequest& request_;
    DeviceScratch scratch_;
    const TurbidEnergyBalanceOwnerParameters* owners_ = nullptr;
    const std::uint8_t* writes_ = nullptr;  // per owner: sets its instance's radiance
    float* instance_radiance_ = nullptr;
    std::uint8_t* step_met_ = nullptr;
    std::uint32_t* status_ = nullptr;  // max change bits, all converged
    std::uint32_t instances_ = 0;
};

}  // namespace vorn::optix
