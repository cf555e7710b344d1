// Replaces the global allocation functions of the core_tests binary (kept in
// their own file, away from the code that allocates).
#include "tests/native/allocation_failure_hook.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_ALLOCATION_HOOK 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ALLOCATION_HOOK 0
#endif
#endif
#ifndef VORN_ALLOCATION_HOOK
#define VORN_ALLOCATION_HOOK 1
#endif

namespace {
std::atomic<std::size_t> g_fail_from{0};
}

namespace vorn::test {

bool allocation_failure_hook_available() { return VORN_ALLOCATION_HOOK != 0; }
void fail_next_allocation_from(std::size_t bytes) { g_fail_from = bytes; }

}  // namespace vorn::test

#if VORN_ALLOCATION_HOOK
void* operator new(std::size_t size) {
    std::size_t armed = g_fail_from.load();
    if (armed != 0 && size >= armed && g_fail_from.compare_exchange_strong(armed, 0)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
