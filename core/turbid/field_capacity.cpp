#include "core/turbid/field_capacity.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vorn {

namespace {

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

}  // namespace

TurbidFieldCapacity plan_turbid_field_capacity(std::uint64_t budget, std::uint64_t owners, std::uint64_t samples,
                                               std::uint64_t instances, std::uint64_t bands, bool spectral,
                                               const std::string& word) {
    TurbidFieldCapacity plan;
    plan.bytes_per_cell = 1048;
    if (spectral) {
        if (bands > (kAllOnes - 1048) / 256)
            throw std::overflow_error(word + " Turbid observation field capacity overflow");
        plan.bytes_per_cell += 256 * bands;
    }
    // 4 x (I + 8 x O) in 64 bits: a budget can never reach more.
    if (owners > (kAllOnes / 4) / 8 || instances > kAllOnes / 4 - 8 * owners)
        throw std::invalid_argument(word + " Turbid field hard budget cannot hold mandatory roots");
    plan.fixed_bytes = 4 * (instances + 8 * owners);
    if (budget < plan.fixed_bytes || (budget - plan.fixed_bytes) / plan.bytes_per_cell < owners)
        throw std::invalid_argument(word + " Turbid field hard budget cannot hold mandatory roots");
    if ((kAllOnes - owners) / 10 < samples) throw std::overflow_error(word + " Turbid field capacity planning overflow");
    plan.cell_capacity = std::min((budget - plan.fixed_bytes) / plan.bytes_per_cell, owners + 10 * samples);
    // One limit for the planner and the assembly, so that no buffer is made
    // for a capacity the bin indices cannot reach.
    if (plan.cell_capacity > kTurbidFieldMaxDeviceCells)
        throw std::overflow_error(word + " Turbid field cell capacity exceeds device indexing");
    return plan;
}

std::uint64_t turbid_field_capacity_bytes(const TurbidFieldCapacity& plan, std::uint64_t cells) {
    // Bounded by the budget for cells up to the capacity.
    return cells * plan.bytes_per_cell + plan.fixed_bytes;
}

}  // namespace vorn
