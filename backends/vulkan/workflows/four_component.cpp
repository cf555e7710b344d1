#include "backends/vulkan/workflows/four_component.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/processes/process_pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/scene_tables.h"
#include "backends/vulkan/workflows/frame.h"
#include "backends/vulkan/workflows/scene_packing.h"
#include "core/physics/vec3.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::vulkan {

FourComponentBufferSet::~FourComponentBufferSet() {
    for (std::size_t i = kSlots; i-- > 0;) slots[i].reset();
}

void ensure_four_component_pipeline(VkDevice device, VkPipelineCache cache, const std::string& shader_file,
                                    ComputePipelineBundle& b) {
    static const char* const family = "four_component";
    // The scene's structure, then positions, triangles, meshes, instances, labels, fractions and the
    // run's stop word.
    constexpr std::uint32_t kBindings = 8;
    if (b.set_layout == VK_NULL_HANDLE) b.set_layout = create_scene_set_layout(device, kBindings, family);
    if (b.pipeline_layout == VK_NULL_HANDLE)
        b.pipeline_layout = create_pipeline_layout(device, b.set_layout, sizeof(FourComponentPushConstants), family);
    // Dispatched in bands of rows, each from its own base work group.
    if (b.pipeline == VK_NULL_HANDLE) {
        b.pipeline = create_compute_pipeline(device, cache, shader_file, b.pipeline_layout, "main", family, nullptr,
                                             VK_PIPELINE_CREATE_DISPATCH_BASE_BIT);
    }
    ensure_persistent_descriptor_set(device, b, family);
}

namespace {

// Slots of the buffer set, by content.
enum Slot : std::size_t {
    kPositions = 0,
    kTriangles = 1,
    kMeshes = 2,
    kInstances = 3,
    kLabels = 4,
    kLabelsReadback = 5,
    kFractions = 6,
    kFractionsReadback = 7,
};

constexpr VkBufferUsageFlags kOutputUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;

// A table into its host-visible slot; an empty table binds one zero record.
template <typename T>
void upload_table(VulkanContext& ctx, std::unique_ptr<Buffer>& slot, std::vector<T> records, const char* what) {
    one_record_if_empty(records);
    const VkDeviceSize bytes = records.size() * sizeof(T);
    check_storage_binding(bytes, ctx.limits.max_storage_buffer_range, what);
    grow_host_storage_buffer(ctx, slot, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT).upload(records.data(), bytes, 0);
}

// Rows [first_row, first_row + rows) of the image; first_row is a multiple of 8.
void record_four_component_rows(VkCommandBuffer cmd, const ComputePipelineBundle& b,
                                const FourComponentPushConstants& push, const GroupCount& groups,
                                std::uint32_t first_row, std::uint32_t rows) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, b.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, b.pipeline_layout, 0, 1, &b.descriptor_set, 0,
                            nullptr);
    vkCmdPushConstants(cmd, b.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
    vkCmdDispatchBase(cmd, 0, first_row / 8, 0, groups[0], (rows + 7) / 8, groups[2]);
}

void record_four_component_readback(VkCommandBuffer cmd, const Buffer& labels, const Buffer& labels_readback,
                                    const Buffer& fractions, const Buffer& fractions_readback, VkDeviceSize pixels) {
    barrier_b1(cmd);
    const VkBufferCopy label_copy{0, 0, 4 * pixels};
    vkCmdCopyBuffer(cmd, labels.handle(), labels_readback.handle(), 1, &label_copy);
    const VkBufferCopy fraction_copy{0, 0, 16 * pixels};
    vkCmdCopyBuffer(cmd, fractions.handle(), fractions_readback.handle(), 1, &fraction_copy);
    barrier_b2(cmd);
}

}  // namespace

FourComponentResult VulkanSceneManager::simulate_four_component(std::int32_t num_samples,
                                                                std::int32_t terrain_instance_id) {
    const RunGuard run(run_in_progress_);
    VulkanContext& ctx = *context_;
    const scene::SceneContent& c = content_;
    const scene::SensorBlock& sensor = c.sensor;
    require_runnable();
    if (!built_ || !tlas_) throw std::runtime_error("Vulkan: build the scene before FourComponent classification");
    if (num_samples <= 0) throw std::invalid_argument("Vulkan FourComponent num_samples must be positive");
    // Other sensors would be read as an orthographic image plane at their
    // position and give classes of a view nobody asked for.
    if (sensor.type != scene::kSensorOrthographic)
        throw std::invalid_argument("Vulkan FourComponent classification needs an orthographic sensor");
    // The shader classifies the closest surface, which in a scene with media
    // would be a hull; walking its rays through the media is not built here.
    if (!c.media.media.empty()) {
        throw std::runtime_error(
            "Vulkan FourComponent classification does not walk rays through optical media: the scene holds "
            "optical media, whose hulls it would classify as surfaces. No fallback was performed.");
    }

    FourComponentResult result;
    result.width = sensor.width;
    result.height = sensor.height;
    result.execution = ExecutionRecord(BackendIdentity::vulkan, WorkflowIdentity::four_component_classification,
                                       "vulkan.rayquery.four_component", true);
    if (sensor.width <= 0 || sensor.height <= 0) return result;
    const std::uint32_t W = static_cast<std::uint32_t>(sensor.width), H = static_cast<std::uint32_t>(sensor.height);
    const VkDeviceSize pixels = VkDeviceSize{W} * H;
    check_storage_binding(16 * pixels, ctx.limits.max_storage_buffer_range, "four-component fractions");
    const GroupCount groups = image_groups(W, H, ctx.limits.max_compute_work_group_count, "four-component image");

    // The shader reads the positions, the vertices of each triangle and each
    // mesh's first vertex and first triangle of the shared mesh tables.
    MeshTables mesh_tables = pack_mesh_tables(geometry_, mesh_objects_);
    // Its instances carry the object-to-world rows themselves.
    std::vector<FourComponentInstanceRecord> instances;
    instances.reserve(geometry_.instances.size());
    for (const scene::SceneInstance& inst : geometry_.instances) {
        FourComponentInstanceRecord r{};
        std::memcpy(r.rows, inst.transform, sizeof r.rows);
        r.mesh[0] = inst.mesh;
        instances.push_back(r);
    }

    if (four_component_bundle_.pipeline == VK_NULL_HANDLE)
        ensure_four_component_pipeline(ctx.device, ctx.pipeline_cache, shader_path("four_component.spv"),
                                       four_component_bundle_);
    if (!four_component_buffers_) four_component_buffers_ = std::make_unique<FourComponentBufferSet>();
    auto& s = four_component_buffers_->slots;
    upload_table(ctx, s[kPositions], std::move(mesh_tables.positions), "four-component vertex positions");
    upload_table(ctx, s[kTriangles], std::move(mesh_tables.triangles), "four-component triangles");
    upload_table(ctx, s[kMeshes], std::move(mesh_tables.mesh_records), "four-component mesh records");
    upload_table(ctx, s[kInstances], std::move(instances), "four-component instance records");
    Buffer& labels = grow_device_buffer(ctx, s[kLabels], 4 * pixels, kOutputUsage);
    Buffer& labels_readback = grow_readback_buffer(ctx, s[kLabelsReadback], 4 * pixels);
    Buffer& fractions = grow_device_buffer(ctx, s[kFractions], 16 * pixels, kOutputUsage);
    Buffer& fractions_readback = grow_readback_buffer(ctx, s[kFractionsReadback], 16 * pixels);

    // Binding 0 the scene's structure, 1 to 6 slots 0 to 4 and 6, 7 the stop word.
    RunStopWord stop(ctx);
    std::vector<VkDescriptorBufferInfo> infos;
    for (std::size_t slot : {kPositions, kTriangles, kMeshes, kInstances, kLabels, kFractions}) {
        infos.push_back({s[slot]->handle(), 0, VK_WHOLE_SIZE});
    }
    infos.push_back({stop.buffer().handle(), 0, VK_WHOLE_SIZE});
    write_scene_descriptors(ctx.device, four_component_bundle_.descriptor_set, tlas_->handle, infos);

    FourComponentPushConstants push{};
    std::memcpy(push.camera_rows, sensor.camera_to_world, sizeof push.camera_rows);
    // As the CPU run takes it: unit, or zero when unset.
    const physics::Vec3 sun =
        physics::unit_or_zero({c.emitter.direction[0], c.emitter.direction[1], c.emitter.direction[2]});
    push.sun[0] = sun.x;
    push.sun[1] = sun.y;
    push.sun[2] = sun.z;
    push.width = sensor.width;
    push.height = sensor.height;
    push.num_samples = num_samples;
    push.terrain_instance_id = terrain_instance_id;
    push.ortho_width = sensor.ortho_width;
    push.ortho_height = sensor.ortho_height;
    push.repetitions = c.repetition.num_repetitions;
    push.cell_x = c.repetition.scene_x_size;
    push.cell_y = c.repetition.scene_y_size;
    push.top_z = scene_bounds_[5];
    // Bands of whole 8-row tiles sized by time, with a look for Ctrl-C
    // between them and, while a band runs, the stop word that ends a pixel
    // of many samples; every pixel is its own, and the next call writes every
    // pixel again.
    const std::uint32_t tiles = (H + 7) / 8;
    runtime::PieceSizer sizer = submission_sizer(1, 1, tiles);
    for (std::uint32_t tile = 0, count = 0; tile < tiles; tile += count) {
        count = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizer.size(), tiles - tile));
        const std::uint32_t row = 8 * tile, rows = std::min(8 * count, H - row);
        ctx.submit_watched(
            [&](VkCommandBuffer cmd) {
                record_four_component_rows(cmd, four_component_bundle_, push, groups, row, rows);
            },
            [&stop]() { stop.raise(); });
        sizer.done(count);
        runtime::check_interrupt();
    }
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        record_four_component_readback(cmd, labels, labels_readback, fractions, fractions_readback, pixels);
    });

    // Labels are the low byte of each word.
    std::vector<std::uint32_t> words(static_cast<std::size_t>(pixels));
    labels_readback.download(words.data(), 4 * pixels, 0);
    result.labels.resize(words.size());
    for (std::size_t p = 0; p < words.size(); ++p) result.labels[p] = static_cast<std::uint8_t>(words[p] & 0xFFu);
    result.fractions.resize(static_cast<std::size_t>(4 * pixels));
    fractions_readback.download(result.fractions.data(), 16 * pixels, 0);
    return result;
}

}  // namespace vorn::vulkan
