/*
 * Guards sizes, offset tables and float buffers by throwing on the first violation found. The size
 * checks do their comparison before the arithmetic that could wrap, and the buffer scans pass each
 * accepted index to the interrupt check so that long scans can be interrupted.
 */
#include "core/capabilities/input_checks.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/runtime/host_interpreter.h"

namespace vorn {
namespace {

[[noreturn]] void fail(const char* name, const char* suffix) {
    throw std::invalid_argument(std::string(name ? name : "") + suffix);
}

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::uint64_t checked_size_plus_one(std::uint64_t n, const char* name) {
    if (n == kAllOnes) fail(name, " size overflows size_t");
    return n + 1;
}

void check_non_zero(std::uint64_t value, const char* name) {
    if (value == 0) fail(name, " must be non-zero");
}

void check_device_index(std::uint64_t value, const char* name) {
    // 2147483647 is the largest value accepted.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        fail(name, " exceeds native device indexing");
    }
}

void check_offsets_table(const std::uint64_t* offsets, std::uint64_t offsets_length,
                         std::uint64_t expected_length, std::uint64_t referenced_length,
                         const char* name) {
    // The length is compared first so that reading the last entry below stays within the table. A
    // table expected to be empty passes without its pointer being looked at.
    if (offsets_length != expected_length) fail(name, " buffer length mismatch");
    if (expected_length == 0) return;
    if (offsets == nullptr) fail(name, " buffer length mismatch");
    if (offsets[0] != 0 || offsets[expected_length - 1] != referenced_length) {
        fail(name, " offsets must span the referenced buffer");
    }
    // Equal neighbours are allowed and mean an empty item: {0, 3, 3, 5} over 5 entries passes,
    // while {0, 4, 3, 5} fails at k = 2.
    for (std::uint64_t k = 1; k < expected_length; ++k) {
        if (offsets[k] < offsets[k - 1] || offsets[k] > referenced_length) {
            fail(name, " offsets are non-monotonic or out of range");
        }
    }
}

std::uint64_t checked_extent_product(const std::uint64_t* extents, std::size_t count, const char* name) {
    std::uint64_t product = 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t a = extents[i];
        // Dividing the maximum tests for overflow without multiplying; a zero extent skips the
        // division. Order matters: {0, 2^40, 2^40} returns 0, but {2^40, 2^40, 0} throws at the
        // second extent. No extents at all give 1.
        if (a != 0 && kAllOnes / a < product) fail(name, " size overflows size_t");
        product *= a;
    }
    return product;
}

std::uint64_t checked_extent_product(std::initializer_list<std::uint64_t> extents, const char* name) {
    return checked_extent_product(extents.begin(), extents.size(), name);
}

void check_finite_buffer(const float* values, std::uint64_t count, const char* name) {
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) fail(name, " contains a non-finite value");
        runtime::check_interrupt_in_scan(i);
    }
}

void check_buffer_bound(const float* values, std::uint64_t count, bool (*within)(float), const char* name,
                        const char* bound) {
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!within(values[i])) {
            // Unlike in fail(), a null name is not replaced here, so the caller must pass one.
            throw std::invalid_argument(std::string(name) + " must be " + bound + "; value " +
                                        std::to_string(values[i]) + " at index " + std::to_string(i));
        }
        runtime::check_interrupt_in_scan(i);
    }
}

}  // namespace vorn
