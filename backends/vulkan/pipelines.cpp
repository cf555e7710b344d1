/*
 * Turns SPIR-V files into compute pipelines and makes the layouts and descriptor sets they run
 * with. A path goes through load_spirv_file and the validator, its words are hashed and handed to
 * compile_compute_pipeline, and the digest is kept under the new handle until destroy_pipelines
 * drops it. Callers make a set layout first, a pipeline layout on it, then the pipeline and its
 * descriptor set; ComputePipelineBundle::destroy takes them down together. The digest table is
 * shared by the whole process and guarded by its own mutex.
 */
#include "backends/vulkan/pipelines.h"

#include <spirv-tools/libspirv.hpp>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "backends/vulkan/artifact_digests.h"
#include "backends/vulkan/descriptor_layouts.h"
#include "backends/vulkan/pipeline_compiler.h"
#include "backends/vulkan/vk_result.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::vulkan {

// Tests from cheap to costly: the file opens, its length can be a module's, the first word is the
// magic number, then the whole validator runs. A header is five words, so 20 bytes is the least
// let through; 22 bytes fail because 22 % 4 is 2. The validator's own message is dropped, as this
// error names just the subject and the path.
std::vector<std::uint32_t> load_checked_spirv(const std::string& path, const std::string& subject) {
    const auto invalid = [&] {
        return std::runtime_error(subject + " is invalid: " + path + ". No fallback was performed.");
    };
    // Opened at its end so that tellg gives the length; a failed tellg gives -1, which the size
    // test turns away too.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw std::runtime_error(subject + " is missing: " + path + ". No fallback was performed.");
    const std::streamoff size = file.tellg();
    if (size < 20 || size % 4 != 0) throw invalid();
    std::vector<std::uint32_t> words(static_cast<std::size_t>(size / 4));
    file.seekg(0);
    constexpr std::uint32_t kSpirvMagic = 0x07230203u;
    // The magic number is compared in the host's byte order: a module stored the other way round
    // reads as 0x03022307 and is refused.
    if (!file.read(reinterpret_cast<char*>(words.data()), size) || words[0] != kSpirvMagic) throw invalid();
    // The driver trusts the module it is given: a header alone or a cut-off
    // module would reach it and fail there, or worse.
    if (!spirv_validation_error(words).empty()) throw invalid();
    return words;
}

// Walks the instructions from word 5, just after the header, and matches by name whatever the
// execution model. For a "main" without interface variables the first word is 0x0005000F: count 5,
// opcode 15, with the name and its nul in words 3 and 4.
bool spirv_declares_entry_point(const std::vector<std::uint32_t>& words, const std::string& name) {
    // OpEntryPoint (opcode 15): execution model, function id, then the name
    // as a nul-terminated string.
    for (std::size_t i = 5; i < words.size();) {
        const std::uint32_t count = words[i] >> 16;
        // A count of 0 would keep i in place for ever, and one past the end would lead outside the
        // vector; either ends the search as not found.
        if (count == 0 || i + count > words.size()) return false;
        if ((words[i] & 0xFFFFu) == 15u && count > 3) {
            const char* text = reinterpret_cast<const char*>(&words[i + 3]);
            // The room also spans the interface ids behind the name; strnlen stops at the name's
            // nul, or at the instruction's end when there is none. Count 5 gives (5 - 3) * 4 = 8
            // bytes.
            const std::size_t room = (count - 3) * sizeof(std::uint32_t);
            if (std::string(text, strnlen(text, room)) == name) return true;
        }
        i += count;
    }
    return false;
}

std::vector<std::uint32_t> load_spirv_file(const std::string& path) {
    // With an error_code, a status query that fails ends in one of the two messages below instead
    // of a filesystem_error.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) throw std::runtime_error("Vulkan shader not found: " + path);
    if (!std::filesystem::is_regular_file(status)) throw std::runtime_error("Invalid SPIR-V shader: " + path);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("Failed to read SPIR-V shader: " + path);
    const std::streamoff size = in.tellg();
    if (size <= 0 || size % 4 != 0) throw std::runtime_error("Invalid SPIR-V shader: " + path);
    std::vector<std::uint32_t> words(static_cast<std::size_t>(size / 4), 0u);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(words.data()), size);
    // A file that shrank after its size was taken fails here, so a partly filled vector does not
    // go on to the validator.
    if (!in) throw std::runtime_error("Failed to read SPIR-V shader: " + path);
    // Drivers trust the module they are given: a damaged one can crash the
    // process inside vkCreateShaderModule or at pipeline creation.
    const std::string problem = spirv_validation_error(words);
    if (!problem.empty()) throw std::runtime_error("Invalid SPIR-V shader: " + path + ": " + problem);
    return words;
}

std::string spirv_validation_error(const std::vector<std::uint32_t>& words) {
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_2);
    std::string first;
    tools.SetMessageConsumer([&first](spv_message_level_t level, const char*, const spv_position_t& position,
                                      const char* message) {
        // Levels count upwards from fatal to debug, so anything above SPV_MSG_ERROR is a warning
        // or less. Later errors do not replace the first.
        if (!first.empty() || level > SPV_MSG_ERROR) return;
        first = std::string(message ? message : "") + " (word " + std::to_string(position.index) + ")";
    });
    if (tools.Validate(words)) return {};
    // A refusal without a message still needs some text, since callers take an empty string for a
    // valid module.
    return first.empty() ? std::string("not a valid SPIR-V module") : first;
}

// "shaders/trace.spv" with "shade.spv" gives "shaders/shade.spv"; a trace_shader without a
// directory gives the bare file name.
std::string shader_path_beside(const std::string& trace_shader, const std::string& file_name) {
    return (std::filesystem::path(trace_shader).parent_path() / file_name).string();
}

namespace {

// "physiology" becomes "(physiology)", ready to follow a Vulkan call's name.
std::string family_suffix(const std::string& family) { return family.empty() ? std::string() : "(" + family + ")"; }

// The digest of the bytes each live pipeline was built from, by device and
// handle: a handle is unique while its pipeline lives, and forgotten when
// destroy_pipelines destroys it (a later pipeline may get the same value).
struct PipelineDigests {
    // Held for each look-up, insertion and erasure; no Vulkan call is made under it.
    std::mutex mutex;
    // The device is part of the key because two devices may give out the same handle value.
    std::map<std::pair<VkDevice, VkPipeline>, std::string> digests;
};

PipelineDigests& pipeline_digests() {
    static PipelineDigests d;
    return d;
}

}  // namespace

// Returns a copy made under the lock, so another thread destroying the pipeline afterwards does
// not touch the caller's string.
std::string pipeline_source_digest(VkDevice device, VkPipeline pipeline) {
    PipelineDigests& d = pipeline_digests();
    const std::lock_guard<std::mutex> lock(d.mutex);
    const auto found = d.digests.find({device, pipeline});
    return found != d.digests.end() ? found->second : std::string();
}

VkDescriptorSetLayout create_descriptor_set_layout(VkDevice device, const VkDescriptorType* types,
                                                   std::uint32_t count, const std::string& family) {
    std::vector<VkDescriptorSetLayoutBinding> bindings(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Binding i takes types[i], so the order of types has to be the shader's binding order.
        bindings[i].binding = i;
        bindings[i].descriptorType = types[i];
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = count;
    set_info.pBindings = bindings.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    check_vk_result(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &layout),
                    "vkCreateDescriptorSetLayout" + family_suffix(family));
    // Pools for this layout are later sized from its bindings. If recording them fails the caller
    // gets no handle, so the layout is destroyed before the exception goes on.
    try {
        record_set_layout_bindings(device, layout, std::vector<VkDescriptorType>(types, types + count));
    } catch (...) {
        vkDestroyDescriptorSetLayout(device, layout, nullptr);
        throw;
    }
    return layout;
}

VkPipelineLayout create_pipeline_layout(VkDevice device, VkDescriptorSetLayout set_layout, std::uint32_t push_bytes,
                                        const std::string& family) {
    VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    // A layout without push constants declares no range (an empty range is invalid).
    layout_info.pushConstantRangeCount = push_bytes > 0 ? 1 : 0;
    layout_info.pPushConstantRanges = push_bytes > 0 ? &push : nullptr;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    check_vk_result(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout),
                    "vkCreatePipelineLayout" + family_suffix(family));
    // On failure the layout is destroyed directly, without release_pipeline_layout: no compile can
    // have been given it yet.
    try {
        record_pipeline_layout(device, layout, set_layout, push_bytes);
    } catch (...) {
        vkDestroyPipelineLayout(device, layout, nullptr);
        throw;
    }
    return layout;
}

VkPipeline create_compute_pipeline(VkDevice device, VkPipelineCache cache, const std::string& path,
                                   VkPipelineLayout layout, const char* entry_point, const std::string& family,
                                   const VkSpecializationInfo* specialization, VkPipelineCreateFlags flags,
                                   bool timing_lines) {
    // A run making several pipelines (minutes each for a driver on a cold
    // cache) stops between them on Ctrl-C.
    runtime::check_interrupt();
    const std::string suffix = family_suffix(family);
    std::vector<std::uint32_t> words = load_spirv_file(path);
    PipelineRequest request;
    // "shaders/trace.spv" is named "trace", and with entry point "shade" it is "trace:shade", so
    // two entry points of one file are announced apart.
    request.name = std::filesystem::path(path).stem().string();
    if (std::string(entry_point) != "main") request.name += std::string(":") + entry_point;
    request.entry_point = entry_point;
    // Copied, not pointed to: after an interrupt the worker may still read the constants when the
    // caller's arrays are gone.
    if (specialization != nullptr) {
        request.specialized = true;
        request.specialization_entries.assign(specialization->pMapEntries,
                                              specialization->pMapEntries + specialization->mapEntryCount);
        const auto* data = static_cast<const std::uint8_t*>(specialization->pData);
        request.specialization_data.assign(data, data + specialization->dataSize);
    }
    request.layout = layout;
    request.cache = cache;
    request.flags = flags;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Read at every creation, so that a run can switch the lines on.
    const bool timed = timing_lines && std::getenv("VORN_VULKAN_TIMING_DIAGNOSTICS") != nullptr;
    const auto start = std::chrono::steady_clock::now();
    if (timed) {
        std::cerr << "VORN Vulkan timing: optical pipeline create begin "
                  << std::filesystem::path(path).filename().string() << std::endl;
    }
    // Hashed before the driver sees the words: the digest is of what the pipeline is made of.
    std::string digest = sha256_hex(std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(words.data()),
                                                              reinterpret_cast<const std::uint8_t*>(words.data()) +
                                                                  words.size() * 4));
    // The local vector gives up its words here, so the hashing cannot be moved below this line.
    request.words = std::move(words);
    const VkResult result = compile_compute_pipeline(device, request, &pipeline);
    check_vk_result(result, "vkCreateComputePipelines" + suffix);
    {
        // Reached after a successful compile; an interrupt or a failed result has thrown before,
        // so neither leaves an entry in the table.
        PipelineDigests& d = pipeline_digests();
        const std::lock_guard<std::mutex> lock(d.mutex);
        d.digests[{device, pipeline}] = std::move(digest);
    }
    if (timed) {
        const double seconds =
            static_cast<double>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
            1e9;
        std::cerr << "VORN Vulkan timing: optical pipeline create end " << seconds << " s" << std::endl;
    }
    return pipeline;
}

VkDescriptorSetLayout create_scene_set_layout(VkDevice device, std::uint32_t bindings, const std::string& family) {
    std::vector<VkDescriptorType> types(bindings, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    // Needs at least one binding, as the first entry is overwritten. Three bindings become
    // acceleration structure, storage buffer, storage buffer.
    types[0] = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
    return create_descriptor_set_layout(device, types.data(), bindings, family);
}

void destroy_pipelines(VkDevice device, VkPipeline* pipelines, std::size_t count) noexcept {
    PipelineDigests& d = pipeline_digests();
    for (std::size_t i = 0; i < count; ++i) {
        if (pipelines[i] != VK_NULL_HANDLE) {
            {
                const std::lock_guard<std::mutex> lock(d.mutex);
                // Erased before the handle is destroyed: afterwards another thread could be given
                // the same value and record its digest, which a late erase would remove.
                d.digests.erase({device, pipelines[i]});
            }
            vkDestroyPipeline(device, pipelines[i], nullptr);
        }
        pipelines[i] = VK_NULL_HANDLE;
    }
}

void destroy_layouts(VkDevice device, VkPipelineLayout& pipeline_layout, VkDescriptorSetLayout& set_layout) noexcept {
    // The layout may pass to a compile that still reads it; either way the caller has given it up,
    // and its handle is nulled below.
    release_pipeline_layout(device, pipeline_layout);
    destroy_set_layout(device, set_layout);
    pipeline_layout = VK_NULL_HANDLE;
}

// Pool and set are tested separately, so after a failed allocation the pool stays in the bundle
// and the next call makes just the set.
void ensure_persistent_descriptor_set(VkDevice device, ComputePipelineBundle& b, const std::string& family) {
    if (b.descriptor_pool == VK_NULL_HANDLE) {
        check_vk_result(create_layout_descriptor_pool(device, b.set_layout, &b.descriptor_pool),
                        "vkCreateDescriptorPool" + family_suffix(family));
    }
    if (b.descriptor_set == VK_NULL_HANDLE) {
        VkDescriptorSetAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        alloc.descriptorPool = b.descriptor_pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &b.set_layout;
        check_vk_result(vkAllocateDescriptorSets(device, &alloc, &b.descriptor_set),
                        "vkAllocateDescriptorSets" + family_suffix(family));
    }
}

// The GPU must have finished with these objects. The descriptor set is not freed by itself: it
// goes with its pool.
void ComputePipelineBundle::destroy(VkDevice device) noexcept {
    destroy_pipelines(device, &pipeline, 1);
    if (descriptor_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
    destroy_layouts(device, pipeline_layout, set_layout);
    *this = ComputePipelineBundle{};
}

void write_scene_descriptors(VkDevice device, VkDescriptorSet set, VkAccelerationStructureKHR tlas,
                             const std::vector<VkDescriptorBufferInfo>& buffers) {
    VkWriteDescriptorSetAccelerationStructureKHR as_write{};
    as_write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR;
    as_write.accelerationStructureCount = 1;
    as_write.pAccelerationStructures = &tlas;
    std::vector<VkWriteDescriptorSet> writes(buffers.size() + 1);
    // With two buffers there are three writes: tlas at binding 0, buffers[0] at 1 and buffers[1]
    // at 2.
    for (std::uint32_t i = 0; i < writes.size(); ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        if (i == 0) {
            writes[i].descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
            // VkWriteDescriptorSet has no field for an acceleration structure, so it travels in
            // the pNext chain; as_write must live until the update call below.
            writes[i].pNext = &as_write;
        } else {
            writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[i].pBufferInfo = &buffers[i - 1];
        }
    }
    vkUpdateDescriptorSets(device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

}  // namespace vorn::vulkan
