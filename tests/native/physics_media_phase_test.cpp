// Henyey-Greenstein scattering: the phase function is a normalised
// distribution whose mean cosine is g, its sampler reproduces it, sampled
// directions are spread evenly in azimuth around the incoming direction, and
// overlapping media scatter in proportion to their scattering coefficients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/physics/henyey_greenstein.h"
#include "core/physics/pcg32.h"
#include "tests/native/test_support.h"

using namespace vorn::physics;

namespace {

constexpr float kAsymmetries[] = {-0.9f, -0.5f, 0.0f, 0.3f, 0.7f, 0.95f};

// Integral over the sphere of f(cos) times the phase function, by a midpoint
// rule in the cosine fine enough for the strongest peak tested.
template <class F>
double sphere_integral(float g, F f) {
    const int steps = 400000;
    const double h = 2.0 / steps;
    double sum = 0.0;
    for (int s = 0; s < steps; ++s) {
        const double c = -1.0 + (s + 0.5) * h;
        sum += 2.0 * M_PI * henyey_greenstein(g, static_cast<float>(c)) * f(c) * h;
    }
    return sum;
}

// Closed-form probability that the scattering cosine is at most c.
double cumulative(double g, double c) {
    if (g == 0.0) return 0.5 * (1.0 + c);
    return (1.0 - g * g) / (2.0 * g) * (1.0 / std::sqrt(1.0 + g * g - 2.0 * g * c) - 1.0 / (1.0 + g));
}

}  // namespace

TEST(HenyeyGreenstein, IsNormalisedWithMeanCosineG) {
    for (float g : kAsymmetries) {
        EXPECT_NEAR(sphere_integral(g, [](double) { return 1.0; }), 1.0, 2e-4) << g;
        EXPECT_NEAR(sphere_integral(g, [](double c) { return c; }), g, 2e-4) << g;
    }
    // Isotropic without asymmetry.
    EXPECT_FLOAT_EQ(henyey_greenstein(0.0f, 0.3f), 1.0f / (4.0f * kPi));
}

TEST(HenyeyGreenstein, SampledCosinesFollowThePhaseFunction) {
    const int bins = 40;
    const long draws = 200000;
    for (float g : kAsymmetries) {
        Pcg32 rng;
        rng.seed(555u, static_cast<uint64_t>(100 + 10 * g));
        std::vector<long> counts(bins, 0);
        double sum = 0.0, sum2 = 0.0;
        for (long i = 0; i < draws; ++i) {
            const float c = sample_henyey_greenstein_cosine(g, rng.next_float());
            ASSERT_GE(c, -1.0f);
            ASSERT_LE(c, 1.0f);
            counts[std::min(bins - 1, static_cast<int>((c + 1.0f) * 0.5f * bins))]++;
            sum += c;
            sum2 += c * c;
        }
        std::vector<double> p(bins);
        for (int b = 0; b < bins; ++b) p[b] = cumulative(g, -1.0 + 2.0 * (b + 1) / bins) - cumulative(g, -1.0 + 2.0 * b / bins);
        const auto fit = vorn::test::chi_square(counts, p, draws);
        EXPECT_LT(fit.statistic, fit.bound) << "g " << g << " dof " << fit.dof;
        const double mean = sum / draws;
        const double se = std::sqrt(std::fmax(0.0, sum2 / draws - mean * mean) / draws);
        EXPECT_NEAR(mean, g, 5.0 * se + 1e-5) << g;
    }
}

TEST(HenyeyGreenstein, WithoutAsymmetryTheCosineIsUniform) {
    for (float xi : {0.0f, 0.1f, 0.5f, 0.77f, 1.0f}) {
        EXPECT_FLOAT_EQ(sample_henyey_greenstein_cosine(0.0f, xi), 2.0f * xi - 1.0f);
    }
    EXPECT_FLOAT_EQ(sample_henyey_greenstein_cosine(0.6f, 1.5f), 1.0f);
    EXPECT_FLOAT_EQ(sample_henyey_greenstein_cosine(0.6f, -0.5f), -1.0f);
}

TEST(HenyeyGreenstein, DirectionsKeepTheirAngleAndSpreadEvenlyInAzimuth) {
    // Averaged over the azimuth the scattered direction is cos(theta) d: any
    // bias of the frame shows as a sideways mean.
    const long draws = 100000;
    for (const Vec3 d : {Vec3{0, 0, 1}, Vec3{0, 0, -1}, normalize(Vec3{1, -2, 0.5f}), normalize(Vec3{-0.3f, 0.1f, -1})}) {
        const float g = 0.6f;
        Pcg32 rng;
        rng.seed(9u, 1u);
        double mx = 0, my = 0, mz = 0;
        for (long i = 0; i < draws; ++i) {
            const float c = sample_henyey_greenstein_cosine(g, rng.next_float());
            const Vec3 w = henyey_greenstein_direction(d, c, rng.next_float());
            ASSERT_NEAR(length(w), 1.0f, 1e-5f);
            ASSERT_NEAR(dot(w, d), c, 2e-5f);
            mx += w.x;
            my += w.y;
            mz += w.z;
        }
        const double tol = 5.0 / std::sqrt(double(draws));
        EXPECT_NEAR(mx / draws, g * d.x, tol);
        EXPECT_NEAR(my / draws, g * d.y, tol);
        EXPECT_NEAR(mz / draws, g * d.z, tol);
    }
}

TEST(HenyeyGreenstein, OverlappingMediaScatterByTheirShares) {
    const float sigma_s[] = {0.5f, 0.0f, 1.5f, 1.0f};
    const float g[] = {0.8f, 0.9f, -0.4f, 0.0f};
    // The mixture is normalised and its mean cosine is the weighted mean of g.
    const auto mixture_integral = [&](auto f) {
        const int steps = 200000;
        double sum = 0.0;
        for (int s = 0; s < steps; ++s) {
            const double c = -1.0 + (s + 0.5) * 2.0 / steps;
            sum += 2.0 * M_PI * henyey_greenstein_mixture(sigma_s, g, 4, static_cast<float>(c)) * f(c) * 2.0 / steps;
        }
        return sum;
    };
    EXPECT_NEAR(mixture_integral([](double) { return 1.0; }), 1.0, 2e-4);
    EXPECT_NEAR(mixture_integral([](double c) { return c; }), (0.5 * 0.8 + 1.5 * -0.4) / 3.0, 2e-4);

    const long draws = 300000;
    Pcg32 rng;
    rng.seed(71u, 2u);
    std::vector<long> counts(4, 0);
    for (long i = 0; i < draws; ++i) {
        const ScatteringMediumChoice ch = choose_scattering_medium(sigma_s, g, 4, rng.next_float());
        ASSERT_GE(ch.position, 0);
        ASSERT_EQ(ch.g, g[ch.position]);
        ++counts[ch.position];
    }
    EXPECT_EQ(counts[1], 0);  // a medium that does not scatter is never chosen
    const auto fit = vorn::test::chi_square({counts[0], counts[2], counts[3]}, {0.5 / 3, 1.5 / 3, 1.0 / 3}, draws);
    EXPECT_LT(fit.statistic, fit.bound);

    // u = 1 stays with the last scattering medium; nothing scatters: none.
    EXPECT_EQ(choose_scattering_medium(sigma_s, g, 4, 1.0f).position, 3);
    const float none[] = {0.0f, 0.0f};
    const ScatteringMediumChoice empty = choose_scattering_medium(none, g, 2, 0.5f);
    EXPECT_EQ(empty.position, -1);
    EXPECT_EQ(empty.g, 0.0f);
    EXPECT_EQ(henyey_greenstein_mixture(none, g, 2, 0.5f), 0.0f);
}
