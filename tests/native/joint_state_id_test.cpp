// The joint state identifier rule every module's counter follows: values in
// order, never 0 or all ones, and an exhausted counter stays exhausted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "core/processes/joint_publication.h"
#include "tests/native/test_support.h"

namespace {

using namespace vorn;
using vorn::test::message_of;

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

TEST(JointStateIds, HandsOutInOrderUpToTheLastAndNeverWraps) {
    std::atomic<std::uint64_t> counter{kAllOnes - 3};
    EXPECT_EQ(next_joint_state_id(counter), kAllOnes - 3);
    EXPECT_EQ(next_joint_state_id(counter), kAllOnes - 2);
    EXPECT_EQ(next_joint_state_id(counter), kAllOnes - 1);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(message_of<std::overflow_error>([&] { next_joint_state_id(counter); }),
                  "joint state identifier space exhausted");
        EXPECT_EQ(counter.load(), kAllOnes);
    }
    std::atomic<std::uint64_t> zero{0};
    EXPECT_THROW(next_joint_state_id(zero), std::overflow_error);
    EXPECT_EQ(zero.load(), 0u);
}

}  // namespace
