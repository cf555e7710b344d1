// The shared Turbid candidate sampler and the candidate arithmetic that every
// generator shares: fixed-point leaf-angle CDF, scramble, record checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/turbid/candidate.h"
#include "core/turbid/sampler.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"

namespace {

using namespace vorn;
namespace ts = vorn::turbid_sampling;
using vorn::test::message_of;

constexpr double kPi = 3.14159265358979323846;

// One cube owner [0, 1]^3, ids 5, 6, 7, 8, density 2, seed 99.
struct CubeDomain : vorn::test::CubeDomain {
    // The planning test passes this same 99 to turbid_owner_stream_key, so the two values must
    // change together.
    explicit CubeDomain(std::uint32_t budget) : vorn::test::CubeDomain(budget, 5, 2) { view.sampling.seed = 99; }
};

// A generator that puts every candidate at the cube's centre, accepted, and
// lets `edit` spoil some records.
template <class Edit>
TurbidCandidateGenerator centre_generator(Edit edit, std::vector<std::size_t>* batch_sizes = nullptr) {
    // The returned generator keeps the pointer and not a copy of the vector, so the vector must
    // outlive each call made through it.
    return [edit, batch_sizes](const TurbidOwnerPlan&, std::uint32_t first, TurbidCandidate* batch, std::size_t n) {
        if (batch_sizes) batch_sizes->push_back(n);
        for (std::size_t j = 0; j < n; ++j) {
            TurbidCandidate& c = batch[j];
            c.x = c.y = c.z = 0.5f;
            // Indices go on from `first`, so they stay sequential over several batches. `edit`
            // runs last and may overwrite any field set here. The normal is not written, so
            // accepted cases depend on the one already in the batch.
            c.index = first + static_cast<std::uint32_t>(j);
            c.status = 1;
            edit(c);
        }
    };
}

// Differs only in its name from the identity that the last check of
// RefusesInconsistentCandidateRecords expects to be refused.
NativeExecutionIdentity test_identity() { return {2, "test.turbid_sampling", true}; }

TEST(TurbidCandidateArithmetic, CordicSineMatchesSine) {
    for (double angle = 0; angle <= kPi / 2; angle += 1e-3) {
        // The angle is in radians scaled by 2^30. The largest one, pi/2, becomes about 1686629713,
        // which still fits a signed 32-bit integer.
        const auto q30 = static_cast<std::int32_t>(std::llround(angle * (1 << 30)));
        const double s = ts::cordic_sine_q30(q30) / double(1 << 30);
        EXPECT_NEAR(s, std::sin(angle), 2e-7) << angle;  // residual angle of 24 rotations
    }
    EXPECT_EQ(ts::cordic_sine_q30(0), 0u);
}

TEST(TurbidCandidateArithmetic, FixedPointLeafAngleCdfMatchesClosedForms) {
    struct Case {
        std::uint8_t code;
        double (*cdf)(double);
    };
    // Each closed form reaches 1 at pi/2, where its sine term vanishes and 2/pi * pi/2 remains.
    const Case cases[] = {
        {1, [](double t) { return 2 / kPi * (t + std::sin(2 * t) / 2); }},
        {2, [](double t) { return 2 / kPi * (t - std::sin(2 * t) / 2); }},
        {3, [](double t) { return 2 / kPi * (t - std::sin(4 * t) / 4); }},
        {4, [](double t) { return 2 / kPi * (t + std::sin(4 * t) / 4); }},
    };
    for (const Case& c : cases) {
        std::uint32_t previous = 0;
        // The counter has 64 bits because a 32-bit one would wrap round and never pass the limit.
        // The odd step gives 4096 inputs, the last 4293922815, and varies their low bits as well
        // as the high ones.
        for (std::uint64_t m = 0; m <= 0xFFFFFFFFull; m += 0x00100001ull) {
            // The input is a fraction of a quarter turn in units of 2^-32, so 0x80000000 stands
            // for pi/4.
            const double theta = double(m) * (kPi / 2) / 4294967296.0;
            const std::uint32_t q = ts::lad_cumulative_q32(c.code, static_cast<std::uint32_t>(m));
            EXPECT_NEAR(q / 4294967296.0, c.cdf(theta), 2e-7) << int(c.code) << " " << m;
            // Fixed-point noise may dent the curve where it is flat, by far
            // less than the CDF's own accuracy.
            EXPECT_GE(std::uint64_t{q} + 1024, std::uint64_t{previous});
            previous = q;
        }
        EXPECT_EQ(ts::lad_cumulative_q32(c.code, 0), 0u);
        // A 32-bit fraction cannot hold 1 itself, so the top may fall short of the greatest value
        // by at most 255 units. A sum that wrapped past 1 to a small number would fail here.
        EXPECT_GE(ts::lad_cumulative_q32(c.code, 0xFFFFFFFFu), 0xFFFFFF00u);
    }
}

TEST(TurbidCandidateArithmetic, ScrambleIsABijectionAndDependsOnKeyAndDimension) {
    // 2^20 distinct inputs map to distinct values.
    std::vector<std::uint32_t> seen;
    // Multiplying by an odd constant is one-to-one modulo 2^32, so the inputs are distinct yet
    // spread over all 32 bits. Any repeat found below therefore comes from the scramble.
    for (std::uint32_t v = 0; v < (1u << 20); ++v) seen.push_back(ts::scramble_sobol_value(v * 0x9E3779B1u, 42, 3));
    std::sort(seen.begin(), seen.end());
    // Equal values are neighbours after the sort, so unique returns the old end only if there was
    // no duplicate.
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_NE(ts::scramble_sobol_value(0, 1, 0), ts::scramble_sobol_value(0, 2, 0));
    EXPECT_NE(ts::scramble_sobol_value(0, 1, 0), ts::scramble_sobol_value(0, 1, 1));
    // The unit value never reaches 0 or 1.
    EXPECT_GT(ts::unit_interval(0), 0.0f);
    // Converted straight to float, 0xFFFFFFFF rounds up to 2^32, and dividing by 2^32 would give
    // exactly 1.
    EXPECT_LT(ts::unit_interval(0xFFFFFFFFu), 1.0f);
}

TEST(TurbidCandidateArithmetic, SobolPointsStratifyTheUnitCube) {
    // The first 2^9 unscrambled points of dimensions 0..2 put exactly one
    // point in each of the 8 x 8 x 8 cells.
    std::vector<int> cells(512, 0);
    for (std::uint32_t k = 0; k < 512; ++k) {
        int cell = 0;
        // The top three bits choose one of eight slots on each axis, and the slots are packed in
        // base 8: slots 1, 2, 3 give (1 * 8 + 2) * 8 + 3 = 83.
        for (int d = 0; d < 3; ++d) cell = cell * 8 + int(ts::sobol_value(k, d) >> 29);
        ++cells[cell];
    }
    for (int count : cells) EXPECT_EQ(count, 1);
}

TEST(TurbidSampler, PlansOwnerTagsKeysAndWorldLeafArea) {
    CubeDomain d(64);
    // Three rows of four, translation last: x becomes 2x + 1, y becomes 3y and z becomes 0.5z. The
    // world box is thus [1, 3] x [0, 3] x [0, 0.5], with volume 2 * 3 * 0.5 = 3.
    d.component.object_to_world = {2, 0, 0, 1, 0, 3, 0, 0, 0, 0, 0.5f, 0};
    d.component.bounds_min = {1, 0, 0};
    d.component.bounds_max = {3, 3, 0.5f};
    const TurbidSamplingPlan plan = plan_turbid_sampling(d.view);
    ASSERT_EQ(plan.owners.size(), 1u);
    EXPECT_DOUBLE_EQ(plan.owners[0].volume, 3.0);
    // Density times world volume, shared over the budget: 2 * 3 / 64 = 0.09375.
    EXPECT_EQ(plan.owners[0].sample_weight, float(2 * 3.0 / 64));
    // This test sets no explicit limit, and the plan then allows 1024 candidates for each sample
    // of the budget.
    EXPECT_EQ(plan.candidate_limit, 64u * 1024u);
    EXPECT_EQ(plan.owners[0].owner_tag, turbid_stable_owner_tag(5, 6));
    EXPECT_EQ(plan.owners[0].stream_key, turbid_owner_stream_key(99, 5, 6));
    EXPECT_NE(turbid_owner_stream_key(98, 5, 6), turbid_owner_stream_key(99, 5, 6));
    // World triangles: the transformed corner (1, 1, 1) is (3, 3, 0.5).
    const float p[3] = {2.0f, 1.5f, 0.25f};
    EXPECT_TRUE(inside_closed_boundary(plan.owners[0], p));
    // Only x is out of range, 0.1 below the translated face at x = 1.
    const float q[3] = {0.9f, 1.5f, 0.25f};
    EXPECT_FALSE(inside_closed_boundary(plan.owners[0], q));
    // Bounds that are the local ones, not the world ones, are refused.
    d.component.bounds_min = {0, 0, 0};
    d.component.bounds_max = {1, 1, 1};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { plan_turbid_sampling(d.view); }),
              "Turbid component bounds do not match closed triangle boundary");
}

TEST(TurbidSampler, PlanningRefusals) {
    struct Case {
        const char* name;
        void (*edit)(CubeDomain&);
        const char* message;
    };
    const Case cases[] = {
        {"sampling revision 0", [](CubeDomain& d) { d.view.sampling_revision = 0; },
         "sampling revision must be non-zero"},
        {"inward cube", [](CubeDomain& d) { d.component.closed_orientation = -1; },
         "Turbid connected shell orientation does not match outer/cavity nesting semantics"},
    };
    for (const Case& c : cases) {
        CubeDomain d(16);
        c.edit(d);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { plan_turbid_sampling(d.view); }), c.message) << c.name;
    }
    // The density is a finite float, but over a volume of 4 the leaf area is 1.2e39, beyond the
    // float maximum of about 3.4e38. The weight, a sixteenth of that, would still fit. The bounds
    // follow the stretched x axis so that the bounds refusal is not met instead.
    CubeDomain huge(16);
    huge.component.leaf_area_density = 3e38f;
    huge.component.object_to_world = {4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    huge.component.bounds_max = {4, 1, 1};
    EXPECT_EQ(message_of<std::overflow_error>([&] { plan_turbid_sampling(huge.view); }),
              "Turbid target leaf area and sample weight must be finite, positive, and float-representable");
}

TEST(TurbidSampler, RefusesInconsistentCandidateRecords) {
    struct Case {
        const char* name;
        void (*edit)(TurbidCandidate&);
        const char* message;
    };
    // Status 0 is a rejection, 1 an acceptance and 2 an exhausted leaf-angle transform; 3 is
    // outside the range. The status 2 at index 0 is fatal because the budget of 8 is not yet
    // filled when it is reached.
    const Case cases[] = {
        {"index", [](TurbidCandidate& c) { c.index += c.index == 3 ? 1 : 0; },
         "Turbid downloaded candidate index is not sequential/in range. No fallback was performed."},
        {"status", [](TurbidCandidate& c) { c.status = c.index == 2 ? 3 : c.status; },
         "Turbid downloaded candidate status is outside the native ABI. No fallback was performed."},
        {"non-finite", [](TurbidCandidate& c) { c.ny = c.index == 1 ? NAN : c.ny; },
         "Turbid downloaded candidate contains non-finite data. No fallback was performed."},
        {"normal length", [](TurbidCandidate& c) { c.nz = 1.001f; },
         "Turbid downloaded accepted candidate normal is not unit length. No fallback was performed."},
        {"outside", [](TurbidCandidate& c) { c.x = 1.5f; },
         "Turbid downloaded accepted candidate is outside the closed boundary. No fallback was performed."},
        {"leaf angle", [](TurbidCandidate& c) { c.status = c.index == 0 ? 2 : c.status; },
         "Turbid de Wit LAD transform exhausted its checked attempts. No fallback was performed."},
        {"all rejected", [](TurbidCandidate& c) { c.status = 0; },
         "Turbid boundary acceptance was too low for the checked candidate limit. No fallback was performed."},
    };
    for (const Case& c : cases) {
        CubeDomain d(8);
        EXPECT_EQ(message_of<std::runtime_error>(
                      [&] { check_turbid_candidates(d.view, test_identity(), centre_generator(c.edit)); }),
                  c.message)
            << c.name;
    }
    // A status 2 after the budget-completing acceptance is never examined.
    CubeDomain d(8);
    const TurbidSamplePool pool = check_turbid_candidates(
        d.view, test_identity(), centre_generator([](TurbidCandidate& c) { c.status = c.index >= 8 ? 2 : 1; }));
    EXPECT_EQ(pool.samples.size(), 8u);
    // The whole first batch of 4 x 8 candidates counts as tested, though the first eight already
    // filled the budget.
    EXPECT_EQ(pool.candidates_tested, std::vector<std::uint32_t>{32});
    // A non-native identity is refused after sampling.
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  check_turbid_candidates(d.view, {2, "", true}, centre_generator([](TurbidCandidate&) {}));
              }),
              "Turbid native sampling execution identity is invalid");
}

TEST(TurbidSampler, ExplicitLimitAndBoundedBatches) {
    // An explicit limit of 3 with a budget of 1: one batch of 3.
    CubeDomain small(1);
    // The limit is below the usual batch of 4 x budget, so it cuts the batch from 4 to 3. Only the
    // last permitted candidate is accepted, so sampling succeeds just at the limit.
    small.view.candidate_limit = 3;
    std::vector<std::size_t> sizes;
    check_turbid_candidates(small.view, test_identity(),
                            centre_generator([](TurbidCandidate& c) { c.status = c.index == 2 ? 1 : 0; }, &sizes));
    EXPECT_EQ(sizes, std::vector<std::size_t>{3});

    // A budget whose 4 x budget batch exceeds the cap is drawn in capped
    // batches, each handed to the generator in pieces sized by time; the
    // samples still follow the candidate index.
    const std::uint32_t budget = static_cast<std::uint32_t>(kTurbidMaxCandidateBatch / 2);
    // One capped batch accepts about a third of the cap, less than the budget of half the cap. Two
    // accept about two thirds, so exactly two are needed.
    CubeDomain big(budget);
    sizes.clear();
    const TurbidSamplePool pool = check_turbid_candidates(
        big.view, test_identity(),
        centre_generator([](TurbidCandidate& c) { c.status = c.index % 3 == 0 ? 1 : 0; }, &sizes));
    std::uint64_t drawn = 0;
    for (const std::size_t size : sizes) {
        // The piece sizes depend on timing, so only their upper bound and their sum can be
        // checked.
        EXPECT_LE(size, kTurbidMaxCandidateBatch);
        drawn += size;
    }
    EXPECT_EQ(drawn, 2 * kTurbidMaxCandidateBatch);
    EXPECT_EQ(pool.candidates_tested[0], 2 * kTurbidMaxCandidateBatch);
    ASSERT_EQ(pool.samples.size(), budget);
    // The low 32 bits of a sample id hold the candidate index. Accepted indices are 0, 3, 6 and so
    // on, so the last of `budget` samples has index 3 * (budget - 1).
    EXPECT_EQ(pool.samples.back().sample_id & 0xFFFFFFFFu, 3ull * (budget - 1));
}

}  // namespace
