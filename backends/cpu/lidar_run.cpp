/*
 * Traces LiDAR pulses through the scene on worker threads and returns waveforms with the points
 * found in them, or first-hit points alone. A run holds the scene's read lock, clears its checks,
 * sizes its buffers against the memory limit and then hands out pulses. A worker traces a pulse
 * into scratch memory of its own thread, smooths it into that pulse's slice of the shared waveform
 * and appends the returns to its thread's row list. After the join the lists are merged by pulse
 * index, which makes the row order independent of scheduling.
 */
#include "backends/cpu/lidar_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "backends/cpu/backend_record.h"
#include "backends/cpu/backward_run.h"
#include "backends/cpu/scene/ray_queries.h"
#include "backends/cpu/scene/scene_manager.h"
#include "core/capabilities/lidar_beam_pattern.h"
#include "core/capabilities/lidar_postprocess.h"
#include "core/capabilities/memory_limit.h"
#include "core/capabilities/sha256.h"
#include "core/transport/lidar_trace.h"
#include "core/transport/lidar_trace_scene.h"
#include "core/transport/scene_shading_view.h"

namespace vorn::embree {

namespace {

using physics::Vec3;

// Reads the p-th triple of a packed x, y, z array; p = 2 reads elements 6, 7 and 8. The caller
// keeps p inside the array, as there is no bounds check.
Vec3 vec_at(const float* v, std::int64_t p) { return {v[3 * p], v[3 * p + 1], v[3 * p + 2]}; }

// The return rows of every thread (each thread's in increasing pulse order,
// a pulse's rows together), in pulse order.
std::vector<float> rows_in_pulse_order(const std::vector<std::vector<float>>& per_thread) {
    constexpr std::size_t kCols = kLidarPointColumns;
    // Pairs a row's pulse index with a pointer to its first value, so sorting moves small pairs
    // instead of whole rows. The pointers stay valid because the per-thread lists do not change
    // until the copy below is done.
    std::vector<std::pair<float, const float*>> order;
    for (const std::vector<float>& rows : per_thread) {
        // The bound admits complete rows only, so a shorter tail would be skipped rather than read
        // past the end.
        for (std::size_t i = 0; i + kCols <= rows.size(); i += kCols) {
            order.emplace_back(rows[i + kLidarPointPulseIndexColumn], &rows[i]);
        }
    }
    // Stable: a pulse's rows keep their return order.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<float> out;
    // The final size is known here, so the appends below never reallocate.
    out.reserve(order.size() * kCols);
    for (const auto& entry : order) out.insert(out.end(), entry.second, entry.second + kCols);
    return out;
}

}  // namespace

const std::string& cpu_lidar_source_identity() {
    // Hashed once, on the first call; C++ makes that initialisation thread-safe, and later calls
    // return the same string. Editing the text changes the identity handed to the Field-program
    // selection.
    static const std::string identity =
        sha256_hex_of_string("vorn embree cpu lidar transport: beam samples, surface and volume echoes, first returns v1");
    return identity;
}

FieldProgramSelection lidar_field_program(const EmbreeSceneManager& scene) {
    // An unbuilt scene is told to build before it is told which Field models it needs.
    scene.require_built();
    const scene::SceneContent& content = scene.content();
    const FieldProgramRequirements& compiler = require_compiler_field_requirements(content);
    const FieldProgramSceneFacts facts = field_program_scene_facts(content);
    // The facts gathered from the scene decide the entry word as well as the selection itself, so
    // both describe the same content.
    return select_field_program(&compiler, facts, kEmbreeBackend.word, mesh_entry_word(facts),
                                kEmbreeBackend.field_program_coverage_count, cpu_lidar_source_identity());
}

LidarResult run_lidar_cpu(const EmbreeSceneManager& scene, const LidarPulses& pulses, const LidarSettings& s,
                          int num_threads, const runtime::ProgressCallback& progress) {
    // Nothing may change the scene under the run.
    const auto read_lock = scene.lock_for_reading();
    // Pulses are checked before the selection and before anything is sized from their count.
    check_lidar_pulses(pulses, kEmbreeBackend.message_word);
    const FieldProgramSelection selection = lidar_field_program(scene);
    scene.require_built();
    const BeamSamplePattern pattern = build_beam_sample_pattern(s.beam_samples_per_dim, s.direct_mode);
    const std::int32_t num_bins = lidar_bin_count(s.min_range, s.max_range, s.range_resolution);
    const ReceiverKernel kernel = make_receiver_kernel(s.pulse_fwhm_ns, s.range_resolution);

    LidarResult result;
    result.num_pulses = pulses.num_pulses;
    result.num_bins = num_bins;
    result.num_wavelengths = s.num_wavelengths;
    const int threads = runtime::resolve_thread_count(num_threads);
    transport::LidarTraceScene k =
        transport::make_lidar_trace_scene(make_scene_shading_view(scene), scene.media(), s, num_bins);
    // Per thread: one pulse's raw waveform and, through media, its bins' extinction and backscatter.
    const std::uint64_t bins = static_cast<std::uint64_t>(num_bins);
    // A negative wavelength count becomes 0 here; cast directly to unsigned it would turn into an
    // enormous size.
    const std::uint64_t wavelengths = static_cast<std::uint64_t>(std::max(0, s.num_wavelengths));
    // Scratch floats for one thread. With 1000 bins and 3 wavelengths, raw waveforms take 3000;
    // media add 1000 for extinction and 3000 for backscatter, giving 7000. Direct mode needs none.
    const std::uint64_t thread_floats =
        s.direct_mode ? 0 : saturating_product({bins, wavelengths + (k.any_media ? 1 + wavelengths : 0)});
    // Runs before the waveform and the thread buffers are allocated, so a request that is too
    // large is refused instead of failing halfway. The last argument is the scratch of all threads
    // together.
    check_lidar_run_memory(pulses.num_pulses, num_bins, s.num_wavelengths, 1,
                           saturating_product({thread_floats, static_cast<std::uint64_t>(threads)}));
    // Zero-filled in both modes: direct mode leaves it so.
    result.waveform = make_lidar_waveform(pulses.num_pulses, num_bins, s.num_wavelengths);
    transport::set_periodic_tile(k, scene.content().repetition, scene.max_height());
    const EmbreeMediaTracer tracer{{&scene}};
    // Zero without media or in direct mode, which leaves the extinction and backscatter buffers
    // empty.
    const std::size_t bins_per_thread = k.any_media && !s.direct_mode ? static_cast<std::size_t>(num_bins) : 0;
    std::vector<std::vector<float>> extinction(static_cast<std::size_t>(threads), std::vector<float>(bins_per_thread));
    std::vector<std::vector<float>> backscatter(
        static_cast<std::size_t>(threads),
        std::vector<float>(bins_per_thread * static_cast<std::size_t>(std::max(0, s.num_wavelengths))));
    // Each pulse is traced into its thread's raw buffer, then smoothed into
    // its own slice of the waveform and searched for returns by the same
    // thread, so nothing is left to do after the join but ordering the rows.
    const std::size_t pulse_values =
        s.direct_mode ? 0 : static_cast<std::size_t>(num_bins) * static_cast<std::size_t>(std::max(0, s.num_wavelengths));
    // One buffer per thread, not per pulse: scratch memory grows with the thread count while the
    // waveform grows with the pulse count.
    std::vector<std::vector<float>> raw(static_cast<std::size_t>(threads), std::vector<float>(pulse_values));
    // A thread appends only to its own list, so the appends need no lock.
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(threads));

    const bool direct_mode = s.direct_mode;
    result.execution = ExecutionRecord(
        BackendIdentity::embree, direct_mode ? WorkflowIdentity::lidar_point_cloud : WorkflowIdentity::lidar_waveform,
        direct_mode ? "embree.cpu.lidar_point_cloud" : "embree.cpu.lidar_waveform", true);
    apply_field_program_selection(result.execution, selection);
    result.execution.pipeline_create_jit_seconds = 0.0;

    std::printf("LiDAR (CPU): %d pulses, %d beam samples, %s mode, %d threads\n", static_cast<int>(pulses.num_pulses),
                static_cast<int>(pattern.weights.size()), direct_mode ? "direct" : "waveform", threads);
    std::fflush(stdout);
    // Timing starts after checks, allocation and the summary line, so the reported seconds cover
    // tracing, return extraction and the final ordering of rows.
    const auto start = std::chrono::steady_clock::now();

    runtime::RunState state;
    const float tan_half_angle = std::tan(s.beam_half_angle_rad);
    // Workers write through this pointer, so the waveform must not be resized until they have
    // finished.
    float* waveform = result.waveform.data();
    runtime::run_counted_items(threads, pulses.num_pulses, state, [&](int t, std::int64_t p) {
        const std::size_t thread = static_cast<std::size_t>(t);
        if (direct_mode) {
            const transport::LidarFirstReturn first = transport::lidar_first_return(
                k, tracer, vec_at(pulses.origins, p), vec_at(pulses.directions, p), s.pulse_energy, s.sensor_area);
            // A pulse without a valid first return adds no row, so direct mode can yield fewer
            // rows than pulses.
            if (!first.valid) return;
            // The order of these values is the record layout that the decoder reads: position,
            // intensity, pulse index, range.
            const float record[kLidarDirectReturnColumns] = {first.position.x, first.position.y, first.position.z,
                                                            first.intensity,  static_cast<float>(p), first.range};
            decode_direct_lidar_returns(record, kLidarDirectReturnColumns, 1, rows[thread]);
            return;
        }
        transport::LidarBeamBins bins;
        bins.echo_extinction = extinction[thread].data();
        bins.backscatter = backscatter[thread].data();
        // The bin interval starts out empty, with first at num_bins and end at 0, so no bin counts
        // as touched before the trace.
        bins.first = num_bins;
        bins.end = 0;
        float* pulse_raw = raw[thread].data();
        // The buffer still holds the previous pulse traced by this thread, and its echoes would
        // leak into this one without the reset.
        std::fill(pulse_raw, pulse_raw + pulse_values, 0.0f);
        const std::uint32_t failure = transport::trace_lidar_pulse(
            k, tracer, vec_at(pulses.origins, p), vec_at(pulses.directions, p), tan_half_angle,
            pattern.offsets.data(), pattern.weights.data(), 0, static_cast<std::int32_t>(pattern.weights.size()),
            s.pulse_energy, s.sensor_area, bins, pulse_raw, [&state] { return state.cancelled(); });
        // The flags are gathered in the shared state and reported after the join; this pulse's
        // slice stays zero and it adds no rows.
        if (failure != 0) {
            state.raise_error_flags(failure);
            return;
        }
        // A cancelled trace may have stopped partway, so its partial waveform is neither smoothed
        // nor searched.
        if (state.cancelled()) return;
        // Slices of different pulses do not overlap, so threads write without a lock. With 1000
        // bins and 3 wavelengths, pulse 2 starts at value 6000.
        float* slice = waveform + static_cast<std::size_t>(p) * pulse_values;
        convolve_lidar_pulse(pulse_raw, slice, num_bins, s.num_wavelengths, kernel);
        // Searches the smoothed slice, not the raw one, so it has to follow the convolution.
        extract_lidar_pulse_points(slice, num_bins, s.num_wavelengths, pulses.origins + 3 * p,
                                   pulses.directions + 3 * p, p, s.min_range, s.range_resolution, s.peak_threshold,
                                   s.max_returns_per_pulse, rows[thread]);
    });
    // An exception from a worker takes precedence over error flags, which are looked at only when
    // nothing was thrown.
    state.rethrow_if_failed();
    if (state.error_flags() != 0) {
        // The early return leaves points, return count, timeline and dispatch time unset; a caller
        // must look at the flags before using the result.
        result.native_error_flags = state.error_flags();
        return result;
    }

    result.points = rows_in_pulse_order(rows);
    result.num_returns = static_cast<std::int32_t>(result.points.size() / kLidarPointColumns);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Progress is reported once, at the end, in milliseconds, while the execution record below
    // takes the same duration in seconds.
    if (progress) progress(pulses.num_pulses, pulses.num_pulses, static_cast<float>(elapsed.count() * 1000.0));
    result.execution.dispatch_seconds = elapsed.count();
    // Needs the merged points, so it follows the ordering step.
    result.timeline = summarize_lidar_return_timeline(result.points.data(), result.points.size(), pulses.times,
                                                      pulses.num_pulses);
    return result;
}

}  // namespace vorn::embree
