// The per-leaf model of the plant processes in the common subset of C++ and
// GLSL: net CO2 assimilation, stomatal conductance, intercellular CO2 and
// fluorescence yield of a C3 leaf in two formulations, the leaf energy
// balance alone, and leaf temperature solved together with the physiology.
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
// output record (converged 0, and NaN for a failed Scope solve). A shader
// computes what the host does: every value is VORN_PRECISE (Vulkan may fuse
// a multiply and an add), exp and pow round once as the C library's do
// (VORN_EXP_ROUNDED, VORN_POW_ROUNDED: Vulkan's own may be off by a few
// ulp) and quotients of constants are written as the host's floats; the
// iterations would amplify any of these into differences well beyond an ulp.
//
// The includer defines first the hook bool leaf_solve_stopped(), asked once
// per iteration of the capacity, Scope, coupled and energy-balance solves:
// true ends the solve at its last iterate, which the caller then discards
// (the host run was stopped); devices answer false.
#ifndef VORN_SUBSET_LEAF_PHYSIOLOGY_GLSL
#define VORN_SUBSET_LEAF_PHYSIOLOGY_GLSL

// --- physical constants ------------------------------------------------------
VORN_CONST float kStefanBoltzmann = 5.6703744e-8f;     // W m^-2 K^-4
VORN_CONST float kGasConstant = 8.314f;                // J mol^-1 K^-1
VORN_CONST float kLeafReferenceTemperature = 298.15f;  // K (25 C)
VORN_CONST float kGasConstantAtReference = 2478.819f;  // R x 298.15, J mol^-1
VORN_CONST float kCelsiusZero = 273.15f;               // K
VORN_CONST float kAirDensity = 1.225f;                 // kg m^-3
VORN_CONST float kAirSpecificHeat = 1005.0f;           // J kg^-1 K^-1
VORN_CONST float kPsychrometricConstant = 66.0f;       // Pa K^-1
VORN_CONST float kAirVolumetricHeat = kAirDensity * kAirSpecificHeat;  // J m^-3 K^-1

// Saturation vapour pressure over water (Tetens form used by the energy balance).
VORN_CONST float kTetensE0 = 610.78f;  // Pa
VORN_CONST float kTetensA = 17.27f;
VORN_CONST float kTetensB = 237.3f;  // C

// Activation energies (J mol^-1) shared by both formulations.
VORN_CONST float kVcmaxActivation = 65330.0f;
VORN_CONST float kJmaxActivation = 43540.0f;
VORN_CONST float kRespirationActivation = 46390.0f;
VORN_CONST float kGammaStarActivation = 37830.0f;
VORN_CONST float kKoActivation = 36380.0f;
VORN_CONST float kKcActivation = 79430.0f;

// Limits of the leaf temperature iterations (K) and their largest step.
VORN_CONST float kLeafTemperatureMin = 200.0f;
VORN_CONST float kLeafTemperatureMax = 350.0f;
VORN_CONST float kCoupledMaxStep = 10.0f;
VORN_CONST float kEnergyBalanceMaxStep = 20.0f;
VORN_CONST float kDerivativeFloor = 1e-12f;

// Formulation codes.
VORN_CONST VORN_UINT8 kLeafFormulationScope = VORN_UINT8(0);
VORN_CONST VORN_UINT8 kLeafFormulationCapacity = VORN_UINT8(1);

// --- records ---------------------------------------------------------------------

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
    VORN_UINT8 formulation;   // 0 Scope, any other value capacity
    float pressure;           // Pa, Scope only
    float oxygen;             // mmol mol^-1, Scope only
    float vapor_pressure;     // Pa, Scope only
};

struct LeafPhysiologyOutput {
    float an;
    float gs;
    float ci;
    float phi_f;
    VORN_UINT8 converged;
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
    VORN_UINT16 iterations;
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
    float ground_heat VORN_DEFAULT_ZERO;
    float ground_heat_fraction VORN_DEFAULT_ZERO;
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
    VORN_UINT8 converged;
    float ground_heat;
};

// --- small helpers (std::min/max semantics) ---------------------------------------

VORN_FN float leaf_max(float a, float b) { return a < b ? b : a; }
VORN_FN float leaf_min(float a, float b) { return b < a ? b : a; }
VORN_FN float leaf_clamp(float v, float lo, float hi) { return leaf_min(hi, leaf_max(lo, v)); }

// An iteration has settled when its step moves the iterate by less than the
// tolerance, or by no more than one float32 step at the iterate (|x| 2^-23,
// exact by a power of two): below that a tolerance cannot be met except by
// chance, the step being rounding noise that can hop between neighbours.
VORN_CONST float kFloat32Step = 1.1920929e-7f;  // 2^-23
VORN_FN bool iterate_settled(float next, float current, float tolerance) {
    VORN_PRECISE const float change = VORN_FABS(next - current);
    return change < tolerance || change <= VORN_FABS(current) * kFloat32Step;
}

// A fixed-point iteration whose map falls steeply at its fixed point (as the
// CO2 closure's can) amplifies the map's rounding into a two-value cycle a
// few float32 steps wide: the next iterate returns to the one before the
// current. The two values bracket the fixed point, so the iterate is as
// settled as single precision allows when the cycle spans at most 256
// float32 steps (|x| 2^-15); a wider cycle is an oscillation of the map
// itself and is not settled.
VORN_CONST float kRoundingCycleSpan = 3.0517578e-5f;  // 2^-15
VORN_FN bool iterate_cycle_settled(float next, float current, float before, bool has_before) {
    return has_before && next == before && VORN_FABS(next - current) <= VORN_FABS(current) * kRoundingCycleSpan;
}

// Saturation vapour pressure (Pa) and its temperature derivative (Pa K^-1).
VORN_FN VORN_PRECISE float saturation_vapor_pressure(float kelvin) {
    VORN_PRECISE const float tc = kelvin - kCelsiusZero;
    return kTetensE0 * VORN_EXP_ROUNDED(kTetensA * tc / (tc + kTetensB));
}
VORN_FN VORN_PRECISE float saturation_vapor_pressure_slope(float kelvin) {
    VORN_PRECISE const float tc = kelvin - kCelsiusZero;
    VORN_PRECISE const float d = tc + kTetensB;
    return saturation_vapor_pressure(kelvin) * kTetensA * kTetensB / (d * d);
}

// --- temperature responses -----------------------------------------------------

// High-temperature deactivation factor, 1 at 25 C.
VORN_FN VORN_PRECISE float temperature_deactivation(float t, float entropy, float deactivation) {
    return (1.0f + VORN_EXP_ROUNDED((kLeafReferenceTemperature * entropy - deactivation) / kGasConstantAtReference)) /
           (1.0f + VORN_EXP_ROUNDED((t * entropy - deactivation) / (t * kGasConstant)));
}

// Arrhenius rise with high-temperature deactivation, k25 at 25 C.
VORN_FN VORN_PRECISE float peaked_arrhenius(float k25, float activation, float deactivation, float entropy, float t) {
    return k25 * VORN_EXP_ROUNDED((t - kLeafReferenceTemperature) * activation / (t * kGasConstantAtReference)) *
           (1.0f + VORN_EXP_ROUNDED((kLeafReferenceTemperature * entropy - deactivation) / kGasConstantAtReference)) /
           (1.0f + VORN_EXP_ROUNDED((entropy * t - deactivation) / (t * kGasConstant)));
}

// Root of a x^2 + b x + c: the larger for sign > 0, else the smaller
// (for a > 0); a negative discriminant is taken as 0.
VORN_FN VORN_PRECISE float select_quadratic_root(float a, float b, float c, float sign) {
    VORN_PRECISE const float s = sign <= 0.0f ? -1.0f : 1.0f;
    return (s * VORN_SQRT(leaf_max(0.0f, b * b - 4.0f * a * c)) - b) / (2.0f * a);
}

VORN_FN LeafPhysiologyOutput zero_leaf_physiology_output() {
    VORN_PRECISE LeafPhysiologyOutput o;
    o.an = 0.0f;
    o.gs = 0.0f;
    o.ci = 0.0f;
    o.phi_f = 0.0f;
    o.converged = VORN_UINT8(0);
    o.gross_assimilation = 0.0f;
    o.rubisco_rate = 0.0f;
    o.electron_rate = 0.0f;
    o.product_rate = 0.0f;
    o.vcmax = 0.0f;
    o.rd = 0.0f;
    o.potential_electron_transport = 0.0f;
    o.electron_transport = 0.0f;
    o.photochemical_yield = 0.0f;
    o.nonphotochemical_rate = 0.0f;
    o.npq = 0.0f;
    o.qe = 0.0f;
    o.qq = 0.0f;
    o.fo = 0.0f;
    o.fm = 0.0f;
    o.fo0 = 0.0f;
    o.fm0 = 0.0f;
    o.nonphotochemical_yield = 0.0f;
    o.fluorescence_flux = 0.0f;
    o.residual = 0.0f;
    o.iterations = VORN_UINT16(0);
    return o;
}

VORN_FN LeafPhysiologyOutput make_failed_leaf_output(VORN_UINT16 iterations) {
    VORN_PRECISE const float nan = VORN_NAN;
    VORN_PRECISE LeafPhysiologyOutput o = zero_leaf_physiology_output();
    o.an = nan;
    o.gs = nan;
    o.ci = nan;
    o.phi_f = nan;
    o.gross_assimilation = nan;
    o.rubisco_rate = nan;
    o.electron_rate = nan;
    o.product_rate = nan;
    o.vcmax = nan;
    o.rd = nan;
    o.potential_electron_transport = nan;
    o.electron_transport = nan;
    o.photochemical_yield = nan;
    o.nonphotochemical_rate = nan;
    o.npq = nan;
    o.qe = nan;
    o.qq = nan;
    o.fo = nan;
    o.fm = nan;
    o.fo0 = nan;
    o.fm0 = nan;
    o.nonphotochemical_yield = nan;
    o.fluorescence_flux = nan;
    o.residual = nan;
    o.iterations = iterations;
    return o;
}

// --- capacity formulation ---------------------------------------------------------

VORN_CONST float kCapacityDeactivation = 150000.0f;  // J mol^-1, Vcmax and Jmax
VORN_CONST float kCapacityEntropy = 490.0f;          // J mol^-1 K^-1
VORN_CONST float kCapacityGammaStar25 = 42.7f;       // umol mol^-1
VORN_CONST float kCapacityKo25 = 278.4f;             // mmol mol^-1
VORN_CONST float kCapacityKc25 = 404.9f;             // umol mol^-1
VORN_CONST float kCapacityOxygen = 209.0f;           // mmol mol^-1, fixed
VORN_CONST float kCapacityQuantumEfficiency = 0.3f;  // electrons per absorbed photon
VORN_CONST float kCapacityCurvature = 0.7f;          // of the light response of J
VORN_CONST float kCapacityCo2PerElectron = 0.25f;
VORN_CONST float kCapacityInitialCiRatio = 0.7f;
VORN_CONST float kCapacityMinimumCi = 10.0f;         // umol mol^-1
VORN_CONST float kCapacityDivisionGuard = 1e-12f;
VORN_CONST float kCapacityFluorescenceAbsorption = 0.425f;
VORN_CONST float kCapacityDarkFluorescenceFactor = 0.01f;
VORN_CONST float kCapacityDarkLightFloor = 1e-6f;
VORN_CONST float kCapacityMaxRateRatio = 0.8f;
VORN_CONST float kCapacityFluorescenceScale = 0.05f;
VORN_CONST float kCapacityReferenceQuantumYield = 0.03f;

// Ratio of the diffusivities of water vapour and CO2 in air (Fick's law).
VORN_CONST float kWaterCo2Diffusivity = 1.6f;

VORN_FN LeafPhysiologyOutput solve_capacity_leaf(LeafPhysiologyInput leaf) {
    VORN_PRECISE const float t = leaf.temperature;
    VORN_PRECISE const float q = leaf.apar;
    VORN_PRECISE const float ca = leaf.co2;
    VORN_PRECISE const float m = leaf.ball_berry_slope;
    VORN_PRECISE const float g0 = leaf.ball_berry_intercept;

    VORN_PRECISE const float vcmax =
        peaked_arrhenius(leaf.vcmax25, kVcmaxActivation, kCapacityDeactivation, kCapacityEntropy, t);
    VORN_PRECISE const float jmax =
        peaked_arrhenius(leaf.jmax25, kJmaxActivation, kCapacityDeactivation, kCapacityEntropy, t);
    VORN_PRECISE const float d = t - kLeafReferenceTemperature;
    VORN_PRECISE const float e = t * kGasConstantAtReference;
    VORN_PRECISE const float rd = leaf.rd25 * VORN_EXP_ROUNDED(d * kRespirationActivation / e);
    VORN_PRECISE const float gamma_star = kCapacityGammaStar25 * VORN_EXP_ROUNDED(d * kGammaStarActivation / e);
    VORN_PRECISE const float ko = kCapacityKo25 * VORN_EXP_ROUNDED(d * kKoActivation / e);
    VORN_PRECISE const float kc = kCapacityKc25 * VORN_EXP_ROUNDED(d * kKcActivation / e);

    VORN_PRECISE float ci = kCapacityInitialCiRatio * ca;
    VORN_PRECISE float before = ci;  // the iterate before ci, once there is one (k > 0)
    VORN_PRECISE float a = -rd;
    VORN_PRECISE float gs = g0;
    bool converged = false;
    for (int32_t k = 0; k < leaf.max_iterations && !leaf_solve_stopped(); ++k) {
        // Electron transport: non-rectangular hyperbola in absorbed light.
        VORN_PRECISE const float u = kCapacityQuantumEfficiency * q;
        VORN_PRECISE const float sum = u + jmax;
        VORN_PRECISE const float j =
            (sum - VORN_SQRT(leaf_max(0.0f, sum * sum - 4.0f * kCapacityCurvature * u * jmax))) /
            (2.0f * kCapacityCurvature);
        VORN_PRECISE const float ac =
            (ci - gamma_star) * vcmax / (ci + (kCapacityOxygen / ko + 1.0f) * kc + kCapacityDivisionGuard);
        VORN_PRECISE const float aj =
            kCapacityCo2PerElectron * j * (ci - gamma_star) / (2.0f * gamma_star + ci + kCapacityDivisionGuard);
        a = leaf_min(ac, aj) - rd;
        VORN_PRECISE const float a_plus = leaf_max(0.0f, a);
        // Ball-Berry closure at the leaf surface, then Fick's law for Ci.
        gs = leaf_max(g0, a_plus * m * leaf.relative_humidity / (ca + kCapacityDivisionGuard) + g0);
        VORN_PRECISE const float next = leaf_min(
            ca, leaf_max(kCapacityMinimumCi, ca - kWaterCo2Diffusivity * a_plus / (gs + kCapacityDivisionGuard)));
        const bool settled =
            iterate_settled(next, ci, leaf.tolerance) || iterate_cycle_settled(next, ci, before, k > 0);
        before = ci;
        ci = next;
        if (settled) {
            converged = true;
            break;
        }
    }

    VORN_PRECISE LeafPhysiologyOutput o = zero_leaf_physiology_output();
    o.an = a;
    o.gs = gs;
    o.ci = ci;
    o.converged = converged ? VORN_UINT8(1) : VORN_UINT8(0);

    if (leaf.quantum_yield <= 0.0f) {
        o.phi_f = 0.0f;
    } else {
        VORN_PRECISE const float w = kCapacityFluorescenceAbsorption * q;
        VORN_PRECISE float f = kCapacityDarkFluorescenceFactor;
        if (!(w < kCapacityDarkLightFloor)) {
            VORN_PRECISE const float a_plus = leaf_max(0.0f, a);
            VORN_PRECISE const float x = leaf_min(4.0f * a_plus / w, kCapacityMaxRateRatio);
            // The 25 C input, not Jmax at leaf temperature.
            VORN_PRECISE const float jlim = leaf.jmax25 / kCapacityMaxRateRatio;
            VORN_PRECISE const float c = leaf_max(0.0f, w - jlim);
            f = kCapacityFluorescenceScale /
                (2.0f * c / (jlim + c + kCapacityDivisionGuard) + (x / kCapacityMaxRateRatio) * 4.0f + 1.0f);
        }
        o.phi_f = (leaf.quantum_yield / kCapacityReferenceQuantumYield) * f;
    }
    return o;
}

// --- Scope formulation ------------------------------------------------------------

VORN_CONST float kScopeVcmaxEntropy = 485.0f;
VORN_CONST float kScopeVcmaxDeactivation = 149250.0f;
VORN_CONST float kScopeRespirationEntropy = 490.0f;
VORN_CONST float kScopeRespirationDeactivation = 150650.0f;
VORN_CONST float kScopePascalToBar = 1e-5f;
VORN_CONST float kScopePerMillion = 1e-6f;
VORN_CONST float kScopePerMille = 1e-3f;
VORN_CONST float kScopeRubiscoSpecificity = 2444.0f;  // Gamma* = 0.5 O / specificity
VORN_CONST float kScopeKo25 = 0.279f;                 // bar
VORN_CONST float kScopeKc25 = 4.05e-4f;               // bar
// Ha / (R Tref) of each Arrhenius factor, 1/K: the float quotients written
// out, as a shader compiler may fold a quotient of constants in double and
// round it to another float (core/physics/leaf_physiology.h checks them).
VORN_CONST float kScopeVcmaxArrhenius = 26.3552914f;
VORN_CONST float kScopeRespirationArrhenius = 18.7145557f;
VORN_CONST float kScopeGammaStarArrhenius = 15.2612991f;
VORN_CONST float kScopeKoArrhenius = 14.676343f;
VORN_CONST float kScopeKcArrhenius = 32.0434837f;
// Rate constants of the fluorescence model (per unit of Kf's time scale).
VORN_CONST float kScopeKf = 0.05f;
VORN_CONST float kScopeKp = 4.0f;
VORN_CONST float kScopeKdMin = 0.8738f;
VORN_CONST float kScopeKdSlope = 0.0301f;      // per C
VORN_CONST float kScopeKdIntercept = 0.0773f;
VORN_CONST float kScopeKnMax = 2.7627199f;     // Kn0 (1 + beta)
VORN_CONST float kScopeKnBeta = 0.114f;
VORN_CONST float kScopeKnExponent = 2.83f;
VORN_CONST float kScopePhotosystemShare = 0.5f;  // of absorbed PAR reaching photosystem II
// Co-limitation curvatures.
VORN_CONST float kScopeRubiscoElectronCurvature = 0.8f;
VORN_CONST float kScopeProductCurvature = 0.98f;
VORN_CONST float kScopeProductRateRatio = 0.5f;  // Vs = 0.5 Vcmax
VORN_CONST float kScopeCo2PerElectron = 0.2f;
// Saturation vapour pressure used for the humidity (Magnus form, base 10).
VORN_CONST float kScopeMagnusE0 = 610.7f;
VORN_CONST float kScopeMagnusA = 7.5f;
VORN_CONST float kScopeMagnusB = 237.3f;
// Search controls.
VORN_CONST float kScopeMinCiRatio = 0.3f;
VORN_CONST float kScopeSurfaceGuard = 1e-9f;   // bar
VORN_CONST float kScopeAcceptResidual = 1e-7f;  // bar
VORN_CONST float kScopeSecantGuard = 1e-20f;
VORN_CONST float kScopeSecantMargin = 0.1f;
VORN_CONST int32_t kScopeMaxIterations = 100;

struct ScopeRates {
    float a;
    float v;
    float vc;
    float ve;
    float vs;
    float e;
};

VORN_FN ScopeRates scope_assimilation_rates(float ci, float vcmax, float rd, float gamma_star, float km, float je) {
    VORN_PRECISE ScopeRates r;
    r.vc = vcmax * (ci - gamma_star) / (ci + km);
    r.e = kScopeCo2PerElectron * (ci - gamma_star) / (ci + 2.0f * gamma_star);
    r.ve = je * r.e;
    r.vs = kScopeProductRateRatio * vcmax;
    VORN_PRECISE const float vcs = select_quadratic_root(kScopeRubiscoElectronCurvature, -(r.ve + r.vc), r.ve * r.vc,
                                            r.vc < 0.0f ? 1.0f : -1.0f);
    VORN_PRECISE const float s = vcs + r.vs;
    r.v = (s - VORN_SQRT(leaf_max(0.0f, s * s - 4.0f * kScopeProductCurvature * r.vs * vcs))) /
          (2.0f * kScopeProductCurvature);
    r.a = r.v - rd;
    return r;
}

// Ci' and the residual Ci' - Ci of the Ball-Berry closure at Ci (bar).
struct ScopeResidual {
    float next_ci;
    float r;
};

VORN_FN ScopeResidual scope_ci_residual(float ci, float cs, float rh, float ppm2bar, float m, float g0, float vcmax,
                                        float rd, float gamma_star, float km, float je) {
    VORN_PRECISE const float a = scope_assimilation_rates(ci, vcmax, rd, gamma_star, km, je).a;
    VORN_PRECISE const float gs = leaf_max(g0, a * ppm2bar * m * rh / (cs + kScopeSurfaceGuard) + g0);
    VORN_PRECISE const float next = leaf_max(kScopeMinCiRatio * cs, cs - kWaterCo2Diffusivity * a * ppm2bar / gs);
    VORN_PRECISE ScopeResidual result;
    result.next_ci = next;
    result.r = next - ci;
    return result;
}

VORN_FN bool leaf_finite_positive(float v) { return VORN_ISFINITE(v) && v > 0.0f; }

VORN_FN LeafPhysiologyOutput solve_scope_leaf(LeafPhysiologyInput leaf) {
    const bool domain_ok = VORN_ISFINITE(leaf.apar) && leaf.apar >= 0.0f && leaf_finite_positive(leaf.temperature) &&
                           leaf_finite_positive(leaf.co2) && leaf_finite_positive(leaf.pressure) &&
                           leaf_finite_positive(leaf.oxygen) && leaf_finite_positive(leaf.vapor_pressure) &&
                           leaf_finite_positive(leaf.vcmax25) && leaf_finite_positive(leaf.ball_berry_slope) &&
                           leaf_finite_positive(leaf.ball_berry_intercept) && leaf_finite_positive(leaf.tolerance) &&
                           VORN_ISFINITE(leaf.rd25) && leaf.rd25 >= 0.0f && leaf.max_iterations >= 1 &&
                           leaf.max_iterations <= kScopeMaxIterations;
    if (!domain_ok) return make_failed_leaf_output(VORN_UINT16(0));

    VORN_PRECISE const float t = leaf.temperature;
    VORN_PRECISE const float tc = t - kCelsiusZero;
    VORN_PRECISE const float q = leaf.apar;
    VORN_PRECISE const float p = leaf.pressure;
    VORN_PRECISE const float m = leaf.ball_berry_slope;
    VORN_PRECISE const float g0 = leaf.ball_berry_intercept;

    VORN_PRECISE const float ppm2bar = p * kScopePascalToBar * kScopePerMillion;
    VORN_PRECISE const float cs = leaf.co2 * ppm2bar;
    VORN_PRECISE const float o2 = leaf.oxygen * kScopePerMille * p * kScopePascalToBar;

    // Arrhenius factors exp(Ha / (R Tref) (1 - Tref / T)).
    VORN_PRECISE const float tf = 1.0f - kLeafReferenceTemperature / t;
    VORN_PRECISE const float vcmax = leaf.vcmax25 * VORN_EXP_ROUNDED(kScopeVcmaxArrhenius * tf) *
                                     temperature_deactivation(t, kScopeVcmaxEntropy, kScopeVcmaxDeactivation);
    VORN_PRECISE const float rd = leaf.rd25 * VORN_EXP_ROUNDED(kScopeRespirationArrhenius * tf) *
                                  temperature_deactivation(t, kScopeRespirationEntropy, kScopeRespirationDeactivation);
    VORN_PRECISE const float gamma_star =
        0.5f * o2 / kScopeRubiscoSpecificity * VORN_EXP_ROUNDED(kScopeGammaStarArrhenius * tf);
    VORN_PRECISE const float km = (o2 / (kScopeKo25 * VORN_EXP_ROUNDED(kScopeKoArrhenius * tf)) + 1.0f) *
                                  kScopeKc25 * VORN_EXP_ROUNDED(kScopeKcArrhenius * tf);

    VORN_PRECISE const float es = kScopeMagnusE0 * VORN_POW_ROUNDED(10.0f, kScopeMagnusA * tc / (tc + kScopeMagnusB));
    VORN_PRECISE const float rh = leaf_min(1.0f, leaf.vapor_pressure / es);

    VORN_PRECISE const float kd = leaf_max(kScopeKdMin, kScopeKdSlope * tc + kScopeKdIntercept);
    VORN_PRECISE const float po0 = kScopeKp / (kScopeKf + kd + kScopeKp);
    VORN_PRECISE const float je = kScopePhotosystemShare * po0 * q;

    // Bracket the root between Cs and one fixed-point step from it.
    VORN_PRECISE const ScopeResidual at_cs =
        scope_ci_residual(cs, cs, rh, ppm2bar, m, g0, vcmax, rd, gamma_star, km, je);
    VORN_PRECISE const float f = at_cs.next_ci;
    VORN_PRECISE const ScopeResidual at_f = scope_ci_residual(f, cs, rh, ppm2bar, m, g0, vcmax, rd, gamma_star, km, je);
    VORN_PRECISE float lower = cs;
    VORN_PRECISE float upper = f;
    VORN_PRECISE float r_lower = at_cs.r;
    VORN_PRECISE float r_upper = at_f.r;
    if (f < cs) {
        lower = f;
        r_lower = at_f.r;
        upper = cs;
        r_upper = at_cs.r;
    }
    if (r_lower * r_upper > 0.0f) {
        lower = kScopeMinCiRatio * cs;
        upper = (VORN_FABS(rd) + vcmax + je + 1.0f) * kWaterCo2Diffusivity * ppm2bar / g0 + cs;
        r_lower = scope_ci_residual(lower, cs, rh, ppm2bar, m, g0, vcmax, rd, gamma_star, km, je).r;
        r_upper = scope_ci_residual(upper, cs, rh, ppm2bar, m, g0, vcmax, rd, gamma_star, km, je).r;
    }
    if (!VORN_ISFINITE(r_lower) || !VORN_ISFINITE(r_upper) || r_lower * r_upper > 0.0f)
        return make_failed_leaf_output(VORN_UINT16(0));

    bool accepted = false;
    VORN_PRECISE float root = 0.0f;
    VORN_PRECISE float root_r = 0.0f;
    VORN_UINT16 iterations = VORN_UINT16(0);
    {
        const bool take_upper = VORN_FABS(r_upper) < VORN_FABS(r_lower);
        VORN_PRECISE const float x = take_upper ? upper : lower;
        VORN_PRECISE const float rx = take_upper ? r_upper : r_lower;
        if (VORN_FABS(rx) <= kScopeAcceptResidual) {
            accepted = true;
            root = x;
            root_r = rx;
        }
    }
    for (int32_t k = 1; !accepted && k <= leaf.max_iterations && !leaf_solve_stopped(); ++k) {
        VORN_PRECISE float x = 0.5f * (lower + upper);
        if (VORN_FABS(r_upper - r_lower) > kScopeSecantGuard) {
            VORN_PRECISE const float w = upper - lower;
            VORN_PRECISE const float xs = upper - w * r_upper / (r_upper - r_lower);
            VORN_PRECISE const float low_edge = lower + kScopeSecantMargin * w;
            VORN_PRECISE const float high_edge = upper - kScopeSecantMargin * w;
            if (xs > low_edge && xs < high_edge) x = xs;
        }
        VORN_PRECISE const float r = scope_ci_residual(x, cs, rh, ppm2bar, m, g0, vcmax, rd, gamma_star, km, je).r;
        iterations = VORN_UINT16(k);
        if (!VORN_ISFINITE(r)) return make_failed_leaf_output(iterations);
        if (VORN_FABS(r) <= kScopeAcceptResidual) {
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
    if (!accepted) return make_failed_leaf_output(VORN_UINT16(leaf.max_iterations));

    VORN_PRECISE const ScopeRates rates = scope_assimilation_rates(root, vcmax, rd, gamma_star, km, je);
    VORN_PRECISE const float a = rates.a;
    // Stomatal conductance from Fick's law at the accepted Ci.
    VORN_PRECISE const float gs = VORN_FABS(cs - root) <= kScopeSecantGuard
                         ? g0
                         : leaf_max(0.0f, a * kWaterCo2Diffusivity * ppm2bar / (cs - root));
    VORN_PRECISE const float ja = VORN_FABS(rates.e) <= kScopeSecantGuard ? 0.0f : rates.v / rates.e;
    VORN_PRECISE float ps = je > 0.0f ? ja * po0 / je : po0;
    if (!VORN_ISFINITE(ps)) ps = po0;

    // Fluorescence: non-photochemical quenching rises as photochemistry saturates.
    VORN_PRECISE const float x = VORN_POW_ROUNDED(leaf_max(0.0f, 1.0f - ps / po0), kScopeKnExponent);
    VORN_PRECISE const float kn = kScopeKnMax * x / (x + kScopeKnBeta);
    VORN_PRECISE const float fo0 = kScopeKf / (kd + kScopeKp + kScopeKf);
    VORN_PRECISE const float fo = kScopeKf / (kd + kScopeKp + kScopeKf + kn);
    VORN_PRECISE const float fm = kScopeKf / (kn + kd + kScopeKf);
    VORN_PRECISE const float fm0 = kScopeKf / (kd + kScopeKf);
    VORN_PRECISE float fs = (1.0f - ps) * fm;
    VORN_PRECISE const float qq = 1.0f - (fs - fo) / (fm - fo);
    VORN_PRECISE const float qe = 1.0f - (fm - fo) / (fm0 - fo0);
    if (leaf.quantum_yield <= 0.0f) fs = 0.0f;

    VORN_PRECISE LeafPhysiologyOutput o = zero_leaf_physiology_output();
    o.an = a;
    o.gs = gs;
    o.ci = root / ppm2bar;
    o.phi_f = fs;
    o.converged = VORN_UINT8(1);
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
    o.npq = kn / (kd + kScopeKf);
    o.qe = qe;
    o.qq = qq;
    o.fo = fo;
    o.fm = fm;
    o.fo0 = fo0;
    o.fm0 = fm0;
    o.nonphotochemical_yield = kn / (kn + kScopeKp + kScopeKf + kd);
    o.fluorescence_flux = fs * q;
    o.residual = root_r;
    o.iterations = iterations;
    return o;
}

VORN_FN LeafPhysiologyOutput solve_leaf_physiology(LeafPhysiologyInput leaf) {
    return leaf.formulation != kLeafFormulationScope ? solve_capacity_leaf(leaf) : solve_scope_leaf(leaf);
}

// --- leaf temperature with physiology ----------------------------------------------

VORN_CONST float kBoundaryLayerCoefficient = 200.0f;  // rb = 200 sqrt(width / wind), s m^-1
VORN_CONST float kMinimumWind = 0.1f;                 // m s^-1
VORN_CONST float kMinimumConductance = 1e-12f;

struct LeafBoundaryLayer {
    float rb;           // s m^-1
    float side_factor;  // faces exchanging sensible heat
};

VORN_FN LeafBoundaryLayer leaf_boundary_layer(LeafEnergyEnvironment env) {
    VORN_PRECISE LeafBoundaryLayer layer;
    if (env.aerodynamic_resistance > 0.0f) {
        layer.rb = env.aerodynamic_resistance;
        layer.side_factor = 1.0f;
    } else {
        layer.rb = kBoundaryLayerCoefficient * VORN_SQRT(env.leaf_width / leaf_max(env.wind, kMinimumWind));
        layer.side_factor = env.sidedness;
    }
    return layer;
}

// Latent heat transfer coefficient (W m^-2 Pa^-1) through stomata and boundary layer.
VORN_FN VORN_PRECISE float leaf_latent_coefficient(LeafEnergyEnvironment env, float t, float gs, float rb) {
    VORN_PRECISE const float stomatal_resistance =
        env.pressure / (kGasConstant * t) / leaf_max(gs, kMinimumConductance);
    return env.stomata_sides * kAirVolumetricHeat / kPsychrometricConstant / (stomatal_resistance + rb);
}

VORN_FN CoupledLeafSolution evaluate_leaf_at_temperature(LeafPhysiologyInput leaf, LeafEnergyEnvironment env) {
    VORN_PRECISE CoupledLeafSolution s;
    s.physiology = solve_leaf_physiology(leaf);
    VORN_PRECISE const LeafBoundaryLayer bl = leaf_boundary_layer(env);
    VORN_PRECISE const float t = leaf.temperature;
    s.temperature = t;
    s.net_radiation = env.absorbed_longwave + env.absorbed_shortwave -
                      env.emissivity * env.sidedness * kStefanBoltzmann * t * t * t * t;
    s.sensible_heat = (t - env.air_temperature) * bl.side_factor * kAirVolumetricHeat / bl.rb;
    s.latent_heat =
        (saturation_vapor_pressure(t) - env.vapor_pressure) * leaf_latent_coefficient(env, t, s.physiology.gs, bl.rb);
    return s;
}

// Newton iteration of the leaf energy balance Rn - H - LE - G = 0, with the
// physiology (and so the stomatal conductance) re-solved at every
// temperature and G = ground_heat_fraction x Rn + ground_heat. Leaves the
// final temperature in leaf.temperature.
VORN_FN CoupledLeafSolution solve_coupled_leaf(VORN_INOUT(LeafPhysiologyInput) leaf, LeafEnergyEnvironment env) {
    VORN_PRECISE const LeafBoundaryLayer bl = leaf_boundary_layer(env);
    VORN_PRECISE const float hs = bl.side_factor * kAirVolumetricHeat / bl.rb;
    VORN_PRECISE float t = leaf.temperature;
    bool temperature_converged = false;
    for (int32_t k = 0; k < leaf.max_iterations && !leaf_solve_stopped(); ++k) {
        leaf.temperature = t;
        VORN_PRECISE const LeafPhysiologyOutput phys = solve_leaf_physiology(leaf);
        VORN_PRECISE const float hl = leaf_latent_coefficient(env, t, phys.gs, bl.rb);
        VORN_PRECISE const float t3 = t * t * t;
        // Rn - H - LE - G with G = g Rn + h; g and h are 0 for a free leaf,
        // and then each term is the one without G, bit for bit.
        VORN_PRECISE const float g = env.ground_heat_fraction;
        VORN_PRECISE const float derivative =
            -hs - (1.0f - g) * (4.0f * env.sidedness * env.emissivity * kStefanBoltzmann * t3) -
            saturation_vapor_pressure_slope(t) * hl;
        VORN_PRECISE const float net_radiation = env.absorbed_shortwave + env.absorbed_longwave -
                                    env.emissivity * env.sidedness * kStefanBoltzmann * t3 * t;
        VORN_PRECISE const float balance = env.absorbed_shortwave + env.absorbed_longwave -
                              env.emissivity * env.sidedness * kStefanBoltzmann * t3 * t -
                              (t - env.air_temperature) * hs -
                              (saturation_vapor_pressure(t) - env.vapor_pressure) * hl -
                              (g * net_radiation + env.ground_heat);
        VORN_PRECISE const float newton_step = VORN_FABS(derivative) <= kDerivativeFloor ? 0.0f : balance / derivative;
        VORN_PRECISE const float next = leaf_clamp(t - leaf_clamp(newton_step, -kCoupledMaxStep, kCoupledMaxStep),
                                      kLeafTemperatureMin, kLeafTemperatureMax);
        const bool settled = iterate_settled(next, t, leaf.tolerance);
        t = next;
        if (settled) {
            temperature_converged = true;
            break;
        }
    }
    leaf.temperature = t;
    VORN_PRECISE CoupledLeafSolution s = evaluate_leaf_at_temperature(leaf, env);
    s.physiology.converged =
        (temperature_converged && s.physiology.converged != VORN_UINT8(0)) ? VORN_UINT8(1) : VORN_UINT8(0);
    return s;
}

// --- leaf energy balance without physiology ----------------------------------------

VORN_FN LeafEnergyBalanceOutput make_leaf_energy_balance_output(LeafEnergyBalanceInput balance, float t,
                                                                bool converged) {
    VORN_PRECISE LeafEnergyBalanceOutput o;
    o.temperature = t;
    o.emitted_longwave = balance.sidedness * balance.emissivity * kStefanBoltzmann * t * t * t * t;
    o.net_radiation = balance.absorbed_shortwave + balance.absorbed_longwave - o.emitted_longwave;
    o.sensible_heat = (t - balance.air_temperature) * balance.sensible_derivative;
    o.latent_heat = (saturation_vapor_pressure(t) - balance.vapor_pressure) * balance.latent_coefficient;
    o.ground_heat = balance.ground_heat_fraction * o.net_radiation + balance.ground_heat;
    o.converged = converged ? VORN_UINT8(1) : VORN_UINT8(0);
    return o;
}

// Newton iteration of Rn - H - LE - G = 0 with G = fraction x Rn + ground_heat.
VORN_FN LeafEnergyBalanceOutput solve_leaf_energy_balance(LeafEnergyBalanceInput balance) {
    VORN_PRECISE float t = balance.temperature;
    bool converged = false;
    for (int32_t k = 0; k < balance.max_iterations && !leaf_solve_stopped(); ++k) {
        VORN_PRECISE const LeafEnergyBalanceOutput at = make_leaf_energy_balance_output(balance, t, false);
        VORN_PRECISE const float residual = at.net_radiation - at.sensible_heat - at.latent_heat - at.ground_heat;
        VORN_PRECISE const float derivative = -(1.0f - balance.ground_heat_fraction) * 4.0f * balance.sidedness *
                                     balance.emissivity * kStefanBoltzmann * t * t * t -
                                 balance.sensible_derivative -
                                 saturation_vapor_pressure_slope(t) * balance.latent_coefficient;
        VORN_PRECISE const float newton_step = VORN_FABS(derivative) <= kDerivativeFloor ? 0.0f : residual / derivative;
        VORN_PRECISE const float next =
            leaf_clamp(t - leaf_clamp(newton_step, -kEnergyBalanceMaxStep, kEnergyBalanceMaxStep),
                       kLeafTemperatureMin, kLeafTemperatureMax);
        const bool settled = iterate_settled(next, t, balance.tolerance);
        t = next;
        if (settled) {
            converged = true;
            break;
        }
    }
    return make_leaf_energy_balance_output(balance, t, converged);
}

#endif
