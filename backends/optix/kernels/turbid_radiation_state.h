// The radiation stage's state on the device: each resident sample's state
// and spectra assembled from the leaf transfer's outputs, reduced per owner
// and band; only the per-owner aggregates come back to the host.
//
// The spectra are plane-major: plane k (0 both faces, 1 top, 2 bottom) holds
// samples x bands values, sample-major within the plane. The direct
// spectrum is what a sunlit leaf absorbs, the diffuse one a shaded leaf.
#pragma once

#include <cstdint>
#include <vector>

#include "core/processes/turbid_radiation_request.h"
#include "core/turbid/domain.h"

namespace vorn::optix {

// What the radiation reduction writes per owner and band (owner x bands + band).
struct DeviceRadiationAggregate {
    double leaf_area;
    double p_sun;
    double absorbed_sw_direct;
    double absorbed_sw_diffuse;
    double absorbed_sw_expected;
    std::uint64_t support;
};
static_assert(sizeof(DeviceRadiationAggregate) == 48, "DeviceRadiationAggregate layout");

// The leaf transfer's five outputs: four band-major face arrays (band x
// samples + sample) and the sunlit probability per sample.
struct DeviceLeafTransferOutputs {
    const float* top = nullptr;
    const float* bottom = nullptr;
    const float* direct_top = nullptr;
    const float* direct_bottom = nullptr;
    const float* sunlit = nullptr;
};

// Where the new state goes: its value image and convergence words
// (kernels/turbid_state.h) and both spectra (samples x bands x 3 floats each).
struct DeviceRadiationStateOut {
    float* state = nullptr;
    std::uint32_t* convergence = nullptr;
    float* direct_spectrum = nullptr;
    float* diffuse_spectrum = nullptr;
};

// Assembles the state of `samples` resident samples (grouped by `owners`
// owner offsets) from the transfer's outputs, with the request's
// wavelengths and per-owner absorption-driver fractions (owner-major), and
// reduces it per owner and band. One group per owner, identifiers left 0.
// Device calls fail as "CUDA Turbid state reduction: <step> failed: ...";
// the call's temporaries are freed on every path.
std::vector<TurbidRadiationGroup> assemble_turbid_radiation_state_device(
    const DeviceLeafTransferOutputs& transfer, const TurbidLeafAreaSample* samples,
    const std::uint64_t* owner_offsets, std::uint32_t sample_count, std::uint32_t owner_count,
    const std::vector<float>& wavelengths, const std::vector<float>& absorption_driver_fraction,
    const DeviceRadiationStateOut& out);

}  // namespace vorn::optix
