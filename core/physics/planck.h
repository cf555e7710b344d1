// Planck's law for spectral radiance with wavelengths in nanometres: the
// double form the host and CUDA code use, and the single-precision form of
// the common subset (subset/planck.glsl) that shaders use.
#pragma once

#include <math.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

#include "core/physics/subset/planck.glsl"

// Second radiation constant h c / k in nm K.
constexpr double kPlanckC2NmK = 14387769.0;
// ln(2 h c^2) with radiance in W m^-2 sr^-1 nm^-1 and wavelength in nm.
constexpr double kPlanckLn2hc2Nm = 46.226532;

// ln(exp(x) - 1) for x > 0, without losing the small-x or overflowing the
// large-x end. ln_x is ln(x), passed in so that a tiny x that underflowed to
// zero can still be handled from its logarithm.
VORN_HD inline double planck_log_expm1(double x, double ln_x) {
    // Past x = 20, ln(e^x - 1) = x + ln(1 - e^-x) differs from x by about
    // e^-x <= 2.1e-9: the radiance is off by at most that relative amount,
    // below float32 rounding (6e-8), in return for no overflow of e^x.
    if (x > 20.0) return x;
    if (x < 1e-6) return ln_x + 0.5 * x;
    return log(expm1(x));
}

// Spectral radiance of a black body, W m^-2 sr^-1 nm^-1, at wavelength
// lambda_nm (nm) and temperature kelvin (K). Zero for a non-positive
// temperature or wavelength.
VORN_HD inline double planck_radiance_nm(double lambda_nm, double kelvin) {
    if (!(lambda_nm > 0.0) || !(kelvin > 0.0)) return 0.0;
    const double ln_lambda = log(lambda_nm);
    const double ln_x = log(kPlanckC2NmK) - ln_lambda - log(kelvin);
    const double x = kPlanckC2NmK / (lambda_nm * kelvin);
    return exp(kPlanckLn2hc2Nm - 5.0 * ln_lambda - planck_log_expm1(x, ln_x));
}

}  // namespace vorn::physics
