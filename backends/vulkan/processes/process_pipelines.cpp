/*
 * Turns plant process inputs into storage buffers, runs them through one compute pipeline and
 * copies the results back to host vectors. A caller completes a pipeline bundle once, converts its
 * inputs to 32-bit words and builds a ProcessCall, which owns the buffers, the optional stop word
 * and the descriptor set for one run. Its submit sizes each phase in groups of 128 items and sends
 * it as a series of short pieces, with interrupt checks between them. Binding numbers come purely
 * from position, so the order of the word vectors must match the shader's bindings.
 */
#include "backends/vulkan/processes/process_pipelines.h"

#include <algorithm>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "backends/vulkan/context.h"
#include "backends/vulkan/descriptor_layouts.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/vk_result.h"
#include "backends/vulkan/workflows/frame.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::vulkan {

// An empty selection means the scene carries no field requirements. With required set, the
// requirements check runs before that test, so it sees a scene without them first.
FieldProgramSelection process_field_program(const VulkanSceneManager& scene, const std::string& file, bool required) {
    if (required) require_compiler_field_requirements(scene.content());
    if (!scene.content().field_requirements_present) return FieldProgramSelection{};
    // The cast lets the tables be prepared through a const scene, so this call may change the
    // scene. It comes before the program is selected from the scene's content.
    const_cast<VulkanSceneManager&>(scene).prepare_optical_tables();
    const std::string identity = run_source_identity(scene.context().device, VK_NULL_HANDLE, scene.shader_path(file));
    return mesh_field_program(scene.content(), kVulkanBackend.word, kVulkanBackend.field_program_coverage_count,
                              identity);
}

// Each handle is made only while it is null, so repeated calls cost little and a call that failed
// midway can be resumed. The binding count and push size count only when the layouts are first
// made; later calls with other values change nothing.
void ensure_storage_pipeline(VulkanContext& context, ComputePipelineBundle& bundle, const std::string& path,
                             std::uint32_t bindings, std::uint32_t push_bytes, const std::string& family) {
    VkDevice device = context.device;
    if (bundle.set_layout == VK_NULL_HANDLE) {
        const std::vector<VkDescriptorType> types(bindings, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        bundle.set_layout = create_descriptor_set_layout(device, types.data(), bindings, family);
    }
    if (bundle.pipeline_layout == VK_NULL_HANDLE)
        bundle.pipeline_layout = create_pipeline_layout(device, bundle.set_layout, push_bytes, family);
    // The dispatch-base flag is required because the pieces are recorded with vkCmdDispatchBase
    // and start at non-zero group offsets.
    if (bundle.pipeline == VK_NULL_HANDLE)
        bundle.pipeline = create_compute_pipeline(device, context.pipeline_cache, path, bundle.pipeline_layout, "main",
                                                  family, nullptr, VK_PIPELINE_CREATE_DISPATCH_BASE_BIT);
}

// Host-coherent memory lets a host write reach the device without a flush. The word is cleared at
// once because new device memory has undefined contents.
RunStopWord::RunStopWord(VulkanContext& context)
    : buffer_(context, sizeof(std::uint32_t), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) {
    clear();
}

// The word stays raised until clear() is called, so one kept for several runs must be cleared
// between them.
void RunStopWord::raise() {
    const std::uint32_t stop = 1;
    buffer_.upload(&stop, sizeof stop, 0);
}

void RunStopWord::clear() {
    const std::uint32_t go_on = 0;
    buffer_.upload(&go_on, sizeof go_on, 0);
}

Buffer make_process_buffer(VulkanContext& context, VkDeviceSize bytes) {
    const MemoryProfile memory = memory_profile(MemoryClass::HostStorage);
    return Buffer(context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, memory.required, memory.preferred);
}

// Binds buffers[i] whole at binding i. The set must not be in use by pending work while it is
// updated.
void write_storage_descriptors(VkDevice device, VkDescriptorSet set, const std::vector<const Buffer*>& buffers) {
    const std::size_t n = buffers.size();
    // Sized in full up front: each write keeps a pointer into infos, which must not move before
    // the update call.
    std::vector<VkDescriptorBufferInfo> infos(n);
    std::vector<VkWriteDescriptorSet> writes(n);
    for (std::size_t i = 0; i < n; ++i) {
        infos[i] = {buffers[i]->handle(), 0, buffers[i]->size()};
        VkWriteDescriptorSet& w = writes[i];
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.dstBinding = static_cast<std::uint32_t>(i);
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, static_cast<std::uint32_t>(n), writes.data(), 0, nullptr);
}

namespace {

// Work groups of 128 per row of a process dispatch beyond one row: narrow
// rows, so that a piece of whole rows stays short. The shaders index
// invocation (x, y) as x + y * (groups per row) * 128.
constexpr std::uint64_t kRowGroups = 1024;

// Rounds items up to whole groups, then to whole rows. For 200000 items that is 1563 groups, more
// than a row of 1024, so the result is 1024 x 2: 2048 groups, whose last invocations lie past the
// items. Zero items give zero groups.
GroupCount process_groups(std::uint64_t items, const std::uint32_t (&limits)[3], const char* what) {
    const std::uint64_t groups = (items + 127) / 128;
    const std::uint64_t row = std::min<std::uint64_t>(kRowGroups, limits[0]);
    if (groups <= row) return {static_cast<std::uint32_t>(groups), 1, 1};
    const std::uint64_t rows = (groups + row - 1) / row;
    if (rows > limits[1])
        throw std::length_error(std::string("Vulkan: ") + what + " needs " + std::to_string(groups) +
                                " work groups, more than the device's maxComputeWorkGroupCount allows (" +
                                std::to_string(row) + " x " + std::to_string(limits[1]) + ")");
    return {static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(rows), 1};
}

// Work groups [first, first + count) along x when the dispatch is one row
// (the shaders then see their own x), else rows [first, first + count), so
// that every invocation keeps the index the one dispatch would give it.
struct GroupPiece {
    std::uint32_t base[2];
    std::uint32_t count[2];
};

// With a total of 300 x 1, first 8 and count 16 give base (8, 0), so x starts at 1024. With 1024 x
// 2, first 1 and count 1 give base (0, 1) and a full row, starting at index 131072.
GroupPiece group_piece(const GroupCount& total, std::uint64_t first, std::uint64_t count) {
    if (total[1] <= 1)
        return {{static_cast<std::uint32_t>(first), 0}, {static_cast<std::uint32_t>(count), 1}};
    return {{0, static_cast<std::uint32_t>(first)}, {total[0], static_cast<std::uint32_t>(count)}};
}

}  // namespace

void submit_process_dispatches(VulkanContext& context, const ComputePipelineBundle& bundle, VkDescriptorSet set,
                               std::uint32_t push_bytes, const std::vector<ProcessPhase>& phases, const char* what,
                               RunStopWord* stop) {
    // Every phase is sized before anything is submitted, so a phase too large for the device
    // throws before any work has run.
    std::vector<GroupCount> counts;
    for (const ProcessPhase& p : phases)
        counts.push_back(process_groups(p.items, context.limits.max_compute_work_group_count, what));
    const std::function<void()> raise_stop = [stop]() {
        if (stop != nullptr) stop->raise();
    };
    // Spans all phases, so the first piece of a later phase also waits on the writes of the phase
    // before it.
    bool first_piece = true;
    runtime::check_interrupt();  // one that came while the pipeline was made
    for (std::size_t k = 0; k < phases.size(); ++k) {
        const GroupCount& total = counts[k];
        // Pieces of work groups along x, or of rows of them.
        const std::uint64_t extent = total[1] <= 1 ? total[0] : total[1];
        runtime::PieceSizer pieces = submission_sizer(total[1] <= 1 ? 8 : 1, 1, extent);
        // A phase without items has an extent of zero and submits nothing.
        for (std::uint64_t first = 0; first < extent;) {
            const std::uint64_t count = std::min(pieces.size(), extent - first);
            const GroupPiece piece = group_piece(total, first, count);
            context.submit_watched(
                [&](VkCommandBuffer cmd) {
                    if (!first_piece) barrier_b5(cmd);
                    // Pipeline, set and push constants are recorded again for every piece, since a
                    // newly begun command buffer inherits no state.
                    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bundle.pipeline);
                    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bundle.pipeline_layout, 0, 1, &set,
                                            0, nullptr);
                    vkCmdPushConstants(cmd, bundle.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes,
                                       phases[k].push);
                    vkCmdDispatchBase(cmd, piece.base[0], piece.base[1], 0, piece.count[0], piece.count[1], 1);
                    barrier_compute_to_host(cmd);
                },
                raise_stop);
            first_piece = false;
            first += count;
            pieces.done(count);
            // An interrupt here ends the run between pieces, leaving the buffers with the results
            // of the finished pieces only.
            runtime::check_interrupt();
        }
    }
}

// Copies bit patterns, not values: 1.0f becomes 0x3F800000. A null pointer yields n zero words, so
// an absent input still fills its binding.
std::vector<std::uint32_t> float_words(const float* values, std::uint64_t n) {
    std::vector<std::uint32_t> w(n, 0);
    if (values != nullptr && n != 0) std::memcpy(w.data(), values, n * sizeof(float));
    return w;
}

std::vector<std::uint32_t> int_words(const std::int32_t* values, std::uint64_t n) {
    std::vector<std::uint32_t> w(n, 0);
    if (values != nullptr && n != 0) std::memcpy(w.data(), values, n * sizeof(std::int32_t));
    return w;
}

// Widens each byte to its own word rather than packing four: 1, 0, 255 become three words. Null
// again yields zeros.
std::vector<std::uint32_t> byte_words(const std::uint8_t* values, std::uint64_t n) {
    std::vector<std::uint32_t> w(n, 0);
    if (values != nullptr)
        for (std::uint64_t i = 0; i < n; ++i) w[i] = values[i];
    return w;
}

// The buffer must hold at least n floats; n of zero skips the download.
std::vector<float> read_floats(const Buffer& buffer, std::uint64_t n) {
    runtime::check_interrupt();  // before each of a large result's readbacks
    std::vector<float> out(n);
    if (n != 0) buffer.download(out.data(), n * sizeof(float), 0);
    return out;
}

std::vector<std::uint32_t> read_words(const Buffer& buffer, std::uint64_t n) {
    runtime::check_interrupt();
    std::vector<std::uint32_t> out(n);
    if (n != 0) buffer.download(out.data(), n * sizeof(std::uint32_t), 0);
    return out;
}

// The caller owns the returned pool, and destroying it also frees the set.
VkDescriptorPool make_storage_set(VkDevice device, VkDescriptorSetLayout layout, const std::string& family,
                                  VkDescriptorSet& set) {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    check_vk_result(create_layout_descriptor_pool(device, layout, &pool), "vkCreateDescriptorPool(" + family + ")");
    VkDescriptorSetAllocateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    set_info.descriptorPool = pool;
    set_info.descriptorSetCount = 1;
    set_info.pSetLayouts = &layout;
    const VkResult result = vkAllocateDescriptorSets(device, &set_info, &set);
    if (result != VK_SUCCESS) {
        // The pool is released before the check throws, because the caller never receives its
        // handle.
        vkDestroyDescriptorPool(device, pool, nullptr);
        check_vk_result(result, "vkAllocateDescriptorSets(" + family + ")");
    }
    return pool;
}

ProcessCall::ProcessCall(VulkanContext& context, const ComputePipelineBundle& bundle,
                         const std::vector<std::vector<std::uint32_t>>& words, const std::string& family,
                         bool stop_word)
    : context_(context), bundle_(bundle) {
    // Without this reserve, a growing vector would move the buffers and leave the pointers in
    // bound dangling.
    buffers_.reserve(words.size());
    std::vector<const Buffer*> bound;
    for (const std::vector<std::uint32_t>& w : words) {
        // A binding may hold hundreds of megabytes: look for Ctrl-C between them.
        runtime::check_interrupt();
        // A binding of no values still gets one word: a descriptor cannot be empty.
        const std::uint64_t bytes = std::max<std::uint64_t>(w.size(), 1) * sizeof(std::uint32_t);
        buffers_.push_back(make_process_buffer(context, bytes));
        if (!w.empty()) buffers_.back().upload(w.data(), w.size() * sizeof(std::uint32_t), 0);
        bound.push_back(&buffers_.back());
    }
    // The stop word takes the binding just after the last word vector, so the bundle's layout must
    // count one more binding when it is asked for.
    if (stop_word) {
        stop_ = std::make_unique<RunStopWord>(context);
        bound.push_back(&stop_->buffer());
    }
    pool_ = make_storage_set(context.device, bundle.set_layout, family, set_);
    write_storage_descriptors(context.device, set_, bound);
}

// Must not run while submitted work still uses the set.
ProcessCall::~ProcessCall() { vkDestroyDescriptorPool(context_.device, pool_, nullptr); }

// Passes a null stop word when none was requested, which turns the stop callback into a no-op.
void ProcessCall::submit(std::uint32_t push_bytes, const std::vector<ProcessPhase>& phases, const char* what) {
    submit_process_dispatches(context_, bundle_, set_, push_bytes, phases, what, stop_.get());
}

}  // namespace vorn::vulkan
