// Results of the scene-coupled plant processes (dynamic photosynthesis and the
// energy-balance process): one value per element (scene primitive) in each
// vector, filled by the shared closures (process_closures.h) and packaged by
// the Python functions. Temperatures in K, fluxes in W m^-2.
#pragma once

#include <cstdint>
#include <vector>

#include "core/capabilities/execution_record.h"

namespace vorn {

struct DynamicPhotosynthesisResult {
    std::vector<float> temperature;
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> ci;
    std::vector<float> phi_f;
    std::vector<float> apar;
    std::vector<std::uint8_t> active_mask;
    std::vector<std::uint8_t> element_converged;
    // The sunlit/shaded split of a conditional run; without it the two
    // temperatures are the element's and the other five are 0.
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> sunlit_fraction;
    std::vector<float> apar_sunlit;
    std::vector<float> apar_shaded;
    std::vector<float> an_sunlit;
    std::vector<float> an_shaded;
    std::vector<float> absorbed_longwave_top;  // from the last longwave re-trace
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
    std::vector<float> emitted_longwave;  // at the final temperature
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0.0f;
    ExecutionRecord execution;
};

struct EnergyBalanceProcessResult {
    std::vector<float> temperature;
    std::vector<float> absorbed_shortwave_top;
    std::vector<float> absorbed_shortwave_bottom;
    std::vector<float> absorbed_shortwave;
    std::vector<float> absorbed_longwave_top;  // from the last longwave re-trace
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
    std::vector<float> emitted_longwave;  // at the final temperature
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::vector<float> ground_heat;
    std::vector<float> history;  // largest temperature change of each closure iteration, in order
    std::vector<std::uint8_t> active_mask;
    std::vector<std::uint8_t> element_converged;
    std::int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0.0f;
    ExecutionRecord execution;
};

}  // namespace vorn
