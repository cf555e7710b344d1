// The bands a run may ask of a scene, with an offset into its bands (the
// chunks of a multiband run), and the saturating sizes the memory bound of
// the photon runs counts with, at counts no test can allocate.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/capabilities/memory_limit.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/capabilities/scene_band_count.h"
#include "tests/native/test_support.h"

namespace {

using namespace vorn;
using vorn::test::message_of;

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

TEST(SceneBandCount, OffsetsAndCountsThatWouldOverflowASum) {
    struct Case {
        std::int64_t requested, scene, offset;
        bool within;
    };
    const Case cases[] = {
        {3, 3, 0, true},          {1, 3, 2, true},    {2, 3, 2, false},  {4, 3, 0, false},
        {0, 0, 0, true},          {1, 0, 0, false},   {1, 3, -1, false}, {1, 3, 3, false},
        {kMax64, 5, kMax64, false}, {5, kMax64, kMax64 - 5, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bands_within_scene(c.requested, c.scene, c.offset), c.within)
            << c.requested << " from " << c.offset << " of " << c.scene;
    }
    EXPECT_EQ(message_of<std::invalid_argument>([] { check_scene_band_count("n_bands", 6, 3); }),
              "n_bands (6) exceeds the scene's band count (3)");
    EXPECT_EQ(message_of<std::invalid_argument>([] { check_scene_band_count("n_bands", 2, 3, 2); }),
              "n_bands (2) from band_offset 2 exceeds the scene's band count (3)");
}

TEST(SceneBandCount, ASceneWithoutSpectraLimitsNothing) {
    scene::SceneContent content;
    content.num_bands = 2;
    EXPECT_EQ(scene_band_limit(content), kMax64);
    content.spectral_params = {0.5f, 0.5f};
    EXPECT_EQ(scene_band_limit(content), 2);
}

TEST(SaturatingSizes, StopAtTheLargestCount) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(saturating_product({3, 5, 7}), 105u);
    EXPECT_EQ(saturating_product({std::uint64_t{1} << 40, std::uint64_t{1} << 30}), kMax);
    EXPECT_EQ(saturating_product({kMax, 2, 0}), 0u);  // nothing, however large the other factors
    EXPECT_EQ(saturating_sum({kMax - 1, 1}), kMax);
    EXPECT_EQ(saturating_sum({kMax - 1, 2, 5}), kMax);
    EXPECT_EQ(saturating_sum({}), 0u);
}

}  // namespace
