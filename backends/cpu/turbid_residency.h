// Turbid residency of a CPU scene: the domain registry, the resident-domain
// table with its generation numbers, the state store with its StateField
// catalog, the counters and the one-shot armed commit failure; and the
// all-or-nothing commits of staged domain and state registries.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/processes/state_field.h"
#include "core/turbid/registry.h"
#include "core/turbid/state.h"
#include "core/turbid/state_residency.h"

namespace vorn::embree {

struct ResidentDomainEntry {
    std::uint64_t domain_id = 0;
    std::uint64_t resident_revision = 0;
    std::uint64_t buffer_generation_id = 0;
};

struct TurbidDomainCounters {
    std::uint64_t allocation_count = 0, upload_count = 0, free_count = 0, generation_count = 0, commit_count = 0;
};

struct TurbidResidency {
    TurbidDomainRegistry registry;
    std::unordered_map<std::uint64_t, ResidentDomainEntry> resident;
    TurbidDomainCounters counters;
    TurbidStateRegistry states;
    StateFieldRegistryHandle state_catalog = make_state_field_registry();  // of `states`
    TurbidStateCounters state_counters;
    std::string armed_failure;  // empty: disarmed
};

// Throws "Injected Embree Turbid commit failure: <stage>" once when `stage`
// is the armed label, disarming it.
void check_injected_commit_failure(TurbidResidency& residency, const std::string& stage);

// Swaps `staged` in with the resident entries of `domain_ids`, dropping the
// states that no longer match their domain; on any failure the residency is
// unchanged.
void commit_turbid_domains(TurbidResidency& residency, TurbidDomainRegistry& staged,
                           const std::vector<std::uint64_t>& domain_ids);

// Swaps a staged copy of the state store in, with its new catalog; on any
// failure the residency is unchanged.
void commit_turbid_states(TurbidResidency& residency, TurbidStateRegistry& staged);

struct TurbidDomainResidencySummary {
    std::vector<ResidentDomainEntry> domains;  // ascending domain id
    TurbidDomainCounters counters;
};
TurbidDomainResidencySummary snapshot_turbid_domain_residency(const TurbidResidency& residency);

}  // namespace vorn::embree
