// One leaf of a Turbid static-physiology sample, as the host stage and the
// device stages solve it (physics/subset/turbid_physiology_sample.glsl):
// here over a request's owner.
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/leaf_physiology.h"
#include "core/processes/static_physiology_request.h"

namespace vorn {

namespace physics {
#include "core/physics/subset/turbid_physiology_sample.glsl"
}  // namespace physics

using physics::TurbidPhysiologyEnvironment;

VORN_HD inline physics::LeafPhysiologyInput turbid_leaf_physiology_input(const StaticPhysiologyOwner& o,
                                                                         const TurbidPhysiologyEnvironment& e,
                                                                         float apar, float temperature,
                                                                         int32_t max_iterations, float tolerance) {
    const physics::TurbidPhysiologyLeaf leaf{o.vcmax25,        o.jmax25, o.rd25, o.ball_berry_slope, o.ball_berry_intercept,
                                             o.quantum_yield, o.fluorescent != 0, o.formulation};
    return physics::turbid_leaf_physiology_input(leaf, e, apar, temperature, max_iterations, tolerance);
}

// The request's iteration bound as the solver's signed count.
inline int32_t turbid_physiology_iterations(uint32_t max_iterations) {
    return max_iterations > 2147483647u ? 2147483647 : static_cast<int32_t>(max_iterations);
}

}  // namespace vorn
