// The bodies of the photon ray-generation programs: forward photons into the
// layered absorption grid, flux photons into the irradiance maps, and the
// four-component classification of a pixel. Each is the shared transport
// step (core/transport/photon_path.h, photon_media_path.h, four_component.h)
// over the optixTrace tracers of the backward programs, as the CPU module
// runs it over Embree.
//
// One launch index is one photon of the current batch, seeded from its index
// in the run (the batch's first photon plus the launch index), so both
// modules trace the same photons; its bookings are added to the run's float64
// sums with atomic_add_sum. One launch index is one pixel of the
// four-component image, and only it writes that pixel's label and fractions.
// A path the media walks cannot follow sets its transport error bits in the
// run's status word.
#pragma once

#include <stdint.h>

#include "backends/optix/programs/backward_optical_body.h"
#include "backends/optix/programs/photon_params.h"
#include "core/physics/turbid_medium.h"
#include "core/transport/four_component.h"
#include "core/transport/photon_media_path.h"
#include "core/transport/photon_path.h"

namespace vorn::optix {

// Where a photon's bookings go: one float64 sum array per tally, or none for
// a tally the run did not ask for.
struct DevicePhotonSink {
    double* sums[transport::kPhotonTallyCount] = {};

    VORN_DEVICE_FN void add(transport::PhotonTally tally, int64_t index, double value) const {
        double* base = sums[tally];
        if (base != nullptr) device::atomic_add_sum(base + index, value);
    }
};

// What emission reads of the launch block's scene: the sun of the emitter
// block, the skies, the periodic tile and measurement plane, the bounds.
VORN_HD inline physics::PhotonSources photon_sources_of(const scene::SceneLaunchBlock& b) {
    physics::PhotonSources s;
    if (b.emitter != 0) {
        const scene::EmitterBlock& e = *device_array<scene::EmitterBlock>(b.emitter);
        s.sun_direction = {e.direction[0], e.direction[1], e.direction[2]};
        s.sun_offset = e.spectral_offset;
    }
    s.sky_offset = b.sky_spectral_offset;
    s.directional_sky_offset = b.directional_sky_spectral_offset;
    s.parametric_sky_offset = b.hw_sky_spectral_offset;
    s.parametric_sky_sun = physics::normalize(physics::Vec3{b.sun_direction[0], b.sun_direction[1], b.sun_direction[2]});
    s.spectral = device_array<float>(b.spectral_params);
    s.spectral_count = b.spectral_param_count;
    s.repetitions = b.num_repetitions;
    s.cell_x = b.scene_x_size;
    s.cell_y = b.scene_y_size;
    s.measurement_plane = b.measurement_plane_height;
    s.box_lo = {b.extent_min[0], b.extent_min[1], b.extent_min[2]};
    s.box_hi = {b.extent_max[0], b.extent_max[1], b.extent_max[2]};
    return s;
}

// What both photon runs read of the launch block and the run's fields. The
// constant programs take material values straight from the spectral table.
VORN_HD inline transport::PhotonPathScene photon_path_scene_of(const scene::LaunchParams& p, const PhotonRunFields& f,
                                                               bool flat) {
    const scene::SceneLaunchBlock& b = p.scene;
    transport::PhotonPathScene k;
    k.shading = shading_view_of(b);
    k.shading.flat_path = flat;
    k.sources = photon_sources_of(b);
    k.wavelengths = k.shading.band_wavelengths;
    k.bands = b.num_bands;
    k.spectral_bands = b.num_bands;
    k.max_depth = f.max_depth;
    k.rr_depth = f.rr_depth;
    k.repetitions = b.num_repetitions;
    k.cell_x = b.scene_x_size;
    k.cell_y = b.scene_y_size;
    k.top_z = b.extent_max[2];
    k.area_per_photon = f.area_per_photon;
    k.prob_sun = f.prob_sun;
    return k;
}

// The closest-hit and shadow queries of a launch index, with its slot of
// the hit-record buffer; global primitives counted by `prefix`, which has an
// entry for each of `instances` instances.
VORN_HD inline DeviceTracer launch_tracer(const scene::LaunchParams& p, uint64_t hits, int64_t slot,
                                          const int32_t* prefix, int32_t instances) {
    DeviceTracer t;
    t.handle = p.scene.ias_handle;
    t.record = device_sums<OpticalHitRecord>(hits) + slot;
    t.prefix = prefix;
    t.instances = instances;
    t.repetitions = p.scene.num_repetitions;
    t.cell_x = p.scene.scene_x_size;
    t.cell_y = p.scene.scene_y_size;
    t.top = p.scene.extent_max[2];
    return t;
}

// The media queries and the media the paths walk through.
struct DeviceMedia {
    DeviceMediaTracer tracer;
    transport::MediaPathScene scene;
};

VORN_DEVICE_FN inline DeviceMedia launch_media(const scene::SceneLaunchBlock& b, const DeviceTracer& tracer) {
    const physics::OpticalTurbidMedium* media = device_array<physics::OpticalTurbidMedium>(b.optical_turbid_media);
    bool homogeneous = false;
    for (uint32_t j = 0; media != nullptr && j < b.optical_turbid_medium_count; ++j) {
        homogeneous = homogeneous || media[j].medium_kind == physics::kMediumHomogeneous;
    }
    DeviceMedia d;
    d.scene = media_scene_of(b, homogeneous);
    static_cast<DeviceTracer&>(d.tracer) = tracer;
    d.tracer.material_medium = d.scene.material_medium;
    d.tracer.media = d.scene.media;
    d.tracer.any_homogeneous = d.scene.any_homogeneous;
    return d;
}

VORN_DEVICE_FN inline void report_transport_failure(const PhotonRunHeader& h, uint32_t failure) {
    uint32_t* status = device_sums<uint32_t>(h.transport_status);
    if (failure != 0 && status != nullptr) device::atomic_or(status, failure);
}

enum class PhotonRun { forward, flux };

// The photon of this launch index: a forward photon (absorbed grid, leaves,
// terrain, observation directions, albedo, escape and incident power) or a
// flux photon (the up- and downwelling maps).
VORN_DEVICE_FN inline void trace_launch_photon(const scene::LaunchParams& p, PhotonRun run, bool flat) {
    const PhotonRunHeader h = photon_header(p);
    const PhotonRunFields f = photon_fields(p);
    const device::LaunchIndex i = device::launch_index();
    const int64_t item = static_cast<int64_t>(i.y) * h.width + i.x;
    if (static_cast<int32_t>(i.x) >= h.width || item >= f.batch_photons) return;
    const scene::SceneLaunchBlock& b = p.scene;
    transport::PhotonPathScene k = photon_path_scene_of(p, f, flat);
    double* weights = device_sums<double>(f.dynamic_throughput) + item * (b.num_bands > 0 ? b.num_bands : 0);
    DevicePhotonSink sink;
    const int32_t* prefix = device_array<int32_t>(b.instance_primitive_prefix);
    int32_t prefixed_instances = b.instance_count;
    if (run == PhotonRun::forward) {
        k.layer_heights = {device_array<float>(f.layer_heights), f.layer_heights != 0 ? f.layers + 1 : 0};
        k.nx = f.nx;
        k.ny = f.ny;
        k.cell_w = f.cell_x;
        k.cell_h = f.cell_y;
        k.terrain_instance = f.terrain_instance;
        k.observations = {device_array<physics::Vec3>(f.directions), f.directions != 0 ? f.directions_count : 0};
        k.budget_tallies = true;
        if (f.per_leaf != 0 && f.leaf_offsets != 0) {
            // The run's offsets hold every instance of the scene's structure.
            prefix = device_array<int32_t>(f.leaf_offsets);
            prefixed_instances = INT32_MAX;
            k.leaf_rows = f.leaf_primitives;
        }
        sink.sums[transport::kTallyGrid] = device_sums<double>(f.grid);
        sink.sums[transport::kTallyGridDirect] = device_sums<double>(f.grid_direct);
        sink.sums[transport::kTallyGridDiffuse] = device_sums<double>(f.grid_diffuse);
        sink.sums[transport::kTallyLeaf] = device_sums<double>(f.leaf);
        sink.sums[transport::kTallyMedium] = device_sums<double>(f.leaf_media);
        sink.sums[transport::kTallyBrf] = device_sums<double>(f.brf);
        sink.sums[transport::kTallyAlbedo] = device_sums<double>(f.albedo);
        sink.sums[transport::kTallyTerrain] = device_sums<double>(f.terrain);
        sink.sums[transport::kTallyEscaped] = device_sums<double>(f.escaped);
        sink.sums[transport::kTallyIncident] = device_sums<double>(f.incident);
    } else {
        k.flux_grid = true;
        k.nx = f.map_nx;
        k.ny = f.map_ny;
        k.cell_w = f.extent_x / static_cast<float>(f.map_nx);
        k.cell_h = f.extent_y / static_cast<float>(f.map_ny);
        k.max_bounces = f.max_bounces;
        k.decompose = f.down_direct != 0;
        sink.sums[transport::kTallyDownwelling] = device_sums<double>(f.down);
        sink.sums[transport::kTallyUpwelling] = device_sums<double>(f.up);
        sink.sums[transport::kTallyDownwellingDirect] = device_sums<double>(f.down_direct);
        sink.sums[transport::kTallyDownwellingDiffuse] = device_sums<double>(f.down_diffuse);
    }
    const DeviceTracer tracer = launch_tracer(p, f.hits, item, prefix, prefixed_instances);
    const uint64_t index = static_cast<uint64_t>(h.first_photon + item);
    if (b.optical_turbid_medium_count > 0) {
        const DeviceMedia media = launch_media(b, tracer);
        report_transport_failure(
            h, transport::trace_media_photon(k, media.scene, media.tracer, index, weights, run == PhotonRun::flux, sink));
    } else if (run == PhotonRun::flux) {
        transport::trace_flux_photon(k, tracer, index, weights, sink);
    } else {
        transport::trace_forward_photon(k, tracer, index, weights, sink);
    }
}

// The label and the four class fractions of this launch index's pixel. A
// pixel of many samples is long: a stopped launch leaves it unfinished.
VORN_DEVICE_FN inline void classify_launch_pixel(const scene::LaunchParams& p) {
    const PhotonRunHeader h = photon_header(p);
    const PhotonRunFields f = photon_fields(p);
    const device::LaunchIndex i = device::launch_index();
    const int x = static_cast<int>(i.x), y = static_cast<int>(i.y);
    if (x >= h.width || y >= h.height) return;
    const scene::SceneLaunchBlock& b = p.scene;
    const int64_t pixel = static_cast<int64_t>(y) * h.width + x;
    transport::FourComponentScene k;
    k.camera = transport::camera_model(b.sensor, b.sensor_tail);
    if (b.emitter != 0) {
        const scene::EmitterBlock& e = *device_array<scene::EmitterBlock>(b.emitter);
        k.sun = physics::unit_or_zero({e.direction[0], e.direction[1], e.direction[2]});
    }
    k.repetitions = b.num_repetitions;
    k.cell_x = b.scene_x_size;
    k.cell_y = b.scene_y_size;
    k.top_z = b.extent_max[2];
    k.terrain_instance = f.terrain_instance;
    k.samples = f.samples;
    uint8_t& label = device_sums<uint8_t>(f.labels)[pixel];
    float* fractions = device_sums<float>(f.fractions) + 4 * pixel;
    const DeviceTracer tracer =
        launch_tracer(p, f.hits, pixel, device_array<int32_t>(b.instance_primitive_prefix), b.instance_count);
    if (b.optical_turbid_medium_count > 0) {
        const DeviceMedia media = launch_media(b, tracer);
        report_transport_failure(h, transport::classify_four_component_media_pixel(k, media.scene, media.tracer, x, y,
                                                                                   label, fractions,
                                                                                   device::LaunchStop{}));
    } else {
        transport::classify_four_component_pixel(k, tracer, x, y, label, fractions, device::LaunchStop{});
    }
}

}  // namespace vorn::optix
