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
#include "core/capabilities/sha256.h"
#include "core/physics/lidar_beam.h"
#include "core/transport/lidar_trace.h"
#include "core/transport/scene_shading_view.h"

namespace vorn::embree {

namespace {

using physics::Vec3;

Vec3 vec_at(const float* v, std::int64_t p) { return {v[3 * p], v[3 * p + 1], v[3 * p + 2]}; }

transport::LidarTraceScene make_lidar_trace_scene(const EmbreeSceneManager& scene, const LidarSettings& s,
                                                  std::int32_t num_bins) {
    transport::LidarTraceScene k;
    k.shading = make_scene_shading_view(scene);
    const scene::OpticalTurbidMediaTable& media = scene.media();
    k.media.media = transport::view_of(media.media);
    k.media.material_medium = transport::view_of(media.material_medium_ids);
    k.any_media = !media.media.empty();
    k.min_range = s.min_range;
    k.max_range = s.max_range;
    k.range_resolution = s.range_resolution;
    k.num_bins = num_bins;
    k.num_wavelengths = s.num_wavelengths;
    return k;
}

// Pulse p: every beam sample traced and its echoes added to the pulse's own
// slice of the waveform (zero on entry). The transport error bits, 0 when
// the pulse was traced.
std::uint32_t trace_waveform_pulse(const transport::LidarTraceScene& k, const EmbreeMediaTracer& tracer,
                                   const LidarPulses& pulses, const LidarSettings& s, const BeamSamplePattern& pattern,
                                   float tan_half_angle, std::int64_t p, transport::LidarBeamBins& bins,
                                   float* waveform) {
    const Vec3 o = vec_at(pulses.origins, p);
    const Vec3 n = vec_at(pulses.directions, p);
    float* slice = waveform + p * static_cast<std::int64_t>(k.num_bins) * k.num_wavelengths;
    for (std::size_t i = 0; i < pattern.weights.size(); ++i) {
        const Vec3 d = physics::lidar_beam_sample_direction(n, tan_half_angle, pattern.offsets[2 * i],
                                                            pattern.offsets[2 * i + 1]);
        const transport::LidarBeamTrace r = transport::trace_lidar_beam_sample(k, tracer, o, d, bins);
        if (r.failure != 0) return r.failure;
        transport::add_lidar_beam_echoes(k, r, bins, d, pattern.weights[i], s.pulse_energy, s.sensor_area, slice);
        transport::clear_lidar_beam_bins(k, bins);
    }
    return 0;
}

// Direct records (x, y, z, intensity, pulse index, range) of every thread,
// in pulse order; each pulse has at most one.
std::vector<float> records_in_pulse_order(const std::vector<std::vector<float>>& per_thread) {
    constexpr std::size_t kCols = kLidarDirectReturnColumns;
    std::vector<std::pair<float, const float*>> order;
    for (const std::vector<float>& records : per_thread) {
        for (std::size_t i = 0; i + kCols <= records.size(); i += kCols) order.emplace_back(records[i + 4], &records[i]);
    }
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<float> out;
    out.reserve(order.size() * kCols);
    for (const auto& entry : order) out.insert(out.end(), entry.second, entry.second + kCols);
    return out;
}

}  // namespace

const std::string& cpu_lidar_source_identity() {
    static const std::string identity =
        sha256_hex_of_string("vorn embree cpu lidar transport: beam samples, surface and volume echoes, first returns v1");
    return identity;
}

FieldProgramSelection lidar_field_program(const EmbreeSceneManager& scene) {
    const scene::SceneContent& content = scene.content();
    const FieldProgramRequirements& compiler = require_compiler_field_requirements(content);
    const FieldProgramSceneFacts facts = field_program_scene_facts(content);
    return select_field_program(&compiler, facts, kEmbreeBackend.word, mesh_entry_word(facts),
                                kEmbreeBackend.field_program_coverage_count, cpu_lidar_source_identity());
}

LidarResult run_lidar_cpu(const EmbreeSceneManager& scene, const LidarPulses& pulses, const LidarSettings& s,
                          int num_threads, const backend::ProgressCallback& progress) {
    // Nothing may change the scene under the run.
    const auto read_lock = scene.lock_for_reading();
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
    // Zero-filled in both modes: direct mode leaves it so.
    result.waveform = make_lidar_waveform(pulses.num_pulses, num_bins, s.num_wavelengths);
    const int threads = backend::resolve_thread_count(num_threads);
    const transport::LidarTraceScene k = make_lidar_trace_scene(scene, s, num_bins);
    const EmbreeMediaTracer tracer{{&scene}};
    const std::size_t bins_per_thread = k.any_media && !s.direct_mode ? static_cast<std::size_t>(num_bins) : 0;
    std::vector<std::vector<float>> extinction(static_cast<std::size_t>(threads), std::vector<float>(bins_per_thread));
    std::vector<std::vector<float>> backscatter(
        static_cast<std::size_t>(threads),
        std::vector<float>(bins_per_thread * static_cast<std::size_t>(std::max(0, s.num_wavelengths))));
    std::vector<std::vector<float>> direct(static_cast<std::size_t>(threads));

    const bool direct_mode = s.direct_mode;
    result.execution = ExecutionRecord(
        BackendIdentity::embree, direct_mode ? WorkflowIdentity::lidar_point_cloud : WorkflowIdentity::lidar_waveform,
        direct_mode ? "embree.cpu.lidar_point_cloud" : "embree.cpu.lidar_waveform", true);
    apply_field_program_selection(result.execution, selection);
    result.execution.pipeline_create_jit_seconds = 0.0;

    std::printf("LiDAR (CPU): %d pulses, %d beam samples, %s mode, %d threads\n", static_cast<int>(pulses.num_pulses),
                static_cast<int>(pattern.weights.size()), direct_mode ? "direct" : "waveform", threads);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();

    backend::RunState state;
    const float tan_half_angle = std::tan(s.beam_half_angle_rad);
    float* waveform = result.waveform.data();
    backend::run_counted_items(threads, pulses.num_pulses, state, [&](int t, std::int64_t p) {
        const std::size_t thread = static_cast<std::size_t>(t);
        if (direct_mode) {
            const transport::LidarFirstReturn first = transport::lidar_first_return(
                k, tracer, vec_at(pulses.origins, p), vec_at(pulses.directions, p), s.pulse_energy, s.sensor_area);
            if (!first.valid) return;
            std::vector<float>& out = direct[thread];
            const float row[kLidarDirectReturnColumns] = {first.position.x, first.position.y, first.position.z,
                                                         first.intensity,  static_cast<float>(p), first.range};
            out.insert(out.end(), row, row + kLidarDirectReturnColumns);
            return;
        }
        transport::LidarBeamBins bins;
        bins.echo_extinction = extinction[thread].data();
        bins.backscatter = backscatter[thread].data();
        bins.first = num_bins;
        bins.end = 0;
        const std::uint32_t failure =
            trace_waveform_pulse(k, tracer, pulses, s, pattern, tan_half_angle, p, bins, waveform);
        if (failure != 0) state.raise_error_flags(failure);
    });
    state.rethrow_if_failed();
    if (state.error_flags() != 0) {
        result.native_error_flags = state.error_flags();
        return result;
    }

    const std::int32_t num_pulses = static_cast<std::int32_t>(pulses.num_pulses);
    if (direct_mode) {
        const std::vector<float> records = records_in_pulse_order(direct);
        decode_direct_lidar_returns(records.data(), records.size(),
                                    static_cast<std::int64_t>(records.size() / kLidarDirectReturnColumns),
                                    result.points);
    } else {
        convolve_lidar_waveforms(result.waveform, num_pulses, num_bins, s.num_wavelengths, kernel);
        const LidarPulseRays rays{pulses.origins, pulses.origin_floats, pulses.directions, pulses.direction_floats};
        extract_lidar_points(result.waveform, rays, num_pulses, num_bins, s.num_wavelengths, s.min_range,
                             s.range_resolution, s.peak_threshold, s.max_returns_per_pulse, result.points);
    }
    result.num_returns = static_cast<std::int32_t>(result.points.size() / kLidarPointColumns);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (progress) progress(pulses.num_pulses, pulses.num_pulses, static_cast<float>(elapsed.count() * 1000.0));
    result.execution.dispatch_seconds = elapsed.count();
    result.timeline = summarize_lidar_return_timeline(result.points.data(), result.points.size(), pulses.times,
                                                      pulses.num_pulses);
    return result;
}

}  // namespace vorn::embree
