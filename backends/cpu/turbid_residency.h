// Turbid residency of a CPU scene: the domain registry, the resident-domain
// table with its generation numbers, the state store with its StateField
// catalog, the field store, the counters and the one-shot armed commit
// failure; and the all-or-nothing commits of staged domain, state and field
// registries.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/processes/state_field.h"
#include "core/turbid/domain_residency.h"
#include "core/turbid/field.h"
#include "core/turbid/field_residency.h"
#include "core/turbid/observation_fields.h"
#include "core/turbid/registry.h"
#include "core/turbid/state.h"
#include "core/turbid/state_residency.h"

namespace vorn::embree {

struct TurbidResidency {
    TurbidDomainRegistry registry;
    std::unordered_map<std::uint64_t, ResidentDomainEntry> resident;
    TurbidDomainCounters counters;
    TurbidStateRegistry states;
    StateFieldRegistryHandle state_catalog = make_state_field_registry();  // of `states`
    TurbidStateCounters state_counters;
    TurbidFieldRegistry fields;
    TurbidFieldCounters field_counters;
    std::string armed_failure;  // empty: disarmed
};

// Throws "Injected Embree Turbid commit failure: <stage>" once when `stage`
// is the armed label, disarming it.
void check_injected_commit_failure(TurbidResidency& residency, const std::string& stage);

// Swaps `staged` in with the resident entries of `domain_ids`, dropping the
// states that no longer match their domain and the fields of dropped or
// changed states; on any failure the residency is unchanged. A domain listed
// twice is refused (raise_duplicate_turbid_domain).
void commit_turbid_domains(TurbidResidency& residency, TurbidDomainRegistry& staged,
                           const std::vector<std::uint64_t>& domain_ids);

// Swaps a staged copy of the state store in, with its new catalog, dropping
// the fields of replaced states; on any failure the residency is unchanged.
void commit_turbid_states(TurbidResidency& residency, TurbidStateRegistry& staged);

// The two halves of commit_turbid_states, for a commit that installs more
// beside the states: everything that can fail (the catalog, the pruned
// fields, the count of new state generations, the "derived_prune_stage"
// check), then the swaps, which cannot.
struct StagedTurbidStateCommit {
    StateFieldRegistryHandle catalog;
    TurbidFieldRegistry fields;
    std::uint64_t new_generations = 0;
};
StagedTurbidStateCommit stage_turbid_state_commit(TurbidResidency& residency, const TurbidStateRegistry& staged);
void install_turbid_state_commit(TurbidResidency& residency, TurbidStateRegistry& staged,
                                 StagedTurbidStateCommit&& commit) noexcept;

// Moves a staged copy of the field store in; on any failure the residency is
// unchanged.
void commit_turbid_field(TurbidResidency& residency, TurbidFieldRegistry& staged);

TurbidDomainResidencySummary snapshot_turbid_domain_residency(const TurbidResidency& residency);

// On the host a field's buffer generation is its revision.
TurbidFieldResidencySummary snapshot_turbid_field_residency(const TurbidResidency& residency);

}  // namespace vorn::embree
