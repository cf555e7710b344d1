/*
 * Reduces per-sample Turbid state to per-owner moments with one compute dispatch and reads the
 * records back into host structures. The reduction takes buffers already on the device, builds its
 * pipeline from a digest-checked SPIR-V file when the caller's bundle is still empty, and reuses
 * that bundle afterwards. The weighted-values entry point wraps plain host arrays as a one-owner
 * state and sends them through the same reduction, so both share shader, pipeline and record
 * layout. Failures surface as exceptions, and the artifact loader has no substitute path.
 */
#include "backends/vulkan/turbid_state.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "backends/vulkan/artifact_digests.h"
#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/descriptor_layouts.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/shader_digests.h"
#include "backends/vulkan/transient_compute.h"
#include "core/turbid/aggregation.h"

namespace vorn::vulkan {

namespace {

// In binding order: state, convergence, owner offsets, field codes, output records.
constexpr std::uint32_t kStateBindings = 5;
// Four 32-bit words, the size of the push array filled in the reduction.
constexpr std::uint32_t kStatePushBytes = 16;
// Divides the record count into workgroups, so it has to change together with the shader: a larger
// value here would leave the last records unwritten.
constexpr std::uint32_t kGroupSize = 128;  // local_size_x of turbid_state.comp

void check_state_step(VkResult result, const char* step) {
    if (result != VK_SUCCESS) throw std::runtime_error(std::string("Vulkan Turbid state: ") + step + " failed");
}

// The three handles go into `bundle` only once the pipeline exists, so a
// failed creation leaves nothing and the next reduction reads the file again.
void create_turbid_state_pipeline(VulkanContext& context, const std::string& path, ComputePipelineBundle& bundle) {
    const VkDevice device = context.device;
    ComputePipelineBundle made;
    try {
        check_state_step(create_storage_set_layout(device, kStateBindings, &made.set_layout), "descriptor layout");
        check_state_step(create_push_pipeline_layout(device, made.set_layout, kStatePushBytes, &made.pipeline_layout),
                         "pipeline layout");
        // Read and checked on every creation, but not again while the bundle keeps its pipeline.
        const std::vector<std::uint32_t> words =
            load_pinned_turbid_artifact(path, "turbid_state", built_shader_digest("turbid_state.spv"));
        VkShaderModule module = VK_NULL_HANDLE;
        // This module is destroyed at once because the pipeline helper takes the words themselves;
        // creating it here lets a rejected module fail under its own step name.
        check_state_step(create_shader_module(device, words, &module), "shader module");
        vkDestroyShaderModule(device, module, nullptr);
        const VkResult created = create_module_pipeline(device, context.pipeline_cache, words, "main",
                                                        made.pipeline_layout, &made.pipeline, "turbid_state");
        check_state_step(created, "compute pipeline");
    } catch (...) {
        // Reached from any step, so the bundle may hold only some of its handles; the rest are
        // still null.
        made.destroy(device);
        throw;
    }
    bundle = made;
}

// The call's descriptor pool, destroyed however the call ends.
struct StatePool {
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ~StatePool() {
        if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool, nullptr);
    }
};

// Coherent memory needs no explicit flush after a host write and no invalidate before a host read.
constexpr VkMemoryPropertyFlags kHostMemory = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

}  // namespace

// Exact, case-sensitive match on the file name. An unlisted name is not an error here; the caller
// gets a string either way.
const char* built_shader_digest(const char* file_name) {
    for (const BuiltShaderDigest& d : kBuiltShaderDigests)
        if (std::strcmp(d.file_name, file_name) == 0) return d.sha256;
    return "";
}

// Checks run from cheap to costly: the file opens, its size and first word fit SPIR-V, then the
// digest of all its bytes matches. A damaged file is therefore reported as invalid, and a
// well-formed but different one as stale or unpinned.
std::vector<std::uint32_t> load_pinned_turbid_artifact(const std::string& path, const char* name,
                                                       const char* pinned_digest) {
    const std::string quoted = std::string("'") + name + "'";
    // Opening at the end makes tellg give the file size, hence the seek back to 0 before reading.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        throw std::runtime_error("Vulkan resident Turbid artifact " + quoted + " is missing. No fallback was performed.");
    const auto invalid = [&] {
        return std::runtime_error("invalid Vulkan resident Turbid artifact " + quoted + ". No fallback was performed.");
    };
    const std::streamoff size = file.tellg();
    // A SPIR-V header is five 32-bit words, so 20 bytes is the minimum. A failed tellg returns -1
    // and is refused here too, before it could become a huge allocation.
    if (size < 20 || size % 4 != 0) throw invalid();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    file.seekg(0);
    // The SPIR-V magic number 0x07230203 in little-endian byte order; a file of the opposite order
    // is refused.
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size) || bytes[0] != 0x03 || bytes[1] != 0x02 ||
        bytes[2] != 0x23 || bytes[3] != 0x07)
        throw invalid();
    if (sha256_hex(bytes) != pinned_digest)
        throw std::runtime_error("Vulkan resident Turbid artifact " + quoted +
                                 " hash is stale or unpinned. No fallback was performed.");
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

std::vector<TurbidOwnerGroup> run_turbid_state_reduction(VulkanContext& context, const std::string& path,
                                                         const Buffer& state, const Buffer& convergence,
                                                         const Buffer& owner_offsets, std::uint32_t samples,
                                                         std::uint32_t owners, const std::vector<std::uint8_t>& fields,
                                                         ComputePipelineBundle& bundle) {
    const VkDevice device = context.device;
    // Widened from one byte to one 32-bit word per field, matching the 4 bytes per code allocated
    // and uploaded below.
    const std::vector<std::uint32_t> codes(fields.begin(), fields.end());
    const std::uint64_t field_count = codes.size();
    // One record per owner and field, multiplied in 64 bits so that large counts don't wrap.
    const std::uint64_t records = std::uint64_t{owners} * field_count;
    // Rounds up to whole workgroups: 100 owners with 3 fields give 300 records, and (300 + 127) /
    // 128 = 3 groups.
    const std::array<std::uint32_t, 3> groups = split_dispatch(
        (records + kGroupSize - 1) / kGroupSize, context.limits.max_compute_work_group_count, "Turbid state reduction");
    const std::uint64_t range = context.limits.max_storage_buffer_range;
    check_storage_binding(sizeof(TurbidMomentsRecord) * records, range, "Turbid state moments");
    Buffer code_buffer(context, 4 * field_count, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    Buffer output(context, sizeof(TurbidMomentsRecord) * records, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    code_buffer.upload(codes.data(), 4 * field_count);
    if (bundle.pipeline == VK_NULL_HANDLE) create_turbid_state_pipeline(context, path, bundle);

    // Declared before the set is allocated and alive until the return, so the set outlasts the
    // submission that uses it.
    StatePool pool{device};
    check_state_step(create_layout_descriptor_pool(device, bundle.set_layout, &pool.pool), "descriptor pool");
    VkDescriptorSet set = VK_NULL_HANDLE;
    check_state_step(allocate_descriptor_set(device, pool.pool, bundle.set_layout, &set), "descriptor set");
    // The array position is the binding number; reordering it would feed the shader the wrong
    // buffers.
    const VkBuffer bound[kStateBindings] = {state.handle(), convergence.handle(), owner_offsets.handle(),
                                            code_buffer.handle(), output.handle()};
    write_storage_descriptors(device, set, bound, kStateBindings);
    const std::uint32_t push[4] = {samples, owners, static_cast<std::uint32_t>(field_count), 0};
    // The download that follows relies on the dispatch having finished when this call returns.
    context.submit_immediate([&](VkCommandBuffer cmd) {
        record_dispatch_to_host(cmd, bundle.pipeline, bundle.pipeline_layout, set, push, sizeof push, groups);
    });
    std::vector<TurbidMomentsRecord> out(records);
    output.download(out.data(), sizeof(TurbidMomentsRecord) * records);
    std::vector<TurbidOwnerGroup> result(owners);
    for (std::uint32_t o = 0; o < owners; ++o) {
        TurbidOwnerGroup& group = result[o];
        for (std::uint64_t j = 0; j < field_count; ++j) {
            // Records lie owner by owner, fields in request order: with 3 fields, field 1 of owner
            // 2 is record 2 * 3 + 1 = 7.
            const TurbidMomentsRecord& r = out[o * field_count + j];
            // These values belong to the owner, not to a field, so its first record supplies them.
            if (j == 0) {
                group.leaf_area = r.leaf_area;
                group.support = r.support;
                group.converged = r.converged;
                group.p_sun = r.sunlit_fraction;
            }
            TurbidFieldMoments m;
            // The code comes from the request, so the records must keep the order of the uploaded
            // codes.
            m.field = fields[j];
            m.mean = r.mean;
            m.sunlit_mean = r.sunlit_mean;
            m.shaded_mean = r.shaded_mean;
            m.second_moment = r.second_moment;
            m.variance = r.variance;
            group.fields.push_back(m);
        }
    }
    return result;
}

// Returns mean, sunlit mean, shaded mean, second moment and variance, in that order.
std::array<double, 5> reduce_weighted_turbid_values(VulkanSceneManager& scene, const std::vector<float>& values,
                                                    const std::vector<float>& weights) {
    const std::vector<float> image = prepare_weighted_turbid_reduction(values, weights);
    const std::uint64_t n = values.size();
    VulkanContext& context = scene.context();
    const std::uint64_t range = context.limits.max_storage_buffer_range;
    // A sample takes 128 bytes of state, so the prepared image must hold 32 floats for each value.
    check_storage_binding(128 * n, range, "Turbid state");
    // The sample count is narrowed to 32 bits for the push constants below.
    if (n > 0xFFFFFFFFull) throw std::length_error("Vulkan: a Turbid state holds at most 2^32 - 1 samples");
    // Every sample gets the same convergence word, so none is treated differently on that account.
    const std::vector<std::uint32_t> converged(n, 3u);
    // Offsets are 64-bit and one more than the owners: the single owner covers samples 0 up to,
    // but not including, n.
    const std::uint64_t offsets[2] = {0, n};
    Buffer state(context, 128 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    Buffer convergence(context, 4 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    Buffer owner_offsets(context, sizeof offsets, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    state.upload(image.data(), 128 * n);
    convergence.upload(converged.data(), 4 * n);
    owner_offsets.upload(offsets, sizeof offsets);
    // Temperature serves as the carrier field: the prepared image has to hold the caller's values
    // where the shader reads that field.
    const std::vector<TurbidOwnerGroup> groups = run_turbid_state_reduction(
        context, scene.shader_path("turbid_state.spv"), state, convergence, owner_offsets,
        static_cast<std::uint32_t>(n), 1, {static_cast<std::uint8_t>(TurbidStateField::temperature)},
        scene.turbid_state_bundle());
    // One owner and one field were requested, so both indices exist.
    const TurbidFieldMoments& m = groups[0].fields[0];
    return {m.mean, m.sunlit_mean, m.shaded_mean, m.second_moment, m.variance};
}

}  // namespace vorn::vulkan
