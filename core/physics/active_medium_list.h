// The media regions that contain a path's current point (a fixed list of at
// most eight (medium, key) entries), and what the C++ paths alone do with it:
// merging two lists.
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/medium_free_path.h"
#include "core/physics/subset.h"

namespace vorn::physics {

// The list, its lookup, appending and toggling, shared with the shaders.
#include "core/physics/subset/active_medium_list.glsl"

// As toggle_medium_region with the value 0 on entry.
VORN_HD inline MediumToggle toggle_medium_region(ActiveMediumList& list, int32_t medium, int32_t key) {
    return toggle_medium_region(list, medium, key, 0.0f);
}

// Appends every entry of `from` whose key `into` does not hold yet (value 0).
// False when one does not fit; the entries that fitted stay appended.
VORN_HD inline bool merge_active_media(ActiveMediumList& into, const ActiveMediumList& from) {
    for (int j = 0; j < from.count; ++j) {
        if (find_active_medium(into, from.instance[j]) >= 0) continue;
        if (!append_active_medium(into, from.medium[j], from.instance[j])) return false;
    }
    return true;
}

}  // namespace vorn::physics
