#include "core/capabilities/region_stack.h"

#include "core/physics/active_medium_list.h"

namespace vorn {

static_assert(kRegionStackCapacity == physics::kMaxOverlappingMedia);
static_assert(static_cast<int>(kRegionEntered) == physics::kMediumEntered &&
              static_cast<int>(kRegionLeft) == physics::kMediumLeft &&
              static_cast<int>(kRegionRejected) == physics::kMediumRejected);

std::vector<RegionTransition> region_stack_transitions(const std::vector<RegionCrossing>& crossings) {
    // The stack is the list of regions a path keeps; the tag plays the medium.
    physics::ActiveMediumList stack;
    std::vector<RegionTransition> out;
    out.reserve(crossings.size());
    for (const RegionCrossing& c : crossings) {
        const physics::MediumToggle t = physics::toggle_medium_region(stack, c.tag, c.region_id, c.value);
        out.push_back({t.action, t.slot, stack.count, t.value});
    }
    return out;
}

}  // namespace vorn
