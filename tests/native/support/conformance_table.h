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
    std::vector<ConformanceInput> rows;
    int k = 0;
    for (std::uint64_t seed : seeds) {
        for (std::uint64_t sequence : sequences) {
            const float* b = bsdf[k % 8];
            const float* s = skies[(k * 3) % 8];
            ++k;
            const float n = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
            rows.push_back({static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                            static_cast<std::uint32_t>(sequence), static_cast<std::uint32_t>(sequence >> 32), b[0],
                            b[1], b[2], b[3], b[4], static_cast<std::uint32_t>(b[5]), s[0] / n, s[1] / n, s[2] / n});
        }
    }
    return rows;
}

inline std::uint32_t bits(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// Bit for bit; with a positive `sky_cells`, the sky's position in the table
// (row or column plus fraction) may differ by that many cells, and its value
// by as much as that moves it (the cell must be the same).
inline void expect_same(const ConformanceOutput& a, const ConformanceOutput& b, std::size_t row, const char* where,
                        float sky_cells = 0.0f) {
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
