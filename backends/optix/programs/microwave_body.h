// The bodies of the microwave ray-generation programs: one launch index per
// pixel of the sensor image, `spp` camera rays jittered within the pixel by
// the pixel's own PCG32 stream (the pixel stops early when its launch is
// stopped).
//
// Passive: the modified Stokes vector [T_H, T_V, U, V] seen along the ray,
// along the path the Vulkan run traces too (core/transport/microwave_path.h),
// in the sensor's frame (H along the camera's x axis, across the ray). A
// soil or trunk surface adds its emission (the module's soil and wood
// models, core/physics/microwave_surface.h, at the cosine the ray meets it)
// and reflects the rest specularly, in its plane of incidence, with its
// rough (soil) or smooth (trunk) reflectivity; a vegetation material's hull
// holds a medium that attenuates, emits and scatters (its parameters 0
// extinction H (1/m), 1 albedo, 2 temperature (K), 6 extinction V, 7
// extinction of U and V; its Mueller table and cdfs, or an isotropic phase
// without); max_depth bounds the surfaces and scattering events; a ray that
// leaves the scene sees the sky: the background the miss record carries
// (2.725 K) through an atmosphere of nadir optical depth atm_tau at the air
// temperature. A surface without a soil, vegetation or trunk material emits
// as a black body at the air temperature. A trunk with a specular table
// reflects through it (n_cos bins over the cosine, a 4 x 4 matrix each in
// the plane of incidence's frame), scatters diffusely through its Mueller
// table (in the frame of its facing normal) and emits what it neither
// reflects nor scatters. The sensor sits in the scene's air, outside every
// hull. In a repetitive scene every ray goes on through the tile's walls
// (core/transport/microwave_tile_trace.h).
//
// Active: the monostatic backscatter coefficients [HH, HV, VH, VV] of the
// first surface, single bounce (soil: the module's rough-soil model at the
// cosine of incidence; trunk: its finite-cylinder cross-section over the
// area it shows the ray, tabulated by the run over the cosine to its axis;
// other surfaces and misses: 0); a pixel whose
// rays meet vegetation sets the launch's status word and the run refuses it.
//
// Channels: passive 1 = (H + V) / 2, 2 = H, V, 4 = H, V, U, V; active 1 =
// HH + HV + VH + VV, else HH, HV, VH, VV in that order; channels past those
// are 0.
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
    // built, or the vegetation faces of a span, and whether a surface
    // bounds a vegetation medium.
    VORN_DEVICE_FN bool microwave_scene_hit(physics::Vec3 o, physics::Vec3 d, float t_near, float t_far, bool count,
                                            transport::MicrowavePathHit& hit, float& t,
                                            transport::MicrowaveFaceSet& faces) const {
        if (count) {
            count_faces(o, d, t_near, t_far, faces);
            return false;
        }
        const transport::SurfaceHit h = tracer.closest_hit(o, d, t_near, t_far);
        if (h.hit == 0) return false;
        hit.position = h.position;
        hit.normal = h.normal;
        hit.direction = d;
        hit.surface = h.material;
        hit.other = -1;
        t = h.t;
        // A hull face lying on a surface (a canopy standing on the ground)
        // is met as that surface: a ray from just before the face that
        // looks past vegetation faces finds it.
        transport::MicrowaveVegetation face;
        if (microwave_path_vegetation(hit.surface, face)) {
            const float back = transport::kMicrowaveRayTnear;
            OpticalHitRecord* r = tracer.record;
            r->mode = kMicrowavePastVegetation;
            store_block_address(*r);
            unsigned p0 = 0, p1 = 0;
            pointer_payload(r, p0, p1);
            device::trace(tracer.handle, hit.position - d * back, d, 0.0f, 2.0f * back, 0xFFu,
                          device::kRayFlagNone, 0, 2, 0, p0, p1);
            const transport::SurfaceHit under = tracer.surface_hit();
            r->mode = 0;
            if (under.hit != 0) {
                hit.position = under.position;
                hit.normal = under.normal;
                hit.surface = under.material;
                t = t - back + under.t;
            }
        }
        return true;
    }

    // The launch's parameter block, for the any-hit program of a query.
    VORN_DEVICE_FN void store_block_address(OpticalHitRecord& r) const {
        const std::uint64_t block = reinterpret_cast<std::uintptr_t>(&p);
        memcpy(&r.reserved[1], &block, sizeof block);
    }

    // Every vegetation hull face along o + t d, t in [t_near, t_far], into `faces`.
    VORN_DEVICE_FN void count_faces(physics::Vec3 o, physics::Vec3 d, float t_near, float t_far,
                                    transport::MicrowaveFaceSet& faces) const {
        MicrowaveFaceQuery query;
        query.head.mode = kMicrowaveCountFaces;
        store_block_address(query.head);
        query.faces = faces;
        unsigned p0 = 0, p1 = 0;
        pointer_payload(&query.head, p0, p1);
        device::trace(tracer.handle, o, d, t_near, t_far, 0xFFu, device::kRayFlagNone, 0, 2, 0, p0, p1);
        faces = query.faces;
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
            physics::MicrowaveMueller s;
            if (trunk_specular(*m, c, s)) {
                // Kirchhoff: what the wood does not reflect of unpolarised
                // light it emits at its temperature.
                row.v[0] = trunk[3] * (1.0f - s.m[0] - s.m[1]);
                row.v[1] = trunk[3] * (1.0f - s.m[4] - s.m[5]);
                row.v[2] = s.m[0];
                row.v[3] = s.m[5];
                return transport::kMicrowaveSurfaceResponds;
            }
            row = physics::trunk_emission_row(physics::wood_permittivity(p.frequency, trunk[2], trunk[3]), trunk[3], c);
            return transport::kMicrowaveSurfaceResponds;
        }
        return transport::kMicrowaveSurfaceBlack;
    }

    // A trunk's specular table at cosine c: n_cos equal bins over |c| in
    // [0, 1], a 4 x 4 matrix each in the plane of incidence's frame; false
    // without a table (the Fresnel wood surface).
    VORN_DEVICE_FN bool trunk_specular(const MicrowaveMaterialRecord& m, float c, physics::MicrowaveMueller& s) const {
        std::uint64_t address = 0;
        std::int32_t n_cos = 0;
        microwave_record_specular(m, address, n_cos);
        if (address == 0 || n_cos <= 0) return false;
        const int32_t bin = physics::microwave_bin(fminf(fabsf(c), 1.0f), 0.0f, 1.0f / float(n_cos), n_cos);
        memcpy(s.m, device_array<float>(address) + 16 * bin, sizeof s.m);
        return true;
    }

    VORN_DEVICE_FN bool microwave_path_reflection(const transport::MicrowavePathHit& hit, float c,
                                                  physics::MicrowaveMueller& s) const {
        const MicrowaveMaterialRecord* m = microwave_material_of(p, hit.surface);
        return m != nullptr && microwave_record_kind(*m) == kMicrowaveTrunk && trunk_specular(*m, c, s);
    }

    // A vegetation material's parameters: 0 extinction H (1/m), 1 albedo,
    // 2 temperature (K), 6 extinction V, 7 extinction of U and V.
    VORN_DEVICE_FN bool microwave_path_vegetation(int32_t surface, transport::MicrowaveVegetation& veg) const {
        const MicrowaveMaterialRecord* m = microwave_material_of(p, surface);
        if (m == nullptr || microwave_record_kind(*m) != kMicrowaveVegetation) return false;
        float v[8];
        microwave_record_params(*m, v, 8);
        std::uint64_t tables[3];
        std::int32_t extents[3];
        microwave_record_tables(*m, tables, extents);
        const bool tabled = tables[0] != 0 && extents[0] > 0 && extents[1] > 0 && extents[2] > 0;
        veg.kappa_h = v[0];
        veg.kappa_v = v[6];
        veg.kappa_x = v[7];
        veg.albedo = v[1];
        veg.kelvin = v[2];
        veg.n_cti = tabled ? extents[0] : 0;
        veg.n_cts = tabled ? extents[1] : 0;
        veg.n_dphi = tabled ? extents[2] : 0;
        veg.key = surface;
        return true;
    }

    // A trunk with a Mueller table scatters diffusely through it at its
    // temperature (parameter 3).
    VORN_DEVICE_FN bool microwave_path_surface_table(const transport::MicrowavePathHit& hit,
                                                     transport::MicrowaveVegetation& table) const {
        table = physics::microwave_no_vegetation();
        const MicrowaveMaterialRecord* m = microwave_material_of(p, hit.surface);
        if (m == nullptr || microwave_record_kind(*m) != kMicrowaveTrunk) return false;
        std::uint64_t tables[3];
        std::int32_t extents[3];
        microwave_record_tables(*m, tables, extents);
        if (tables[0] == 0 || extents[0] <= 0 || extents[1] <= 0 || extents[2] <= 0) return false;
        float trunk[7];
        microwave_record_params(*m, trunk, 7);
        table.kelvin = trunk[3];
        table.n_cti = extents[0];
        table.n_cts = extents[1];
        table.n_dphi = extents[2];
        table.key = hit.surface;
        return true;
    }

    VORN_DEVICE_FN float microwave_path_lut(int32_t key, int32_t table, int32_t index) const {
        const MicrowaveMaterialRecord* m = microwave_material_of(p, key);
        if (m == nullptr) return 0.0f;
        std::uint64_t tables[3];
        std::int32_t extents[3];
        microwave_record_tables(*m, tables, extents);
        return device_array<float>(tables[table])[index];
    }

    VORN_DEVICE_FN bool microwave_path_backscatter(const transport::MicrowavePathHit& hit, float c,
                                                  transport::MicrowaveRow& row) const {
        const MicrowaveMaterialRecord* m = microwave_material_of(p, hit.surface);
        if (m == nullptr) return false;
        if (microwave_record_kind(*m) == kMicrowaveTrunk && p.trunk_backscatter != 0 && p.trunk_entries >= 2) {
            // The run's table of the trunk's backscatter per ray, at the
            // cosine between the ray and the trunk's axis.
            float trunk[7];
            microwave_record_params(*m, trunk, 7);
            const physics::Vec3 axis{trunk[4], trunk[5], trunk[6]};
            const float x = physics::length_squared3(axis) > 0.0f
                                ? physics::dot3(hit.direction, physics::normalize3(axis))
                                : 0.0f;
            float w;
            const int32_t e = physics::microwave_table_entry(x, p.trunk_entries, w);
            const int64_t index = m - device_array<MicrowaveMaterialRecord>(p.materials);
            const float* rows = device_array<float>(p.trunk_backscatter) + (index * p.trunk_entries + e) * 4;
            for (int k = 0; k < 4; ++k) row.v[k] = physics::microwave_table_blend(rows[k], rows[4 + k], w);
            return true;
        }
        if (microwave_record_kind(*m) != kMicrowaveSoil) return false;
        float soil[12];
        microwave_soil_vector(*m, soil);
        const physics::Permittivity eps =
            physics::select_soil_permittivity(p.frequency, soil, physics::SoilModelUse::kActive);
        row = physics::soil_backscatter_row(p.frequency, soil, eps, c);
        return true;
    }

    // The active run models no volume (it refuses vegetation), so a soil's
    // specular ray adds nothing to its backscatter: it is not followed.
    VORN_DEVICE_FN bool microwave_path_coherent_reflectivity(const transport::MicrowavePathHit&, float,
                                                             transport::MicrowaveRow&) const {
        return false;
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
    // The sensor's H axis: the camera's x axis across each ray.
    const physics::Vec3 right = physics::camera_rotate(camera, physics::Vec3{1.0f, 0.0f, 0.0f});
    for (int32_t s = 0; s < p.spp && !stop(); ++s) {
        const float jx = rng.next_float(), jy = rng.next_float();
        const physics::CameraRay ray = physics::generate_camera_ray(camera, x, y, jx, jy);
        if (!ray.valid) continue;
        const OptixMicrowaveHooks hooks{p, tracer};
        physics::MicrowaveRow v;
        if (active) {
            v = transport::microwave_backscatter_path(hooks, ray.origin, ray.direction, p.max_depth);
        } else {
            physics::Vec3 h = right - ray.direction * physics::dot3(right, ray.direction);
            h = physics::length_squared3(h) > 1e-12f ? physics::normalize3(h)
                                                     : physics::microwave_vertical_h(ray.direction);
            transport::MicrowaveRng path_rng{rng.state, rng.increment};
            v = transport::microwave_passive_path(hooks, ray.origin, ray.direction, h, p.max_depth,
                                                  p.air_temperature, p.atm_tau, path_rng);
            rng.state = path_rng.state;
        }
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
        } else if (c < 4) {
            v = values[c];
        }
        film[c] = v;
    }
}

}  // namespace vorn::optix
