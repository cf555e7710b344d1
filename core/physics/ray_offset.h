// Where a ray leaving a surface starts; the formula is in the common subset
// of C++ and GLSL (subset/ray_offset.glsl).
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/ray_offset.glsl"

}  // namespace vorn::physics
