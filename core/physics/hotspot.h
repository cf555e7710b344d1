// Hotspot correction of the sun transmittance seen from a camera path in
// leaf media. Inside a canopy the path towards the sun and the path back to
// the camera run through the same leaves for a while: looking along the sun
// (backscatter) a point the camera sees is sunlit, and the correlation fades
// as the two directions separate by more than a leaf's size allows.
#pragma once

#include <math.h>

#include "core/physics/hd.h"
#include "core/physics/medium_free_path.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

// The formulas, shared with the shaders.
#include "core/physics/subset/hotspot.glsl"

// As hotspot_sun_transmittance_of, for n (at most the overlap limit) regions in an array.
VORN_HD inline float hotspot_sun_transmittance(float tau, bool blocked, const HotspotRegion* regions, int n, Vec3 s,
                                               Vec3 v) {
    HotspotRegions list;
    list.count = n < kMaxOverlappingMedia ? n : kMaxOverlappingMedia;
    for (int i = 0; i < list.count; ++i) list.region[i] = regions[i];
    return hotspot_sun_transmittance_of(tau, blocked, list, s, v);
}

}  // namespace vorn::physics
