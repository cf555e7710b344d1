/*
 * Exercises the argument checks for sizes, device indices, offsets tables, extent products and
 * float buffers, mostly at the last accepted value and the first refused one. Each refusal is a
 * std::invalid_argument whose text starts with the label the caller passed in. Where message_of is
 * compared with an empty string, the call must not throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/capabilities/input_checks.h"
#include "tests/native/test_support.h"

namespace {

using vorn::test::message_of;

using vorn::check_device_index;
using vorn::check_non_zero;
using vorn::check_finite_buffer;
using vorn::check_offsets_table;
using vorn::checked_extent_product;
using vorn::checked_size_plus_one;

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

TEST(InputChecks, SizesAndIndices) {
    EXPECT_EQ(checked_size_plus_one(0, "n"), 1u);
    // Adding one to the largest 64-bit value would wrap to 0, so it is refused.
    EXPECT_EQ(message_of<std::invalid_argument>([] { checked_size_plus_one(kAllOnes, "sample owner"); }),
              "sample owner size overflows size_t");
    EXPECT_EQ(message_of<std::invalid_argument>([] { check_non_zero(1, "domain revision"); }), "");
    EXPECT_EQ(message_of<std::invalid_argument>([] { check_non_zero(0, "domain revision"); }),
              "domain revision must be non-zero");
    // 2147483647 is 2^31 - 1, the largest signed 32-bit value; the next one up is refused.
    EXPECT_EQ(message_of<std::invalid_argument>([] { check_device_index(2147483647u, "idx"); }), "");
    EXPECT_EQ(message_of<std::invalid_argument>([] { check_device_index(2147483648u, "Turbid orientation"); }),
              "Turbid orientation exceeds native device indexing");
}

TEST(InputChecks, OffsetsTables) {
    struct Case {
        std::vector<std::uint64_t> offsets;
        std::uint64_t expected_length;
        std::uint64_t referenced;
        std::string message;  // "" = passes
    };
    // A table starts at 0, never decreases and ends at the referenced size. In the first case the
    // repeated 3 is an empty range and passes. Starting at 1 or ending at 6 instead of 7 fails the
    // span rule, and three entries where four are expected fail on length. An empty table with
    // expected length 0 passes whatever the referenced size.
    const std::vector<Case> cases = {
        {{0, 3, 3, 7}, 4, 7, ""},
        {{0, 3, 2, 7}, 4, 7, "tbl offsets are non-monotonic or out of range"},
        {{0, 3, 8, 7}, 4, 7, "tbl offsets are non-monotonic or out of range"},
        {{1, 3, 7}, 3, 7, "tbl offsets must span the referenced buffer"},
        {{0, 3, 6}, 3, 7, "tbl offsets must span the referenced buffer"},
        {{0, 3, 7}, 4, 7, "tbl buffer length mismatch"},
        {{}, 0, 12345, ""},
    };
    for (const Case& c : cases) {
        // The expected texts repeat between cases, so the trace shows which table failed.
        SCOPED_TRACE(::testing::PrintToString(c.offsets));
        EXPECT_EQ(message_of<std::invalid_argument>([&] {
                      check_offsets_table(c.offsets.data(), c.offsets.size(), c.expected_length, c.referenced, "tbl");
                  }),
                  c.message);
    }
    // The count matches here, so the null pointer alone brings the length message.
    EXPECT_EQ(message_of<std::invalid_argument>([] { check_offsets_table(nullptr, 2, 2, 0, "tbl"); }),
              "tbl buffer length mismatch");
}

TEST(InputChecks, ExtentProducts) {
    // The empty product is 1.
    EXPECT_EQ(checked_extent_product({}, "e"), 1u);
    EXPECT_EQ(checked_extent_product({3, 4, 5}, "e"), 60u);
    // A zero extent gives 0 in either order, even beside the largest value, and does not count as
    // overflow.
    EXPECT_EQ(checked_extent_product({0, kAllOnes}, "e"), 0u);
    EXPECT_EQ(checked_extent_product({kAllOnes, 0}, "e"), 0u);
    EXPECT_EQ(message_of<std::invalid_argument>([] {
                  checked_extent_product({1ull << 32, 1ull << 32}, "grid");
              }),
              "grid size overflows size_t");
    // The product is 2^64 - 2^32, which still fits; 2^32 times 2^32 above is exactly 2^64 and does
    // not.
    EXPECT_EQ(checked_extent_product({1ull << 32, (1ull << 32) - 1}, "grid"), (1ull << 32) * ((1ull << 32) - 1));
}

TEST(InputChecks, FiniteBuffers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float sub = std::numeric_limits<float>::denorm_min();
    // Negative zero and subnormals of both signs are finite and must pass.
    const std::vector<float> ok = {0.0f, -0.0f, sub, -sub, 1e38f};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { check_finite_buffer(ok.data(), ok.size(), "absorbed_top"); }),
              "");
    for (float bad : {nan, inf, -inf}) {
        // The bad value sits between finite ones, so checking only the ends would miss it.
        const std::vector<float> values = {1.0f, bad, 2.0f};
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { check_finite_buffer(values.data(), values.size(), "absorbed_top"); }),
                  "absorbed_top contains a non-finite value");
    }
}

}  // namespace
