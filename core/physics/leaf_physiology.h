// The per-leaf model of the plant processes: net CO2 assimilation, stomatal
// conductance, intercellular CO2 and fluorescence yield of a C3 leaf in two
// formulations, the leaf energy balance alone, and leaf temperature solved
// together with the physiology.
//
// Formulation 1 ("capacity"): Farquhar-von Caemmerer-Berry biochemistry with
// Ball-Berry stomatal closure, iterated on the intercellular CO2; peaked
// Arrhenius responses of Vcmax and Jmax, Arrhenius responses of the kinetic
// constants (Bernacchi-type values referred to 25 C).
// Formulation 0 ("Scope"): co-limited Rubisco, electron-transport and
// product rates by nested quadratic roots, the Ball-Berry closure solved for
// Ci by a safeguarded secant/bisection search, and fluorescence from the
// photochemical, fluorescence, heat-dissipation and non-photochemical rate
// constants.
//
// Single precision, no allocation, no exceptions: failures show in the
// output record (converged 0, and NaN for a failed Scope solve).
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"

namespace vorn::physics {

// --- physical constants ------------------------------------------------------
inline constexpr float kStefanBoltzmann = 5.6703744e-8f;  // W m^-2 K^-4
inline constexpr float kGasConstant = 8.314f;             // J mol^-1 K^-1
inline constexpr float kLeafReferenceTemperature = 298.15f;  // K (25 C)
inline constexpr float kGasConstantAtReference = 2478.819f;  // R x 298.15, J mol^-1
inline constexpr float kCelsiusZero = 273.15f;               // K
inline constexpr float kAirDensity = 1.225f;                 // kg m^-3
inline constexpr float kAirSpecificHeat = 1005.0f;           // J kg^-1 K^-1
inline constexpr float kPsychrometricConstant = 66.0f;       // Pa K^-1
inline constexpr float kAirVolumetricHeat = kAirDensity * kAirSpecificHeat;  // J m^-3 K^-1

// Saturation vapour pressure over water (Tetens form used by the energy balance).
inline constexpr float kTetensE0 = 610.78f;  // Pa
inline constexpr float kTetensA = 17.27f;
inline constexpr float kTetensB = 237.3f;  // C

// Activation energies (J mol^-1) shared by both formulations.
inline constexpr float kVcmaxActivation = 65330.0f;
inline constexpr float kJmaxActivation = 43540.0f;
inline constexpr float kRespirationActivation = 46390.0f;
inline constexpr float kGammaStarActivation = 37830.0f;
inline constexpr float kKoActivation = 36380.0f;
inline constexpr float kKcActivation = 79430.0f;

// Limits of the leaf temperature iterations (K) and their largest step.
inline constexpr float kLeafTemperatureMin = 200.0f;
inline constexpr float kLeafTemperatureMax = 350.0f;
inline constexpr float kCoupledMaxStep = 10.0f;
inline constexpr float kEnergyBalanceMaxStep = 20.0f;
inline constexpr float kDerivativeFloor = 1e-12f;

// --- records ---------------------------------------------------------------------

enum LeafFormulation : uint8_t { kLeafFormulationScope = 0, kLeafFormulationCapacity = 1 };

struct LeafPhysiologyInput {
    float apar;               // umol photons m^-2 s^-1
    float temperature;        // K
    float co2;                // umol mol^-1 at the leaf surface
    float relative_humidity;  // 0..1, capacity formulation only
    float vcmax25;
    float jmax25;             // capacity formulation only
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;      // <= 0 switches fluorescence off
    int32_t max_iterations;
    float tolerance;
    uint8_t formulation;      // 0 Scope, any other value capacity
    float pressure;           // Pa, Scope only
    float oxygen;             // mmol mol^-1, Scope only
    float vapor_pressure;     // Pa, Scope only
};

struct LeafPhysiologyOutput {
    float an;
    float gs;
    float ci;
    float phi_f;
    uint8_t converged;
    // Diagnostics, filled by the Scope formulation only.
    float gross_assimilation;
    float rubisco_rate;
    float electron_rate;
    float product_rate;
    float vcmax;
    float rd;
    float potential_electron_transport;
    float electron_transport;
    float photochemical_yield;
    float nonphotochemical_rate;
    float npq;
    float qe;
    float qq;
    float fo;
    float fm;
    float fo0;
    float fm0;
    float nonphotochemical_yield;
    float fluorescence_flux;
    float residual;
    uint16_t iterations;
};

struct LeafEnergyEnvironment {
    float absorbed_shortwave;      // W m^-2
    float absorbed_longwave;       // W m^-2
    float air_temperature;         // K
    float vapor_pressure;          // Pa
    float pressure;                // Pa
    float wind;                    // m s^-1
    float emissivity;
    float sidedness;               // radiating and convecting faces
    float leaf_width;              // m
    float stomata_sides;
    float aerodynamic_resistance;  // s m^-1; <= 0: derived from leaf width and wind
    // Heat the leaf passes on beside H and LE: G = fraction x Rn + ground_heat
    // (W m^-2); both 0 for a free leaf.
    float ground_heat = 0.0f;
    float ground_heat_fraction = 0.0f;
};

struct CoupledLeafSolution {
    LeafPhysiologyOutput physiology;
    float temperature;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
};

struct LeafEnergyBalanceInput {
    float temperature;
    float absorbed_shortwave;
    float absorbed_longwave;
    float air_temperature;
    float vapor_pressure;
    float emissivity;
    float sidedness;
    float sensible_derivative;  // W m^-2 K^-1
    float latent_coefficient;   // W m^-2 Pa^-1
    float ground_heat;          // W m^-2
    int32_t max_iterations;
    float tolerance;
    float ground_heat_fraction;
};

struct LeafEnergyBalanceOutput {
    float temperature;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float emitted_longwave;
    uint8_t converged;
    float ground_heat;
};

// --- small helpers (std::min/max semantics, usable in device code) -------------

VORN_HD inline float leaf_max(float a, float b) { return a < b ? b : a; }
VORN_HD inline float leaf_min(float a, float b) { return b < a ? b : a; }
VORN_HD inline float leaf_clamp(float v, float lo, float hi) { return leaf_min(hi, leaf_max(lo, v)); }

// An iteration has settled when its step moves the iterate by less than the
// tolerance, or by no more than one float32 step at the iterate (|x| 2^-23,
// exact by a power of two): below that a tolerance cannot be met except by
// chance, the step being rounding noise that can hop between neighbours.
inline constexpr float kFloat32Step = 1.1920929e-7f;  // 2^-23
VORN_HD inline bool iterate_settled(float next, float current, float tolerance) {
    const float change = fabsf(next - current);
    return change < tolerance || change <= fabsf(current) * kFloat32Step;
}

// Saturation vapour pressure (Pa) and its temperature derivative (Pa K^-1).
VORN_HD inline float saturation_vapor_pressure(float kelvin) {
    const float tc = kelvin - kCelsiusZero;
    return kTetensE0 * expf(kTetensA * tc / (tc + kTetensB));
}
VORN_HD inline float saturation_vapor_pressure_slope(float kelvin) {
    const float tc = kelvin - kCelsiusZero;
    const float d = tc + kTetensB;
    return saturation_vapor_pressure(kelvin) * kTetensA * kTetensB / (d * d);
}

// --- temperature responses -----------------------------------------------------

// High-temperature deactivation factor, 1 at 25 C.
VORN_HD inline float temperature_deactivation(float t, float entropy, float deactivation) {
    return (1.0f + expf((kLeafReferenceTemperature * entropy - deactivation) / kGasConstantAtReference)) /
           (1.0f + expf((t * entropy - deactivation) / (t * kGasConstant)));
}

// Arrhenius rise with high-temperature deactivation, k25 at 25 C.
VORN_HD inline float peaked_arrhenius(float k25, float activation, float deactivation, float entropy, float t) {
    return k25 * expf((t - kLeafReferenceTemperature) * activation / (t * kGasConstantAtReference)) *
           (1.0f + expf((kLeafReferenceTemperature * entropy - deactivation) / kGasConstantAtReference)) /
           (1.0f + expf((entropy * t - deactivation) / (t * kGasConstant)));
}

// Root of a x^2 + b x + c: the larger for sign > 0, else the smaller
// (for a > 0); a negative discriminant is taken as 0.
VORN_HD inline float select_quadratic_root(float a, float b, float c, float sign) {
    const float s = sign <= 0.0f ? -1.0f : 1.0f;
    return (s * sqrtf(leaf_max(0.0f, b * b - 4.0f * a * c)) - b) / (2.0f * a);
}

VORN_HD inline LeafPhysiologyOutput make_failed_leaf_output(uint16_t iterations) {
    const float nan = NAN;
    LeafPhysiologyOutput o{};
    o.an = o.gs = o.ci = o.phi_f = nan;
    o.gross_assimilation = o.rubisco_rate = o.electron_rate = o.product_rate = nan;
    o.vcmax = o.rd = o.potential_electron_transport = o.electron_transport = nan;
    o.photochemical_yield = o.nonphotochemical_rate = o.npq = o.qe = o.qq = nan;
    o.fo = o.fm = o.fo0 = o.fm0 = o.nonphotochemical_yield = o.fluorescence_flux = o.residual = nan;
    o.converged = 0;
    o.iterations = iterations;
    return o;
}

// --- capacity formulation ---------------------------------------------------------

namespace capacity {
inline constexpr float kDeactivation = 150000.0f;  // J mol^-1, Vcmax and Jmax
inline constexpr float kEntropy = 490.0f;          // J mol^-1 K^-1
inline constexpr float kGammaStar25 = 42.7f;       // umol mol^-1
inline constexpr float kKo25 = 278.4f;             // mmol mol^-1
inline constexpr float kKc25 = 404.9f;             // umol mol^-1
inline constexpr float kOxygen = 209.0f;           // mmol mol^-1, fixed
inline constexpr float kQuantumEfficiency = 0.3f;  // electrons per absorbed photon
inline constexpr float kCurvature = 0.7f;          // of the light response of J
inline constexpr float kCo2PerElectron = 0.25f;
inline constexpr float kInitialCiRatio = 0.7f;
inline constexpr float kMinimumCi = 10.0f;         // umol mol^-1
inline constexpr float kDivisionGuard = 1e-12f;
inline constexpr float kFluorescenceAbsorption = 0.425f;
inline constexpr float kDarkFluorescenceFactor = 0.01f;
inline constexpr float kDarkLightFloor = 1e-6f;
inline constexpr float kMaxRateRatio = 0.8f;
inline constexpr float kFluorescenceScale = 0.05f;
inline constexpr float kReferenceQuantumYield = 0.03f;
}  // namespace capacity

// Ratio of the diffusivities of water vapour and CO2 in air (Fick's law).
inline constexpr float kWaterCo2Diffusivity = 1.6f;

VORN_HD inline LeafPhysiologyOutput solve_capacity_leaf(const LeafPhysiologyInput& in) {
    using namespace capacity;
    const float t = in.temperature;
    const float q = in.apar;
    const float ca = in.co2;
    const float m = in.ball_berry_slope;
    const float g0 = in.ball_berry_intercept;

    const float vcmax = peaked_arrhenius(in.vcmax25, kVcmaxActivation, kDeactivation, kEntropy, t);
    const float jmax = peaked_arrhenius(in.jmax25, kJmaxActivation, kDeactivation, kEntropy, t);
    const float d = t - kLeafReferenceTemperature;
    const float e = t * kGasConstantAtReference;
    const float rd = in.rd25 * expf(d * kRespirationActivation / e);
    const float gamma_star = kGammaStar25 * expf(d * kGammaStarActivation / e);
    const float ko = kKo25 * expf(d * kKoActivation / e);
    const float kc = kKc25 * expf(d * kKcActivation / e);

    float ci = kInitialCiRatio * ca;
    float a = -rd;
    float gs = g0;
    bool converged = false;
    for (int32_t k = 0; k < in.max_iterations; ++k) {
        // Electron transport: non-rectangular hyperbola in absorbed light.
        const float u = kQuantumEfficiency * q;
        const float sum = u + jmax;
        const float j = (sum - sqrtf(leaf_max(0.0f, sum * sum - 4.0f * kCurvature * u * jmax))) / (2.0f * kCurvature);
        const float ac = (ci - gamma_star) * vcmax / (ci + (kOxygen / ko + 1.0f) * kc + kDivisionGuard);
        const float aj = kCo2PerElectron * j * (ci - gamma_star) / (2.0f * gamma_star + ci + kDivisionGuard);
        a = leaf_min(ac, aj) - rd;
        const float a_plus = leaf_max(0.0f, a);
        // Ball-Berry closure at the leaf surface, then Fick's law for Ci.
        gs = leaf_max(g0, a_plus * m * in.relative_humidity / (ca + kDivisionGuard) + g0);
        const float next = leaf_min(ca, leaf_max(kMinimumCi, ca - kWaterCo2Diffusivity * a_plus / (gs + kDivisionGuard)));
        const bool settled = iterate_settled(next, ci, in.tolerance);
        ci = next;
        if (settled) {
            converged = true;
            break;
        }
    }

    LeafPhysiologyOutput o{};
    o.an = a;
    o.gs = gs;
    o.ci = ci;
    o.converged = converged ? 1 : 0;

    if (in.quantum_yield <= 0.0f) {
        o.phi_f = 0.0f;
    } else {
        const float w = kFluorescenceAbsorption * q;
        float f = kDarkFluorescenceFactor;
        if (!(w < kDarkLightFloor)) {
            const float a_plus = leaf_max(0.0f, a);
            const float x = leaf_min(4.0f * a_plus / w, kMaxRateRatio);
            const float jlim = in.jmax25 / kMaxRateRatio;  // the 25 C input, not Jmax at leaf temperature
            const float c = leaf_max(0.0f, w - jlim);
            f = kFluorescenceScale / (2.0f * c / (jlim + c + kDivisionGuard) + (x / kMaxRateRatio) * 4.0f + 1.0f);
        }
        o.phi_f = (in.quantum_yield / kReferenceQuantumYield) * f;
    }
    return o;
}

// --- Scope formulation ------------------------------------------------------------

namespace scope {
inline constexpr float kVcmaxEntropy = 485.0f;
inline constexpr float kVcmaxDeactivation = 149250.0f;
inline constexpr float kRespirationEntropy = 490.0f;
inline constexpr float kRespirationDeactivation = 150650.0f;
inline constexpr float kPascalToBar = 1e-5f;
inline constexpr float kPerMillion = 1e-6f;
inline constexpr float kPerMille = 1e-3f;
inline constexpr float kRubiscoSpecificity = 2444.0f;  // Gamma* = 0.5 O / specificity
inline constexpr float kKo25 = 0.279f;                 // bar
inline constexpr float kKc25 = 4.05e-4f;               // bar
// Rate constants of the fluorescence model (per unit of Kf's time scale).
inline constexpr float kKf = 0.05f;
inline constexpr float kKp = 4.0f;
inline constexpr float kKdMin = 0.8738f;
inline constexpr float kKdSlope = 0.0301f;      // per C
inline constexpr float kKdIntercept = 0.0773f;
inline constexpr float kKnMax = 2.7627199f;     // Kn0 (1 + beta)
inline constexpr float kKnBeta = 0.114f;
inline constexpr float kKnExponent = 2.83f;
inline constexpr float kPhotosystemShare = 0.5f;  // of absorbed PAR reaching photosystem II
// Co-limitation curvatures.
inline constexpr float kRubiscoElectronCurvature = 0.8f;
inline constexpr float kProductCurvature = 0.98f;
inline constexpr float kProductRateRatio = 0.5f;  // Vs = 0.5 Vcmax
inline constexpr float kCo2PerElectron = 0.2f;
// Saturation vapour pressure used for the humidity (Magnus form, base 10).
inline constexpr float kMagnusE0 = 610.7f;
inline constexpr float kMagnusA = 7.5f;
inline constexpr float kMagnusB = 237.3f;
// Search controls.
inline constexpr float kMinCiRatio = 0.3f;
inline constexpr float kSurfaceGuard = 1e-9f;   // bar
inline constexpr float kAcceptResidual = 1e-7f;  // bar
inline constexpr float kSecantGuard = 1e-20f;
inline constexpr float kSecantMargin = 0.1f;
inline constexpr int32_t kMaxIterations = 100;
}  // namespace scope

struct ScopeRates {
    float a, v, vc, ve, vs, e;
};

VORN_HD inline ScopeRates scope_assimilation_rates(float ci, float vcmax, float rd, float gamma_star, float km,
                                                   float je) {
    using namespace scope;
    ScopeRates r;
    r.vc = vcmax * (ci - gamma_star) / (ci + km);
    r.e = kCo2PerElectron * (ci - gamma_star) / (ci + 2.0f * gamma_star);
    r.ve = je * r.e;
    r.vs = kProductRateRatio * vcmax;
    const float vcs =
        select_quadratic_root(kRubiscoElectronCurvature, -(r.ve + r.vc), r.ve * r.vc, r.vc < 0.0f ? 1.0f : -1.0f);
    const float s = vcs + r.vs;
    r.v = (s - sqrtf(leaf_max(0.0f, s * s - 4.0f * kProductCurvature * r.vs * vcs))) / (2.0f * kProductCurvature);
    r.a = r.v - rd;
    return r;
}

// Ci' and the residual Ci' - Ci of the Ball-Berry closure at Ci (bar).
struct ScopeResidual {
    float next_ci, r;
};

VORN_HD inline ScopeResidual scope_ci_residual(float ci, float cs, float rh, float ppm2bar, float m, float g0,
                                               float vcmax, float rd, float gamma_star, float km, float je) {
    using namespace scope;
    const float a = scope_assimilation_rates(ci, vcmax, rd, gamma_star, km, je).a;
    const float gs = leaf_max(g0, a * ppm2bar * m * rh / (cs + kSurfaceGuard) + g0);
    const float next = leaf_max(kMinCiRatio * cs, cs - kWaterCo2Diffusivity * a * ppm2bar / gs);
    return {next, next - ci};
}

VORN_HD inline bool leaf_finite_positive(float v) { return isfinite(v) && v > 0.0f; }

VORN_HD inline LeafPhysiologyOutput solve_scope_leaf(const LeafPhysiologyInput& in) {
    using namespace scope;
    const bool domain_ok = isfinite(in.apar) && in.apar >= 0.0f && leaf_finite_positive(in.temperature) &&
                           leaf_finite_positive(in.co2) && leaf_finite_positive(in.pressure) &&
                           leaf_finite_positive(in.oxygen) && leaf_finite_positive(in.vapor_pressure) &&
                           leaf_finite_positive(in.vcmax25) && leaf_finite_positive(in.ball_berry_slope) &&
                           leaf_finite_positive(in.ball_berry_intercept) && leaf_finite_positive(in.tolerance) &&
                           isfinite(in.rd25) && in.rd25 >= 0.0f && in.max_iterations >= 1 &&
                           in.max_iterations <= kMaxIterations;
    if (!domain_ok) return make_failed_leaf_output(0);

    const float t = in.temperature;
    const float tc = t - kCelsiusZero;
    const float q = in.apar;
    const float p = in.pressure;
    const float m = in.ball_berry_slope;
    const float g0 = in.ball_berry_intercept;

    const float ppm2bar = p * kPascalToBar * kPerMillion;
    const float cs = in.co2 * ppm2bar;
    const float o2 = in.oxygen * kPerMille * p * kPascalToBar;

    // Arrhenius factors exp(Ha / (R Tref) (1 - Tref / T)).
    const float tf = 1.0f - kLeafReferenceTemperature / t;
    const float vcmax = in.vcmax25 * expf(kVcmaxActivation / kGasConstantAtReference * tf) *
                        temperature_deactivation(t, kVcmaxEntropy, kVcmaxDeactivation);
    const float rd = in.rd25 * expf(kRespirationActivation / kGasConstantAtReference * tf) *
                     temperature_deactivation(t, kRespirationEntropy, kRespirationDeactivation);
    const float gamma_star = 0.5f * o2 / kRubiscoSpecificity * expf(kGammaStarActivation / kGasConstantAtReference * tf);
    const float km = (o2 / (kKo25 * expf(kKoActivation / kGasConstantAtReference * tf)) + 1.0f) * kKc25 *
                     expf(kKcActivation / kGasConstantAtReference * tf);

    const float es = kMagnusE0 * powf(10.0f, kMagnusA * tc / (tc + kMagnusB));
    const float rh = leaf_min(1.0f, in.vapor_pressure / es);

    const float kd = leaf_max(kKdMin, kKdSlope * tc + kKdIntercept);
    const float po0 = kKp / (kKf + kd + kKp);
    const float je = kPhotosystemShare * po0 * q;

    auto residual = [&](float ci) { return scope_ci_residual(ci, cs, rh, ppm2bar, m, g0, vcmax, rd, gamma_star, km, je); };

    // Bracket the root between Cs and one fixed-point step from it.
    const ScopeResidual at_cs = residual(cs);
    const float f = at_cs.next_ci;
    const ScopeResidual at_f = residual(f);
    float lower = cs, upper = f, r_lower = at_cs.r, r_upper = at_f.r;
    if (f < cs) {
        lower = f;
        r_lower = at_f.r;
        upper = cs;
        r_upper = at_cs.r;
    }
    if (r_lower * r_upper > 0.0f) {
        lower = kMinCiRatio * cs;
        upper = (fabsf(rd) + vcmax + je + 1.0f) * kWaterCo2Diffusivity * ppm2bar / g0 + cs;
        r_lower = residual(lower).r;
        r_upper = residual(upper).r;
    }
    if (!isfinite(r_lower) || !isfinite(r_upper) || r_lower * r_upper > 0.0f) return make_failed_leaf_output(0);

    bool accepted = false;
    float root = 0.0f, root_r = 0.0f;
    uint16_t iterations = 0;
    {
        const bool take_upper = fabsf(r_upper) < fabsf(r_lower);
        const float x = take_upper ? upper : lower;
        const float rx = take_upper ? r_upper : r_lower;
        if (fabsf(rx) <= kAcceptResidual) {
            accepted = true;
            root = x;
            root_r = rx;
        }
    }
    for (int32_t k = 1; !accepted && k <= in.max_iterations; ++k) {
        float x = 0.5f * (lower + upper);
        if (fabsf(r_upper - r_lower) > kSecantGuard) {
            const float w = upper - lower;
            const float xs = upper - w * r_upper / (r_upper - r_lower);
            if (xs > lower + kSecantMargin * w && xs < upper - kSecantMargin * w) x = xs;
        }
        const float r = residual(x).r;
        iterations = static_cast<uint16_t>(k);
        if (!isfinite(r)) return make_failed_leaf_output(iterations);
        if (fabsf(r) <= kAcceptResidual) {
            accepted = true;
            root = x;
            root_r = r;
            break;
        }
        if ((r > 0.0f) == (r_lower > 0.0f)) {
            lower = x;
            r_lower = r;
        } else {
            upper = x;
            r_upper = r;
        }
    }
    if (!accepted) return make_failed_leaf_output(static_cast<uint16_t>(in.max_iterations));

    const ScopeRates rates = scope_assimilation_rates(root, vcmax, rd, gamma_star, km, je);
    const float a = rates.a;
    // Stomatal conductance from Fick's law at the accepted Ci.
    const float gs = fabsf(cs - root) <= kSecantGuard ? g0 : leaf_max(0.0f, a * kWaterCo2Diffusivity * ppm2bar / (cs - root));
    const float ja = fabsf(rates.e) <= kSecantGuard ? 0.0f : rates.v / rates.e;
    float ps = je > 0.0f ? ja * po0 / je : po0;
    if (!isfinite(ps)) ps = po0;

    // Fluorescence: non-photochemical quenching rises as photochemistry saturates.
    const float x = powf(leaf_max(0.0f, 1.0f - ps / po0), kKnExponent);
    const float kn = kKnMax * x / (x + kKnBeta);
    const float fo0 = kKf / (kd + kKp + kKf);
    const float fo = kKf / (kd + kKp + kKf + kn);
    const float fm = kKf / (kn + kd + kKf);
    const float fm0 = kKf / (kd + kKf);
    float fs = (1.0f - ps) * fm;
    const float qq = 1.0f - (fs - fo) / (fm - fo);
    const float qe = 1.0f - (fm - fo) / (fm0 - fo0);
    if (in.quantum_yield <= 0.0f) fs = 0.0f;

    LeafPhysiologyOutput o{};
    o.an = a;
    o.gs = gs;
    o.ci = root / ppm2bar;
    o.phi_f = fs;
    o.converged = 1;
    o.gross_assimilation = rates.v;
    o.rubisco_rate = rates.vc;
    o.electron_rate = rates.ve;
    o.product_rate = rates.vs;
    o.vcmax = vcmax;
    o.rd = rd;
    o.potential_electron_transport = je;
    o.electron_transport = ja;
    o.photochemical_yield = ps;
    o.nonphotochemical_rate = kn;
    o.npq = kn / (kd + kKf);
    o.qe = qe;
    o.qq = qq;
    o.fo = fo;
    o.fm = fm;
    o.fo0 = fo0;
    o.fm0 = fm0;
    o.nonphotochemical_yield = kn / (kn + kKp + kKf + kd);
    o.fluorescence_flux = fs * q;
    o.residual = root_r;
    o.iterations = iterations;
    return o;
}

VORN_HD inline LeafPhysiologyOutput solve_leaf_physiology(const LeafPhysiologyInput& in) {
    return in.formulation != kLeafFormulationScope ? solve_capacity_leaf(in) : solve_scope_leaf(in);
}

// --- leaf temperature with physiology ----------------------------------------------

inline constexpr float kBoundaryLayerCoefficient = 200.0f;  // rb = 200 sqrt(width / wind), s m^-1
inline constexpr float kMinimumWind = 0.1f;                 // m s^-1
inline constexpr float kMinimumConductance = 1e-12f;

struct LeafBoundaryLayer {
    float rb;           // s m^-1
    float side_factor;  // faces exchanging sensible heat
};

VORN_HD inline LeafBoundaryLayer leaf_boundary_layer(const LeafEnergyEnvironment& env) {
    if (env.aerodynamic_resistance > 0.0f) return {env.aerodynamic_resistance, 1.0f};
    return {kBoundaryLayerCoefficient * sqrtf(env.leaf_width / leaf_max(env.wind, kMinimumWind)), env.sidedness};
}

// Latent heat transfer coefficient (W m^-2 Pa^-1) through stomata and boundary layer.
VORN_HD inline float leaf_latent_coefficient(const LeafEnergyEnvironment& env, float t, float gs, float rb) {
    const float stomatal_resistance = env.pressure / (kGasConstant * t) / leaf_max(gs, kMinimumConductance);
    return env.stomata_sides * kAirVolumetricHeat / kPsychrometricConstant / (stomatal_resistance + rb);
}

VORN_HD inline CoupledLeafSolution evaluate_leaf_at_temperature(const LeafPhysiologyInput& in,
                                                                const LeafEnergyEnvironment& env) {
    CoupledLeafSolution s;
    s.physiology = solve_leaf_physiology(in);
    const LeafBoundaryLayer bl = leaf_boundary_layer(env);
    const float t = in.temperature;
    s.temperature = t;
    s.net_radiation = env.absorbed_longwave + env.absorbed_shortwave - env.emissivity * env.sidedness * kStefanBoltzmann * t * t * t * t;
    s.sensible_heat = (t - env.air_temperature) * bl.side_factor * kAirVolumetricHeat / bl.rb;
    s.latent_heat = (saturation_vapor_pressure(t) - env.vapor_pressure) * leaf_latent_coefficient(env, t, s.physiology.gs, bl.rb);
    return s;
}

// Newton iteration of the leaf energy balance Rn - H - LE - G = 0, with the
// physiology (and so the stomatal conductance) re-solved at every
// temperature and G = ground_heat_fraction x Rn + ground_heat. Overwrites
// in.temperature with the final temperature.
VORN_HD inline CoupledLeafSolution solve_coupled_leaf(LeafPhysiologyInput& in, const LeafEnergyEnvironment& env) {
    const LeafBoundaryLayer bl = leaf_boundary_layer(env);
    const float hs = bl.side_factor * kAirVolumetricHeat / bl.rb;
    float t = in.temperature;
    bool temperature_converged = false;
    for (int32_t k = 0; k < in.max_iterations; ++k) {
        in.temperature = t;
        const LeafPhysiologyOutput phys = solve_leaf_physiology(in);
        const float hl = leaf_latent_coefficient(env, t, phys.gs, bl.rb);
        const float t3 = t * t * t;
        // Rn - H - LE - G with G = g Rn + h; g and h are 0 for a free leaf,
        // and then each term is the one without G, bit for bit.
        const float g = env.ground_heat_fraction;
        const float derivative = -hs - (1.0f - g) * (4.0f * env.sidedness * env.emissivity * kStefanBoltzmann * t3) -
                                 saturation_vapor_pressure_slope(t) * hl;
        const float net_radiation =
            env.absorbed_shortwave + env.absorbed_longwave - env.emissivity * env.sidedness * kStefanBoltzmann * t3 * t;
        const float balance = env.absorbed_shortwave + env.absorbed_longwave -
                              env.emissivity * env.sidedness * kStefanBoltzmann * t3 * t -
                              (t - env.air_temperature) * hs -
                              (saturation_vapor_pressure(t) - env.vapor_pressure) * hl -
                              (g * net_radiation + env.ground_heat);
        const float step = fabsf(derivative) <= kDerivativeFloor ? 0.0f : balance / derivative;
        const float next = leaf_clamp(t - leaf_clamp(step, -kCoupledMaxStep, kCoupledMaxStep), kLeafTemperatureMin,
                                      kLeafTemperatureMax);
        const bool settled = iterate_settled(next, t, in.tolerance);
        t = next;
        if (settled) {
            temperature_converged = true;
            break;
        }
    }
    in.temperature = t;
    CoupledLeafSolution s = evaluate_leaf_at_temperature(in, env);
    s.physiology.converged = (temperature_converged && s.physiology.converged) ? 1 : 0;
    return s;
}

// --- leaf energy balance without physiology ----------------------------------------

VORN_HD inline LeafEnergyBalanceOutput make_leaf_energy_balance_output(const LeafEnergyBalanceInput& in, float t,
                                                                       bool converged) {
    LeafEnergyBalanceOutput o;
    o.temperature = t;
    o.emitted_longwave = in.sidedness * in.emissivity * kStefanBoltzmann * t * t * t * t;
    o.net_radiation = in.absorbed_shortwave + in.absorbed_longwave - o.emitted_longwave;
    o.sensible_heat = (t - in.air_temperature) * in.sensible_derivative;
    o.latent_heat = (saturation_vapor_pressure(t) - in.vapor_pressure) * in.latent_coefficient;
    o.ground_heat = in.ground_heat_fraction * o.net_radiation + in.ground_heat;
    o.converged = converged ? 1 : 0;
    return o;
}

// Newton iteration of Rn - H - LE - G = 0 with G = fraction x Rn + ground_heat.
VORN_HD inline LeafEnergyBalanceOutput solve_leaf_energy_balance(const LeafEnergyBalanceInput& in) {
    float t = in.temperature;
    bool converged = false;
    for (int32_t k = 0; k < in.max_iterations; ++k) {
        const LeafEnergyBalanceOutput at = make_leaf_energy_balance_output(in, t, false);
        const float balance = at.net_radiation - at.sensible_heat - at.latent_heat - at.ground_heat;
        const float derivative = -(1.0f - in.ground_heat_fraction) * 4.0f * in.sidedness * in.emissivity *
                                     kStefanBoltzmann * t * t * t -
                                 in.sensible_derivative - saturation_vapor_pressure_slope(t) * in.latent_coefficient;
        const float step = fabsf(derivative) <= kDerivativeFloor ? 0.0f : balance / derivative;
        const float next = leaf_clamp(t - leaf_clamp(step, -kEnergyBalanceMaxStep, kEnergyBalanceMaxStep),
                                      kLeafTemperatureMin, kLeafTemperatureMax);
        const bool settled = iterate_settled(next, t, in.tolerance);
        t = next;
        if (settled) {
            converged = true;
            break;
        }
    }
    return make_leaf_energy_balance_output(in, t, converged);
}

}  // namespace vorn::physics
