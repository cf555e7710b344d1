/*
 * Gives the shared residency code its Vulkan side: a device wrapper that makes, checks, fills and
 * reads buffers, and the functions that commit and read resident states. The commits only pass
 * handles on to the shared transactions. The two readers check the token against the registry
 * first and then turn to the state's buffers, one reducing them with a shader to a group per
 * owner, the other downloading single floats.
 */
#include "backends/vulkan/turbid_residency.h"

#include <cstdint>
#include <stdexcept>

#include "backends/vulkan/context.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/turbid_state.h"

namespace vorn::vulkan {

namespace {

// Shaders use the buffers as storage, and the observation merge copies out of some and into
// others, so both transfer directions are needed.
constexpr VkBufferUsageFlags kResidentUsage =
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
// The host reads and writes these buffers, and coherent memory needs no flush or invalidate call
// around such access.
constexpr VkMemoryPropertyFlags kResidentRequired =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
// Device-local memory is a preference and not a condition: memory that is only host visible and
// coherent still serves.
constexpr VkMemoryPropertyFlags kResidentPreferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | kResidentRequired;

// Pools are bounded by the sample budget, so their counts fit the shaders'
// 32-bit indices; a larger one is a broken table, not user input.
std::uint32_t device_count(std::size_t n) {
    // 4294967295 still passes. The range is unsigned here, unlike the int32 counts kept in the
    // field entries.
    if (n > 0xFFFFFFFFull) throw std::logic_error("resident Turbid count exceeds the device's 32-bit indices");
    return static_cast<std::uint32_t>(n);
}

}  // namespace

// The handle is shared, so an entry copied out of a table keeps its buffers alive after a commit
// drops them from that table. The label is not used.
VulkanTurbidDevice::Buffer VulkanTurbidDevice::allocate(std::size_t bytes, const char*) const {
    return std::make_shared<vulkan::Buffer>(*context, bytes, kResidentUsage, kResidentRequired, kResidentPreferred);
}

// The handle must hold a buffer, and the data is written from its start.
void VulkanTurbidDevice::upload(Buffer& buffer, const void* data, std::size_t bytes, const char*) const {
    buffer->upload(data, bytes);
}

// Compares a size with the largest range that one storage descriptor can bind. It makes no buffer,
// which lets plan_field check a whole field before the first allocation.
void VulkanTurbidDevice::check_binding(std::uint64_t bytes, const char* what) const {
    check_storage_binding(bytes, context->limits.max_storage_buffer_range, what);
}

// Here `offset` comes after the size and counts bytes into the buffer, not elements.
void VulkanTurbidDevice::download(const Buffer& buffer, void* target, std::size_t bytes, std::size_t offset,
                                  const char*) const {
    buffer->download(target, bytes, offset);
}

void commit_turbid_radiation_state(VulkanTurbidResidency& residency, TurbidStateRegistry& staged,
                                   const TurbidStateToken& token, const VulkanTurbidDevice::Buffer& values,
                                   const VulkanTurbidDevice::Buffer& convergence,
                                   const VulkanTurbidDevice::Buffer& direct_spectrum,
                                   const VulkanTurbidDevice::Buffer& diffuse_spectrum, std::int32_t band_count) {
    // Handles of our own: the table shares the buffers with the transaction.
    VulkanTurbidDevice::Buffer v = values, c = convergence, direct = direct_spectrum, diffuse = diffuse_spectrum;
    // Values and convergence travel as a pair, the spectra on their own. A state's spectrum
    // handles can be null, which the field code tests before it uses them.
    commit_radiation_transaction(residency, staged, token, {v, c}, direct, diffuse, band_count);
}

void commit_static_physiology_state(VulkanTurbidResidency& residency, TurbidStateRegistry& staged,
                                    const TurbidStateToken& token, const VulkanTurbidDevice::Buffer& values,
                                    const VulkanTurbidDevice::Buffer& convergence) {
    // Local copies again, so the caller's handles stay as they are whatever the transaction does
    // with its own.
    VulkanTurbidDevice::Buffer v = values, c = convergence;
    commit_physiology_transaction(residency, staged, token, {v, c});
}

std::vector<TurbidOwnerGroup> reduce_resident_turbid_state(VulkanSceneManager& scene, const TurbidStateToken& token,
                                                           const std::vector<std::uint8_t>& fields) {
    VulkanTurbidResidency& residency = scene.turbid_residency();
    // Comes before the buffer lookups, so a bad token or field list is reported as such and not as
    // missing buffers.
    check_turbid_aggregation_request(residency.states, token, residency.registry, fields);
    const auto [state, buffers] = find_resident_turbid_state(
        residency, token, "Resident Vulkan TurbidState has no device buffers. No fallback was performed.");
    // The domain is found through the state's own domain id, so the owner offsets belong to the
    // samples being reduced.
    const auto [domain, domain_buffers] = find_resident_turbid_domain(
        residency, state->domain_id, "Resident Vulkan TurbidDomain has no device buffers. No fallback was performed.");
    const TurbidSamplePool& pool = domain->sample_pool;
    // The shader gets owners only as offsets and a count, with no ids of instances or models.
    std::vector<TurbidOwnerGroup> groups = run_turbid_state_reduction(
        scene.context(), scene.shader_path("turbid_state.spv"), *buffers->values, *buffers->convergence,
        *domain_buffers->owner_offsets, device_count(pool.samples.size()), device_count(pool.owners.size()), fields,
        scene.turbid_state_bundle());
    // Adds the ids by position: group o takes those of owner o in the pool. The reduction must
    // therefore return its groups in pool order, and no more of them than the pool has owners.
    for (std::size_t o = 0; o < groups.size(); ++o) {
        groups[o].instance_id = pool.owners[o].instance_id;
        groups[o].model_id = pool.owners[o].model_id;
    }
    // Reached only when the reduction has succeeded, so failed runs are not counted.
    residency.state_counters.device_reduction_count += 1;
    return groups;
}

TurbidStateSampleValues download_turbid_state_samples(const VulkanTurbidResidency& residency,
                                                      const TurbidStateToken& token,
                                                      const std::vector<std::size_t>& positions,
                                                      const std::vector<std::uint8_t>& fields) {
    // Finds the state by token first, so a token the registry refuses never leads to a read of
    // device memory.
    const TurbidState& state = find_turbid_state(residency.states, token, residency.registry);
    const auto entry = residency.state_buffers.find(state.token.state_id);
    // Only the values buffer is needed here; convergence and spectra may be absent.
    if (entry == residency.state_buffers.end() || !entry->second.values)
        throw std::runtime_error("Resident Vulkan TurbidState has no device buffer. No fallback was performed.");
    const vulkan::Buffer& values = *entry->second.values;
    // The callback gets an element index and turns it into bytes: index 3 reads the 4 bytes from
    // offset 12. Each value is a download of its own, which suits a few positions better than a
    // whole state.
    return read_turbid_state_image_samples(state.sample_ids.size(), positions, fields, [&values](std::size_t index) {
        float v = 0;
        values.download(&v, sizeof v, sizeof v * index);
        return v;
    });
}

}  // namespace vorn::vulkan
