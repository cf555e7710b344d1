// The pure rules of the backward optical run: which pipeline variant a
// request selects (and which requests are refused), when the wavefront path
// serves it, the chunk geometry and the standard error of the mean; and the
// wavefront pipelines' dependence on the family's layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/optical_backward.h"
#include "tests/native/test_support.h"
#include "tests/native/vulkan/test_device.h"

using namespace vorn::vulkan;
using vorn::test::message_of;

// Each row goes through the selector and then through two lookups: the file the pipeline loads and
// the file named as the run's artifact. The two agree for the rows of the table and part ways only
// in the cases after the loop.
TEST(VulkanOpticalVariant, SelectionRules) {
    struct Case {
        const char* what;
        OpticalVariantRequest r;
        const char* file;
    };
    // Arguments follow the order turbid, constant, sampled, workflow, profile, homogeneous, and
    // the remaining request fields keep their defaults. In the rows below, workflow 1 goes with
    // the surface files and 4 with the thermal ones.
    auto req = [](bool turbid, bool constant, bool sampled, int workflow, int profile, bool homogeneous) {
        OpticalVariantRequest r;
        r.turbid = turbid;
        r.constant = constant;
        r.sampled = sampled;
        r.workflow = static_cast<std::uint8_t>(workflow);
        r.profile = static_cast<std::uint8_t>(profile);
        r.homogeneous = homogeneous;
        return r;
    };
    // The rows also fix the precedence. Profile 3 gives the state file even with workflow 4, and
    // homogeneous beats turbid, workflow 4 and profile 3 together. For turbid surface runs the
    // choice between the sampled and the general file comes from profile 1, with the sampled flag
    // left false.
    const Case cases[] = {
        {"surface constant", req(false, true, false, 1, 0, false), "backward_optical_constant.spv"},
        {"surface sampled", req(false, false, true, 1, 1, false), "backward_optical_sampled.spv"},
        {"surface reconstructed", req(false, false, false, 1, 2, false), "backward_optical.spv"},
        {"thermal constant", req(false, true, false, 4, 0, false), "backward_optical_thermal_constant.spv"},
        {"thermal sampled", req(false, false, true, 4, 1, false), "backward_optical_thermal_sampled.spv"},
        {"thermal", req(false, false, false, 4, 2, false), "backward_optical_thermal.spv"},
        {"state even for thermal", req(false, false, false, 4, 3, false), "backward_optical_state.spv"},
        {"turbid reflected sampled", req(true, false, false, 1, 1, false),
         "backward_optical_turbid_reflected_sampled.spv"},
        {"turbid reflected", req(true, false, false, 1, 0, false), "backward_optical_turbid_reflected.spv"},
        {"turbid thermal", req(true, false, false, 4, 0, false), "backward_optical_turbid.spv"},
        {"homogeneous wins", req(true, false, false, 4, 3, true), "backward_optical_homogeneous.spv"},
    };
    for (const Case& c : cases) {
        const OpticalVariant v = select_optical_variant(c.r);
        // The file name comes back as a C string, so it is compared by its text; a plain equality
        // of two char pointers would compare addresses.
        EXPECT_STREQ(optical_variant_file(v), c.file) << c.what;
        // Every texture bound: the run's Field-program artifact is the variant's own file.
        EXPECT_EQ(optical_identity_file(v, c.r), c.file) << c.what;
    }
    // Textures that no material binds: a texture-reading variant, but the
    // artifact of the constant (or reconstructed) profile the scene derives.
    const OpticalVariantRequest unbound = req(false, false, true, 1, 0, false);
    // The sampled flag picks the pipeline while profile 0 picks the artifact, so one request
    // yields two different names. Merging the two lookups would break this pair of checks.
    EXPECT_STREQ(optical_variant_file(select_optical_variant(unbound)), "backward_optical_sampled.spv");
    EXPECT_EQ(optical_identity_file(select_optical_variant(unbound), unbound), "backward_optical_constant.spv");
    const OpticalVariantRequest unbound_thermal = req(false, false, false, 4, 0, false);
    // Here neither the constant nor the sampled flag is set, so the constant artifact can only
    // come from profile 0 combined with workflow 4.
    EXPECT_EQ(optical_identity_file(select_optical_variant(unbound_thermal), unbound_thermal),
              "backward_optical_thermal_constant.spv");

    // One homogeneous variant serves both kinds of medium, so its entry point depends on the
    // second argument: true gives the turbid entry, false the surface one.
    EXPECT_STREQ(optical_variant_entry(OpticalVariant::homogeneous, true), "backwardOpticalTurbid");
    EXPECT_STREQ(optical_variant_entry(OpticalVariant::homogeneous, false), "backwardOptical");
    EXPECT_TRUE(optical_variant_unoptimised(OpticalVariant::turbid, false));
    EXPECT_FALSE(optical_variant_unoptimised(OpticalVariant::constant, false));
}

// Every block resets the request first, so only the fields it names differ from the defaults. The
// exception type and the whole message are both part of what is checked.
TEST(VulkanOpticalVariant, InconsistentRequestsAreRefused) {
    OpticalVariantRequest r;
    // A bad index is reported as out_of_range, unlike the contradictory flags below, which are
    // invalid_argument.
    r.index = 1;
    EXPECT_EQ(message_of<std::out_of_range>([&] { select_optical_variant(r); }),
              "Vulkan optical pipeline index is invalid");
    r = {};
    r.constant = r.sampled = true;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { select_optical_variant(r); }),
              "Vulkan optical pipeline profile is ambiguous");
    r = {};
    // Profile 3 selects the state variant, which cannot be combined with the constant flag; this
    // pair has a message of its own, apart from the one for constant with sampled.
    r.profile = 3;
    r.constant = true;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { select_optical_variant(r); }),
              "Vulkan StateField pipeline profile is ambiguous");
    r = {};
    // Profile 1 and the sampled flag agree with each other here, so the refusal comes from pairing
    // sampled with turbid. The same profile with sampled left false is a valid turbid request in
    // the table of the previous test.
    r.turbid = r.sampled = true;
    r.profile = 1;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { select_optical_variant(r); }),
              "Vulkan Turbid optical pipeline has no surface-only profile");
    r = {};
    r.workflow = 3;
    r.homogeneous = true;  // the homogeneous input does not lift the workflow check
    EXPECT_EQ(message_of<std::runtime_error>([&] { select_optical_variant(r); }),
              "Field program requirement mismatch: Vulkan backward surface pipeline received workflow 'lidar'. "
              "No fallback was performed. workflow: the surface pipeline serves optical_surface and "
              "thermal_surface.");
}

// Default facts describe a run that the wavefront path serves; each departure then changes a
// single fact.
TEST(VulkanOpticalWavefront, PathOnlyForThePlainestRuns) {
    const OpticalWavefrontFacts plain;
    EXPECT_TRUE(optical_wavefront_path(plain));
    // Each fact alone sends the run to the ray-query variants.
    const std::function<void(OpticalWavefrontFacts&)> departures[] = {
        [](OpticalWavefrontFacts& f) { f.media = true; },
        [](OpticalWavefrontFacts& f) { f.thermal = true; },
        [](OpticalWavefrontFacts& f) { f.no_fields = false; },
        [](OpticalWavefrontFacts& f) { f.radiance_mode = 1; },
        [](OpticalWavefrontFacts& f) { f.radiance_mode = 2; },
        [](OpticalWavefrontFacts& f) { f.terrain_following = true; },
        [](OpticalWavefrontFacts& f) { f.repetitions = 1; },
        [](OpticalWavefrontFacts& f) { f.standard_error = true; },
        [](OpticalWavefrontFacts& f) { f.event_aov = true; },
        [](OpticalWavefrontFacts& f) { f.scattering_order = true; },
        [](OpticalWavefrontFacts& f) { f.sif_faces_bound = true; },
    };
    for (std::size_t i = 0; i < std::size(departures); ++i) {
        // A fresh set of facts per departure keeps the changes from adding up; otherwise the first
        // one would hide whether the later ones matter.
        OpticalWavefrontFacts f;
        departures[i](f);
        EXPECT_FALSE(optical_wavefront_path(f)) << "departure " << i;
    }
    OpticalWavefrontFacts negative_count;
    // A count of 1 leaves the path but -1 stays on it, so the rule cannot be a plain test for
    // nonzero.
    negative_count.repetitions = -1;
    EXPECT_TRUE(optical_wavefront_path(negative_count));

    EXPECT_STREQ(optical_wavefront_file(OpticalWavefrontPipeline::trace), "backward_optical_wavefront_trace.spv");
    EXPECT_STREQ(optical_wavefront_file(OpticalWavefrontPipeline::diffuse_trace),
                 "backward_optical_wavefront_diffuse_trace.spv");
    EXPECT_STREQ(optical_wavefront_file(OpticalWavefrontPipeline::resolve), "backward_optical_wavefront_resolve.spv");
    // The two trace pipelines come from different files but share an entry point name, so the file
    // alone tells them apart; resolve differs in both.
    EXPECT_STREQ(optical_wavefront_entry(OpticalWavefrontPipeline::trace), "wavefrontOpticalTrace");
    EXPECT_STREQ(optical_wavefront_entry(OpticalWavefrontPipeline::diffuse_trace), "wavefrontOpticalTrace");
    EXPECT_STREQ(optical_wavefront_entry(OpticalWavefrontPipeline::resolve), "wavefrontOpticalResolve");
}

TEST(VulkanOpticalWavefront, PipelinesNeedTheOpticalLayouts) {
    // Declared outside the try block so that the context outlives it; the scene below keeps using
    // the context.
    std::unique_ptr<VulkanContext> context;
    try {
        context = std::make_unique<VulkanContext>(0, "");
    } catch (const std::exception& e) {
        VORN_NO_VULKAN_DEVICE(e.what());
    }
    // The shaders exist beside the trace shader; only the missing layouts stop the creator.
    VulkanSceneManager scene(*context, vorn::test::built_shader("trace_closest.spv"));
    // Both settings run on the same scene, so the second pass also shows that the first refusal
    // left nothing behind that would let creation succeed.
    for (const bool diffuse : {true, false}) {
        try {
            scene.ensure_optical_wavefront_pipelines(diffuse);
            // Reached only when nothing was thrown. An exception of an unrelated type is not
            // caught here and fails the test by escaping.
            ADD_FAILURE() << "wavefront pipelines made without the optical layouts";
        } catch (const std::logic_error& e) {
            // The handler would also accept invalid_argument, length_error or out_of_range, which
            // derive from logic_error. typeid applied to the reference gives the type actually
            // thrown.
            EXPECT_EQ(typeid(e), typeid(std::logic_error));  // not one of its derived errors
            EXPECT_STREQ(e.what(), "Vulkan optical descriptor layout must exist before wavefront pipeline creation");
        }
    }
}

TEST(VulkanOpticalChunks, RowsWithinTheWorkBudget) {
    // The first three arguments multiply to the work of one row and the fourth is the number of
    // rows in the image. The quotient 262.144 is rounded down, so a chunk stays within the budget.
    EXPECT_EQ(optical_chunk_rows(16, 1, 1000, 1000), 262u);  // 4,194,304 / 16,000
    EXPECT_EQ(optical_chunk_rows(16, 2, 1000, 1000), 131u);
    // The budget would allow 4,194,304 / 6 = 699,050 rows, so the image height of 6 decides.
    EXPECT_EQ(optical_chunk_rows(1, 1, 6, 6), 6u);           // never more than the image
    // One row costs 16 x 1,048,576 = 16,777,216, four times the budget, and the quotient of zero
    // is raised to 1 so that a run can still advance.
    EXPECT_EQ(optical_chunk_rows(16, 1, 1u << 20, 10), 1u);  // never less than a row
}

TEST(VulkanOpticalStandardError, FromSummedSquaredDeviations) {
    // Samples 1, 2, 3, 6: mean 3, squared deviations 4 + 1 + 0 + 9 = 14.
    std::vector<float> v = {14.0f, 0.0f, -1e-7f};
    // The sums are replaced in place by sqrt(sum / (n (n - 1))). With n = 4 the divisor is 12, and
    // 14 / 12 gives about 1.0801.
    compute_standard_error(v, 4);
    EXPECT_NEAR(v[0], std::sqrt(14.0 / 12.0), 1e-6);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_EQ(v[2], 0.0f);  // rounding below zero is no deviation
    std::vector<float> one = {5.0f};
    // With one sample n - 1 is zero, so the formula has no value; the result is defined as 0
    // instead of an infinity or NaN.
    compute_standard_error(one, 1);
    EXPECT_EQ(one[0], 0.0f);
}
