// Local shading frame at a surface point; its bitangent and the small
// direction functions that the surface models share are in the common subset
// of C++ and GLSL (subset/shading_frame.glsl). Local +z is the side of the
// frame's normal.
#pragma once

#include <math.h>

#include "core/physics/constants.h"
#include "core/physics/hd.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/shading_frame.glsl"

struct ShadingFrame {
    Vec3 t, b, n;

    // n must be a unit vector.
    VORN_HD static ShadingFrame from_normal(Vec3 n) {
        ShadingFrame f;
        f.n = n;
        f.b = shading_frame_bitangent(n);
        f.t = cross(f.b, n);
        return f;
    }

    VORN_HD Vec3 to_local(Vec3 v) const { return {dot(v, t), dot(v, b), dot(v, n)}; }
    VORN_HD Vec3 to_world(Vec3 v) const { return t * v.x + b * v.y + n * v.z; }
};

VORN_HD inline ShadingFrame shading_frame(Vec3 n) { return ShadingFrame::from_normal(n); }

}  // namespace vorn::physics
