// The keys the GPU energy-balance stages fold the coldest starting leaf
// with: an unsigned minimum over keys must pick the float the host's
// std::min picks, and give it back bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/processes/turbid_energy_balance_sample.h"

namespace {

std::uint32_t bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

TEST(TurbidColdestKey, KeysOrderAsTheTemperaturesAndGiveThemBack) {
    const float inf = std::numeric_limits<float>::infinity();
    const float denormal = std::numeric_limits<float>::denorm_min();
    // Ascending; -0 and +0 keep their signs (their keys are neighbours).
    const std::vector<float> ascending = {-inf, -300.0f, -denormal, -0.0f, 0.0f, denormal, 20.0f,
                                          35.99999f, 36.0f, 298.15f, 3.0e38f, inf};
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        const std::uint32_t key = vorn::physics::turbid_temperature_key(ascending[i]);
        EXPECT_EQ(bits(vorn::turbid_key_temperature(key)), bits(ascending[i])) << ascending[i];
        if (i > 0) {
            EXPECT_LT(vorn::physics::turbid_temperature_key(ascending[i - 1]), key) << ascending[i];
        }
    }
    EXPECT_EQ(vorn::turbid_coldest_key_start(), vorn::physics::turbid_temperature_key(inf));
}

TEST(TurbidColdestKey, ASampleKeysItsColderLeafAndANaNLeafCountsForNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto temperature = [](float sunlit, float shaded) {
        return vorn::turbid_key_temperature(vorn::turbid_coldest_sample_key(sunlit, shaded));
    };
    EXPECT_EQ(temperature(250.0f, 20.0f), 20.0f);
    EXPECT_EQ(temperature(20.0f, 250.0f), 20.0f);
    EXPECT_EQ(temperature(nan, 250.0f), 250.0f);
    EXPECT_EQ(temperature(-nan, 250.0f), 250.0f);  // a negative NaN's key would be the smallest
    EXPECT_EQ(vorn::turbid_coldest_sample_key(nan, -nan), vorn::turbid_coldest_key_start());
}

}  // namespace
