// Physical-range rules of resolved surface closures and the parameters the
// surface models take from them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/physics/surface_closure.h"

using namespace vorn::physics;

namespace {
// Each test feeds a table of inputs to one closure builder, compares the valid flag with the
// table, and then checks the fields that are derived only for accepted input. The refused rows
// matter as much as the accepted ones, because a refused closure must come back with fixed
// defaults rather than the caller's numbers. Surface closures are then passed on to
// surface_bsdf_parameters, which packs them into the p0 to p3 slots the evaluator reads. Thermal
// closures are checked on their own, for how one or two temperatures are resolved.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
}  // namespace

TEST(SurfaceClosure, DiffuseRuleRescalesOrRejectsExcessEnergy) {
    // 0.7 + 0.5 = 1.2 is more than unit energy. With 1 as the fourth argument, both parts are
    // divided by 1.2, giving 0.583333 and 0.416667; with 0 the same input is refused.
    const ResolvedSurfaceClosure c = diffuse_surface_closure(0.7f, 0.7f, 0.5f, 1, false);
    ASSERT_TRUE(c.valid);
    EXPECT_NEAR(c.reflectance, 0.583333f, 1e-6f);
    EXPECT_NEAR(c.back_reflectance, 0.583333f, 1e-6f);
    EXPECT_NEAR(c.transmittance, 0.416667f, 1e-6f);
    EXPECT_NEAR(c.reflectance + c.transmittance, 1.0f, 1e-6f);
    EXPECT_NEAR(c.absorptance, 0.0f, 1e-6f);
    EXPECT_FALSE(diffuse_surface_closure(0.7f, 0.7f, 0.5f, 0, false).valid);
    // Energy in every case: side reflectance + transmittance + absorptance = 1.
    struct Case {
        float r, rb, t;
        bool back, valid;
        float side;
    };
    // The first two rows differ only in the back flag, which picks rb instead of r as the side
    // reflectance: 0.1 + 0.4 leaves an absorptance of 0.5. The third row puts a sum of exactly 1
    // on the accepted side.
    const std::vector<Case> cases = {
        {0.3f, 0.1f, 0.4f, false, true, 0.3f}, {0.3f, 0.1f, 0.4f, true, true, 0.1f}, {1.0f, 1.0f, 0.0f, false, true, 1.0f},
        {-0.1f, 0.1f, 0.1f, false, false, 0}, {0.2f, 1.2f, 0.0f, false, false, 0}, {kNan, 0.1f, 0.1f, false, false, 0},
        {0.1f, 0.1f, kInf, false, false, 0},
    };
    for (const Case& k : cases) {
        const ResolvedSurfaceClosure r = diffuse_surface_closure(k.r, k.rb, k.t, 1, k.back);
        // ASSERT rather than EXPECT, since the checks below depend on which branch the row belongs
        // to.
        ASSERT_EQ(bool(r.valid), k.valid) << k.r << " " << k.rb << " " << k.t;
        if (!k.valid) {
            EXPECT_EQ(r.reflectance, 0.0f);
            EXPECT_EQ(r.water_refractive_index, 1.34f);
            continue;
        }
        EXPECT_EQ(r.side_reflectance, k.side);
        EXPECT_NEAR(r.side_reflectance + r.transmittance + r.absorptance, 1.0f, 1e-6f);
    }
}

TEST(SurfaceClosure, RpvAndWaterRanges) {
    struct Rpv {
        float rho0, k, theta, rho_c;
        bool valid;
    };
    // The range of k includes its end 2, while theta must lie strictly between -1 and 1: -0.999
    // passes and -1 does not.
    for (const Rpv& c : std::vector<Rpv>{{0.1f, 2.0f, 0.0f, 0.5f, true},
                                         {0.1f, 2.0001f, 0.0f, 0.5f, false},
                                         {0.1f, 0.5f, 1.0f, 0.5f, false},
                                         {0.1f, 0.5f, -1.0f, 0.5f, false},
                                         {0.1f, 0.5f, -0.999f, 0.5f, true},
                                         {0.1f, kNan, 0.0f, 0.5f, false},
                                         {1.1f, 1.0f, 0.0f, 0.5f, false}}) {
        const ResolvedSurfaceClosure r = rpv_surface_closure(c.rho0, c.k, c.theta, c.rho_c);
        EXPECT_EQ(bool(r.valid), c.valid) << c.k << " " << c.theta;
        if (r.valid) {
            EXPECT_EQ(r.kind, kClosureRpv);
            // Transmittance is left out of this sum, unlike in the diffuse case: what is not
            // reflected is absorbed.
            EXPECT_NEAR(r.side_reflectance + r.absorptance, 1.0f, 1e-6f);
        }
    }
    struct Water {
        float albedo, up, cross, wind, n;
        bool valid;
    };
    // The wind angle runs from 0 up to but not including 360. The index n is refused at both 1 and
    // 2, and the second argument is refused at 0.
    for (const Water& c : std::vector<Water>{{0.02f, 0.01f, 0.02f, 0.0f, 1.34f, true},
                                             {0.02f, 0.01f, 0.02f, 359.9f, 1.5f, true},
                                             {0.02f, 0.01f, 0.02f, 360.0f, 1.34f, false},
                                             {0.02f, 0.01f, 0.02f, 10.0f, 1.0f, false},
                                             {0.02f, 0.01f, 0.02f, 10.0f, 2.0f, false},
                                             {0.02f, 0.0f, 0.02f, 10.0f, 1.34f, false},
                                             {0.02f, 0.01f, kInf, 10.0f, 1.34f, false}}) {
        const ResolvedSurfaceClosure r = water_surface_closure(c.albedo, c.up, c.cross, c.wind, c.n);
        EXPECT_EQ(bool(r.valid), c.valid) << c.wind << " " << c.n;
        // A refused index must not leak through: passing 1.0 or 2.0 still reads back as 1.34.
        EXPECT_EQ(r.water_refractive_index, c.valid ? c.n : 1.34f);
    }
}

TEST(SurfaceClosure, ModelsReadTheirParametersFromTheClosure) {
    // Its components differ from the x of 1 that a non-water surface gets, so the checks below can
    // tell whether this wind was used.
    const Wind2 wind{0.0f, 1.0f};
    const ResolvedSurfaceClosure t = diffuse_surface_closure(0.2f, 0.3f, 0.5f, 0, true);
    const BsdfEvalInput dt = surface_bsdf_parameters(kDiffuseTransmitterSurfaceId, t, wind);
    // The closure was built for the back side, yet p0 keeps the front value 0.2 and p1 the back
    // value 0.3; the side met does not swap them.
    EXPECT_EQ(dt.p0, 0.2f);
    EXPECT_EQ(dt.p1, 0.3f);
    EXPECT_EQ(dt.p2, 0.5f);
    EXPECT_EQ(dt.wind_x, 1.0f);  // wind is for water only
    const ResolvedSurfaceClosure w = water_surface_closure(0.05f, 0.01f, 0.02f, 90.0f, 1.33f);
    const BsdfEvalInput wi = surface_bsdf_parameters(kWaterSurfaceId, w, wind);
    EXPECT_EQ(wi.p1, 1.33f);
    EXPECT_EQ(wi.p3, 0.02f);
    EXPECT_EQ(wi.wind_y, 1.0f);
    // An invalid closure makes every model evaluate to zero.
    BsdfEvalInput bad = surface_bsdf_parameters(kLambertianSurfaceId, invalid_surface_closure(), wind);
    bad.wo = bad.wi = {0, 0, 1};
    EXPECT_EQ(evaluate_builtin_surface(kLambertianSurfaceId, bad), 0.0f);
}

TEST(SurfaceClosure, ThermalFormReflectsWhatIsNotEmittedAndTransmitsNothing) {
    // (1 - emissivity) / pi into the side met, so that emission and
    // reflection add up to a black body's radiance (Kirchhoff); emissivities
    // outside [0, 1] reflect as the nearer end.
    struct Case {
        // The expected value times pi, which is 1 - emissivity after clamping.
        float emissivity, reflected;
    };
    for (const Case c : {Case{0.0f, 1.0f}, Case{0.5f, 0.5f}, Case{0.95f, 0.05f}, Case{1.0f, 0.0f},
                         Case{1.2f, 0.0f}, Case{-0.1f, 1.0f}}) {
        EXPECT_NEAR(thermal_reflection_bsdf(c.emissivity, 0.3f, 0.8f) * kPi, c.reflected, 1e-6f) << c.emissivity;
        // The last argument has the opposite sign to 0.3 here, so the two directions lie on
        // different sides of the surface.
        EXPECT_EQ(thermal_reflection_bsdf(c.emissivity, 0.3f, -0.8f), 0.0f) << c.emissivity;
    }
}

TEST(ThermalClosure, TemperatureAndEmissivityRanges) {
    struct Case {
        float t, sunlit, shaded, emissivity;
        bool valid, split;
    };
    // A 0 for sunlit or shaded means not given, and only the row with both is split. As the main
    // temperature 0 is refused, and emissivity 1 is still accepted where 1.0001 is not.
    const std::vector<Case> cases = {
        {300, 0, 0, 1.0f, true, false},      {300, 0, 0, 1.0001f, false, false}, {300, 310, 0, 0.9f, true, false},
        {300, 310, 295, 0.9f, true, true},   {0, 0, 0, 0.9f, false, false},      {kInf, 0, 0, 0.9f, false, false},
        {300, 0, 0, -0.01f, false, false},   {300, 0, 0, kNan, false, false},
    };
    for (const Case& c : cases) {
        const ResolvedThermalClosure r = material_thermal_closure(c.t, c.sunlit, c.shaded, c.emissivity);
        ASSERT_EQ(bool(r.valid), c.valid) << c.t << " " << c.emissivity;
        EXPECT_EQ(bool(r.sunlit_shaded), c.valid && c.split);
        if (!c.valid) {
            EXPECT_EQ(r.temperature, 0.0f);
            continue;
        }
        // A sunlit temperature without a shaded one leaves the single temperature.
        EXPECT_EQ(r.sunlit_temperature, c.split ? c.sunlit : c.t);
        // With 310 sunlit and no shaded value, both fields read 300: the lone 310 is dropped.
        EXPECT_EQ(r.shaded_temperature, c.split ? c.shaded : c.t);
    }
}
