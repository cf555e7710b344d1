// Static photosynthesis of one surface element, written once for the host,
// the CUDA kernels and the shaders in subset/static_photosynthesis.glsl;
// here the form over an element's band rows.
#pragma once

#include <stdint.h>

#include "core/physics/absorbed_par.h"
#include "core/physics/hd.h"
#include "core/physics/leaf_physiology.h"
#include "core/physics/subset.h"

namespace vorn::physics {

#include "core/physics/subset/static_photosynthesis.glsl"

VORN_HD inline StaticPhotosynthesisElement solve_static_photosynthesis_element(
    int32_t n_bands, int32_t material, const ElementSpectra& rows, const float* wavelengths, const float* driver,
    bool use_selected, float sunlit_fraction, float temperature_sunlit, float temperature_shaded, bool valid,
    bool fluorescent, const StaticPhotosynthesisLeaf& leaf) {
    const ElementApar par =
        extract_element_apar(n_bands, material, rows, wavelengths, driver, use_selected, sunlit_fraction, valid);
    return solve_static_photosynthesis(par, sunlit_fraction, temperature_sunlit, temperature_shaded, valid,
                                       fluorescent, leaf);
}

}  // namespace vorn::physics
