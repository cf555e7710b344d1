// The table of inputs on which the host, the CUDA launch and the Vulkan
// shaders must evaluate the shared formulas alike, and the bitwise check.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/physics/conformance.h"

namespace vorn::test {

using physics::ConformanceInput;
using physics::ConformanceOutput;

inline std::vector<ConformanceInput> conformance_table() {
    const std::uint64_t seeds[] = {0u, 1u, 42u, 0x853c49e6748fea9bull, 0xffffffffffffffffull, 1000003ull * 7u + 12u};
    const std::uint64_t sequences[] = {0u, 1u, 54u, 0xda3e39cb94b95bdbull};
    // (r, rb, t, wo_z, wi_z, back face): both hemispheres, grazing and
    // degenerate cosines, both faces.
    const float bsdf[][6] = {
        {0.3f, 0.2f, 0.5f, 0.7f, 0.4f, 0},   {0.3f, 0.2f, 0.5f, 0.7f, -0.4f, 0}, {0.3f, 0.2f, 0.5f, 0.7f, 0.4f, 1},
        {0.3f, 0.2f, 0.5f, 0.0f, 0.4f, 0},   {0.3f, 0.2f, 0.5f, -0.2f, 0.9f, 0}, {1.0f, 1.0f, 0.0f, 1e-7f, 1e-7f, 0},
        {0.123456f, 0.654321f, 0.2f, 0.5f, 0.0f, 1}, {0.0f, 0.0f, 1.0f, 0.3f, -1.0f, 1},
    };
    // Sky directions (unnormalised here) inside cells, away from their edges
    // and from the zenith, where the azimuth is not defined.
    const float skies[][3] = {{0.3f, 0.4f, 0.866f}, {-0.5f, 0.2f, 0.84f}, {0.05f, -0.99f, 0.14f},
                              {0.7f, 0.6f, 0.14f},  {0.013f, 0.021f, 1.0f}, {-0.6f, -0.45f, 0.5f},
                              {0.9f, -0.2f, 0.3f},  {-0.1f, 0.8f, 0.6f}};
    // Sensors: (type, projection, width, height, fov in degrees, ortho width,
    // ortho height); every type, the four fisheye projections, a fisheye
    // wider than its image circle and an unknown type.
    const float sensors[][7] = {{0, 0, 16, 8, 0, 10, 5},   {1, 0, 64, 32, 40, 0, 0},  {3, 0, 10, 20, 30, 0, 4},
                                {4, 0, 32, 32, 120, 0, 0}, {4, 1, 32, 32, 120, 0, 0}, {4, 2, 32, 32, 120, 0, 0},
                                {4, 3, 32, 32, 120, 0, 0}, {4, 0, 32, 32, 200, 0, 0}, {6, 0, 1, 1, 20, 0, 0},
                                {2, 0, 4, 4, 30, 0, 0}};
    // Camera-to-world rotations (row-major) with a translation: looking
    // straight down, tilted, and a general rotation.
    const float poses[][12] = {{1, 0, 0, 3, 0, 1, 0, -2, 0, 0, 1, 50},
                               {1, 0, 0, 0.5f, 0, 0.8660254f, -0.5f, 7, 0, 0.5f, 0.8660254f, 20},
                               {0.36f, 0.48f, -0.8f, -4, -0.8f, 0.6f, 0, 1.5f, 0.48f, 0.64f, 0.6f, 12}};
    // Rays against the periodic cell: (origin, direction, top, sx, sy), from
    // above and beside the cell, through side walls, rising and escaping,
    // rising without a wall ahead.
    const float cells[][9] = {{35.5f, -13, 50, 0, 0, -1, 5, 10, 6},     {-3, 4, 20, 0.3f, -0.2f, -0.93f, 5, 10, 6},
                              {12, 7, 2, -0.6f, -0.5f, -0.62f, 3, 10, 6}, {5, 3, 1, 0.8f, 0.1f, 0.59f, 5, 10, 6},
                              {5, 3, 9, 0.1f, 0.2f, 0.97f, 5, 10, 6},     {9, 3, 1, 1, 0, 0, 5, 10, 6},
                              {1, 1, 1, 0, 0, 1, 5, 10, 6},               {-25.3f, -40.1f, 15, 0.2f, 0.1f, -0.97f, 4, 7, 9}};
    // Planck: (wavelength nm, temperature K) over the thermal range, with
    // e^x - 1 small (x down to 1e-4) and large (past the x = 20 switch, the
    // radiance near and below the smallest normal float), and no emission.
    const float planck[][2] = {{3000, 150},   {3700, 200},    {4000, 250},  {8000, 273.15f}, {8500, 300},
                               {10000, 300},  {10500, 310.5f}, {11000, 330}, {12000, 400},    {13500, 600},
                               {14000, 1000}, {20000, 1500},  {50000, 290}, {1e6f, 300},     {1e8f, 300},
                               {1e9f, 1500},  {3000, 220},    {1000, 300},  {500, 300},      {300, 300},
                               {1600, 5800},  {10000, 0},     {-4, 300},    {9000, 250}};
    // RPV (rho0, k, theta, rho_c): vegetation, bright soil, k = 1, forward
    // scattering, a strong hot spot, zero amplitude.
    const float rpv[][4] = {{0.05f, 0.7f, -0.1f, 0.05f}, {0.25f, 1.2f, 0.2f, 0.3f}, {0.1f, 1.0f, 0.0f, 1.0f},
                            {0.3f, 0.5f, 0.4f, -0.5f},   {0.04f, 0.8f, -0.3f, 0.9f}, {0.0f, 0.9f, 0.1f, 0.2f}};
    // Water (albedo, index, upwind and crosswind slope variance, wind x, y):
    // calm to windy (variances 0.003 + 0.00512 U and 0.00316 U), a wind off
    // the axes and an unnormalised one, no wind vector, no body albedo.
    const float water[][6] = {{0.02f, 1.34f, 0.0152f, 0.0079f, 1.0f, 0.0f}, {0.0f, 1.33f, 0.0542f, 0.0316f, 0.6f, 0.8f},
                              {0.05f, 1.34f, 0.0061f, 0.0019f, -3.0f, 1.0f}, {0.01f, 1.5f, 0.1f, 0.1f, 0.0f, 0.0f}};
    // Local directions (zenith, azimuth in degrees) seen and lit: nadir,
    // oblique, grazing, the hot spot (equal directions), the specular
    // direction, below the surface.
    const float angles[][4] = {{0, 0, 30, 120},  {40, 10, 40, 10},   {35, 0, 35, 180}, {60, 45, 20, 250},
                               {89, 90, 5, 300}, {20, 0, 0, 0},      {70, 200, 65, 20}, {30, 0, 100, 0},
                               {45, 30, 45, 210}, {10, 350, 80, 170}, {120, 0, 30, 0},  {50, 90, 50, 270}};
    std::vector<ConformanceInput> rows;
    int k = 0;
    for (std::uint64_t seed : seeds) {
        for (std::uint64_t sequence : sequences) {
            const float* b = bsdf[k % 8];
            const float* s = skies[(k * 3) % 8];
            const float* sensor = sensors[k % 10];
            const float* pose = poses[k % 3];
            const float* cell = cells[k % 8];
            const float n = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
            ConformanceInput row{};
            row.seed_lo = static_cast<std::uint32_t>(seed);
            row.seed_hi = static_cast<std::uint32_t>(seed >> 32);
            row.sequence_lo = static_cast<std::uint32_t>(sequence);
            row.sequence_hi = static_cast<std::uint32_t>(sequence >> 32);
            row.r = b[0];
            row.rb = b[1];
            row.t = b[2];
            row.wo_z = b[3];
            row.wi_z = b[4];
            row.back_face = static_cast<std::uint32_t>(b[5]);
            row.dir_x = s[0] / n;
            row.dir_y = s[1] / n;
            row.dir_z = s[2] / n;
            row.camera.type = static_cast<std::int32_t>(sensor[0]);
            row.camera.projection_type = static_cast<std::int32_t>(sensor[1]);
            row.camera.width = static_cast<std::int32_t>(sensor[2]);
            row.camera.height = static_cast<std::int32_t>(sensor[3]);
            row.camera.fov = sensor[4] * 3.14159265f / 180.0f;
            row.camera.ortho_w = sensor[5];
            row.camera.ortho_h = sensor[6];
            for (int e = 0; e < 12; ++e) row.camera.xform[e] = pose[e];
            // Pixels over the whole image, corners included.
            row.pixel_x = (k * 7) % row.camera.width;
            row.pixel_y = (k * 5) % row.camera.height;
            row.jitter_x = k % 4 == 0 ? 0.0f : 0.13f * static_cast<float>(k % 7);
            row.jitter_y = k % 5 == 0 ? 1.0f : 0.11f * static_cast<float>(k % 9);
            // The sun near the camera axis on odd rows (the cone receiver's
            // sun-disc samples), elsewhere on even rows.
            const float axis[3] = {-pose[2], -pose[6], -pose[10]};
            const float sun[3] = {k % 2 ? axis[0] + 0.004f : 0.3f, k % 2 ? axis[1] - 0.003f : 0.2f,
                                  k % 2 ? axis[2] : 0.9f};
            const float sn = std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
            for (int e = 0; e < 3; ++e) row.sun[e] = sun[e] / sn;
            row.cone_u[0] = k % 3 == 0 ? 0.1f : 0.7f;
            row.cone_u[1] = 0.05f + 0.04f * static_cast<float>(k);
            row.cone_u[2] = 0.9f - 0.035f * static_cast<float>(k);
            const float dn = std::sqrt(cell[3] * cell[3] + cell[4] * cell[4] + cell[5] * cell[5]);
            for (int e = 0; e < 3; ++e) {
                row.ray_origin[e] = cell[e];
                row.ray_direction[e] = cell[3 + e] / dn;
            }
            row.top_z = cell[6];
            row.cell_x = cell[7];
            row.cell_y = cell[8];
            row.wavelength_nm = planck[k % 24][0];
            row.kelvin = planck[k % 24][1];
            for (int e = 0; e < 4; ++e) row.rpv[e] = rpv[k % 6][e];
            for (int e = 0; e < 6; ++e) row.water[e] = water[k % 4][e];
            const float* a = angles[k % 12];
            const float deg = 3.14159265f / 180.0f;
            const float so = std::sin(a[0] * deg), si = std::sin(a[2] * deg);
            row.wo[0] = so * std::cos(a[1] * deg);
            row.wo[1] = so * std::sin(a[1] * deg);
            row.wo[2] = std::cos(a[0] * deg);
            row.wi[0] = si * std::cos(a[3] * deg);
            row.wi[1] = si * std::sin(a[3] * deg);
            row.wi[2] = std::cos(a[2] * deg);
            // Both branches of the water sampler, u2 up to its clamp.
            row.surface_u[0] = k % 3 == 0 ? 0.01f : 0.2f + 0.03f * static_cast<float>(k);
            row.surface_u[1] = k % 7 == 6 ? 0.99999994f : 0.04f * static_cast<float>(k) + 0.015f;
            row.surface_u[2] = 0.97f - 0.04f * static_cast<float>(k);
            rows.push_back(row);
            ++k;
        }
    }
    return rows;
}

// Relative distance the single-precision Planck form may keep from the double
// form: about 16 float roundings of 2^-24 each, and the two of x = c2 / (l T)
// count x times, since d ln B / d ln x is about -x. A Vulkan device may add
// as much again: its exp has a precision of 3 + 2|x| ulp.
inline double planck_float_tolerance(double lambda_nm, double kelvin) {
    const double x = 14387769.0 / (lambda_nm * kelvin);
    return (2.0 * x + 16.0) * std::ldexp(1.0, -24);
}

inline std::uint32_t bits(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// How far a device may lie from the host where it evaluates library
// functions (acos, atan, sin, cos, tan, asin) its own way; zero: bit for bit.
struct ConformanceTolerance {
    // The sky's position in the table (row or column plus fraction), in
    // cells; its value may move as much (the cell must be the same).
    float sky_cells = 0.0f;
    // Camera rays, cone directions and ground points: relative to the
    // quantity's scale (1 for directions, the largest coordinate for points).
    float camera = 0.0f;
    // The cone receiver's weight, relative.
    float cone_weight = 0.0f;
    // The single-precision Planck radiance, relative (above the smallest
    // normal float).
    double planck = 0.0;
    // The RPV and water values and densities, relative.
    float surface = 0.0f;
    // The sampled directions.
    float surface_direction = 0.0f;
};

inline void expect_close(const float* a, const float* b, int n, float tolerance, const char* what) {
    float scale = 1.0f;
    for (int k = 0; k < n; ++k) scale = std::fmax(scale, std::fabs(a[k]));
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE(::testing::Message() << what << "[" << k << "]");
        if (tolerance == 0.0f) {
            EXPECT_EQ(bits(a[k]), bits(b[k]));
        } else {
            EXPECT_NEAR(a[k], b[k], tolerance * scale);
        }
    }
}

// Bit for bit with a zero tolerance, else relative to the host's value.
inline void expect_relative(float a, float b, float tolerance, const char* what) {
    SCOPED_TRACE(what);
    if (tolerance == 0.0f) {
        EXPECT_EQ(bits(a), bits(b));
    } else {
        EXPECT_NEAR(a, b, tolerance * std::fabs(a));
    }
}

// Bit for bit but where `tolerance` allows a difference.
inline void expect_same(const ConformanceOutput& a, const ConformanceOutput& b, std::size_t row, const char* where,
                        const ConformanceTolerance& tolerance = {}) {
    SCOPED_TRACE(::testing::Message() << where << ", row " << row);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(a.draws[k], b.draws[k]);
        EXPECT_EQ(bits(a.unit[k]), bits(b.unit[k]));
    }
    EXPECT_EQ(a.jump_lo, b.jump_lo);
    EXPECT_EQ(a.jump_hi, b.jump_hi);
    EXPECT_EQ(bits(a.lambertian), bits(b.lambertian));
    EXPECT_EQ(bits(a.transmitter), bits(b.transmitter));
    EXPECT_EQ(a.sky_row, b.sky_row);
    EXPECT_EQ(a.sky_column, b.sky_column);
    EXPECT_EQ(a.sky_next_column, b.sky_next_column);
    // The periodic cell and the ray offset are arithmetic and bit patterns
    // only: bit for bit everywhere.
    EXPECT_EQ(a.wrap_found, b.wrap_found);
    expect_close(a.entry, b.entry, 3, 0.0f, "entry");
    expect_close(a.wrapped, b.wrapped, 3, 0.0f, "wrapped");
    EXPECT_EQ(bits(a.wrap_distance), bits(b.wrap_distance));
    EXPECT_EQ(bits(a.query_far), bits(b.query_far));
    expect_close(a.in_cell, b.in_cell, 3, 0.0f, "in cell");
    EXPECT_EQ(a.camera_valid, b.camera_valid);
    EXPECT_EQ(a.ground_found, b.ground_found);
    expect_close(a.camera_origin, b.camera_origin, 3, tolerance.camera, "camera origin");
    expect_close(a.camera_direction, b.camera_direction, 3, tolerance.camera, "camera direction");
    expect_close(a.cone_direction, b.cone_direction, 3, tolerance.camera, "cone direction");
    expect_close(&a.cone_weight, &b.cone_weight, 1, tolerance.cone_weight, "cone weight");
    expect_close(a.ground, b.ground, 2, tolerance.camera, "ground");
    EXPECT_EQ(a.footprint_valid, b.footprint_valid);
    expect_close(a.footprint, b.footprint, 8, tolerance.camera, "footprint");
    expect_relative(a.rpv, b.rpv, tolerance.surface, "rpv");
    expect_relative(a.water, b.water, tolerance.surface, "water");
    expect_relative(a.water_pdf, b.water_pdf, tolerance.surface, "water pdf");
    expect_relative(a.water_sample_pdf, b.water_sample_pdf, tolerance.surface, "water sample pdf");
    expect_close(a.water_sample, b.water_sample, 3, tolerance.surface_direction, "water sample");
    expect_close(a.offset, b.offset, 3, 0.0f, "offset");
    expect_close(a.cosine_sample, b.cosine_sample, 3, tolerance.surface_direction, "cosine sample");
    expect_close(&a.cosine_sample_pdf, &b.cosine_sample_pdf, 1, tolerance.surface_direction, "cosine sample pdf");
    expect_close(a.transmitter_sample, b.transmitter_sample, 3, tolerance.surface_direction, "transmitter sample");
    expect_close(&a.transmitter_sample_pdf, &b.transmitter_sample_pdf, 1, tolerance.surface_direction,
                 "transmitter sample pdf");
    if (tolerance.planck == 0.0) {
        EXPECT_EQ(bits(a.planck), bits(b.planck));
    } else {
        EXPECT_NEAR(a.planck, b.planck, tolerance.planck * std::fmax(std::fabs(a.planck), 1.1754944e-38f));
    }
    const float sky_cells = tolerance.sky_cells;
    if (sky_cells == 0.0f) {
        EXPECT_EQ(bits(a.sky_row_fraction), bits(b.sky_row_fraction));
        EXPECT_EQ(bits(a.sky_column_fraction), bits(b.sky_column_fraction));
        EXPECT_EQ(bits(a.sky_value), bits(b.sky_value));
        return;
    }
    EXPECT_NEAR(a.sky_row_fraction, b.sky_row_fraction, sky_cells);
    EXPECT_NEAR(a.sky_column_fraction, b.sky_column_fraction, sky_cells);
    // The table grows by 0.32 a row and 0.01 a column.
    EXPECT_NEAR(a.sky_value, b.sky_value, 0.33f * sky_cells);
}

}  // namespace vorn::test
