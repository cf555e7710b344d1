/*
 * Turns the double-precision sums of a backward run into the single-precision images of its
 * result, and holds the run's argument checks and abort text. reduce_backward_products fills only
 * the selected optional products, using the mean and standard-error helpers; it does not set the
 * radiance. The pass count must have been checked beforehand, because the means divide by it.
 */
#include "core/capabilities/optical_result.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vorn {

std::vector<float> mean_of_sums(const double* sums, std::size_t count, std::int64_t samples) {
    const double r = 1.0 / static_cast<double>(samples);
    std::vector<float> out(count);
    for (std::size_t e = 0; e < count; ++e) out[e] = static_cast<float>(r * sums[e]);
    return out;
}

std::vector<float> standard_error_of_sums(const double* sums, const double* sums_sq, std::size_t count,
                                          std::int64_t samples) {
    std::vector<float> out(count, 0.0f);
    // A single sample would divide by n - 1 = 0 below.
    if (samples < 2) return out;
    const double n = static_cast<double>(samples);
    const double r = 1.0 / n;
    for (std::size_t e = 0; e < count; ++e) {
        // Samples 1, 2 and 3 have sum 6 and sum of squares 14, so the variance is (14 - 12) / 2 =
        // 1 and the error sqrt(1/3), about 0.577.
        const double variance = (sums_sq[e] - sums[e] * sums[e] * r) / (n - 1.0);
        out[e] = static_cast<float>(std::sqrt(std::max(0.0, variance) * r));
    }
    return out;
}

void check_pass_count(std::int64_t passes) {
    if (passes < 1) throw std::invalid_argument("spp must be at least 1");
}

void check_backward_extent(std::int32_t width, std::int32_t height, std::int32_t bands) {
    // Zero is accepted.
    if (width < 0 || height < 0 || bands < 0) {
        throw std::invalid_argument("sensor size and band count must be non-negative");
    }
}

void reduce_backward_products(const BackwardSums& sums, std::int64_t passes, const OpticalOutputSelection& outputs,
                              OpticalBackwardResult& result) {
    // Each pointer is read only under its own flag, since an unselected product's may be null.
    if (outputs.standard_error) result.standard_error = standard_error_of_sums(sums.sum, sums.sum_sq, sums.len, passes);
    if (outputs.event_aov) {
        // The planes lie one after another, so one call reduces them all.
        result.event_aov = mean_of_sums(sums.components, static_cast<std::size_t>(kEventComponentCount) * sums.len,
                                        passes);
    }
    if (outputs.scattering_order) {
        // A max_output_order of 3 gives 5 slots: orders 0 to 3 and one for the rest.
        const std::int64_t slots = scattering_order_slot_count(outputs);
        result.scattering_order_slots = static_cast<std::int32_t>(slots);
        result.scattering_order = mean_of_sums(sums.orders, static_cast<std::size_t>(slots) * sums.len, passes);
    }
}

std::string transport_abort_message(std::uint32_t flags) {
    std::string message = "native transport aborted";
    // The bits are independent: flags = 5 adds the first and third clauses, and an unknown bit
    // adds none.
    if (flags & kBoundaryQueryCapacity) message += "; boundary query capacity (128 instances) exceeded";
    if (flags & kActiveRegionCapacity) message += "; active region capacity (8 regions) exceeded";
    if (flags & kBoundaryTraversalLimit) message += "; boundary traversal limit exceeded";
    if (flags & kOverlappingHomogeneousVegetation) {
        message += "; overlapping homogeneous and vegetation collisions are not validated";
    }
    return message;
}

}  // namespace vorn
