// Checks that every native workflow runs on sizes, indices, offset tables and
// float buffers before it allocates or indexes. Each names the tested input;
// a failure throws std::invalid_argument with the name followed by a fixed
// suffix, and nothing is modified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace vorn {

// n + 1: the length of an offsets table over n items.
std::uint64_t checked_size_plus_one(std::uint64_t n, const char* name);

// The value must not be 0 (revisions and identifiers that must be set).
void check_non_zero(std::uint64_t value, const char* name);

// The value must fit a signed 32-bit device index.
void check_device_index(std::uint64_t value, const char* name);

// A CSR offsets table: item k covers buffer positions offsets[k] .. offsets[k+1].
void check_offsets_table(const std::uint64_t* offsets, std::uint64_t offsets_length,
                         std::uint64_t expected_length, std::uint64_t referenced_length,
                         const char* name);

// Product of the extents, refusing any overflow of 64 bits.
std::uint64_t checked_extent_product(std::initializer_list<std::uint64_t> extents, const char* name);
std::uint64_t checked_extent_product(const std::uint64_t* extents, std::size_t count, const char* name);

// Every value must be finite (zero, subnormal or normal).
void check_finite_buffer(const float* values, std::uint64_t count, const char* name);

// Every value must pass `within` (which refuses NaN); otherwise the message is
// the name, " must be ", the bound and the first value outside with its index.
void check_buffer_bound(const float* values, std::uint64_t count, bool (*within)(float), const char* name,
                        const char* bound);

}  // namespace vorn
