/*
 * Summarises the resident Turbid states with their counters and catalog, changing nothing.
 */
#include "backends/cpu/turbid_states.h"

namespace vorn::embree {

TurbidStateResidencySummary snapshot_turbid_state_residency(const TurbidResidency& residency) {
    TurbidStateResidencySummary summary;
    summary.counters = residency.state_counters;
    // Hash and entry count come from the installed catalog, not from one rebuilt here, so they
    // describe what the last commit put in place.
    summary.catalog_hash = hash_turbid_state_field_catalog(*residency.state_catalog);
    summary.catalog_entry_count = get_turbid_state_field_catalog(*residency.state_catalog).size();
    for (std::uint64_t id : collect_turbid_state_ids(residency.states)) {
        // The registry is passed too, so each state is resolved with its domain.
        const TurbidState& state = find_turbid_state_by_id(residency.states, id, residency.registry);
        // On the host the state revision is the generation of its values.
        summary.states.push_back({id, state.domain_id, state.token.state_revision, state.token.state_revision});
    }
    return summary;
}

}  // namespace vorn::embree
