// The closest surface along a microwave ray through the walls of a
// repetitive scene (subset/microwave_tile_trace.glsl), the text the Vulkan
// shader runs too, over the scene query of a run: `Hooks` has
//   bool microwave_scene_hit(Vec3 o, Vec3 d, float t_near, float t_far, bool count, MicrowavePathHit& hit,
//                            float& t, MicrowaveFaceSet& faces) const;
//   bool microwave_hull_face(const MicrowavePathHit& hit) const;
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"
#include "core/transport/microwave_path.h"

namespace vorn::transport {

namespace microwave_path_steps {

template <class Hooks>
struct MicrowaveTileSteps : Hooks {
    using Hooks::microwave_hull_face;
    using Hooks::microwave_scene_hit;

#include "core/transport/subset/microwave_tile_trace.glsl"
};
}  // namespace microwave_path_steps

// The surface a ray meets first in a scene that repeats its tile
// [0, cell_x] x [0, cell_y] (top_z its highest point) for up to
// `repetitions` wall crossings, on the ray's own line; `distance` the length
// along the ray to it (the text's microwave_tile_trace).
template <class Hooks>
VORN_HD bool microwave_tile_trace(const Hooks& hooks, physics::Vec3 o, physics::Vec3 d, int32_t repetitions,
                                  float cell_x, float cell_y, float top_z, MicrowavePathHit& hit, float& distance) {
    return microwave_path_steps::MicrowaveTileSteps<Hooks>{hooks}.microwave_tile_trace(o, d, repetitions, cell_x,
                                                                                      cell_y, top_z, hit, distance);
}

}  // namespace vorn::transport
