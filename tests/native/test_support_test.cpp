// The shared exception-message helper: the expected type gives its message,
// a normal return gives "", and any other exception fails the test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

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
