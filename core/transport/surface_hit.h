// The surface record of a closest-hit query, as every tracer fills it.
#pragma once

#include <stdint.h>

#include "core/capabilities/scene/scene_geometry.h"
#include "core/physics/vec3.h"

namespace vorn::transport {

struct SurfaceHit {
    float t;                          // t_far on a miss
    physics::Vec3 position;
    physics::Vec3 normal;             // unit shading normal, (0, 0, 1) on a miss
    physics::Vec3 geometric_normal;   // unit, facing the incoming ray; (0, 0, 1) on a miss
    scene::Float2 texcoord;
    physics::Vec3 grad_u, grad_v;     // world gradients of u and v in the triangle's plane
    int32_t material;                 // -1 on a miss
    int32_t primitive;                // triangle within the mesh, -1 on a miss
    int32_t global_primitive;
    int32_t instance;
    uint8_t hit;
    uint8_t back_face;                // arrived against the winding normal (B - A) x (C - A)
    uint8_t has_texcoord;
};

}  // namespace vorn::transport
