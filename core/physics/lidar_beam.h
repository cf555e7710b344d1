// The footprint of a diverging laser beam, represented by a fixed grid of
// beam samples over the unit disc: where the grid points lie, what each one
// weighs and which direction it travels. A beam sample at the rim of the
// footprint carries 0.368 (about 1/e) of the central irradiance.
#pragma once

#include <math.h>

#include <cstdint>

#include "core/physics/hd.h"
#include "core/physics/lidar_echo.h"

namespace vorn::physics {

// Coordinate of grid line i (0 .. n) of an n-step grid over [-1, 1]; n >= 1.
VORN_HD inline float lidar_beam_grid_coordinate(std::int32_t i, std::int32_t n) {
    return (static_cast<float>(i) * 2.0f) / static_cast<float>(n) - 1.0f;
}

// A grid point belongs to the footprint when it lies in the unit disc, with a
// small tolerance so that points on the rim are kept.
VORN_HD inline bool lidar_beam_offset_in_footprint(float r2) { return r2 <= 1.0001f; }

// Unnormalised weight of a beam sample at squared radius r2 of the footprint:
// a Gaussian profile exp(-r2 / (2 s^2)) with s chosen so that the rim (r2 = 1)
// gets 0.368.
VORN_HD inline float lidar_beam_sample_weight(float r2) {
    return expf((r2 * -0.5f) / (-0.5f / logf(0.368f)));
}

// The direction of a beam sample, lidar_beam_sample_direction, is shared
// with the shaders (core/physics/subset/lidar_echo.glsl).

}  // namespace vorn::physics
