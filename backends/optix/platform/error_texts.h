// A result code with its name and text, and the lookup over a table of them;
// shared by the runtime, driver and OptiX error texts.
#pragma once

#include <cstddef>

namespace vorn::optix::platform {

struct ErrorText {
    int code;
    const char* name;
    const char* text;
};

template <std::size_t N>
const ErrorText* find_error_text(const ErrorText (&table)[N], int code) {
    for (const ErrorText& e : table)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace vorn::optix::platform
