// The leaf-area weighted moments of a Turbid state's fields per owner, and
// the weighted-reduction test's sums, written once for the host aggregation
// and device reductions in subset/turbid_reduction.glsl.
#pragma once

#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

#include "core/physics/subset/turbid_reduction.glsl"

}  // namespace vorn::physics
