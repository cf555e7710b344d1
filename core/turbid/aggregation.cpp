/*
 * Checks that leaf samples are grouped by owner with correct leaf-area weights, then condenses a
 * resident state into statistics per owner. Control runs through check_turbid_aggregation_request,
 * which finds the state by its token and has the default plan built and validated, before
 * aggregate_turbid_fields reads a value. That plan only serves validation: the aggregation
 * recomputes its shares in double precision from the sample pool. State arrays and pool samples
 * share one index, and the owner offsets of the pool cut it into one contiguous range per owner.
 * The weighted reduction functions at the end work on plain arrays and need no registry.
 */
#include "core/turbid/aggregation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "core/capabilities/input_checks.h"
#include "core/physics/turbid_reduction.h"

namespace vorn {

namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// The largest 64-bit value marks an identifier that was not set; zero is an ordinary identifier.
constexpr std::uint64_t kMissingId = std::numeric_limits<std::uint64_t>::max();
// Relative slack for a group's weight sum, equal to eight float epsilons of 2^-23. A sum of
// 1.0000009 passes, while 1.000001 is refused.
constexpr double kNormalizationTolerance = 9.5367431640625e-7;  // 2^-20

}  // namespace

// Checks the plan on its own, without the sample pool: revisions, table lengths, grouping and
// normalisation. Whether the weights are the right ones is left to
// validate_turbid_aggregation_weights, which calls this first so that it can follow the plan's
// indices.
void validate_turbid_aggregation(const TurbidAggregationPlan& plan) {
    if (plan.contract_revision != 1) fail("incompatible Turbid contract revision");
    if (plan.grouping_kind != 0) fail("default Turbid aggregation must be instance-component");
    if (plan.weighting_kind != 0) fail("default Turbid aggregation must use leaf-area weights");
    validate_turbid_state_token(plan.token);
    if (plan.sampling_revision == 0) fail("sampling revision must be non-zero");
    if (plan.sampling_revision != plan.token.sampling_revision) fail("sampling revision mismatch");
    const std::uint64_t sources = plan.source_sample_count, groups = plan.groups.count;
    if (sources == 0 || groups == 0) fail("Turbid aggregation requires source samples and groups");
    check_device_index(sources, "aggregation source sample");
    check_device_index(groups, "aggregation group");
    // An equal count, together with the range and duplicate checks below, makes sample_indices a
    // permutation of the source samples, so none is left out.
    if (plan.sample_indices.count != sources) fail("Turbid aggregation must assign every source sample exactly once");
    if (plan.groups.data == nullptr) fail("aggregation groups buffer length mismatch");
    if (plan.sample_indices.data == nullptr) fail("aggregation sample indices buffer length mismatch");
    if (plan.normalized_weights.count != sources || plan.normalized_weights.data == nullptr)
        fail("normalized leaf-area weights buffer length mismatch");
    const std::uint64_t offsets = checked_size_plus_one(groups, "aggregation group offsets");
    // The loops below use these offsets to index sample_indices and the weights directly, so the
    // table has to be checked before them.
    check_offsets_table(plan.group_offsets.data, plan.group_offsets.count, offsets, plan.sample_indices.count,
                        "aggregation group sample");

    for (std::uint64_t g = 0; g < groups; ++g) {
        const TurbidAggregationGroup& group = plan.groups.data[g];
        if (group.instance_id == kMissingId || group.model_id == kMissingId)
            fail("Turbid aggregation group stable identifiers are missing");
        // The key is the pair: one instance may appear with two different models, but the same
        // pair may not come twice. Comparing with all earlier groups costs quadratic time in the
        // group count.
        for (std::uint64_t e = 0; e < g; ++e) {
            if (plan.groups.data[e].instance_id == group.instance_id && plan.groups.data[e].model_id == group.model_id)
                fail("duplicate Turbid instance-component aggregation group");
        }
    }
    // Shared by all groups, so that a sample claimed by two groups is caught as well as one
    // repeated within a group.
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(static_cast<std::size_t>(sources));
    for (std::uint64_t g = 0; g < groups; ++g) {
        const std::uint64_t begin = plan.group_offsets.data[g], end = plan.group_offsets.data[g + 1];
        if (begin == end) fail("Turbid aggregation groups cannot be empty");
        double sum = 0.0;
        for (std::uint64_t k = begin; k < end; ++k) {
            const std::uint32_t index = plan.sample_indices.data[k];
            if (index >= sources) fail("Turbid aggregation sample index is out of range");
            if (!seen.insert(index).second) fail("Turbid aggregation sample index is duplicated");
            // Weights run parallel to sample_indices, not to the samples. With indices {2, 0, 1},
            // the first weight belongs to sample 2.
            const float w = plan.normalized_weights.data[k];
            // NaN would slip through the sign test below, since a comparison with NaN is false, so
            // finiteness is tested first.
            if (!std::isfinite(w)) fail("normalized leaf-area weights contains a non-finite value");
            if (w < 0.0f) fail("Turbid aggregation weight cannot be negative");
            sum += static_cast<double>(w);
        }
        if (std::fabs(sum - 1.0) > std::max(sum, 1.0) * kNormalizationTolerance)
            fail("Turbid aggregation leaf-area weights must be normalized");
    }
}

// Compares the plan with the pool it claims to describe: the same revision and sample count, the
// same owner for each sample, and weights that equal the sample's area divided by the group's area
// within float rounding.
void validate_turbid_aggregation_weights(const TurbidAggregationPlan& plan, const TurbidStateContract& state,
                                         const TurbidSamplePoolView& pool, const TurbidDomainView& descriptor) {
    validate_turbid_aggregation(plan);
    check_state_contract_against_pool(state, plan.token, pool, descriptor);
    if (pool.sampling_revision != plan.sampling_revision) fail("sampling revision mismatch");
    // The plan's indices were only checked against its own source count. This equality is what
    // makes them valid for pool.samples below.
    if (pool.samples.count != plan.source_sample_count)
        fail("Turbid aggregation source count is incompatible with sample pool");
    for (std::uint64_t g = 0; g < plan.groups.count; ++g) {
        const TurbidAggregationGroup& group = plan.groups.data[g];
        const std::uint64_t begin = plan.group_offsets.data[g], end = plan.group_offsets.data[g + 1];
        double area = 0.0;
        for (std::uint64_t k = begin; k < end; ++k) {
            const TurbidLeafAreaSample& sample = pool.samples.data[plan.sample_indices.data[k]];
            if (sample.instance_id != group.instance_id || sample.model_id != group.model_id)
                fail("Turbid aggregation group does not match authoritative sample owner");
            area += static_cast<double>(sample.weight);
        }
        // Each normalised weight may differ from the exact share by its own
        // float rounding plus two float steps; the group as a whole by the sum
        // of those bounds.
        double sum_b = 0.0, sum_f = 0.0, sum_error = 0.0, sum_bound = 0.0;
        for (std::uint64_t k = begin; k < end; ++k) {
            // The share is formed in double precision from the pool's areas and serves as the
            // reference for the float weight in the plan.
            const double b = static_cast<double>(pool.samples.data[plan.sample_indices.data[k]].weight) / area;
            const float c = static_cast<float>(b);
            // Catches a share so small that it rounds to zero as a float. The negated form also
            // catches NaN, which a group of zero total area would give through 0 / 0.
            if (!(c > 0.0f)) fail("authoritative Turbid leaf-area weight is not representable");
            // Float spacing changes at powers of two, so both neighbours are needed and the wider
            // gap counts. At 0.5 the step up is 2^-24 and the step down 2^-25.
            const double up = static_cast<double>(std::nextafter(c, std::numeric_limits<float>::infinity()));
            const double down = static_cast<double>(std::nextafter(c, 0.0f));
            const double cd = static_cast<double>(c);
            // For a share of exactly 0.5 the rounding part is zero and the bound is 2 * 2^-24,
            // about 1.19e-7. A plan weight two steps above 0.5 still passes; three steps above
            // fails.
            const double t = std::fabs(cd - b) + 2.0 * std::max(up - cd, cd - down);
            const double f = static_cast<double>(plan.normalized_weights.data[k]);
            if (!(std::fabs(f - b) <= t)) fail("Turbid aggregation leaf-area weights do not match authoritative samples");
            sum_b += b;
            sum_f += f;
            sum_error += std::fabs(f - b);
            sum_bound += t;
        }
        if (sum_error > sum_bound || std::fabs(sum_f - sum_b) > sum_bound)
            fail("Turbid aggregation leaf-area weights exceed group error bounds");
    }
}

// Builds the plan that the default aggregation implies, with one group per pool owner, samples in
// pool order and weights from the pool's areas, and runs it through the full check together with
// the state.
void validate_default_turbid_aggregation(const TurbidState& state, const TurbidDomain& domain) {
    if (state.device_authoritative != 0) {
        // No host values to check: its provenance (stable ids and weights
        // against the pool) is what the device reduction relies on.
        validate_turbid_state_against_domain(state, domain);
        return;
    }
    const std::uint64_t n = state.sample_ids.size();
    const std::vector<TurbidStateSample> sunlit = turbid_state_sample_records(state.sunlit, n);
    const std::vector<TurbidStateSample> shaded = turbid_state_sample_records(state.shaded, n);
    const TurbidSamplePool& pool = domain.sample_pool;

    std::vector<TurbidAggregationGroup> groups;
    groups.reserve(pool.owners.size());
    for (const TurbidSampleOwner& owner : pool.owners) groups.push_back({owner.instance_id, owner.model_id});
    std::vector<std::uint32_t> indices(static_cast<std::size_t>(n));
    // Pool samples already lie in owner order, so the identity mapping is enough and the pool's
    // owner offsets can serve unchanged as group offsets.
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint32_t>(i);
    std::vector<float> weights(static_cast<std::size_t>(n), 0.0f);
    // Writing the condition as o + 1 < size keeps an empty offset table from wrapping around.
    // Clamping the end to n keeps the writes inside the weights array even when the offsets
    // disagree with the state, since they are validated only afterwards.
    for (std::size_t o = 0; o + 1 < pool.owner_offsets.size(); ++o) {
        const std::uint64_t begin = pool.owner_offsets[o], end = std::min<std::uint64_t>(pool.owner_offsets[o + 1], n);
        double area = 0.0;
        for (std::uint64_t k = begin; k < end; ++k) area += static_cast<double>(pool.samples[k].weight);
        // Areas 1 and 3 in one owner give the weights 0.25 and 0.75.
        for (std::uint64_t k = begin; k < end; ++k)
            weights[k] = static_cast<float>(static_cast<double>(pool.samples[k].weight) / area);
    }

    // The plan holds pointers only. The vectors above, and the pool, must stay alive and must not
    // be resized until the validation call returns.
    TurbidAggregationPlan plan;
    plan.token = state.token;
    plan.sampling_revision = state.token.sampling_revision;
    plan.source_sample_count = n;
    plan.groups = {groups.data(), groups.size()};
    plan.group_offsets = {pool.owner_offsets.data(), pool.owner_offsets.size()};
    plan.sample_indices = {indices.data(), indices.size()};
    plan.normalized_weights = {weights.data(), weights.size()};
    validate_turbid_aggregation_weights(plan, turbid_state_contract(state, sunlit, shaded), make_sample_pool_view(pool),
                                        domain.descriptor.view());
}

// The cheap test of the field list comes first, then the token lookup, then the validation against
// the domain named by the state. The state is handed back by reference, not copied.
const TurbidState& check_turbid_aggregation_request(const TurbidStateRegistry& states, const TurbidStateToken& token,
                                                    const TurbidDomainRegistry& domains,
                                                    const std::vector<std::uint8_t>& fields) {
    if (fields.empty()) fail("Turbid aggregation fields cannot be empty");
    const TurbidState& state = find_turbid_state(states, token, domains);
    validate_default_turbid_aggregation(state, find_turbid_domain(domains, state.domain_id));
    return state;
}

std::vector<TurbidOwnerGroup> aggregate_turbid_fields(const TurbidStateRegistry& states, const TurbidStateToken& token,
                                                      const TurbidDomainRegistry& domains,
                                                      const std::vector<std::uint8_t>& fields) {
    const TurbidState& state = check_turbid_aggregation_request(states, token, domains, fields);
    const TurbidDomain& domain = find_turbid_domain(domains, state.domain_id);

    const TurbidSamplePool& pool = domain.sample_pool;
    std::vector<TurbidOwnerGroup> groups;
    groups.reserve(pool.owners.size());
    for (std::size_t o = 0; o < pool.owners.size(); ++o) {
        const std::uint64_t begin = pool.owner_offsets[o], end = pool.owner_offsets[o + 1];
        TurbidOwnerGroup group;
        group.instance_id = pool.owners[o].instance_id;
        group.model_id = pool.owners[o].model_id;
        double area = 0.0;
        // The total area has to be complete before any share can be formed, hence a separate pass.
        // A sample counts as converged only when both its sunlit and its shaded solution did.
        for (std::uint64_t k = begin; k < end; ++k) {
            area += static_cast<double>(pool.samples[k].weight);
            if (state.sunlit.converged[k] != 0 && state.shaded.converged[k] != 0) ++group.converged;
        }
        group.leaf_area = area;
        group.support = end - begin;
        // Area-weighted sunlit fraction of the owner. Shares 0.25 and 0.75 with fractions 0.2 and
        // 0.6 give 0.05 + 0.45 = 0.5. It does not depend on the field, so it is computed once and
        // passed to finish_turbid_moments for each one.
        double p_sun = 0.0;
        for (std::uint64_t k = begin; k < end; ++k)
            p_sun += physics::turbid_leaf_area_share(pool.samples[k].weight, area) * static_cast<double>(state.p_sun[k]);
        group.p_sun = p_sun;
        for (std::uint8_t field : fields) {
            // The field code is used directly as an index into the state's field table, so callers
            // must pass codes that exist there.
            const std::vector<float>& sunlit = state.sunlit.fields[field];
            const std::vector<float>& shaded = state.shaded.fields[field];
            // Sums start afresh for each field and owner; carrying them over would mix quantities.
            physics::TurbidMomentSums sums = physics::zero_turbid_moment_sums();
            for (std::uint64_t k = begin; k < end; ++k) {
                physics::add_turbid_moment_sample(sums, physics::turbid_leaf_area_share(pool.samples[k].weight, area),
                                                  state.p_sun[k], sunlit[k], shaded[k]);
            }
            const physics::TurbidMoments moments = physics::finish_turbid_moments(sums, p_sun);
            TurbidFieldMoments m;
            m.field = field;
            m.mean = moments.mean;
            m.sunlit_mean = moments.sunlit_mean;
            m.shaded_mean = moments.shaded_mean;
            m.second_moment = moments.second_moment;
            m.variance = moments.variance;
            group.fields.push_back(m);
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

// Copies values in the order of the given positions, and repeated positions give repeated values:
// {5, 2, 5} yields samples 5, 2 and 5. Positions and field codes index the state directly, so both
// must be in range.
TurbidStateSampleValues extract_turbid_state_samples(const TurbidState& state,
                                                     const std::vector<std::size_t>& positions,
                                                     const std::vector<std::uint8_t>& fields) {
    TurbidStateSampleValues out;
    out.p_sun.reserve(positions.size());
    for (std::size_t i : positions) out.p_sun.push_back(state.p_sun[i]);
    for (std::uint8_t field : fields) {
        std::vector<float> sunlit, shaded;
        sunlit.reserve(positions.size());
        shaded.reserve(positions.size());
        for (std::size_t i : positions) {
            sunlit.push_back(state.sunlit.fields[field][i]);
            shaded.push_back(state.shaded.fields[field][i]);
        }
        out.sunlit.push_back(std::move(sunlit));
        out.shaded.push_back(std::move(shaded));
    }
    return out;
}

double check_weighted_turbid_inputs(const std::vector<float>& values, const std::vector<float>& weights) {
    if (values.empty() || values.size() != weights.size())
        fail("weighted Turbid reduction requires equally-sized values/weights");
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A zero weight is refused too, not only a negative one.
        if (!std::isfinite(values[i]) || !std::isfinite(weights[i]) || !(weights[i] > 0.0f))
            fail("weighted Turbid reduction input must be finite and positive");
    }
    double area = 0.0;
    for (float w : weights) area += static_cast<double>(w);
    if (!(area > 0.0)) fail("weighted Turbid reduction area is zero");
    return area;
}

std::vector<float> prepare_weighted_turbid_reduction(const std::vector<float>& values,
                                                     const std::vector<float>& weights) {
    check_weighted_turbid_inputs(values, weights);
    const std::size_t n = values.size();
    constexpr std::size_t kTemperature = static_cast<std::size_t>(TurbidStateField::temperature);
    std::vector<float> image(32 * n, 0.0f);
    // Slot 0 holds the sunlit fraction, the sunlit fields start at slot 1, the shaded fields at
    // slot 16, and slot 31 holds the area. For n = 2 the weights land at 62 and 63. Sunlit and
    // shaded temperature are equal so that both means agree, as in the host result.
    for (std::size_t s = 0; s < n; ++s) {
        image[s] = 0.5f;
        image[(1 + kTemperature) * n + s] = values[s];
        image[(16 + kTemperature) * n + s] = values[s];
        image[31 * n + s] = weights[s];
    }
    return image;
}

std::array<double, 5> reduce_weighted_turbid_values(const std::vector<float>& values,
                                                    const std::vector<float>& weights) {
    const double area = check_weighted_turbid_inputs(values, weights);
    double mean = 0.0, second = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) physics::add_weighted_turbid_value(mean, second, values[i], weights[i], area);
    // Values 2 and 4 with weights 3 and 1 give mean 2.5, second moment 7 and variance 7 - 6.25 =
    // 0.75. For nearly equal values rounding can push the difference slightly below zero, so it is
    // clamped.
    return {mean, mean, mean, second, std::max(second - mean * mean, 0.0)};
}

}  // namespace vorn
