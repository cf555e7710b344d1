// The per-sample arithmetic of a Turbid radiation state and its per-owner
// band means (subset/turbid_radiation_sample.glsl), for the host stage and
// the CUDA assembly.
#pragma once

#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

#include "core/physics/subset/turbid_radiation_sample.glsl"

}  // namespace vorn::physics
