// Henyey-Greenstein phase function of homogeneous media (fog, water, smoke):
// its value, the sampling of a scattered direction, and the mixture seen where
// several scattering media overlap.
#pragma once

#include <math.h>

#include "core/physics/hd.h"
#include "core/physics/medium_free_path.h"
#include "core/physics/subset.h"
#include "core/physics/shading_frame.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

// The phase function, its sampling, the mixture and the choice of the
// scattering medium, shared with the shaders.
#include "core/physics/subset/henyey_greenstein.glsl"

// The mixture over n media given as two arrays (n is at most the overlap limit).
VORN_HD inline float henyey_greenstein_mixture(const float* sigma_s, const float* g, int n, float c) {
    MediumScattering m;
    m.count = n < kMaxOverlappingMedia ? n : kMaxOverlappingMedia;
    for (int k = 0; k < m.count; ++k) m.sigma_s[k] = sigma_s[k], m.g[k] = g[k];
    return henyey_greenstein_mixture_of(m, c);
}

// The scattering medium among n media given as two arrays.
VORN_HD inline ScatteringMediumChoice choose_scattering_medium(const float* sigma_s, const float* g, int n, float u) {
    MediumScattering m;
    m.count = n < kMaxOverlappingMedia ? n : kMaxOverlappingMedia;
    for (int k = 0; k < m.count; ++k) m.sigma_s[k] = sigma_s[k], m.g[k] = g[k];
    return choose_scattering_medium_of(m, u);
}

}  // namespace vorn::physics
