// The bodies of the microwave ray-generation programs: one launch index per
// pixel of the sensor image, `spp` camera rays jittered within the pixel by
// the pixel's own PCG32 stream (the pixel stops early when its launch is
// stopped).
//
// Passive: the brightness temperature per polarisation (H, V) seen along the
// ray, along the path the Vulkan run traces too (core/transport/
// microwave_path.h). A soil or trunk surface adds its emission (the module's
// soil and wood models, core/physics/microwave_surface.h, at the cosine the
// ray meets it) and reflects the rest specularly, with its rough (soil) or
// smooth (trunk) reflectivity, for up to max_depth surfaces; a ray that
// leaves the scene sees the sky: the background the miss record carries
// (2.725 K) through an atmosphere of nadir optical depth atm_tau at the air
// temperature. A surface without a soil or trunk material emits as a black
// body at the air temperature. The sensor sits in the scene's air: its own
// path is not attenuated. In a repetitive scene every ray goes on through
// the tile's walls (core/transport/microwave_tile_trace.h).
//
// Active: the monostatic backscatter coefficients [HH, HV, VH, VV] of the
// first surface (soil: the module's rough-soil model at the cosine of
// incidence; other surfaces and misses: 0), single bounce.
//
// Channels: passive 1 = (H + V) / 2, 2 = H, V, 4 = the modified Stokes
// vector H, V, U = 0, V = 0; active 1 = HH + HV + VH + VV, else HH, HV, VH,
// VV in that order; channels past those are 0.
#pragma once

#include <stdint.h>

#include "backends/optix/programs/device_scene.h"
#include "backends/optix/programs/microwave_params.h"
#include "core/physics/camera.h"
#include "core/physics/microwave_surface.h"
#include "core/physics/pcg32.h"
#include "core/transport/backward_path.h"
#include "core/transport/microwave_path.h"
#include "core/transport/microwave_tile_trace.h"

namespace vorn::optix {

// The microwave material an optical material maps to, or null.
VORN_HD inline const MicrowaveMaterialRecord* microwave_material_of(const MicrowaveLaunchParams& p,
                                                                    int32_t material) {
    if (p.map == 0 || material < 0 || material >= p.map_count) return nullptr;
    const int32_t m = device_array<int32_t>(p.map)[material];
    if (m < 0 || m >= p.material_count) return nullptr;
    return device_array<MicrowaveMaterialRecord>(p.materials) + m;
}

// The hooks of the shared microwave path (core/transport/microwave_path.h),
// named as its text calls them: the launch's materials and the pixel's tracer.
struct OptixMicrowaveHooks {
    const MicrowaveLaunchParams& p;
    const DeviceTracer& tracer;

    // Through the walls of a repetitive scene (core/transport/microwave_tile_trace.h).
    VORN_DEVICE_FN bool microwave_path_trace(physics::Vec3 o, physics::Vec3 d,
                                             transport::MicrowavePathHit& hit) const {
        float distance = 0.0f;
        return transport::microwave_tile_trace(*this, o, d, p.num_repetitions, p.scene_x_size, p.scene_y_size, p.top,
                                               hit, distance);
    }

    // The hooks of the tile's walk: the closest surface of the scene as
    // built, and whether it bounds a vegetation medium.
    VORN_DEVICE_FN bool microwave_scene_hit(physics::Vec3 o, physics::Vec3 d, float t_near, float t_far,
                                            transport::MicrowavePathHit& hit, float& t) const {
        const transport::SurfaceHit h = tracer.closest_hit(o, d, t_near, t_far);
        if (h.hit == 0) return false;
        hit.position = h.position;
        hit.normal = h.normal;
        hit.surface = h.material;
        t = h.t;
        return true;
    }

    VORN_DEVICE_FN bool microwave_hull_face(const transport::MicrowavePathHit& hit) const {
        const MicrowaveMaterialRecord* m = microwave_material_of(p, hit.surface);
        return m != nullptr && microwave_record_kind(*m) == kMicrowaveVegetation;
    }

    // The miss program leaves the background of its record in the hit record.
    VORN_DEVICE_FN float microwave_path_background() const { return tracer.record->reserved[0]; }

    VORN_DEVICE_FN int32_t microwave_path_emission(const transport::MicrowavePathHit& hit, float c,
                                                   transport::MicrowaveRow& row) const {
        const MicrowaveMaterialRecord* m = microwave_material_of(p, hit.surface);
        const int32_t kind = m != nullptr ? microwave_record_kind(*m) : 0;
        if (kind == kMicrowaveSoil) {
            float soil[12];
            microwave_soil_vector(*m, soil);
            const physics::Permittivity eps =
                physics::select_soil_permittivity(p.frequency, soil, physics::SoilModelUse::kPassive);
            row = physics::soil_emission_row(soil, eps, c);
            return transport::kMicrowaveSurfaceResponds;
        }
        if (kind == kMicrowaveTrunk) {
            float trunk[7];
            microwave_record_params(*m, trunk, 7);
            row = physics::trunk_emission_row(physics::wood_permittivity(p.frequency, trunk[2], trunk[3]), trunk[3], c);
            return transport::kMicrowaveSurfaceResponds;
        }
        return transport::kMicrowaveSurfaceBlack;
    }

    VORN_DEVICE_FN bool microwave_path_backscatter(const transport::MicrowavePathHit& hit, float c,
                                                  transport::MicrowaveRow& row) const {
        const MicrowaveMaterialRecord* m = microwave_material_of(p, hit.surface);
        if (m == nullptr || microwave_record_kind(*m) != kMicrowaveSoil) return false;
        float soil[12];
        microwave_soil_vector(*m, soil);
        const physics::Permittivity eps =
            physics::select_soil_permittivity(p.frequency, soil, physics::SoilModelUse::kActive);
        row = physics::soil_backscatter_row(p.frequency, soil, eps, c);
        return true;
    }
};

VORN_DEVICE_FN inline void render_microwave_pixel(const MicrowaveLaunchParams& p, bool active) {
    const device::LaunchIndex i = device::launch_index();
    const int32_t x = static_cast<int32_t>(i.x), y = static_cast<int32_t>(i.y);
    if (x >= p.width || y >= p.height) return;
    const int64_t pixel = static_cast<int64_t>(y) * p.width + x;
    uint64_t* stream = device_sums<uint64_t>(p.rngs) + 2 * pixel;
    physics::Pcg32 rng;
    rng.state = stream[0];
    rng.increment = stream[1];
    DeviceTracer tracer;
    tracer.handle = p.handle;
    tracer.record = device_sums<OpticalHitRecord>(p.hits) + pixel;
    const physics::CameraModel camera = transport::camera_model(p.sensor, p.sensor_tail);
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    // A pixel of many samples is long: a stopped launch (Ctrl-C) leaves it
    // unfinished, and the run discards it.
    const device::LaunchStop stop{};
    for (int32_t s = 0; s < p.spp && !stop(); ++s) {
        const float jx = rng.next_float(), jy = rng.next_float();
        const physics::CameraRay ray = physics::generate_camera_ray(camera, x, y, jx, jy);
        if (!ray.valid) continue;
        const OptixMicrowaveHooks hooks{p, tracer};
        const physics::MicrowaveRow v =
            active ? transport::microwave_backscatter_path(hooks, ray.origin, ray.direction, p.max_depth)
                   : transport::microwave_passive_path(hooks, ray.origin, ray.direction, p.max_depth,
                                                       p.air_temperature, p.atm_tau);
        for (int k = 0; k < 4; ++k) sums[k] += v.v[k];
    }
    stream[0] = rng.state;
    const double n = p.spp > 0 ? static_cast<double>(p.spp) : 1.0;
    float values[4];
    for (int k = 0; k < 4; ++k) values[k] = static_cast<float>(sums[k] / n);
    float* film = device_sums<float>(p.film) + pixel * p.n_channels;
    for (int32_t c = 0; c < p.n_channels; ++c) {
        float v = 0.0f;
        if (p.n_channels == 1) {
            v = active ? values[0] + values[1] + values[2] + values[3] : 0.5f * (values[0] + values[1]);
        } else if (c < (active ? 4 : 2)) {
            v = values[c];
        }
        film[c] = v;
    }
}

}  // namespace vorn::optix
