// What device programs trace and read of the scene launch block: the
// closest-hit, shadow and media queries of the shared transport steps as
// optixTrace calls, and the views of the block's tables that the transport
// reads, so that a device program traces and shades as the CPU module does.
#pragma once

#include <math.h>
#include <stdint.h>

#include "backends/optix/programs/device_api.h"
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/optical_records.h"
#include "backends/optix/programs/surface_completion.h"
#include "core/capabilities/scene/launch_block.h"
#include "core/physics/ray_offset.h"
#include "core/transport/backward_path.h"
#include "core/transport/containing_media.h"
#include "core/transport/media_path.h"
#include "core/transport/periodic_shadow.h"
#include "core/transport/surface_shading.h"

namespace vorn::optix {

// The closest-hit and shadow queries of the shared transport steps, traced
// through the scene's instance structure: radiance rays use hit record 2m
// and miss record 0, shadow rays hit record 2m + 1 and miss record
// `shadow_miss`, 1 in the optical tables. Where one hit and one miss program
// serve both ray types (the energy-balance tables), shadow rays carry
// `shadow_mark` in payload word 1, which no record address can hold.
struct DeviceTracer {
    uint64_t handle = 0;
    unsigned shadow_miss = 1;
    unsigned shadow_mark = 0;
    OpticalHitRecord* record = nullptr;  // this path's slot of the hit buffer
    const int32_t* prefix = nullptr;     // first global primitive per instance, or null
    int32_t instances = 0;
    int32_t repetitions = 0;
    float cell_x = 0.0f, cell_y = 0.0f, top = 0.0f;

    VORN_DEVICE_FN transport::SurfaceHit closest_hit(physics::Vec3 o, physics::Vec3 d, float t_near,
                                                     float t_far) const {
        record->mode = 0;
        unsigned p0 = 0, p1 = 0;
        pointer_payload(record, p0, p1);
        device::trace(handle, o, d, t_near, t_far, 0xFFu, device::kRayFlagDisableAnyHit, 0, 2, 0, p0, p1);
        return surface_hit();
    }
    VORN_DEVICE_FN bool occluded_from(physics::Vec3 o, physics::Vec3 d, float t_near, float t_far) const {
        unsigned p0 = kShadowOccluded, p1 = shadow_mark;
        device::trace(handle, o, d, t_near, t_far, 0xFFu,
                      device::kRayFlagDisableAnyHit | device::kRayFlagTerminateOnFirstHit, 1, 2, shadow_miss, p0, p1);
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

// The media queries of the shared media path, over the same two ray types.
// Boundary crossings are listed by a collecting radiance ray (its any-hit
// program sees every candidate, so faces of two hulls that coincide are both
// listed); each region-list or query overflow is reported as its error bit,
// in leaf media as well as in homogeneous media.
struct DeviceMediaTracer : DeviceTracer {
    transport::TableView<int32_t> material_medium;
    transport::TableView<physics::OpticalTurbidMedium> media;
    bool any_homogeneous = false;

    // Back off 1e-4 and let the radiance any-hit program pass the boundary
    // the ray starts on (within 2e-4 of the backed-off origin).
    VORN_DEVICE_FN transport::SurfaceHit closest_hit_past_boundary(physics::Vec3 o, physics::Vec3 d, float t_near,
                                                                   float t_far) const {
        const float back_off = 1e-4f;
        const physics::Vec3 start = o - d * back_off;
        record->mode = 0;
        unsigned p0 = 0, p1 = 0;
        pointer_payload(record, p0, p1);
        device::trace(handle, start, d, t_near, t_far, 0xFFu, device::kRayFlagNone, 0, 2, 0, p0, p1);
        transport::SurfaceHit h = surface_hit();
        if (h.hit) h.t = fmaxf(h.t - back_off, 0.0f);
        return h;
    }

    // The nearest surface other than a medium boundary crossed in [0, t_far]
    // (t_far at most 2e-4): the past-boundary ray started 1e-4 ahead passes
    // every boundary that near its backed-off start.
    VORN_DEVICE_FN transport::SurfaceHit opaque_hit_on_segment(physics::Vec3 o, physics::Vec3 d, float t_far) const {
        transport::SurfaceHit h = closest_hit_past_boundary(o + d * 1e-4f, d, 0.0f, t_far);
        if (h.hit) h.t = physics::dot(h.position - o, d);
        return h;
    }

    // The boundaries other than instance `skip` crossed in [t_near, t_far],
    // at most `capacity` instances, nearest first.
    VORN_DEVICE_FN void collect(physics::Vec3 o, physics::Vec3 d, float t_near, float t_far, int32_t skip,
                                int32_t capacity, BoundaryCollection& c) const {
        c.head.mode = kCollectBoundaries;
        c.skip = skip;
        c.capacity = capacity < kMaxCollectedCrossings ? capacity : kMaxCollectedCrossings;
        c.count = 0;
        c.overflow = 0;
        unsigned p0 = 0, p1 = 0;
        pointer_payload(&c, p0, p1);
        device::trace(handle, o, d, t_near, t_far, 0xFFu, device::kRayFlagNone, 0, 2, 0, p0, p1);
        for (int32_t i = 1; i < c.count; ++i) {
            const BoundaryCrossingEntry e = c.entry[i];
            int32_t j = i;
            for (; j > 0; --j) {
                const BoundaryCrossingEntry& before = c.entry[j - 1];
                if (before.t < e.t || (before.t == e.t && before.instance <= e.instance)) break;
                c.entry[j] = before;
            }
            c.entry[j] = e;
        }
    }

    VORN_HD int32_t medium_of(int32_t material) const {
        const int32_t* id = material_medium.at(material);
        return id != nullptr && *id >= 0 && static_cast<uint64_t>(*id) < media.size() ? *id : -1;
    }

    VORN_DEVICE_FN uint32_t containing_media(physics::Vec3 point, physics::Vec3 direction, float t_near,
                                             physics::ActiveMediumList& out) const {
        out = physics::ActiveMediumList{};
        if (any_homogeneous) {
            // Every boundary on the whole ray; the regions whose boundary the
            // ray leaves through contain the point.
            BoundaryCollection c;
            collect(point, direction, t_near, transport::kClosestHitTfar, -1, kMaxCollectedCrossings, c);
            if (c.overflow != 0) return transport::kBoundaryQueryOverflow;
            for (int32_t j = 0; j < c.count; ++j) {
                const BoundaryCrossingEntry& e = c.entry[j];
                if (e.leaving == 0 || physics::find_active_medium(out, e.instance) >= 0) continue;
                if (!physics::append_active_medium(out, e.medium, e.instance)) return transport::kActiveRegionOverflow;
            }
            return 0;
        }
        return transport::leaf_containing_media(*this, point, direction, transport::ContainingMediaOverflow::kReport,
                                                out);
    }

    // The queries of the shared leaf-media walk.
    VORN_HD int32_t medium_orientation(int32_t medium) const { return media[medium].orientation; }
    VORN_DEVICE_FN void crossings_near(physics::Vec3 origin, physics::Vec3 direction, float t_far, int32_t skip,
                                       transport::BoundaryCrossings& out) const {
        BoundaryCollection c;
        collect(origin, direction, 0.0f, t_far, skip, physics::kMaxOverlappingMedia, c);
        out.count = c.count;
        for (int32_t j = 0; j < c.count; ++j) {
            const BoundaryCrossingEntry& e = c.entry[j];
            out.entry[j] = {e.instance, e.medium, e.t, e.leaving != 0};
        }
    }

    VORN_DEVICE_FN bool boundaries_on_segment(physics::Vec3 origin, physics::Vec3 direction, float t_far, int32_t skip,
                                              physics::ActiveMediumList& out) const {
        out = physics::ActiveMediumList{};
        BoundaryCollection c;
        collect(origin, direction, 0.0f, t_far, skip, physics::kMaxOverlappingMedia, c);
        for (int32_t j = 0; j < c.count; ++j) {
            physics::append_active_medium(out, c.entry[j].medium, c.entry[j].instance);
        }
        return c.overflow == 0;
    }
};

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

// The launch block's periodic tile (repetitions 0: none) and the top of its
// scene, for any run scene with repetitions, cell_x, cell_y and top_z.
template <class Scene>
VORN_HD void attach_periodic_tile(const scene::SceneLaunchBlock& b, Scene& k) {
    k.repetitions = b.num_repetitions;
    k.cell_x = b.scene_x_size;
    k.cell_y = b.scene_y_size;
    k.top_z = b.extent_max[2];
}

// What every path reads of the launch block's scene: shading, camera, the
// scene's sun and sky, repetition, top and per-primitive state. The runs
// add their own depths and flags; the run has checked every spectral offset
// against the spectral table before the launch.
VORN_HD inline transport::BackwardPathScene scene_path_of(const scene::SceneLaunchBlock& b) {
    transport::BackwardPathScene k;
    k.shading = shading_view_of(b);
    k.camera = transport::camera_model(b.sensor, b.sensor_tail);
    k.terrain_following = b.terrain_following != 0;
    k.bands = b.num_bands;
    k.radiance_mode = b.radiance_mode;

    transport::SunAndSkySettings sky;
    if (b.emitter != 0) {
        const scene::EmitterBlock& e = *device_array<scene::EmitterBlock>(b.emitter);
        sky.sun_direction = {e.direction[0], e.direction[1], e.direction[2]};
        sky.sun_offset = e.spectral_offset;
    }
    sky.directional_sky_offset = b.directional_sky_spectral_offset;
    sky.hw_sky_offset = b.hw_sky_spectral_offset;
    sky.sky_offset = b.sky_spectral_offset;
    sky.parametric_sky_sun = {b.sun_direction[0], b.sun_direction[1], b.sun_direction[2]};
    transport::attach_spectral_sources(k, sky, device_array<float>(b.spectral_params), b.spectral_param_count);

    attach_periodic_tile(b, k);
    const int64_t primitives = b.n_primitives;
    k.primitive_temperatures = device_table<float>(b.primitive_temperatures, primitives);
    k.primitive_emissivities = device_table<float>(b.primitive_emissivities, primitives);
    k.sif_bands = b.fluorescence_band_count;
    return k;
}

// What the media path reads of the launch block's scene. Instances with
// leaf regions are not counted (-1): coincident boundaries are looked for at
// every crossing. The instance fluorescence source tables have the sizes
// their bands (the scene's fluorescence bands), cell stride, orientation
// bins and the block's instances give them; the run checks that they do.
// Whether any medium is homogeneous the run knows and passes in.
VORN_HD inline transport::MediaPathScene media_scene_of(const scene::SceneLaunchBlock& b, bool any_homogeneous) {
    transport::MediaPathScene m;
    m.media = device_table<physics::OpticalTurbidMedium>(b.optical_turbid_media, b.optical_turbid_medium_count);
    m.material_medium = device_table<int32_t>(b.material_medium_map, b.material_count);
    m.any_homogeneous = any_homogeneous;
    m.boundary_instances = -1;
    const int64_t n = b.instance_count;
    m.instance_temperature_sunlit = device_table<float>(b.instance_turbid_thermal[0], n);
    m.instance_temperature_shaded = device_table<float>(b.instance_turbid_thermal[1], n);
    m.instance_sunlit_fraction = device_table<float>(b.instance_turbid_thermal[2], n);
    m.instance_emissivity = device_table<float>(b.instance_turbid_thermal[3], n);
    m.instance_sif = device_table<float>(b.instance_fluorescence, static_cast<int64_t>(b.fluorescence_band_count) * n);
    m.instances = b.instance_count;
    const int64_t o =
        static_cast<int64_t>(b.orientation_theta_bins) * b.orientation_phi_bins * b.fluorescence_band_count;
    const int64_t cells = b.spatial_cell_stride;
    const auto table = [](uint64_t address, int64_t size) {
        return physics::SifTable{device_array<float>(address), address != 0 ? size : 0};
    };
    m.sif_tables.spatial = table(b.instance_fluorescence_sources[0], b.fluorescence_band_count * cells * n);
    m.sif_tables.orientation = table(b.instance_fluorescence_sources[1], o * n);
    m.sif_tables.joint = table(b.instance_fluorescence_sources[2], o * cells * n);
    m.sif_tables.direct_joint = table(b.instance_fluorescence_sources[3], o * cells * n);
    m.sif_tables.spatial_cell_stride = b.spatial_cell_stride;
    m.sif_tables.theta_bins = b.orientation_theta_bins;
    m.sif_tables.phi_bins = b.orientation_phi_bins;
    m.sif_bounds_min = device_table<float>(b.instance_fluorescence_sources[4], 3 * n);
    m.sif_bounds_max = device_table<float>(b.instance_fluorescence_sources[5], 3 * n);
    m.sif_grid = device_table<int32_t>(b.instance_fluorescence_sources[6], 3 * n);
    // The passive observation field (thermal and fluorescence launches only;
    // 0 otherwise): the resident field spectra that replace the leaves' own.
    transport::TurbidObservationField& field = m.turbid_sources.observation;
    const int64_t field_cells = b.observation_cell_count;
    const int64_t values = field_cells * physics::kTurbidOrientationBins * b.observation_band_count;
    field.cells = device_table<DeviceTurbidFieldCell>(b.observation[0], field_cells);
    field.bounds = device_table<DeviceTurbidFieldBounds>(b.observation[1], b.observation_owner_count);
    field.bins = device_table<DeviceTurbidFieldBin>(b.observation[2], field_cells * physics::kTurbidOrientationBins);
    field.spectra.front = device_table<float>(b.observation[3], values);
    field.spectra.back = device_table<float>(b.observation[4], values);
    field.spectra.bands = b.observation_band_count;
    field.instance_map = device_table<int32_t>(b.observation[5], b.observation_instance_map_length);
    return m;
}

}  // namespace vorn::optix
