// The device reduction of a resident Turbid state: per-owner moments equal
// to the host aggregation of the same state, the closed forms of hand-made
// owners (all sunlit, all shaded, none), the weighted reduction of the state
// tests, and failed device steps that leave no memory behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/optix/kernels/turbid_state.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/scene/device_buffer.h"
#include "core/turbid/aggregation.h"
#include "core/turbid/domain_build.h"
#include "core/processes/turbid_resident_tables.h"
#include "core/turbid/state_build.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"

namespace {

using namespace vorn;
using optix::DeviceBuffer;
namespace platform = optix::platform;
using vorn::test::message_of;

// A reset on both sides of each test lets the checks for zero live allocations and zero live bytes
// hold without a baseline.
struct TurbidDeviceReduction : ::testing::Test {
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override { platform::reset_emulated_platform(); }
};

// Passed by address to build_turbid_domain, which calls for the samples.
TurbidSamplePool sample(const TurbidDomainView& view) { return test::sample_with_candidate_arithmetic(view); }

// Values that differ per sample, side and field, sunlit fractions spanning
// [0, 1] and some sides not converged.
TurbidStateValues varied_values(std::uint64_t n) {
    TurbidStateValues v;
    // Cycles through 0, 0.25, 0.5, 0.75 and 1, so samples that are wholly on one side occur beside
    // mixed ones.
    for (std::uint64_t i = 0; i < n; ++i) v.p_sun.push_back(static_cast<float>(i % 5) / 4.0f);
    for (int code = 0; code < kTurbidStateFieldCount; ++code) {
        for (std::uint64_t i = 0; i < n; ++i) {
            // Sunlit values lie between -299 and 301 and shaded ones between -23 and 17, so
            // swapping the sides shows up in the means. For code 0 the shaded value is 17 for
            // every sample, as the cosine's argument is 0.
            v.sunlit.fields[code].push_back(std::sin(0.37f * static_cast<float>(i + code)) * 300.0f + 1.0f);
            v.shaded.fields[code].push_back(std::cos(0.11f * static_cast<float>(i * code)) * 20.0f - 3.0f);
        }
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        // Sunlit fails for samples 0, 3, 6 and so on, shaded for 1, 5, 9 and so on. Sample 0 thus
        // converges on the shaded side only, sample 1 on the sunlit side only, sample 2 on both
        // and sample 9 on neither.
        v.sunlit.converged.push_back(i % 3 != 0);
        v.shaded.converged.push_back(i % 4 != 1);
    }
    return v;
}

// Owns the three device arrays of one reduction. reduce hands out raw pointers into them, so the
// struct has to live until the call returns.
struct DeviceState {
    DeviceBuffer values, flags, offsets;
};

DeviceState upload(const std::vector<float>& image, const std::vector<std::uint32_t>& flags,
                   const std::vector<std::uint64_t>& offsets) {
    return {DeviceBuffer::upload(image, "state", "state"), DeviceBuffer::upload(flags, "flags", "flags"),
            DeviceBuffer::upload(offsets, "offsets", "offsets")};
}

// offsets must hold owners + 1 entries, and the last one is the sample count.
std::vector<TurbidOwnerGroup> reduce(const DeviceState& d, std::uint32_t samples, std::uint32_t owners,
                                     const std::vector<std::uint8_t>& fields) {
    return optix::reduce_turbid_state_device(static_cast<const float*>(d.values.get()),
                                             static_cast<const std::uint32_t*>(d.flags.get()),
                                             static_cast<const std::uint64_t*>(d.offsets.get()), samples, owners,
                                             fields);
}

TEST_F(TurbidDeviceReduction, EqualsTheHostAggregationOfTheSameState) {
    test::CubeDomain request{200, 3, 1.7f};
    TurbidDomainRegistry domains;
    const std::uint64_t domain_id = build_turbid_domain(domains, request.view, &sample).domain_id;
    const TurbidDomain& domain = find_turbid_domain(domains, domain_id);
    const std::uint64_t n = domain.sample_pool.samples.size();
    TurbidStateRegistry states;
    const TurbidStateToken token = build_turbid_state(states, domain, varied_values(n));
    const TurbidState& state = states.states.at(token.state_id);

    // Every field, out of code order.
    std::vector<std::uint8_t> fields;
    for (int code = kTurbidStateFieldCount - 1; code >= 0; code -= 2) fields.push_back(static_cast<std::uint8_t>(code));
    for (int code = 0; code < kTurbidStateFieldCount; code += 2) fields.push_back(static_cast<std::uint8_t>(code));
    const std::vector<TurbidOwnerGroup> host = aggregate_turbid_fields(states, token, domains, fields);

    // The image and flags are packed from the registered host state itself, so both reductions
    // start from the same numbers.
    const DeviceState d = upload(pack_turbid_state_host(state), pack_turbid_convergence(state),
                                 domain.sample_pool.owner_offsets);
    // The cube has a single owner, whose range covers all n samples.
    const std::vector<TurbidOwnerGroup> device = reduce(d, static_cast<std::uint32_t>(n), 1, fields);
    ASSERT_EQ(device.size(), 1u);
    const TurbidOwnerGroup &g = device[0], &h = host[0];
    // The reduction is given offsets and counts but no owner ids, so the ids come back as 0 and
    // owners are told apart by their position.
    EXPECT_EQ(g.instance_id, 0u);
    EXPECT_EQ(g.model_id, 0u);
    // The comparisons with the host are exact, so the order and precision of the sums have to
    // agree, not just their values to within rounding.
    EXPECT_EQ(g.leaf_area, h.leaf_area);
    EXPECT_EQ(g.support, h.support);
    EXPECT_EQ(g.converged, h.converged);
    // Together with the next line this makes sure the input mixes converged and unconverged
    // samples; a count of none or of all could match by accident.
    EXPECT_GT(g.converged, 0u);
    EXPECT_LT(g.converged, n);
    EXPECT_EQ(g.p_sun, h.p_sun);
    // Asserted before the loop indexes the fields, which come back in the order they were
    // requested.
    ASSERT_EQ(g.fields.size(), fields.size());
    for (std::size_t j = 0; j < fields.size(); ++j) {
        SCOPED_TRACE(static_cast<int>(fields[j]));
        EXPECT_EQ(g.fields[j].field, fields[j]);
        EXPECT_EQ(g.fields[j].mean, h.fields[j].mean);
        EXPECT_EQ(g.fields[j].sunlit_mean, h.fields[j].sunlit_mean);
        EXPECT_EQ(g.fields[j].shaded_mean, h.fields[j].shaded_mean);
        EXPECT_EQ(g.fields[j].second_moment, h.fields[j].second_moment);
        EXPECT_EQ(g.fields[j].variance, h.fields[j].variance);
    }
}

TEST_F(TurbidDeviceReduction, OwnersAllSunlitAllShadedAndEmpty) {
    // Owner 0: samples 0-2, all sunlit; owner 1: none; owner 2: samples 3-4,
    // all shaded. Field 6 (temperature) only differs between the sides.
    const std::uint32_t n = 5;
    // The image is stored plane by plane, plane p starting at p * n: p_sun in plane 0, sunlit
    // fields from plane 1, shaded fields from plane 16 and the leaf area weight in plane 31. With
    // n = 5, field 6 starts at 35 for the sunlit side and at 110 for the shaded side.
    std::vector<float> image(32 * n, 0.0f);
    const float p[n] = {1, 1, 1, 0, 0};
    // The 999 and -999 entries sit on the side whose probability is 0. If one leaked into a mean,
    // the result would be far off.
    const float lit[n] = {10, 20, 40, 999, 999};
    const float shade[n] = {-999, -999, -999, 3, 5};
    const float w[n] = {1, 1, 2, 0.5f, 1.5f};
    for (std::uint32_t s = 0; s < n; ++s) {
        image[s] = p[s];
        image[(1 + 6) * n + s] = lit[s];
        image[(16 + 6) * n + s] = shade[s];
        image[31 * n + s] = w[s];
    }
    // Each flag word has one bit per side, and a sample counts as converged only when both are
    // set, that is at 3. The equal offsets 3, 3 give owner 1 an empty range.
    const DeviceState d = upload(image, {3, 1, 3, 3, 2}, {0, 3, 3, 5});
    const std::vector<TurbidOwnerGroup> g = reduce(d, n, 3, {6});
    ASSERT_EQ(g.size(), 3u);
    // Sunlit owner: mean (10 + 20 + 80) / 4, the shaded mean is its sum, 0.
    EXPECT_DOUBLE_EQ(g[0].leaf_area, 4.0);
    EXPECT_EQ(g[0].support, 3u);
    // Flags 3, 1, 3: the middle sample has converged on one side only.
    EXPECT_EQ(g[0].converged, 2u);
    EXPECT_DOUBLE_EQ(g[0].p_sun, 1.0);
    EXPECT_DOUBLE_EQ(g[0].fields[0].mean, 27.5);
    EXPECT_DOUBLE_EQ(g[0].fields[0].sunlit_mean, 27.5);
    EXPECT_DOUBLE_EQ(g[0].fields[0].shaded_mean, 0.0);
    // The weighted mean of the squares, 3700 / 4 = 925. Taking off the squared mean, 756.25,
    // leaves a variance of 168.75.
    EXPECT_DOUBLE_EQ(g[0].fields[0].second_moment, (100.0 + 400.0 + 2 * 1600.0) / 4);
    EXPECT_DOUBLE_EQ(g[0].fields[0].variance, (100.0 + 400.0 + 3200.0) / 4 - 27.5 * 27.5);
    // No samples: zeros throughout.
    EXPECT_EQ(g[1].leaf_area, 0.0);
    EXPECT_EQ(g[1].support, 0u);
    EXPECT_EQ(g[1].p_sun, 0.0);
    // An owner without samples has a total weight of 0, and its means must come out as 0 and not
    // as the NaN of a division by it.
    EXPECT_EQ(g[1].fields[0].mean, 0.0);
    EXPECT_EQ(g[1].fields[0].variance, 0.0);
    // Shaded owner: mean (1.5 + 7.5) / 2.
    EXPECT_DOUBLE_EQ(g[2].leaf_area, 2.0);
    EXPECT_EQ(g[2].converged, 1u);
    EXPECT_DOUBLE_EQ(g[2].p_sun, 0.0);
    EXPECT_DOUBLE_EQ(g[2].fields[0].mean, 4.5);
    EXPECT_DOUBLE_EQ(g[2].fields[0].sunlit_mean, 0.0);
    EXPECT_DOUBLE_EQ(g[2].fields[0].shaded_mean, 4.5);
    // (4.5 + 37.5) / 2 = 21.
    EXPECT_DOUBLE_EQ(g[2].fields[0].second_moment, (0.5 * 9 + 1.5 * 25) / 2);
}

TEST_F(TurbidDeviceReduction, WeightedReductionOfTheStateTests) {
    // The weighted mean is (1 + 2 + 6) / 4 = 2.25, which the first three entries share. The second
    // moment is (1 + 4 + 18) / 4 = 5.75, and the variance 5.75 - 2.25 * 2.25 = 0.6875.
    const std::array<double, 5> r = optix::reduce_weighted_turbid_state_device({1, 2, 3}, {1, 1, 2});
    EXPECT_DOUBLE_EQ(r[0], 2.25);
    EXPECT_DOUBLE_EQ(r[1], 2.25);
    EXPECT_DOUBLE_EQ(r[2], 2.25);
    EXPECT_DOUBLE_EQ(r[3], 5.75);
    EXPECT_DOUBLE_EQ(r[4], 0.6875);
    // The host's weighted reduction of the same values.
    const std::vector<float> values = {0.1f, 7.25f, -3.5f, 1e3f}, weights = {0.3f, 2.0f, 0.01f, 1.0f};
    const std::array<double, 5> device = optix::reduce_weighted_turbid_state_device(values, weights);
    const std::array<double, 5> host = reduce_weighted_turbid_values(values, weights);
    // The tolerance grows with the expected value, because the second moment here is about 3e5,
    // where a fixed 1e-12 would be finer than a double can resolve.
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(device[k], host[k], 1e-12 * (1 + std::abs(host[k]))) << k;
    // The function returns host values and keeps no device array after it returns.
    EXPECT_EQ(platform::emulated_platform_state().live_allocations, 0u);

    struct Case {
        std::vector<float> values, weights;
        const char* message;
    };
    const float nan = std::nanf("");
    // Two empty lists are of equal size and are still refused, with the same message as a
    // mismatch. A weight of 0 is refused just like a negative one.
    for (const Case& c : std::vector<Case>{
             {{}, {}, "weighted Turbid reduction requires equally-sized values/weights"},
             {{1, 2, 3}, {1, 2}, "weighted Turbid reduction requires equally-sized values/weights"},
             {{1, 2}, {1, 0}, "weighted Turbid reduction input must be finite and positive"},
             {{1, nan}, {1, 1}, "weighted Turbid reduction input must be finite and positive"},
             {{1, 2}, {1, -1}, "weighted Turbid reduction input must be finite and positive"},
         }) {
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { optix::reduce_weighted_turbid_state_device(c.values, c.weights); }),
                  c.message);
    }
}

TEST_F(TurbidDeviceReduction, AFailedDeviceStepIsNamedAndFreesTheCallsArrays) {
    // skip lets that many matching calls pass first. A cudaMalloc skip of 4 fails the fifth and
    // last allocation, when the three outer arrays and one inner array are held and all four must
    // be freed. The cudaMemcpy cases show the order of the copies: the second uploads the
    // convergence flags, the fourth the field list, and the fifth downloads the result.
    struct Case {
        const char* call;
        int skip;
        const char* message;
    };
    // The weighted reduction allocates three arrays, then the reduction two.
    for (const Case& c : std::vector<Case>{
             {"cudaMalloc", 0, "CUDA Turbid state reduction: cudaMalloc failed: "},
             {"cudaMalloc", 4, "CUDA Turbid state reduction: cudaMalloc failed: "},
             {"cudaMemcpy", 1, "CUDA Turbid state reduction: weighted convergence upload failed: "},
             {"cudaMemcpy", 3, "CUDA Turbid state reduction: field upload failed: "},
             {"cudaMemcpy", 4, "CUDA Turbid state reduction: aggregate download failed: "},
         }) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.skip));
        platform::inject_failure(c.call, 0, c.skip);
        const std::string message =
            message_of<std::runtime_error>([] { optix::reduce_weighted_turbid_state_device({1, 2}, {1, 1}); });
        // rfind with position 0 is a test for the prefix; what follows the colon is not compared.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        // The injection must have been used up, so the case really reached the step it names.
        EXPECT_FALSE(platform::injected_failure_pending());
        EXPECT_EQ(platform::emulated_platform_state().live_allocations, 0u);
        EXPECT_EQ(platform::live_device_bytes(), 0u);
    }
    // The kernel launch.
    platform::inject_failure("cudaLaunchKernel");
    EXPECT_THROW(optix::reduce_weighted_turbid_state_device({1, 2}, {1, 1}), std::runtime_error);
    EXPECT_EQ(platform::live_device_bytes(), 0u);
    // The call works again after the failures: (1 + 2) / 2 = 1.5.
    EXPECT_DOUBLE_EQ(optix::reduce_weighted_turbid_state_device({1, 2}, {1, 1})[0], 1.5);
}

}  // namespace
