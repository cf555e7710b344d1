// SplitMix64's finaliser, shared with the shaders (subset/splitmix64.glsl).
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

#include "core/physics/subset/splitmix64.glsl"

}  // namespace vorn::physics
