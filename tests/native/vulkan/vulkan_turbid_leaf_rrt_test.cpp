// The submissions of the Turbid leaf transfer: whole work groups of
// (sample, band) items within a budget of rays, so that a Ctrl-C is seen
// between short submissions whatever rays_per_sample is.
#include <gtest/gtest.h>

#include "backends/vulkan/workflows/turbid_leaf_rrt.h"

using namespace vorn::vulkan;

TEST(VulkanLeafRrtChunks, WholeGroupsWithinTheRayBudget) {
    EXPECT_EQ(turbid_leaf_rrt_chunk_items(64), 1024u);   // 131,072 rays / (2 x 64) per item
    EXPECT_EQ(turbid_leaf_rrt_chunk_items(1), 65536u);
    EXPECT_EQ(turbid_leaf_rrt_chunk_items(100), 640u);   // 655 items rounded down to whole groups
    EXPECT_EQ(turbid_leaf_rrt_chunk_items(1 << 20), 64u);  // never less than one group
    EXPECT_EQ(turbid_leaf_rrt_chunk_items(0), 65536u);   // (refused by the run before)
}
