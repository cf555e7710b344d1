/*
 * Checked 64-bit multiplication and addition that return the exact result, or throw through one
 * shared helper whose message carries both operands and the limit.
 */
#include "core/capabilities/run_counts.h"

#include <stdexcept>
#include <string>

namespace vorn {

namespace {

[[noreturn]] void refuse(const char* what, std::int64_t a, const char* op, std::int64_t b, std::int64_t limit) {
    throw std::overflow_error(std::string(what) + " (" + std::to_string(a) + op + std::to_string(b) + ") exceeds " +
                              std::to_string(limit) + ", the most the run can count");
}

}  // namespace

std::int64_t count_product(std::int64_t a, std::int64_t b, const char* what, std::int64_t limit) {
    std::int64_t product = 0;
    // The overflow test comes first because product then holds a wrapped value, which could fall
    // below limit and pass the comparison.
    if (__builtin_mul_overflow(a, b, &product) || product > limit) refuse(what, a, " x ", b, limit);
    return product;
}

std::int64_t count_sum(std::int64_t a, std::int64_t b, const char* what, std::int64_t limit) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum) || sum > limit) refuse(what, a, " + ", b, limit);
    return sum;
}

}  // namespace vorn
