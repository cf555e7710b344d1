// Four-component classification of an orthographic sensor's pixels: the
// sample ray, the class of a hit and the pixel's label, in the common subset
// of C++ and GLSL (subset/four_component.glsl).
#pragma once

#include <stdint.h>

#include "core/physics/camera.h"
#include "core/physics/hd.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/four_component.glsl"

}  // namespace vorn::physics
