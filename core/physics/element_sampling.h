// Sampling of scene elements (world triangles), shared with the shaders
// (subset/element_sampling.glsl).
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/splitmix64.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/element_sampling.glsl"

}  // namespace vorn::physics
