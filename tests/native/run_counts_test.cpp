// Checked count arithmetic: products and sums up to the largest count pass,
// one past it is refused with a message naming what was counted, and batch
// loops over counts near the largest one neither overflow nor lose a batch.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/capabilities/run_counts.h"
#include "tests/native/test_support.h"

namespace {

using vorn::batch_count;
using vorn::batch_end;
using vorn::count_product;
using vorn::count_sum;
using vorn::test::message_of;

// Tests the count helpers at the exact edge of the 64-bit and 32-bit ranges, where ordinary
// arithmetic would overflow. Products and sums take an optional smaller limit, and a refusal
// reports the label, both operands and the limit. The batch helpers are checked one by one and
// then together in a loop, where the end of one batch is the start of the next.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

TEST(RunCounts, ProductsAndSumsAreRefusedPastTheirLimit) {
    // A zero factor must not end up as a divisor in the limit check.
    EXPECT_EQ(count_product(0, kMax, "a x b"), 0);
    // 3037000499 is the largest integer whose square fits in 64 bits; the square of the next one
    // is 9223372037000250000, which is too large.
    EXPECT_EQ(count_product(3037000499, 3037000499, "a x b"), 9223372030926249001);
    EXPECT_EQ(count_product(kMax, 1, "a x b"), kMax);
    EXPECT_EQ(message_of<std::overflow_error>([] { count_product(3037000500, 3037000500, "spp x sensor pixels"); }),
              "spp x sensor pixels (3037000500 x 3037000500) exceeds 9223372036854775807, the most the run can count");
    // kMax / 2 + 1 is 2^62, and doubling it gives 2^63, exactly one past the limit.
    EXPECT_EQ(message_of<std::overflow_error>([] { count_product(kMax / 2 + 1, 2, "n"); }),
              "n (4611686018427387904 x 2) exceeds 9223372036854775807, the most the run can count");
    EXPECT_EQ(count_product(46340, 46340, "grid", kInt32Max), 2147395600);
    // 46341 squared is 2147488281, which fits easily in 64 bits, so only the limit passed in can
    // refuse it.
    EXPECT_EQ(message_of<std::overflow_error>([] { count_product(46341, 46341, "grid", kInt32Max); }),
              "grid (46341 x 46341) exceeds 2147483647, the most the run can count");

    EXPECT_EQ(count_sum(kMax - 1999, 1999, "num_photons + 1999"), kMax);
    EXPECT_EQ(message_of<std::overflow_error>([] { count_sum(kMax - 1998, 1999, "num_photons + 1999"); }),
              "num_photons + 1999 (9223372036854773809 + 1999) exceeds 9223372036854775807, the most the run can count");
    EXPECT_EQ(message_of<std::overflow_error>([] { count_sum(kInt32Max, 1, "n", kInt32Max); }),
              "n (2147483647 + 1) exceeds 2147483647, the most the run can count");
}

TEST(RunCounts, BatchesCoverEveryCountWithoutOverflow) {
    EXPECT_EQ(batch_count(0, 2000), 0);
    EXPECT_EQ(batch_count(1, 2000), 1);
    EXPECT_EQ(batch_count(4000, 2000), 2);
    EXPECT_EQ(batch_count(4001, 2000), 3);
    // The division leaves 1807 items, which need one more batch. Rounding up by first adding 1999
    // would overflow here.
    EXPECT_EQ(batch_count(kMax, 2000), kMax / 2000 + 1);
    EXPECT_EQ(batch_count(kMax, 1), kMax);
    EXPECT_EQ(batch_end(0, 16, 40), 16);
    EXPECT_EQ(batch_end(32, 16, 40), 40);
    // Start plus size would pass the largest count, so the end must be clamped without forming
    // that sum.
    EXPECT_EQ(batch_end(kMax - 5, 16, kMax), kMax);
    EXPECT_EQ(batch_end(kInt32Max - 15, 16, kInt32Max), kInt32Max);

    // The last batches of the largest count: each starts where the previous ended.
    std::int64_t first = (batch_count(kMax, 2000) - 3) * 2000, batches = 0, items = 0;
    // Starting three batches before the end leaves two full batches and one of 1807, or 5807
    // items. The loop stops because the last end is exactly kMax.
    for (; first < kMax; first = batch_end(first, 2000, kMax)) {
        items += batch_end(first, 2000, kMax) - first;
        ++batches;
    }
    EXPECT_EQ(batches, 3);
    EXPECT_EQ(items, 2 * 2000 + kMax % 2000);
}

}  // namespace
