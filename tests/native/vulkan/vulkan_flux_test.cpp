// The pure rules of the forward photon runs: the pipeline slot a scene
// selects and its file, and the decoding of the 32.32 fixed-point tallies.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "backends/vulkan/workflows/optical_flux.h"

using namespace vorn::vulkan;

TEST(VulkanFluxVariant, MediaComeFirstThenTheConstantProfile) {
    EXPECT_EQ(select_flux_variant(true, true), FluxVariant::media);
    EXPECT_EQ(select_flux_variant(true, false), FluxVariant::media);
    EXPECT_EQ(select_flux_variant(false, true), FluxVariant::constant);
    EXPECT_EQ(select_flux_variant(false, false), FluxVariant::mesh);
    // The media variant is the mesh file specialised, not a file of its own.
    EXPECT_STREQ(flux_variant_file(FluxVariant::constant), "forward_flux_constant.spv");
    EXPECT_STREQ(flux_variant_file(FluxVariant::mesh), "forward_flux.spv");
    EXPECT_STREQ(flux_variant_file(FluxVariant::media), "forward_flux.spv");
}

TEST(VulkanFluxTallies, FixedPointDecodesTheIntegerAndTheFraction) {
    // (low, high) word pairs: 0, 1.5, 2^32 - 1 + (2^32 - 1) / 2^32, 2^-32.
    const std::vector<std::uint32_t> words = {0u, 0u, 0x80000000u, 1u, 0xffffffffu, 0xffffffffu, 1u, 0u};
    const std::vector<float> v = decode_fixed_point_accumulators(words.data(), 4);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], 1.5f);
    // Computed in double and rounded once: the nearest float of 2^32 - 2^-32.
    EXPECT_EQ(v[2], 4294967296.0f);
    EXPECT_EQ(v[3], static_cast<float>(0x1p-32));
}
