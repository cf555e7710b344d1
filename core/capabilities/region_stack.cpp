#include "core/capabilities/region_stack.h"

namespace vorn {

std::vector<RegionTransition> region_stack_transitions(const std::vector<RegionCrossing>& crossings) {
    RegionCrossing stack[kRegionStackCapacity] = {};
    int depth = 0;
    std::vector<RegionTransition> out;
    out.reserve(crossings.size());
    for (const RegionCrossing& c : crossings) {
        int found = -1;
        for (int i = 0; i < depth; ++i) {
            if (stack[i].region_id == c.region_id) {
                found = i;
                break;
            }
        }
        if (found >= 0) {
            const float stored = stack[found].value;
            for (int i = found; i + 1 < depth; ++i) stack[i] = stack[i + 1];
            --depth;
            out.push_back({kRegionLeft, found, depth, stored});
        } else if (depth < kRegionStackCapacity) {
            stack[depth] = c;
            out.push_back({kRegionEntered, depth, depth + 1, c.value});
            ++depth;
        } else {
            out.push_back({kRegionRejected, -1, kRegionStackCapacity, 0.0f});
        }
    }
    return out;
}

}  // namespace vorn
