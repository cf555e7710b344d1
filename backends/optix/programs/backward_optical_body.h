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
#include "backends/optix/programs/device_scene.h"
#include "core/capabilities/optical_result.h"

namespace vorn::optix {

// The path's view of the launch block's scene. The run has checked every
// spectral offset against the spectral table before the launch.
VORN_HD inline transport::BackwardPathScene path_scene_of(const scene::LaunchParams& p, const BackwardRunHeader& h,
                                                          const BackwardRunFields& f) {
    transport::BackwardPathScene k = scene_path_of(p.scene);
    k.shading.flat_path = (f.path_flags & kPathFlat) != 0;
    k.footprints = (f.path_flags & kPathFootprints) != 0;
    k.max_depth = f.max_depth;
    k.rr_depth = f.rr_depth;
    k.outputs.standard_error = h.diagnostic_sum != 0;
    k.outputs.event_aov = h.aov != 0;
    k.outputs.scattering_order = h.scattering_order != 0;
    k.outputs.max_output_order = h.max_output_order;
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
        const int64_t slot = scattering_order_slot(order, outputs.max_output_order);
        s.orders[static_cast<uint64_t>(slot) * s.plane + s.base + b] += value;
    }
}

// The samples of the current pass for this launch index's pixel.
// `throughput` and `radiance` hold the path state of this index (bands each).
// Through optical media when `scratch` (one float per band) is given.
template <class R>
VORN_DEVICE_FN void trace_backward_pixel(const scene::LaunchParams& p, double* throughput, R* radiance,
                                         float* scratch = nullptr) {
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

    DeviceMediaTracer media_tracer;
    transport::MediaPathScene media;
    if (scratch != nullptr) {
        static_cast<DeviceTracer&>(media_tracer) = tracer;
        media = media_scene_of(p.scene, (f.path_flags & kPathHomogeneousMedia) != 0);
        media_tracer.material_medium = media.material_medium;
        media_tracer.media = media.media;
        media_tracer.any_homogeneous = media.any_homogeneous;
    }
    uint32_t* status = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(h.transport_status));

    for (int s = f.first_sample; s < f.first_sample + f.pass_samples; ++s) {
        if (scratch != nullptr) {
            const transport::MediaPathOutcome out =
                transport::trace_backward_media_path(k, media, media_tracer, x, y, s, sample, scratch);
            if (out.failure != 0) {
                // The run reports the path it cannot trace instead of an image.
                if (status != nullptr) device::atomic_or(status, out.failure);
                continue;
            }
            if (out.source_error != transport::kTurbidSourceOk) {
                // A field source it cannot read: one bit per code in the
                // status buffer's second word; the run raises the error.
                if (status != nullptr) device::atomic_or(status + 1, 1u << (out.source_error & 31u));
                continue;
            }
            if (!out.made) continue;
        } else {
            uint64_t queries = 0;
            if (!transport::trace_backward_path(k, tracer, x, y, s, sample, queries)) continue;
        }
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

VORN_DEVICE_FN inline void trace_backward_pixel_fixed(const scene::LaunchParams& p) {
    if (p.scene.num_bands > kFixedSpectrumBands) return;  // the run picks these programs for 128 bands at most
    double throughput[kFixedSpectrumBands];
    double radiance[kFixedSpectrumBands];
    trace_backward_pixel<double>(p, throughput, radiance);
}

// Dynamic-spectrum programs keep it in the per-path buffers: the float64
// buffer holds the throughput, the float32 buffer the sample's radiance and,
// through media, after the radiance of every path the per-band scratch of
// the media path (the run sizes the buffers for both).
VORN_DEVICE_FN inline void trace_backward_pixel_dynamic(const scene::LaunchParams& p, bool media = false) {
    const BackwardRunHeader h = backward_header(p);
    const BackwardRunFields f = backward_fields(p);
    const device::LaunchIndex i = device::launch_index();
    if (static_cast<int>(i.x) >= h.width || static_cast<int>(i.y) >= h.tile_rows) return;
    const uint64_t path = static_cast<uint64_t>(i.y) * static_cast<uint64_t>(h.width) + i.x;
    const uint64_t first = path * static_cast<uint64_t>(p.scene.num_bands > 0 ? p.scene.num_bands : 0);
    double* throughput = reinterpret_cast<double*>(static_cast<uintptr_t>(f.dynamic_radiance)) + first;
    float* radiance = reinterpret_cast<float*>(static_cast<uintptr_t>(f.dynamic_throughput)) + first;
    float* scratch = nullptr;
    if (media) {
        scratch = radiance + static_cast<uint64_t>(f.paths_per_launch) *
                                 static_cast<uint64_t>(p.scene.num_bands > 0 ? p.scene.num_bands : 0);
    }
    trace_backward_pixel<float>(p, throughput, radiance, scratch);
}

}  // namespace vorn::optix
