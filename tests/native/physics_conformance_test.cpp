// The shared formulas written in the common subset of C++ and GLSL give the
// same numbers on the host, through the (emulated) CUDA launch and in a
// compute shader on the Vulkan device (lavapipe here). Integer work (PCG32)
// and the uint-to-float conversion must agree bit for bit; so must the
// diffuse BSDFs, a comparison and one division, which Vulkan's precision
// rules would let differ by 2.5 ulp but lavapipe rounds correctly; so must
// the periodic cell's entry and wrap (arithmetic and trunc only). The sky
// cell, the camera rays, Planck and the RPV and water models use acos, atan,
// sin, cos, tan, asin, pow, exp and log, which Vulkan lets approximate, and
// Vulkan may fuse multiply-adds: there the shader lies within the tolerances
// of the Vulkan leg. The single-precision Planck form shaders use follows the
// host's double form within float rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/physics/conformance.h"
#include "core/physics/planck.h"
#include "core/physics/surface_closure.h"
#include "tests/native/support/conformance_table.h"

namespace vorn {
namespace {

using test::bits;
using test::ConformanceInput;
using test::ConformanceOutput;
using test::conformance_table;

// The host leg: the row as the subset text compiles for the host matches
// what the engine's own generator and BSDF dispatch give.
TEST(PhysicsConformance, SubsetRowIsWhatTheHostEngineComputes) {
    for (const ConformanceInput& in : conformance_table()) {
        const ConformanceOutput row = physics::evaluate_conformance_row(in);
        physics::Pcg32 rng;
        rng.seed(physics::conformance_u64(in.seed_lo, in.seed_hi),
                 physics::conformance_u64(in.sequence_lo, in.sequence_hi));
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t v = rng.next_u32();
            EXPECT_EQ(row.draws[k], v);
            EXPECT_EQ(bits(row.unit[k]), bits(physics::Pcg32::to_unit_float(v)));
        }
        physics::Pcg32 jumped = rng;
        float three[3];
        jumped.advance3(three);
        for (int k = 0; k < 3; ++k) rng.next_u32();
        EXPECT_EQ(jumped.state, rng.state);
        EXPECT_EQ(row.jump_lo, static_cast<std::uint32_t>(rng.state));
        EXPECT_EQ(row.jump_hi, static_cast<std::uint32_t>(rng.state >> 32));

        physics::BsdfEvalInput e;
        e.p0 = in.r, e.p1 = in.rb, e.p2 = in.t;
        e.valid = true;
        e.wo = {0.0f, 0.0f, in.wo_z};
        e.wi = {0.0f, 0.0f, in.wi_z};
        e.back_face = in.back_face != 0;
        EXPECT_EQ(bits(row.lambertian), bits(physics::evaluate_builtin_surface(physics::kLambertianSurfaceId, e)));
        EXPECT_EQ(bits(row.transmitter),
                  bits(physics::evaluate_builtin_surface(physics::kDiffuseTransmitterSurfaceId, e)));

        // The RPV and water closures as the engine's surface dispatch sees them.
        physics::BsdfEvalInput rpv;
        rpv.p0 = in.rpv[0], rpv.p1 = in.rpv[1], rpv.p2 = in.rpv[2], rpv.p3 = in.rpv[3];
        rpv.valid = true;
        rpv.wo = {in.wo[0], in.wo[1], in.wo[2]};
        rpv.wi = {in.wi[0], in.wi[1], in.wi[2]};
        EXPECT_EQ(bits(row.rpv), bits(physics::evaluate_builtin_surface(physics::kRpvSurfaceId, rpv)));
        physics::BsdfEvalInput water = rpv;
        water.p0 = in.water[0], water.p1 = in.water[1], water.p2 = in.water[2], water.p3 = in.water[3];
        water.wind_x = in.water[4], water.wind_y = in.water[5];
        water.back_face = in.back_face != 0;
        EXPECT_EQ(bits(row.water), bits(physics::evaluate_builtin_surface(physics::kWaterSurfaceId, water)));
        const physics::BsdfSampleInput draw =
            physics::to_sample_input(water, water.wo, in.surface_u[0], in.surface_u[1], in.surface_u[2], water.back_face);
        const physics::BsdfSample drawn = physics::sample_builtin_surface(physics::kWaterSurfaceId, draw);
        EXPECT_EQ(bits(row.water_sample_pdf), bits(drawn.pdf));
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(bits(row.water_sample[c]), bits(c == 0 ? drawn.direction.x : c == 1 ? drawn.direction.y
                                                                                           : drawn.direction.z));
        }
        const physics::BsdfSample lobe = physics::sample_builtin_surface(
            physics::kRpvSurfaceId, physics::to_sample_input(rpv, rpv.wo, in.surface_u[1], in.surface_u[2], 0.0f, false));
        EXPECT_EQ(bits(row.cosine_sample[0]), bits(lobe.direction.x));
        EXPECT_EQ(bits(row.cosine_sample[1]), bits(lobe.direction.y));
        EXPECT_EQ(bits(row.cosine_sample[2]), bits(lobe.direction.z));
        EXPECT_EQ(bits(row.cosine_sample_pdf), bits(lobe.pdf));
        const physics::BsdfSample through = physics::sample_builtin_surface(
            physics::kDiffuseTransmitterSurfaceId,
            physics::to_sample_input(e, e.wo, in.surface_u[0], in.surface_u[1], in.surface_u[2], e.back_face));
        EXPECT_EQ(bits(row.transmitter_sample_pdf), bits(through.pdf));
        EXPECT_EQ(bits(row.transmitter_sample[0]), bits(through.direction.x));
        EXPECT_EQ(bits(row.transmitter_sample[1]), bits(through.direction.y));
        EXPECT_EQ(bits(row.transmitter_sample[2]), bits(through.direction.z));

        // The sky over a one-band table of the same entries.
        std::vector<float> table(physics::kSkyTableValuesPerBand);
        for (int r = 0; r < physics::kSkyTableRows; ++r) {
            for (int c = 0; c < physics::kSkyTableColumns; ++c) {
                table[static_cast<std::size_t>(r * physics::kSkyTableColumns + c)] =
                    physics::conformance_sky_entry(r, c);
            }
        }
        EXPECT_EQ(bits(row.sky_value),
                  bits(physics::sky_table_radiance(table.data(), 0, {in.dir_x, in.dir_y, in.dir_z}, 0)));
    }
}

TEST(PhysicsConformance, SinglePrecisionPlanckFollowsTheDoubleFormWithinFloatRounding) {
    double worst = 0.0;
    for (double lambda = 2500.0; lambda <= 1.0e6; lambda *= 1.0173) {
        for (double kelvin : {120.0, 180.0, 233.15, 273.15, 288.0, 300.0, 315.5, 350.0, 500.0, 1000.0, 1500.0}) {
            const float l = static_cast<float>(lambda);
            const float t = static_cast<float>(kelvin);
            const double reference = physics::planck_radiance_nm(l, t);
            const float single = physics::planck_radiance_nm_float(l, t);
            if (reference < 1e-36) continue;  // near the float range's end
            const double relative = std::fabs(single - reference) / reference;
            EXPECT_LE(relative, test::planck_float_tolerance(l, t)) << lambda << " nm, " << kelvin << " K";
            worst = std::fmax(worst, relative);
        }
    }
    EXPECT_GT(worst, 0.0);  // the sweep did compare
    EXPECT_EQ(physics::planck_radiance_nm_float(10000.0f, 0.0f), 0.0f);
    EXPECT_EQ(physics::planck_radiance_nm_float(0.0f, 300.0f), 0.0f);
    EXPECT_EQ(physics::planck_radiance_nm_float(-1.0f, 300.0f), 0.0f);
}

// Integrated over wavelength, the single-precision form gives the
// Stefan-Boltzmann radiance sigma T^4 / pi.
TEST(PhysicsConformance, SinglePrecisionPlanckIntegratesToStefanBoltzmann) {
    const double sigma = 5.670374419e-8;
    for (double kelvin : {250.0, 300.0, 1200.0}) {
        // Midpoints of a logarithmic grid from 200 nm to 1 mm, then the
        // Rayleigh-Jeans tail 2 c k T / (3 lambda^3) past it.
        const double lo = std::log(200.0), hi = std::log(1.0e6);
        const int steps = 40000;
        double sum = 0.0;
        for (int i = 0; i < steps; ++i) {
            const double lambda = std::exp(lo + (hi - lo) * (i + 0.5) / steps);
            sum += physics::planck_radiance_nm_float(static_cast<float>(lambda), static_cast<float>(kelvin)) * lambda;
        }
        sum *= (hi - lo) / steps;
        const double tail = 2.0 * 299792458.0 * 1.380649e-23 * kelvin / (3.0 * 1e-9);
        const double expected = sigma * std::pow(kelvin, 4) / M_PI;
        EXPECT_NEAR(sum + tail, expected, 2e-5 * expected) << kelvin << " K";
    }
}

}  // namespace
}  // namespace vorn
