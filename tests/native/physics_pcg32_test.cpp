// The per-sample random-number generator: reference output, the exact LCG
// step and seeding rule, the three-step jump and stream independence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "core/physics/pcg32.h"

using vorn::physics::Pcg32;

namespace {
// Checks the generator first bit for bit, then statistically. The exact tests recompute seeding,
// step and output from the LCG formula with this multiplier, relying on unsigned 64-bit
// wraparound, and compare the three-value jump with single draws. The statistical tests use fixed
// seeds and tolerances of about five standard errors, so their outcome is repeatable. The last
// test ties the seeds of the backward runs to pixel and pass.
constexpr std::uint64_t kM = 6364136223846793005ull;
}

TEST(Pcg32, ReproducesTheReferenceDemoSequence) {
    // Published output of the PCG32 demo seeded with (42, 54).
    Pcg32 rng;
    rng.seed(42u, 54u);
    const std::uint32_t expected[] = {0xa15c02b7u, 0x7b47f409u, 0xba1d3330u, 0x83d2f293u, 0xbfa4784bu, 0xcbed606eu};
    for (std::uint32_t e : expected) EXPECT_EQ(rng.next_u32(), e);
}

TEST(Pcg32, SeedingAndStepFollowTheLcg) {
    struct Case {
        std::uint64_t init, seq;
    };
    for (const Case c : std::vector<Case>{{0, 0}, {1, 1}, {42, 54}, {~0ull, ~0ull}, {123456789, 7919}}) {
        Pcg32 rng;
        rng.seed(c.init, c.seq);
        // Always odd, as an LCG modulo 2^64 needs for its full period. For seq = ~0 the product
        // wraps and inc is again ~0.
        const std::uint64_t inc = 2 * c.seq + 1;
        EXPECT_EQ(rng.increment, inc);
        EXPECT_EQ(rng.increment & 1u, 1u);
        // Seeding adds init to inc and takes one step: for (0, 0) inc is 1 and the state becomes
        // kM + 1.
        EXPECT_EQ(rng.state, (inc + c.init) * kM + inc);
        for (int i = 0; i < 5; ++i) {
            // The output is computed from the state before the step, so it has to be saved first.
            const std::uint64_t before = rng.state;
            const std::uint32_t out = rng.next_u32();
            EXPECT_EQ(rng.state, before * kM + inc);
            // Output permutation: xorshift high bits, then a data-dependent rotation.
            const std::uint32_t x = static_cast<std::uint32_t>(((before >> 18) ^ before) >> 27);
            const unsigned rot = static_cast<unsigned>(before >> 59);
            // Rotation 0 is handled apart because shifting a 32-bit value by 32 is undefined.
            EXPECT_EQ(out, rot == 0 ? x : (x >> rot) | (x << (32 - rot)));
        }
    }
}

TEST(Pcg32, AdvanceByThreeMatchesThreeDraws) {
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
        Pcg32 a, b;
        a.seed(seed * 977, seed);
        b = a;
        float jump[3];
        a.advance3(jump);
        for (float v : jump) EXPECT_EQ(v, b.next_float());
        // Equal floats are not enough: the jump must also leave the state where three draws leave
        // it, or later draws would differ.
        EXPECT_EQ(a.state, b.state);
        EXPECT_EQ(a.next_u32(), b.next_u32());
    }
}

TEST(Pcg32, FloatsAreUniformOnTheUnitInterval) {
    Pcg32 rng;
    rng.seed(7, 3);
    const int n = 200000;
    double sum = 0, sum_sq = 0;
    int bins[10] = {};
    for (int i = 0; i < n; ++i) {
        const float u = rng.next_float();
        ASSERT_GE(u, 0.0f);
        ASSERT_LE(u, 1.0f);
        sum += u;
        sum_sq += double(u) * u;
        // u may be exactly 1, which would give index 10, so it is counted in bin 9.
        ++bins[std::min(9, int(u * 10))];
    }
    EXPECT_NEAR(sum / n, 0.5, 5 * std::sqrt(1.0 / 12 / n));
    EXPECT_NEAR(sum_sq / n, 1.0 / 3, 0.003);
    // Each count is binomial with deviation sqrt(200000 * 0.1 * 0.9), about 134, so it may stray
    // about 671 from 20000.
    for (int c : bins) EXPECT_NEAR(c, n / 10, 5 * std::sqrt(n * 0.1 * 0.9));
}

TEST(Pcg32, StreamsOfDifferentSequencesAreUncorrelated) {
    // Same state seed, different sequences: outputs must not coincide or correlate.
    Pcg32 a, b;
    a.seed(1000, 1);
    b.seed(1000, 2);
    const int n = 100000;
    int equal = 0;
    double cov = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t x = a.next_u32(), y = b.next_u32();
        equal += x == y;
        cov += (x / 4294967296.0 - 0.5) * (y / 4294967296.0 - 0.5);
    }
    // Independent 32-bit outputs would coincide about 100000 / 2^32 times, so a single match is
    // tolerated.
    EXPECT_LE(equal, 1);
    EXPECT_NEAR(cov / n, 0.0, 5 * (1.0 / 12) / std::sqrt(double(n)));
}

TEST(Pcg32, BackwardSeedsFollowPixelAndPass) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (std::uint64_t pass = 0; pass < 4; ++pass) {
        for (std::uint64_t pixel = 0; pixel < 64; ++pixel) {
            const Pcg32 rng = vorn::physics::backward_sample_rng(pixel, pass);
            Pcg32 expected;
            // Pixel 1 of pass 2 seeds with state 2000007 and sequence 15839.
            expected.seed(pixel + 1000003ull * pass, 7919ull * pass + 1);
            EXPECT_EQ(rng.state, expected.state);
            EXPECT_EQ(rng.increment, expected.increment);
            seen.insert({rng.state, rng.increment});
        }
    }
    EXPECT_EQ(seen.size(), 4u * 64u);
}
