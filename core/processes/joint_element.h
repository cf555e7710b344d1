// One element of the joint thermo-physiology solve (sources, absorbed
// longwave, the face solve, residuals and blended values), written once for
// the host solve and the device solves in physics/subset/joint_element.glsl.
#pragma once

#include "core/physics/hd.h"
#include "core/physics/leaf_physiology.h"
#include "core/physics/subset.h"
#include "core/processes/joint_request.h"

namespace vorn {

namespace physics {
#include "core/physics/subset/joint_element.glsl"
}  // namespace physics

using physics::JointElementParameters;
using physics::JointElementResiduals;
using physics::JointElementValues;
using physics::JointFaceSolution;
using physics::JointMicroclimate;
using physics::add_joint_terrain_longwave;
using physics::joint_blend_fourth_power;
using physics::joint_effective_temperature;
using physics::joint_element_residuals;
using physics::joint_element_values;
using physics::joint_instance_radiance;
using physics::joint_nan_max;
using physics::joint_solve_face;
using physics::joint_surface_absorbed_longwave;
using physics::joint_terrain_absorbed_longwave;

// Element i of a request as its face solves read it.
inline JointElementParameters joint_element_parameters(const JointThermoPhysiologyRequest& q, std::size_t i) {
    JointElementParameters e{};
    e.emissivity = q.emissivity[i];
    e.sidedness = q.sidedness[i];
    e.sensible_derivative = q.sensible_derivative[i];
    e.latent_coefficient = q.latent_coefficient[i];
    e.ground_heat = q.ground_heat[i];
    e.ground_heat_fraction = q.ground_heat_fraction[i];
    e.leaf_width = q.leaf_width[i];
    e.stomata_sides = q.stomata_sides[i];
    e.aerodynamic_resistance = q.aerodynamic_resistance[i];
    e.vcmax25 = q.vcmax25[i];
    e.jmax25 = q.jmax25[i];
    e.rd25 = q.rd25[i];
    e.ball_berry_slope = q.ball_berry_slope[i];
    e.ball_berry_intercept = q.ball_berry_intercept[i];
    e.quantum_yield = q.quantum_yield[i];
    e.formulation = q.formulation[i];
    e.farquhar = q.elements[i].farquhar();
    return e;
}

inline JointMicroclimate joint_microclimate(const JointThermoPhysiologyRequest& q) {
    return {q.air_temperature, q.co2, q.relative_humidity, q.vapor_pressure,
            q.pressure,        q.oxygen, q.wind_speed,     q.damping};
}

}  // namespace vorn
