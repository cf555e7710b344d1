// Microwave models of bare soil and of the smooth surface of wood: complex
// permittivity of moist soil (three empirical models) and of wood, the rough
// soil's emission and reflectivity, the rough soil's backscatter, and the
// smooth trunk's emission. Single precision, in the order every module
// evaluates them: the host functions of the surface.microwave capability and
// the CUDA microwave programs.
//
// Soil parameter vector (12 floats): 0 sand, 1 clay (fractions), 2 volumetric
// moisture, 3 roughness H, 4 roughness exponent N for V, 5 for H, 6
// polarisation mixing Q, 7 surface and 8 deep temperature (K), 9 permittivity
// model selector (truncated: 0 Mironov-type, 2 Hallikainen-type where allowed,
// else Dobson-type), 10 RMS height (m).
#pragma once

#include <math.h>

#include "core/physics/constants.h"
#include "core/physics/fresnel.h"
#include "core/physics/hd.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

// The rows of the models below, the sky, the table reads and the passive
// path steps, shared with the Vulkan shader.
#include "core/physics/subset/microwave_path.glsl"

// Complex relative permittivity re + i im, im >= 0.
struct Permittivity {
    float re;
    float im;
};

inline constexpr float kMicrowaveTwoPi = 6.2831855f;
// The speed of light these models use.
inline constexpr float kMicrowaveLightSpeed = 2.998e8f;
inline constexpr float kVacuumPermittivity = 8.854e-12f;

// Free-space wavenumber (rad/m) of a frequency in Hz.
VORN_HD inline float microwave_wavenumber(float frequency) {
    return kMicrowaveTwoPi * frequency / kMicrowaveLightSpeed;
}

// A cosine as the models use it: |c|, at least 0.001.
VORN_HD inline float microwave_cosine(float c) { return fmaxf(fabsf(c), 0.001f); }

VORN_HD inline float microwave_clamp(float v, float lo, float hi) { return fminf(fmaxf(v, lo), hi); }

VORN_HD inline float soil_effective_temperature(const float* soil) {
    const float t_surface = soil[7];
    const float t_deep = soil[8];
    const float mv = soil[2];
    const float w = powf(fminf(mv / fmaxf(0.3f, 1e-6f), 10.0f), 0.3f);
    return t_deep + (t_surface - t_deep) * fminf(w, 1.0f);
}

namespace detail {
// Real and imaginary parts of the refractive index sqrt(re + i im).
VORN_HD inline void refractive_index(float re, float im, float& n, float& kappa) {
    const float mod = hypotf(re, im);
    n = sqrtf(fmaxf(0.0f, (mod + re) * 0.5f));
    kappa = sqrtf(fmaxf(0.0f, (mod - re) * 0.5f));
}
}  // namespace detail

VORN_HD inline Permittivity soil_permittivity_mironov(float frequency, float clay, float mv) {
    const float c = clay;
    const float omega = kMicrowaveTwoPi * frequency;
    // Bound water.
    const float eb_static = 79.8f - 85.4f * c + 32.7f * c * c - 4.9f;
    const float wtb = (1.062e-11f + 3.45e-12f * c) * omega;
    const float sigma_b = 0.3112f + 0.467f * c;
    const float eb_re = 4.9f + eb_static / (1.0f + wtb * wtb);
    const float eb_im = eb_static * wtb / (1.0f + wtb * wtb) + sigma_b / (omega * kVacuumPermittivity);
    // Free water.
    const float wtu = omega * 8.837e-12f;
    const float eu_re = 4.9f + 95.1f / (1.0f + wtu * wtu);
    const float eu_im = 95.1f * wtu / (1.0f + wtu * wtu);
    float nb, kb, nu, ku;
    detail::refractive_index(eb_re, eb_im, nb, kb);
    detail::refractive_index(eu_re, eu_im, nu, ku);
    // Dry soil and the largest bound-water fraction.
    const float nd = 1.634f - 0.539f * c + 0.2748f * c * c;
    const float kd = 0.03952f - 0.04038f * c;
    const float mvt = 0.02863f + 0.30673f * c;
    float n, kappa;
    if (mv <= mvt) {
        n = nd + (nb - 1.0f) * mv;
        kappa = kd + kb * mv;
    } else {
        n = nd + (nb - 1.0f) * mvt + (nu - 1.0f) * (mv - mvt);
        kappa = kd + kb * mvt + ku * (mv - mvt);
    }
    return {n * n - kappa * kappa, 2.0f * n * kappa};
}

// Bulk density 1.28 g/cm3. A NaN imaginary part where the model has no
// real-valued result (the host functions refuse it).
VORN_HD inline Permittivity soil_permittivity_dobson(float frequency, float sand, float clay, float mv, float kelvin) {
    const float s = sand;
    const float c = clay;
    const float rho_b = 1.28f;
    const float alpha = 0.65f;
    const float rho_s = 2.66f;
    const float eps_s = 4.692144f;
    const float tc = kelvin - 273.15f;
    const float ew_static =
        (87.134f - 0.1949f * tc - 0.01276f * tc * tc + 2.491e-4f * tc * tc * tc) *
            (1.0f + 1.613e-5f * tc * 0.65f - 0.0023764f + 1.35622495e-5f - 1.16221294e-7f) -
        4.9f;
    // The polynomial is 2 pi times the relaxation time: times f gives omega tau.
    const float l = (1.1109e-10f - 3.824e-12f * tc + 6.938e-14f * tc * tc - 5.096e-16f * tc * tc * tc) *
                    (1.0f + 2.282e-5f * tc * 0.65f - 0.00049646996f - 3.2785997e-6f + 3.034606e-9f) * frequency;
    // The texture regression goes negative for very sandy soils; a conductivity
    // cannot, so it stops at zero (the water then loses only by relaxation).
    const float sigma_eff = fmaxf(0.0f, 1.939f * rho_b - 1.645f - 2.256f * s + 1.594f * c);
    const float efw_re = 4.9f + ew_static / (1.0f + l * l);
    const float beta_re = 1.275f - 0.519f * s - 0.152f * c;
    const float beta_im = 1.338f - 0.603f * s - 0.166f * c;
    const float re = powf(powf(mv, beta_re) * (powf(efw_re, alpha) - 1.0f) + 1.0f +
                              (rho_b / rho_s) * (powf(eps_s, alpha) - 1.0f) - mv,
                          1.5384616f);
    if (mv == 0.0f) return {re, 0.0f};  // dry soil: the water loss term vanishes
    const float efw_im = ew_static * l / (1.0f + l * l) +
                         sigma_eff * (rho_s - rho_b) / (kMicrowaveTwoPi * frequency * kVacuumPermittivity * rho_s * mv);
    const float im = powf(powf(mv, beta_im) * powf(efw_im, alpha), 1.5384616f);
    return {re, im};
}

namespace detail {
// Coefficient `i` (a0 a1 a2 b0 b1 b2 c0 c1 c2) of row `row` of the
// Hallikainen-type table, real or imaginary part.
VORN_HD inline float hallikainen_coefficient(bool imaginary, int row, int i) {
    const float re[9][9] = {
        {2.862f, -0.012f, 0.001f, 3.803f, 0.462f, -0.341f, 119.006f, -0.5f, 0.633f},
        {2.927f, -0.012f, -0.001f, 5.505f, 0.371f, 0.062f, 114.826f, -0.389f, -0.547f},
        {1.993f, 0.002f, 0.015f, 38.086f, -0.176f, -0.633f, 10.72f, 1.256f, 1.522f},
        {1.997f, 0.002f, 0.018f, 25.579f, -0.17f, -0.412f, 39.793f, 0.723f, 0.941f},
        {2.502f, -0.003f, -0.003f, 10.101f, 0.221f, -0.004f, 77.482f, -0.061f, -0.135f},
        {2.2f, -0.001f, 0.012f, 26.473f, 0.013f, -0.523f, 34.333f, 0.284f, 1.062f},
        {2.301f, 0.001f, 0.009f, 17.918f, 0.084f, -0.282f, 50.149f, 0.012f, 0.387f},
        {2.237f, 0.002f, 0.009f, 15.505f, 0.076f, -0.217f, 48.26f, 0.168f, 0.289f},
        {1.912f, 0.007f, 0.021f, 29.123f, -0.19f, -0.545f, 6.96f, 0.822f, 1.195f},
    };
    const float im[9][9] = {
        {0.356f, -0.003f, -0.008f, 5.507f, 0.044f, -0.002f, 17.753f, -0.313f, 0.206f},
        {0.004f, 0.001f, 0.002f, 0.951f, 0.005f, -0.01f, 16.759f, 0.192f, 0.29f},
        {-0.123f, 0.002f, 0.003f, 7.502f, -0.058f, -0.116f, 2.942f, 0.452f, 0.543f},
        {-0.201f, 0.003f, 0.003f, 11.266f, -0.085f, -0.155f, 0.194f, 0.584f, 0.581f},
        {-0.07f, 0.0f, 0.001f, 6.62f, 0.015f, -0.081f, 21.578f, 0.293f, 0.332f},
        {-0.142f, 0.001f, 0.003f, 11.868f, -0.059f, -0.225f, 7.817f, 0.57f, 0.801f},
        {-0.096f, 0.001f, 0.002f, 8.583f, -0.005f, -0.153f, 28.707f, 0.297f, 0.357f},
        {-0.027f, -0.001f, 0.003f, 6.179f, 0.074f, -0.086f, 34.126f, 0.143f, 0.206f},
        {-0.071f, 0.0f, 0.003f, 6.938f, 0.029f, -0.128f, 29.945f, 0.275f, 0.377f},
    };
    return imaginary ? im[row][i] : re[row][i];
}

VORN_HD inline float hallikainen_part(bool imaginary, int row, float g, float sp, float cp, float mv) {
    float c[9];
    for (int i = 0; i < 9; ++i) {
        const float lo = hallikainen_coefficient(imaginary, row, i);
        const float hi = row + 1 < 9 ? hallikainen_coefficient(imaginary, row + 1, i) : lo;
        c[i] = lo + g * (hi - lo);
    }
    return (c[0] + c[1] * sp + c[2] * cp) + (c[3] + c[4] * sp + c[5] * cp) * mv +
           (c[6] + c[7] * sp + c[8] * cp) * mv * mv;
}
}  // namespace detail

VORN_HD inline Permittivity soil_permittivity_hallikainen(float frequency, float sand, float clay, float mv) {
    const float ghz[9] = {1.4f, 4.0f, 6.0f, 8.0f, 10.0f, 12.0f, 14.0f, 16.0f, 18.0f};
    const float fg = frequency / 1e9f;
    const float sp = 100.0f * sand;
    const float cp = 100.0f * clay;
    int row;
    float g;
    if (fg <= 1.4f) {
        row = 0;
        g = (fg - 1.4f) / (4.0f - 1.4f);  // extrapolates below the first row
    } else if (fg >= 18.0f) {
        row = 8;
        g = 0.0f;
    } else {
        row = 0;
        while (!(ghz[row] < fg && fg <= ghz[row + 1])) ++row;
        g = (fg - ghz[row]) / (ghz[row + 1] - ghz[row]);
    }
    const float re = detail::hallikainen_part(false, row, g, sp, cp, mv);
    const float im = detail::hallikainen_part(true, row, g, sp, cp, mv);
    return {re, fmaxf(im, 0.0f)};
}

// Which permittivity model a use takes for a selector value.
enum class SoilModelUse {
    kPassive,                   // 0 Mironov-type, else Dobson-type at the effective temperature
    kActive,                    // 0 Mironov-type, 2 Hallikainen-type, else Dobson-type at the effective temperature
    kSmoothReflectivity,        // 0 Mironov-type, else Dobson-type at the surface temperature
    kReflectivityOrHallikainen  // 0 Mironov-type, 2 Hallikainen-type, else Dobson-type at the surface temperature
};

VORN_HD inline Permittivity select_soil_permittivity(float frequency, const float* soil, SoilModelUse use) {
    // The selector truncated toward zero, compared without an integer cast.
    const float selector = truncf(soil[9]);
    const float sand = soil[0], clay = soil[1], mv = soil[2];
    if (selector == 0.0f) return soil_permittivity_mironov(frequency, clay, mv);
    const bool hallikainen_allowed = use == SoilModelUse::kActive || use == SoilModelUse::kReflectivityOrHallikainen;
    if (hallikainen_allowed && selector == 2.0f) return soil_permittivity_hallikainen(frequency, sand, clay, mv);
    const bool effective = use == SoilModelUse::kPassive || use == SoilModelUse::kActive;
    const float kelvin = effective ? soil_effective_temperature(soil) : soil[7];
    return soil_permittivity_dobson(frequency, sand, clay, mv, kelvin);
}

VORN_HD inline FresnelPair microwave_fresnel(float cosine, Permittivity eps) {
    return fresnel_reflectivity(cosine, eps.re, eps.im);
}

// The rough soil seen at cosine c: emission at the effective temperature and
// the reflectivity of the smooth surface reduced by roughness and mixed
// between polarisations. `eps` from select_soil_permittivity (kPassive).
VORN_HD inline MicrowaveRow soil_emission_row(const float* soil, Permittivity eps, float c) {
    const float t_eff = soil_effective_temperature(soil);
    const float hr = soil[3], nv = soil[4], nh = soil[5], q = soil[6];
    const float x = microwave_cosine(c);
    const FresnelPair r = microwave_fresnel(x, eps);
    const float x2 = fmaxf(x, 0.01f);
    const float rh = microwave_clamp(expf(-hr * powf(x2, nh)) * ((1.0f - q) * r.h + q * r.v), 0.0f, 1.0f);
    const float rv = microwave_clamp(expf(-hr * powf(x2, nv)) * ((1.0f - q) * r.v + q * r.h), 0.0f, 1.0f);
    return {{(1.0f - rh) * t_eff, (1.0f - rv) * t_eff, rh, rv}};
}

// The rough soil's backscatter coefficients at cosine c (an empirical
// rough-surface model over the smooth Fresnel reflectivities; RMS height
// soil[10]). `eps` from select_soil_permittivity (kActive).
VORN_HD inline MicrowaveRow soil_backscatter_row(float frequency, const float* soil, Permittivity eps, float c) {
    const FresnelPair nadir = microwave_fresnel(1.0f, eps);
    const float gamma0 = fmaxf(0.001f, (nadir.h + nadir.v) / 2.0f);
    const float ks = microwave_clamp(microwave_wavenumber(frequency) * soil[10], 0.1f, 6.0f);
    const float x = microwave_cosine(c);
    const float theta = acosf(x);
    const FresnelPair r = microwave_fresnel(x, eps);
    const float m =
        microwave_clamp(1.0f - powf(2.0f * theta / kPi, 1.0f / (3.0f * gamma0)) * expf(-ks), 0.05f, 0.99f);
    const float q = microwave_clamp(0.23f * sqrtf(gamma0) * (1.0f - expf(-ks)), 0.0f, 0.5f);
    const float x4 = x * x * x * x;
    const float vv = fmaxf(0.0f, 0.7f * (1.0f - expf(-0.65f * powf(ks, 1.8f))) * x4 / m * (r.v + r.h));
    return {{m * m * vv, q * vv, q * vv, vv}};
}

// Wood of gravimetric moisture `moisture` at `kelvin`: bound and free water
// in a dry-wood matrix.
VORN_HD inline Permittivity wood_permittivity(float frequency, float moisture, float kelvin) {
    const float factor = 0.5f;
    const float omega = kMicrowaveTwoPi * frequency;
    const float vb = fminf(factor * moisture, 0.12f);
    const float vf = fmaxf(factor * moisture - 0.12f, 0.0f);
    const float tc = kelvin - 273.15f;
    const float g = 88.045f - 0.4147f * tc + 6.295e-4f * tc * tc + 1.075e-5f * tc * tc * tc - 4.9f;
    const float x = omega * (1.1109e-10f - 3.824e-12f * tc + 6.938e-14f * tc * tc - 5.096e-16f * tc * tc * tc);
    const float y = omega * 4e-11f;
    const float re = (g / (1.0f + x * x) + 4.9f - 1.0f) * vf + (52.8f / (1.0f + y * y) + 4.9f - 1.5f) * vb + 1.5f;
    const float im = g * x / (1.0f + x * x) * vf + 52.8f * y / (1.0f + y * y) * vb;
    return {re, im};
}

// The smooth trunk surface seen at cosine c: [emitted H, emitted V,
// reflectivity H, reflectivity V] at the wood temperature `kelvin`.
VORN_HD inline MicrowaveRow trunk_emission_row(Permittivity eps, float kelvin, float c) {
    const FresnelPair r = microwave_fresnel(microwave_cosine(c), eps);
    return {{(1.0f - r.h) * kelvin, (1.0f - r.v) * kelvin, r.h, r.v}};
}

}  // namespace vorn::physics
