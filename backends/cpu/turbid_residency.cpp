/*
 * Commits staged Turbid registries into a CPU scene's residency in two phases: work that can throw
 * builds local copies first, then a run of swaps installs them. Dependants follow their source: a
 * domain commit prunes states and then fields, and a state commit prunes fields. Since the commits
 * swap, the caller's staged registry holds the former resident contents after a success.
 * Generation counters move only with the swaps, so a refused commit uses up no numbers.
 */
#include "backends/cpu/turbid_residency.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/processes/turbid_state_catalog.h"

namespace vorn::embree {

// The label is cleared before the throw, so a retry of the same commit gets past this stage.
void check_injected_commit_failure(TurbidResidency& residency, const std::string& stage) {
    if (residency.armed_failure.empty() || residency.armed_failure != stage) return;
    residency.armed_failure.clear();
    throw std::runtime_error("Injected Embree Turbid commit failure: " + stage);
}

// An unchanged domain keeps its generation and a new or changed one takes the next number, in the
// order of `domain_ids`. With generation_count 5 and ids 1 (unchanged), 2 (changed) and 3 (new),
// domain 1 keeps its entry, 2 gets 6, 3 gets 7, and the counter ends at 7.
void commit_turbid_domains(TurbidResidency& residency, TurbidDomainRegistry& staged,
                           const std::vector<std::uint64_t>& domain_ids) {
    // Built afresh from `domain_ids`, so a resident entry whose id is not listed drops out at the
    // swap.
    std::unordered_map<std::uint64_t, ResidentDomainEntry> table;
    table.reserve(domain_ids.size());
    std::uint64_t k = 0;
    for (std::uint64_t id : domain_ids) {
        const TurbidDomain& domain = find_turbid_domain(staged, id);
        // Without this test a repeated changed id would advance k while emplace ignored the second
        // entry, leaving a gap in the generation numbers.
        if (table.count(id) != 0) raise_duplicate_turbid_domain();
        const auto live = residency.resident.find(id);
        if (live != residency.resident.end() && live->second.resident_revision == domain.resident_revision) {
            // The whole entry is copied, which carries the old generation over.
            table.emplace(id, live->second);
        } else {
            ++k;
            table.emplace(id, ResidentDomainEntry{id, domain.resident_revision, residency.counters.generation_count + k});
        }
    }
    // States of domains that changed or left go with them, and so do the
    // fields built from those states or on those domains.
    TurbidStateRegistry states = residency.states;
    // The order matters: the catalog and the field pruning below both read the states that survive
    // this step. Pruning tests against the staged domains, which are about to become the resident
    // ones.
    prune_stale_turbid_states(states, staged);
    StateFieldRegistryHandle catalog = build_turbid_state_catalog(states, kTurbidResidencyCpuHost);
    TurbidFieldRegistry fields = residency.fields;
    prune_stale_turbid_fields(fields, staged, states);
    // The injected failures come after all the building and before the first swap, so a throw here
    // discards local copies only.
    check_injected_commit_failure(residency, "derived_prune_stage");
    check_injected_commit_failure(residency, "table_stage");
    check_injected_commit_failure(residency, "table_replace");
    check_injected_commit_failure(residency, "removal");
    // Nothing below can fail.
    std::swap(residency.registry, staged);
    std::swap(residency.resident, table);
    std::swap(residency.states, states);
    replace_state_field_registry(residency.state_catalog, std::move(catalog));
    std::swap(residency.fields, fields);
    // Added only now, matching the numbers handed out above as generation_count + 1 to
    // generation_count + k.
    residency.counters.generation_count += k;
    residency.counters.commit_count += 1;
}

namespace {

// A state held on both sides of a state commit must still resolve.
void check_held_state(const TurbidState& state, const TurbidDomainRegistry& domains) {
    validate_turbid_state_token(state.token);
    validate_turbid_state_against_domain(state, find_turbid_domain(domains, state.domain_id));
}

}  // namespace

// Changes nothing in the residency except a matching armed label. A generation is counted for each
// new id and each changed state revision, not for removals: live states 1 (revision 4) and 2
// (revision 7) against staged 1 (4), 2 (8) and 3 give new_generations 2.
StagedTurbidStateCommit stage_turbid_state_commit(TurbidResidency& residency, const TurbidStateRegistry& staged) {
    StagedTurbidStateCommit commit;
    commit.catalog = build_turbid_state_catalog(staged, kTurbidResidencyCpuHost);
    for (std::uint64_t id : collect_turbid_state_ids(staged)) {
        const auto live = residency.states.states.find(id);
        // A new id has no earlier revision to compare, so it is counted at once.
        if (live == residency.states.states.end()) {
            ++commit.new_generations;
            continue;
        }
        const TurbidState& next = staged.states.at(id);
        // Both sides resolve against the resident domains, because a state commit leaves the
        // domain registry as it is.
        check_held_state(live->second, residency.registry);
        check_held_state(next, residency.registry);
        if (next.token.state_revision != live->second.token.state_revision) ++commit.new_generations;
    }
    commit.fields = residency.fields;
    // Pruned against the staged states, since those are the ones the fields will stand on after
    // the install.
    prune_stale_turbid_fields(commit.fields, residency.registry, staged);
    check_injected_commit_failure(residency, "derived_prune_stage");
    return commit;
}

// `commit` must come from staging this same `staged` against this same residency, with no change
// to either in between: its catalog, fields and count were derived from them. Afterwards `staged`
// and `commit.fields` hold the former contents.
void install_turbid_state_commit(TurbidResidency& residency, TurbidStateRegistry& staged,
                                 StagedTurbidStateCommit&& commit) noexcept {
    std::swap(residency.states, staged);
    replace_state_field_registry(residency.state_catalog, std::move(commit.catalog));
    std::swap(residency.fields, commit.fields);
    residency.state_counters.generation_count += commit.new_generations;
    residency.state_counters.commit_count += 1;
}

void commit_turbid_states(TurbidResidency& residency, TurbidStateRegistry& staged) {
    // If staging throws, the install is never reached.
    StagedTurbidStateCommit commit = stage_turbid_state_commit(residency, staged);
    install_turbid_state_commit(residency, staged, std::move(commit));
}

// Counts a new field id or a changed field revision as one generation each; an unchanged field
// adds none, though the commit itself is still counted.
void commit_turbid_field(TurbidResidency& residency, TurbidFieldRegistry& staged) {
    std::uint64_t k = 0;
    for (std::uint64_t id : collect_turbid_field_ids(staged)) {
        const auto live = residency.fields.fields.find(id);
        if (live == residency.fields.fields.end()) {
            ++k;
            continue;
        }
        // Resolved through the token rather than read from the map, so a field is looked up
        // together with the live domains and states, which this commit does not change.
        const TurbidField& before = find_turbid_field(residency.fields, live->second.token, residency.registry,
                                                      residency.states);
        const TurbidField& after = find_turbid_field(staged, staged.fields.at(id).token, residency.registry,
                                                     residency.states);
        if (before.token.field_revision != after.token.field_revision) ++k;
    }
    check_injected_commit_failure(residency, "field_table_stage");
    check_injected_commit_failure(residency, "field_table_replace");
    check_injected_commit_failure(residency, "field_removal");
    // Nothing below can fail.
    std::swap(residency.fields, staged);
    residency.field_counters.generation_count += k;
    residency.field_counters.commit_count += 1;
}

TurbidFieldResidencySummary snapshot_turbid_field_residency(const TurbidResidency& residency) {
    TurbidFieldResidencySummary summary;
    summary.counters = residency.field_counters;
    for (std::uint64_t id : collect_turbid_field_ids(residency.fields)) {
        const TurbidFieldToken& t = residency.fields.fields.at(id).token;
        summary.fields.push_back({id, t.domain_id, t.field_revision, t.field_revision});
    }
    return summary;
}

TurbidDomainResidencySummary snapshot_turbid_domain_residency(const TurbidResidency& residency) {
    TurbidDomainResidencySummary summary;
    summary.counters = residency.counters;
    summary.domains.reserve(residency.resident.size());
    for (const auto& entry : residency.resident) summary.domains.push_back(entry.second);
    // An unordered_map has no fixed iteration order, so sorting by id makes snapshots comparable.
    std::sort(summary.domains.begin(), summary.domains.end(),
              [](const ResidentDomainEntry& a, const ResidentDomainEntry& b) { return a.domain_id < b.domain_id; });
    return summary;
}

}  // namespace vorn::embree
