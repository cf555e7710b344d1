// A microwave ray's path through the scene (subset/microwave_path_loop.glsl),
// the text the Vulkan shader runs too, over the hooks of a run: `Hooks` has
// the members
//   bool trace(Vec3 o, Vec3 d, MicrowavePathHit& hit) const;
//   float background() const;
//   int32_t emission(const MicrowavePathHit& hit, float c, MicrowaveRow& row) const;
//   bool backscatter(const MicrowavePathHit& hit, float c, MicrowaveRow& row) const;
// as the text's hooks microwave_path_trace, _background, _emission and
// _backscatter describe them.
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/microwave_surface.h"
#include "core/physics/ray_offset.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::transport {

using physics::kMicrowaveRayTfar;
using physics::kMicrowaveRayTnear;
using physics::kMicrowaveSurfaceBlack;
using physics::kMicrowaveSurfaceResponds;
using physics::kMicrowaveSurfaceUnmodelled;
using physics::MicrowavePathHit;
using physics::MicrowaveRow;

// The hooks of the path's text: the run's own.
namespace microwave_path_steps {
using namespace ::vorn::physics;
template <class Hooks>
struct MicrowavePathSteps {
    const Hooks& hooks;

    VORN_HD bool microwave_path_trace(Vec3 o, Vec3 d, MicrowavePathHit& hit) const { return hooks.trace(o, d, hit); }
    VORN_HD float microwave_path_background() const { return hooks.background(); }
    VORN_HD int32_t microwave_path_emission(const MicrowavePathHit& hit, float c, MicrowaveRow& row) const {
        return hooks.emission(hit, c, row);
    }
    VORN_HD bool microwave_path_backscatter(const MicrowavePathHit& hit, float c, MicrowaveRow& row) const {
        return hooks.backscatter(hit, c, row);
    }

#include "core/transport/subset/microwave_path_loop.glsl"
};
}  // namespace microwave_path_steps

// [T_H, T_V, reflectivity product H, V] along a ray (the text's microwave_passive_path).
template <class Hooks>
VORN_HD MicrowaveRow microwave_passive_path(const Hooks& hooks, physics::Vec3 o, physics::Vec3 d, int32_t max_depth,
                                           float air_temperature, float atmosphere_tau) {
    return microwave_path_steps::MicrowavePathSteps<Hooks>{hooks}.microwave_passive_path(o, d, max_depth,
                                                                                         air_temperature,
                                                                                         atmosphere_tau);
}

// [sigma HH, HV, VH, VV] of the first surface along a ray (the text's microwave_backscatter_path).
template <class Hooks>
VORN_HD MicrowaveRow microwave_backscatter_path(const Hooks& hooks, physics::Vec3 o, physics::Vec3 d,
                                               int32_t max_depth) {
    return microwave_path_steps::MicrowavePathSteps<Hooks>{hooks}.microwave_backscatter_path(o, d, max_depth);
}

}  // namespace vorn::transport
