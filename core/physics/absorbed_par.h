// Absorbed photosynthetically active radiation of one leaf element, written
// once for the host, the CUDA kernels and the shaders in
// subset/absorbed_par.glsl; here the walk over an element's band rows.
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

// Exact SI defining constants.
inline constexpr double kPlanckConstant = 6.62607015e-34;  // J s
inline constexpr double kSpeedOfLight = 299792458.0;       // m s^-1
inline constexpr double kAvogadroNumber = 6.02214076e23;   // mol^-1

#include "core/physics/subset/absorbed_par.glsl"

static_assert(kMolarPhotonEnergyWavelength == static_cast<float>(kPlanckConstant * kSpeedOfLight * kAvogadroNumber),
              "h c N_A as a float");

// One element's rows: `n_bands` values each. The selected rows may be null
// when `use_selected` is false; `driver` is the [material, band] table.
struct ElementSpectra {
    const float* top;
    const float* bottom;
    const float* direct;
    const float* selected_top;
    const float* selected_bottom;
    const float* selected_direct;
};

// Single-precision sums in band order; zero for an element that is not
// valid or has no material.
VORN_HD inline ElementApar extract_element_apar(int32_t n_bands, int32_t material, const ElementSpectra& rows,
                                                const float* wavelengths, const float* driver, bool use_selected,
                                                float sunlit_fraction, bool valid) {
    if (!valid || material < 0) return zero_element_apar();
    const float* driver_row = driver + static_cast<int64_t>(material) * n_bands;
    ElementAparSums sums = zero_element_apar_sums();
    for (int32_t b = 0; b < n_bands; ++b) {
        if (use_selected) {
            add_element_apar_band(sums, wavelengths[b], rows.top[b], rows.bottom[b], rows.direct[b],
                                  rows.selected_top[b], rows.selected_bottom[b], rows.selected_direct[b], 0.0f, true);
        } else {
            add_element_apar_band(sums, wavelengths[b], rows.top[b], rows.bottom[b], rows.direct[b], 0.0f, 0.0f, 0.0f,
                                  driver_row[b], false);
        }
    }
    return finish_element_apar(sums, sunlit_fraction);
}

}  // namespace vorn::physics
