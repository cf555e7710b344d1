// The table of inputs on which the host, the CUDA launch and the Vulkan
// shaders must evaluate the shared formulas alike, and the bitwise check.
#pragma once

#include <gtest/gtest.h>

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
    std::vector<ConformanceInput> rows;
    int k = 0;
    for (std::uint64_t seed : seeds) {
        for (std::uint64_t sequence : sequences) {
            const float* b = bsdf[k++ % 8];
            rows.push_back({static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                            static_cast<std::uint32_t>(sequence), static_cast<std::uint32_t>(sequence >> 32), b[0],
                            b[1], b[2], b[3], b[4], static_cast<std::uint32_t>(b[5])});
        }
    }
    return rows;
}

inline std::uint32_t bits(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

inline void expect_same(const ConformanceOutput& a, const ConformanceOutput& b, std::size_t row, const char* where) {
    SCOPED_TRACE(::testing::Message() << where << ", row " << row);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(a.draws[k], b.draws[k]);
        EXPECT_EQ(bits(a.unit[k]), bits(b.unit[k]));
    }
    EXPECT_EQ(a.jump_lo, b.jump_lo);
    EXPECT_EQ(a.jump_hi, b.jump_hi);
    EXPECT_EQ(bits(a.lambertian), bits(b.lambertian));
    EXPECT_EQ(bits(a.transmitter), bits(b.transmitter));
}

}  // namespace vorn::test
