// The memory a call may ask for. Requests whose sizes each pass the index
// checks can still add up to more memory than the machine has; zero-filled
// result vectors then touch their pages and the system may kill the process
// instead of the allocation failing. Such calls compute what they need first
// and are refused with this error (MemoryError in Python) before allocating.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>

namespace vorn {

class MemoryLimitExceeded : public std::bad_alloc {
public:
    explicit MemoryLimitExceeded(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.what(); }

private:
    std::runtime_error message_;  // copies without throwing
};

// The product or sum of sizes, or the largest 64-bit value when it would not
// fit: a size too large to count is larger than any machine's memory.
std::uint64_t saturating_product(std::initializer_list<std::uint64_t> factors);
std::uint64_t saturating_sum(std::initializer_list<std::uint64_t> terms);

// Physical memory of the machine in bytes; 0 when the system does not say.
std::uint64_t physical_memory_bytes();

// Throws MemoryLimitExceeded "<what> needs N bytes of memory but the machine
// has M bytes of physical memory" when needed > available; an available
// figure of 0 (unknown) refuses nothing.
void check_memory_limit(std::uint64_t needed, std::uint64_t available, const char* what);

}  // namespace vorn
