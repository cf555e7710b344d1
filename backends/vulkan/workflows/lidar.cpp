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
#include "core/physics/ray_offset.h"
#include "core/transport/containing_media.h"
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
// optical media go through SteppingMediaTracer).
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

// The media queries of the shared transport, each answered by ray queries
// traced on the device one at a time and stepped from surface to surface on
// the host, as the Vulkan shaders step through media: a boundary the ray
// starts on is passed, and the crossings of a segment are listed surface by
// surface (two hulls' faces that coincide are met once).
class SteppingMediaTracer {
public:
    SteppingMediaTracer(VulkanSceneManager& scene, const transport::MediaPathScene& media)
        : scene_(scene), media_(media) {}

    SurfaceHit closest_hit(Vec3 o, Vec3 d, float t_near, float t_far) const {
        const TraceRay ray{{o.x, o.y, o.z}, t_near, {d.x, d.y, d.z}, t_far, 0xFFu};
        SurfaceHit h = surface_hit_of(scene_.trace_closest(std::vector<TraceRay>{ray})[0]);
        if (h.hit == 0) h.position = {0.0f, 0.0f, 0.0f};
        return h;
    }

    // Backed off 1e-4, passing the boundaries within 2e-4 of that start.
    SurfaceHit closest_hit_past_boundary(Vec3 o, Vec3 d, float t_near, float t_far) const {
        constexpr float kBackOff = 1e-4f;
        const Vec3 start = o - d * kBackOff;
        float t0 = t_near;
        for (int pass = 0; pass < kMaxSteps; ++pass) {
            SurfaceHit h = closest_hit(start, d, t0, t_far);
            if (h.hit != 0 && medium_of(h.material) >= 0 && h.t <= 2.0f * kBackOff) {
                t0 = std::nextafter(h.t, t_far);
                continue;
            }
            if (h.hit != 0) h.t = std::fmax(h.t - kBackOff, 0.0f);
            return h;
        }
        return SurfaceHit{};
    }

    SurfaceHit opaque_hit_on_segment(Vec3 o, Vec3 d, float t_far) const {
        SurfaceHit h = closest_hit_past_boundary(o + d * 1e-4f, d, 0.0f, t_far);
        if (h.hit != 0) h.t = physics::dot(h.position - o, d);
        return h;
    }

    std::int32_t medium_of(std::int32_t material) const { return transport::medium_of_material(media_, material); }
    std::int32_t medium_orientation(std::int32_t medium) const { return media_.media[medium].orientation; }
    Vec3 offset_origin(Vec3 position, Vec3 normal, Vec3 direction) const {
        return physics::offset_ray_origin(position, normal, direction);
    }

    // With homogeneous media, every boundary on the whole ray: the regions
    // whose boundary the ray leaves through contain the point. Else the
    // shared leaf-media walk.
    std::uint32_t containing_media(Vec3 point, Vec3 direction, float t_near, physics::ActiveMediumList& out) const {
        out = physics::ActiveMediumList{};
        if (any_homogeneous()) {
            transport::BoundaryCrossings found;
            if (!collect(point, direction, t_near, transport::kClosestHitTfar, -1, found))
                return transport::kBoundaryQueryOverflow;
            for (int j = 0; j < found.count; ++j) {
                const transport::BoundaryCrossing& e = found.entry[j];
                if (!e.leaving || physics::find_active_medium(out, e.instance) >= 0) continue;
                if (!physics::append_active_medium(out, e.medium, e.instance)) return transport::kActiveRegionOverflow;
            }
            return 0;
        }
        return transport::leaf_containing_media(*this, point, direction, transport::ContainingMediaOverflow::kReport,
                                                out);
    }

    void crossings_near(Vec3 origin, Vec3 direction, float t_far, std::int32_t skip,
                        transport::BoundaryCrossings& out) const {
        out = transport::BoundaryCrossings{};
        collect(origin, direction, 0.0f, t_far, skip, out);
    }

    bool boundaries_on_segment(Vec3 origin, Vec3 direction, float t_far, std::int32_t skip,
                               physics::ActiveMediumList& out) const {
        out = physics::ActiveMediumList{};
        transport::BoundaryCrossings found;
        const bool fits = collect(origin, direction, 0.0f, t_far, skip, found);
        for (int j = 0; j < found.count; ++j) physics::append_active_medium(out, found.entry[j].medium, found.entry[j].instance);
        return fits;
    }

private:
    bool any_homogeneous() const {
        for (std::uint64_t i = 0; i < media_.media.size(); ++i)
            if (transport::is_homogeneous(media_.media[static_cast<std::int64_t>(i)])) return true;
        return false;
    }

    static constexpr int kMaxSteps = 1024;

    // The medium boundaries other than instance `skip` on [t_near, t_far], each
    // instance at its nearest crossing, nearest first; false when more than
    // `out` holds were crossed.
    bool collect(Vec3 o, Vec3 d, float t_near, float t_far, std::int32_t skip,
                 transport::BoundaryCrossings& out) const {
        float t0 = t_near;
        for (int step = 0; step < kMaxSteps; ++step) {
            const SurfaceHit h = closest_hit(o, d, t0, t_far);
            if (h.hit == 0) return true;
            t0 = std::nextafter(h.t, t_far);
            const std::int32_t medium = medium_of(h.material);
            if (medium < 0 || h.instance == skip) continue;
            bool listed = false;
            for (int j = 0; j < out.count; ++j) listed = listed || out.entry[j].instance == h.instance;
            if (listed) continue;
            if (out.count >= physics::kMaxOverlappingMedia) return false;
            // Met from behind its winding normal, the ray goes along the normal.
            const std::int32_t along = h.back_face != 0 ? 1 : -1;
            out.entry[out.count++] = {h.instance, medium, h.t,
                                      physics::crossing_leaves_region(along, medium_orientation(medium))};
        }
        return false;
    }

    VulkanSceneManager& scene_;
    const transport::MediaPathScene& media_;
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

    transport::LidarTraceScene k;
    k.shading = transport::make_shading_view(c);
    transport::attach_state_fields(k.shading, get_process_state_field_registry(scene.process_state_fields()),
                                   scene.process_binding_indices());
    k.media.media = transport::view_of(c.media.media);
    k.media.material_medium = transport::view_of(c.media.material_medium_ids);
    k.any_media = media;
    k.min_range = s.min_range;
    k.max_range = s.max_range;
    k.range_resolution = s.range_resolution;
    k.num_bins = num_bins;
    k.num_wavelengths = s.num_wavelengths;
    const float tan_half_angle = std::tan(s.beam_half_angle_rad);
    const std::size_t pulse_values = static_cast<std::size_t>(num_bins) * static_cast<std::size_t>(s.num_wavelengths);
    std::vector<float> raw(direct ? 0 : pulse_values);
    std::vector<float> extinction(media && !direct ? static_cast<std::size_t>(num_bins) : 0);
    std::vector<float> backscatter(media && !direct ? pulse_values : 0);
    transport::LidarBeamBins bins;
    bins.echo_extinction = extinction.data();
    bins.backscatter = backscatter.data();
    bins.first = num_bins;
    bins.end = 0;
    std::uint32_t failure = 0;
    const auto start = Clock::now();
    const DispatchLoop loop{WorkflowProgress{}};
    // Pulse by pulse, beam sample by beam sample in pattern order, as the
    // CPU module sums them; Ctrl-C is looked for between pulses.
    const auto run_pulses = [&](const auto& tracer) {
        for (std::int64_t p = 0; p < n && failure == 0; ++p) {
            if (direct) {
                const transport::LidarFirstReturn first = transport::lidar_first_return(
                    k, tracer, vec_at(request.origins, p), vec_at(request.directions, p), s.pulse_energy,
                    s.sensor_area);
                if (!first.valid) continue;
                const float record[kLidarDirectReturnColumns] = {first.position.x, first.position.y,
                                                                first.position.z, first.intensity,
                                                                static_cast<float>(p), first.range};
                decode_direct_lidar_returns(record, kLidarDirectReturnColumns, 1, result.points);
                continue;
            }
            std::fill(raw.begin(), raw.end(), 0.0f);
            failure = transport::trace_lidar_pulse(k, tracer, vec_at(request.origins, p),
                                                   vec_at(request.directions, p), tan_half_angle,
                                                   pattern.offsets.data(), pattern.weights.data(), 0,
                                                   static_cast<std::int32_t>(samples), s.pulse_energy,
                                                   s.sensor_area, bins, raw.data(), [] { return false; });
            if (failure != 0) break;
            float* slice = result.waveform.data() + static_cast<std::size_t>(p) * pulse_values;
            convolve_lidar_pulse(raw.data(), slice, num_bins, s.num_wavelengths, kernel);
            extract_lidar_pulse_points(slice, num_bins, s.num_wavelengths, request.origins.data() + 3 * p,
                                       request.directions.data() + 3 * p, p, s.min_range, s.range_resolution,
                                       s.peak_threshold, s.max_returns_per_pulse, result.points);
            if (media) loop.submitted();
        }
    };

    if (media) {
        run_pulses(SteppingMediaTracer(scene, k.media));
    } else {
        // Without media every beam sample (the pulse axis in direct mode)
        // asks for one closest hit along the ray derived here: all of them
        // are traced in one batch, pulse-major, and served in that order.
        std::vector<TraceRay> rays(static_cast<std::size_t>(n * samples));
        for (std::int64_t p = 0; p < n; ++p) {
            const Vec3 o = vec_at(request.origins, p);
            const Vec3 axis = vec_at(request.directions, p);
            for (std::int64_t i = 0; i < samples; ++i) {
                const auto u = static_cast<std::size_t>(2 * i);
                const Vec3 d = direct ? axis
                                      : physics::lidar_beam_sample_direction(axis, tan_half_angle, pattern.offsets[u],
                                                                             pattern.offsets[u + 1]);
                rays[static_cast<std::size_t>(p * samples + i)] = TraceRay{
                    {o.x, o.y, o.z}, transport::kLidarRayTnear, {d.x, d.y, d.z}, transport::kLidarRayTfar, 0xFFu};
            }
        }
        const std::vector<TraceHit> hits = scene.trace_closest(rays);
        loop.submitted();
        run_pulses(ReplayTracer{&hits});
    }
    if (failure != 0) {
        result.native_error_flags = failure;
        return result;
    }
    result.num_returns = static_cast<std::int32_t>(result.points.size() / kLidarPointColumns);
    result.execution.dispatch_seconds = seconds_since(start);
    result.timeline = summarize_lidar_return_timeline(result.points.data(), result.points.size(),
                                                      request.times.data(), n);
    return result;
}

}  // namespace vorn::vulkan
