// Spectral radiance of a black body (W m^-2 sr^-1 nm^-1) at a wavelength in
// nanometres and a temperature in kelvin, as the emission terms of the
// transport use it.
#pragma once

#include <math.h>

#include "core/physics/hd.h"

namespace vorn::physics {

// 0 for non-positive temperatures and where the exponent exceeds 500 (the
// radiance is far below single precision there).
VORN_HD inline float planck_spectral_radiance(float wavelength_nm, float temperature_k) {
    if (!(temperature_k > 0.0f)) return 0.0f;
    const double lambda = static_cast<double>(wavelength_nm) * 1e-9;
    const double x = 0.014387768775039337 / (static_cast<double>(temperature_k) * lambda);
    if (x > 500.0) return 0.0f;
    const double l5 = lambda * lambda * lambda * lambda * lambda;
    return static_cast<float>(1.1910429723971884e-16 / ((exp(x) - 1.0) * l5) * 1e-9);
}

}  // namespace vorn::physics
