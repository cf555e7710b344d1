// One leaf-area sample of the Turbid energy-balance stage, as the host stage
// and the device stages compute it (physics/subset/turbid_energy_balance_sample.glsl):
// here over a request's owner parameters.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/constants.h"
#include "core/physics/hd.h"
#include "core/physics/leaf_physiology.h"
#include "core/processes/turbid_energy_balance_request.h"

namespace vorn {

namespace physics {
#include "core/physics/subset/turbid_energy_balance_sample.glsl"
}  // namespace physics

using physics::kTurbidDefaultEmissivity;
using physics::kTurbidInvPi;
using physics::TurbidEnergyBalanceAir;
using physics::TurbidEnergyBalanceSampleStep;
using physics::TurbidLeafTerms;
using physics::add_turbid_leaf_emission;
using physics::turbid_background_radiance;
using physics::turbid_coldest_key_start;
using physics::turbid_coldest_sample_key;
using physics::turbid_instance_radiance;
using physics::turbid_key_temperature;

// Lets the energy-balance sample equations, included from the shared GLSL source into the physics
// namespace, be called with a request's owner parameters. Each wrapper first packs six of the
// owner's fields into the leaf record and then forwards its other arguments unchanged, so the host
// adds no arithmetic of its own. The packing is positional and must follow the record's field
// order, because swapped floats would still compile. The active flag is not passed on, so a caller
// has to skip idle owners itself.
VORN_HD inline physics::TurbidEnergyBalanceLeaf turbid_energy_balance_leaf(const TurbidEnergyBalanceOwnerParameters& o) {
    return {o.emissivity,         o.sidedness,   o.sensible_derivative,
            o.latent_coefficient, o.ground_heat, o.ground_heat_fraction};
}

VORN_HD inline float turbid_absorbed_longwave(const TurbidEnergyBalanceOwnerParameters& o, float top, float bottom) {
    return physics::turbid_absorbed_longwave(turbid_energy_balance_leaf(o), top, bottom);
}

// Works on one temperature and one absorbed longwave value, so the sunlit and shaded sides each
// need their own call.
VORN_HD inline TurbidLeafTerms turbid_leaf_terms(const TurbidEnergyBalanceOwnerParameters& o,
                                                 const TurbidEnergyBalanceAir& air, float temperature, float longwave) {
    return physics::turbid_leaf_terms(turbid_energy_balance_leaf(o), air, temperature, longwave);
}

// Advances both sides together from one shared longwave value; only the shortwave differs between
// them. The run of float arguments gives no type check on their order: damping, the two
// temperatures, the two shortwaves, then longwave.
VORN_HD inline TurbidEnergyBalanceSampleStep turbid_energy_balance_step(const TurbidEnergyBalanceOwnerParameters& o,
                                                                        const TurbidEnergyBalanceAir& air,
                                                                        float damping, float sunlit, float shaded,
                                                                        float sunlit_shortwave,
                                                                        float shaded_shortwave, float longwave) {
    return physics::turbid_energy_balance_step(turbid_energy_balance_leaf(o), air, damping, sunlit, shaded,
                                               sunlit_shortwave, shaded_shortwave, longwave);
}

// Takes the inputs of the step except damping, so the answer cannot depend on how strongly the
// steps are damped.
VORN_HD inline bool turbid_energy_balance_settled(const TurbidEnergyBalanceOwnerParameters& o,
                                                  const TurbidEnergyBalanceAir& air, float sunlit, float shaded,
                                                  float sunlit_shortwave, float shaded_shortwave, float longwave) {
    return physics::turbid_energy_balance_settled(turbid_energy_balance_leaf(o), air, sunlit, shaded,
                                                  sunlit_shortwave, shaded_shortwave, longwave);
}

}  // namespace vorn
