/*
 * Runs a LiDAR survey on the device and returns its waveform, point rows and timeline. Scene and
 * settings are checked and the work is split into launches of bounded size. Pulses, beam pattern
 * and output arrays then go into buffers the simulator keeps between runs, and the launches fill
 * either one record per pulse (direct mode) or a raw waveform. Waveform mode then runs two
 * kernels, receiver response and peak extraction, before copying results to the host. The order
 * matters: buffers are grown before their addresses enter the launch fields, and the transport
 * status is read before any result is used.
 */
#include "backends/optix/runs/lidar_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "backends/optix/kernels/lidar_stages.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/launch.h"
#include "backends/optix/platform/optix_api.h"
#include "backends/optix/programs/lidar_params.h"
#include "backends/optix/programs/photon_params.h"
#include "backends/optix/runs/backward_run.h"
#include "backends/optix/runs/device_reads.h"
#include "backends/optix/runs/launch_support.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/lidar_beam_pattern.h"
#include "core/capabilities/lidar_postprocess.h"
#include "core/capabilities/memory_limit.h"
#include "core/capabilities/run_counts.h"
#include "core/processes/field_program.h"
#include "core/runtime/host_interpreter.h"

namespace vorn {

namespace platform = optix::platform;
using optix::DeviceBuffer;
using Clock = std::chrono::steady_clock;

namespace {

// Media scenes keep per-pulse bin scratch on the device; launches of at most
// this many scratch bytes bound it for long surveys.
constexpr std::size_t kBinScratchBytes = std::size_t{64} << 20;
// Beam samples (or direct pulses) per launch: the run looks for Ctrl-C
// between launches, so a launch stays short whatever the survey.
constexpr std::size_t kLaunchBeamSamples = std::size_t{1} << 18;
// Stride, in floats, of a direct-mode slot: the allocation, the NaN fill, the download and the
// decoding loop all step by it and must agree.
constexpr std::size_t kDirectRecordFloats = kLidarDirectReturnColumns;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reinterprets the untyped device address; the caller picks T to match what was stored there, and
// the pointer must not be dereferenced on the host.
template <class T>
T* device_pointer(const Simulator::GrownBuffer& b) {
    return static_cast<T*>(b.buffer.get());
}

// Buffer and capacity travel together so that they stay in step. Callers here write or fill what
// they need after growing, and do not count on contents from an earlier run.
void grow(Simulator::GrownBuffer& b, std::size_t bytes, const char* label) {
    grow_device_buffer(b.buffer, b.capacity, bytes, label);
}

// The size is not compared with the capacity, so grow the buffer to at least this many bytes
// first. Zero bytes skips the copy.
void upload(Simulator::GrownBuffer& b, const void* host, std::size_t bytes, const char* label) {
    if (bytes > 0) platform::copy_host_to_device(b.buffer.get(), host, bytes, label);
}

// The value is a byte pattern, not a float: 0 gives 0.0f, and 0xFF in all four bytes of a float
// gives NaN.
void zero(Simulator::GrownBuffer& b, std::size_t bytes, int value, const char* label) {
    if (bytes > 0) platform::device_memset(b.buffer.get(), value, bytes, label);
}

// Takes a count of elements, not bytes. A count of zero returns an empty vector without touching
// the device.
template <class T>
std::vector<T> download(const Simulator::GrownBuffer& b, std::size_t count, const char* label) {
    std::vector<T> out(count);
    if (count > 0) platform::copy_device_to_host(out.data(), b.buffer.get(), count * sizeof(T), label);
    return out;
}

}  // namespace

// Transport errors do not throw: they come back as native_error_flags in a result that holds no
// points. Direct mode and waveform mode share the launch loop and differ in the buffers they bind
// and in how the returns are collected.
LidarResult run_lidar(Simulator& simulator, SceneManager& scene, const LidarPulses& pulses, const LidarSettings& s) {
    scene.require_runnable();
    if (!scene.is_built()) throw std::runtime_error("Scene not built.");
    const scene::SceneContent& content = scene.content();
    const FieldProgramRequirements compiler = require_compiler_field_requirements(content);
    native_field_requirement(compiler, field_program_scene_facts(content));
    const scene::SceneLaunchBlock block = scene.build_scene_launch_block();
    const bool media = !content.media.media.empty();
    // The constant variant needs both a scene without media and field profile 0. The flag also
    // indexes the kept raygen records and binding tables, so pipeline, record and table must all
    // be picked with the same value.
    const bool constant = !media && compiler.profile == 0;
    const bool direct = s.direct_mode;

    LidarResult result;
    result.execution = ExecutionRecord(
        BackendIdentity::optix, direct ? WorkflowIdentity::lidar_point_cloud : WorkflowIdentity::lidar_waveform,
        direct ? "optix.cuda.lidar_point_cloud" : "optix.cuda.lidar_waveform", true);
    pass_field_program_gate(simulator, compiler, constant ? "time_resolved_active_constant" : "time_resolved_active",
                            media, constant ? 0 : 2, 128, result.execution);
    const auto pipeline_start = Clock::now();
    simulator.init();
    if (pulses.num_pulses < 1) throw std::runtime_error("No pulses to simulate.");
    check_lidar_pulses(pulses, "CUDA");

    // Every setting is checked before any device step, as the CPU module
    // checks them: a range window or pulse width that sizes nothing, a beam
    // grid without a step.
    const BeamSamplePattern pattern = build_beam_sample_pattern(s.beam_samples_per_dim, direct);
    const std::int32_t bins = lidar_bin_count(s.min_range, s.max_range, s.range_resolution);
    const ReceiverKernel kernel = make_receiver_kernel(s.pulse_fwhm_ns, s.range_resolution);
    const auto np = static_cast<std::int32_t>(pulses.num_pulses);
    // The host waveform and, in waveform mode, the device's raw and convolved copies and return slots.
    check_lidar_run_memory(np, bins, s.num_wavelengths, direct ? 1 : 3,
                           direct ? 0
                                  : saturating_product({static_cast<std::uint64_t>(np),
                                                        static_cast<std::uint64_t>(std::max(0, s.max_returns_per_pulse)),
                                                        kLidarPointColumns}));
    if (!direct) {
        // The convolution runs one thread per (pulse, bin): its grid must stay a 32-bit count.
        platform::check_launch_grid(static_cast<std::size_t>(np) * static_cast<std::size_t>(bins),
                                    "lidar receiver response launch");
    }
    // Zero-filled: direct mode writes nothing into it.
    result.waveform = make_lidar_waveform(np, bins, s.num_wavelengths);
    result.num_pulses = np;
    result.num_bins = bins;
    result.num_wavelengths = s.num_wavelengths;
    const std::size_t pulse_count = static_cast<std::size_t>(np);
    const std::size_t values = result.waveform.size();
    // A negative limit counts as zero here; cast directly, -1 would become a huge unsigned size in
    // the slot allocation below.
    const std::size_t max_returns = static_cast<std::size_t>(std::max(0, s.max_returns_per_pulse));
    optix::check_spectral_reads(content);

    optix::ensure_lidar_pipeline(simulator, constant);
    // Counts from pipeline_start, so device initialisation, the setting checks and the host
    // waveform allocation are included along with the pipeline itself.
    result.execution.pipeline_create_jit_seconds = seconds_since(pipeline_start);

    // Launches: the pulses in groups (as many as the media scratch allows,
    // direct pulses up to the launch budget), each group's beam samples in
    // ranges of the launch budget, in order, so that every pulse sums its
    // samples in the order the CPU module does.
    const std::size_t scratch_per_pulse =
        media && !direct ? static_cast<std::size_t>(bins) * (1 + static_cast<std::size_t>(s.num_wavelengths)) *
                               sizeof(float)
                         : 0;
    std::size_t group = pulse_count;
    // With 1000 bins and 4 wavelengths a pulse needs 1000 x 5 x 4 = 20000 bytes, so 67108864 /
    // 20000 gives groups of 3355 pulses. The floor of 1 lets a pulse larger than the whole budget
    // still run, alone in its group.
    if (scratch_per_pulse > 0) group = std::min(group, std::max<std::size_t>(1, kBinScratchBytes / scratch_per_pulse));
    if (direct) group = std::min(group, kLaunchBeamSamples);
    const auto per_launch = static_cast<std::int32_t>(group);

    Simulator::LidarRunBuffers& kept = simulator.lidar_run_buffers();
    const std::size_t ray_bytes = 3 * sizeof(float) * pulse_count;
    grow(kept.origins, ray_bytes, "lidar pulse origins");
    grow(kept.directions, ray_bytes, "lidar pulse directions");
    upload(kept.origins, pulses.origins, ray_bytes, "up_ori");
    upload(kept.directions, pulses.directions, ray_bytes, "up_dir");
    // Sized for the largest launch, not the whole survey, since the groups reuse these buffers. It
    // has to come before the hits address is read into the launch fields.
    simulator.ensure_path_buffers(per_launch, block.num_bands);
    const std::size_t samples = pattern.weights.size();
    // A group of 3355 pulses gets 262144 / 3355 = 78 samples per launch. Without media a waveform
    // run keeps all pulses in one group, so a million pulses divide to 0 and the clamp raises that
    // to 1. The pattern must hold at least one sample for the clamp's bounds to be valid.
    const auto samples_per_launch =
        static_cast<std::int32_t>(std::clamp<std::size_t>(kLaunchBeamSamples / group, 1, samples));
    grow(kept.beam_xy, 2 * sizeof(float) * samples, "lidar beam xy");
    grow(kept.beam_weights, sizeof(float) * samples, "lidar beam weights");
    upload(kept.beam_xy, pattern.offsets.data(), 2 * sizeof(float) * samples, "up_beam");
    upload(kept.beam_weights, pattern.weights.data(), sizeof(float) * samples, "up_bw");
    if (direct) {
        // Every slot starts as NaN: a slot whose pulse index is a number holds a return.
        grow(kept.direct_points, kDirectRecordFloats * sizeof(float) * pulse_count, "lidar direct points");
        zero(kept.direct_points, kDirectRecordFloats * sizeof(float) * pulse_count, 0xFF, "zero_dpts");
    } else {
        grow(kept.raw, values * sizeof(float), "lidar raw waveform");
        grow(kept.convolved, values * sizeof(float), "lidar convolved waveform");
        grow(kept.kernel, kernel.taps.size() * sizeof(float), "lidar convolution kernel");
        grow(kept.active_ranges, 2 * sizeof(std::int32_t) * pulse_count, "lidar active ranges");
        grow(kept.slots, kLidarPointColumns * sizeof(float) * pulse_count * max_returns, "lidar return slots");
        grow(kept.peak_counts, sizeof(std::int32_t) * pulse_count, "lidar peak counts");
        upload(kept.kernel, kernel.taps.data(), kernel.taps.size() * sizeof(float), "up_conv_kernel");
        // Cleared once, before the loop and not inside it: a pulse's samples may be spread over
        // several launches that add to the same bins.
        zero(kept.raw, values * sizeof(float), 0, "zero_wf");
        zero(kept.convolved, values * sizeof(float), 0, "zero_convolved_wf");
        const std::size_t scratch = scratch_per_pulse * static_cast<std::size_t>(per_launch);
        grow(kept.bin_scratch, scratch, "lidar bin scratch");
        zero(kept.bin_scratch, scratch, 0, "zero_bin_scratch");
    }

    // The optical records this table shares are rebuilt, and the old ones
    // freed, by every run of this simulator: the table is made anew each run.
    simulator.build_optical_sbt(scene);
    // The raygen record is built on first use and kept for later runs, one for each value of the
    // constant flag; the rest of the table is copied from the fresh template below.
    DeviceBuffer& raygen = kept.raygen[constant];
    if (!raygen) raygen = optix::raygen_record(simulator.lidar_raygen(constant), "sbt_lidar", "sbt_lidar_up");
    platform::OptixShaderBindingTable& table = kept.tables[constant];
    table = simulator.optical_sbt_template();
    table.raygen_record = raygen.address();
    // The launch header holds this buffer's address, so it must live until the last launch has
    // finished and the flags have been read.
    const DeviceBuffer status = optix::transport_status_word();

    scene::LaunchParams params;
    // Zeroing the whole block first gives defined bytes to padding and to fields this run does not
    // set. The loop then rewrites the header and LiDAR fields and leaves the scene part as it is.
    std::memset(&params, 0, sizeof params);
    params.scene = block;
    optix::PhotonRunHeader h{};
    h.transport_status = status.address();
    optix::LidarRunFields f{};
    f.hits = simulator.hits().address();
    // The product is taken in 64 bits and capped: 100000 pulses x 30000 samples is 3000000000,
    // stored as 2147483647.
    f.traced_items =
        direct ? np
               : static_cast<std::int32_t>(std::min<std::int64_t>(
                     count_product(np, static_cast<std::int64_t>(samples), "num_pulses x beam samples"), INT32_MAX));
    f.bands = block.num_bands;
    f.one = f.one_again = f.one_more = 1;
    f.nine99 = 999;
    f.origins = kept.origins.buffer.address();
    f.directions = kept.directions.buffer.address();
    f.num_pulses = np;
    f.beam_xy = kept.beam_xy.buffer.address();
    f.beam_weights = kept.beam_weights.buffer.address();
    f.beam_samples = static_cast<std::int32_t>(samples);
    f.beam_half_angle_rad = s.beam_half_angle_rad;
    f.pulse_energy = s.pulse_energy;
    f.sensor_area = s.sensor_area;
    f.range_resolution = s.range_resolution;
    f.min_range = s.min_range;
    f.max_range = s.max_range;
    f.bins = bins;
    f.num_wavelengths = s.num_wavelengths;
    f.direct_mode = direct ? 1 : 0;
    if (direct) {
        f.direct_points = kept.direct_points.buffer.address();
        f.direct_pulses = np;
    } else {
        f.raw_waveform = kept.raw.buffer.address();
        f.convolved_waveform = kept.convolved.buffer.address();
        f.return_slots = kept.slots.buffer.address();
        f.return_slot_count = static_cast<std::int32_t>(std::min<std::size_t>(pulse_count * max_returns, INT32_MAX));
        f.kernel = kept.kernel.buffer.address();
        f.kernel_taps = static_cast<std::int32_t>(kernel.taps.size());
        f.kernel_half_width = kernel.half_width;
        f.peak_threshold = s.peak_threshold;
        f.max_returns_per_pulse = s.max_returns_per_pulse;
        // A zero address stands for no scratch, the case for scenes without media. The buffer
        // itself may still exist from an earlier run, so its presence says nothing.
        f.bin_scratch = scratch_per_pulse > 0 ? kept.bin_scratch.buffer.address() : 0;
    }

    const auto& api = platform::optix_api();
    const DeviceBuffer& params_buffer = simulator.params();
    const auto dispatch_start = Clock::now();
    const auto beam_samples = static_cast<std::int32_t>(samples);  // at most 2^31 - 1 (the beam pattern's count)
    for (std::int32_t first = 0; first < np; first = static_cast<std::int32_t>(batch_end(first, per_launch, np))) {
        // The last group may be short: 10000 pulses in groups of 3355 launch as 3355, 3355 and
        // 3290.
        const std::int32_t n = std::min(per_launch, np - first);
        for (std::int32_t sample = 0; sample < beam_samples;
             sample = static_cast<std::int32_t>(batch_end(sample, samples_per_launch, beam_samples))) {
            h.first_photon = first;
            f.launch_pulses = n;
            f.first_sample = sample;
            f.launch_samples = samples_per_launch;
            optix::store_photon_header(params, h);
            optix::store_lidar_fields(params, f);
            platform::copy_host_to_device(params_buffer.get(), &params, sizeof params, "params_up");
            platform::check_optix(api.launch(simulator.lidar_pipeline(constant), nullptr, params_buffer.address(),
                                             sizeof params, &table, static_cast<unsigned>(n), 1, 1),
                                  "lidar_launch");
            // One parameter buffer serves all launches, so a launch must finish before the next
            // pass overwrites it. Waiting here also leaves the device idle when the interrupt
            // check below ends the run.
            platform::check_cuda(platform::cuda_device_synchronize(), "lidar_sync");
            runtime::check_interrupt();
        }
    }
    result.execution.dispatch_seconds = seconds_since(dispatch_start);
    // Returns ahead of all post-processing, so the waveform stays zero-filled and the dispatch
    // time is still recorded.
    if (const std::uint32_t flags = optix::transport_status(status)) {
        result.native_error_flags = flags;
        return result;
    }

    if (direct) {
        const std::vector<float> records =
            download<float>(kept.direct_points, kDirectRecordFloats * pulse_count, "dl_dpts");
        for (std::size_t p = 0; p < pulse_count; ++p) {
            const float* r = &records[kDirectRecordFloats * p];
            // Column 4 is the pulse index, still NaN where no return was written. Decoding one
            // record at a time skips those gaps and keeps the points in pulse order.
            if (!std::isnan(r[4])) decode_direct_lidar_returns(r, kDirectRecordFloats, 1, result.points);
        }
    } else if (values > 0) {
        // Has to run before the peak extraction, which takes the convolved waveform and the active
        // ranges as its input.
        optix::kernels::launch_receiver_response(device_pointer<float>(kept.raw), device_pointer<float>(kept.convolved),
                                                 device_pointer<float>(kept.kernel),
                                                 device_pointer<std::int32_t>(kept.active_ranges), np, bins,
                                                 s.num_wavelengths, kernel.half_width);
        optix::kernels::launch_peak_slot_extraction(
            device_pointer<float>(kept.convolved), device_pointer<std::int32_t>(kept.active_ranges),
            device_pointer<float>(kept.origins), device_pointer<float>(kept.directions),
            device_pointer<float>(kept.slots), device_pointer<std::int32_t>(kept.peak_counts), np, bins,
            s.num_wavelengths, kernel.half_width, s.min_range, s.range_resolution, s.peak_threshold,
            s.max_returns_per_pulse);
        // The caller receives the convolved waveform; the raw one stays on the device.
        platform::copy_device_to_host(result.waveform.data(), kept.convolved.buffer.get(), values * sizeof(float),
                                      "dl_convolved_wf");
        const std::vector<std::int32_t> counts = download<std::int32_t>(kept.peak_counts, pulse_count, "dl_peak_counts");
        // A pulse contributes min(max_returns_per_pulse, its count) rows.
        const auto taken = [&](std::int32_t c) {
            // With a limit of 5, a count of 7 yields 5 rows and a count of 3 yields 3; a negative
            // count yields none.
            return std::min(static_cast<std::size_t>(std::max(0, c)), max_returns);
        };
        std::size_t returns = 0;
        for (std::int32_t c : counts) returns += taken(c);
        if (returns > 0) {
            const std::vector<float> slots =
                download<float>(kept.slots, kLidarPointColumns * pulse_count * max_returns, "dl_return_slots");
            result.points.reserve(returns * kLidarPointColumns);
            for (std::size_t p = 0; p < pulse_count; ++p) {
                const std::size_t take = taken(counts[p]);
                // Slots are spaced by the limit, not by the rows found: with a limit of 5, pulse 3
                // starts at row 15 even if earlier pulses had fewer returns. Copying just the
                // taken rows closes the gaps.
                const float* first = &slots[p * max_returns * kLidarPointColumns];
                result.points.insert(result.points.end(), first, first + take * kLidarPointColumns);
            }
        }
    }
    // The points are one flat float array, so the number of returns is its length divided by the
    // columns per row.
    result.num_returns = static_cast<std::int32_t>(result.points.size() / kLidarPointColumns);
    result.timeline =
        summarize_lidar_return_timeline(result.points.data(), result.points.size(), pulses.times, pulses.num_pulses);
    return result;
}

}  // namespace vorn
