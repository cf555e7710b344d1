// Where a ray leaving a surface starts: off the surface towards the side it
// leaves to, by a few float steps that scale with each coordinate.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "core/physics/hd.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

VORN_HD inline Vec3 offset_ray_origin(Vec3 position, Vec3 normal, Vec3 direction) {
    const float nd = dot(normal, direction);
    if (nd < 0.0f || isnan(nd)) normal = -1.0f * normal;
    float p[3] = {position.x, position.y, position.z};
    const float n[3] = {normal.x, normal.y, normal.z};
    for (int i = 0; i < 3; ++i) {
        if (fabsf(p[i]) < 1.0f / 32.0f) {
            p[i] = p[i] + n[i] * (1.0f / 65536.0f);
        } else {
            // Steps in the float's bit pattern: the same relative offset at
            // every magnitude.
            const auto k = static_cast<int32_t>(256.0f * n[i]);
            int32_t bits;
            memcpy(&bits, &p[i], sizeof bits);
            bits = p[i] >= 0.0f ? bits + k : bits - k;
            memcpy(&p[i], &bits, sizeof bits);
        }
    }
    return {p[0], p[1], p[2]};
}

}  // namespace vorn::physics
