// Four-component classification of one pixel of an orthographic sensor:
// each jittered ray's first surface is terrain or vegetation, sunlit or
// shaded. A step over the tracer of backward_path.h, for host and device.
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/pcg32.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/vec3.h"
#include "core/transport/path_constants.h"
#include "core/transport/surface_hit.h"

namespace vorn::transport {

struct FourComponentScene {
    float xform[16] = {};  // camera to world, row-major, translation in the last column
    int32_t width = 0, height = 0;
    float ortho_w = 0.0f, ortho_h = 0.0f;
    physics::Vec3 sun{0.0f, 0.0f, 0.0f};  // unit, towards the sun; zero when there is none
    int32_t repetitions = 0;
    float cell_x = 0.0f, cell_y = 0.0f;
    float top_z = 0.0f;
    int32_t terrain_instance = -1;
    int32_t samples = 0;
};

// Label (0 nothing, 1 sunlit terrain, 2 sunlit vegetation, 3 shaded terrain,
// 4 shaded vegetation) and the fraction of the requested samples in each
// of the four classes. Seeded from the pixel alone.
template <class Tracer>
VORN_HD void classify_four_component_pixel(const FourComponentScene& k, const Tracer& tracer, int x, int y,
                                           uint8_t& label, float fractions[4]) {
    const uint64_t pixel = static_cast<uint64_t>(y) * static_cast<uint64_t>(k.width) + static_cast<uint64_t>(x);
    physics::Pcg32 rng;
    rng.seed(pixel, 1ull);
    const float* m = k.xform;
    int32_t counts[4] = {0, 0, 0, 0};
    int32_t hits = 0;
    const bool periodic = k.repetitions > 0 && k.cell_x > 0.0f && k.cell_y > 0.0f;
    for (int32_t s = 0; s < k.samples; ++s) {
        const float jx = rng.next_float();
        const float jy = rng.next_float();
        const float u = ((jx + static_cast<float>(x)) / static_cast<float>(k.width) - 0.5f) * k.ortho_w;
        const float v = ((jy + static_cast<float>(y)) / static_cast<float>(k.height) - 0.5f) * k.ortho_h;
        physics::Vec3 origin{m[0] * u + m[1] * v + m[3], m[4] * u + m[5] * v + m[7], m[8] * u + m[9] * v + m[11]};
        physics::Vec3 d{-m[2], -m[6], -m[10]};
        const float l2 = physics::length_squared(d);
        if (!(l2 > 0.0f)) continue;
        d = physics::normalize(d);
        if (!(physics::length_squared(d) > 0.5f)) continue;  // a degenerate matrix
        if (periodic) origin = physics::periodic_entry(origin, d, k.top_z, k.cell_x, k.cell_y);
        const SurfaceHit hit = tracer.closest_hit(origin, d, kClosestHitTnear, kClosestHitTfar);
        if (!hit.hit) continue;
        const bool terrain = k.terrain_instance >= 0 && hit.instance == k.terrain_instance;
        // Without a sun everything is in the shade.
        bool shaded = physics::length_squared(k.sun) == 0.0f;
        if (!shaded) {
            const physics::Vec3 o = tracer.offset_origin(hit.position, hit.geometric_normal, k.sun);
            shaded = tracer.sun_occluded(o, k.sun, kSunShadowRayExtent);
        }
        ++counts[(terrain ? 0 : 1) + (shaded ? 2 : 0)];
        ++hits;
    }
    label = 0;
    for (int c = 0; c < 4; ++c) fractions[c] = 0.0f;
    if (hits == 0) return;
    int best = 0;
    for (int c = 1; c < 4; ++c) {
        if (counts[c] > counts[best]) best = c;
    }
    label = static_cast<uint8_t>(1 + best);
    for (int c = 0; c < 4; ++c) fractions[c] = static_cast<float>(counts[c]) / static_cast<float>(k.samples);
}

}  // namespace vorn::transport
