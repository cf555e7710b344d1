// Homogeneous media (fog, water, smoke) as transport reads them from the
// flat spectral table: four blocks of B values at the medium's offset o
// (absorption at o + b, scattering at o + B + b, asymmetry at o + 2B + b and
// the thermal source, absorption times Planck radiance, at o + 3B + b), and
// the radiance a purely absorbing and emitting segment adds and lets through.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

inline constexpr int32_t kHomogeneousBlocks = 4;

struct HomogeneousBand {
    float absorption;  // per unit length
    float scattering;  // per unit length
    float asymmetry;   // Henyey-Greenstein g
    float source;      // absorption times Planck radiance
};

// The four blocks of a medium with `bands` bands at `offset` lie inside a
// spectral table of `size` values. Checked once before a run, so the band
// lookups below never read past the table.
VORN_HD inline bool homogeneous_blocks_fit(int64_t offset, int32_t bands, int64_t size) {
    return offset >= 0 && bands > 0 && offset + static_cast<int64_t>(kHomogeneousBlocks) * bands <= size;
}

VORN_HD inline HomogeneousBand homogeneous_band(const float* spectral, int32_t offset, int32_t bands, int32_t b) {
    const float* block = spectral + offset + b;
    return {block[0], block[bands], block[2 * bands], block[3 * bands]};
}

// The absorbing and emitting segment, shared with the shaders.
#include "core/physics/subset/homogeneous_medium.glsl"

}  // namespace vorn::physics
