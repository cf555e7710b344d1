// Henyey-Greenstein phase function of homogeneous media (fog, water, smoke):
// its value, the sampling of a scattered direction, and the mixture seen where
// several scattering media overlap.
#pragma once

#include <math.h>

#include "core/physics/hd.h"
#include "core/physics/shading_frame.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

// Phase function (per steradian) of asymmetry g for the cosine c between the
// incoming and scattered directions. The denominator 1 + g^2 - 2 g c is
// written as 2|g|(1 - c') + (1 - |g|)^2 with c' = c sign(g), which keeps its
// precision in the strong forward (or backward) peak.
VORN_HD inline float henyey_greenstein(float g, float c) {
    const float ag = fabsf(g);
    const float cs = g < 0.0f ? -c : c;
    const float one_minus = 1.0f - ag;
    const float den = 2.0f * ag * (1.0f - cs) + one_minus * one_minus;
    return (1.0f - g * g) / (4.0f * kPi * den * sqrtf(den));
}

// Cosine of the scattering angle from a uniform number xi: the inverse of the
// cumulative distribution, multiplied out so that it holds at g = 0 (where it
// gives 2 xi - 1) without dividing by g.
VORN_HD inline float sample_henyey_greenstein_cosine(float g, float xi) {
    const float s = 2.0f * fminf(fmaxf(xi, 0.0f), 1.0f) - 1.0f;
    const float g2 = g * g;
    const float den = 1.0f + g * s;
    const float c = (g2 * g * (s * s - 1.0f) + 2.0f * s * g2 + g * (s * s + 3.0f) + 2.0f * s) / (2.0f * den * den);
    return fminf(fmaxf(c, -1.0f), 1.0f);
}

// Scattered unit direction around unit d for a sampled cosine and azimuth
// phi = 2 pi u_phi, in the shading frame built around d.
VORN_HD inline Vec3 henyey_greenstein_direction(Vec3 d, float cos_theta, float u_phi) {
    const float st = sqrtf(fmaxf(0.0f, 1.0f - cos_theta * cos_theta));
    const float phi = 2.0f * kPi * u_phi;
    return normalize(ShadingFrame::from_normal(d).to_world({st * cosf(phi), st * sinf(phi), cos_theta}));
}

// Phase function where n media overlap: each medium's phase function weighted
// by its share of the scattering coefficient; 0 without scattering.
VORN_HD inline float henyey_greenstein_mixture(const float* sigma_s, const float* g, int n, float c) {
    float total = 0.0f;
    for (int k = 0; k < n; ++k) total += sigma_s[k];
    if (!(total > 0.0f)) return 0.0f;
    const float cc = fminf(fmaxf(c, -1.0f), 1.0f);
    float p = 0.0f;
    for (int k = 0; k < n; ++k) {
        if (sigma_s[k] > 0.0f) p += sigma_s[k] / total * henyey_greenstein(g[k], cc);
    }
    return p;
}

struct ScatteringMediumChoice {
    int position;  // list position of the scattering medium, -1 when none scatters
    float g;       // its asymmetry, 0 when none
};

// The medium that scatters, with probability proportional to its scattering
// coefficient: the first whose running sum reaches u times the total. Media
// that do not scatter are never chosen; rounding that leaves the sum short
// falls to the last scattering medium.
VORN_HD inline ScatteringMediumChoice choose_scattering_medium(const float* sigma_s, const float* g, int n,
                                                                float u) {
    float total = 0.0f;
    for (int k = 0; k < n; ++k) total += sigma_s[k] > 0.0f ? sigma_s[k] : 0.0f;
    const float target = u * total;
    ScatteringMediumChoice choice{-1, 0.0f};
    float running = 0.0f;
    for (int k = 0; k < n; ++k) {
        if (!(sigma_s[k] > 0.0f)) continue;
        running += sigma_s[k];
        choice = {k, g[k]};
        if (running >= target) break;
    }
    return choice;
}

}  // namespace vorn::physics
