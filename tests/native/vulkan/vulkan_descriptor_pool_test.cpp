// Descriptor pools are sized from the binding table their layout recorded:
// a pool made for a layout holds one descriptor of the right type for every
// binding the layout declares, whichever creator made the layout, and a
// layout the module did not make (no table) gets no pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/descriptor_layouts.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/transient_compute.h"
#include "backends/vulkan/workflows/frame.h"
#include "tests/native/test_support.h"
#include "tests/native/vulkan/test_device.h"

using namespace vorn;
using namespace vorn::vulkan;
using vorn::test::message_of;

namespace {

std::map<VkDescriptorType, std::uint32_t> counts(const std::vector<VkDescriptorPoolSize>& sizes) {
    std::map<VkDescriptorType, std::uint32_t> m;
    for (const VkDescriptorPoolSize& s : sizes) {
        EXPECT_EQ(m.count(s.type), 0u) << "one pool size per type";
        m[s.type] += s.descriptorCount;
    }
    return m;
}

}  // namespace

TEST(VulkanDescriptorPools, SizesCountEveryBindingOfEachType) {
    const VkDescriptorType as = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, sb = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                           ub = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    const std::vector<VkDescriptorPoolSize> sizes = descriptor_pool_sizes({as, sb, sb, ub, sb});
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[0].type, as);
    EXPECT_EQ(sizes[0].descriptorCount, 1u);
    EXPECT_EQ(sizes[1].type, sb);
    EXPECT_EQ(sizes[1].descriptorCount, 3u);
    EXPECT_EQ(sizes[2].type, ub);
    EXPECT_EQ(sizes[2].descriptorCount, 1u);
    EXPECT_TRUE(descriptor_pool_sizes({}).empty());
}

TEST(VulkanDescriptorPools, APoolMadeForALayoutHoldsEveryBinding) {
    std::unique_ptr<VulkanContext> ctx;
    try {
        ctx = std::make_unique<VulkanContext>(0, "");
    } catch (const std::exception& e) {
        VORN_NO_VULKAN_DEVICE(e.what());
    }
    const VkDevice device = ctx->device;
    const VkDescriptorType sb = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, as = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
    struct Made {
        std::string name;
        VkDescriptorSetLayout layout;
        std::uint32_t storage, structures;
    };
    std::vector<Made> layouts;
    // Every creator of the module: scene families of 3 and 43 bindings,
    // storage-only families (16 bindings: a layout wider than the buffers a
    // call writes), a mixed table.
    layouts.push_back({"scene 3", create_scene_set_layout(device, 3, "test"), 2, 1});
    layouts.push_back({"scene 43", create_scene_set_layout(device, 43, "test"), 42, 1});
    VkDescriptorSetLayout storage16 = VK_NULL_HANDLE;
    ASSERT_EQ(create_storage_set_layout(device, 16, &storage16), VK_SUCCESS);
    layouts.push_back({"storage 16", storage16, 16, 0});
    const VkDescriptorType mixed[4] = {sb, as, sb, sb};
    layouts.push_back({"mixed", create_descriptor_set_layout(device, mixed, 4, "test"), 3, 1});

    Buffer word(*ctx, 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    for (Made& m : layouts) {
        const std::vector<VkDescriptorType> table = set_layout_bindings(device, m.layout);
        ASSERT_EQ(table.size(), m.storage + m.structures) << m.name;
        const std::map<VkDescriptorType, std::uint32_t> c = counts(layout_pool_sizes(device, m.layout));
        EXPECT_EQ(c.count(sb) ? c.at(sb) : 0u, m.storage) << m.name;
        EXPECT_EQ(c.count(as) ? c.at(as) : 0u, m.structures) << m.name;

        // The pool gives its one set, and every storage binding of it takes a buffer.
        VkDescriptorPool pool = VK_NULL_HANDLE;
        ASSERT_EQ(create_layout_descriptor_pool(device, m.layout, &pool), VK_SUCCESS) << m.name;
        VkDescriptorSet set = VK_NULL_HANDLE;
        EXPECT_EQ(allocate_descriptor_set(device, pool, m.layout, &set), VK_SUCCESS) << m.name;
        const VkDescriptorBufferInfo info{word.handle(), 0, VK_WHOLE_SIZE};
        std::vector<VkWriteDescriptorSet> writes;
        for (std::uint32_t b = 0; b < table.size(); ++b) {
            if (table[b] != sb) continue;
            VkWriteDescriptorSet w{};
            w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w.dstSet = set;
            w.dstBinding = b;
            w.descriptorCount = 1;
            w.descriptorType = sb;
            w.pBufferInfo = &info;
            writes.push_back(w);
        }
        vkUpdateDescriptorSets(device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
        vkDestroyDescriptorPool(device, pool, nullptr);
    }

    // A per-call set states its binding count twice; the two must agree.
    EXPECT_EQ(message_of<std::logic_error>([&] {
                  PerCallDescriptorSet set(device, layouts[0].layout, 4, "drifted", VK_NULL_HANDLE, {});
              }),
              "Vulkan drifted descriptor writes do not match its set layout");

    for (Made& m : layouts) {
        VkDescriptorSetLayout kept = m.layout;
        destroy_set_layout(device, m.layout);
        EXPECT_EQ(m.layout, VK_NULL_HANDLE);
        // The table went with the layout.
        EXPECT_THROW(set_layout_bindings(device, kept), std::logic_error) << m.name;
    }

    // A layout made behind the module's back has no table: no pool is guessed for it.
    const VkDescriptorSetLayoutBinding binding{0, sb, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo raw{};
    raw.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    raw.bindingCount = 1;
    raw.pBindings = &binding;
    VkDescriptorSetLayout foreign = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDescriptorSetLayout(device, &raw, nullptr, &foreign), VK_SUCCESS);
    VkDescriptorPool none = VK_NULL_HANDLE;
    EXPECT_EQ(message_of<std::logic_error>([&] { create_layout_descriptor_pool(device, foreign, &none); }),
              "Vulkan descriptor pool requested for a set layout without a recorded binding table");
    EXPECT_EQ(none, VK_NULL_HANDLE);
    vkDestroyDescriptorSetLayout(device, foreign, nullptr);
}
