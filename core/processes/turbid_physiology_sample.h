// One leaf of a Turbid static-physiology sample, as the host stage and the
// CUDA stage kernel both solve it: the owner's leaf parameters and
// environment, the side's absorbed PAR and leaf temperature.
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/leaf_physiology.h"
#include "core/processes/static_physiology_request.h"

namespace vorn {

// The owner's five environment values.
struct TurbidPhysiologyEnvironment {
    float co2;
    float relative_humidity;
    float pressure;
    float oxygen;
    float vapor_pressure;
};

// Without fluorescence the leaf's quantum yield is 0, so is its phi_f.
VORN_HD inline physics::LeafPhysiologyInput turbid_leaf_physiology_input(const StaticPhysiologyOwner& o,
                                                                         const TurbidPhysiologyEnvironment& e,
                                                                         float apar, float temperature,
                                                                         int32_t max_iterations, float tolerance) {
    physics::LeafPhysiologyInput in{};
    in.apar = apar;
    in.temperature = temperature;
    in.co2 = e.co2;
    in.relative_humidity = e.relative_humidity;
    in.vcmax25 = o.vcmax25;
    in.jmax25 = o.jmax25;
    in.rd25 = o.rd25;
    in.ball_berry_slope = o.ball_berry_slope;
    in.ball_berry_intercept = o.ball_berry_intercept;
    in.quantum_yield = o.fluorescent ? o.quantum_yield : 0.0f;
    in.max_iterations = max_iterations;
    in.tolerance = tolerance;
    in.formulation = o.formulation;
    in.pressure = e.pressure;
    in.oxygen = e.oxygen;
    in.vapor_pressure = e.vapor_pressure;
    return in;
}

// The request's iteration bound as the solver's signed count.
inline int32_t turbid_physiology_iterations(uint32_t max_iterations) {
    return max_iterations > 2147483647u ? 2147483647 : static_cast<int32_t>(max_iterations);
}

}  // namespace vorn
