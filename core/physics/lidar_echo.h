// The LiDAR equation for the echoes a beam sample records: what a receiver of
// area A at range r collects from a reflecting surface and from a slab of
// backscattering volume. Single precision, in the order every backend
// evaluates them; the formulas are shared with the Vulkan shaders.
#pragma once

#include <stdint.h>

#include "core/physics/bsdf.h"
#include "core/physics/constants.h"
#include "core/physics/hd.h"
#include "core/physics/shading_frame.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/lidar_echo.glsl"

}  // namespace vorn::physics
