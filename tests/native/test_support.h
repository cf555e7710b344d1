// Small helpers shared by the native tests.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>

namespace vorn::test {

// The message of the E that f() throws, or "" when it returns normally. Any
// other exception is a test failure (reported here so the rest of the test
// still runs) and yields a message no expectation will match.
template <class E = std::exception, class F>
std::string message_of(F&& f) {
    try {
        try {
            std::forward<F>(f)();
        } catch (const E& e) {
            return e.what();
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception type: " << e.what();
        return std::string("<unexpected exception> ") + e.what();
    } catch (...) {
        ADD_FAILURE() << "unexpected non-standard exception";
        return "<unexpected non-standard exception>";
    }
    return "";
}

}  // namespace vorn::test
