// The arithmetic of one Turbid leaf candidate (Sobol values and their
// scramble, position, closed-boundary step, de Wit leaf normal), written
// once for the host generator and device generators in
// subset/turbid_candidate.glsl; core/turbid/candidate.h builds candidates
// from it.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/turbid_candidate.glsl"

}  // namespace vorn::physics
