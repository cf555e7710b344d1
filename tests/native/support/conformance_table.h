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
    expect_relative(a.rpv_reflectance, b.rpv_reflectance, tolerance.surface, "rpv reflectance");
    expect_relative(a.water_reflectance, b.water_reflectance, tolerance.surface, "water reflectance");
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

using physics::ProcessConformanceInput;
using physics::ProcessConformanceOutput;

// The rows of the Turbid and plant-process formulas: candidates of every
// leaf-angle code over indices up to the top of the stream, boundary points
// inside, outside and on a triangle; leaves from dark to bright, cool to hot,
// both formulations, free and on the ground; PAR bands inside, on and outside
// 400 to 700 nm; fluorescence with and without a selection; octree points on
// and outside their boxes, every orientation octant, normals of both faces.
inline std::vector<ProcessConformanceInput> process_conformance_table() {
    const std::uint32_t indices[] = {0u, 1u, 2u, 7u, 1000u, 65537u, 1048579u, 0xfffffffeu};
    const std::uint32_t keys[] = {0u, 0x9e3779b9u, 12345u, 0xffffffffu, 77u, 0x68e31da4u};
    // Boxes (lo, hi), one flat along z.
    const float boxes[][6] = {{-1, -1, 0, 1, 1, 2}, {10, -3, 0.5f, 12.5f, 4, 0.5f}, {-0.25f, 3, -7, 0.75f, 3.5f, -2}};
    // Triangles with a point: in front, behind, on the face, near a vertex.
    const float triangles[][12] = {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0.2f, 0.3f, 0.5f},
                                   {0, 0, 0, 0, 1, 0, 1, 0, 0, 0.2f, 0.3f, 0.5f},
                                   {0, 0, 0, 2, 0, 0, 0, 2, 0, 0.5f, 0.5f, 0.0f},
                                   {-1, -1, 1, 1, -1, 1, 0, 1, 1, 0.0f, 0.0f, -0.2f},
                                   {3, 0, 0, 3, 2, 0, 3, 0, 2, 1.0f, 0.5f, 0.5f}};
    // Leaves: apar, temperature, co2, rh, vcmax25, jmax25, rd25, slope,
    // intercept, quantum yield, tolerance, pressure, oxygen, vapour pressure.
    const float leaves[][14] = {{1200, 298.15f, 400, 0.6f, 60, 110, 1.0f, 9, 0.01f, 0.01f, 0.01f, 101325, 209, 1500},
                                {0, 288, 380, 0.8f, 40, 80, 0.8f, 8, 0.02f, 0.01f, 0.01f, 101325, 209, 1200},
                                {350, 305, 420, 0.4f, 90, 150, 1.5f, 10, 0.01f, 0.0f, 0.001f, 95000, 210, 2000},
                                {1800, 312, 600, 0.3f, 30, 55, 0.5f, 7, 0.05f, 0.02f, 0.05f, 101325, 209, 2500},
                                {60, 279, 350, 0.9f, 75, 130, 1.2f, 11, 0.015f, 0.01f, 0.01f, 80000, 200, 800}};
    // Environments: shortwave, longwave, air, vapour pressure, pressure,
    // wind, emissivity, sidedness, width, stomata sides, resistance, ground
    // heat, its fraction, sensible derivative, latent coefficient.
    const float environments[][15] = {
        {400, 350, 298, 1500, 101325, 1.5f, 0.97f, 2, 0.05f, 1, -1, 0, 0, 20, 0.02f},
        {0, 300, 285, 1200, 101325, 0.2f, 0.95f, 1, 0.1f, 2, 50, 0, 0, 10, 0.01f},
        {800, 420, 303, 2200, 95000, 3.0f, 0.98f, 2, 0.02f, 1, -1, 25, 0.1f, 35, 0.03f},
        {150, 280, 275, 600, 101325, 0.05f, 0.9f, 1.5f, 0.08f, 1, 80, -10, 0.05f, 5, 0.005f}};
    // Bands: wavelength, top, bottom, direct, selected top, bottom, direct,
    // driver share.
    const float bands[][8] = {{399.9f, 3, 1, 2, 2, 0.5f, 1, 0.8f},  {400, 5, 2, 3, 4, 1, 2, 0.9f},
                              {550, 7, 3, 4, 5, 2, 3, 0.85f},       {700, 2, 1, 1, 1.5f, 0.5f, 0.5f, 0.7f},
                              {700.1f, 9, 9, 9, 9, 9, 9, 1},        {650, 0, 0, 0, 0, 0, 0, 0.5f}};
    // Normals (any length, both faces, along an axis).
    const float normals[][3] = {{0, 0, 1}, {0.3f, -0.4f, 0.8f}, {-0.6f, 0.2f, -0.7f}, {0.9f, 0.05f, 0.1f},
                                {-0.2f, -0.9f, 0.3f}, {2.0f, 1.0f, 0.5f}, {0, 0, 0}, {0.1f, 0.7f, -0.2f}};
    const float samples[][16] = {{1, 0.5f, 2, 4, 1, 0.5f, 2, 4, 1, 0.5f, 2, 4, 1, 0.5f, 2, 4},
                                 {0.3f, 1, 300, 290, 0.7f, 0, 301, 291, 1.2f, 0.25f, 299, 288, 0.05f, 0.9f, 305, 295},
                                 {2, 0, 1.5f, 3, 1, 0, 2.5f, 1, 0.5f, 0, 7, 2, 0.25f, 0, 3, 3},
                                 {1e-3f, 0.4f, 1e3f, -2e3f, 4, 0.6f, -5, 5, 0.125f, 1, 8, 0, 3, 0.3f, 0.1f, 0.2f}};
    std::vector<ProcessConformanceInput> rows;
    for (int k = 0; k < 40; ++k) {
        ProcessConformanceInput row{};
        row.candidate_index = indices[k % 8];
        row.stream_key = keys[k % 6];
        row.leaf_angle_code = static_cast<std::uint32_t>(k % 6);
        row.orientation = k % 3 == 2 ? -1 : 1;
        const float* box = boxes[k % 3];
        for (int a = 0; a < 3; ++a) {
            row.box_lo[a] = box[a];
            row.box_hi[a] = box[3 + a];
        }
        const float* t = triangles[k % 5];
        for (int e = 0; e < 9; ++e) row.triangle[e] = t[e];
        for (int a = 0; a < 3; ++a) row.point[a] = t[9 + a];
        // Octree points: on the box's corners and faces and outside it too.
        if (k % 4 == 1) {
            for (int a = 0; a < 3; ++a) row.point[a] = box[3 + a];
        } else if (k % 4 == 3) {
            for (int a = 0; a < 3; ++a) row.point[a] = box[a] + (box[3 + a] - box[a]) * (0.1f * static_cast<float>(k % 11));
        }
        row.formulation = static_cast<std::uint32_t>(k % 2);
        row.max_iterations = k % 7 == 3 ? 3 : 50;
        const float* leaf = leaves[k % 5];
        for (int e = 0; e < 14; ++e) row.leaf[e] = leaf[e];
        const float* env = environments[k % 4];
        for (int e = 0; e < 15; ++e) row.environment[e] = env[e];
        for (int b = 0; b < 3; ++b) {
            for (int e = 0; e < 8; ++e) row.bands[8 * b + e] = bands[(k + 2 * b) % 6][e];
        }
        row.use_selected = static_cast<std::uint32_t>(k % 2 == 1);
        row.sunlit_fraction = 0.125f * static_cast<float>(k % 9);
        row.temperature_shaded = leaf[1] - 2.5f;
        row.sif_absorbed[0] = k % 5 == 4 ? 0.0f : 3.0f + static_cast<float>(k);
        row.sif_absorbed[1] = k % 5 == 4 ? 0.0f : 1.5f;
        row.sif_absorbed[2] = 0.4f * row.sif_absorbed[0];
        row.sif_absorbed[3] = 0.9f * row.sif_absorbed[1];
        row.use_selection = static_cast<std::uint32_t>(k % 3 == 0);
        row.grid[0] = 1 + k % 4;
        row.grid[1] = 2 + k % 3;
        row.grid[2] = k % 5 == 0 ? 0 : 3;
        const float* n = normals[k % 8];
        for (int a = 0; a < 3; ++a) row.normal[a] = n[a];
        row.theta_bins = k % 6 == 5 ? 0 : 4;
        row.phi_bins = 8;
        for (int e = 0; e < 12; ++e) row.mesh[e] = 0.01f * static_cast<float>((k * 7 + e * 13) % 50);
        row.phi_f = 0.02f * static_cast<float>(k % 9);
        row.levels = static_cast<std::uint32_t>(k % 11);
        const std::uint64_t path = (0x2c4ull * static_cast<std::uint64_t>(k + 1)) & ((1ull << (3 * (k % 10))) - 1);
        row.path_lo = static_cast<std::uint32_t>(path);
        row.path_hi = static_cast<std::uint32_t>(path >> 32);
        row.depth = static_cast<std::uint32_t>(k % 10);
        row.matched_depth = static_cast<std::uint32_t>(k % 4);
        row.bin = k % 32;
        row.bin_sum = 3.5f * static_cast<float>(k) - 20.0f;
        row.bin_weight = 0.25f + static_cast<float>(k % 7);
        for (int e = 0; e < 9; ++e) row.corners[e] = t[e] - t[9 + e % 3] + (k % 6 == 5 && e < 3 ? -t[e] + t[9 + e] : 0.0f);
        const float* s = samples[k % 4];
        for (int e = 0; e < 16; ++e) row.samples[e] = s[e];
        rows.push_back(row);
    }
    return rows;
}

// How far a device may lie from the host in the process table; zero: bit for
// bit.
struct ProcessConformanceTolerance {
    float normal = 0.0f;       // candidate normals, absolute
    float solid_angle = 0.0f;  // a triangle's solid angle, relative to max(|value|, 1)
    float leaf = 0.0f;         // leaf model outputs, relative to max(|value|, 1)
    float par = 0.0f;          // absorbed PAR and fluorescence sums, relative
    double octree = 0.0;       // bin and cell centres, part solid angle, relative
};

inline double from_words(const std::uint32_t* w) {
    const std::uint64_t bits = static_cast<std::uint64_t>(w[0]) | (static_cast<std::uint64_t>(w[1]) << 32);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline void expect_scaled(const float* a, const float* b, int n, float tolerance, const char* what) {
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE(::testing::Message() << what << "[" << k << "]");
        if (tolerance == 0.0f || !std::isfinite(a[k])) {
            EXPECT_EQ(bits(a[k]), bits(b[k]));
        } else {
            EXPECT_NEAR(a[k], b[k], tolerance * std::fmax(std::fabs(a[k]), 1.0f));
        }
    }
}

inline void expect_doubles(const std::uint32_t* a, const std::uint32_t* b, int n, double tolerance,
                           const char* what) {
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE(::testing::Message() << what << "[" << k << "]");
        const double x = from_words(a + 2 * k), y = from_words(b + 2 * k);
        if (tolerance == 0.0) {
            EXPECT_EQ(a[2 * k], b[2 * k]);
            EXPECT_EQ(a[2 * k + 1], b[2 * k + 1]);
        } else {
            EXPECT_NEAR(x, y, tolerance * std::fmax(std::fabs(x), 1.0));
        }
    }
}

inline void expect_same_process(const ProcessConformanceOutput& a, const ProcessConformanceOutput& b, std::size_t row,
                                const char* where, const ProcessConformanceTolerance& tolerance = {}) {
    SCOPED_TRACE(::testing::Message() << where << ", process row " << row);
    // Integer work, the candidate's position and the reduction (kept apart
    // in the shaders) are bit for bit everywhere.
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(a.sobol[k], b.sobol[k]);
        EXPECT_EQ(a.scrambled[k], b.scrambled[k]);
        EXPECT_EQ(bits(a.unit[k]), bits(b.unit[k]));
    }
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(a.lad_cdf, b.lad_cdf);
    EXPECT_EQ(a.cordic, b.cordic);
    expect_close(a.coordinate, b.coordinate, 3, 0.0f, "coordinate");
    expect_close(a.candidate_normal, b.candidate_normal, 3, tolerance.normal, "candidate normal");
    expect_scaled(&a.solid_angle, &b.solid_angle, 1, tolerance.solid_angle, "solid angle");
    EXPECT_EQ(a.on_surface, b.on_surface);
    EXPECT_EQ(a.encloses, b.encloses);
    expect_scaled(a.capacity, b.capacity, 4, tolerance.leaf, "capacity");
    EXPECT_EQ(a.capacity_converged, b.capacity_converged);
    expect_scaled(a.scope, b.scope, 6, tolerance.leaf, "scope");
    EXPECT_EQ(a.scope_converged, b.scope_converged);
    EXPECT_EQ(a.scope_iterations, b.scope_iterations);
    // The residual at the accepted root is rounding noise (1e-11 bar).
    if (tolerance.leaf == 0.0f) {
        EXPECT_EQ(bits(a.scope[6]), bits(b.scope[6]));
    }
    expect_scaled(a.coupled, b.coupled, 6, tolerance.leaf, "coupled");
    EXPECT_EQ(a.coupled_converged, b.coupled_converged);
    expect_scaled(a.balance, b.balance, 6, tolerance.leaf, "balance");
    EXPECT_EQ(a.balance_converged, b.balance_converged);
    expect_scaled(a.par, b.par, 6, tolerance.par, "par");
    expect_scaled(a.photosynthesis, b.photosynthesis, 6, tolerance.leaf, "photosynthesis");
    for (int k = 0; k < 3; ++k) EXPECT_EQ(a.photosynthesis_flags[k], b.photosynthesis_flags[k]);
    expect_scaled(a.sif_band, b.sif_band, 3, tolerance.par, "sif band");
    EXPECT_EQ(a.sif_cell, b.sif_cell);
    EXPECT_EQ(a.sif_bin, b.sif_bin);
    expect_scaled(a.mesh_sources, b.mesh_sources, 2, tolerance.par, "mesh sources");
    EXPECT_EQ(a.morton[0], b.morton[0]);
    EXPECT_EQ(a.morton[1], b.morton[1]);
    EXPECT_EQ(a.orientation_bin, b.orientation_bin);
    expect_doubles(a.bin_centre, b.bin_centre, 3, tolerance.octree, "bin centre");
    expect_doubles(a.cell_centre, b.cell_centre, 3, tolerance.octree, "cell centre");
    EXPECT_EQ(a.cell_matches, b.cell_matches);
    EXPECT_EQ(bits(a.bin_mean), bits(b.bin_mean));
    expect_doubles(a.part_solid_angle, b.part_solid_angle, 1, tolerance.octree, "part solid angle");
    EXPECT_EQ(a.on_vertex, b.on_vertex);
    EXPECT_EQ(a.part_encloses, b.part_encloses);
    expect_doubles(a.moments, b.moments, 6, 0.0, "moments");
    expect_doubles(a.weighted, b.weighted, 2, 0.0, "weighted");
}

}  // namespace vorn::test
