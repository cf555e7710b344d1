// A microwave ray's path through the scene (subset/microwave_path_loop.glsl),
// the text the Vulkan shader runs too. The caller defines a context type and
// the hooks the file lists, in the context's namespace.
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/microwave_surface.h"
#include "core/physics/ray_offset.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/microwave_path_loop.glsl"

}  // namespace vorn::physics

namespace vorn::transport {

using physics::kMicrowaveSurfaceBlack;
using physics::kMicrowaveSurfaceResponds;
using physics::kMicrowaveRayTfar;
using physics::kMicrowaveRayTnear;
using physics::kMicrowaveSurfaceUnmodelled;
using physics::microwave_backscatter_path;
using physics::microwave_passive_path;
using physics::MicrowavePathHit;

}  // namespace vorn::transport
