#include "backends/vulkan/workflows/lidar.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "backends/vulkan/artifact_digests.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/frame.h"
#include "backends/vulkan/workflows/scene_packing.h"
#include "core/capabilities/lidar_beam_pattern.h"
#include "core/capabilities/lidar_postprocess.h"
#include "core/processes/field_program.h"
#include "core/physics/ray_offset.h"
#include "core/transport/containing_media.h"
#include "core/transport/lidar_trace.h"
#include "core/transport/lidar_trace_scene.h"
#include "core/transport/scene_shading_view.h"

namespace vorn::vulkan {

namespace {

using physics::Vec3;
using transport::SurfaceHit;

// Bindings of the two layout classes: the structure, then storage buffers.
constexpr std::uint32_t kLidarConstantBindings = 17;
constexpr std::uint32_t kLidarSampledBindings = 23;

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

// What both paths share once the request passed its checks.
struct LidarRun {
    const VulkanLidarRequest& request;
    const BeamSamplePattern& pattern;
    const ReceiverKernel& kernel;
    std::int32_t num_bins;
    bool media;
};

// The host walk: the shared transport over hits traced on the device.
void run_lidar_on_host(VulkanSceneManager& scene, const LidarRun& run, LidarResult& result) {
    const VulkanLidarRequest& request = run.request;
    const LidarSettings& s = request.settings;
    const scene::SceneContent& c = scene.content();
    const bool media = run.media;
    const bool direct = s.direct_mode;
    const std::int32_t num_bins = run.num_bins;
    const BeamSamplePattern& pattern = run.pattern;
    const std::int64_t n = request.num_pulses;
    const std::int64_t samples = static_cast<std::int64_t>(pattern.weights.size());

    transport::ShadingView shading = transport::make_shading_view(c);
    transport::attach_state_fields(shading, get_process_state_field_registry(scene.process_state_fields()),
                                   scene.process_binding_indices());
    const transport::LidarTraceScene k = transport::make_lidar_trace_scene(shading, c.media, s, num_bins);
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
    const WorkflowProgress no_progress;
    const DispatchLoop loop(no_progress);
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
            convolve_lidar_pulse(raw.data(), slice, num_bins, s.num_wavelengths, run.kernel);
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
    result.native_error_flags = failure;
    result.execution.dispatch_seconds = loop.seconds();
}

// Pulses per submission: a bounded amount of device work (and of raw
// waveform) per submission, so that Ctrl-C is answered between submissions
// and a survey of any length fits the device's storage-buffer range.
constexpr std::uint64_t kBeamSamplesPerSubmission = std::uint64_t{1} << 20;
constexpr std::uint64_t kWaveformBytesPerSubmission = std::uint64_t{1} << 25;

// Slots of the LidarBufferSet, by content.
enum LidarSlot : std::size_t {
    kVertices = 0,
    kNormals = 1,
    kTexcoords = 2,
    kTriangles = 3,
    kMeshes = 4,
    kInstances = 5,
    kMaterials = 6,
    kSceneTables = 7,
    kOrigins = 8,
    kDirections = 9,
    kBeamOffsets = 10,
    kBeamWeights = 11,
    kAccumulator = 12,
    kReadback = 13,
    kDirectReturns = 14,
    kDirectCount = 15,
    kMedia = 16,
    kMaterialMedium = 17,
};

// Pulses [first, first + count) as float4 (x, y, z, 0).
std::vector<float> pulse_table(const std::vector<float>& v, std::int64_t first, std::int64_t count) {
    std::vector<float> out(static_cast<std::size_t>(4 * count), 0.0f);
    for (std::int64_t p = 0; p < count; ++p)
        for (std::int64_t j = 0; j < 3; ++j)
            out[static_cast<std::size_t>(4 * p + j)] = v[static_cast<std::size_t>(3 * (first + p) + j)];
    return out;
}

// The pulse-index column of a direct return record that the shader did not
// write: no pulse has it.
constexpr float kNoDirectReturn = -1.0f;
constexpr std::size_t kDirectPulseColumn = 4;

// One submission: the accumulator cleared over `fill_bytes` (the raw
// waveforms and, through media, the pulses' scratch), the dispatch, then
// either the host barrier (direct mode) or the copy of the first
// `copy_bytes` (the raw waveforms) into the readback slot.
void record_lidar_dispatch(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                           const LidarPushConstants& push, const GroupCount& groups, const Buffer& accumulator,
                           VkDeviceSize fill_bytes, const Buffer* readback, VkDeviceSize copy_bytes) {
    vkCmdFillBuffer(cmd, accumulator.handle(), 0, fill_bytes, 0u);
    barrier_b4(cmd);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
    vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
    if (readback == nullptr) {
        barrier_b3(cmd);
        return;
    }
    // The error word, too, is read by the host.
    barrier_b3(cmd);
    const VkBufferCopy copy{0, 0, copy_bytes};
    vkCmdCopyBuffer(cmd, accumulator.handle(), readback->handle(), 1, &copy);
    barrier_b2(cmd);
}

// What the device run uses of the scene manager's own members.
struct LidarDevice {
    VulkanContext& ctx;
    const std::vector<MeshDeviceObjects>& mesh_objects;
    const ActivePipelines& pipelines;
    std::unique_ptr<LidarBufferSet>& buffers;
};

// Where the media shader's extra bindings (17-22: Property fields, closures,
// texture coordinates, textures) point: the spectral-table closures read
// none of them, so all but the texture coordinates share one zero block of
// slot 7 after the spectral table, at the largest storage-offset alignment
// Vulkan allows.
constexpr VkDeviceSize kUnreadTableAlignment = 256;
constexpr VkDeviceSize kUnreadTableBytes = 256;

// Bytes of accumulator one pulse of waveform mode needs: its raw waveform
// and, through media, its scratch of one optical depth per bin and one
// backscatter per bin and wavelength.
std::uint64_t lidar_pulse_accumulator_bytes(std::int32_t num_bins, std::int32_t num_wavelengths, bool media) {
    const auto bins = static_cast<std::uint64_t>(num_bins), w = static_cast<std::uint64_t>(num_wavelengths);
    return 4 * (bins * w + (media ? bins * (1 + w) : 0));
}

// The device run, in submissions of whole pulses.
void run_lidar_on_device(VulkanSceneManager& scene, const LidarDevice& device, const LidarRun& run,
                         LidarResult& result) {
    VulkanContext& ctx = device.ctx;
    const scene::SceneContent& c = scene.content();
    const VulkanLidarRequest& request = run.request;
    const LidarSettings& s = request.settings;
    const bool direct = s.direct_mode;
    const bool with_media = run.media;
    const std::int64_t n = request.num_pulses;
    const std::int64_t samples = static_cast<std::int64_t>(run.pattern.weights.size());
    const std::uint64_t limit = ctx.limits.max_storage_buffer_range;
    const std::uint64_t pulse_values =
        static_cast<std::uint64_t>(run.num_bins) * static_cast<std::uint64_t>(s.num_wavelengths);
    const std::uint64_t pulse_bytes = lidar_pulse_accumulator_bytes(run.num_bins, s.num_wavelengths, with_media);

    // Pulses per submission.
    std::uint64_t chunk = std::max<std::uint64_t>(1, kBeamSamplesPerSubmission / static_cast<std::uint64_t>(samples));
    if (!direct) {
        chunk = std::min(chunk, std::max<std::uint64_t>(1, std::min(kWaveformBytesPerSubmission, limit) / pulse_bytes));
    }
    chunk = std::min(chunk, static_cast<std::uint64_t>(n));
    const auto chunk_pulses = static_cast<std::int64_t>(chunk);
    const VkDeviceSize accumulator_bytes = direct ? 4 : chunk * pulse_bytes;
    const VkDeviceSize readback_bytes = direct ? 0 : chunk * 4 * pulse_values;

    // Every table is packed and checked against the device before a buffer grows.
    MeshTables mesh = pack_mesh_tables(c.geometry, device.mesh_objects);
    // Meshes without normals shade with their geometric normal, as on the CPU.
    for (std::size_t i = 0; i < c.geometry.meshes.size(); ++i)
        if (c.geometry.meshes[i].normals.empty()) mesh.mesh_records[4 * i + 1] = -1;
    // Word 3 of a material is its energy policy: the shaders resolve the
    // closures from the spectral table themselves.
    std::vector<MaterialDeviceRecord> materials = pack_material_records(c.materials.materials);
    for (std::size_t i = 0; i < materials.size(); ++i) {
        materials[i].closure_index =
            i < c.materials.energy_policies.size() ? c.materials.energy_policies[i] : std::int32_t{0};
    }
    std::vector<float> spectral = c.spectral_params;
    spectral.insert(spectral.end(), c.thermal_wavelengths.begin(), c.thermal_wavelengths.end());
    const VkDeviceSize spectral_bytes = std::max<std::size_t>(spectral.size(), 1) * sizeof(float);
    const VkDeviceSize unread_offset =
        (spectral_bytes + kUnreadTableAlignment - 1) / kUnreadTableAlignment * kUnreadTableAlignment;
    if (with_media) spectral.resize(static_cast<std::size_t>((unread_offset + kUnreadTableBytes) / sizeof(float)), 0.0f);
    const MediaTables media = pack_media_tables(c);
    std::vector<float> direct_marker(direct ? static_cast<std::size_t>(6 * chunk_pulses) : 6, 0.0f);
    for (std::size_t i = kDirectPulseColumn; i < direct_marker.size(); i += kLidarDirectReturnColumns)
        direct_marker[i] = kNoDirectReturn;
    std::vector<WorkflowTable> tables;
    tables.push_back(workflow_table(kVertices, mesh.positions, "LiDAR vertex table"));
    tables.push_back(workflow_table(kNormals, mesh.normals, "LiDAR normal table"));
    if (with_media) tables.push_back(workflow_table(kTexcoords, mesh.texcoords, "LiDAR texture-coordinate table"));
    tables.push_back(workflow_table(kTriangles, mesh.triangles, "LiDAR triangle table"));
    tables.push_back(workflow_table(kMeshes, mesh.mesh_records, "LiDAR mesh table"));
    tables.push_back(workflow_table(kInstances, pack_instance_records(c.geometry.instances), "LiDAR instance table"));
    tables.push_back(workflow_table(kMaterials, materials, "LiDAR material table"));
    tables.push_back(workflow_table(kSceneTables, spectral, "LiDAR spectral table"));
    tables.push_back(workflow_table(kOrigins, std::vector<float>(4 * chunk, 0.0f), "LiDAR pulse origins"));
    tables.push_back(workflow_table(kDirections, std::vector<float>(4 * chunk, 0.0f), "LiDAR pulse directions"));
    tables.push_back(workflow_table(kBeamOffsets, run.pattern.offsets, "LiDAR beam offsets"));
    tables.push_back(workflow_table(kBeamWeights, run.pattern.weights, "LiDAR beam weights"));
    tables.push_back(workflow_table(kDirectReturns, direct_marker, "LiDAR direct returns"));
    tables.push_back(workflow_table(kDirectCount, std::vector<std::uint32_t>{0u}, "LiDAR direct return count"));
    tables.push_back(workflow_table(kMedia, media.media, "LiDAR optical media"));
    tables.push_back(workflow_table(kMaterialMedium, media.material_medium, "LiDAR material-to-medium map"));
    for (const WorkflowTable& t : tables) check_storage_binding(t.bytes.size(), limit, t.what);
    check_storage_binding(accumulator_bytes, limit, "LiDAR waveform accumulator");
    // The largest submission's work groups within the device's limits, before a buffer grows.
    static_cast<void>(batch_groups(chunk, ctx.limits.max_compute_work_group_count, "LiDAR"));

    // The device from here on.
    result.execution.pipeline_create_jit_seconds =
        timed_seconds([&] { ensure_lidar_pipeline(scene, !with_media, direct && !with_media); });
    const ActivePipelines& pipelines = device.pipelines;
    const VkPipeline pipeline = with_media ? pipelines.lidar_sampled
                                : direct   ? pipelines.lidar_direct_constant
                                           : pipelines.lidar_constant;
    const VkPipelineLayout layout = with_media ? pipelines.lidar_sampled_layout : pipelines.lidar_constant_layout;
    const VkDescriptorSetLayout set_layout =
        with_media ? pipelines.lidar_sampled_set_layout : pipelines.lidar_constant_set_layout;
    if (!device.buffers) device.buffers = std::make_unique<LidarBufferSet>();
    LidarBufferSet& set = *device.buffers;
    if (!with_media) set.slots[kTexcoords].reset();  // bound by the media shader's layout only
    VkDeviceSize table_bytes[LidarBufferSet::kSlots] = {};
    for (const WorkflowTable& t : tables) {
        grow_workflow_buffer(ctx, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, set.slots[t.index], t.bytes.size())
            .upload(t.bytes.data(), t.bytes.size(), 0);
        table_bytes[t.index] = t.bytes.size();
    }
    const Buffer& accumulator = grow_device_buffer(
        ctx, set.slots[kAccumulator], accumulator_bytes,
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    const Buffer* readback = direct ? nullptr : &grow_readback_buffer(ctx, set.slots[kReadback], readback_bytes);
    // Bindings 1-16 in order: the scene tables, pulses and beam, accumulator,
    // direct returns and count, media; each table bound at its own length.
    static constexpr LidarSlot kBindings[] = {kVertices,   kNormals,     kTriangles,      kMeshes,
                                              kInstances,  kMaterials,   kSceneTables,    kOrigins,
                                              kDirections, kBeamOffsets, kBeamWeights,    kAccumulator,
                                              kDirectReturns, kDirectCount, kMedia,       kMaterialMedium};
    std::vector<VkDescriptorBufferInfo> infos;
    for (const LidarSlot slot : kBindings) {
        const VkDeviceSize range = slot == kAccumulator  ? VK_WHOLE_SIZE
                                   : slot == kSceneTables ? spectral_bytes
                                                          : table_bytes[slot];
        infos.push_back({set.slots[slot]->handle(), 0, range});
    }
    if (with_media) {
        const VkBuffer tables7 = set.slots[kSceneTables]->handle();
        const VkDescriptorBufferInfo unread{tables7, unread_offset, kUnreadTableBytes};
        infos.push_back(unread);  // 17 Property fields
        infos.push_back(unread);  // 18 surface closures
        infos.push_back({set.slots[kTexcoords]->handle(), 0, table_bytes[kTexcoords]});
        infos.push_back(unread);  // 20 textures
        infos.push_back(unread);  // 21 texture values
        infos.push_back(unread);  // 22 texture wavelengths
    }
    const PerCallDescriptorSet descriptors(ctx.device, set_layout,
                                           with_media ? kLidarSampledBindings : kLidarConstantBindings, "lidar",
                                           scene.top_level_structure(), infos);

    LidarPushConstants push{};
    push.beam_samples = static_cast<std::int32_t>(samples);
    push.num_bins = run.num_bins;
    push.num_wavelengths = s.num_wavelengths;
    push.band_count = std::max(c.num_bands, 1);
    push.material_count = static_cast<std::int32_t>(c.materials.materials.size());
    push.direct_mode = direct ? 1u : 0u;
    push.beam_half_angle_rad = s.beam_half_angle_rad;
    push.pulse_energy = s.pulse_energy;
    push.sensor_area = s.sensor_area;
    push.range_resolution = s.range_resolution;
    push.min_range = s.min_range;
    push.max_range = s.max_range;
    push.medium_count = static_cast<std::int32_t>(c.media.media.size());
    push.spectral_count = static_cast<std::int32_t>(c.spectral_params.size());

    const WorkflowProgress no_progress;
    const DispatchLoop loop(no_progress);
    std::vector<float> raw(direct ? 0 : static_cast<std::size_t>(chunk * pulse_values));
    std::vector<float> records(direct ? static_cast<std::size_t>(6 * chunk) : 0);
    for (std::int64_t first = 0; first < n; first += chunk_pulses) {
        const std::int64_t count = std::min(chunk_pulses, n - first);
        set.slots[kOrigins]->upload(pulse_table(request.origins, first, count).data(), 16 * count, 0);
        set.slots[kDirections]->upload(pulse_table(request.directions, first, count).data(), 16 * count, 0);
        if (direct) set.slots[kDirectReturns]->upload(direct_marker.data(), 24 * count, 0);
        // The direct-return count; in waveform mode through media, the
        // walk's transport error bits.
        const std::uint32_t zero = 0;
        set.slots[kDirectCount]->upload(&zero, sizeof zero, 0);
        push.num_pulses = static_cast<std::int32_t>(count);
        const GroupCount chunk_groups =
            batch_groups(static_cast<std::uint64_t>(count), ctx.limits.max_compute_work_group_count, "LiDAR");
        push.group_x = chunk_groups[0];
        const VkDeviceSize fill = direct ? 4 : static_cast<VkDeviceSize>(count) * pulse_bytes;
        const VkDeviceSize copy = direct ? 0 : static_cast<VkDeviceSize>(count) * 4 * pulse_values;
        ctx.submit_immediate([&](VkCommandBuffer cmd) {
            record_lidar_dispatch(cmd, pipeline, layout, descriptors.set(), push, chunk_groups, accumulator, fill,
                                  readback, copy);
        });
        std::uint32_t word = 0;
        set.slots[kDirectCount]->download(&word, sizeof word, 0);
        if (direct) {
            // Each pulse's record sits in its own slot, so the returns come
            // back in pulse order whatever order the invocations ran in.
            set.slots[kDirectReturns]->download(records.data(), 24 * count, 0);
            std::uint32_t found = 0;
            for (std::int64_t p = 0; p < count; ++p) {
                float* record = records.data() + 6 * p;
                if (!(record[kDirectPulseColumn] >= 0.0f)) continue;
                record[kDirectPulseColumn] = static_cast<float>(first + p);
                decode_direct_lidar_returns(record, kLidarDirectReturnColumns, 1, result.points);
                ++found;
            }
            if (found != word)
                throw std::runtime_error("Vulkan LiDAR: the device wrote " + std::to_string(word) +
                                         " direct returns but " + std::to_string(found) + " records");
        } else {
            if (word != 0) {
                result.native_error_flags = word;
                return;
            }
            readback->download(raw.data(), copy, 0);
            for (std::int64_t p = 0; p < count; ++p) {
                const std::int64_t pulse = first + p;
                float* slice = result.waveform.data() + static_cast<std::size_t>(pulse) * pulse_values;
                convolve_lidar_pulse(raw.data() + static_cast<std::size_t>(p) * pulse_values, slice, run.num_bins,
                                     s.num_wavelengths, run.kernel);
                extract_lidar_pulse_points(slice, run.num_bins, s.num_wavelengths, request.origins.data() + 3 * pulse,
                                           request.directions.data() + 3 * pulse, pulse, s.min_range,
                                           s.range_resolution, s.peak_threshold, s.max_returns_per_pulse,
                                           result.points);
            }
        }
        loop.submitted();
    }
    result.execution.dispatch_seconds = loop.seconds();
}

}  // namespace

LidarBufferSet::~LidarBufferSet() {
    for (std::size_t i = kSlots; i-- > 0;) slots[i].reset();
}

void ensure_lidar_pipeline(VulkanSceneManager& scene, bool constant, bool direct) {
    if (direct && !constant)
        throw std::invalid_argument("Vulkan direct-only LiDAR requires the constant Field profile");
    static const char* const family = "lidar";
    VkDevice device = scene.context_->device;
    ActivePipelines& p = scene.active_pipelines_;
    VkDescriptorSetLayout& set_layout = constant ? p.lidar_constant_set_layout : p.lidar_sampled_set_layout;
    VkPipelineLayout& layout = constant ? p.lidar_constant_layout : p.lidar_sampled_layout;
    if (set_layout == VK_NULL_HANDLE)
        set_layout = create_scene_set_layout(device, constant ? kLidarConstantBindings : kLidarSampledBindings, family);
    if (layout == VK_NULL_HANDLE) layout = create_pipeline_layout(device, set_layout, sizeof(LidarPushConstants), family);
    VkPipeline& pipeline = direct ? p.lidar_direct_constant : constant ? p.lidar_constant : p.lidar_sampled;
    if (pipeline == VK_NULL_HANDLE) {
        const char* file = direct     ? "time_resolved_active_direct_constant.spv"
                           : constant ? "time_resolved_active_constant.spv"
                                      : "time_resolved_active.spv";
        pipeline = create_compute_pipeline(device, scene.context_->pipeline_cache, scene.shader_path(file), layout,
                                           "main", family);
    }
}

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
    // Scenes on the constant profile run on the device (through media with
    // the media shader); the others keep the host walk over device ray
    // queries, whose artifact is the closest-hit shader.
    const bool on_device = compiler.profile == 0;
    const bool direct = s.direct_mode;
    const char* file = !on_device ? "trace_closest.spv"
                       : media    ? "time_resolved_active.spv"
                       : direct   ? "time_resolved_active_direct_constant.spv"
                                  : "time_resolved_active_constant.spv";
    const std::string identity = artifact_digest_cache(scene.shader_path(file));
    const FieldProgramSelection selection =
        gate_field_program(compiler, media ? "turbid" : "mesh", on_device && !media ? 0 : 2, 128, identity);
    if (c.thermal_wavelengths.size() < static_cast<std::size_t>(s.num_wavelengths))
        throw std::invalid_argument("Vulkan LiDAR requires one physical wavelength per band");
    // The host walk's hits carry no texture coordinates: a textured
    // reflectance would be read at the wrong place. The constant profile
    // reads no texture.
    if (!on_device && !c.textures.bindings.empty()) {
        throw std::invalid_argument(
            "Vulkan LiDAR does not read textured reflectances yet; use simulate_lidar_cpu for this scene");
    }

    // One pulse's raw waveform is the least one submission holds: refused
    // here, before the waveform is allocated or a buffer grows.
    if (on_device && !direct) {
        check_storage_binding(lidar_pulse_accumulator_bytes(num_bins, s.num_wavelengths, media),
                              scene.context_->limits.max_storage_buffer_range, "LiDAR waveform of one pulse");
    }

    const std::int64_t n = request.num_pulses;
    LidarResult result;
    result.num_pulses = n;
    result.num_bins = num_bins;
    result.num_wavelengths = s.num_wavelengths;
    // Zero-filled in both modes: direct mode leaves it so.
    result.waveform = make_lidar_waveform(n, num_bins, s.num_wavelengths);
    result.execution = ExecutionRecord(
        BackendIdentity::vulkan, direct ? WorkflowIdentity::lidar_point_cloud : WorkflowIdentity::lidar_waveform,
        direct ? "vulkan.ray_query.lidar_point_cloud" : "vulkan.ray_query.lidar_waveform", true);
    apply_field_program_selection(result.execution, selection);
    result.execution.pipeline_create_jit_seconds = 0.0;

    const LidarRun run{request, pattern, kernel, num_bins, media};
    if (on_device) {
        run_lidar_on_device(
            scene, LidarDevice{*scene.context_, scene.mesh_objects_, scene.active_pipelines_, scene.lidar_buffers_}, run,
            result);
    } else {
        run_lidar_on_host(scene, run, result);
    }
    if (result.native_error_flags != 0) return result;
    result.num_returns = static_cast<std::int32_t>(result.points.size() / kLidarPointColumns);
    result.timeline = summarize_lidar_return_timeline(result.points.data(), result.points.size(),
                                                      request.times.data(), n);
    return result;
}

}  // namespace vorn::vulkan
