// The shared frame of every Vulkan workflow: memory classes and grow-only
// slots, the standard barriers, dispatch geometries that respect the device's
// work-group limits, and per-call descriptor sets.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/vulkan/buffer.h"
#include "core/runtime/run_guard.h"
#include "core/processes/field_program.h"
#include "core/runtime/piece_sizer.h"

namespace vorn::vulkan {

class VulkanContext;

enum class MemoryClass {
    HostStorage,  // host-visible and coherent, device-local where the device has it
    DeviceLocal,  // accumulators read back through a copy
    Readback,     // host-visible copy targets, cached where the device has it
    HostPlain,    // host-visible and coherent, nothing preferred (the microwave slots)
};

struct MemoryProfile {
    VkMemoryPropertyFlags required;
    VkMemoryPropertyFlags preferred;
};
MemoryProfile memory_profile(MemoryClass memory_class);

// The grow-only slot rule (grown_workflow_capacity) in the given class.
Buffer& grow_buffer_in_class(VulkanContext& context, std::unique_ptr<Buffer>& slot, VkDeviceSize bytes,
                             VkBufferUsageFlags usage, MemoryClass memory_class);
Buffer& ensure_buffer_capacity(std::unique_ptr<Buffer>& slot, VulkanContext& context, VkDeviceSize bytes);
Buffer& grow_host_storage_buffer(VulkanContext& context, std::unique_ptr<Buffer>& slot, VkDeviceSize bytes,
                                 VkBufferUsageFlags usage);
Buffer& grow_device_buffer(VulkanContext& context, std::unique_ptr<Buffer>& slot, VkDeviceSize bytes,
                           VkBufferUsageFlags usage);
// A storage slot of the microwave run: host-visible memory, whatever else the device offers.
Buffer& grow_host_buffer(VulkanContext& context, std::unique_ptr<Buffer>& slot, VkDeviceSize bytes);
Buffer& grow_readback_buffer(VulkanContext& context, std::unique_ptr<Buffer>& slot, VkDeviceSize bytes);

// Global memory barriers of the workflows.
void barrier_b1(VkCommandBuffer cmd);  // dispatch output -> copy
void barrier_b2(VkCommandBuffer cmd);  // copy into readback -> host
void barrier_b3(VkCommandBuffer cmd);  // dispatch output -> copy and host
void barrier_b4(VkCommandBuffer cmd);  // clearing fill -> shader
void barrier_b5(VkCommandBuffer cmd);  // dispatch -> dependent dispatch
void barrier_b6(VkCommandBuffer cmd);  // dispatch -> next dispatch and host
void barrier_compute_to_host(VkCommandBuffer cmd);  // dispatch output -> host readback

using GroupCount = std::array<std::uint32_t, 3>;

// Work groups of each dispatch kind. Counts beyond the device's per-dimension
// limit are split over y where the kind allows it (1-D kinds) and refused with
// std::length_error naming `what` otherwise.
GroupCount image_groups(std::uint32_t width, std::uint32_t height, const std::uint32_t (&limits)[3],
                        const std::string& what);
GroupCount batch_groups(std::uint64_t items, const std::uint32_t (&limits)[3], const std::string& what);
GroupCount per_band_groups(std::uint64_t items, std::uint32_t bands, const std::uint32_t (&limits)[3],
                           const std::string& what);
GroupCount per_item_groups(std::uint64_t items, const std::uint32_t (&limits)[3], const std::string& what);

// One descriptor set from a pool made for it alone (sized from `layout`),
// destroyed with this object.
class PerCallDescriptorSet {
public:
    PerCallDescriptorSet(VkDevice device, VkDescriptorSetLayout layout, const std::string& family);
    // The set of a scene family (binding 0 the top-level structure, then one
    // storage buffer per binding), written at once: `buffers` holds bindings
    // 1 to n - 1 in order. `bindings` must be the layout's binding count
    // (std::logic_error otherwise).
    PerCallDescriptorSet(VkDevice device, VkDescriptorSetLayout layout, std::uint32_t bindings,
                         const std::string& family, VkAccelerationStructureKHR tlas,
                         const std::vector<VkDescriptorBufferInfo>& buffers);
    ~PerCallDescriptorSet();
    PerCallDescriptorSet(const PerCallDescriptorSet&) = delete;
    PerCallDescriptorSet& operator=(const PerCallDescriptorSet&) = delete;
    VkDescriptorSet set() const { return set_; }

private:
    VkDevice device_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
};

// The Field-program gate of a run whose SPIR-V file has the digest
// `identity`: the native coverage (backend "vulkan", entry "mesh" or
// "turbid", the compiler's workflow, `profile`, `count`) checked against the
// compiler's requirements; its failures propagate.
FieldProgramSelection gate_field_program(const FieldProgramRequirements& compiler, const char* entry,
                                         std::uint8_t profile, std::int32_t count, const std::string& identity);

// The source identity of a run is the digest of the bytes its pipeline was
// built from (pipeline_source_digest). Before the run has made that pipeline
// the file's digest read ahead at `path` (artifact_digest_cache) stands in;
// once it is made, settle_pipeline_identity puts the pipeline's digest into
// the selection, passing the gate again when the file was replaced since
// the read-ahead, so the run is gated and reported as what it executes.
std::string run_source_identity(VkDevice device, VkPipeline pipeline, const std::string& path);
void settle_pipeline_identity(FieldProgramSelection& selection, VkDevice device, VkPipeline pipeline);

// Binds `pipeline` and the one set of `layout`, then dispatches `groups`.
void record_dispatch(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                     const GroupCount& groups);

// A scene manager serves one run at a time: its buffer sets, pipelines and
// the scene's sensor belong to the run from its checks to its readback, and a
// progress callback runs in the middle of it. A run asked for meanwhile (from
// the callback, or from another thread while the callback lets it in) is
// refused with std::runtime_error before it touches anything.
class RunGuard : runtime::ExclusiveRun {
public:
    explicit RunGuard(std::atomic<bool>& running);
};

// (done, total, elapsed milliseconds); may be empty.
using WorkflowProgress = std::function<void(std::int64_t, std::int64_t, float)>;

// Steady-clock seconds that `step` takes (the pipeline-creation timing).
double timed_seconds(const std::function<void()>& step);

// The main loop of a workflow: its clock from just before the first
// submission, a look for Ctrl-C at its start (one that came while the run
// made its pipelines) and after every submission, and the progress
// callback (when there is one) with the milliseconds since the loop began.
class DispatchLoop {
public:
    explicit DispatchLoop(const WorkflowProgress& progress);
    // After each submission: a pending Ctrl-C ends the run here.
    void submitted() const;
    // Where the workflow reports: progress(done, total, elapsed ms).
    void report(std::int64_t done, std::int64_t total) const;
    // Seconds since the loop began: dispatch_seconds, read when it ends.
    double seconds() const;

private:
    const WorkflowProgress& progress_;
    std::chrono::steady_clock::time_point start_;
};

// Units of work per submission (rows, photons, sample blocks, rays), sized
// by the time the submissions before took so that each takes about a
// twentieth of a second whatever the load (runtime::PieceSizer); the first
// holds `first`. A workflow splits its work only where the split cannot
// change a result: items seeded from their own index, tallies added in an
// order of their own. VORN_VULKAN_SUBMISSION_UNITS, a positive integer in the
// environment, fixes every submission's size instead, so that a test can run
// the same work in two splits and compare the bits.
runtime::PieceSizer submission_sizer(std::uint64_t first, std::uint64_t smallest, std::uint64_t largest);

// A piece of work over items that each take steps in order (a primitive's
// sample blocks, a leaf sample's rays, a pulse's beam samples): items
// [first, end), each of them steps [first_step, end_step).
struct ItemStepPiece {
    std::uint64_t first = 0, end = 0;
    std::uint64_t first_step = 0, end_step = 0;
};

// Cuts `items` items of `steps` steps each into pieces of about `units` item
// steps apiece, as next() asks, and at most `largest` items (what the
// buffers of a submission hold): whole items while one fits (in multiples of
// `granule` items where there are that many), else a group of items (at most
// `group_width`, the carry a shader keeps between submissions) whose steps
// go over several pieces in order. Every item's steps come in order and each
// piece holds whole steps, so sums kept per item and step do not depend on
// the cut.
class ItemStepPieces {
public:
    ItemStepPieces(std::uint64_t items, std::uint64_t steps, std::uint64_t largest, std::uint64_t group_width,
                   std::uint64_t granule);
    bool done() const { return next_ >= items_; }
    ItemStepPiece next(std::uint64_t units);

private:
    std::uint64_t items_, steps_, largest_, group_width_, granule_;
    std::uint64_t next_ = 0;   // first item not finished
    std::uint64_t step_ = 0;   // first step of the group not taken
    std::uint64_t width_ = 0;  // items of the group whose steps are split
};

// One host table of a run as bytes, for the slot or binding `index`, with the
// name its size errors carry; an empty table is one zero record.
struct WorkflowTable {
    std::uint32_t index;
    std::vector<std::uint8_t> bytes;
    const char* what;
};

template <typename T>
WorkflowTable workflow_table(std::uint32_t index, const std::vector<T>& values, const char* what) {
    WorkflowTable t{index, {}, what};
    const std::size_t n = (values.empty() ? 1 : values.size()) * sizeof(T);
    t.bytes.assign(n, 0);
    if (!values.empty()) std::memcpy(t.bytes.data(), values.data(), values.size() * sizeof(T));
    return t;
}

// n unsigned 32.32 fixed-point tallies from `offset` bytes into `buffer`,
// decoded (decode_fixed_point_accumulators).
std::vector<float> download_fixed_point_accumulators(const Buffer& buffer, std::uint64_t n, VkDeviceSize offset = 0);

}  // namespace vorn::vulkan
