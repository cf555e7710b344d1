#include "backends/vulkan/workflows/lidar.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "backends/vulkan/artifact_digests.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/frame.h"
#include "core/capabilities/lidar_beam_pattern.h"
#include "core/capabilities/lidar_postprocess.h"
#include "core/processes/field_program.h"
#include "core/transport/lidar_trace.h"
#include "core/transport/scene_shading_view.h"

namespace vorn::vulkan {

namespace {

using Clock = std::chrono::steady_clock;
using physics::Vec3;
using transport::SurfaceHit;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Vec3 vec_at(const std::vector<float>& v, std::int64_t p) {
    const auto i = static_cast<std::size_t>(3 * p);
    return {v[i], v[i + 1], v[i + 2]};
}

SurfaceHit surface_hit_of(const TraceHit& h) {
    SurfaceHit s{};
    s.t = h.t;
    s.position = {h.position[0], h.position[1], h.position[2]};
    s.normal = {h.shading_normal[0], h.shading_normal[1], h.shading_normal[2]};
    s.geometric_normal = {h.geometric_normal[0], h.geometric_normal[1], h.geometric_normal[2]};
    s.material = h.material_id;
    s.primitive = h.primitive_id;
    s.global_primitive = h.global_primitive_id;
    s.instance = h.instance_id;
    s.hit = h.hit ? 1 : 0;
    s.back_face = h.back_face ? 1 : 0;
    return s;
}

// Serves the shared transport's closest-hit queries from hits the device
// traced beforehand, in the order the transport asks for them: without media
// every beam sample and every direct pulse asks exactly once, along the ray
// that was traced for it. The media queries are never reached (scenes with
// optical media are refused before the trace).
struct ReplayTracer {
    const std::vector<TraceHit>* hits = nullptr;
    mutable std::size_t next = 0;

    SurfaceHit closest_hit(Vec3, Vec3, float, float) const { return surface_hit_of((*hits)[next++]); }
    SurfaceHit closest_hit_past_boundary(Vec3 o, Vec3 d, float t0, float t1) const { return closest_hit(o, d, t0, t1); }
    SurfaceHit opaque_hit_on_segment(Vec3, Vec3, float) const { return SurfaceHit{}; }
    std::uint32_t containing_media(Vec3, Vec3, float, physics::ActiveMediumList& out) const {
        out = physics::ActiveMediumList{};
        return 0;
    }
    bool boundaries_on_segment(Vec3, Vec3, float, std::int32_t, physics::ActiveMediumList& out) const {
        out = physics::ActiveMediumList{};
        return true;
    }
    Vec3 offset_origin(Vec3 p, Vec3, Vec3) const { return p; }
};

void check_request(const VulkanLidarRequest& r) {
    if (r.num_pulses <= 0) throw std::invalid_argument("Vulkan LiDAR num_pulses must be positive");
    const auto n3 = static_cast<std::size_t>(r.num_pulses) * 3;
    if (r.origins.size() != n3 || r.directions.size() != n3)
        throw std::invalid_argument("Vulkan LiDAR pulse origin/direction arrays must have [num_pulses * 3]");
    if (r.times.size() != static_cast<std::size_t>(r.num_pulses))
        throw std::invalid_argument("Vulkan LiDAR pulse_times must have num_pulses values");
    check_lidar_pulse_count(r.num_pulses);
    validate_pulse_timeline(r.times.data(), r.num_pulses);
    const LidarSettings& s = r.settings;
    if (s.num_wavelengths <= 0) throw std::invalid_argument("Vulkan LiDAR num_wavelengths must be positive");
    // A NaN passes these two; the bin count refuses it.
    if (s.range_resolution <= 0.0f) throw std::invalid_argument("Vulkan LiDAR range_resolution must be positive");
    if (s.min_range >= s.max_range) throw std::invalid_argument("Vulkan LiDAR max_range must exceed min_range");
}

}  // namespace

LidarResult simulate_lidar(VulkanSceneManager& scene, const VulkanLidarRequest& request) {
    if (!scene.is_built() || scene.top_level_structure() == VK_NULL_HANDLE)
        throw std::runtime_error("Vulkan: build the scene before LiDAR simulation");
    check_request(request);
    const LidarSettings& s = request.settings;
    // The numbers that size the run are refused as the CPU module refuses
    // them, before anything is traced: a beam grid without a step, a range
    // window that is NaN or holds more bins than an int32 counts, a pulse
    // without a width.
    const BeamSamplePattern pattern = build_beam_sample_pattern(s.beam_samples_per_dim, s.direct_mode);
    const std::int32_t num_bins = lidar_bin_count(s.min_range, s.max_range, s.range_resolution);
    const ReceiverKernel kernel = make_receiver_kernel(s.pulse_fwhm_ns, s.range_resolution);

    scene.prepare_optical_tables();
    const scene::SceneContent& c = scene.content();
    const FieldProgramRequirements& compiler = require_compiler_field_requirements(c);
    native_field_requirement(compiler, field_program_scene_facts(c));
    const bool media = !c.media.media.empty();
    const bool constant = !media && compiler.profile == 0;
    const std::string identity = artifact_digest_cache(scene.shader_path("trace_closest.spv"));
    const FieldProgramSelection selection =
        gate_field_program(compiler, media ? "turbid" : "mesh", constant ? 0 : 2, 128, identity);
    if (c.thermal_wavelengths.size() < static_cast<std::size_t>(s.num_wavelengths))
        throw std::invalid_argument("Vulkan LiDAR requires one physical wavelength per band");
    if (media) {
        throw std::invalid_argument(
            "Vulkan LiDAR does not trace through optical media yet; use simulate_lidar_cpu for this scene");
    }
    // The hits carry no texture coordinates: a textured reflectance would be
    // read at the wrong place.
    if (!c.textures.bindings.empty()) {
        throw std::invalid_argument(
            "Vulkan LiDAR does not read textured reflectances yet; use simulate_lidar_cpu for this scene");
    }

    const std::int64_t n = request.num_pulses;
    const std::int64_t samples = static_cast<std::int64_t>(pattern.weights.size());
    LidarResult result;
    result.num_pulses = n;
    result.num_bins = num_bins;
    result.num_wavelengths = s.num_wavelengths;
    // Zero-filled in both modes: direct mode leaves it so.
    result.waveform = make_lidar_waveform(n, num_bins, s.num_wavelengths);
    const bool direct = s.direct_mode;
    result.execution = ExecutionRecord(
        BackendIdentity::vulkan, direct ? WorkflowIdentity::lidar_point_cloud : WorkflowIdentity::lidar_waveform,
        direct ? "vulkan.ray_query.lidar_point_cloud" : "vulkan.ray_query.lidar_waveform", true);
    apply_field_program_selection(result.execution, selection);
    result.execution.pipeline_create_jit_seconds = 0.0;

    // One ray per beam sample (the pulse axis in direct mode), pulse-major,
    // along the direction the shared transport derives for it.
    const float tan_half_angle = std::tan(s.beam_half_angle_rad);
    std::vector<TraceRay> rays(static_cast<std::size_t>(n * samples));
    for (std::int64_t p = 0; p < n; ++p) {
        const Vec3 o = vec_at(request.origins, p);
        const Vec3 axis = vec_at(request.directions, p);
        for (std::int64_t i = 0; i < samples; ++i) {
            const Vec3 d = direct ? axis
                                  : physics::lidar_beam_sample_direction(axis, tan_half_angle,
                                                                         pattern.offsets[static_cast<std::size_t>(2 * i)],
                                                                         pattern.offsets[static_cast<std::size_t>(2 * i + 1)]);
            TraceRay& r = rays[static_cast<std::size_t>(p * samples + i)];
            r = TraceRay{{o.x, o.y, o.z}, transport::kLidarRayTnear, {d.x, d.y, d.z}, transport::kLidarRayTfar, 0xFFu};
        }
    }
    const auto start = Clock::now();
    const std::vector<TraceHit> hits = scene.trace_closest(rays);
    const DispatchLoop loop{WorkflowProgress{}};
    loop.submitted();

    transport::LidarTraceScene k;
    k.shading = transport::make_shading_view(c);
    transport::attach_state_fields(k.shading, get_process_state_field_registry(scene.process_state_fields()),
                                   scene.process_binding_indices());
    k.any_media = false;
    k.min_range = s.min_range;
    k.max_range = s.max_range;
    k.range_resolution = s.range_resolution;
    k.num_bins = num_bins;
    k.num_wavelengths = s.num_wavelengths;
    const ReplayTracer tracer{&hits};
    const std::size_t pulse_values = static_cast<std::size_t>(num_bins) * static_cast<std::size_t>(s.num_wavelengths);
    std::vector<float> raw(direct ? 0 : pulse_values);
    transport::LidarBeamBins bins;
    bins.first = num_bins;
    bins.end = 0;
    for (std::int64_t p = 0; p < n; ++p) {
        if (direct) {
            const transport::LidarFirstReturn first = transport::lidar_first_return(
                k, tracer, vec_at(request.origins, p), vec_at(request.directions, p), s.pulse_energy, s.sensor_area);
            if (!first.valid) continue;
            const float record[kLidarDirectReturnColumns] = {first.position.x, first.position.y, first.position.z,
                                                            first.intensity,  static_cast<float>(p), first.range};
            decode_direct_lidar_returns(record, kLidarDirectReturnColumns, 1, result.points);
            continue;
        }
        std::fill(raw.begin(), raw.end(), 0.0f);
        transport::trace_lidar_pulse(k, tracer, vec_at(request.origins, p), vec_at(request.directions, p),
                                     tan_half_angle, pattern.offsets.data(), pattern.weights.data(), 0,
                                     static_cast<std::int32_t>(samples), s.pulse_energy, s.sensor_area, bins,
                                     raw.data(), [] { return false; });
        float* slice = result.waveform.data() + static_cast<std::size_t>(p) * pulse_values;
        convolve_lidar_pulse(raw.data(), slice, num_bins, s.num_wavelengths, kernel);
        extract_lidar_pulse_points(slice, num_bins, s.num_wavelengths, request.origins.data() + 3 * p,
                                   request.directions.data() + 3 * p, p, s.min_range, s.range_resolution,
                                   s.peak_threshold, s.max_returns_per_pulse, result.points);
    }
    result.num_returns = static_cast<std::int32_t>(result.points.size() / kLidarPointColumns);
    result.execution.dispatch_seconds = seconds_since(start);
    result.timeline = summarize_lidar_return_timeline(result.points.data(), result.points.size(),
                                                      request.times.data(), n);
    return result;
}

}  // namespace vorn::vulkan
