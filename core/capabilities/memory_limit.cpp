/*
 * Size arithmetic that sticks at the 64-bit maximum instead of wrapping, and the check that
 * compares such a size with physical memory. A wrapped size could look small and pass; a saturated
 * one stays too large.
 */
#include "core/capabilities/memory_limit.h"

#include <unistd.h>

#include <limits>

namespace vorn {

std::uint64_t saturating_product(std::initializer_list<std::uint64_t> factors) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t product = 1;
    for (const std::uint64_t f : factors) {
        // Zero wins even after the product has saturated, and returning here also keeps the
        // division below from dividing by zero.
        if (f == 0) return 0;
        product = product > kMax / f ? kMax : product * f;
    }
    return product;
}

std::uint64_t saturating_sum(std::initializer_list<std::uint64_t> terms) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t sum = 0;
    // Compares with the room left, because sum + t itself could wrap.
    for (const std::uint64_t t : terms) sum = t > kMax - sum ? kMax : sum + t;
    return sum;
}

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

void check_memory_limit(std::uint64_t needed, std::uint64_t available, const char* what) {
    if (available == 0 || needed <= available) return;
    throw MemoryLimitExceeded(std::string(what) + " needs " + std::to_string(needed) +
                              " bytes of memory but the machine has " + std::to_string(available) +
                              " bytes of physical memory");
}

}  // namespace vorn
