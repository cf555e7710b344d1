// Resident Turbid state values on the device and their reduction per owner.
//
// A TurbidDeviceState of n samples is one buffer of 32 blocks of n floats,
// block-major (value of block k for sample s at k * n + s): block 0 the
// sunlit fraction, blocks 1-15 the sunlit values of the fifteen state fields
// (1 + code), blocks 16-30 their shaded values (16 + code), block 31 the
// leaf-area weight. Samples are in the domain's pool order, grouped by owner.
// Beside it live one convergence word per sample (bit 0 sunlit side
// converged, bit 1 shaded side) and the owners' sample offsets (u64,
// owners + 1).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backends/optix/platform/device_runtime.h"
#include "core/turbid/owner_group.h"
#include "core/turbid/state.h"
#include "core/turbid/state_build.h"

namespace vorn::optix {

inline constexpr std::uint32_t kTurbidDeviceStateBlocks = kTurbidHostPackedRows;
inline constexpr std::uint32_t kTurbidSunlitFractionBlock = 0;
inline constexpr std::uint32_t kTurbidSunlitBlock0 = 1;
inline constexpr std::uint32_t kTurbidShadedBlock0 = 16;
inline constexpr std::uint32_t kTurbidWeightBlock = 31;
inline constexpr std::uint32_t kTurbidBothSidesConverged = 3;

// The moments of one (owner, field) pair as the reduction kernel writes them.
struct DeviceMoments {
    double leaf_area;
    double mean;
    double sunlit_mean;
    double shaded_mean;
    double second_moment;
    double p_sun;
    std::uint64_t support;
    std::uint64_t converged;
};
static_assert(sizeof(DeviceMoments) == 64, "DeviceMoments layout");

// A CUDA status other than success becomes "CUDA Turbid state reduction: " +
// step + " failed: " + the runtime's text.
void check_state_reduction_step(platform::CudaStatus status, const char* step);

// One group per owner (identifiers left 0 for the caller), the moments of
// `fields` in request order. Needs at least one sample, owner and field;
// only owners x fields x 64 bytes come back to the host. Device arrays of
// the call are freed on every path.
std::vector<TurbidOwnerGroup> reduce_turbid_state_device(const float* state, const std::uint32_t* convergence,
                                                         const std::uint64_t* owner_offsets, std::uint32_t samples,
                                                         std::uint32_t owners, const std::vector<std::uint8_t>& fields);

// mean, sunlit_mean, shaded_mean, second_moment, variance of the temperature
// of the one-owner state prepare_weighted_turbid_reduction makes
// (core/turbid/aggregation.h, which checks the inputs), reduced on the
// device.
std::array<double, 5> reduce_weighted_turbid_state_device(const std::vector<float>& values,
                                                          const std::vector<float>& weights);

}  // namespace vorn::optix
