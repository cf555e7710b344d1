// The bodies of the energy-balance and leaf radiative-transfer programs:
// each launch index runs one sample of the shared transport steps
// (core/transport/element_hemisphere.h, radiation_field.h, leaf_rrt.h) over
// a tracer of optixTrace calls, with the generators the CPU module seeds for
// the same element, sample, band and ray, and adds its share into the run's
// outputs. The element launches are (triangle slot of the instance's mesh,
// instance, sample), the leaf launch (sample, band, ray); the emulated
// device runs the depth of each (x, y) in order, so the sums are the same at
// any thread count.
//
// One hit and one miss program serve radiance and shadow rays: shadow rays
// carry kShadowRayMark in payload word 1 (a record address is never odd).
#pragma once

#include <math.h>
#include <stdint.h>

#include "backends/optix/programs/device_scene.h"
#include "backends/optix/programs/energy_balance_params.h"
#include "backends/optix/programs/hit_programs.h"
#include "core/transport/element_hemisphere.h"
#include "core/transport/element_table.h"
#include "core/transport/leaf_rrt.h"
#include "core/transport/radiation_field.h"

namespace vorn::optix {

inline constexpr unsigned kShadowRayMark = 0xFFFFFFFFu;

// --- hit and miss programs ---------------------------------------------------------------

VORN_DEVICE_FN inline void element_closest_hit() {
    if (device::payload_1() == kShadowRayMark) {
        device::set_payload_0(kShadowOccluded);
        return;
    }
    record_radiance_hit(payload_pointer<OpticalHitRecord>());
}

VORN_DEVICE_FN inline void element_miss() {
    if (device::payload_1() == kShadowRayMark) {
        device::set_payload_0(kShadowClear);
        return;
    }
    record_radiance_miss(payload_pointer<OpticalHitRecord>());
}

VORN_DEVICE_FN inline void element_any_hit(const scene::SceneLaunchBlock& scene) {
    if (device::payload_1() == kShadowRayMark) return;  // shadow rays never ask for it
    medium_boundary_any_hit(scene);
}

// --- what every launch reads ---------------------------------------------------------------

// The elements of the launch block's scene, placed from its instance tables.
VORN_HD inline transport::ElementTable element_table_of(const scene::SceneLaunchBlock& b) {
    transport::ElementTable t;
    transport::InstanceElementTables& s = t.instances;
    s.prefix = device_array<int32_t>(b.instance_primitive_prefix);
    s.instance_mesh = device_array<int32_t>(b.instance_mesh_ids);
    s.transforms = device_array<float>(b.instance_transforms);
    s.vertices = device_array<uint64_t>(b.mesh_vertex_buffers);
    s.texcoords = device_array<uint64_t>(b.mesh_texcoord_buffers);
    s.indices = device_array<uint64_t>(b.mesh_index_buffers);
    s.triangle_counts = device_array<int32_t>(b.mesh_triangle_counts);
    s.materials = device_array<int32_t>(b.mesh_material_ids);
    const bool complete = s.prefix != nullptr && s.instance_mesh != nullptr && s.transforms != nullptr &&
                          s.vertices != nullptr && s.texcoords != nullptr && s.indices != nullptr &&
                          s.triangle_counts != nullptr && s.materials != nullptr;
    s.instances = complete ? b.instance_count : 0;
    s.meshes = complete ? static_cast<int32_t>(b.gpu_mesh_count) : 0;
    return t;
}

// The tracer of one launch index, its hit record on the program's stack.
VORN_HD inline DeviceMediaTracer element_tracer(const scene::SceneLaunchBlock& b, OpticalHitRecord* record) {
    DeviceMediaTracer t;
    t.handle = b.ias_handle;
    t.shadow_miss = 0;
    t.shadow_mark = kShadowRayMark;
    t.record = record;
    t.prefix = device_array<int32_t>(b.instance_primitive_prefix);
    t.instances = t.prefix != nullptr ? b.instance_count : 0;
    t.repetitions = b.num_repetitions;
    t.cell_x = b.scene_x_size;
    t.cell_y = b.scene_y_size;
    t.top = b.extent_max[2];
    t.material_medium = device_table<int32_t>(b.material_medium_map, b.material_count);
    t.media = device_table<physics::OpticalTurbidMedium>(b.optical_turbid_media, b.optical_turbid_medium_count);
    for (uint64_t j = 0; j < t.media.size(); ++j) {
        t.any_homogeneous = t.any_homogeneous || transport::is_homogeneous(t.media[static_cast<int64_t>(j)]);
    }
    return t;
}

// The unit sun of a direction as given (non-finite components for a zero
// one, which no sun test passes), as the CPU module makes it.
VORN_HD inline physics::Vec3 unit_sun(const float* d) {
    const float inv = 1.0f / sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return {d[0] * inv, d[1] * inv, d[2] * inv};
}

VORN_HD inline float* device_floats(uint64_t address) {
    return reinterpret_cast<float*>(static_cast<uintptr_t>(address));
}

// Whether slot x of instance y holds a triangle: the launch is as wide as
// the largest mesh, so most slots of the smaller meshes are empty, and they
// are left at once.
VORN_DEVICE_FN inline bool launch_slot_used(const scene::SceneLaunchBlock& b) {
    const device::LaunchIndex i = device::launch_index();
    const int32_t* mesh_ids = device_array<int32_t>(b.instance_mesh_ids);
    const int32_t* counts = device_array<int32_t>(b.mesh_triangle_counts);
    if (mesh_ids == nullptr || counts == nullptr || static_cast<int32_t>(i.y) >= b.instance_count) return false;
    const int32_t mesh = mesh_ids[i.y];
    return mesh >= 0 && static_cast<uint32_t>(mesh) < b.gpu_mesh_count && static_cast<int32_t>(i.x) < counts[mesh];
}

// This launch index's element of an element launch: slot x of instance y.
// False for slots beyond the instance's triangles.
VORN_DEVICE_FN inline bool launch_element(const transport::ElementTable& elements, scene::WorldPrimitive& e,
                                          int64_t& u) {
    const device::LaunchIndex i = device::launch_index();
    if (!elements.place(static_cast<int32_t>(i.y), static_cast<int32_t>(i.x), e)) return false;
    u = static_cast<int64_t>(elements.instances.prefix[i.y]) + i.x;
    return true;
}

// --- single band -----------------------------------------------------------------------------

// Sample z of one element: first-hit irradiance of its faces, added into
// "eb top" and "eb bot".
VORN_DEVICE_FN inline void energy_balance_single(const scene::LaunchParams& p) {
    const scene::SceneLaunchBlock& b = p.scene;
    if (!launch_slot_used(b)) return;
    const ElementRunFields f = load_param<ElementRunFields>(p, kElementFieldsOffset);
    float* top = device_floats(f.top);
    float* bottom = device_floats(f.bottom);
    if (top == nullptr || f.n_samples <= 0) return;
    transport::ElementHemisphereScene k;
    k.elements = element_table_of(b);
    scene::WorldPrimitive e;
    int64_t u = 0;
    if (!launch_element(k.elements, e, u)) return;
    k.materials = device_table<scene::SceneMaterial>(b.materials, b.material_count);
    k.material_medium = device_table<int32_t>(b.material_medium_map, b.material_count);
    if (!transport::element_is_surface(k, e)) return;
    const int64_t n = b.n_primitives;
    k.primitive_temperatures = device_table<float>(b.primitive_temperatures, n);
    k.primitive_emissivities = device_table<float>(b.primitive_emissivities, n);
    k.sw_albedos = device_table<float>(f.sw_albedos, n);
    k.band_kind = f.band_type;
    k.n_samples = f.n_samples;
    k.two_sided = bottom != nullptr;
    k.has_sun = true;
    k.sun_irradiance = f.sun_irradiance;
    k.has_sky = true;
    k.sky_radiance = f.sky_diffuse_radiance;
    k.sky_lw_radiance = f.sky_lw_radiance;
    k.sun = unit_sun(f.sun_dir);
    attach_periodic_tile(b, k);
    OpticalHitRecord record{};
    const DeviceMediaTracer tracer = element_tracer(b, &record);
    float t = 0.0f, s = 0.0f;
    transport::element_sample(k, tracer, e, u, static_cast<int32_t>(device::launch_index().z), t, s);
    device::atomic_add(top + u, t);
    if (bottom != nullptr) device::atomic_add(bottom + u, s);
}

// --- multiband -------------------------------------------------------------------------------

// Sample z of one element in every band of the chunk: absorbed shortwave of
// its faces, direct and partitioned parts and sunlit fraction, added into the
// multiband outputs. `flat`: materials straight from the spectral table
// (the constant variant).
VORN_DEVICE_FN inline void energy_balance_multiband(const scene::LaunchParams& p, bool flat) {
    const scene::SceneLaunchBlock& b = p.scene;
    if (!launch_slot_used(b)) return;
    const ElementRunFields f = load_param<ElementRunFields>(p, kElementFieldsOffset);
    const int32_t bands = f.n_bands;
    if (bands < 1 || bands > kElementLaunchBands || f.n_samples <= 0 || f.mb_top == 0) return;
    transport::RadiationFieldScene rf;
    rf.elements = element_table_of(b);
    scene::WorldPrimitive e;
    int64_t u = 0;
    if (!launch_element(rf.elements, e, u)) return;
    OpticalHitRecord record{};
    const DeviceMediaTracer tracer = element_tracer(b, &record);
    const transport::MediaPathScene media = media_scene_of(b, tracer.any_homogeneous);
    if (!transport::radiation_element_is_surface(media, e)) return;
    transport::BackwardPathScene k = scene_path_of(b);
    k.shading.flat_path = flat;
    k.max_depth = f.max_depth;

    const int64_t n = b.n_primitives;
    const int64_t values = static_cast<int64_t>(bands) * n;
    rf.n = n;
    rf.bands = bands;
    rf.band_offset = f.band_offset;
    rf.n_samples = f.n_samples;
    rf.max_depth = f.max_depth;
    rf.two_sided = f.mb_bottom != 0;
    rf.media = b.optical_turbid_medium_count > 0;
    rf.partitioning = f.partitioned_top != 0;
    rf.sun = unit_sun(f.sun_dir);
    rf.sun_irradiance = device_table<float>(f.sun, bands);
    rf.sky_diffuse = device_table<float>(f.sky, bands);
    rf.sky_table = device_table<float>(f.sky_table, static_cast<int64_t>(bands) * physics::kSkyTableValuesPerBand);
    rf.sw_albedos = device_table<float>(f.mb_sw_albedos, values);
    rf.sw_reflectance = device_table<float>(f.sw_reflectance, values);
    rf.sw_back_reflectance = device_table<float>(f.sw_back_reflectance, values);
    rf.sw_transmittance = device_table<float>(f.sw_transmittance, values);

    double sums[8 * kElementLaunchBands];
    for (int32_t j = 0; j < 8 * bands; ++j) sums[j] = 0.0;
    transport::RadiationFieldSums s{sums,
                                    sums + bands,
                                    sums + 2 * bands,
                                    sums + 3 * bands,
                                    sums + 4 * bands,
                                    sums + 5 * bands,
                                    sums + 6 * bands,
                                    sums + 7 * bands};
    s.partition = transport::element_has_partition(k, rf, e);
    float scratch[3 * kElementLaunchBands];
    uint32_t failure = 0;
    transport::radiation_element_sample(k, media, rf, tracer, e, u, static_cast<int32_t>(device::launch_index().z), s,
                                        scratch, scratch + bands, scratch + 2 * bands, failure);
    // A walk the media queries cannot follow adds nothing.
    if (failure != 0) return;
    const struct {
        uint64_t address;
        const double* sum;
    } outputs[] = {{f.mb_top, s.top},
                   {f.mb_bottom, s.bottom},
                   {f.direct_top, s.direct_top},
                   {f.direct_bottom, s.direct_bottom},
                   {s.partition ? f.partitioned_top : 0, s.part_top},
                   {s.partition ? f.partitioned_bottom : 0, s.part_bottom},
                   {s.partition ? f.partitioned_direct_top : 0, s.part_direct_top},
                   {s.partition ? f.partitioned_direct_bottom : 0, s.part_direct_bottom}};
    for (const auto& o : outputs) {
        float* out = device_floats(o.address);
        if (out == nullptr) continue;
        for (int32_t band = 0; band < bands; ++band) {
            device::atomic_add(out + static_cast<int64_t>(band) * n + u, static_cast<float>(o.sum[band]));
        }
    }
    if (float* sunlit = device_floats(f.sunlit)) device::atomic_add(sunlit + u, static_cast<float>(s.sunlit));
}

// --- leaf radiative transfer ------------------------------------------------------------------

// Ray z of sample x in band y: what the ray's two walks bring back, added
// into the run's float64 ray sums, which the run's finishing kernel weights
// as the CPU module weights its rays (leaf_rrt_hemisphere_share) and adds
// into "tvl top" and "tvl bot"; the first ray also records the faces'
// absorptances there and adds the direct sun and the sunlit probability.
VORN_DEVICE_FN inline void turbid_leaf_rrt(const scene::LaunchParams& p) {
    const scene::SceneLaunchBlock& b = p.scene;
    const LeafRunFields f = load_param<LeafRunFields>(p, kLeafFieldsOffset);
    const device::LaunchIndex i = device::launch_index();
    const int64_t S = f.n_samples;
    const int32_t band = static_cast<int32_t>(i.y);
    if (static_cast<int64_t>(i.x) >= S || band >= f.n_bands || static_cast<int32_t>(i.z) >= f.rays_per_sample ||
        f.top == 0 || f.bottom == 0 || f.ray_sums == 0) {
        return;
    }
    const int64_t s = i.x;
    transport::LeafSampleArrays arrays;
    arrays.positions = device_array<float>(f.positions);
    arrays.normals = device_array<float>(f.normals);
    arrays.medium_ids = device_array<int32_t>(f.medium_ids);
    arrays.instance_ids = device_array<int32_t>(f.instance_ids);
    arrays.active_offsets = device_array<int32_t>(f.active_offsets);
    arrays.active_medium_ids = device_array<int32_t>(f.active_medium_ids);
    arrays.active_instance_ids = device_array<int32_t>(f.active_instance_ids);
    const transport::LeafSample sample = transport::leaf_sample_at(arrays, s);

    transport::BackwardPathScene k = scene_path_of(b);
    k.max_depth = f.max_depth;
    OpticalHitRecord record{};
    const DeviceMediaTracer tracer = element_tracer(b, &record);
    const transport::MediaPathScene m = media_scene_of(b, tracer.any_homogeneous);
    transport::LeafRrtScene lf;
    lf.bands = f.n_bands;
    lf.rays = f.rays_per_sample;
    lf.max_depth = f.max_depth;
    const float sun_dir[3] = {load_param<float>(p, kLeafSunOffset), load_param<float>(p, kLeafSunOffset + 4),
                              load_param<float>(p, kLeafSunOffset + 8)};
    lf.sun = unit_sun(sun_dir);
    lf.sun_irradiance = device_table<float>(f.sun, f.n_bands);
    lf.sky_diffuse = device_table<float>(f.sky, f.n_bands);
    lf.sky_table = device_table<float>(f.sky_table, static_cast<int64_t>(f.n_bands) * physics::kSkyTableValuesPerBand);
    lf.thermal = f.thermal_mode != 0;
    lf.instances = b.instance_count;
    // The run's leaf optics in place of the media's materials: of every
    // medium, or of those the run's flags give.
    lf.media = static_cast<int32_t>(b.optical_turbid_medium_count);
    lf.medium_optics_given = device_table<uint8_t>(f.medium_optics_given, lf.media);
    const int64_t optics = static_cast<int64_t>(lf.media) * f.n_bands;
    lf.medium_reflectance = device_table<float>(f.medium_reflectance, optics);
    lf.medium_back_reflectance = device_table<float>(f.medium_back_reflectance, optics);
    lf.medium_transmittance = device_table<float>(f.medium_transmittance, optics);
    lf.seed = static_cast<uint64_t>(load_param<int32_t>(p, kLeafSeedOffset));
    if (lf.thermal) {
        lf.instance_lw_radiance = device_table<float>(f.instance_lw_radiance, lf.instances);
        lf.instance_emissivity = device_table<float>(f.instance_emissivity, lf.instances);
    }

    float Af = 1.0f, Ab = 1.0f;
    transport::leaf_sample_absorptance(k, m, lf, sample, band, Af, Ab);
    const int64_t at = static_cast<int64_t>(band) * S + s;
    // Each ray's radiance goes into a float64 sum, as the CPU module sums a
    // sample's rays; float additions of the weighted shares would round
    // each ray's share on its own.
    const LeafRaySums sums = leaf_ray_sums(f.ray_sums, static_cast<int64_t>(f.n_bands) * S);
    if (i.z == 0) {
        sums.front[at] = Af;
        sums.back[at] = Ab;
    }
    uint32_t failure = 0;
    float up = 0.0f, down = 0.0f;
    transport::leaf_rrt_ray(k, m, lf, tracer, sample, s, band, static_cast<int32_t>(i.z), up, down, failure);
    // A walk the media queries cannot follow adds nothing.
    if (failure != 0) return;
    device::atomic_add_sum(sums.top + at, static_cast<double>(up));
    device::atomic_add_sum(sums.bottom + at, static_cast<double>(down));
    if (i.z != 0) return;
    transport::LeafRrtBand direct;
    transport::leaf_rrt_direct(k, m, lf, tracer, sample, band, Af, Ab, direct, failure);
    if (failure != 0) return;
    device::atomic_add(device_floats(f.top) + at, direct.top);
    device::atomic_add(device_floats(f.bottom) + at, direct.bottom);
    if (float* d = device_floats(f.direct_top)) device::atomic_add(d + at, direct.direct_top);
    if (float* d = device_floats(f.direct_bottom)) device::atomic_add(d + at, direct.direct_bottom);
    if (band == 0) {
        if (float* sunlit = device_floats(f.sunlit)) device::atomic_add(sunlit + s, direct.sunlit);
    }
}

}  // namespace vorn::optix
