#include "core/capabilities/microwave_soil.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/physics/fresnel.h"
#include "core/physics/constants.h"

namespace vorn {
namespace {

constexpr float kTwoPi = 6.2831855f;
using physics::kPi;
constexpr float kVacuumPermittivity = 8.854e-12f;

float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// Real and imaginary parts of the refractive index sqrt(re + i im).
void refractive_index(float re, float im, float& n, float& kappa) {
    const float mod = std::hypot(re, im);
    n = std::sqrt(std::max(0.0f, (mod + re) * 0.5f));
    kappa = std::sqrt(std::max(0.0f, (mod - re) * 0.5f));
}

// Coefficient table of the Hallikainen-type model: per frequency row the
// nine coefficients a0 a1 a2 b0 b1 b2 c0 c1 c2.
constexpr int kHallikainenRows = 9;
constexpr float kHallikainenGHz[kHallikainenRows] = {1.4f, 4.0f, 6.0f, 8.0f, 10.0f, 12.0f, 14.0f, 16.0f, 18.0f};
constexpr float kHallikainenReal[kHallikainenRows][9] = {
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
constexpr float kHallikainenImag[kHallikainenRows][9] = {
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

float hallikainen_part(const float (&table)[kHallikainenRows][9], int row, float g, float sp, float cp, float mv) {
    float c[9];
    for (int i = 0; i < 9; ++i) {
        const float lo = table[row][i];
        const float hi = row + 1 < kHallikainenRows ? table[row + 1][i] : lo;
        c[i] = lo + g * (hi - lo);
    }
    return (c[0] + c[1] * sp + c[2] * cp) + (c[3] + c[4] * sp + c[5] * cp) * mv +
           (c[6] + c[7] * sp + c[8] * cp) * mv * mv;
}

// The selector truncated toward zero, compared without an integer cast.
bool selector_is(float selector, float value) { return std::trunc(selector) == value; }

physics::FresnelPair fresnel(float cosine, Permittivity eps) {
    return physics::fresnel_reflectivity(cosine, eps.re, eps.im);
}

float used_cosine(float c) { return std::max(std::fabs(c), 0.001f); }

}  // namespace

float microwave_wavenumber(float frequency) { return kTwoPi * frequency / 2.998e8f; }

float soil_effective_temperature(const float* soil) {
    const float t_surface = soil[kSoilSurfaceKelvin];
    const float t_deep = soil[kSoilDeepKelvin];
    const float mv = soil[kSoilMoisture];
    const float w = std::pow(std::min(mv / std::max(0.3f, 1e-6f), 10.0f), 0.3f);
    return t_deep + (t_surface - t_deep) * std::min(w, 1.0f);
}

Permittivity soil_permittivity_mironov(float frequency, float clay, float mv) {
    const float c = clay;
    const float omega = kTwoPi * frequency;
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
    refractive_index(eb_re, eb_im, nb, kb);
    refractive_index(eu_re, eu_im, nu, ku);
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

Permittivity soil_permittivity_dobson(float frequency, float sand, float clay, float mv, float kelvin) {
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
    const float sigma_eff = std::max(0.0f, 1.939f * rho_b - 1.645f - 2.256f * s + 1.594f * c);
    const float efw_re = 4.9f + ew_static / (1.0f + l * l);
    const float beta_re = 1.275f - 0.519f * s - 0.152f * c;
    const float beta_im = 1.338f - 0.603f * s - 0.166f * c;
    const float re = std::pow(std::pow(mv, beta_re) * (std::pow(efw_re, alpha) - 1.0f) + 1.0f +
                                  (rho_b / rho_s) * (std::pow(eps_s, alpha) - 1.0f) - mv,
                              1.5384616f);
    if (mv == 0.0f) return {re, 0.0f};  // dry soil: the water loss term vanishes
    const float efw_im = ew_static * l / (1.0f + l * l) +
                         sigma_eff * (rho_s - rho_b) / (kTwoPi * frequency * kVacuumPermittivity * rho_s * mv);
    const float im = std::pow(std::pow(mv, beta_im) * std::pow(efw_im, alpha), 1.5384616f);
    return {re, im};
}

Permittivity soil_permittivity_hallikainen(float frequency, float sand, float clay, float mv) {
    const float fg = frequency / 1e9f;
    const float sp = 100.0f * sand;
    const float cp = 100.0f * clay;
    int row;
    float g;
    if (fg <= 1.4f) {
        row = 0;
        g = (fg - 1.4f) / (4.0f - 1.4f);  // extrapolates below the first row
    } else if (fg >= 18.0f) {
        row = kHallikainenRows - 1;
        g = 0.0f;
    } else {
        row = 0;
        while (!(kHallikainenGHz[row] < fg && fg <= kHallikainenGHz[row + 1])) ++row;
        g = (fg - kHallikainenGHz[row]) / (kHallikainenGHz[row + 1] - kHallikainenGHz[row]);
    }
    const float re = hallikainen_part(kHallikainenReal, row, g, sp, cp, mv);
    const float im = hallikainen_part(kHallikainenImag, row, g, sp, cp, mv);
    return {re, std::max(im, 0.0f)};
}

Permittivity select_soil_permittivity(float frequency, const float* soil, SoilModelUse use) {
    const float selector = soil[kSoilModelSelector];
    const float sand = soil[kSoilSand];
    const float clay = soil[kSoilClay];
    const float mv = soil[kSoilMoisture];
    if (selector_is(selector, 0.0f)) return soil_permittivity_mironov(frequency, clay, mv);
    const bool hallikainen_allowed = use == SoilModelUse::kActive || use == SoilModelUse::kReflectivityOrHallikainen;
    if (hallikainen_allowed && selector_is(selector, 2.0f)) {
        return soil_permittivity_hallikainen(frequency, sand, clay, mv);
    }
    const bool effective = use == SoilModelUse::kPassive || use == SoilModelUse::kActive;
    const float kelvin = effective ? soil_effective_temperature(soil) : soil[kSoilSurfaceKelvin];
    return soil_permittivity_dobson(frequency, sand, clay, mv, kelvin);
}

void check_microwave_frequency(float frequency) {
    if (!std::isfinite(frequency) || !(frequency > 0.0f)) {
        throw std::invalid_argument("microwave frequency must be finite and positive");
    }
}

void check_soil_parameters(const std::vector<float>& soil, std::initializer_list<std::size_t> indices) {
    if (soil.size() < kSoilParameterCount) {
        throw std::invalid_argument("soil parameters must be a 1D array with 12 values");
    }
    for (const std::size_t i : indices) {
        if (!std::isfinite(soil[i])) throw std::invalid_argument("soil parameters must be finite");
    }
    if (soil[kSoilMoisture] < 0.0f) throw std::invalid_argument("soil moisture must not be negative");
}

void check_cosines(const std::vector<float>& cosines) {
    for (const float c : cosines) {
        if (!std::isfinite(c) || std::fabs(c) > 1.0f) {
            throw std::invalid_argument("cosines must be finite and within [-1, 1]");
        }
    }
}

void check_microwave_result(const std::vector<float>& result) {
    for (const float v : result) {
        if (!std::isfinite(v)) {
            throw std::invalid_argument("microwave model has no finite result for these parameters");
        }
    }
}

std::vector<float> evaluate_microwave_soil(float frequency, const std::vector<float>& soil,
                                           const std::vector<float>& cosines, bool active) {
    if (active) {
        check_soil_parameters(soil, {kSoilSand, kSoilClay, kSoilMoisture, kSoilSurfaceKelvin, kSoilDeepKelvin,
                                     kSoilModelSelector, kSoilRmsHeight});
    } else {
        check_soil_parameters(soil, {kSoilSand, kSoilClay, kSoilMoisture, kSoilRoughnessH, kSoilRoughnessNV,
                                     kSoilRoughnessNH, kSoilMixingQ, kSoilSurfaceKelvin, kSoilDeepKelvin,
                                     kSoilModelSelector});
    }
    check_microwave_frequency(frequency);
    check_cosines(cosines);
    const float* p = soil.data();
    const Permittivity eps =
        select_soil_permittivity(frequency, p, active ? SoilModelUse::kActive : SoilModelUse::kPassive);
    std::vector<float> out(cosines.size() * 4);
    if (active) {
        const physics::FresnelPair nadir = fresnel(1.0f, eps);
        const float gamma0 = std::max(0.001f, (nadir.h + nadir.v) / 2.0f);
        const float ks = clampf(microwave_wavenumber(frequency) * p[kSoilRmsHeight], 0.1f, 6.0f);
        for (std::size_t i = 0; i < cosines.size(); ++i) {
            const float x = used_cosine(cosines[i]);
            const float theta = std::acos(x);
            const physics::FresnelPair r = fresnel(x, eps);
            const float m = clampf(1.0f - std::pow(2.0f * theta / kPi, 1.0f / (3.0f * gamma0)) * std::exp(-ks),
                                   0.05f, 0.99f);
            const float q = clampf(0.23f * std::sqrt(gamma0) * (1.0f - std::exp(-ks)), 0.0f, 0.5f);
            const float x4 = x * x * x * x;
            const float vv = std::max(
                0.0f, 0.7f * (1.0f - std::exp(-0.65f * std::pow(ks, 1.8f))) * x4 / m * (r.v + r.h));
            float* row = out.data() + 4 * i;
            row[0] = m * m * vv;
            row[1] = q * vv;
            row[2] = q * vv;
            row[3] = vv;
        }
    } else {
        const float t_eff = soil_effective_temperature(p);
        const float hr = p[kSoilRoughnessH];
        const float nv = p[kSoilRoughnessNV];
        const float nh = p[kSoilRoughnessNH];
        const float q = p[kSoilMixingQ];
        for (std::size_t i = 0; i < cosines.size(); ++i) {
            const float x = used_cosine(cosines[i]);
            const physics::FresnelPair r = fresnel(x, eps);
            const float x2 = std::max(x, 0.01f);
            const float rh = clampf(std::exp(-hr * std::pow(x2, nh)) * ((1.0f - q) * r.h + q * r.v), 0.0f, 1.0f);
            const float rv = clampf(std::exp(-hr * std::pow(x2, nv)) * ((1.0f - q) * r.v + q * r.h), 0.0f, 1.0f);
            float* row = out.data() + 4 * i;
            row[0] = (1.0f - rh) * t_eff;
            row[1] = (1.0f - rv) * t_eff;
            row[2] = rh;
            row[3] = rv;
        }
    }
    check_microwave_result(out);
    return out;
}

std::vector<float> evaluate_microwave_soil_reflectivity(float frequency, const std::vector<float>& soil,
                                                        const std::vector<float>& cosines, bool allow_hallikainen) {
    check_soil_parameters(soil, {kSoilSand, kSoilClay, kSoilMoisture, kSoilSurfaceKelvin, kSoilModelSelector});
    check_microwave_frequency(frequency);
    check_cosines(cosines);
    const Permittivity eps = select_soil_permittivity(
        frequency, soil.data(),
        allow_hallikainen ? SoilModelUse::kReflectivityOrHallikainen : SoilModelUse::kSmoothReflectivity);
    std::vector<float> out(cosines.size() * 2);
    for (std::size_t i = 0; i < cosines.size(); ++i) {
        const physics::FresnelPair r = fresnel(used_cosine(cosines[i]), eps);
        out[2 * i] = r.h;
        out[2 * i + 1] = r.v;
    }
    check_microwave_result(out);
    return out;
}

}  // namespace vorn
