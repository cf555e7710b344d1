// A read-only view of a table: pointer and count, as device code receives
// the scene's tables.
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"

namespace vorn::transport {

template <typename T>
struct TableView {
    const T* data = nullptr;
    int64_t count = 0;

    VORN_HD uint64_t size() const { return count > 0 ? static_cast<uint64_t>(count) : 0; }
    VORN_HD const T& operator[](int64_t i) const { return data[i]; }
    // The entry at i, or null outside the table.
    VORN_HD const T* at(int64_t i) const { return data != nullptr && i >= 0 && i < count ? data + i : nullptr; }
};

}  // namespace vorn::transport
