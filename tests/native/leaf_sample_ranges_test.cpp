// The leaf samples' active-medium ranges that the host runs check: the first
// bad entry decides, an offset outside the active arrays before one that
// runs backwards.
#include <gtest/gtest.h>

#include <vector>

#include "core/transport/leaf_sample_ranges.h"

using vorn::transport::ActiveRangeFault;
using vorn::transport::find_active_range_fault;
using vorn::transport::LeafSampleArrays;

namespace {

ActiveRangeFault fault_of(const std::vector<int32_t>& offsets, int32_t n_active) {
    LeafSampleArrays a;
    a.active_offsets = offsets.data();
    return find_active_range_fault(a, static_cast<int32_t>(offsets.size()) - 1, n_active);
}

}  // namespace

TEST(LeafSampleRanges, FirstFaultEntryByEntry) {
    struct Case {
        std::vector<int32_t> offsets;
        int32_t n_active;
        ActiveRangeFault::Kind kind;
        int32_t entry, value, previous;
    };
    const Case cases[] = {
        {{0, 1, 1, 3}, 3, ActiveRangeFault::kNone, 0, 0, 0},     // empty ranges are ranges
        {{0, 0}, 0, ActiveRangeFault::kNone, 0, 0, 0},           // no active entries at all
        {{-1, 0, 1}, 1, ActiveRangeFault::kOutside, 0, -1, 0},   // below the arrays
        {{0, 1, 4}, 3, ActiveRangeFault::kOutside, 2, 4, 0},     // past them
        {{0, 2, 1}, 2, ActiveRangeFault::kDecreasing, 2, 1, 2},  // backwards
        {{0, 2, 1, 9}, 2, ActiveRangeFault::kDecreasing, 2, 1, 2},  // the earlier entry decides
        {{0, 3, -1}, 2, ActiveRangeFault::kOutside, 1, 3, 0},   // outside before backwards
    };
    for (const Case& c : cases) {
        const ActiveRangeFault f = fault_of(c.offsets, c.n_active);
        EXPECT_EQ(f.kind, c.kind) << c.offsets.size();
        if (c.kind == ActiveRangeFault::kNone) continue;
        EXPECT_EQ(f.entry, c.entry);
        EXPECT_EQ(f.value, c.value);
        if (c.kind == ActiveRangeFault::kDecreasing) {
            EXPECT_EQ(f.previous, c.previous);
        }
    }
}
