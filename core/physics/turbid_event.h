// What a ray meets next in a scene with optical media and periodic walls: an
// opaque surface, a medium boundary, a cell wall, a collision inside the
// media it travels through, or nothing (escape). The caller traces the ray
// and looks up the wall; this decides between them and samples the collision.
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/medium_free_path.h"
#include "core/physics/pcg32.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/subset.h"

namespace vorn::physics {

// The kinds, the choice and its rule, shared with the shaders.
#include "core/physics/subset/turbid_event.glsl"

// The next event along a ray inside the n (at most kMaxOverlappingMedia)
// media whose extinctions along the ray are `sigma`; n = 0 outside every
// medium.
VORN_HD inline TurbidEventChoice classify_turbid_event(const float* sigma, int n, bool hit, float hit_t,
                                                       bool boundary_hit, PeriodicWall wall, bool crossings_left,
                                                       Pcg32& rng) {
    MediumExtinctions m;
    m.count = n < kMaxOverlappingMedia ? n : kMaxOverlappingMedia;
    for (int k = 0; k < m.count; ++k) m.sigma[k] = sigma[k];
    return classify_turbid_event_of(m, hit, hit_t, boundary_hit, wall, crossings_left, rng.state, rng.increment);
}

}  // namespace vorn::physics
