// The shared exception-message helper: the expected type gives its message,
// a normal return gives "", and any other exception fails the test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/native/test_support.h"

namespace {

using vorn::test::message_of;

TEST(TestSupport, MessageOfReturnsTheExpectedMessageOrNothing) {
    EXPECT_EQ(message_of([] {}), "");
    EXPECT_EQ(message_of<std::invalid_argument>([] { throw std::invalid_argument("bad size"); }), "bad size");
    // The base class catches what derives from it.
    EXPECT_EQ(message_of<std::logic_error>([] { throw std::out_of_range("index 3"); }), "index 3");
    EXPECT_EQ(message_of([] { throw std::runtime_error("device lost"); }), "device lost");
}

TEST(TestSupport, MessageOfFailsOnAnotherExceptionType) {
    EXPECT_NONFATAL_FAILURE(
        {
            const std::string m = message_of<std::invalid_argument>([] { throw std::out_of_range("index 3"); });
            EXPECT_NE(m, "index 3");
        },
        "unexpected exception type: index 3");
    EXPECT_NONFATAL_FAILURE(message_of<std::runtime_error>([] { throw 7; }), "unexpected non-standard exception");
}

}  // namespace

TEST(TestSupport, ChiSquareAcceptsExactCountsAndRejectsAShiftedSampler) {
    using vorn::test::chi_square;
    // Counts equal to their expectations fit perfectly; thin tail bins are pooled.
    const std::vector<double> p = {0.4, 0.3, 0.2, 0.0999, 0.0001};
    const auto exact = chi_square({4000, 3000, 2000, 999, 1}, p, 10000);
    EXPECT_NEAR(exact.statistic, 0.0, 1e-9);
    EXPECT_EQ(exact.dof, 3);
    // Moving 3 % of the draws from one bin to another is far outside the bound.
    const auto shifted = chi_square({4300, 2700, 2000, 999, 1}, p, 10000);
    EXPECT_GT(shifted.statistic, shifted.bound);
    // Draws where none can fall never fit.
    EXPECT_GT(chi_square({5, 5, 1}, {0.5, 0.5, 0.0}, 11).statistic, 1e300);
}
