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
#include "core/turbid/candidate.h"
#include "tests/native/turbid_geometry_fixtures.h"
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
        const physics::DirectionalFace rpv_face{physics::kModelRpv, rpv.p0, rpv.p1, rpv.p2, rpv.p3,
                                                1.0f,               0.0f,   false,  true};
        EXPECT_EQ(bits(row.rpv_reflectance), bits(physics::directional_face_reflectance(rpv_face, rpv.wo)));
        const physics::DirectionalFace water_face{physics::kModelWater, water.p0,     water.p1,        water.p2,
                                                  water.p3,             water.wind_x, water.wind_y, water.back_face,
                                                  true};
        EXPECT_EQ(bits(row.water_reflectance), bits(physics::directional_face_reflectance(water_face, water.wo)));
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

// The host leg of the process table: the row as the subset text compiles
// for the host is what the engine's host entry points give (the candidate
// generator, the per-element forms the CPU executors call, the record-array
// form of the octree), and the moments are what their definition gives.
TEST(PhysicsConformance, ProcessRowIsWhatTheHostEngineComputes) {
    // A boundary around every box of the table: each candidate is accepted.
    const test::Mesh box = test::cube(-20.0f, 20.0f);
    std::vector<float> triangles;
    for (std::uint32_t index : box.triangles) {
        triangles.insert(triangles.end(), box.vertices.begin() + 3 * index, box.vertices.begin() + 3 * index + 3);
        triangles.push_back(0.0f);
    }
    for (const test::ProcessConformanceInput& in : test::process_conformance_table()) {
        const test::ProcessConformanceOutput row = physics::evaluate_process_conformance_row(in);
        TurbidGeneratorOwner owner;
        owner.triangles = triangles.data();
        owner.triangle_count = static_cast<std::uint32_t>(box.triangle_count());
        for (int a = 0; a < 3; ++a) {
            owner.bounds_min[a] = in.box_lo[a];
            owner.bounds_max[a] = in.box_hi[a];
        }
        owner.stream_key = in.stream_key;
        owner.leaf_angle_distribution = static_cast<std::uint8_t>(in.leaf_angle_code);
        const TurbidCandidate c = turbid_sampling::make_candidate(owner, in.candidate_index);
        ASSERT_EQ(c.status, static_cast<std::uint32_t>(TurbidCandidateStatus::accepted));
        const float position[3] = {c.x, c.y, c.z}, normal[3] = {c.nx, c.ny, c.nz};
        test::expect_close(row.coordinate, position, 3, 0.0f, "candidate position");
        test::expect_close(row.candidate_normal, normal, 3, 0.0f, "candidate normal");
        EXPECT_NEAR(std::sqrt(c.nx * c.nx + c.ny * c.ny + c.nz * c.nz), 1.0f, 1e-6f);
        for (int a = 0; a < 3; ++a) {
            EXPECT_GE(position[a], in.box_lo[a]);
            EXPECT_LE(position[a], in.box_hi[a]);
        }

        // Absorbed PAR and static photosynthesis over the element's band rows.
        float wavelengths[3], top[3], bottom[3], direct[3], s_top[3], s_bottom[3], s_direct[3], driver[3];
        for (int b = 0; b < 3; ++b) {
            const float* band = in.bands + 8 * b;
            wavelengths[b] = band[0], top[b] = band[1], bottom[b] = band[2], direct[b] = band[3];
            s_top[b] = band[4], s_bottom[b] = band[5], s_direct[b] = band[6], driver[b] = band[7];
        }
        const physics::ElementSpectra rows{top, bottom, direct, s_top, s_bottom, s_direct};
        const physics::ElementApar par = physics::extract_element_apar(3, 0, rows, wavelengths, driver,
                                                                       in.use_selected != 0, in.sunlit_fraction, true);
        const float par_values[6] = {par.apar,        par.apar_total,        par.apar_sunlit,
                                     par.apar_shaded, par.apar_total_sunlit, par.apar_total_shaded};
        test::expect_close(row.par, par_values, 6, 0.0f, "par");
        physics::StaticPhotosynthesisLeaf leaf{};
        leaf.formulation = static_cast<std::uint8_t>(in.formulation);
        leaf.co2 = in.leaf[2], leaf.relative_humidity = in.leaf[3], leaf.vcmax25 = in.leaf[4];
        leaf.jmax25 = in.leaf[5], leaf.rd25 = in.leaf[6], leaf.ball_berry_slope = in.leaf[7];
        leaf.ball_berry_intercept = in.leaf[8], leaf.quantum_yield = in.leaf[9], leaf.tolerance = in.leaf[10];
        leaf.pressure = in.leaf[11], leaf.oxygen = in.leaf[12], leaf.vapor_pressure = in.leaf[13];
        leaf.max_iterations = in.max_iterations;
        const physics::StaticPhotosynthesisElement e = physics::solve_static_photosynthesis_element(
            3, 0, rows, wavelengths, driver, in.use_selected != 0, in.sunlit_fraction, in.leaf[1],
            in.temperature_shaded, in.use_selection == 0, in.phi_f > 0.1f, leaf);
        const float photosynthesis[6] = {e.temperature, e.an, e.gs, e.phi_f, e.an_sunlit, e.an_shaded};
        test::expect_close(row.photosynthesis, photosynthesis, 6, 0.0f, "photosynthesis");
        EXPECT_EQ(row.photosynthesis_flags[0], e.solved);
        EXPECT_EQ(row.photosynthesis_flags[2], e.formulation);

        // A mesh leaf's face sources over its excitation rows.
        const physics::MeshSifFaceSources faces =
            physics::mesh_sif_face_sources(in.mesh, in.mesh + 3, in.mesh + 6, in.mesh + 9, 3, in.phi_f);
        EXPECT_EQ(bits(row.mesh_sources[0]), bits(faces.normal));
        EXPECT_EQ(bits(row.mesh_sources[1]), bits(faces.reverse));
        const std::uint64_t code = physics::turbid_field_morton_code(in.point, in.box_lo, in.box_hi, in.levels);
        EXPECT_EQ(row.morton[0], static_cast<std::uint32_t>(code));
        EXPECT_EQ(row.morton[1], static_cast<std::uint32_t>(code >> 32));

        // The moments by their definition, in long double.
        long double area = 0, p_sun = 0, mean = 0, lit = 0, shade = 0, second = 0;
        for (int k = 0; k < 4; ++k) area += in.samples[4 * k];
        for (int k = 0; k < 4; ++k) {
            const long double l = in.samples[4 * k] / area, p = in.samples[4 * k + 1];
            const long double sunlit = in.samples[4 * k + 2], shaded = in.samples[4 * k + 3];
            p_sun += l * p;
            mean += l * (p * sunlit + (1 - p) * shaded);
            lit += l * p * sunlit;
            shade += l * (1 - p) * shaded;
            second += l * (p * sunlit * sunlit + (1 - p) * shaded * shaded);
        }
        const double expected[6] = {static_cast<double>(mean),
                                    static_cast<double>(p_sun > 0 ? lit / p_sun : lit),
                                    static_cast<double>(p_sun < 1 ? shade / (1 - p_sun) : shade),
                                    static_cast<double>(second),
                                    static_cast<double>(std::fmax(static_cast<double>(second - mean * mean), 0.0)),
                                    static_cast<double>(p_sun)};
        for (int k = 0; k < 6; ++k) {
            const double scale = std::fmax(std::fabs(static_cast<double>(second)), 1.0);
            EXPECT_NEAR(test::from_words(row.moments + 2 * k), expected[k], 1e-12 * scale) << k;
        }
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
