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

namespace vorn::physics {

enum TurbidEventKind : uint8_t {
    kTurbidEscape = 0,
    kTurbidOpaqueSurface = 1,
    kTurbidMediumBoundary = 2,
    kTurbidPeriodicWall = 3,
    kTurbidCollision = 4,
};

inline constexpr float kEscapeDistance = 1e16f;
struct TurbidEventChoice {
    uint8_t kind;      // TurbidEventKind
    float distance;    // to the event, kEscapeDistance for an escape
    int32_t position;  // collision: list position of the interacting medium, else -1
};

// The next event along a ray inside the n media whose extinctions along the
// ray are `sigma` (n = 0 outside every medium). With media, one number draws
// the free path and, when it ends before the surface or wall, a second one
// the interacting medium.
VORN_HD inline TurbidEventChoice classify_turbid_event(const float* sigma, int n, bool hit, float hit_t,
                                                       bool boundary_hit, PeriodicWall wall, bool crossings_left,
                                                       Pcg32& rng) {
    TurbidEventChoice event{kTurbidEscape, kEscapeDistance, -1};
    if (periodic_wall_first(wall, crossings_left, hit, hit_t, boundary_hit)) {
        event = {kTurbidPeriodicWall, wall.distance, -1};
    } else if (hit) {
        event = {boundary_hit ? kTurbidMediumBoundary : kTurbidOpaqueSurface, hit_t, -1};
    }
    if (n >= 1) {
        const MediumFreePath path = sample_medium_free_path(sigma, n, rng.next_float(), 0.0f);
        if (path.sigma_total > 0.0f && is_valid_free_path(path.distance, event.distance)) {
            const int32_t position = select_interacting_medium(sigma, n, path.sigma_total, rng.next_float());
            if (position < 0) return {kTurbidEscape, kEscapeDistance, -1};
            return {kTurbidCollision, path.distance, position};
        }
    }
    return event;
}

}  // namespace vorn::physics
