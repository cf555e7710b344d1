// Reflectance, transmittance and absorptance of the leaf at a collision in
// turbid vegetation, made consistent (each in [0, 1], summing to 1) from what
// the leaf material's closure reports.
#pragma once

#include <math.h>

#include "core/physics/hd.h"

namespace vorn::physics {

struct LeafCollisionOptics {
    float R, T, A;  // all NaN when the leaf has no valid closure
};

// `reflectance` is the closure's reflectance of the side that was hit; the
// transmittance is capped by what the reflectance leaves.
VORN_HD inline LeafCollisionOptics leaf_collision_optics(bool valid, float reflectance, float transmittance) {
    if (!valid) return {NAN, NAN, NAN};
    const float r = fminf(fmaxf(reflectance, 0.0f), 1.0f);
    const float t = fminf(fmaxf(transmittance, 0.0f), 1.0f - r);
    return {r, t, fmaxf(0.0f, 1.0f - r - t)};
}

}  // namespace vorn::physics
