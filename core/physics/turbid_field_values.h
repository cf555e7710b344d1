// What one leaf-area sample adds to the bins and spectral sources of a
// Turbid field, written once for the host field build and the device field
// assemblies in subset/turbid_field_values.glsl; here also the fluorescence
// of one emission band over arrays of excitation bands.
#pragma once

#include <stddef.h>

#include "core/physics/hd.h"
#include "core/physics/planck.h"
#include "core/physics/subset.h"

namespace vorn::physics {

#include "core/physics/subset/turbid_field_values.glsl"

// The front- and back-face fluorescence of one sample in one emission band
// over the `excitation_count` excitation bands of the face arrays and the
// band's forward and backward matrix rows (add_turbid_sif_band per band).
VORN_HD inline TurbidSifFaces turbid_sif_sample_emission(const float* direct_top, const float* direct_bottom,
                                                         const float* diffuse_top, const float* diffuse_bottom,
                                                         const float* forward_row, const float* backward_row,
                                                         size_t excitation_count, double p, double yield_sunlit,
                                                         double yield_shaded) {
    const double g = p * yield_sunlit, f = (1.0 - p) * yield_shaded;
    TurbidSifFaces faces{0.0, 0.0};
    for (size_t k = 0; k < excitation_count; ++k)
        add_turbid_sif_band(faces, direct_top[k], direct_bottom[k], diffuse_top[k], diffuse_bottom[k], forward_row[k],
                            backward_row[k], g, f);
    return faces;
}

}  // namespace vorn::physics
