// Records that the backward optical runs of every backend hand to the
// binding layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/capabilities/execution_record.h"
#include "core/physics/hd.h"

namespace vorn {

// Which optional products a backward run fills; radiance is always produced.
struct OpticalOutputSelection {
    bool standard_error = false;
    bool event_aov = false;
    bool scattering_order = false;
    std::int32_t max_output_order = 0;
};

// Number of scattering-order slots: exact orders 0..max_output_order and one
// slot for every higher order.
inline std::int64_t scattering_order_slot_count(const OpticalOutputSelection& outputs) {
    return static_cast<std::int64_t>(outputs.max_output_order) + 2;
}

// The slot a contribution of scattering order `order` goes to: its own for
// orders up to max_output_order, the last one for every higher order.
VORN_HD inline std::int64_t scattering_order_slot(int order, int max_output_order) {
    const std::int64_t last = static_cast<std::int64_t>(max_output_order) + 1;
    return order < last ? order : last;
}

// A backward run takes at least one sample per pixel.
void check_pass_count(std::int64_t passes);
// The sensor extent and band count of a backward run are never negative.
void check_backward_extent(std::int32_t width, std::int32_t height, std::int32_t bands);

// Event components index the component planes everywhere in this order.
enum EventComponent : int { kEventSurface = 0, kEventMedium = 1, kEventEnvironment = 2, kEventEmission = 3 };
inline constexpr int kEventComponentCount = 4;

// Bits of the native transport error word.
enum TransportErrorBit : std::uint32_t {
    kBoundaryQueryCapacity = 1,
    kActiveRegionCapacity = 2,
    kBoundaryTraversalLimit = 4,
    kOverlappingHomogeneousVegetation = 8,
};

// Means over `samples` samples of per-sample sums, in single precision.
std::vector<float> mean_of_sums(const double* sums, std::size_t count, std::int64_t samples);
// The standard error of those means from the sums and sums of squares: the
// sample variance (negative rounding raised to 0) over the samples, rooted;
// all 0 for fewer than 2 samples.
std::vector<float> standard_error_of_sums(const double* sums, const double* sums_sq, std::size_t count,
                                          std::int64_t samples);

// "native transport aborted" followed by one clause per known set bit.
std::string transport_abort_message(std::uint32_t flags);

// Every vector is row-major (height, width, bands) with the band fastest;
// standard_error is empty or one image, event_aov empty or four consecutive
// images, scattering_order empty or scattering_order_slots images.
struct OpticalBackwardResult {
    std::uint32_t native_error_flags = 0;
    std::vector<float> radiance;
    std::vector<float> standard_error;
    std::vector<float> event_aov;
    std::vector<float> scattering_order;
    std::int32_t scattering_order_slots = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t num_bands = 0;
    ExecutionRecord execution;
};

// Host copies of a backward run's float64 sums over pixels x bands (`len`
// values); plane k of the components or orders starts at k * len. A
// product's pointer may be null when it is not selected.
struct BackwardSums {
    std::size_t len = 0;
    const double* sum = nullptr;
    const double* sum_sq = nullptr;
    const double* components = nullptr;
    const double* orders = nullptr;
};

// The optional products of a backward run from its sums over `passes`
// samples, in single precision: the standard error, the event components'
// and the scattering orders' means, each when selected.
void reduce_backward_products(const BackwardSums& sums, std::int64_t passes, const OpticalOutputSelection& outputs,
                              OpticalBackwardResult& result);

}  // namespace vorn
