// The shared formulas written in the common subset of C++ and GLSL give the
// same numbers on the host, through the (emulated) CUDA launch and in a
// compute shader on the Vulkan device (lavapipe here). Integer work (PCG32)
// and the uint-to-float conversion must agree bit for bit; so must the
// diffuse BSDFs, a comparison and one division, which Vulkan's precision
// rules would let differ by 2.5 ulp but lavapipe rounds correctly; so must
// the periodic cell's entry and wrap (arithmetic and trunc only). The sky
// cell and the camera rays use acos, atan, sin, cos, tan and asin, which
// Vulkan lets approximate, and Vulkan may fuse multiply-adds: there the
// shader lies within the tolerances of the Vulkan leg.
#include <gtest/gtest.h>

#include <vector>

#include "core/physics/conformance.h"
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

}  // namespace
}  // namespace vorn
