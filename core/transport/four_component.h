// Four-component classification of one pixel of an orthographic sensor:
// each jittered ray's first surface is terrain or vegetation, sunlit or
// shaded. A step over the tracer of backward_path.h, for host and device.
#pragma once

#include <stdint.h>

#include "core/physics/camera.h"
#include "core/physics/four_component.h"
#include "core/physics/hd.h"
#include "core/physics/pcg32.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/vec3.h"
#include "core/transport/early_stop.h"
#include "core/transport/path_constants.h"
#include "core/transport/surface_hit.h"

namespace vorn::transport {

struct FourComponentScene {
    physics::CameraModel camera;  // xform, width, height and the orthographic extents are read
    physics::Vec3 sun{0.0f, 0.0f, 0.0f};  // unit, towards the sun; zero when there is none
    int32_t repetitions = 0;
    float cell_x = 0.0f, cell_y = 0.0f;
    float top_z = 0.0f;
    int32_t terrain_instance = -1;
    int32_t samples = 0;
};

// Label (0 nothing, 1 sunlit terrain, 2 sunlit vegetation, 3 shaded terrain,
// 4 shaded vegetation) and the fraction of the requested samples in each
// of the four classes. Seeded from the pixel alone. A stop leaves the pixel
// unfinished.
template <class Tracer, class Stop = NeverStop>
VORN_HD void classify_four_component_pixel(const FourComponentScene& k, const Tracer& tracer, int x, int y,
                                           uint8_t& label, float fractions[4], const Stop& stop = Stop{}) {
    const uint64_t pixel =
        static_cast<uint64_t>(y) * static_cast<uint64_t>(k.camera.width) + static_cast<uint64_t>(x);
    physics::Pcg32 rng;
    rng.seed(pixel, physics::kFourComponentSequence);
    int32_t counts[4] = {0, 0, 0, 0};
    int32_t hits = 0;
    const bool periodic = k.repetitions > 0 && k.cell_x > 0.0f && k.cell_y > 0.0f;
    for (int32_t s = 0; s < k.samples; ++s) {
        if (stop()) return;
        const float jx = rng.next_float();
        const float jy = rng.next_float();
        physics::Vec3 origin, d;
        if (!physics::four_component_ray(k.camera, x, y, jx, jy, origin, d)) continue;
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
        ++counts[physics::four_component_class(terrain, shaded)];
        ++hits;
    }
    label = static_cast<uint8_t>(physics::four_component_label(counts[0], counts[1], counts[2], counts[3], hits));
    for (int c = 0; c < 4; ++c) fractions[c] = physics::four_component_fraction(counts[c], hits, k.samples);
}

}  // namespace vorn::transport
