// Fluorescence source of a vegetation region instance at a leaf collision,
// from spectra tabulated per instance over a spatial grid of the instance's
// bounds and over the leaf-normal orientation (zenith x azimuth bins): the
// joint table when there is one (with a sunlit correction scaled by how much
// more sun the hotspot lets through), else the spatial and orientation
// tables combined around the instance's base spectrum.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/constants.h"
#include "core/physics/hd.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

VORN_HD inline int32_t sif_grid_index(float position, float lo, float hi, int32_t cells) {
    const float f = (position - lo) / fmaxf(hi - lo, 1e-8f) * static_cast<float>(cells);
    return static_cast<int32_t>(fminf(fmaxf(f, 0.0f), static_cast<float>(cells - 1)));
}

// Spatial cell of point p in the nx x ny x nz grid over [lo, hi]; a point
// outside the bounds takes the nearest cell. -1 for an empty grid.
VORN_HD inline int32_t sif_spatial_cell(Vec3 p, Vec3 lo, Vec3 hi, int32_t nx, int32_t ny, int32_t nz) {
    if (nx <= 0 || ny <= 0 || nz <= 0) return -1;
    const int32_t ix = sif_grid_index(p.x, lo.x, hi.x, nx);
    const int32_t iy = sif_grid_index(p.y, lo.y, hi.y, ny);
    const int32_t iz = sif_grid_index(p.z, lo.z, hi.z, nz);
    return (iz * ny + iy) * nx + ix;
}

#include "core/physics/subset/sif_orientation.glsl"

// A table with its length; absent when data is null.
struct SifTable {
    const float* data;
    int64_t size;

    VORN_HD bool present() const { return data != nullptr; }
    VORN_HD bool holds(int64_t i) const { return data != nullptr && i >= 0 && i < size; }
    VORN_HD float at_or(int64_t i, float fallback) const { return holds(i) ? data[i] : fallback; }
};

struct InstanceSifTables {
    SifTable spatial, orientation, joint, direct_joint;
    int32_t spatial_cell_stride;
    int32_t theta_bins, phi_bins;
};

// Source for row r (band b of instance n: r = b x instances + n) at a known
// cell and orientation (-1 when unknown: then the base spectrum). `sunlit_gain`
// is the extra sun transmittance the hotspot gives the collision (0 when it
// was not computed).
VORN_HD inline float instance_sif_source(const InstanceSifTables& t, float base, int64_t r, int32_t cell,
                                         int32_t orientation, float sunlit_gain) {
    if (cell < 0 || orientation < 0) return base;
    const int64_t bins = static_cast<int64_t>(t.theta_bins) * t.phi_bins;
    if (t.joint.present()) {
        const int64_t j = (r * t.spatial_cell_stride + cell) * bins + orientation;
        float value = t.joint.at_or(j, base);
        if (t.direct_joint.holds(j)) value = fmaxf(0.0f, value + sunlit_gain * t.direct_joint.data[j]);
        return value;
    }
    const float spatial = t.spatial.at_or(r * t.spatial_cell_stride + cell, 0.0f);
    const float oriented = t.orientation.at_or(r * bins + orientation, 0.0f);
    return fmaxf(0.0f, spatial + oriented - base);
}

}  // namespace vorn::physics
