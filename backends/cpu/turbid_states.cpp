#include "backends/cpu/turbid_states.h"

namespace vorn::embree {

const TurbidState& find_turbid_state_by_id(const TurbidStateRegistry& states, std::uint64_t state_id,
                                           const TurbidDomainRegistry& domains) {
    const auto found = states.states.find(state_id);
    if (found == states.states.end()) raise_stale_turbid_state();
    const TurbidState& state = found->second;
    validate_turbid_state_token(state.token);
    // The token must name the entry it is stored under.
    const auto again = states.states.find(state.token.state_id);
    if (again == states.states.end()) raise_stale_turbid_state();
    require_exact_state_token(again->second.token, state.token);
    validate_turbid_state_against_domain(state, find_turbid_domain(domains, state.domain_id));
    return state;
}

bool is_turbid_state_token_resident(const TurbidStateRegistry& states, const TurbidStateToken& token,
                                    const TurbidDomainRegistry& domains) {
    const auto found = states.states.find(token.state_id);
    if (found == states.states.end() || !(found->second.token == token)) return false;
    const auto index = domains.domain_index.find(found->second.domain_id);
    if (index == domains.domain_index.end()) return false;
    const auto domain = domains.domains.find(index->second);
    return domain != domains.domains.end() && turbid_state_matches_domain(found->second, domain->second);
}

TurbidStateResidencySummary snapshot_turbid_state_residency(const TurbidResidency& residency) {
    TurbidStateResidencySummary summary;
    summary.counters = residency.state_counters;
    summary.catalog_hash = hash_turbid_state_field_catalog(*residency.state_catalog);
    summary.catalog_entry_count = get_turbid_state_field_catalog(*residency.state_catalog).size();
    for (std::uint64_t id : collect_turbid_state_ids(residency.states)) {
        const TurbidState& state = find_turbid_state_by_id(residency.states, id, residency.registry);
        // On the host the state revision is the generation of its values.
        summary.states.push_back({id, state.domain_id, state.token.state_revision, state.token.state_revision});
    }
    return summary;
}

}  // namespace vorn::embree
