// The bodies of the microwave ray-generation programs: one launch index per
// pixel of the sensor image, `spp` camera rays jittered within the pixel by
// the pixel's own PCG32 stream.
//
// Passive: the brightness temperature per polarisation (H, V) seen along the
// ray. A soil or trunk surface adds its emission (the module's soil and wood
// models, core/physics/microwave_surface.h, at the cosine the ray meets it)
// and reflects the rest specularly, with its rough (soil) or smooth (trunk)
// reflectivity, for up to max_depth surfaces; a ray that leaves the scene
// sees the sky: the background the miss record carries (2.725 K) through an
// atmosphere of nadir optical depth atm_tau at the air temperature. A
// surface without a soil or trunk material emits as a black body at the air
// temperature. The sensor sits in the scene's air: its own path is not
// attenuated.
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

namespace vorn::optix {

inline constexpr float kMicrowaveRayTnear = 1e-4f;
inline constexpr float kMicrowaveRayTfar = 1e30f;

// The microwave material an optical material maps to, or null.
VORN_HD inline const MicrowaveMaterialRecord* microwave_material_of(const MicrowaveLaunchParams& p,
                                                                    int32_t material) {
    if (p.map == 0 || material < 0 || material >= p.map_count) return nullptr;
    const int32_t m = device_array<int32_t>(p.map)[material];
    if (m < 0 || m >= p.material_count) return nullptr;
    return device_array<MicrowaveMaterialRecord>(p.materials) + m;
}

// What the sky gives a ray leaving the scene at direction cosine mu.
VORN_HD inline float microwave_sky_kelvin(const MicrowaveLaunchParams& p, float background, float mu) {
    return physics::microwave_sky_brightness(background, p.air_temperature, p.atm_tau, mu);
}

// The brightness temperatures (H, V) along one ray.
VORN_DEVICE_FN inline void passive_ray_kelvin(const MicrowaveLaunchParams& p, const DeviceTracer& tracer,
                                              physics::Vec3 o, physics::Vec3 d, float out[2]) {
    float weight[2] = {1.0f, 1.0f};
    out[0] = out[1] = 0.0f;
    for (int32_t depth = 0; depth < p.max_depth; ++depth) {
        const transport::SurfaceHit h = tracer.closest_hit(o, d, kMicrowaveRayTnear, kMicrowaveRayTfar);
        if (h.hit == 0) {
            // The miss program leaves the background of its record in the hit record.
            const float sky = microwave_sky_kelvin(p, tracer.record->reserved[0], d.z);
            for (int k = 0; k < 2; ++k) physics::microwave_passive_surface(out[k], weight[k], sky, 1.0f);
            return;
        }
        const MicrowaveMaterialRecord* m = microwave_material_of(p, h.material);
        const int32_t kind = m != nullptr ? microwave_record_kind(*m) : 0;
        const float c = dot(d, h.normal);
        physics::MicrowaveRow row;
        if (kind == kMicrowaveSoil) {
            float soil[12];
            microwave_soil_vector(*m, soil);
            const physics::Permittivity eps =
                physics::select_soil_permittivity(p.frequency, soil, physics::SoilModelUse::kPassive);
            row = physics::soil_emission_row(soil, eps, c);
        } else if (kind == kMicrowaveTrunk) {
            float trunk[7];
            microwave_record_params(*m, trunk, 7);
            row = physics::trunk_emission_row(physics::wood_permittivity(p.frequency, trunk[2], trunk[3]), trunk[3], c);
        } else {
            out[0] += weight[0] * p.air_temperature;
            out[1] += weight[1] * p.air_temperature;
            return;
        }
        for (int k = 0; k < 2; ++k) physics::microwave_passive_surface(out[k], weight[k], row.v[k], row.v[2 + k]);
        const physics::Vec3 n = c < 0.0f ? h.normal : h.normal * -1.0f;  // facing the ray
        d = physics::microwave_mirror(d, n);
        o = tracer.offset_origin(h.position, n, d);
    }
}

// The backscatter coefficients [HH, HV, VH, VV] along one ray.
VORN_DEVICE_FN inline void active_ray_sigma(const MicrowaveLaunchParams& p, const DeviceTracer& tracer,
                                            physics::Vec3 o, physics::Vec3 d, float out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    if (p.max_depth < 1) return;
    const transport::SurfaceHit h = tracer.closest_hit(o, d, kMicrowaveRayTnear, kMicrowaveRayTfar);
    if (h.hit == 0) return;
    const MicrowaveMaterialRecord* m = microwave_material_of(p, h.material);
    if (m == nullptr || microwave_record_kind(*m) != kMicrowaveSoil) return;
    float soil[12];
    microwave_soil_vector(*m, soil);
    const physics::Permittivity eps = physics::select_soil_permittivity(p.frequency, soil, physics::SoilModelUse::kActive);
    const physics::MicrowaveRow row = physics::soil_backscatter_row(p.frequency, soil, eps, dot(d, h.normal));
    for (int i = 0; i < 4; ++i) out[i] = row.v[i];
}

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
    for (int32_t s = 0; s < p.spp; ++s) {
        const float jx = rng.next_float(), jy = rng.next_float();
        const physics::CameraRay ray = physics::generate_camera_ray(camera, x, y, jx, jy);
        if (!ray.valid) continue;
        float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        if (active) {
            active_ray_sigma(p, tracer, ray.origin, ray.direction, v);
        } else {
            passive_ray_kelvin(p, tracer, ray.origin, ray.direction, v);
        }
        for (int k = 0; k < 4; ++k) sums[k] += v[k];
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
