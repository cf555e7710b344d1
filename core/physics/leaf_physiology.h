// The per-leaf model of the plant processes (capacity and Scope
// formulations, the leaf energy balance alone, leaf temperature solved with
// the physiology), written once for the host, the CUDA kernels and the
// shaders in subset/leaf_physiology.glsl.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

#include "core/physics/subset/leaf_physiology.glsl"

static_assert(kAirVolumetricHeat == 1231.125f, "rho c_p folds to the float product, as the shaders fold it");

}  // namespace vorn::physics
