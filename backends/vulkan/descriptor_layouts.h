// The binding table of every descriptor set layout this module makes, and
// the descriptor pools sized from it. A pool is never given a count of its
// own: it holds exactly what its layout declares, so a layout that grows a
// binding cannot leave its pool one descriptor short.
#pragma once

#include <vulkan/vulkan.h>

#include <vector>

namespace vorn::vulkan {

// Records the types of bindings 0, 1, ... of `layout` (one descriptor each);
// the layout creators call it once the layout exists.
void record_set_layout_bindings(VkDevice device, VkDescriptorSetLayout layout, std::vector<VkDescriptorType> types);

// The recorded binding types of `layout`; std::logic_error for a layout this
// module did not make (a pool for it could not be sized).
std::vector<VkDescriptorType> set_layout_bindings(VkDevice device, VkDescriptorSetLayout layout);

// Destroys `layout` (when not null), drops its table and nulls the handle.
void destroy_set_layout(VkDevice device, VkDescriptorSetLayout& layout) noexcept;

// One pool size per descriptor type of `types`, in order of first
// appearance, each counting that type's bindings.
std::vector<VkDescriptorPoolSize> descriptor_pool_sizes(const std::vector<VkDescriptorType>& types);

// The pool sizes of one set on `layout`.
std::vector<VkDescriptorPoolSize> layout_pool_sizes(VkDevice device, VkDescriptorSetLayout layout);

// A pool for one set on `layout`, sized from its table; the Vulkan result
// is the caller's to check and label.
VkResult create_layout_descriptor_pool(VkDevice device, VkDescriptorSetLayout layout, VkDescriptorPool* pool);

}  // namespace vorn::vulkan
