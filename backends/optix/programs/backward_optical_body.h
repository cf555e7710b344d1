// The body of the backward ray-generation programs: one launch index is one
// pixel of the current row tile, and it traces the pixel's samples of the
// current pass with the shared backward path (core/transport/backward_path.h)
// over a tracer of optixTrace calls, as the CPU module traces them over
// Embree. Samples are seeded per pixel and sample index as on the CPU, so
// both modules draw the same random numbers for the same sample and a run is
// reproducible bit for bit.
//
// What a launch leaves: the film gets each sample's radiance divided by the
// requested samples per pixel; the diagnostic sums each sample's radiance and
// its square; the event and scattering-order planes each contribution (the
// host divides those by the samples per pixel). Every pixel belongs to one
// launch index, and launches run one after another, so nothing is shared.
#pragma once

#include <stdint.h>

#include "backends/optix/programs/backward_params.h"
#include "backends/optix/programs/device_api.h"
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/optical_records.h"
#include "backends/optix/programs/surface_completion.h"
#include "core/capabilities/optical_result.h"
#include "core/capabilities/scene/launch_block.h"
#include "core/transport/backward_path.h"
#include "core/physics/ray_offset.h"
#include "core/transport/periodic_shadow.h"

namespace vorn::optix {

// The closest-hit and shadow queries of the shared transport steps, traced
// through the scene's instance structure with the shared optical programs:
// radiance rays use hit record 2m and miss record 0, shadow rays hit record
// 2m + 1 and miss record 1.
struct DeviceTracer {
    uint64_t handle = 0;
    OpticalHitRecord* record = nullptr;  // this path's slot of the hit buffer
    const int32_t* prefix = nullptr;     // first global primitive per instance, or null
    int32_t instances = 0;
    int32_t repetitions = 0;
    float cell_x = 0.0f, cell_y = 0.0f, top = 0.0f;

    VORN_DEVICE_FN transport::SurfaceHit closest_hit(physics::Vec3 o, physics::Vec3 d, float t_near,
                                                     float t_far) const {
        unsigned p0 = 0, p1 = 0;
        pointer_payload(record, p0, p1);
        device::trace(handle, o, d, t_near, t_far, 0xFFu, device::kRayFlagDisableAnyHit, 0, 2, 0, p0, p1);
        return surface_hit();
    }
    VORN_DEVICE_FN bool occluded_from(physics::Vec3 o, physics::Vec3 d, float t_near, float t_far) const {
        unsigned p0 = kShadowOccluded, p1 = 0;
        device::trace(handle, o, d, t_near, t_far, 0xFFu,
                      device::kRayFlagDisableAnyHit | device::kRayFlagTerminateOnFirstHit, 1, 2, 1, p0, p1);
        return p0 == kShadowOccluded;
    }
    VORN_DEVICE_FN bool sun_occluded(physics::Vec3 o, physics::Vec3 d, float t_far) const {
        const auto query = [this](physics::Vec3 a, physics::Vec3 b, float t0, float t1) {
            return occluded_from(a, b, t0, t1);
        };
        return transport::periodic_shadow_occluded(query, o, d, t_far, repetitions, cell_x, cell_y, top);
    }
    VORN_HD physics::Vec3 offset_origin(physics::Vec3 position, physics::Vec3 normal, physics::Vec3 direction) const {
        return physics::offset_ray_origin(position, normal, direction);
    }

    // The surface record of the last closest-hit query.
    VORN_HD transport::SurfaceHit surface_hit() const {
        const OpticalHitRecord& r = *record;
        transport::SurfaceHit h{};
        h.t = r.t;
        h.position = {r.position[0], r.position[1], r.position[2]};
        h.normal = {r.shading_normal[0], r.shading_normal[1], r.shading_normal[2]};
        h.geometric_normal = {r.geometric_normal[0], r.geometric_normal[1], r.geometric_normal[2]};
        h.material = r.material;
        h.primitive = r.primitive;
        h.instance = r.instance;
        h.global_primitive = -1;
        h.hit = r.hit != 0 ? 1 : 0;
        if (!h.hit) {
            h.position = {0.0f, 0.0f, 0.0f};
            return h;
        }
        h.back_face = r.back_face != 0 ? 1 : 0;
        if (prefix != nullptr && r.instance >= 0 && r.instance < instances) {
            h.global_primitive = prefix[r.instance] + r.primitive;
        }
        if (r.has_texcoord != 0) {
            h.has_texcoord = 1;
            h.texcoord = {r.texcoord[0], r.texcoord[1]};
            h.grad_u = {r.grad_u[0], r.grad_u[1], r.grad_u[2]};
            h.grad_v = {r.grad_v[0], r.grad_v[1], r.grad_v[2]};
        }
        return h;
    }
};

template <class T>
VORN_HD transport::TableView<T> device_table(uint64_t address, int64_t count) {
    return {device_array<T>(address), address != 0 ? count : 0};
}

// How the surfaces of the launch block's scene look to the transport. The
// band wavelengths are read for the scene's bands (the run checks that the
// list covers them); the per-primitive fluorescence spectra hold a front and
// a back block of bands x primitives.
VORN_HD inline transport::ShadingView shading_view_of(const scene::SceneLaunchBlock& b) {
    transport::ShadingView v;
    v.materials = device_table<scene::SceneMaterial>(b.materials, b.material_count);
    v.property_fields = device_table<scene::PropertyField>(b.property_fields, b.property_field_count);
    v.surface_closures = device_table<scene::SurfaceClosure>(b.surface_closures, b.surface_closure_count);
    v.thermal_closures = device_table<scene::ThermalClosure>(b.thermal_closures, b.thermal_closure_count);
    v.spectral_params = device_table<float>(b.spectral_params, b.spectral_param_count);
    v.band_wavelengths = device_table<float>(b.thermal_wavelengths, b.num_bands);
    v.num_bands = b.num_bands;
    v.textures = device_table<scene::TextureRecord>(b.texture_resources, b.texture_resource_count);
    v.texture_pools.texels = device_array<float>(b.texture_values);
    v.texture_pools.texel_count = b.texture_value_count;
    v.texture_pools.wavelengths = device_array<float>(b.texture_wavelengths);
    v.texture_pools.wavelength_count = b.texture_wavelength_count;
    v.texture_pools.masks = device_array<uint8_t>(b.texture_validity);
    v.texture_pools.mask_count = b.texture_validity_count;
    v.has_state_fields = b.state_field_resource_count > 0;
    v.state_field_resources = device_table<StateFieldResource>(b.state_field_resources, b.state_field_resource_count);
    v.state_field_values = device_table<float>(b.state_field_values, b.state_field_value_count);
    for (int k = 0; k < transport::kProcessBindingSlots; ++k) v.process_bindings[k] = b.state_field_binding_slots[k];
    v.fluorescence.bands = b.fluorescence_band_count;
    v.fluorescence.primitive_count = b.n_primitives;
    v.fluorescence.spectra = device_table<float>(
        b.primitive_fluorescence, 2 * static_cast<int64_t>(b.fluorescence_band_count) * b.n_primitives);
    v.fluorescence.source_id = b.fluorescence_matrix_set;
    v.fluorescence.authoritative = b.face_resolved_fluorescence != 0;
    return v;
}

// The path's view of the launch block's scene. The run has checked every
// spectral offset against the spectral table before the launch.
VORN_HD inline transport::BackwardPathScene path_scene_of(const scene::LaunchParams& p, const BackwardRunHeader& h,
                                                          const BackwardRunFields& f) {
    const scene::SceneLaunchBlock& b = p.scene;
    transport::BackwardPathScene k;
    k.shading = shading_view_of(b);
    k.camera = transport::camera_model(b.sensor, b.sensor_tail);
    k.terrain_following = b.terrain_following != 0;
    k.shading.flat_path = (f.path_flags & kPathFlat) != 0;
    k.footprints = (f.path_flags & kPathFootprints) != 0;
    k.bands = b.num_bands;
    k.max_depth = f.max_depth;
    k.rr_depth = f.rr_depth;
    k.outputs.standard_error = h.diagnostic_sum != 0;
    k.outputs.event_aov = h.aov != 0;
    k.outputs.scattering_order = h.scattering_order != 0;
    k.outputs.max_output_order = h.max_output_order;
    k.radiance_mode = b.radiance_mode;

    physics::Vec3 sun{0.0f, 0.0f, 0.0f};
    int64_t sun_offset = -1;
    if (b.emitter != 0) {
        const scene::EmitterBlock& e = *device_array<scene::EmitterBlock>(b.emitter);
        sun = physics::unit_or_zero({e.direction[0], e.direction[1], e.direction[2]});
        sun_offset = e.spectral_offset;
    }
    const transport::SpectralSources s = transport::resolve_spectral_sources(
        sun, sun_offset, b.directional_sky_spectral_offset, b.hw_sky_spectral_offset, b.sky_spectral_offset,
        b.num_bands, b.spectral_param_count);
    const float* table = device_array<float>(b.spectral_params);
    k.sun = s.sun >= 0 ? sun : physics::Vec3{0.0f, 0.0f, 0.0f};
    if (s.sun >= 0) k.sun_irradiance = {table + s.sun, b.num_bands};
    k.directional_sky = s.directional_sky;
    k.parametric_sky = s.parametric_sky;
    k.parametric_sky_sun = physics::unit_or_zero({b.sun_direction[0], b.sun_direction[1], b.sun_direction[2]});
    if (s.uniform_sky >= 0) k.uniform_sky = {table + s.uniform_sky, b.num_bands};

    k.repetitions = b.num_repetitions;
    k.cell_x = b.scene_x_size;
    k.cell_y = b.scene_y_size;
    k.top_z = b.extent_max[2];
    const int64_t primitives = b.n_primitives;
    k.primitive_temperatures = device_table<float>(b.primitive_temperatures, primitives);
    k.primitive_emissivities = device_table<float>(b.primitive_emissivities, primitives);
    k.sif_bands = b.fluorescence_band_count;
    return k;
}

// One sample's path state and what it has gathered: throughput and radiance
// per band (R: double in local arrays, or float in a per-path buffer), and
// where its event and order contributions go.
template <class R>
struct DeviceSample {
    int bands = 0;
    double* throughput = nullptr;
    R* radiance = nullptr;
    double* aov = nullptr;     // four planes
    double* orders = nullptr;  // order planes
    uint64_t plane = 0;        // values per plane: pixels x bands
    uint64_t base = 0;         // this pixel's first value in a plane

    VORN_HD void reset() {
        for (int b = 0; b < bands; ++b) {
            throughput[b] = 1.0;
            radiance[b] = R(0);
        }
    }
};

template <class R>
VORN_HD void accumulate_band_contribution(DeviceSample<R>& s, int band, double value, int component, int order,
                                          const OpticalOutputSelection& outputs) {
    s.radiance[band] += static_cast<R>(value);
    const uint64_t b = static_cast<uint64_t>(band);
    if (outputs.event_aov) s.aov[static_cast<uint64_t>(component) * s.plane + s.base + b] += value;
    if (outputs.scattering_order) {
        const int last = outputs.max_output_order + 1;
        const int slot = order < last ? order : last;
        s.orders[static_cast<uint64_t>(slot) * s.plane + s.base + b] += value;
    }
}

// The samples of the current pass for this launch index's pixel.
// `throughput` and `radiance` hold the path state of this index (bands each).
template <class R>
VORN_DEVICE_FN void trace_backward_pixel(const scene::LaunchParams& p, double* throughput, R* radiance) {
    const BackwardRunHeader h = backward_header(p);
    const BackwardRunFields f = backward_fields(p);
    const device::LaunchIndex i = device::launch_index();
    const int x = static_cast<int>(i.x);
    const int row = static_cast<int>(i.y);
    const int y = h.tile_first_row + row;
    if (x >= h.width || row >= h.tile_rows || y >= h.height) return;
    const transport::BackwardPathScene k = path_scene_of(p, h, f);

    DeviceTracer tracer;
    tracer.handle = p.scene.ias_handle;
    tracer.record = reinterpret_cast<OpticalHitRecord*>(static_cast<uintptr_t>(f.hits)) +
                    (static_cast<int64_t>(row) * h.width + x);
    tracer.prefix = device_array<int32_t>(p.scene.instance_primitive_prefix);
    tracer.instances = p.scene.instance_count;
    tracer.repetitions = k.repetitions;
    tracer.cell_x = k.cell_x;
    tracer.cell_y = k.cell_y;
    tracer.top = k.top_z;

    const int bands = k.bands;
    const uint64_t pixel = static_cast<uint64_t>(x) + static_cast<uint64_t>(y) * static_cast<uint64_t>(h.width);
    DeviceSample<R> sample;
    sample.bands = bands;
    sample.throughput = throughput;
    sample.radiance = radiance;
    sample.aov = reinterpret_cast<double*>(static_cast<uintptr_t>(h.aov));
    sample.orders = reinterpret_cast<double*>(static_cast<uintptr_t>(h.scattering_order));
    sample.plane = static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height) * static_cast<uint64_t>(bands);
    sample.base = pixel * static_cast<uint64_t>(bands);
    float* film = reinterpret_cast<float*>(static_cast<uintptr_t>(h.film));
    double* sum = reinterpret_cast<double*>(static_cast<uintptr_t>(h.diagnostic_sum));
    double* sum_sq = reinterpret_cast<double*>(static_cast<uintptr_t>(h.diagnostic_sum_sq));
    const double inv_spp = 1.0 / static_cast<double>(f.spp);

    for (int s = f.first_sample; s < f.first_sample + f.pass_samples; ++s) {
        uint64_t queries = 0;
        if (!transport::trace_backward_path(k, tracer, x, y, s, sample, queries)) continue;
        for (int b = 0; b < bands; ++b) {
            const double r = static_cast<double>(radiance[b]);
            film[sample.base + b] += static_cast<float>(r * inv_spp);
            if (sum != nullptr) {
                sum[sample.base + b] += r;
                sum_sq[sample.base + b] += r * r;
            }
        }
    }
}

// Fixed-spectrum programs keep the path state of up to this many bands in
// the program's own registers and local memory.
inline constexpr int kFixedSpectrumBands = 128;

VORN_DEVICE_FN inline void trace_backward_pixel_fixed(const scene::LaunchParams& p) {
    if (p.scene.num_bands > kFixedSpectrumBands) return;  // the run picks these programs for 128 bands at most
    double throughput[kFixedSpectrumBands];
    double radiance[kFixedSpectrumBands];
    trace_backward_pixel<double>(p, throughput, radiance);
}

// Dynamic-spectrum programs keep it in the per-path buffers: the float64
// buffer holds the throughput, the float32 buffer the sample's radiance.
VORN_DEVICE_FN inline void trace_backward_pixel_dynamic(const scene::LaunchParams& p) {
    const BackwardRunHeader h = backward_header(p);
    const BackwardRunFields f = backward_fields(p);
    const device::LaunchIndex i = device::launch_index();
    if (static_cast<int>(i.x) >= h.width || static_cast<int>(i.y) >= h.tile_rows) return;
    const uint64_t path = static_cast<uint64_t>(i.y) * static_cast<uint64_t>(h.width) + i.x;
    const uint64_t first = path * static_cast<uint64_t>(p.scene.num_bands > 0 ? p.scene.num_bands : 0);
    double* throughput = reinterpret_cast<double*>(static_cast<uintptr_t>(f.dynamic_radiance)) + first;
    float* radiance = reinterpret_cast<float*>(static_cast<uintptr_t>(f.dynamic_throughput)) + first;
    trace_backward_pixel<float>(p, throughput, radiance);
}

}  // namespace vorn::optix
