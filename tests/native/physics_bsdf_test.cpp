// Built-in surface models checked against physics: energy (hemispherical
// integrals against albedo, reflectance and transmittance), reciprocity, the
// RPV hot spot, Fresnel reflectance of water, and agreement of each sampler
// with its own density.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "core/capabilities/identities.h"
#include "core/physics/bsdf.h"
#include "core/physics/pcg32.h"

using namespace vorn::physics;

namespace {

constexpr double kPiD = 3.14159265358979323846;

Vec3 dir(double theta, double phi) {
    return {float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)), float(std::cos(theta))};
}

BsdfEvalInput eval_input(float p0, float p1, float p2, float p3, Vec3 wo, Vec3 wi, bool back = false) {
    BsdfEvalInput in;
    in.p0 = p0, in.p1 = p1, in.p2 = p2, in.p3 = p3;
    in.valid = true;
    in.wo = wo, in.wi = wi;
    in.back_face = back;
    return in;
}

BsdfSampleInput sample_input(const BsdfEvalInput& e, float u1, float u2, float u3) {
    BsdfSampleInput s;
    s.p0 = e.p0, s.p1 = e.p1, s.p2 = e.p2, s.p3 = e.p3;
    s.wind_x = e.wind_x, s.wind_y = e.wind_y;
    s.valid = e.valid;
    s.wo = e.wo;
    s.back_face = e.back_face;
    s.u1 = u1, s.u2 = u2, s.u3 = u3;
    return s;
}

// Integral of f |cos| over the upper (sign +1) or lower (-1) hemisphere by
// midpoint quadrature in (cos theta, phi).
double hemisphere_integral(uint32_t id, BsdfEvalInput in, int sign, int n = 400) {
    double total = 0;
    for (int i = 0; i < n; ++i) {
        const double mu = (i + 0.5) / n;
        for (int j = 0; j < n; ++j) {
            const double phi = 2 * kPiD * (j + 0.5) / n;
            const double s = std::sqrt(1 - mu * mu);
            in.wi = {float(s * std::cos(phi)), float(s * std::sin(phi)), float(sign * mu)};
            total += evaluate_builtin_surface(id, in) * mu;
        }
    }
    return total * (1.0 / n) * (2 * kPiD / n);
}

// Monte-Carlo estimate of the same integral over the whole sphere through the
// model's own sampler: mean of f |cos| / pdf.
struct Estimate {
    double mean, stderr_;
};
Estimate sampled_integral(uint32_t id, const BsdfEvalInput& e, int n = 200000) {
    Pcg32 rng;
    rng.seed(99, 5);
    double sum = 0, sum_sq = 0;
    for (int i = 0; i < n; ++i) {
        const float u1 = rng.next_float(), u2 = rng.next_float(), u3 = rng.next_float();
        const BsdfSample s = sample_builtin_surface(id, sample_input(e, u1, u2, u3));
        double v = 0;
        if (s.valid) {
            BsdfEvalInput q = e;
            q.wi = s.direction;
            v = evaluate_builtin_surface(id, q) * std::fabs(s.direction.z) / s.pdf;
        }
        sum += v;
        sum_sq += v * v;
    }
    const double mean = sum / n;
    return {mean, std::sqrt(std::max(0.0, sum_sq / n - mean * mean) / n)};
}

// Fresnel reflectance of unpolarised light, from Snell's law and the angle
// forms of the Fresnel equations.
double fresnel_reference(double theta_i, double n) {
    if (theta_i == 0) return std::pow((n - 1) / (n + 1), 2);
    const double theta_t = std::asin(std::sin(theta_i) / n);
    const double rs = std::sin(theta_i - theta_t) / std::sin(theta_i + theta_t);
    const double rp = std::tan(theta_i - theta_t) / std::tan(theta_i + theta_t);
    return 0.5 * (rs * rs + rp * rp);
}

}  // namespace

TEST(ShadingFrame, IsRightHandedOrthonormalAroundTheNormal) {
    const std::vector<Vec3> normals = {{0, 0, 1},  {0, 0, -1},    {1, 0, 0},     {0, -1, 0},
                                       {0.6f, 0.8f, 0}, {0.36f, 0.48f, 0.8f}, {-0.8f, 0.1f, -0.59160798f}};
    for (Vec3 n : normals) {
        n = normalize(n);
        const ShadingFrame f = shading_frame(n);
        EXPECT_NEAR(length(f.t), 1, 1e-6);
        EXPECT_NEAR(length(f.b), 1, 1e-6);
        EXPECT_NEAR(dot(f.t, f.b), 0, 1e-6);
        EXPECT_NEAR(dot(f.t, n), 0, 1e-6);
        EXPECT_NEAR(dot(f.b, n), 0, 1e-6);
        const Vec3 c = cross(f.t, f.b);  // t x b = n
        EXPECT_NEAR(dot(c, n), 1, 1e-6);
        const Vec3 local = f.to_local(n);
        EXPECT_NEAR(local.z, 1, 1e-6);
        const Vec3 v = normalize(Vec3{0.3f, -0.5f, 0.81f});
        const Vec3 back = f.to_world(f.to_local(v));
        EXPECT_NEAR(length(back - v), 0, 1e-6);
    }
    // The upward normal's frame is the world frame.
    const ShadingFrame up = shading_frame({0, 0, 1});
    EXPECT_EQ(up.t.x, 1.0f);
    EXPECT_EQ(up.b.y, 1.0f);
}

TEST(SurfaceModels, IdsAreTheHashesOfTheSurfaceNames) {
    EXPECT_EQ(kLambertianSurfaceId, vorn::builtin_surface_id("surface.lambertian"));
    EXPECT_EQ(kDiffuseTransmitterSurfaceId, vorn::builtin_surface_id("surface.diffuse_transmitter"));
    EXPECT_EQ(kRpvSurfaceId, vorn::builtin_surface_id("surface.rpv"));
    EXPECT_EQ(kWaterSurfaceId, vorn::builtin_surface_id("surface.water"));
    EXPECT_EQ(surface_closure_kind(vorn::builtin_surface_id("surface.other")), kSurfaceModelNone);
    // An unknown Surface neither scatters nor samples.
    const BsdfEvalInput in = eval_input(0.5f, 0, 0, 0, {0, 0, 1}, {0, 0, 1});
    EXPECT_EQ(evaluate_builtin_surface(12345u, in), 0.0f);
    EXPECT_EQ(sample_builtin_surface(12345u, sample_input(in, 0.1f, 0.2f, 0.3f)).pdf, 0.0f);
}

TEST(SurfaceModels, InvalidClosureEvaluatesToZero) {
    for (uint32_t id : {kLambertianSurfaceId, kDiffuseTransmitterSurfaceId, kRpvSurfaceId, kWaterSurfaceId}) {
        BsdfEvalInput in = eval_input(0.5f, 1.34f, 0.1f, 0.1f, dir(0.3, 0), dir(0.4, 1));
        in.valid = false;
        EXPECT_EQ(evaluate_builtin_surface(id, in), 0.0f);
        const BsdfSample s = sample_builtin_surface(id, sample_input(in, 0.3f, 0.3f, 0.3f));
        EXPECT_FALSE(s.valid);
        EXPECT_EQ(s.pdf, 0.0f);
    }
}

TEST(Lambertian, ReflectsItsAlbedoAndIsReciprocal) {
    for (float r : {0.0f, 0.25f, 0.9f, 1.0f}) {
        for (double theta : {0.0, 0.7, 1.4}) {
            const BsdfEvalInput in = eval_input(r, 0, 0, 0, dir(theta, 0.3), {0, 0, 1});
            EXPECT_NEAR(hemisphere_integral(kLambertianSurfaceId, in, +1), r, 1e-4);
            EXPECT_EQ(hemisphere_integral(kLambertianSurfaceId, in, -1), 0.0);
            const Estimate e = sampled_integral(kLambertianSurfaceId, in, 20000);
            EXPECT_NEAR(e.mean, r, 1e-5);
        }
    }
    const Vec3 a = dir(0.4, 0.1), b = dir(1.1, 2.5);
    EXPECT_EQ(evaluate_builtin_surface(kLambertianSurfaceId, eval_input(0.5f, 0, 0, 0, a, b)),
              evaluate_builtin_surface(kLambertianSurfaceId, eval_input(0.5f, 0, 0, 0, b, a)));
    // Grazing on either side gives nothing.
    EXPECT_EQ(evaluate_builtin_surface(kLambertianSurfaceId, eval_input(0.5f, 0, 0, 0, {1, 0, 0}, {0, 0, 1})), 0.0f);
}

TEST(DiffuseTransmitter, SplitsEnergyIntoReflectanceAndTransmittance) {
    struct Case {
        float r, rb, t;
        bool back;
        float expect_r;
    };
    const std::vector<Case> cases = {
        {0.2f, 0.2f, 0.6f, false, 0.2f}, {0.3f, 0.1f, 0.4f, false, 0.3f}, {0.3f, 0.1f, 0.4f, true, 0.1f},
        {0.0f, 0.0f, 1.0f, false, 0.0f}, {0.45f, 0.45f, 0.0f, true, 0.45f},
    };
    for (const Case& c : cases) {
        const BsdfEvalInput in = eval_input(c.r, c.rb, c.t, 0, dir(0.5, 1.0), {0, 0, 1}, c.back);
        EXPECT_NEAR(hemisphere_integral(kDiffuseTransmitterSurfaceId, in, +1), c.expect_r, 1e-4);
        EXPECT_NEAR(hemisphere_integral(kDiffuseTransmitterSurfaceId, in, -1), c.t, 1e-4);
        // The sampler splits reflection and transmission in the same ratio:
        // every sample carries the full albedo.
        const Estimate e = sampled_integral(kDiffuseTransmitterSurfaceId, in, 20000);
        EXPECT_NEAR(e.mean, c.expect_r + c.t, 1e-5);
        EXPECT_LT(e.stderr_, 1e-6);
    }
    // Light arriving from below the frame's side is not scattered.
    EXPECT_EQ(evaluate_builtin_surface(kDiffuseTransmitterSurfaceId,
                                       eval_input(0.2f, 0.2f, 0.6f, 0, {0, 0, -1}, {0, 0, 1})),
              0.0f);
    // Nothing scatters: a harmless direction with density 1.
    const BsdfSample s = sample_builtin_surface(kDiffuseTransmitterSurfaceId,
                                                sample_input(eval_input(0, 0, 0, 0, {0, 0, 1}, {}), 0.5f, 0.5f, 0.5f));
    EXPECT_EQ(s.pdf, 1.0f);
    EXPECT_EQ(s.direction.z, 1.0f);
}

TEST(Rpv, IsReciprocalAndPeaksAtTheHotSpot) {
    struct Params {
        float rho0, k, theta, rho_c;
    };
    const std::vector<Params> params = {{0.1f, 0.7f, -0.2f, 0.1f}, {0.3f, 1.0f, 0.0f, 0.3f}, {0.05f, 1.3f, 0.3f, 0.5f}};
    Pcg32 rng;
    rng.seed(3, 3);
    for (const Params& p : params) {
        for (int i = 0; i < 200; ++i) {
            const Vec3 a = dir(1.5 * rng.next_float(), 6.28 * rng.next_float());
            const Vec3 b = dir(1.5 * rng.next_float(), 6.28 * rng.next_float());
            const float ab = evaluate_builtin_surface(kRpvSurfaceId, eval_input(p.rho0, p.k, p.theta, p.rho_c, a, b));
            const float ba = evaluate_builtin_surface(kRpvSurfaceId, eval_input(p.rho0, p.k, p.theta, p.rho_c, b, a));
            EXPECT_NEAR(ab, ba, 1e-5f * std::max(1.0f, ab));
            EXPECT_GE(ab, 0.0f);
        }
        // Backscatter: looking along the illumination beats nearby directions.
        for (double theta : {0.3, 0.6, 0.9}) {
            const Vec3 wo = dir(theta, 1.0);
            const float hot = evaluate_builtin_surface(kRpvSurfaceId, eval_input(p.rho0, p.k, p.theta, p.rho_c, wo, wo));
            for (double d : {0.05, 0.1}) {
                for (const Vec3 wi : {dir(theta + d, 1.0), dir(theta - d, 1.0), dir(theta, 1.0 + d / std::sin(theta))}) {
                    const float near = evaluate_builtin_surface(kRpvSurfaceId, eval_input(p.rho0, p.k, p.theta, p.rho_c, wo, wi));
                    if (p.rho_c < 1.0f && p.theta <= 0.0f) {
                        EXPECT_GT(hot, near) << "theta " << theta << " offset " << d;
                    }
                }
            }
        }
        // At nadir with k = 1: F = (1 - T^2)/(1 + T)^3 and the hot-spot factor 2 - rho_c, per pi steradians.
        if (p.k == 1.0f) {
            const float v = evaluate_builtin_surface(kRpvSurfaceId, eval_input(p.rho0, 1, p.theta, p.rho_c, {0, 0, 1}, {0, 0, 1}));
            const double t = p.theta;
            EXPECT_NEAR(v, p.rho0 * (1 - t * t) / std::pow(1 + t, 3) * (2 - p.rho_c) / M_PI, 1e-6);
        }
    }
    // The cosine-lobe sampler reproduces the model's hemispherical integral.
    const BsdfEvalInput in = eval_input(0.1f, 0.7f, -0.2f, 0.1f, dir(0.5, 0.2), {0, 0, 1});
    const double quad = hemisphere_integral(kRpvSurfaceId, in, +1, 600);
    const Estimate e = sampled_integral(kRpvSurfaceId, in);
    EXPECT_NEAR(e.mean, quad, 4 * e.stderr_ + 1e-3 * quad);
}

TEST(Rpv, LambertianLimitIsTheLambertianSurface) {
    // k = 1, Theta = 0 and rho_c = 1 leave rho0 / pi: the Lambertian surface
    // of reflectance rho0, in every direction and in its reflectance.
    Pcg32 rng;
    rng.seed(7, 1);
    for (float rho0 : {0.05f, 0.2f, 0.4f, 1.0f}) {
        for (int i = 0; i < 50; ++i) {
            const Vec3 a = dir(1.5 * rng.next_float(), 6.28 * rng.next_float());
            const Vec3 b = dir(1.5 * rng.next_float(), 6.28 * rng.next_float());
            EXPECT_FLOAT_EQ(evaluate_builtin_surface(kRpvSurfaceId, eval_input(rho0, 1, 0, 1, a, b)),
                            evaluate_builtin_surface(kLambertianSurfaceId, eval_input(rho0, 0, 0, 0, a, b)));
        }
        for (double theta : {0.0, 0.7, 1.4}) {
            EXPECT_NEAR(rpv_directional_reflectance(rho0, 1, 0, 1, dir(theta, 0.3)), rho0, 1e-6);
        }
    }
}

TEST(DirectionalReflectance, RpvFollowsAFineQuadrature) {
    // Soil and vegetation parameter sets, down to grazing light.
    for (const auto& p : std::vector<std::array<float, 4>>{
             {0.1f, 0.7f, -0.1f, 0.8f}, {0.05f, 0.5f, 0.3f, 0.2f}, {0.2f, 1.3f, -0.3f, 1.0f}, {0.2f, 0.8f, -0.1f, 0.2f}}) {
        for (double theta : {0.0, 0.6, 1.2, 1.42}) {
            const BsdfEvalInput in = eval_input(p[0], p[1], p[2], p[3], dir(theta, 0.4), {0, 0, 1});
            EXPECT_NEAR(rpv_directional_reflectance(p[0], p[1], p[2], p[3], in.wo),
                        hemisphere_integral(kRpvSurfaceId, in, +1, 600), 1e-3)
                << "rho0 " << p[0] << " k " << p[1] << " theta " << theta;
        }
    }
}

TEST(DirectionalReflectance, RoughWaterFollowsAFineQuadratureAtLowSun) {
    // Cox and Munk's clean sea: upwind 0.00316 U, crosswind 0.003 + 0.00192 U.
    // A fixed rule over the whole slope plane misses the facets whose mirror
    // direction leaves the hemisphere at low sun (by 0.024 at cos 0.15, 12 m/s).
    for (double wind : {5.0, 12.0, 15.0}) {
        const float up = float(0.00316 * wind), cross = float(0.003 + 0.00192 * wind);
        for (double cosine : {0.15, 0.3, 0.6, 1.0}) {
            for (double wind_azimuth : {0.0, 1.2, 3.14159}) {
                BsdfEvalInput in = eval_input(0.02f, 1.34f, up, cross, dir(std::acos(cosine), 0.0), {0, 0, 1});
                in.wind_x = float(std::cos(wind_azimuth)), in.wind_y = float(std::sin(wind_azimuth));
                const float rule = water_directional_reflectance(in.p0, in.p1, in.p2, in.p3, in.wind_x, in.wind_y,
                                                                 false, in.wo);
                EXPECT_NEAR(rule, hemisphere_integral(kWaterSurfaceId, in, +1, 600), 0.005)
                    << "wind " << wind << " m/s, cosine " << cosine << ", wind azimuth " << wind_azimuth;
            }
        }
    }
}

TEST(Water, FresnelReflectanceFollowsTheFresnelEquations) {
    for (double n : {1.1, 1.333, 1.34, 1.5, 1.9}) {
        for (double theta : {0.0, 0.2, 0.5, 0.8, 1.0, 1.2, 1.4, 1.55}) {
            EXPECT_NEAR(water_fresnel(float(std::cos(theta)), float(n)), fresnel_reference(theta, n), 2e-6)
                << "n " << n << " theta " << theta;
        }
        // No reflection of p light at Brewster's angle: only the s part remains.
        const double brewster = std::atan(n);
        EXPECT_NEAR(water_fresnel(float(std::cos(brewster)), float(n)), fresnel_reference(brewster, n), 2e-6);
        // Grazing incidence reflects everything.
        EXPECT_NEAR(water_fresnel(0.0f, float(n)), 1.0f, 1e-6f);
    }
    // Sign of the cosine does not matter; an index at or below 1 is taken just above 1.
    EXPECT_EQ(water_fresnel(-0.5f, 1.34f), water_fresnel(0.5f, 1.34f));
    EXPECT_NEAR(water_fresnel(0.5f, 0.8f), 0.0f, 1e-6f);
}

TEST(Water, MaskingFollowsSmithsGaussianSlopeTerm) {
    // Along the wind (var_up = 1/2) the parameter a is cot(theta); Smith's
    // masking for Gaussian slopes is 2 / (1 + erf(a) + exp(-a^2) / (a sqrt(pi))).
    for (double theta = 0.05; theta < 1.55; theta += 0.01) {
        const double a = 1.0 / std::tan(theta);
        const double smith = 2.0 / (1.0 + std::erf(a) + std::exp(-a * a) / (a * std::sqrt(M_PI)));
        const Vec3 v{float(std::sin(theta)), 0.0f, float(std::cos(theta))};
        EXPECT_NEAR(water_shadowing(v, 0.5f, 0.3f, Wind2{1.0f, 0.0f}), smith, 0.004 * smith) << "theta " << theta;
    }
}

TEST(Water, SmoothSurfaceReflectsTheFresnelFractionAndConservesEnergy) {
    // A nearly flat, dark surface reflects the Fresnel fraction of the light.
    for (double theta : {0.0, 0.4, 0.8}) {
        const BsdfEvalInput in = eval_input(0.0f, 1.34f, 2e-4f, 2e-4f, dir(theta, 0.7), {0, 0, 1});
        const Estimate e = sampled_integral(kWaterSurfaceId, in);
        EXPECT_NEAR(e.mean, fresnel_reference(theta, 1.34), 0.02 * fresnel_reference(theta, 1.34) + 4 * e.stderr_)
            << "theta " << theta;
    }
    // Rough dark surfaces never reflect more than arrives, also near grazing.
    for (double theta : {0.0, 0.6, 1.2, 1.45}) {
        for (float var : {0.003f, 0.03f, 0.1f}) {
            BsdfEvalInput in = eval_input(0.0f, 1.34f, var, 0.6f * var, dir(theta, 0.2), {0, 0, 1});
            in.wind_x = 0.6f, in.wind_y = 0.8f;
            const Estimate e = sampled_integral(kWaterSurfaceId, in, 100000);
            EXPECT_LE(e.mean, 1.0 + 4 * e.stderr_);
            EXPECT_GT(e.mean, 0.0);
        }
    }
}

TEST(Water, SamplerDensityAgreesWithIndependentQuadrature) {
    // The same integral through the model's sampler and through plain
    // quadrature: a wrong density would bias the sampled estimate.
    for (float albedo : {0.0f, 0.05f, 0.3f}) {
        for (double theta : {0.3, 0.9}) {
            BsdfEvalInput in = eval_input(albedo, 1.34f, 0.04f, 0.02f, dir(theta, 0.5), {0, 0, 1});
            in.wind_x = 0.0f, in.wind_y = 2.0f;  // not normalised
            const double quad = hemisphere_integral(kWaterSurfaceId, in, +1, 800);
            const Estimate e = sampled_integral(kWaterSurfaceId, in);
            EXPECT_NEAR(e.mean, quad, 4 * e.stderr_ + 2e-3 * quad) << "albedo " << albedo << " theta " << theta;
        }
    }
}

TEST(Water, EdgeCases) {
    const Vec3 wo = dir(0.5, 0), wi = dir(0.6, 3.0);
    // Back face: nothing, and no sample.
    EXPECT_EQ(evaluate_builtin_surface(kWaterSurfaceId, eval_input(0.1f, 1.34f, 0.02f, 0.02f, wo, wi, true)), 0.0f);
    const BsdfSample back = sample_builtin_surface(
        kWaterSurfaceId, sample_input(eval_input(0.1f, 1.34f, 0.02f, 0.02f, wo, wi, true), 0.01f, 0.5f, 0.5f));
    EXPECT_EQ(back.pdf, 0.0f);
    // Albedo 0: never the diffuse branch, so the sample is a mirror about a microfacet.
    EXPECT_EQ(water_diffuse_probability(0.0f, 1.34f), 0.0f);
    const BsdfSample s = sample_builtin_surface(
        kWaterSurfaceId, sample_input(eval_input(0.0f, 1.34f, 0.02f, 0.02f, wo, wi), 0.0f, 0.3f, 0.1f));
    ASSERT_TRUE(s.valid);
    const Vec3 m = normalize(s.direction + wo);
    EXPECT_NEAR(dot(m, wo), dot(m, s.direction), 1e-5);
    // A zero wind is wind along local +x.
    BsdfEvalInput calm = eval_input(0.0f, 1.34f, 0.05f, 0.01f, wo, wi);
    calm.wind_x = calm.wind_y = 0.0f;
    BsdfEvalInput along_x = calm;
    along_x.wind_x = 1.0f;
    EXPECT_EQ(evaluate_builtin_surface(kWaterSurfaceId, calm), evaluate_builtin_surface(kWaterSurfaceId, along_x));
    // Anisotropy follows the wind: turning the wind and the directions together changes nothing.
    BsdfEvalInput turned = along_x;
    turned.wind_x = 0.0f, turned.wind_y = 1.0f;
    turned.wo = {-wo.y, wo.x, wo.z};
    turned.wi = {-wi.y, wi.x, wi.z};
    EXPECT_NEAR(evaluate_builtin_surface(kWaterSurfaceId, turned), evaluate_builtin_surface(kWaterSurfaceId, along_x),
                1e-5);
}

TEST(Water, WindDirectionIsProjectedOnTheFrame) {
    // Upward normal: local axes are the world axes; the wind of direction a
    // degrees points along (sin a, -cos a).
    const ShadingFrame f = shading_frame({0, 0, 1});
    for (float a : {0.0f, 90.0f, 135.0f, 270.0f}) {
        const Wind2 w = water_wind_in_frame(f, a);
        const double r = a * kPiD / 180;
        EXPECT_NEAR(w.x, std::sin(r), 1e-6);
        EXPECT_NEAR(w.y, -std::cos(r), 1e-6);
    }
}
