// Which way a ray crosses a medium boundary; the rule is in the common subset
// of C++ and GLSL (subset/boundary_crossing.glsl).
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/boundary_crossing.glsl"

}  // namespace vorn::physics
