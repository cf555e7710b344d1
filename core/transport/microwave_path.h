// A microwave ray's path through the scene (subset/microwave_path_loop.glsl),
// the text the Vulkan shader runs too, over the hooks of a run: `Hooks` has
// the members the text calls (their contract is at the top of the text)
//   bool microwave_path_trace(Vec3 o, Vec3 d, MicrowavePathHit& hit) const;
//   float microwave_path_background() const;
//   int32_t microwave_path_emission(const MicrowavePathHit& hit, float c, MicrowaveRow& row) const;
//   bool microwave_path_backscatter(const MicrowavePathHit& hit, float c, MicrowaveRow& row) const;
//   bool microwave_path_coherent_reflectivity(const MicrowavePathHit& hit, float c, MicrowaveRow& gamma) const;
//   bool microwave_path_vegetation(int32_t surface, MicrowaveVegetation& veg) const;
//   bool microwave_path_reflection(const MicrowavePathHit& hit, float c, MicrowaveMueller& m) const;
//   bool microwave_path_surface_table(const MicrowavePathHit& hit, MicrowaveVegetation& table) const;
//   float microwave_path_lut(int32_t key, int32_t table, int32_t index) const;
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/microwave_surface.h"
#include "core/physics/pcg32.h"
#include "core/physics/ray_offset.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::transport {

// The path's records and the text over the run's hooks, in a namespace that
// sees the physics subset.
namespace microwave_path_steps {
using namespace ::vorn::physics;
#include "core/transport/subset/microwave_path_records.glsl"

// The text's hooks are the members of `Hooks`; the using-declarations make
// them visible to the text's calls from inside this template.
template <class Hooks>
struct MicrowavePathSteps : Hooks {
    using Hooks::microwave_path_backscatter;
    using Hooks::microwave_path_background;
    using Hooks::microwave_path_coherent_reflectivity;
    using Hooks::microwave_path_emission;
    using Hooks::microwave_path_lut;
    using Hooks::microwave_path_reflection;
    using Hooks::microwave_path_surface_table;
    using Hooks::microwave_path_trace;
    using Hooks::microwave_path_vegetation;

#include "core/transport/subset/microwave_path_loop.glsl"
};
}  // namespace microwave_path_steps

using microwave_path_steps::kMicrowaveRayTfar;
using microwave_path_steps::kMicrowaveRayTnear;
using microwave_path_steps::kMicrowaveSurfaceBlack;
using microwave_path_steps::kMicrowaveSurfaceResponds;
using microwave_path_steps::kMicrowaveSurfaceUnmodelled;
using microwave_path_steps::microwave_faces_add;
using microwave_path_steps::MicrowaveFaceSet;
using microwave_path_steps::MicrowavePathHit;
using microwave_path_steps::MicrowaveRng;
using physics::MicrowaveMueller;
using physics::MicrowaveRow;
using physics::MicrowaveVegetation;

// The Stokes vector [T_H, T_V, U, V] along a ray in the frame of h0 (the
// text's microwave_passive_path).
template <class Hooks>
VORN_HD MicrowaveRow microwave_passive_path(const Hooks& hooks, physics::Vec3 o, physics::Vec3 d, physics::Vec3 h0,
                                           int32_t max_depth, float air_temperature, float atmosphere_tau,
                                           MicrowaveRng& rng) {
    return microwave_path_steps::MicrowavePathSteps<Hooks>{hooks}.microwave_passive_path(
        o, d, h0, max_depth, air_temperature, atmosphere_tau, rng);
}

// [sigma HH, HV, VH, VV] along a ray (the text's microwave_backscatter_path).
template <class Hooks>
VORN_HD MicrowaveRow microwave_backscatter_path(const Hooks& hooks, physics::Vec3 o, physics::Vec3 d,
                                               int32_t max_depth) {
    return microwave_path_steps::MicrowavePathSteps<Hooks>{hooks}.microwave_backscatter_path(o, d, max_depth);
}

}  // namespace vorn::transport
