// What one leaf-area sample adds to the bins and spectral sources of a
// Turbid field: its channel values mixed over the sunlit and shaded sides,
// the source channel's second moment, and its thermal and fluorescence
// emission per band. Written once for the host field build and the device
// field assembly, in the same order of operations, so that a bin holding the
// same samples in the same order gets the same sums on both.
#pragma once

#include <stddef.h>

#include "core/physics/hd.h"
#include "core/physics/planck.h"

namespace vorn::physics {

// A state quantity of a leaf whose sunlit fraction is p.
VORN_HD inline double turbid_mixed_value(double sunlit, double shaded, double p) {
    return sunlit * p + shaded * (1.0 - p);
}

// The mixed square of a quantity (its second moment over the two sides).
VORN_HD inline double turbid_mixed_square(double sunlit, double shaded, double p) {
    return (1.0 - p) * shaded * shaded + p * sunlit * sunlit;
}

// Planck emission at the two sides' temperatures (K), mixed by p, times the
// emissivity of the band.
VORN_HD inline double turbid_thermal_sample_emission(double wavelength_nm, double sunlit_kelvin,
                                                     double shaded_kelvin, double p, double emissivity) {
    return (turbid_planck_radiance(wavelength_nm, sunlit_kelvin) * p +
            turbid_planck_radiance(wavelength_nm, shaded_kelvin) * (1.0 - p)) *
           emissivity;
}

struct TurbidSifFaces {
    double front;
    double back;
};

// The front- and back-face fluorescence of one sample in one emission band:
// the sunlit side's (direct) and the shaded side's (diffuse) absorbed
// excitation per face, each times its yield, through the band's forward and
// backward matrix rows over the `excitation_count` excitation bands. The
// top face's light leaves the front through the backward matrix and the back
// through the forward one; the bottom face's the other way round.
VORN_HD inline TurbidSifFaces turbid_sif_sample_emission(const float* direct_top, const float* direct_bottom,
                                                         const float* diffuse_top, const float* diffuse_bottom,
                                                         const float* forward_row, const float* backward_row,
                                                         size_t excitation_count, double p, double yield_sunlit,
                                                         double yield_shaded) {
    const double g = p * yield_sunlit, f = (1.0 - p) * yield_shaded;
    TurbidSifFaces faces{0.0, 0.0};
    for (size_t k = 0; k < excitation_count; ++k) {
        const double top = direct_top[k] * g + diffuse_top[k] * f;
        const double bottom = direct_bottom[k] * g + diffuse_bottom[k] * f;
        faces.front += backward_row[k] * top + forward_row[k] * bottom;
        faces.back += forward_row[k] * top + backward_row[k] * bottom;
    }
    return faces;
}

}  // namespace vorn::physics
