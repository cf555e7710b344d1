/*
 * Reads a positive depth from the environment and falls back to the caller's value when the text
 * gives none.
 */
#include "core/capabilities/max_depth_override.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace vorn {

int parse_max_depth_override(const char* text) {
    if (text == nullptr) return 0;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject valid text.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value <= 0 || value > INT_MAX) return 0;
    return static_cast<int>(value);
}

int apply_max_depth_override(int max_depth, const char* label) {
    const int value = parse_max_depth_override(std::getenv("VORN_MAX_DEPTH"));
    if (value <= 0) return max_depth;
    std::printf("%s VORN_MAX_DEPTH=%d\n", label, value);
    std::fflush(stdout);
    return value;
}

}  // namespace vorn
