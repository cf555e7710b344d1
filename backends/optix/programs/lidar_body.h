// The body of the LiDAR ray-generation programs: one launch index is one
// pulse, traced as the CPU module traces it (core/transport/lidar_trace.h
// over the optixTrace tracers): in waveform mode the launch's range of beam
// samples in order (the run launches the ranges in order), their echoes
// added into the pulse's own slice of the raw waveform, so the sums need no
// atomics and equal the CPU module's bit for bit; in direct mode
// the first-hit return, written into the pulse's own 6-float slot. A pulse
// the media walks cannot follow sets its transport error bits in the run's
// status word.
#pragma once

#include <stdint.h>

#include "backends/optix/programs/lidar_params.h"
#include "backends/optix/programs/photon_body.h"
#include "core/transport/lidar_trace.h"

namespace vorn::optix {

VORN_DEVICE_FN inline void trace_launch_pulse(const scene::LaunchParams& p, bool flat) {
    const PhotonRunHeader h = photon_header(p);
    const LidarRunFields f = lidar_fields(p);
    const device::LaunchIndex i = device::launch_index();
    const int64_t slot = i.x;
    if (slot >= f.launch_pulses) return;
    const int64_t pulse = h.first_photon + slot;
    if (pulse >= f.num_pulses) return;
    const scene::SceneLaunchBlock& b = p.scene;

    transport::LidarTraceScene k;
    k.shading = shading_view_of(b);
    k.shading.flat_path = flat;
    const DeviceTracer tracer =
        launch_tracer(p, f.hits, slot, device_array<int32_t>(b.instance_primitive_prefix), b.instance_count);
    const DeviceMedia media = launch_media(b, tracer);
    k.media = media.scene;
    k.any_media = b.optical_turbid_medium_count > 0;
    k.min_range = f.min_range;
    k.max_range = f.max_range;
    k.range_resolution = f.range_resolution;
    k.num_bins = f.bins;
    k.num_wavelengths = f.num_wavelengths;
    attach_periodic_tile(b, k);

    const float* origins = device_array<float>(f.origins);
    const float* directions = device_array<float>(f.directions);
    const physics::Vec3 o{origins[3 * pulse], origins[3 * pulse + 1], origins[3 * pulse + 2]};
    const physics::Vec3 n{directions[3 * pulse], directions[3 * pulse + 1], directions[3 * pulse + 2]};

    if (f.direct_mode != 0) {
        const transport::LidarFirstReturn first =
            transport::lidar_first_return(k, media.tracer, o, n, f.pulse_energy, f.sensor_area);
        if (!first.valid) return;
        float* record = device_sums<float>(f.direct_points) + 6 * pulse;
        record[0] = first.position.x;
        record[1] = first.position.y;
        record[2] = first.position.z;
        record[3] = first.intensity;
        record[4] = static_cast<float>(pulse);
        record[5] = first.range;
        return;
    }
    const int64_t bins = f.bins > 0 ? f.bins : 0;
    const int64_t wavelengths = f.num_wavelengths > 0 ? f.num_wavelengths : 0;
    transport::LidarBeamBins scratch;
    if (f.bin_scratch != 0) {
        float* mine = device_sums<float>(f.bin_scratch) + slot * bins * (1 + wavelengths);
        scratch.echo_extinction = mine;
        scratch.backscatter = mine + bins;
    }
    scratch.first = f.bins;
    scratch.end = 0;
    float* raw = device_sums<float>(f.raw_waveform) + pulse * bins * wavelengths;
    // Written so that no sum passes the beam's sample count.
    const int32_t end = f.beam_samples - f.first_sample > f.launch_samples ? f.first_sample + f.launch_samples
                                                                            : f.beam_samples;
    report_transport_failure(
        h, transport::trace_lidar_pulse(k, media.tracer, o, n, tanf(f.beam_half_angle_rad),
                                        device_array<float>(f.beam_xy), device_array<float>(f.beam_weights),
                                        f.first_sample, end, f.pulse_energy, f.sensor_area, scratch, raw,
                                        transport::NeverStop{}));
}

}  // namespace vorn::optix
