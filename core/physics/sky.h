// Sky radiance models: a tabulated directional sky and a parametric sky
// normalised to its zenith radiance.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/shading_frame.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

// A directional sky table holds, per band, 16 zenith rows (0 to 90 degrees in
// steps of 6) of 32 azimuth columns (steps of 11.25 degrees from -y towards +x).
inline constexpr int kSkyTableRows = 16;
inline constexpr int kSkyTableColumns = 32;
inline constexpr int kSkyTableValuesPerBand = kSkyTableRows * kSkyTableColumns;
inline constexpr int kParametricSkyValuesPerBand = 10;

// The cell and interpolation of a tabulated sky, shared with the shaders.
#include "core/physics/subset/sky_table.glsl"

// Azimuth of a direction measured from -y towards +x, in [0, 2 pi).
VORN_HD inline float sky_azimuth(Vec3 d) { return sky_azimuth_of(d.x, d.y); }

// Radiance of a tabulated sky for a unit direction d in band b; the table of
// band b starts at values[base + 512 b]. 0 below the horizon or without a table.
VORN_HD inline float sky_table_radiance(const float* values, int64_t base, Vec3 d, int32_t band) {
    if (base < 0 || d.z <= 0.0f) return 0.0f;
    const SkyTableCell cell = sky_table_cell(d.x, d.y, d.z);
    const float* t = values + base + static_cast<int64_t>(kSkyTableValuesPerBand) * band;
    const float* r0 = t + kSkyTableColumns * cell.row;
    const float* r1 = r0 + kSkyTableColumns;
    return sky_table_blend(r0[cell.column], r0[cell.next_column], r1[cell.column], r1[cell.next_column], cell);
}

// The parametric sky, shared with the shaders.
#include "core/physics/subset/parametric_sky.glsl"

// Shape of the parametric sky for the scattering angle gamma and view cosine mu.
VORN_HD inline float parametric_sky_shape(const float* p, float gamma, float mu) {
    return parametric_sky_shape_of(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], gamma, mu);
}

// Radiance of the parametric sky (parameters A..I and zenith radiance L at
// values[base + 10 b]) seen along the unit view direction v, for the sun s.
VORN_HD inline float parametric_sky_radiance(const float* values, int64_t base, Vec3 sun, Vec3 view, int32_t band) {
    const float* p = values + base + static_cast<int64_t>(kParametricSkyValuesPerBand) * band;
    return parametric_sky_value(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], dot(sun, view), sun.z,
                                view.z);
}

}  // namespace vorn::physics
