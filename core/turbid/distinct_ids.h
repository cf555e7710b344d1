// The check that the stable ids of a Turbid sample pool or state are
// distinct, run at every use of one over its millions of samples. One
// open-addressed table, made and freed at once: a node set of that many ids
// takes as long to free as to fill, and its free cannot look for Ctrl-C.
#pragma once

#include <cstdint>
#include <vector>

#include "core/physics/splitmix64.h"
#include "core/turbid/description.h"

namespace vorn {

class DistinctIds {
public:
    // Room for `count` ids, the table at most two thirds full.
    explicit DistinctIds(std::uint64_t count) {
        std::uint64_t size = 16;
        while (size < count + count / 2) size <<= 1;
        slots_.assign(static_cast<std::size_t>(size), kTurbidNoId);
        mask_ = size - 1;
    }

    // False when `id` is the missing id (kTurbidNoId) or was added before.
    bool add(std::uint64_t id) {
        if (id == kTurbidNoId) return false;
        // Mixed, ids made of small counters or packed fields spread over the table.
        for (std::uint64_t i = physics::splitmix64_mix(id) & mask_;; i = (i + 1) & mask_) {
            if (slots_[i] == id) return false;
            if (slots_[i] == kTurbidNoId) {
                slots_[i] = id;
                return true;
            }
        }
    }

private:
    std::vector<std::uint64_t> slots_;
    std::uint64_t mask_ = 0;
};

}  // namespace vorn
