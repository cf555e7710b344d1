// Dispatch geometries within device limits, the pieces submissions cut work
// into, memory classes of the grow-only slots, and per-call descriptor sets.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/descriptor_layouts.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/workflows/frame.h"
#include "tests/native/test_support.h"
#include "tests/native/vulkan/test_device.h"

using namespace vorn::vulkan;
using vorn::test::message_of;

// Checks the arithmetic and small resource helpers that workflow submissions rest on. The earlier
// tests need no device: group counts are compared with hand-computed grids, item-step pieces are
// drawn until the work is used up, and memory profiles are read as flag sets. The last test opens
// a context, grows one buffer slot per memory class and makes a descriptor set from a layout.
TEST(VulkanDispatchGeometry, KindsWithinLimits) {
    const std::uint32_t lim[3] = {65535, 65535, 65535};
    struct Case {
        const char* what;
        GroupCount got, expected;
    };
    // Counts round up: 17 pixels across need three groups of 8, and 65 batch entries need two
    // groups of 64. 64 * 65536 entries make 65536 groups, one past the x limit, so the grid folds
    // into two rows and holds more groups than the work fills.
    const Case cases[] = {
        {"image 1x1", image_groups(1, 1, lim, "t"), {1, 1, 1}},
        {"image 17x8", image_groups(17, 8, lim, "t"), {3, 1, 1}},
        {"batch 0", batch_groups(0, lim, "t"), {0, 1, 1}},
        {"batch 64", batch_groups(64, lim, "t"), {1, 1, 1}},
        {"batch 65", batch_groups(65, lim, "t"), {2, 1, 1}},
        {"batch split", batch_groups(64ull * 65536, lim, "t"), {65535, 2, 1}},
        {"per band", per_band_groups(130, 7, lim, "t"), {3, 7, 1}},
        {"per item", per_item_groups(70000, lim, "t"), {65535, 2, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    // Twelve groups fill a 4 by 3 grid exactly, so 64 * 12 entries pass and one more entry, a
    // thirteenth group, throws. Image columns and bands do not fold: each keeps to its own axis
    // and throws once that axis is exceeded.
    const std::uint32_t small[3] = {4, 3, 1};
    EXPECT_THROW(image_groups(40, 8, small, "film"), std::length_error);   // 5 columns of groups
    EXPECT_THROW(per_band_groups(64, 4, small, "flux"), std::length_error);  // 4 bands
    EXPECT_EQ(batch_groups(64 * 12, small, "t"), (GroupCount{4, 3, 1}));
    EXPECT_THROW(batch_groups(64 * 12 + 1, small, "lidar"), std::length_error);
    EXPECT_NE(
        message_of<std::length_error>([&] { per_item_groups(13, small, "energy balance"); }).find("energy balance"),
        std::string::npos);
}

// Every (item, step) in exactly one piece, each item's steps in order, and
// every piece a rectangle of items and steps: whatever sizes are asked for.
TEST(VulkanItemStepPieces, CoverEveryItemStepOnceInOrder) {
    std::mt19937 random(5);
    for (const auto& [items, steps, largest, width, granule] :
         std::vector<std::array<std::uint64_t, 5>>{{1000, 4, 1000, 256, 1}, {300, 37, 300, 64, 64},
                                                   {5, 1, 5, 256, 64}, {70, 1000, 70, 16, 64}, {1, 3, 1, 1, 1},
                                                   {1000, 4, 3, 256, 1}, {900, 2, 100, 64, 64}}) {
        std::vector<std::uint64_t> next_step(items, 0);
        ItemStepPieces pieces(items, steps, largest, width, granule);
        int count = 0;
        while (!pieces.done()) {
            // Bounds the loop, so a planner that stops advancing fails here instead of hanging.
            ASSERT_LT(++count, 100000);
            const ItemStepPiece p = pieces.next(std::uniform_int_distribution<std::uint64_t>(1, 5000)(random));
            ASSERT_LT(p.first, p.end);
            ASSERT_LE(p.end, items);
            ASSERT_LE(p.end - p.first, largest);
            ASSERT_LT(p.first_step, p.end_step);
            ASSERT_LE(p.end_step, steps);
            // Only a piece that leaves out steps is held to width; one that runs its items from
            // first step to last may be as wide as largest.
            if (p.first_step > 0 || p.end_step < steps) {
                ASSERT_LE(p.end - p.first, width);
            }
            for (std::uint64_t i = p.first; i < p.end; ++i) {
                // Equality catches both faults: a gap leaves the counter below first_step, a
                // repeat leaves it above.
                ASSERT_EQ(next_step[i], p.first_step) << "item " << i;
                next_step[i] = p.end_step;
            }
        }
        for (std::uint64_t i = 0; i < items; ++i) EXPECT_EQ(next_step[i], steps) << "item " << i;
    }
}

TEST(VulkanItemStepPieces, WholeItemsInGranulesOrGroupsOfSplitItems) {
    ItemStepPieces whole(1000, 4, 1000, 256, 64);
    ItemStepPiece p = whole.next(1000);  // 250 items, cut to whole groups of 64
    EXPECT_EQ(p.first, 0u);
    EXPECT_EQ(p.end, 192u);
    EXPECT_EQ(p.end_step, 4u);
    p = whole.next(100);  // 25 items: fewer than a group
    EXPECT_EQ(p.end - p.first, 25u);
    // One item's 100 steps exceed the budget of 10, so the work is cut by steps; 10 / 4 rounds
    // down to 2 steps for each of the 4 items.
    ItemStepPieces split(10, 100, 10, 4, 64);
    p = split.next(10);  // 10 item steps: a group of 4 items, 2 steps each
    EXPECT_EQ(p.end - p.first, 4u);
    EXPECT_EQ(p.end_step - p.first_step, 2u);
    p = split.next(1000);  // the group goes on with its steps before any other item
    EXPECT_EQ(p.first, 0u);
    EXPECT_EQ(p.first_step, 2u);
    EXPECT_EQ(p.end_step, 100u);
    EXPECT_EQ(split.next(1).first, 4u);
}

TEST(VulkanMemoryClasses, Profiles) {
    const auto host = memory_profile(MemoryClass::HostStorage);
    EXPECT_TRUE(host.required & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    EXPECT_TRUE(host.preferred & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    EXPECT_EQ(memory_profile(MemoryClass::DeviceLocal).required, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    EXPECT_TRUE(memory_profile(MemoryClass::Readback).preferred & VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
}

TEST(VulkanWorkflowSlots, GrowInEachClassOnDevice) {
    std::unique_ptr<VulkanContext> ctx;
    try {
        ctx = std::make_unique<VulkanContext>(0, "");
    } catch (const std::exception& e) {
        VORN_NO_VULKAN_DEVICE(e.what());
    }
    // Declared after ctx, so the buffers are destroyed before the context they came from.
    std::unique_ptr<Buffer> host, local, back;
    // An empty slot asked for 0 bytes still gets 256; below, 1000 becomes 1024 and 257 becomes
    // 512.
    EXPECT_EQ(ensure_buffer_capacity(host, *ctx, 0).size(), 256u);
    EXPECT_TRUE(host->mapped());
    EXPECT_EQ(grow_device_buffer(*ctx, local, 1000, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT).size(), 1024u);
    EXPECT_FALSE(local->mapped()) << "device-local slots are reached only through copies";
    EXPECT_EQ(grow_readback_buffer(*ctx, back, 257).size(), 512u);
    EXPECT_TRUE(back->mapped());

    const VkDescriptorType storage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    VkDescriptorSetLayout layout = create_descriptor_set_layout(ctx->device, &storage, 1, "test");
    {
        // The inner scope ends the set before its layout is destroyed below. The check is EXPECT,
        // not ASSERT, so a failure still reaches destroy_set_layout.
        PerCallDescriptorSet set(ctx->device, layout, "test");
        EXPECT_NE(set.set(), VK_NULL_HANDLE);
    }
    destroy_set_layout(ctx->device, layout);
}
