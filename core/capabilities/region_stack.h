// Replays medium-boundary crossings through the nested-region stack that a
// path keeps while it travels through overlapping media.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn {

// Regions a path can be inside at once.
constexpr int kRegionStackCapacity = 8;

struct RegionCrossing {
    std::int32_t tag;
    std::int32_t region_id;
    float value;
};

enum RegionAction : std::int32_t { kRegionEntered = 0, kRegionLeft = 1, kRegionRejected = 2 };

struct RegionTransition {
    std::int32_t action;
    std::int32_t slot;   // stack index entered or left, -1 when rejected
    std::int32_t depth;  // depth after the crossing
    float value;         // value recorded at entry (0 when rejected)
};

// Crossing a region's boundary enters it when it is not on the stack and
// leaves it when it is; a full stack rejects a new region.
std::vector<RegionTransition> region_stack_transitions(const std::vector<RegionCrossing>& crossings);

}  // namespace vorn
