// Power reflectivity of a smooth dielectric half-space seen from vacuum.
#pragma once

#include <math.h>

#include "core/physics/hd.h"

namespace vorn::physics {

struct FresnelPair {
    float h;  // horizontal (perpendicular) polarisation
    float v;  // vertical (parallel) polarisation
};

// cos_i: cosine of the incidence angle (0..1]; eps = eps_re + i eps_im is the
// relative permittivity. The branch of the square root is chosen so that the
// result does not depend on the sign convention of eps_im.
VORN_HD inline FresnelPair fresnel_reflectivity(float cos_i, float eps_re, float eps_im) {
    const float sin2 = 1.0f - cos_i * cos_i;
    const float zr = eps_re - sin2;
    const float zi = eps_im;
    const float mod = hypotf(zr, zi);
    const float sr = sqrtf(fmaxf(0.0f, (mod + zr) * 0.5f));
    const float si_abs = sqrtf(fmaxf(0.0f, (mod - zr) * 0.5f));
    const float si = zi < 0.0f ? -si_abs : si_abs;
    // |(a - s) / (a + s)|^2 for a complex a = ar + i ai.
    auto ratio = [sr, si](float ar, float ai) {
        const float nr = ar - sr, ni = ai - si;
        const float dr = ar + sr, di = ai + si;
        const float den = dr * dr + di * di;
        return den > 0.0f ? (nr * nr + ni * ni) / den : 1.0f;
    };
    FresnelPair out;
    out.h = ratio(cos_i, 0.0f);
    out.v = ratio(eps_re * cos_i, eps_im * cos_i);
    return out;
}

}  // namespace vorn::physics
