// The per-leaf model of the plant processes (capacity and Scope
// formulations, the leaf energy balance alone, leaf temperature solved with
// the physiology), written once for the host, the CUDA kernels and the
// shaders in subset/leaf_physiology.glsl. The solvers' iterations ask the
// hook leaf_solve_stopped(), defined here as the host run's stop question
// (early_stop.h): a stopped host run's solves end early and are discarded.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/early_stop.h"
#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

VORN_HD inline bool leaf_solve_stopped() { return host_run_stopped(); }

#include "core/physics/subset/leaf_physiology.glsl"

static_assert(kAirVolumetricHeat == 1231.125f, "rho c_p folds to the float product, as the shaders fold it");
static_assert(kScopeVcmaxArrhenius == kVcmaxActivation / kGasConstantAtReference &&
                  kScopeRespirationArrhenius == kRespirationActivation / kGasConstantAtReference &&
                  kScopeGammaStarArrhenius == kGammaStarActivation / kGasConstantAtReference &&
                  kScopeKoArrhenius == kKoActivation / kGasConstantAtReference &&
                  kScopeKcArrhenius == kKcActivation / kGasConstantAtReference,
              "the Arrhenius slopes are the float quotients of their constants");

}  // namespace vorn::physics
