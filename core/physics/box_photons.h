// Launch points of photons entering the scene's bounding box or a periodic
// tile, the source a photon is emitted from, and the index of a regular-grid
// cell, in the common subset of C++ and GLSL (subset/photon_launch.glsl).
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/pcg32.h"
#include "core/physics/shading_frame.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/photon_launch.glsl"

}  // namespace vorn::physics
