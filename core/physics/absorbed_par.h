// Absorbed photosynthetically active radiation of one leaf element: spectral
// absorbed energy (W m^-2 per band) turned into photon flux (umol m^-2 s^-1)
// over the PAR bands, split into the share that drives photosynthesis, the
// total, and sunlit and shaded parts.
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"

namespace vorn::physics {

// Exact SI defining constants.
inline constexpr double kPlanckConstant = 6.62607015e-34;  // J s
inline constexpr double kSpeedOfLight = 299792458.0;       // m s^-1
inline constexpr double kAvogadroNumber = 6.02214076e23;   // mol^-1
// Energy of one mole of photons times their wavelength, h c N_A (J m mol^-1).
inline constexpr float kMolarPhotonEnergyWavelength =
    static_cast<float>(kPlanckConstant * kSpeedOfLight * kAvogadroNumber);

// PAR band limits (nm), both ends included.
inline constexpr float kParMinWavelength = 400.0f;
inline constexpr float kParMaxWavelength = 700.0f;

VORN_HD inline bool is_par_band(float wavelength_nm) {
    return wavelength_nm >= kParMinWavelength && wavelength_nm <= kParMaxWavelength;
}

// umol photons per joule at the given wavelength (nm).
VORN_HD inline float par_photons_per_joule(float wavelength_nm) {
    return wavelength_nm * 1e-9f / kMolarPhotonEnergyWavelength * 1e6f;
}

struct ElementApar {
    float apar;        // driving photosynthesis, element mean
    float apar_total;  // all absorbed PAR, element mean
    float apar_sunlit;
    float apar_shaded;
    float apar_total_sunlit;
    float apar_total_shaded;
};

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

// Single-precision sums in band order. The direct absorption is per unit
// sunlit area: the element mean carries sunlit_fraction of it, the sunlit
// part all of it.
VORN_HD inline ElementApar extract_element_apar(int32_t n_bands, int32_t material, const ElementSpectra& rows,
                                                const float* wavelengths, const float* driver, bool use_selected,
                                                float sunlit_fraction, bool valid) {
    ElementApar r{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    if (!valid || material < 0) return r;
    const float* driver_row = driver + static_cast<int64_t>(material) * n_bands;
    float apar = 0.0f, apar_total = 0.0f, direct_total = 0.0f, direct_driver = 0.0f;
    for (int32_t b = 0; b < n_bands; ++b) {
        if (!is_par_band(wavelengths[b])) continue;
        const float f = par_photons_per_joule(wavelengths[b]);
        if (use_selected) {
            apar_total += (rows.bottom[b] + rows.top[b]) * f;
            apar += (rows.selected_bottom[b] + rows.selected_top[b]) * f;
            direct_total += rows.direct[b] * f;
            direct_driver += rows.selected_direct[b] * f;
        } else {
            apar_total += (rows.top[b] + rows.bottom[b]) * f;
            apar += (rows.top[b] + rows.bottom[b]) * f * driver_row[b];
            direct_total += rows.direct[b] * f;
            direct_driver += rows.direct[b] * f * driver_row[b];
        }
    }
    r.apar = apar;
    r.apar_total = apar_total;
    r.apar_shaded = apar - direct_driver * sunlit_fraction;
    if (r.apar_shaded < 0.0f) r.apar_shaded = 0.0f;
    r.apar_sunlit = r.apar_shaded + direct_driver;
    r.apar_total_shaded = apar_total - direct_total * sunlit_fraction;
    if (r.apar_total_shaded < 0.0f) r.apar_total_shaded = 0.0f;
    r.apar_total_sunlit = r.apar_total_shaded + direct_total;
    return r;
}

}  // namespace vorn::physics
