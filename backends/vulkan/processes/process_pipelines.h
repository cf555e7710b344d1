// The compute pipelines of the plant and fluorescence processes: storage
// buffers only (no scene structure), one set per call, made on a scene's
// first use and kept until the scene is destroyed.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/pipelines.h"
#include "core/processes/field_program.h"

namespace vorn::vulkan {

class VulkanContext;
class VulkanSceneManager;

struct ProcessPipelines {
    ComputePipelineBundle physiology;      // physiology.spv
    ComputePipelineBundle photosynthesis;  // photosynthesis_process.spv
    ComputePipelineBundle sif_process;     // sif_process.spv
    ComputePipelineBundle mesh_sif;        // mesh_sif_source_assembly.spv
    ComputePipelineBundle sif_assembly;    // sif_source_assembly.spv
    ComputePipelineBundle fixed_energy;    // energy_balance_process.spv

    void destroy(VkDevice device) noexcept {
        physiology.destroy(device);
        photosynthesis.destroy(device);
        sif_process.destroy(device);
        mesh_sif.destroy(device);
        sif_assembly.destroy(device);
        fixed_energy.destroy(device);
    }
};

// The Field-program gate of a process whose SPIR-V file is `file`: absent
// without the scene's compiler requirements (nothing is read then), else the
// scene's material tables brought up to date (a cache of its content, which
// a run that only reads the scene may refresh), the native record derived
// and compared, and the coverage of the file's digest checked under the
// entry "turbid" when the scene holds an optical turbid medium, "mesh"
// otherwise. `required`: a scene without the record is a mismatch.
FieldProgramSelection process_field_program(const VulkanSceneManager& scene, const std::string& file, bool required);

// Makes whichever is missing of `bundle`'s layouts (`bindings` storage
// buffers, `push_bytes` of push constants) and its pipeline from the SPIR-V
// file at `path`; failures are labelled with `family`. The pipeline takes
// dispatches from a base work group, as the pieces of a run go out.
void ensure_storage_pipeline(VulkanContext& context, ComputePipelineBundle& bundle, const std::string& path,
                             std::uint32_t bindings, std::uint32_t push_bytes, const std::string& family);

// A host-visible storage buffer of `bytes` (device-local where the device
// has such memory), as every process binding is.
Buffer make_process_buffer(VulkanContext& context, VkDeviceSize bytes);

// Writes buffer i at binding i of `set`, whole, in one update.
void write_storage_descriptors(VkDevice device, VkDescriptorSet set, const std::vector<const Buffer*>& buffers);

// What the leaf solvers of a process shader ask at each iteration (the
// binding after its buffers): one host-visible, coherent word that the host
// raises when Ctrl-C arrives while it waits for a dispatch. A leaf of
// billions of iterations then ends at once and the interrupted run is
// discarded; a device that sees the word late merely finishes the piece.
class RunStopWord {
public:
    explicit RunStopWord(VulkanContext& context);
    const Buffer& buffer() const { return buffer_; }
    void raise();
    void clear();

private:
    Buffer buffer_;
};

// One dispatch of a process: its push record and its 1-D work groups of 128.
struct ProcessPhase {
    const void* push;
    std::uint64_t items;
};

// Each phase in pieces of work groups sized by time (submission_sizer), in
// order, each piece its own submission with a look for Ctrl-C while the
// device works (the stop word, when given, raised then) and after it: a
// barrier orders every piece after the ones before, and the last barrier
// makes the shader's writes visible to the host's readback (the fence alone
// orders execution, not memory). Every invocation writes only its own
// element, so the cut changes no bit.
void submit_process_dispatches(VulkanContext& context, const ComputePipelineBundle& bundle, VkDescriptorSet set,
                               std::uint32_t push_bytes, const std::vector<ProcessPhase>& phases, const char* what,
                               RunStopWord* stop = nullptr);

// 32-bit words of each kind of request array (zeros where absent); bytes
// widened to one word each.
std::vector<std::uint32_t> float_words(const float* values, std::uint64_t n);
std::vector<std::uint32_t> int_words(const std::int32_t* values, std::uint64_t n);
std::vector<std::uint32_t> byte_words(const std::uint8_t* values, std::uint64_t n);
std::vector<float> read_floats(const Buffer& buffer, std::uint64_t n);
std::vector<std::uint32_t> read_words(const Buffer& buffer, std::uint64_t n);

// The buffers of one call, binding i holding `words[i]`, and the set that
// binds them (a pool made for the call, labelled with `family`); all are
// released when the call ends, also on an exception. With `stop_word` the
// binding after them is the call's RunStopWord.
class ProcessCall {
public:
    ProcessCall(VulkanContext& context, const ComputePipelineBundle& bundle,
                const std::vector<std::vector<std::uint32_t>>& words, const std::string& family,
                bool stop_word = false);
    ~ProcessCall();
    ProcessCall(const ProcessCall&) = delete;
    ProcessCall& operator=(const ProcessCall&) = delete;

    void submit(std::uint32_t push_bytes, const std::vector<ProcessPhase>& phases, const char* what);
    const Buffer& buffer(std::uint32_t binding) const { return buffers_[binding]; }

private:
    VulkanContext& context_;
    const ComputePipelineBundle& bundle_;
    std::vector<Buffer> buffers_;
    std::unique_ptr<RunStopWord> stop_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
};

// Makes a descriptor pool for one set on `layout`, sized from the layout,
// and that set ("vkCreateDescriptorPool(family)", ...); the pool is
// destroyed again when the set cannot be made.
VkDescriptorPool make_storage_set(VkDevice device, VkDescriptorSetLayout layout, const std::string& family,
                                  VkDescriptorSet& set);

}  // namespace vorn::vulkan
