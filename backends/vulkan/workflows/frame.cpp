/*
 * Supplies the steps that compute runs share, from sizing buffers to reading tallies back. A run
 * grows its slots, asks for work-group counts checked against the device's limits, records
 * dispatches with barriers between dependent steps, and cuts long work into pieces that are
 * submitted one after another. Nothing here waits for the device, so the caller must do so before
 * it reads results, regrows a slot or destroys a descriptor set that a submission uses.
 * Field-program runs also pass a gate, which is checked again once the pipeline's own digest is
 * known.
 */
#include "backends/vulkan/workflows/frame.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "backends/vulkan/artifact_digests.h"
#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/descriptor_layouts.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/vk_result.h"
#include "backends/vulkan/workflows/optical_flux.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::vulkan {

namespace {

// Coherent memory lets host and device see each other's writes without explicit flush or
// invalidate calls.
constexpr VkMemoryPropertyFlags kHostCoherent =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// A global memory barrier names no buffer, so it covers all memory touched with the given stages
// and accesses. Work recorded before it in the queue is ordered against work after it.
void global_barrier(VkCommandBuffer cmd, VkPipelineStageFlags src_stage, VkAccessFlags src,
                    VkPipelineStageFlags dst_stage, VkAccessFlags dst) {
    VkMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 1, &b, 0, nullptr, 0, nullptr);
}

[[noreturn]] void refuse(const std::string& what, const std::string& need, const std::uint32_t (&limits)[3]) {
    throw std::length_error("Vulkan: " + what + " needs " + need +
                            " work groups, more than the device's maxComputeWorkGroupCount (" +
                            std::to_string(limits[0]) + ", " + std::to_string(limits[1]) + ", " +
                            std::to_string(limits[2]) + ")");
}

}  // namespace

// A memory type must have the required flags; the preferred ones add a wish on top, so a device
// without them can still serve the class. DeviceLocal requires no host access, so its contents
// reach the host through a copy.
MemoryProfile memory_profile(MemoryClass memory_class) {
    switch (memory_class) {
        case MemoryClass::HostStorage:
            return {kHostCoherent, kHostCoherent | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
        case MemoryClass::DeviceLocal:
            return {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
        case MemoryClass::Readback:
            return {kHostCoherent, kHostCoherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT};
        case MemoryClass::HostPlain:
            return {kHostCoherent, 0};
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    throw std::logic_error("unknown memory class");
}

// A slot that is large enough is returned as it is, without comparing usage or class, so one slot
// must be asked for with the same usage and class each time. Growing does not carry the old
// contents over, and it ends references to the old buffer and descriptors written with its handle.
Buffer& grow_buffer_in_class(VulkanContext& context, std::unique_ptr<Buffer>& slot, VkDeviceSize bytes,
                             VkBufferUsageFlags usage, MemoryClass memory_class) {
    if (slot && slot->size() >= bytes) return *slot;
    const VkDeviceSize capacity = grown_workflow_capacity(slot ? slot->size() : 0, bytes);
    const MemoryProfile profile = memory_profile(memory_class);
    // The new buffer is made before the old one is let go, so a failed allocation leaves the slot
    // usable. Both exist for a moment, which raises peak memory.
    auto fresh = std::make_unique<Buffer>(context, capacity, usage, profile.required, profile.preferred);
    slot = std::move(fresh);
    return *slot;
}

Buffer& ensure_buffer_capacity(std::unique_ptr<Buffer>& slot, VulkanContext& context, VkDeviceSize bytes) {
    return grow_buffer_in_class(
        context, slot, bytes,
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        MemoryClass::HostStorage);
}

Buffer& grow_host_storage_buffer(VulkanContext& context, std::unique_ptr<Buffer>& slot, VkDeviceSize bytes,
                                 VkBufferUsageFlags usage) {
    return grow_buffer_in_class(context, slot, bytes, usage, MemoryClass::HostStorage);
}

Buffer& grow_device_buffer(VulkanContext& context, std::unique_ptr<Buffer>& slot, VkDeviceSize bytes,
                           VkBufferUsageFlags usage) {
    return grow_buffer_in_class(context, slot, bytes, usage, MemoryClass::DeviceLocal);
}

// The usage is storage alone, so these buffers cannot be the source or target of a copy or a fill.
Buffer& grow_host_buffer(VulkanContext& context, std::unique_ptr<Buffer>& slot, VkDeviceSize bytes) {
    return grow_buffer_in_class(context, slot, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, MemoryClass::HostPlain);
}

// The usage is copy target alone, so a shader cannot bind this buffer. Results arrive by a copy,
// followed by barrier_b2 before the host reads.
Buffer& grow_readback_buffer(VulkanContext& context, std::unique_ptr<Buffer>& slot, VkDeviceSize bytes) {
    return grow_buffer_in_class(context, slot, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryClass::Readback);
}

void barrier_b1(VkCommandBuffer cmd) {
    global_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
}
// The barrier makes the copy visible to the host but does not make the host wait; the submission
// must have completed before the read.
void barrier_b2(VkCommandBuffer cmd) {
    global_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                   VK_ACCESS_HOST_READ_BIT);
}
void barrier_b3(VkCommandBuffer cmd) {
    global_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                   VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_HOST_READ_BIT);
}
// Both shader reads and writes are named because a shader that adds to a cleared tally does both.
void barrier_b4(VkCommandBuffer cmd) {
    global_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
}
void barrier_b5(VkCommandBuffer cmd) {
    global_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
}
// The next dispatch is covered for reads alone. One that also writes the same memory needs
// barrier_b5.
void barrier_b6(VkCommandBuffer cmd) {
    global_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_HOST_READ_BIT);
}

void barrier_compute_to_host(VkCommandBuffer cmd) {
    global_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                   VK_ACCESS_HOST_READ_BIT);
}

// One group covers 8 by 8 pixels, with partial blocks rounded up: 1920 by 1081 gives 240 by 136
// groups. The sum is taken in 64 bits so that adding 7 cannot wrap. Rows and columns map to fixed
// axes, so an excess on one cannot move to the other.
GroupCount image_groups(std::uint32_t width, std::uint32_t height, const std::uint32_t (&limits)[3],
                        const std::string& what) {
    const std::uint64_t x = (std::uint64_t{width} + 7) >> 3, y = (std::uint64_t{height} + 7) >> 3;
    if (x > limits[0] || y > limits[1]) refuse(what, std::to_string(x) + " x " + std::to_string(y), limits);
    return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 1};
}

// One group covers 64 items, rounded up: 1000 items need 16 groups.
GroupCount batch_groups(std::uint64_t items, const std::uint32_t (&limits)[3], const std::string& what) {
    return split_dispatch((items + 63) >> 6, limits, what);
}

// The y axis carries the band, so an excess of groups along x cannot spill into it and is refused.
// For example, 1000 items in 4 bands give 16 by 4 groups.
GroupCount per_band_groups(std::uint64_t items, std::uint32_t bands, const std::uint32_t (&limits)[3],
                           const std::string& what) {
    const std::uint64_t x = (items + 63) >> 6;
    if (x > limits[0] || bands > limits[1])
        refuse(what, std::to_string(x) + " x " + std::to_string(bands), limits);
    return {static_cast<std::uint32_t>(x), bands, 1};
}

GroupCount per_item_groups(std::uint64_t items, const std::uint32_t (&limits)[3], const std::string& what) {
    return split_dispatch(items, limits, what);
}

PerCallDescriptorSet::PerCallDescriptorSet(VkDevice device, VkDescriptorSetLayout layout, const std::string& family)
    : device_(device) {
    check_vk_result(create_layout_descriptor_pool(device, layout, &pool_), "vkCreateDescriptorPool(" + family + ")");
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = pool_;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &layout;
    const VkResult result = vkAllocateDescriptorSets(device, &alloc, &set_);
    // The destructor does not run for an object whose constructor throws, so the pool has to be
    // released here before the error is raised.
    if (result != VK_SUCCESS) {
        vkDestroyDescriptorPool(device, pool_, nullptr);
        check_vk_result(result, "vkAllocateDescriptorSets(" + family + ")");
    }
}

PerCallDescriptorSet::PerCallDescriptorSet(VkDevice device, VkDescriptorSetLayout layout, std::uint32_t bindings,
                                           const std::string& family, VkAccelerationStructureKHR tlas,
                                           const std::vector<VkDescriptorBufferInfo>& buffers)
    : PerCallDescriptorSet(device, layout, family) {
    // The caller's count and the layout's table are the same thing said
    // twice; a mismatch is a family whose layout and writes have drifted.
    if (set_layout_bindings(device, layout).size() != bindings) {
        vkDestroyDescriptorPool(device, pool_, nullptr);
        // The delegated constructor has already finished, so the destructor runs when this body
        // throws. Clearing the handle keeps it from destroying the pool a second time.
        pool_ = VK_NULL_HANDLE;
        throw std::logic_error("Vulkan " + family + " descriptor writes do not match its set layout");
    }
    write_scene_descriptors(device, set_, tlas, buffers);
}

// Destroying the pool frees its set too, so this object must outlive the device's use of the set.
PerCallDescriptorSet::~PerCallDescriptorSet() {
    if (pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(device_, pool_, nullptr);
}

// The requirements are copied into the selection so that settle_pipeline_identity can repeat the
// check later without the compiler's record.
FieldProgramSelection gate_field_program(const FieldProgramRequirements& compiler, const char* entry,
                                         std::uint8_t profile, std::int32_t count, const std::string& identity) {
    FieldProgramSelection selection;
    selection.present = true;
    selection.requirements = compiler;
    selection.coverage =
        make_native_program_coverage(kVulkanBackend.word, entry, compiler.workflow, profile, count, identity);
    check_selected_artifact_coverage(compiler, selection.coverage);
    return selection;
}

// The file's digest is also used when a pipeline exists but has no digest on record.
std::string run_source_identity(VkDevice device, VkPipeline pipeline, const std::string& path) {
    std::string digest = pipeline != VK_NULL_HANDLE ? pipeline_source_digest(device, pipeline) : std::string();
    return digest.empty() ? artifact_digest_cache(path) : digest;
}

void settle_pipeline_identity(FieldProgramSelection& selection, VkDevice device, VkPipeline pipeline) {
    const std::string digest = pipeline_source_digest(device, pipeline);
    if (!selection.present || digest.empty() || digest == selection.coverage.requirements.identity_sha256) return;
    // The check runs on a copy, so a failure leaves the caller's selection as it was.
    FieldProgramSelection settled = selection;
    settled.coverage.requirements.identity_sha256 = digest;
    check_selected_artifact_coverage(settled.requirements, settled.coverage);
    selection = std::move(settled);
}

// Push constants and barriers are left to the caller. The layout must be compatible with the one
// the pipeline was made with.
void record_dispatch(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                     const GroupCount& groups) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
}

RunGuard::RunGuard(std::atomic<bool>& running)
    : runtime::ExclusiveRun(running,
                            "Vulkan: a run is already in progress on this scene manager; a progress callback or "
                            "another thread cannot start one before it ends") {}

double timed_seconds(const std::function<void()>& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The loop keeps a reference to the callback, not a copy, so the caller's function object must
// outlive it.
DispatchLoop::DispatchLoop(const WorkflowProgress& progress)
    : progress_(progress), start_(std::chrono::steady_clock::now()) {
    // Ctrl-C that came while the run made its pipelines ends it before its first submission.
    runtime::check_interrupt();
}

void DispatchLoop::submitted() const { runtime::check_interrupt(); }

// Counting in nanoseconds keeps fractions of a millisecond: 1500000 ns is reported as 1.5.
void DispatchLoop::report(std::int64_t done, std::int64_t total) const {
    if (!progress_) return;
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    progress_(done, total,
              static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1000000.0f);
}

double DispatchLoop::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

runtime::PieceSizer submission_sizer(std::uint64_t first, std::uint64_t smallest, std::uint64_t largest) {
    return runtime::knob_piece_sizer(first, smallest, largest, "VORN_VULKAN_SUBMISSION_UNITS");
}

// Zero steps, largest or granule become 1, which keeps the later divisions defined. The group
// width is held between 1 and the raised largest, so a split group also fits one submission's
// buffers.
ItemStepPieces::ItemStepPieces(std::uint64_t items, std::uint64_t steps, std::uint64_t largest,
                               std::uint64_t group_width, std::uint64_t granule)
    : items_(items),
      steps_(std::max<std::uint64_t>(steps, 1)),
      largest_(std::max<std::uint64_t>(largest, 1)),
      group_width_(std::clamp<std::uint64_t>(group_width, 1, std::max<std::uint64_t>(largest, 1))),
      granule_(std::max<std::uint64_t>(granule, 1)) {}

// Call it only while done() is false: with no item left, the width can become 0 and the step count
// would divide by it. A budget of 0 units counts as 1.
ItemStepPiece ItemStepPieces::next(std::uint64_t units) {
    units = std::max<std::uint64_t>(units, 1);
    const std::uint64_t left = items_ - next_;
    ItemStepPiece p;
    p.first = next_;
    // A group whose steps have begun is finished first, even if the budget has since grown enough
    // for whole items.
    if (step_ == 0 && units >= steps_) {
        std::uint64_t count = std::min({left, units / steps_, largest_});
        // Rounding down to the granule is skipped for the last items and for counts below one
        // granule, so the piece never becomes empty. With 100 items of 10 steps, largest 64,
        // granule 16 and 500 units, the pieces are [0, 48), [48, 96) and [96, 100).
        if (count >= granule_ && count < left) count -= count % granule_;
        p.end = next_ + count;
        p.end_step = steps_;
        next_ = p.end;
        return p;
    }
    // The width is fixed when a group starts, since its later pieces must continue the same items.
    // With 100 steps, group width 4 and 60 units, each piece takes 15 steps of 4 items, and the
    // seventh takes the last 10. If the budget falls below the width, a piece still takes one step
    // and exceeds the budget.
    if (step_ == 0) width_ = std::min({left, units, group_width_});
    p.end = next_ + width_;
    p.first_step = step_;
    p.end_step = std::min(steps_, step_ + std::max<std::uint64_t>(1, units / width_));
    step_ = p.end_step;
    // The first unfinished item moves on only when the whole group has had its last step; until
    // then the pieces repeat the same item range.
    if (step_ == steps_) {
        next_ = p.end;
        step_ = 0;
    }
    return p;
}

// Each tally is two 32-bit words, or 8 bytes, so 3 tallies take 6 words and 24 bytes. The offset
// is in bytes, not tallies.
std::vector<float> download_fixed_point_accumulators(const Buffer& buffer, std::uint64_t n, VkDeviceSize offset) {
    std::vector<std::uint32_t> words(static_cast<std::size_t>(2 * n));
    buffer.download(words.data(), 8 * n, offset);
    return decode_fixed_point_accumulators(words.data(), static_cast<std::size_t>(n));
}

}  // namespace vorn::vulkan
