// What a Turbid owner of the joint solve absorbs of a domain pass, written
// once for the host solve and the device reductions in
// physics/subset/joint_owner_longwave.glsl.
#pragma once

#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn {

namespace physics {
#include "core/physics/subset/joint_owner_longwave.glsl"
}  // namespace physics

using physics::JointOwnerLongwave;
using physics::add_joint_owner_longwave;
using physics::joint_owner_absorbed_longwave;

}  // namespace vorn
