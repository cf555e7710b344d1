// How many octree cells a device-assembled Turbid field may hold under its
// hard byte budget: every owner needs its root, a tree never needs more than
// ten cells per sample plus the roots, and the device's 32-bit bin indices
// (cell x 32 + bin) bound the rest. Every limit is checked here, before a
// commit creates any buffer.
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

// Cells whose 32 bins each still have a 32-bit index: 32 x C < 2^32.
inline constexpr std::uint64_t kTurbidFieldMaxDeviceCells = 0x7FFFFFF;

struct TurbidFieldCapacity {
    std::uint64_t cell_capacity = 0;
    std::uint64_t bytes_per_cell = 0;  // 1048, plus 256 per band with a spectral source
    std::uint64_t fixed_bytes = 0;     // 4 x (instances + 8 x owners)
};

// `word` names the backend in the messages ("Vulkan"): std::overflow_error
// "<word> Turbid observation field capacity overflow", "<word> Turbid field
// capacity planning overflow" and "<word> Turbid field cell capacity exceeds
// device indexing"; std::invalid_argument "<word> Turbid field hard budget
// cannot hold mandatory roots".
TurbidFieldCapacity plan_turbid_field_capacity(std::uint64_t budget, std::uint64_t owners, std::uint64_t samples,
                                               std::uint64_t instances, std::uint64_t bands, bool spectral,
                                               const std::string& word);

// The resident bytes of `cells` cells under a plan.
std::uint64_t turbid_field_capacity_bytes(const TurbidFieldCapacity& plan, std::uint64_t cells);

}  // namespace vorn
