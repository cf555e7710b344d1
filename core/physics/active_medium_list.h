// The media regions that contain a path's current point (a fixed list of at
// most eight (medium, key) entries).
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

}  // namespace vorn::physics
