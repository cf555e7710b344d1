// Reflectance, transmittance and absorptance of the leaf at a collision in
// turbid vegetation, made consistent (each in [0, 1], summing to 1) from what
// the leaf material's closure reports.
#pragma once

#include <math.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

// The record (all NaN when the leaf has no valid closure) and the rule,
// shared with the shaders.
#include "core/physics/subset/leaf_collision_optics.glsl"

}  // namespace vorn::physics
