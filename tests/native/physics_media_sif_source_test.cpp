// Fluorescence source of a region instance at a leaf collision: every grid
// cell and orientation bin is reached from a point or normal inside it (and
// only from there), both faces of a leaf share a bin, points outside the
// bounds take the nearest cell, and the tables combine as a joint table with
// its sunlit correction or as spatial and orientation variations around the
// base spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "core/physics/instance_sif_source.h"

using namespace vorn::physics;

TEST(InstanceSifSource, EveryCellIsFoundFromItsOwnPoints) {
    const Vec3 lo{-2.0f, 1.0f, 0.0f}, hi{4.0f, 3.0f, 10.0f};
    const int nx = 3, ny = 4, nz = 2;
    std::set<int32_t> seen;
    for (int iz = 0; iz < nz; ++iz) {
        for (int iy = 0; iy < ny; ++iy) {
            for (int ix = 0; ix < nx; ++ix) {
                // Points near the cell's corners and centre all land in it.
                for (float f : {0.01f, 0.5f, 0.99f}) {
                    const Vec3 p{lo.x + (ix + f) * (hi.x - lo.x) / nx, lo.y + (iy + f) * (hi.y - lo.y) / ny,
                                 lo.z + (iz + f) * (hi.z - lo.z) / nz};
                    const int32_t cell = sif_spatial_cell(p, lo, hi, nx, ny, nz);
                    ASSERT_EQ(cell, (iz * ny + iy) * nx + ix);
                    seen.insert(cell);
                }
            }
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(nx * ny * nz));
    // Outside the bounds: the nearest cell; a flat extent is one cell; no grid, no cell.
    EXPECT_EQ(sif_spatial_cell({-100.0f, 100.0f, 5.5f}, lo, hi, nx, ny, nz), (1 * ny + 3) * nx + 0);
    EXPECT_EQ(sif_spatial_cell({NAN, 1.5f, 1.0f}, lo, hi, nx, ny, nz), (0 * ny + 1) * nx + 0);  // NaN: first column
    EXPECT_EQ(sif_spatial_cell({1.0f, 2.0f, 0.0f}, {1, 1, 0}, {1, 3, 10}, 5, 1, 1), 0);
    EXPECT_EQ(sif_spatial_cell({0, 0, 0}, lo, hi, 0, 1, 1), -1);
}

TEST(InstanceSifSource, EveryOrientationBinIsFoundFromItsOwnNormals) {
    const int tb = 3, pb = 8;
    std::set<int32_t> seen;
    for (int it = 0; it < tb; ++it) {
        for (int ip = 0; ip < pb; ++ip) {
            const float theta = (it + 0.5f) * 0.5f * kPi / tb;
            const float phi = (ip + 0.5f) * 2.0f * kPi / pb;
            const Vec3 n{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
            const int32_t bin = sif_orientation_bin(n, tb, pb);
            ASSERT_EQ(bin, it * pb + ip);
            // The other face of the same leaf falls into the same bin.
            ASSERT_EQ(sif_orientation_bin(-n, tb, pb), bin);
            seen.insert(bin);
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(tb * pb));
    // A vertical leaf at the horizon and azimuth just below 2 pi stays in the last bins.
    EXPECT_EQ(sif_orientation_bin({std::cos(-1e-4f), std::sin(-1e-4f), 0.0f}, tb, pb), (tb - 1) * pb + pb - 1);
    EXPECT_EQ(sif_orientation_bin({0, 0, 1}, 0, pb), -1);
}

TEST(InstanceSifSource, TablesCombineAroundTheBaseSpectrum) {
    // Two rows (bands of one instance), two cells, 1 x 2 orientation bins.
    const std::vector<float> spatial = {1.0f, 3.0f, 10.0f, 30.0f};
    const std::vector<float> orientation = {2.5f, 1.5f, 20.0f, 25.0f};
    InstanceSifTables t{{spatial.data(), 4}, {orientation.data(), 4}, {nullptr, 0}, {nullptr, 0}, 2, 1, 2};
    // A source varying in space and orientation around base 2: the variations add.
    EXPECT_FLOAT_EQ(instance_sif_source(t, 2.0f, 0, 1, 0, 0.0f), 3.0f + 2.5f - 2.0f);
    // A source that only varies in space (orientation spectra equal to base) is the spatial one.
    EXPECT_FLOAT_EQ(instance_sif_source(t, 20.0f, 1, 0, 0, 0.0f), 10.0f);
    // Never negative; unknown cell or orientation falls back to the base.
    EXPECT_FLOAT_EQ(instance_sif_source(t, 9.0f, 0, 0, 1, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(instance_sif_source(t, 7.0f, 0, -1, 1, 0.0f), 7.0f);
    EXPECT_FLOAT_EQ(instance_sif_source(t, 7.0f, 0, 1, -1, 0.0f), 7.0f);
    // A row beyond the tables counts their missing parts as 0.
    EXPECT_FLOAT_EQ(instance_sif_source(t, 1.0f, 5, 0, 0, 0.0f), 0.0f);

    // Joint table: one value per (row, cell, bin), with a sunlit correction.
    const std::vector<float> joint = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<float> direct = {0.5f, 0.5f, 0.5f, -10.0f};
    t.joint = {joint.data(), 8};
    t.direct_joint = {direct.data(), 4};
    EXPECT_FLOAT_EQ(instance_sif_source(t, 0.0f, 0, 1, 1, 0.0f), 4.0f);
    EXPECT_FLOAT_EQ(instance_sif_source(t, 0.0f, 0, 0, 1, 0.4f), 2.0f + 0.4f * 0.5f);
    EXPECT_FLOAT_EQ(instance_sif_source(t, 0.0f, 0, 1, 1, 1.0f), 0.0f);      // clipped at 0
    EXPECT_FLOAT_EQ(instance_sif_source(t, 0.0f, 1, 1, 1, 1.0f), 8.0f);      // no correction held there
    EXPECT_FLOAT_EQ(instance_sif_source(t, 6.5f, 3, 1, 1, 1.0f), 6.5f);      // beyond the joint table: base
}
