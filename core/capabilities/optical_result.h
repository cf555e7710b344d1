// Records that the backward optical runs of every backend hand to the
// binding layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/capabilities/execution_record.h"

namespace vorn {

// Which optional products a backward run fills; radiance is always produced.
struct OpticalOutputSelection {
    bool standard_error = false;
    bool event_aov = false;
    bool scattering_order = false;
    std::int32_t max_output_order = 0;
};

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

}  // namespace vorn
