// The index arithmetic of Turbid field octrees, shared by the host build and
// lookups and by the transport's collision sources: Morton paths inside an
// owner's box, the 4 x 8 leaf-orientation bins and their centre directions,
// and cell centres. All in double precision, so that every caller puts a
// point or a normal into the same cell and bin.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/constants.h"
#include "core/physics/hd.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

inline constexpr int kTurbidOrientationThetaBins = 4;
inline constexpr int kTurbidOrientationPhiBins = 8;
inline constexpr int kTurbidOrientationBins = kTurbidOrientationThetaBins * kTurbidOrientationPhiBins;
// A root has depth 0; the Morton code quantises each axis to 10 bits.
inline constexpr uint32_t kTurbidFieldMaxDepth = 10;

// The octant path of the cell at depth `levels` containing p, in the box
// [lo, hi]: three bits per level, the first level in the most significant
// digit, a digit being x | y << 1 | z << 2 (1 for the upper half). A point
// outside the box is clamped into it; a flat axis counts as its lower half.
VORN_HD inline uint64_t turbid_field_morton_code(const float p[3], const float lo[3], const float hi[3],
                                                 uint32_t levels) {
    // The largest double below 1, so that the upper face lands in the last cell.
    const double below_one = 0.99999999999999988898;
    uint32_t q[3];
    for (int a = 0; a < 3; ++a) {
        const double extent = static_cast<double>(hi[a]) - static_cast<double>(lo[a]);
        double t = extent > 0.0 ? (static_cast<double>(p[a]) - static_cast<double>(lo[a])) / extent : 0.0;
        t = fmin(t, below_one);
        t = fmax(t, 0.0);
        q[a] = static_cast<uint32_t>(t * 1024.0);
    }
    uint64_t code = 0;
    for (uint32_t i = 0; i < levels; ++i) {
        const uint32_t s = 9 - i;
        const uint64_t digit = (((q[2] >> s) & 1u) << 2) | (((q[1] >> s) & 1u) << 1) | ((q[0] >> s) & 1u);
        code = (code << 3) | digit;
    }
    return code;
}

// The orientation bin (0 to 31) of a leaf normal: a normal and its opposite
// share the bin of the one pointing up (z >= 0); zenith in four bins of
// 22.5 degrees, azimuth in eight of 45 degrees; bin = zenith * 8 + azimuth.
// -1 for a zero (or NaN) normal.
VORN_HD inline int32_t turbid_orientation_bin(double x, double y, double z) {
    if (z < 0.0) {
        x = -x;
        y = -y;
        z = -z;
    }
    const double r = sqrt(x * x + y * y + z * z);
    if (!(r > 0.0)) return -1;
    const double theta = acos(fmax(fmin(z / r, 1.0), 0.0));
    double phi = atan2(y, x);
    if (phi < 0.0) phi += 2.0 * kPiDouble;
    const int32_t zenith = static_cast<int32_t>(fmin(trunc(theta / (0.5 * kPiDouble) * 4.0), 3.0));
    const int32_t azimuth = static_cast<int32_t>(fmin(trunc(phi / (2.0 * kPiDouble) * 8.0), 7.0));
    return zenith * kTurbidOrientationPhiBins + azimuth;
}

// The unit direction at the centre of bin b (upper hemisphere).
VORN_HD inline Vec3d turbid_orientation_bin_centre(int32_t b) {
    const double theta = (static_cast<double>(b / kTurbidOrientationPhiBins) + 0.5) * kPiDouble / 8.0;
    const double phi = (static_cast<double>(b % kTurbidOrientationPhiBins) + 0.5) * kPiDouble / 4.0;
    return {cos(phi) * sin(theta), sin(phi) * sin(theta), cos(theta)};
}

// The centre of the cell with octant path `path` at `depth` in the box [lo, hi].
VORN_HD inline Vec3d turbid_field_cell_centre(uint64_t path, uint32_t depth, const float lo[3], const float hi[3]) {
    uint64_t index[3] = {0, 0, 0};
    for (uint32_t level = 0; level < depth; ++level) {
        const uint64_t digit = (path >> (3 * (depth - 1 - level))) & 7u;
        for (int a = 0; a < 3; ++a) index[a] = (index[a] << 1) | ((digit >> a) & 1u);
    }
    double c[3];
    const double cells = static_cast<double>(uint64_t{1} << depth);
    for (int a = 0; a < 3; ++a) {
        c[a] = static_cast<double>(lo[a]) +
               (static_cast<double>(index[a]) + 0.5) / cells * (static_cast<double>(hi[a]) - static_cast<double>(lo[a]));
    }
    return {c[0], c[1], c[2]};
}

}  // namespace vorn::physics
