// The CPU aggregation plan: its contract checks, one fault at a time, and its
// check against the authoritative samples of a resident domain; the state
// commit's counting and its all-or-nothing swap.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "backends/cpu/turbid_residency.h"
#include "backends/cpu/turbid_sampling.h"
#include "backends/cpu/turbid_states.h"
#include "core/turbid/aggregation.h"
#include "core/turbid/domain_build.h"
#include "core/turbid/state_build.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"

namespace {

using namespace vorn;
using vorn::test::message_of;

// Every id and revision is 1, so the token passes the non-zero checks and matches a plan whose
// sampling revision is also 1. A case that breaks one value then fails for that value alone.
TurbidStateToken valid_token() {
    TurbidStateToken t;
    t.state_id = t.domain_id = 1;
    t.workflow_revision = t.domain_revision = t.geometry_revision = t.transport_revision = t.property_revision =
        t.illumination_revision = t.microclimate_revision = t.sampling_revision = t.state_revision = 1;
    return t;
}

// Two groups of two samples each, weights normalised per group.
struct PlanTables {
    // The plan holds only pointers and lengths into these vectors, so the tables must outlive it.
    // Writing an element after plan() shows through the views, while resizing a vector could leave
    // them dangling and would not update the stored count.
    std::vector<TurbidAggregationGroup> groups{{1, 2}, {3, 4}};
    // Group g takes the sample indices from offsets[g] up to but not including offsets[g + 1], so
    // two groups need three offsets and the last must equal the four indices.
    std::vector<std::uint64_t> offsets{0, 2, 4};
    std::vector<std::uint32_t> indices{0, 1, 2, 3};
    // These values are exact in binary, so each group sums to exactly one (0.5 + 0.5 and 0.25 +
    // 0.75) and the unchanged plan needs no tolerance.
    std::vector<float> weights{0.5f, 0.5f, 0.25f, 0.75f};
    TurbidAggregationPlan plan() const {
        TurbidAggregationPlan p;
        p.token = valid_token();
        p.sampling_revision = 1;
        p.source_sample_count = 4;
        p.groups = {groups.data(), groups.size()};
        p.group_offsets = {offsets.data(), offsets.size()};
        p.sample_indices = {indices.data(), indices.size()};
        p.normalized_weights = {weights.data(), weights.size()};
        return p;
    }
};

TEST(TurbidCpuAggregation, PlanChecksOneFaultAtATime) {
    using Change = std::function<void(PlanTables&, TurbidAggregationPlan&)>;
    // An empty message means the plan must be accepted. Two cases carry two faults to pin the
    // order of the checks: a wrong contract revision is reported before a wrong grouping kind, and
    // a zero state id before a zero sampling revision. Others are shaped to get past earlier
    // checks: offsets {0, 5, 4} still end at 4, so the ordering message appears and not the span
    // one, and a weight of -0.25 is reported as negative although its group also fails to sum to
    // one.
    const std::vector<std::pair<std::string, Change>> cases = {
        {"", [](auto&, auto&) {}},
        {"incompatible Turbid contract revision", [](auto&, auto& p) { p.contract_revision = 2; p.grouping_kind = 1; }},
        {"default Turbid aggregation must be instance-component", [](auto&, auto& p) { p.grouping_kind = 1; }},
        {"default Turbid aggregation must use leaf-area weights", [](auto&, auto& p) { p.weighting_kind = 1; }},
        {"state token id must be non-zero", [](auto&, auto& p) { p.token.state_id = 0; p.sampling_revision = 0; }},
        {"sampling revision must be non-zero", [](auto&, auto& p) { p.sampling_revision = 0; }},
        {"sampling revision mismatch", [](auto&, auto& p) { p.sampling_revision = 2; }},
        {"Turbid aggregation requires source samples and groups", [](auto&, auto& p) { p.source_sample_count = 0; }},
        {"Turbid aggregation requires source samples and groups", [](auto&, auto& p) { p.groups.count = 0; }},
        {"aggregation source sample exceeds native device indexing",
         [](auto&, auto& p) { p.source_sample_count = std::uint64_t{1} << 31; }},
        {"Turbid aggregation must assign every source sample exactly once",
         [](auto&, auto& p) { p.sample_indices.count = 3; }},
        {"aggregation groups buffer length mismatch", [](auto&, auto& p) { p.groups.data = nullptr; }},
        {"aggregation sample indices buffer length mismatch", [](auto&, auto& p) { p.sample_indices.data = nullptr; }},
        {"normalized leaf-area weights buffer length mismatch", [](auto&, auto& p) { p.normalized_weights.count = 3; }},
        {"aggregation group sample buffer length mismatch", [](auto&, auto& p) { p.group_offsets.count = 2; }},
        {"aggregation group sample offsets must span the referenced buffer", [](auto& t, auto&) { t.offsets[2] = 3; }},
        {"aggregation group sample offsets are non-monotonic or out of range", [](auto& t, auto&) { t.offsets[1] = 5; }},
        {"Turbid aggregation group stable identifiers are missing", [](auto& t, auto&) { t.groups[1].model_id = ~0ull; }},
        {"duplicate Turbid instance-component aggregation group", [](auto& t, auto&) { t.groups[1] = {1, 2}; }},
        {"Turbid aggregation groups cannot be empty", [](auto& t, auto&) { t.offsets[1] = 0; }},
        {"Turbid aggregation sample index is out of range", [](auto& t, auto&) { t.indices[3] = 4; }},
        {"Turbid aggregation sample index is duplicated", [](auto& t, auto&) { t.indices[3] = 0; }},
        {"normalized leaf-area weights contains a non-finite value", [](auto& t, auto&) { t.weights[2] = NAN; }},
        {"Turbid aggregation weight cannot be negative", [](auto& t, auto&) { t.weights[2] = -0.25f; }},
        {"Turbid aggregation leaf-area weights must be normalized", [](auto& t, auto&) { t.weights[0] = 0.51f; }},
        // Within 2^-20 of one is normalised.
        {"", [](auto& t, auto&) { t.weights[0] = 0.5f + 4e-7f; }},
    };
    for (const auto& [message, change] : cases) {
        // Fresh tables for each case keep one fault from leaking into the next.
        PlanTables tables;
        TurbidAggregationPlan plan = tables.plan();
        // The change runs after the plan is made, so it can edit table elements through the views
        // or override the plan's own pointers and counts, such as a count of 3 over a vector of 4.
        change(tables, plan);
        // The whole message is compared, so a plan refused for a different reason fails the case
        // too; the message doubles as the label, being the only thing that tells the rows apart.
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_turbid_aggregation(plan); }), message)
            << message;
    }
}

// One cube owner of 16 samples, sampled by the CPU generator.
struct ResidentCube {
    test::CubeDomain first{16, 3};
    TurbidDomainRegistry domains;
    std::uint64_t domain_id = 0;
    // Only the id is kept; tests look the domain up again in whichever registry they use, which
    // lets one of them work on a copy.
    ResidentCube() { domain_id = build_turbid_domain(domains, first.view, &embree::sample_turbid_domain_cpu).domain_id; }
};

// Gives each of the n samples the same value in every field, sunlit and shaded, with all marked
// converged. Two calls with equal arguments describe the same state, and a different value
// describes a changed one.
TurbidStateValues flat_values(std::uint64_t n, float value) {
    TurbidStateValues v;
    v.p_sun.assign(n, 0.5f);
    for (auto* block : {&v.sunlit, &v.shaded}) {
        for (auto& field : block->fields) field.assign(n, value);
        block->converged.assign(n, 1);
    }
    return v;
}

TEST(TurbidCpuAggregation, WeightsAreCheckedAgainstTheAuthoritativeSamples) {
    ResidentCube d;
    const TurbidDomain& domain = find_turbid_domain(d.domains, d.domain_id);
    const std::uint64_t n = domain.sample_pool.samples.size();
    TurbidStateRegistry states;
    const TurbidStateToken token = build_turbid_state(states, domain, flat_values(n, 1));
    const TurbidState& state = states.states.at(token.state_id);
    // The freshly built state must pass before a hand-made plan is held against the same domain.
    EXPECT_NO_THROW(validate_default_turbid_aggregation(state, domain));

    const std::vector<TurbidStateSample> sunlit = turbid_state_sample_records(state.sunlit, n);
    const std::vector<TurbidStateSample> shaded = turbid_state_sample_records(state.shaded, n);
    const TurbidStateContract contract = turbid_state_contract(state, sunlit, shaded);
    // The single group copies the ids of the domain's only owner, which the check compares with
    // the group.
    std::vector<TurbidAggregationGroup> groups{{domain.sample_pool.owners[0].instance_id,
                                                        domain.sample_pool.owners[0].model_id}};
    std::vector<std::uint32_t> indices(n);
    for (std::uint32_t i = 0; i < n; ++i) indices[i] = i;
    // The samples carry equal leaf area, so each share is 1/n, or 0.0625 for 16 samples.
    std::vector<float> weights(n, 1.0f / static_cast<float>(n));
    // The tables are captured by reference and the plan is rebuilt on each call, so every check
    // sees the latest edits to weights and groups.
    auto check = [&] {
        TurbidAggregationPlan plan;
        plan.token = token;
        plan.sampling_revision = token.sampling_revision;
        plan.source_sample_count = n;
        plan.groups = {groups.data(), groups.size()};
        // The offsets are borrowed from the sample pool itself, so the group covers exactly the
        // samples of its owner.
        plan.group_offsets = {domain.sample_pool.owner_offsets.data(), domain.sample_pool.owner_offsets.size()};
        plan.sample_indices = {indices.data(), indices.size()};
        plan.normalized_weights = {weights.data(), weights.size()};
        validate_turbid_aggregation_weights(plan, contract, make_sample_pool_view(domain.sample_pool),
                                                    domain.descriptor.view());
    };
    EXPECT_EQ(message_of(check), "");
    // Four float steps away from the exact share: refused, though the group
    // still sums to one within the normalisation tolerance.
    weights[0] = std::nextafter(std::nextafter(std::nextafter(std::nextafter(weights[0], 1.0f), 1.0f), 1.0f), 1.0f);
    EXPECT_EQ(message_of(check), "Turbid aggregation leaf-area weights do not match authoritative samples");
    // The exact weight is put back first, so the changed model id is the only fault left.
    weights[0] = 1.0f / static_cast<float>(n);
    groups[0].model_id += 1;
    EXPECT_EQ(message_of(check), "Turbid aggregation group does not match authoritative sample owner");
}

TEST(TurbidCpuStateCommit, CountsChangedStatesAndSwapsAllOrNothing) {
    ResidentCube d;
    embree::TurbidResidency residency;
    // The residency gets its own copy of the registry, and the domain below is looked up in that
    // copy, since later residency checks are made against it.
    residency.registry = d.domains;
    const TurbidDomain& domain = find_turbid_domain(residency.registry, d.domain_id);
    const std::uint64_t n = domain.sample_pool.samples.size();

    // New states are built in a copy and become resident only through the commit, which leaves the
    // live registry untouched until then.
    TurbidStateRegistry staged = residency.states;
    const TurbidStateToken first = build_turbid_state(staged, domain, flat_values(n, 1));
    embree::commit_turbid_states(residency, staged);
    EXPECT_EQ(residency.state_counters.generation_count, 1u);
    EXPECT_EQ(get_turbid_state_field_catalog(*residency.state_catalog).size(), 30u);
    EXPECT_TRUE(is_turbid_state_token_resident(residency.states, first, residency.registry));

    // An unchanged state counts a commit but no generation.
    staged = residency.states;
    // Equal values over the same domain must give back the same token, not a new revision.
    EXPECT_TRUE(build_turbid_state(staged, domain, flat_values(n, 1)) == first);
    embree::commit_turbid_states(residency, staged);
    EXPECT_EQ(residency.state_counters.generation_count, 1u);
    EXPECT_EQ(residency.state_counters.commit_count, 2u);

    // A failed commit: states, catalog and counters stay; the label is spent.
    const std::uint64_t catalog = hash_turbid_state_field_catalog(*residency.state_catalog);
    // The address is kept beside the hash because a catalog rebuilt with equal content would have
    // the same hash; the pointer shows that the object itself was not replaced.
    const StateFieldRegistry* catalog_object = residency.state_catalog.get();
    staged = residency.states;
    // The value 2 in place of 1 makes this a changed state, so the commit has something to replace
    // when it fails.
    const TurbidStateToken second = build_turbid_state(staged, domain, flat_values(n, 2));
    residency.armed_failure = "derived_prune_stage";
    EXPECT_EQ(message_of<std::runtime_error>([&] { embree::commit_turbid_states(residency, staged); }),
              "Injected Embree Turbid commit failure: derived_prune_stage");
    // The label is cleared by the failure it causes, so the retry below can go through without
    // disarming anything.
    EXPECT_TRUE(residency.armed_failure.empty());
    EXPECT_TRUE(residency.states.states.at(first.state_id).token == first);
    EXPECT_EQ(residency.state_catalog.get(), catalog_object);
    EXPECT_EQ(hash_turbid_state_field_catalog(*residency.state_catalog), catalog);
    EXPECT_EQ(residency.state_counters.commit_count, 2u);
    EXPECT_FALSE(is_turbid_state_token_resident(residency.states, second, residency.registry));

    // The same staged registry is committed again, so the failed attempt must have left it intact.
    embree::commit_turbid_states(residency, staged);
    EXPECT_TRUE(is_turbid_state_token_resident(residency.states, second, residency.registry));
    // The second state takes the place of the first for this domain, which is why the summary
    // below lists one state.
    EXPECT_FALSE(is_turbid_state_token_resident(residency.states, first, residency.registry));
    EXPECT_NE(hash_turbid_state_field_catalog(*residency.state_catalog), catalog);
    EXPECT_EQ(residency.state_counters.generation_count, 2u);
    const TurbidStateResidencySummary summary = embree::snapshot_turbid_state_residency(residency);
    ASSERT_EQ(summary.states.size(), 1u);
    // The failed attempt used up no generation number: the first state had 1 and its replacement
    // gets 2.
    EXPECT_EQ(summary.states[0].buffer_generation_id, 2u);
    EXPECT_EQ(summary.catalog_entry_count, 30u);

    // A token whose domain is gone is no longer resident, without throwing.
    EXPECT_FALSE(is_turbid_state_token_resident(residency.states, second, TurbidDomainRegistry{}));
    // One state is resident, so an id 99 higher matches nothing; unlike the residency query, this
    // lookup throws.
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { find_turbid_state_by_id(residency.states, second.state_id + 99, residency.registry); }),
              "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
}

}  // namespace
