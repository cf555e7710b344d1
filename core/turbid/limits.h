// Fixed limits of the Turbid canopy model.
#pragma once

#include <cstdint>

namespace vorn::turbid {

// Largest leaf-area sample budget of one Turbid domain: sample indices fit 22 bits.
inline constexpr std::int64_t kTurbidMaxSampleBudget = 4194303;

}  // namespace vorn::turbid
