// Condensing a resident Turbid state into leaf-area weighted statistics per
// owner (instance and model) of its domain, on the host in double precision:
// the aggregation plan and its checks, the moments (whose per-sample
// arithmetic a device reduction shares, physics/subset/turbid_reduction.glsl),
// the sample extraction of diagnostics and the weighted reduction test.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/turbid/owner_group.h"
#include "core/turbid/state.h"

namespace vorn {

struct TurbidAggregationGroup {
    std::uint64_t instance_id = 0;
    std::uint64_t model_id = 0;
};

// Non-owning: every table is a pointer and a count.
struct TurbidAggregationPlan {
    std::uint32_t contract_revision = 1;
    std::uint8_t grouping_kind = 0;   // 0 instance-component
    std::uint8_t weighting_kind = 0;  // 0 leaf-area weights
    TurbidStateToken token;
    std::uint64_t sampling_revision = 0;
    std::uint64_t source_sample_count = 0;
    TurbidSpan<TurbidAggregationGroup> groups;
    TurbidSpan<std::uint64_t> group_offsets;  // groups + 1 entries
    TurbidSpan<std::uint32_t> sample_indices;
    TurbidSpan<float> normalized_weights;  // one per sample index
};

// Each throws std::invalid_argument at the first failing rule.
void validate_turbid_aggregation(const TurbidAggregationPlan& plan);
void validate_turbid_aggregation_weights(const TurbidAggregationPlan& plan, const TurbidStateContract& state,
                                         const TurbidSamplePoolView& pool, const TurbidDomainView& descriptor);
void validate_default_turbid_aggregation(const TurbidState& state, const TurbidDomain& domain);

// The checks every aggregation makes before it reads a value: fields
// given, the token current, the state fit for the default aggregation.
// Returns the state.
const TurbidState& check_turbid_aggregation_request(const TurbidStateRegistry& states, const TurbidStateToken& token,
                                                    const TurbidDomainRegistry& domains,
                                                    const std::vector<std::uint8_t>& fields);

// One group per domain owner, in owner order; the moments of `fields` in
// request order.
std::vector<TurbidOwnerGroup> aggregate_turbid_fields(const TurbidStateRegistry& states, const TurbidStateToken& token,
                                                      const TurbidDomainRegistry& domains,
                                                      const std::vector<std::uint8_t>& fields);

struct TurbidStateSampleValues {
    std::vector<float> p_sun;
    std::vector<std::vector<float>> sunlit, shaded;  // per requested field
};
TurbidStateSampleValues extract_turbid_state_samples(const TurbidState& state,
                                                     const std::vector<std::size_t>& positions,
                                                     const std::vector<std::uint8_t>& fields);

// The checks of a weighted reduction's inputs (std::invalid_argument at the
// first failing one); returns the total weight.
double check_weighted_turbid_inputs(const std::vector<float>& values, const std::vector<float>& weights);

// The device state image of a one-owner weighted reduction after those
// checks: 32 slot-major blocks of n floats (slot k of sample s at k n + s),
// sunlit fraction 0.5, sunlit and shaded temperature the values, leaf-area
// weight the weights, every other slot 0.
std::vector<float> prepare_weighted_turbid_reduction(const std::vector<float>& values,
                                                     const std::vector<float>& weights);

// mean (three times), second moment, variance of the values under the
// normalised weights.
std::array<double, 5> reduce_weighted_turbid_values(const std::vector<float>& values,
                                                    const std::vector<float>& weights);

}  // namespace vorn
