// Henyey-Greenstein phase function of homogeneous media (fog, water, smoke)
// in the common subset of C++ and GLSL: its value, the sampling of a
// scattered direction, and the mixture seen where several scattering media
// overlap. Needs vector.glsl, shading_frame.glsl and medium_free_path.glsl.
#ifndef VORN_SUBSET_HENYEY_GREENSTEIN_GLSL
#define VORN_SUBSET_HENYEY_GREENSTEIN_GLSL

// Phase function (per steradian) of asymmetry g for the cosine c between the
// incoming and scattered directions. The denominator 1 + g^2 - 2 g c is
// written as 2|g|(1 - c') + (1 - |g|)^2 with c' = c sign(g), which keeps its
// precision in the strong forward (or backward) peak.
VORN_FN float henyey_greenstein(float g, float c) {
    const float ag = VORN_FABS(g);
    const float cs = g < 0.0f ? -c : c;
    const float one_minus = 1.0f - ag;
    const float den = 2.0f * ag * (1.0f - cs) + one_minus * one_minus;
    return (1.0f - g * g) / (4.0f * kPi * den * VORN_SQRT(den));
}

// Cosine of the scattering angle from a uniform number xi: the inverse of the
// cumulative distribution, multiplied out so that it holds at g = 0 (where it
// gives 2 xi - 1) without dividing by g.
VORN_FN float sample_henyey_greenstein_cosine(float g, float xi) {
    const float s = 2.0f * VORN_FMIN(VORN_FMAX(xi, 0.0f), 1.0f) - 1.0f;
    const float g2 = g * g;
    const float den = 1.0f + g * s;
    const float c = (g2 * g * (s * s - 1.0f) + 2.0f * s * g2 + g * (s * s + 3.0f) + 2.0f * s) / (2.0f * den * den);
    return VORN_FMIN(VORN_FMAX(c, -1.0f), 1.0f);
}

// Scattered unit direction around unit d for a sampled cosine and azimuth
// phi = 2 pi u_phi, in the shading frame built around d.
VORN_FN Vec3 henyey_greenstein_direction(Vec3 d, float cos_theta, float u_phi) {
    const float st = VORN_SQRT(VORN_FMAX(0.0f, 1.0f - cos_theta * cos_theta));
    const float phi = 2.0f * kPi * u_phi;
    const Vec3 b = shading_frame_bitangent(d);
    const Vec3 t = cross3(b, d);
    return normalize3(t * (st * VORN_COS(phi)) + b * (st * VORN_SIN(phi)) + d * cos_theta);
}

// The scattering media at a point: scattering coefficient and asymmetry of
// each of `count` media.
struct MediumScattering {
    float sigma_s[kMaxOverlappingMedia];
    float g[kMaxOverlappingMedia];
    int32_t count;
};

// Phase function where the media overlap: each medium's phase function
// weighted by its share of the scattering coefficient; 0 without scattering.
VORN_FN float henyey_greenstein_mixture_of(VORN_IN(MediumScattering) m, float c) {
    float total = 0.0f;
    for (int32_t k = 0; k < m.count; ++k) total += m.sigma_s[k];
    if (!(total > 0.0f)) return 0.0f;
    const float cc = VORN_FMIN(VORN_FMAX(c, -1.0f), 1.0f);
    float p = 0.0f;
    for (int32_t k = 0; k < m.count; ++k) {
        if (m.sigma_s[k] > 0.0f) p += m.sigma_s[k] / total * henyey_greenstein(m.g[k], cc);
    }
    return p;
}

struct ScatteringMediumChoice {
    int32_t position;  // list position of the scattering medium, -1 when none scatters
    float g;           // its asymmetry, 0 when none
};

// The medium that scatters, with probability proportional to its scattering
// coefficient: the first whose running sum reaches u times the total. Media
// that do not scatter are never chosen; rounding that leaves the sum short
// falls to the last scattering medium.
VORN_FN ScatteringMediumChoice choose_scattering_medium_of(VORN_IN(MediumScattering) m, float u) {
    float total = 0.0f;
    for (int32_t k = 0; k < m.count; ++k) total += m.sigma_s[k] > 0.0f ? m.sigma_s[k] : 0.0f;
    const float target = u * total;
    ScatteringMediumChoice choice;
    choice.position = -1;
    choice.g = 0.0f;
    float running = 0.0f;
    for (int32_t k = 0; k < m.count; ++k) {
        if (!(m.sigma_s[k] > 0.0f)) continue;
        running += m.sigma_s[k];
        choice.position = k;
        choice.g = m.g[k];
        if (running >= target) break;
    }
    return choice;
}

#endif
