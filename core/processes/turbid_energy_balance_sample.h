// One leaf-area sample of the Turbid energy-balance stage, as the host stage
// and the CUDA stage kernels both compute it: what its faces absorb of the
// traced longwave, a damped step of its sunlit and shaded leaf, the fluxes at
// the temperatures reached, and what its owner's leaves radiate.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/constants.h"
#include "core/physics/hd.h"
#include "core/physics/leaf_physiology.h"
#include "core/processes/turbid_energy_balance_request.h"

namespace vorn {

// 1 / pi as a float, and what a leaf at air temperature radiates per unit
// T^4 where no owner sets its instance (default emissivity x sigma).
inline constexpr double kTurbidInvPi = 0.31830987334251404;
inline constexpr double kTurbidDefaultExitanceCoefficient = 0.98 * 5.670374419e-8;
inline constexpr float kTurbidDefaultEmissivity = 0.98f;

// The request's air and Newton settings every leaf solve reads.
struct TurbidEnergyBalanceAir {
    float air_temperature;
    float vapor_pressure;
    int32_t newton_max_iterations;
    float newton_tolerance;
};

VORN_HD inline physics::LeafEnergyBalanceInput turbid_leaf_energy_input(const TurbidEnergyBalanceOwnerParameters& o,
                                                                        const TurbidEnergyBalanceAir& air,
                                                                        float temperature, float shortwave,
                                                                        float longwave) {
    physics::LeafEnergyBalanceInput in{};
    in.temperature = temperature;
    in.absorbed_shortwave = shortwave;
    in.absorbed_longwave = longwave;
    in.air_temperature = air.air_temperature;
    in.vapor_pressure = air.vapor_pressure;
    in.emissivity = o.emissivity;
    in.sidedness = o.sidedness;
    in.sensible_derivative = o.sensible_derivative;
    in.latent_coefficient = o.latent_coefficient;
    in.ground_heat = o.ground_heat;
    in.max_iterations = air.newton_max_iterations;
    in.tolerance = air.newton_tolerance;
    in.ground_heat_fraction = o.ground_heat_fraction;
    return in;
}

// Kirchhoff: a face absorbs its irradiance times the emissivity, and the
// back face only as far as the leaf radiates from it.
VORN_HD inline float turbid_absorbed_longwave(const TurbidEnergyBalanceOwnerParameters& o, float top, float bottom) {
    return o.emissivity * (top + (o.sidedness - 1.0f) * bottom);
}

// Emitted longwave (eps s sigma T^4), sensible and latent heat of a leaf at
// `temperature` under `longwave`.
struct TurbidLeafTerms {
    float emitted;
    float sensible;
    float latent;
};
VORN_HD inline TurbidLeafTerms turbid_leaf_terms(const TurbidEnergyBalanceOwnerParameters& o,
                                                 const TurbidEnergyBalanceAir& air, float temperature, float longwave) {
    const physics::LeafEnergyBalanceOutput out = physics::make_leaf_energy_balance_output(
        turbid_leaf_energy_input(o, air, temperature, 0.0f, longwave), temperature, false);
    return {out.emitted_longwave, out.sensible_heat, out.latent_heat};
}

// A damped step of both leaves of a sample from their current temperatures.
struct TurbidEnergyBalanceSampleStep {
    float sunlit;
    float shaded;
    float change;  // the larger of the two moves
    bool solved;   // both Newton solves converged
};
VORN_HD inline TurbidEnergyBalanceSampleStep turbid_energy_balance_step(const TurbidEnergyBalanceOwnerParameters& o,
                                                                        const TurbidEnergyBalanceAir& air,
                                                                        float damping, float sunlit, float shaded,
                                                                        float sunlit_shortwave,
                                                                        float shaded_shortwave, float longwave) {
    const physics::LeafEnergyBalanceOutput a =
        physics::solve_leaf_energy_balance(turbid_leaf_energy_input(o, air, sunlit, sunlit_shortwave, longwave));
    const physics::LeafEnergyBalanceOutput b =
        physics::solve_leaf_energy_balance(turbid_leaf_energy_input(o, air, shaded, shaded_shortwave, longwave));
    TurbidEnergyBalanceSampleStep s;
    s.sunlit = (1.0f - damping) * sunlit + damping * a.temperature;
    s.shaded = (1.0f - damping) * shaded + damping * b.temperature;
    const float moved_shaded = fabsf(s.shaded - shaded), moved_sunlit = fabsf(s.sunlit - sunlit);
    s.change = moved_shaded < moved_sunlit ? moved_sunlit : moved_shaded;
    s.solved = a.converged && b.converged;
    return s;
}

// Whether both leaves' solves converge at the temperatures reached (the
// final pass re-solves them without moving them).
VORN_HD inline bool turbid_energy_balance_settled(const TurbidEnergyBalanceOwnerParameters& o,
                                                  const TurbidEnergyBalanceAir& air, float sunlit, float shaded,
                                                  float sunlit_shortwave, float shaded_shortwave, float longwave) {
    const physics::LeafEnergyBalanceOutput a =
        physics::solve_leaf_energy_balance(turbid_leaf_energy_input(o, air, sunlit, sunlit_shortwave, longwave));
    const physics::LeafEnergyBalanceOutput b =
        physics::solve_leaf_energy_balance(turbid_leaf_energy_input(o, air, shaded, shaded_shortwave, longwave));
    return a.converged && b.converged;
}

// What one sample of leaf area w and sunlit fraction p adds to its owner's
// emission (eps sigma T^4 of each side, weighted by its chance); the owner's
// instance radiates emitted / area / pi.
VORN_HD inline void add_turbid_leaf_emission(double& emitted, double& area, double es, float w, float p, float ts,
                                             float td) {
    const double wd = w, pd = p, tsd = ts, tdd = td;
    emitted += wd * es * ((1.0 - pd) * tdd * tdd * tdd * tdd + pd * tsd * tsd * tsd * tsd);
    area += wd;
}
VORN_HD inline float turbid_instance_radiance(double emitted, double area) {
    return area > 0.0 ? static_cast<float>(emitted / area * kTurbidInvPi) : 0.0f;
}

}  // namespace vorn
