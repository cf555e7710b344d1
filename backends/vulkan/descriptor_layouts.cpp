/*
 * Keeps one process-wide table of the descriptor types each set layout was made with and turns it
 * into descriptor pools. The creator of a layout records its types, create_layout_descriptor_pool
 * looks them up and counts them into pool sizes, and destroy_set_layout drops them with the
 * layout. A single mutex guards the map, so a lookup and a change from different threads cannot
 * overlap.
 */
#include "backends/vulkan/descriptor_layouts.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace vorn::vulkan {

namespace {

// Keyed by device and handle: several contexts may be alive at once.
struct LayoutTables {
    std::mutex mutex;
    std::map<std::pair<VkDevice, VkDescriptorSetLayout>, std::vector<VkDescriptorType>> tables;
};

LayoutTables& layout_tables() {
    static LayoutTables tables;
    return tables;
}

}  // namespace

void record_set_layout_bindings(VkDevice device, VkDescriptorSetLayout layout, std::vector<VkDescriptorType> types) {
    LayoutTables& t = layout_tables();
    const std::lock_guard<std::mutex> lock(t.mutex);
    // A handle the driver hands out again after a destroy takes the new table.
    t.tables[{device, layout}] = std::move(types);
}

std::vector<VkDescriptorType> set_layout_bindings(VkDevice device, VkDescriptorSetLayout layout) {
    LayoutTables& t = layout_tables();
    const std::lock_guard<std::mutex> lock(t.mutex);
    const auto found = t.tables.find({device, layout});
    if (found == t.tables.end())
        throw std::logic_error("Vulkan descriptor pool requested for a set layout without a recorded binding table");
    // Copied while the lock is held, so a later erase or overwrite cannot touch the caller's
    // vector.
    return found->second;
}

void destroy_set_layout(VkDevice device, VkDescriptorSetLayout& layout) noexcept {
    if (layout == VK_NULL_HANDLE) return;
    {
        LayoutTables& t = layout_tables();
        const std::lock_guard<std::mutex> lock(t.mutex);
        // The entry goes before the layout does: once the handle is destroyed the driver may give
        // it to another thread, and a late erase would drop that thread's new table.
        t.tables.erase({device, layout});
    }
    vkDestroyDescriptorSetLayout(device, layout, nullptr);
    layout = VK_NULL_HANDLE;
}

std::vector<VkDescriptorPoolSize> descriptor_pool_sizes(const std::vector<VkDescriptorType>& types) {
    std::vector<VkDescriptorPoolSize> sizes;
    for (VkDescriptorType type : types) {
        bool counted = false;
        // A linear search keeps first-appearance order: storage, uniform, storage gives storage 2,
        // uniform 1.
        for (VkDescriptorPoolSize& s : sizes) {
            if (s.type == type) {
                ++s.descriptorCount;
                counted = true;
                break;
            }
        }
        if (!counted) sizes.push_back({type, 1});
    }
    return sizes;
}

std::vector<VkDescriptorPoolSize> layout_pool_sizes(VkDevice device, VkDescriptorSetLayout layout) {
    return descriptor_pool_sizes(set_layout_bindings(device, layout));
}

VkResult create_layout_descriptor_pool(VkDevice device, VkDescriptorSetLayout layout, VkDescriptorPool* pool) {
    const std::vector<VkDescriptorPoolSize> sizes = layout_pool_sizes(device, layout);
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = 1;
    info.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
    info.pPoolSizes = sizes.data();
    return vkCreateDescriptorPool(device, &info, nullptr, pool);
}

}  // namespace vorn::vulkan
