#include "backends/vulkan/workflows/lidar.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "backends/vulkan/context.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/frame.h"
#include "backends/vulkan/workflows/scene_packing.h"
#include "core/capabilities/lidar_beam_pattern.h"
#include "core/capabilities/lidar_postprocess.h"
#include "core/processes/field_program.h"
#include "core/transport/scene_shading_view.h"

namespace vorn::vulkan {

namespace {

// Bindings of the two layout classes: the structure, then storage buffers.
constexpr std::uint32_t kLidarConstantBindings = 17;
constexpr std::uint32_t kLidarSampledBindings = 23;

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

// What the run needs once the request passed its checks.
struct LidarRun {
    const VulkanLidarRequest& request;
    const BeamSamplePattern& pattern;
    const ReceiverKernel& kernel;
    std::int32_t num_bins;
    bool general;  // time_resolved_active.spv: optical media, or a profile other than constant
    bool media;    // the scene holds optical media
};

// Pulses per submission at most: a bounded amount of raw waveform per
// submission, so that a survey of any length fits the device's
// storage-buffer range. Within it the submissions are sized by time.
constexpr std::uint64_t kPulsesPerSubmission = std::uint64_t{1} << 18;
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
// waveforms and, through media, the pulses' scratch; none when the
// submission goes on with its pulses' beam samples), the dispatch, then
// either the host barrier (direct mode, or pulses whose samples go on) or
// the copy of the first `copy_bytes` (the raw waveforms) into the readback
// slot.
void record_lidar_dispatch(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                           const LidarPushConstants& push, const GroupCount& groups, const Buffer& accumulator,
                           VkDeviceSize fill_bytes, const Buffer* readback, VkDeviceSize copy_bytes) {
    if (fill_bytes > 0) {
        vkCmdFillBuffer(cmd, accumulator.handle(), 0, fill_bytes, 0u);
        barrier_b4(cmd);
    }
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

// Slot 7: (a) the spectral values and band wavelengths at offset 0, then
// (b) the Property fields, (c) the surface closures, (d) the texture records,
// (e) the texture values and (f) the texture wavelengths, each at a multiple
// of 256 bytes (the largest storage-buffer offset alignment Vulkan allows);
// an empty sub-table is one zero record, which the shader reads as invalid.
struct PackedSceneTables {
    std::vector<std::uint8_t> bytes;
    std::array<VkDeviceSize, 6> offset{};
    std::array<VkDeviceSize, 6> size{};
};
constexpr VkDeviceSize kSubTableAlignment = 256;

template <typename T>
void append_sub_table(PackedSceneTables& p, std::size_t k, const std::vector<T>& values) {
    const VkDeviceSize start = (p.bytes.size() + kSubTableAlignment - 1) / kSubTableAlignment * kSubTableAlignment;
    const std::size_t n = std::max<std::size_t>(values.size(), 1) * sizeof(T);
    p.bytes.resize(static_cast<std::size_t>(start) + n, 0);
    if (!values.empty()) std::memcpy(p.bytes.data() + start, values.data(), values.size() * sizeof(T));
    p.offset[k] = start;
    p.size[k] = n;
}

PackedSceneTables pack_lidar_scene_tables(const scene::SceneContent& c) {
    PackedSceneTables p;
    std::vector<float> spectral = c.spectral_params;
    spectral.insert(spectral.end(), c.thermal_wavelengths.begin(), c.thermal_wavelengths.end());
    append_sub_table(p, 0, spectral);
    const SurfaceFieldTables fields = pack_surface_field_tables(c);
    append_sub_table(p, 1, fields.property_fields);
    append_sub_table(p, 2, fields.surface_closures);
    append_sub_table(p, 3, fields.textures);
    append_sub_table(p, 4, fields.texture_values);
    append_sub_table(p, 5, c.textures.wavelengths);
    return p;
}

// Bytes of accumulator one pulse of waveform mode needs: its raw waveform
// and, through media, its scratch of one optical depth per bin and one
// backscatter per bin and wavelength.
std::uint64_t lidar_pulse_accumulator_bytes(std::int32_t num_bins, std::int32_t num_wavelengths, bool media) {
    const auto bins = static_cast<std::uint64_t>(num_bins), w = static_cast<std::uint64_t>(num_wavelengths);
    return 4 * (bins * w + (media ? bins * (1 + w) : 0));
}

// The device run, in submissions of pulses and their beam samples sized by
// time: a pulse's samples add into its own raw waveform in pattern order
// whatever the split, so the split changes no bit.
void run_lidar_on_device(VulkanSceneManager& scene, const LidarDevice& device, const LidarRun& run,
                         LidarResult& result) {
    VulkanContext& ctx = device.ctx;
    const scene::SceneContent& c = scene.content();
    const VulkanLidarRequest& request = run.request;
    const LidarSettings& s = request.settings;
    const bool direct = s.direct_mode;
    const bool general = run.general;
    const std::int64_t n = request.num_pulses;
    const std::int64_t samples = static_cast<std::int64_t>(run.pattern.weights.size());
    const std::uint64_t limit = ctx.limits.max_storage_buffer_range;
    const std::uint64_t pulse_values =
        static_cast<std::uint64_t>(run.num_bins) * static_cast<std::uint64_t>(s.num_wavelengths);
    // Only a walk through media keeps per-bin scratch after the waveforms.
    const std::uint64_t pulse_bytes = lidar_pulse_accumulator_bytes(run.num_bins, s.num_wavelengths, run.media);

    // Pulses per submission at most.
    std::uint64_t chunk = kPulsesPerSubmission;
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
    // Word 3 of a material is its compiled closure for the general shader,
    // its energy policy for the constant ones, which resolve the closure
    // from the spectral table themselves. Word 13 (0 in the record layout
    // the constant shaders share) tells the general shader that the scene
    // is on the constant profile, whose closures come straight from the
    // spectral table: the push constants have no word left for it.
    std::vector<MaterialDeviceRecord> materials = pack_material_records(c.materials.materials);
    const std::uint32_t flat_path = transport::make_shading_view(c).flat_path ? 1u : 0u;
    for (std::size_t i = 0; i < materials.size(); ++i) {
        if (general) {
            materials[i].zero[0] = flat_path;
        } else {
            materials[i].closure_index =
                i < c.materials.energy_policies.size() ? c.materials.energy_policies[i] : std::int32_t{0};
        }
    }
    const PackedSceneTables scene_tables = pack_lidar_scene_tables(c);
    const MediaTables media = pack_media_tables(c);
    std::vector<float> direct_marker(direct ? static_cast<std::size_t>(6 * chunk_pulses) : 6, 0.0f);
    for (std::size_t i = kDirectPulseColumn; i < direct_marker.size(); i += kLidarDirectReturnColumns)
        direct_marker[i] = kNoDirectReturn;
    std::vector<WorkflowTable> tables;
    tables.push_back(workflow_table(kVertices, mesh.positions, "LiDAR vertex table"));
    tables.push_back(workflow_table(kNormals, mesh.normals, "LiDAR normal table"));
    if (general) tables.push_back(workflow_table(kTexcoords, mesh.texcoords, "LiDAR texture-coordinate table"));
    tables.push_back(workflow_table(kTriangles, mesh.triangles, "LiDAR triangle table"));
    tables.push_back(workflow_table(kMeshes, mesh.mesh_records, "LiDAR mesh table"));
    tables.push_back(workflow_table(kInstances, pack_instance_records(c.geometry.instances), "LiDAR instance table"));
    tables.push_back(workflow_table(kMaterials, materials, "LiDAR material table"));
    tables.push_back(workflow_table(kSceneTables, scene_tables.bytes, "LiDAR scene tables"));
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
        timed_seconds([&] { ensure_lidar_pipeline(scene, !general, direct && !general); });
    const ActivePipelines& pipelines = device.pipelines;
    const VkPipeline pipeline = general  ? pipelines.lidar_sampled
                                : direct   ? pipelines.lidar_direct_constant
                                           : pipelines.lidar_constant;
    const VkPipelineLayout layout = general ? pipelines.lidar_sampled_layout : pipelines.lidar_constant_layout;
    const VkDescriptorSetLayout set_layout =
        general ? pipelines.lidar_sampled_set_layout : pipelines.lidar_constant_set_layout;
    if (!device.buffers) device.buffers = std::make_unique<LidarBufferSet>();
    LidarBufferSet& set = *device.buffers;
    if (!general) set.slots[kTexcoords].reset();  // bound by the general shader's layout only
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
                                   : slot == kSceneTables ? scene_tables.size[0]
                                                          : table_bytes[slot];
        infos.push_back({set.slots[slot]->handle(), 0, range});
    }
    if (general) {
        const VkBuffer tables7 = set.slots[kSceneTables]->handle();
        const auto sub_table = [&](std::size_t k) {
            return VkDescriptorBufferInfo{tables7, scene_tables.offset[k], scene_tables.size[k]};
        };
        infos.push_back(sub_table(1));  // 17 Property fields
        infos.push_back(sub_table(2));  // 18 surface closures
        infos.push_back({set.slots[kTexcoords]->handle(), 0, table_bytes[kTexcoords]});
        infos.push_back(sub_table(3));  // 20 texture records
        infos.push_back(sub_table(4));  // 21 texture values
        infos.push_back(sub_table(5));  // 22 texture wavelengths
    }
    const PerCallDescriptorSet descriptors(ctx.device, set_layout,
                                           general ? kLidarSampledBindings : kLidarConstantBindings, "lidar",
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
    push.repetitions = std::max(c.repetition.num_repetitions, 0);
    push.cell_x = c.repetition.scene_x_size;
    push.cell_y = c.repetition.scene_y_size;
    push.top_z = scene.aabb()[5];

    const WorkflowProgress no_progress;
    const DispatchLoop loop(no_progress);
    std::vector<float> raw(direct ? 0 : static_cast<std::size_t>(chunk * pulse_values));
    std::vector<float> records(direct ? static_cast<std::size_t>(6 * chunk) : 0);
    // Direct mode traces one ray per pulse.
    const std::uint64_t steps = direct ? 1 : static_cast<std::uint64_t>(samples);
    ItemStepPieces pieces(static_cast<std::uint64_t>(n), steps, chunk, chunk, 64);
    runtime::PieceSizer sizer = submission_sizer(4096, 1, std::uint64_t{1} << 40);
    while (!pieces.done()) {
        const ItemStepPiece piece = pieces.next(sizer.size());
        const auto first = static_cast<std::int64_t>(piece.first);
        const auto count = static_cast<std::int64_t>(piece.end - piece.first);
        const bool opens = piece.first_step == 0, closes = piece.end_step == steps;
        if (opens) {
            set.slots[kOrigins]->upload(pulse_table(request.origins, first, count).data(), 16 * count, 0);
            set.slots[kDirections]->upload(pulse_table(request.directions, first, count).data(), 16 * count, 0);
            if (direct) set.slots[kDirectReturns]->upload(direct_marker.data(), 24 * count, 0);
        }
        // The direct-return count; in waveform mode through media, the
        // walk's transport error bits.
        const std::uint32_t zero = 0;
        set.slots[kDirectCount]->upload(&zero, sizeof zero, 0);
        push.num_pulses = static_cast<std::int32_t>(count);
        push.first_sample = static_cast<std::int32_t>(piece.first_step);
        push.end_sample = static_cast<std::int32_t>(piece.end_step);
        const GroupCount chunk_groups =
            batch_groups(static_cast<std::uint64_t>(count), ctx.limits.max_compute_work_group_count, "LiDAR");
        push.group_x = chunk_groups[0];
        const VkDeviceSize fill = !opens ? 0 : direct ? 4 : static_cast<VkDeviceSize>(count) * pulse_bytes;
        const VkDeviceSize copy = direct ? 0 : static_cast<VkDeviceSize>(count) * 4 * pulse_values;
        ctx.submit_immediate([&](VkCommandBuffer cmd) {
            record_lidar_dispatch(cmd, pipeline, layout, descriptors.set(), push, chunk_groups, accumulator, fill,
                                  closes ? readback : nullptr, copy);
        });
        sizer.done(static_cast<std::uint64_t>(count) * (piece.end_step - piece.first_step));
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
            if (!closes) {
                loop.submitted();
                continue;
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
    scene.require_runnable();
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
    // The constant shaders serve scenes on the constant profile without
    // optical media; the general shader every other scene, also in direct mode.
    const bool general = media || compiler.profile != 0;
    const bool direct = s.direct_mode;
    const char* file = general  ? "time_resolved_active.spv"
                       : direct ? "time_resolved_active_direct_constant.spv"
                                : "time_resolved_active_constant.spv";
    const ActivePipelines& pipelines = scene.active_pipelines_;
    const VkPipeline& pipeline = general  ? pipelines.lidar_sampled
                                 : direct ? pipelines.lidar_direct_constant
                                          : pipelines.lidar_constant;
    const VkDevice device = scene.context_->device;
    const std::string identity = run_source_identity(device, pipeline, scene.shader_path(file));
    FieldProgramSelection selection =
        gate_field_program(compiler, media ? "turbid" : "mesh", general ? 2 : 0, 128, identity);
    if (c.thermal_wavelengths.size() < static_cast<std::size_t>(s.num_wavelengths)) {
        throw std::invalid_argument(
            "Vulkan LiDAR requires one physical wavelength per band: num_wavelengths is " +
            std::to_string(s.num_wavelengths) + ", the scene has " + std::to_string(c.thermal_wavelengths.size()) +
            "; give the bands' wavelengths (nm) with set_thermal_mode(False, wavelengths)");
    }

    // The host waveform; the device holds a bounded part of it per submission.
    check_lidar_run_memory(request.num_pulses, num_bins, s.num_wavelengths, 1, 0);
    // One pulse's raw waveform is the least one submission holds: refused
    // here, before the waveform is allocated or a buffer grows.
    if (!direct) {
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

    const LidarRun run{request, pattern, kernel, num_bins, general, media};
    run_lidar_on_device(
        scene, LidarDevice{*scene.context_, scene.mesh_objects_, scene.active_pipelines_, scene.lidar_buffers_}, run,
        result);
    // The pipeline the run made or found: the record names its bytes.
    settle_pipeline_identity(selection, device, pipeline);
    apply_field_program_selection(result.execution, selection);
    if (result.native_error_flags != 0) return result;
    result.num_returns = static_cast<std::int32_t>(result.points.size() / kLidarPointColumns);
    result.timeline = summarize_lidar_return_timeline(result.points.data(), result.points.size(),
                                                      request.times.data(), n);
    return result;
}

}  // namespace vorn::vulkan
