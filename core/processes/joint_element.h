// One element of the joint thermo-physiology solve (sources, absorbed
// longwave, the face solve, residuals and blended values), written once for
// the host solve and the device solves in physics/subset/joint_element.glsl.
#pragma once

#include "core/physics/hd.h"
#include "core/physics/leaf_physiology.h"
#include "core/physics/subset.h"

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

}  // namespace vorn
