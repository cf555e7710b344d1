// Makes one allocation of the core_tests binary fail: the next one of at
// least the armed size throws std::bad_alloc, then the hook disarms itself.
#pragma once

#include <cstddef>

namespace vorn::test {

// False where the address sanitizer owns the allocator.
bool allocation_failure_hook_available();
// 0 disarms.
void fail_next_allocation_from(std::size_t bytes);

}  // namespace vorn::test
