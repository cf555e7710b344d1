#include "core/turbid/distinct_ids.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vorn {
namespace {

// Ids as pools make them (counters, and fields packed in the high bits), each
// filling the table as far as a pool of that size does.
TEST(TurbidDistinctIds, EveryIdIsTakenOnceAndEveryRepeatIsFound) {
    const std::uint64_t counts[] = {0, 1, 2, 15, 16, 17, 4096, 100000};
    for (std::uint64_t n : counts) {
        for (int shape = 0; shape < 3; ++shape) {
            auto id = [shape](std::uint64_t i) -> std::uint64_t {
                if (shape == 0) return i;
                if (shape == 1) return i << 40;  // equal low bits
                return (i + 1) * 0x9e3779b97f4a7c15ULL;
            };
            DistinctIds seen(n);
            for (std::uint64_t i = 0; i < n; ++i) ASSERT_TRUE(seen.add(id(i))) << n << " " << shape << " " << i;
            for (std::uint64_t i = 0; i < n; ++i) ASSERT_FALSE(seen.add(id(i))) << n << " " << shape << " " << i;
            EXPECT_FALSE(seen.add(kTurbidNoId));
        }
    }
}

}  // namespace
}  // namespace vorn
