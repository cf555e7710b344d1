// Leaf normals of turbid vegetation: every leaf-angle sampler against the
// density it stands for, the projection G of its normals, the projected
// (area-weighted) normal a ray meets, and the leaf optics at a collision.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/capabilities/scene/optical_turbid_media.h"
#include "core/physics/leaf_angle.h"
#include "core/physics/leaf_collision_optics.h"
#include "core/physics/leaf_normal_sampling.h"
#include "tests/native/test_support.h"

using namespace vorn::physics;

namespace {

// Draws large numbers of leaf normals from fixed-seed generators, so a statistical check gives the
// same result on each run, and compares them with values integrated from the inclination density.
// For distributions, zenith_bin sorts the normals into a histogram, bin_probabilities supplies the
// expected shares and a chi-square test compares the two. For projections, direction_at_zenith
// supplies the ray and Mean supplies both the average and the standard error that sets the
// tolerance. The leaf optics are checked separately against worked values, without random numbers.
constexpr double kHalfPi = kPiDouble / 2.0;
constexpr int kTypes[] = {kLeafSpherical, kLeafPlanophile, kLeafErectophile,
                          kLeafPlagiophile, kLeafExtremophile, kLeafUniform};

// Probability of each of `bins` equal zenith bins over [0, pi/2] under the
// density f, by a fine midpoint rule.
template <class F>
std::vector<double> bin_probabilities(int bins, F f) {
    // The result is not normalised: the bins add up to the integral of f, so a caller that passes
    // a weighted density must divide by the total itself.
    std::vector<double> p(bins, 0.0);
    const int steps = 200;
    // With 45 bins, w is 2 degrees and h is 0.01 degree, both held in radians.
    const double w = kHalfPi / bins, h = w / steps;
    for (int b = 0; b < bins; ++b) {
        for (int s = 0; s < steps; ++s) p[b] += f(b * w + (s + 0.5) * h) * h;
    }
    return p;
}

// Moments of the inclination density: E[cos^2] and E[sin^2] of the leaf zenith.
double mean_cos2(int type) {
    // Only E[cos^2] is returned. The caller takes E[sin^2] as 1 minus it, which relies on the
    // density integrating to 1.
    double sum = 0.0;
    const int steps = 20000;
    const double h = kHalfPi / steps;
    for (int s = 0; s < steps; ++s) {
        const double t = (s + 0.5) * h;
        sum += leaf_inclination_density(type, t) * std::cos(t) * std::cos(t) * h;
    }
    return sum;
}

int zenith_bin(Vec3 n, int bins) {
    // Rounding can leave n.z slightly above 1, where acos would return NaN and the cast to int
    // would be undefined, hence the clamp.
    const double theta = std::acos(std::fmin(1.0, std::fmax(-1.0, static_cast<double>(n.z))));
    const int b = static_cast<int>(theta / kHalfPi * bins);
    // A horizontal normal has theta = pi/2 and gives b == bins, one past the end, so it is counted
    // in the last bin.
    return b < bins ? b : bins - 1;
}

// Unit vector pointing downwards, at the given angle from straight down. Since 0.6^2 + 0.8^2 = 1
// the length stays 1, and the slanted azimuth brings both x and y into the dot products.
Vec3 direction_at_zenith(double degrees) {
    const double t = degrees * kPiDouble / 180.0;
    return {static_cast<float>(std::sin(t) * 0.6), static_cast<float>(std::sin(t) * 0.8),
            static_cast<float>(-std::cos(t))};
}

// Running sums that give a mean and its error without storing the samples. At least one add must
// come before mean() or standard_error(), which divide by n.
struct Mean {
    double sum = 0.0, sum2 = 0.0;
    long n = 0;
    void add(double x) {
        sum += x;
        sum2 += x * x;
        ++n;
    }
    double mean() const { return sum / n; }
    // Variance is the mean square minus the squared mean: samples 1 and 3 give 5 - 4 = 1 and an
    // error of sqrt(1/2). For nearly equal samples rounding can make the difference negative, so
    // it is floored at 0 before the root.
    double standard_error() const { return std::sqrt(std::fmax(0.0, sum2 / n - mean() * mean()) / n); }
};

}  // namespace

TEST(LeafNormalSampling, EachDistributionReproducesItsInclinationDensity) {
    const int bins = 45;
    const long draws = 200000;
    for (int type : kTypes) {
        Pcg32 rng;
        rng.seed(1234u + type, 17u);
        std::vector<long> counts(bins, 0);
        double azimuth_cos = 0.0, azimuth_sin = 0.0;
        for (long i = 0; i < draws; ++i) {
            const Vec3 n = sample_leaf_inclination(type, rng);
            ASSERT_NEAR(length(n), 1.0f, 1e-5f);
            ASSERT_GE(n.z, 0.0f);
            ++counts[zenith_bin(n, bins)];
            const double s = std::hypot(n.x, n.y);
            // A nearly vertical normal has no meaningful azimuth, and dividing by a tiny s would
            // magnify rounding noise. It still counts in the zenith histogram above.
            if (s > 1e-3) {
                azimuth_cos += n.x / s;
                azimuth_sin += n.y / s;
            }
        }
        const auto p = bin_probabilities(bins, [type](double t) { return leaf_inclination_density(type, t); });
        const auto fit = vorn::test::chi_square(counts, p, draws);
        EXPECT_LT(fit.statistic, fit.bound) << "leaf angle type " << type << " dof " << fit.dof;
        // Azimuths are uniform: the mean azimuth vector vanishes (standard error 1/sqrt(2N)).
        EXPECT_LT(std::hypot(azimuth_cos, azimuth_sin) / draws, 5.0 / std::sqrt(double(draws))) << type;
    }
}

TEST(LeafNormalSampling, UnknownTypeDrawsErectophileLeaves) {
    Pcg32 a, b;
    a.seed(99u, 3u);
    // Both generators start from the same state, so the draws stay equal only if both types also
    // consume the same amount of random numbers per call.
    b = a;
    for (int i = 0; i < 1000; ++i) {
        const Vec3 x = sample_leaf_inclination(17, a), y = sample_leaf_inclination(kLeafErectophile, b);
        ASSERT_EQ(x.z, y.z);
        ASSERT_EQ(x.x, y.x);
    }
}

TEST(LeafNormalSampling, MeanProjectionOfTheNormalsIsTheGFunction) {
    // G(v) is the mean |n . d| of the leaf normals: the media's G table must agree with the sampler.
    const long draws = 100000;
    const auto& table = vorn::scene::g_function_table();
    for (int type : kTypes) {
        // The zenith serves both as the ray angle in degrees and as the index into the table row,
        // so it must be a whole number.
        for (int zenith : {0, 25, 57, 80, 90}) {
            const Vec3 d = direction_at_zenith(zenith);
            Pcg32 rng;
            rng.seed(77u + type, static_cast<uint64_t>(zenith));
            Mean m;
            for (long i = 0; i < draws; ++i) m.add(std::fabs(dot(sample_leaf_inclination(type, rng), d)));
            // The samples lie between 0 and 1, so their deviation is at most 0.5 and five standard
            // errors at most about 0.008. The extra 1e-4 keeps the tolerance above zero when the
            // samples hardly vary.
            EXPECT_NEAR(m.mean(), table[type][zenith], 5.0 * m.standard_error() + 1e-4)
                << "type " << type << " zenith " << zenith;
            // Spherical leaves project one half from every direction.
            if (type == kLeafSpherical) {
                EXPECT_NEAR(table[type][zenith], 0.5, 1e-4);
            }
        }
    }
}

TEST(LeafNormalSampling, ProjectedNormalsAreWeightedByTheirAreaAlongTheRay) {
    // Looking straight down, the leaf met has density f(theta) cos(theta) / G.
    const int bins = 45;
    const long draws = 200000;
    for (int type : kTypes) {
        Pcg32 rng;
        rng.seed(4242u + type, 5u);
        std::vector<long> counts(bins, 0);
        for (long i = 0; i < draws; ++i) {
            const ProjectedLeafNormal leaf = sample_projected_leaf_normal(type, {0.0f, 0.0f, -1.0f}, rng);
            // Normals have z >= 0 and the ray goes down, so they already face it.
            ASSERT_FALSE(leaf.flipped);
            ++counts[zenith_bin(leaf.normal, bins)];
        }
        auto p = bin_probabilities(bins, [type](double t) { return leaf_inclination_density(type, t) * std::cos(t); });
        double total = 0.0;
        for (double v : p) total += v;
        // The total is the numerical G for a vertical view. Without this division the expected
        // shares would add up to G instead of 1.
        for (double& v : p) v /= total;
        const auto fit = vorn::test::chi_square(counts, p, draws);
        EXPECT_LT(fit.statistic, fit.bound) << "leaf angle type " << type << " dof " << fit.dof;
    }
}

TEST(LeafNormalSampling, ObliqueProjectedNormalsHaveTheirMeanProjection) {
    // Under the area weighting E[|n.d|] = E_f[(n.d)^2] / G, and with uniform
    // leaf azimuths E_f[(n.d)^2] = cos^2(v) E[cos^2] + sin^2(v) E[sin^2] / 2.
    const long draws = 100000;
    for (int type : kTypes) {
        for (double zenith : {30.0, 65.0, 90.0}) {
            const Vec3 d = direction_at_zenith(zenith);
            const double v = zenith * kPiDouble / 180.0;
            const double c2 = mean_cos2(type);
            // For spherical leaves c2 is 1/3, so this is 1/3 at any zenith, and dividing by G =
            // 0.5 gives an expected mean of 2/3.
            const double second = std::cos(v) * std::cos(v) * c2 + 0.5 * std::sin(v) * std::sin(v) * (1.0 - c2);
            const double expected = second / leaf_projection_g(type, v);
            Pcg32 rng;
            rng.seed(31u + type, static_cast<uint64_t>(zenith));
            Mean m;
            for (long i = 0; i < draws; ++i) {
                const ProjectedLeafNormal leaf = sample_projected_leaf_normal(type, d, rng);
                // The facing normal is the drawn one turned against the ray.
                ASSERT_LE(dot(leaf.facing_normal, d), 0.0f);
                // Negation does not round, so the two normals can be compared exactly.
                ASSERT_EQ(leaf.facing_normal.z, leaf.flipped ? -leaf.normal.z : leaf.normal.z);
                m.add(std::fabs(dot(leaf.normal, d)));
            }
            EXPECT_NEAR(m.mean(), expected, 5.0 * m.standard_error() + 1e-4) << "type " << type << " zenith " << zenith;
        }
    }
}

TEST(LeafNormalSampling, RayAlongTheLeavesFlipsTheirNormals) {
    Pcg32 rng;
    rng.seed(8u, 8u);
    for (int i = 0; i < 1000; ++i) {
        // This ray goes up, the same way as the normals, so each one has to be turned.
        const ProjectedLeafNormal leaf = sample_projected_leaf_normal(kLeafSpherical, {0.0f, 0.0f, 1.0f}, rng);
        ASSERT_TRUE(leaf.flipped);
        ASSERT_LE(leaf.facing_normal.z, 0.0f);
    }
}

TEST(LeafCollisionOptics, ConservesEnergyAndMarksMissingOptics) {
    struct Case {
        // Lower case holds the inputs, upper case the expected results.
        float r, t, R, T, A;
    };
    // Reflectance is clamped to [0, 1] first and transmittance gets at most what is left: 0.7 and
    // 0.6 become R = 0.7, T = 1 - 0.7 = 0.3, A = 0. An input of 1.3 becomes R = 1 and leaves
    // nothing for T.
    for (const Case c : std::vector<Case>{{0.4f, 0.5f, 0.4f, 0.5f, 0.1f},
                                          {0.7f, 0.6f, 0.7f, 0.3f, 0.0f},
                                          {-0.1f, 0.2f, 0.0f, 0.2f, 0.8f},
                                          {1.3f, 0.4f, 1.0f, 0.0f, 0.0f},
                                          {0.2f, -1.0f, 0.2f, 0.0f, 0.8f}}) {
        const LeafCollisionOptics o = leaf_collision_optics(true, c.r, c.t);
        EXPECT_FLOAT_EQ(o.R, c.R);
        EXPECT_FLOAT_EQ(o.T, c.T);
        EXPECT_NEAR(o.A, c.A, 1e-6f);
        EXPECT_NEAR(o.R + o.T + o.A, 1.0f, 1e-6f);
    }
    // Valid coefficients are passed on purpose: the false flag alone must turn all three results
    // into NaN.
    const LeafCollisionOptics none = leaf_collision_optics(false, 0.4f, 0.5f);
    EXPECT_TRUE(std::isnan(none.R) && std::isnan(none.T) && std::isnan(none.A));
}
