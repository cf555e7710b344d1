// Free paths through overlapping optical media and the choice of the medium
// that owns a collision. Each medium contributes its extinction coefficient
// along the ray; where up to eight overlap the extinctions add, the distance
// to the next collision is exponential in their sum (Beer's law), and the
// collision belongs to medium k with probability sigma_k / sum.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

// The overlap limit, the medium that owns a collision, the free paths (and
// whether one ends inside a segment) and the hero band, shared with the
// shaders.
#include "core/physics/subset/medium_free_path.glsl"

// Position in the list of the medium that owns a collision: u picks a share
// of the summed extinction `total`. -1 for an empty list or no extinction;
// the last position when rounding leaves a remainder.
VORN_HD inline int select_interacting_medium(const float* sigma, int n, float total, float u) {
    MediumExtinctions m;
    m.count = n < kMaxOverlappingMedia ? n : kMaxOverlappingMedia;
    for (int k = 0; k < m.count; ++k) m.sigma[k] = sigma[k];
    return select_interacting_medium_of(m, total, u);
}

struct MediumFreePath {
    float distance;     // kLargestFloat when the media do not extinguish
    float sigma_total;  // summed extinction along the ray
    int32_t position;   // list position of the interacting medium, -1 when none
};

// Free path over the n listed media from u_path (media_free_path), and the
// interacting medium from u_choice. A list longer than the overlap limit
// gives no collision.
VORN_HD inline MediumFreePath sample_medium_free_path(const float* sigma, int n, float u_path, float u_choice) {
    MediumFreePath out{kLargestFloat, 0.0f, -1};
    if (n < 1 || n > kMaxOverlappingMedia) return out;
    float total = 0.0f;
    for (int k = 0; k < n; ++k) total += sigma[k];
    out.sigma_total = total;
    if (!(total > 0.0f)) return out;
    out.distance = media_free_path(total, u_path);
    out.position = select_interacting_medium(sigma, n, total, u_choice);
    return out;
}

}  // namespace vorn::physics
