// A scene's Turbid domains, found by caller-chosen key or engine-issued id,
// and the scene's relation table. Builds never change a scene's registry in
// place: they change a deep copy that the backend's commit swaps in.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/turbid/domain.h"
#include "core/turbid/scene_relations.h"

namespace vorn {

struct TurbidDomain {
    std::uint64_t domain_id = 0;
    TurbidDomainDescriptor descriptor;
    TurbidSamplePool sample_pool;  // its sampling.sample_budget is the resident budget
    std::uint64_t content_hash = 0;
    std::uint64_t build_count = 0;
    std::uint64_t extension_count = 0;
    std::uint64_t resident_revision = 0;  // +1 for every change of the pool
    std::uint32_t requested_sample_budget = 0;
};

struct TurbidDomainRegistry {
    std::unordered_map<std::uint64_t, TurbidDomain> domains;       // by domain key
    std::unordered_map<std::uint64_t, std::uint64_t> domain_index;  // domain id -> key
    TurbidSceneRelations relations;
};

struct TurbidDomainRevisions {
    std::uint64_t domain_key = 0, domain_id = 0;
    std::uint64_t domain_revision = 0, geometry_revision = 0, transport_revision = 0, property_revision = 0,
                  illumination_revision = 0, microclimate_revision = 0;
    std::uint64_t sampling_revision = 0;
    std::uint32_t requested_sample_budget = 0, resident_sample_budget = 0;
    std::uint64_t owner_count = 0, sample_count = 0;
    std::uint64_t build_count = 0, extension_count = 0, resident_revision = 0;
    bool native = false;
};

// Throws std::invalid_argument (the stale-handle message) for an unknown id.
TurbidDomain& find_turbid_domain(TurbidDomainRegistry& registry, std::uint64_t domain_id);
const TurbidDomain& find_turbid_domain(const TurbidDomainRegistry& registry, std::uint64_t domain_id);

// Removes the domain of `domain_key` from the key map; the caller removes
// its id index entry.
bool erase_turbid_domain(TurbidDomainRegistry& registry, std::uint64_t domain_key);

// A commit given one domain id twice (a batch whose items build one domain
// twice, each claiming its result) is refused rather than one result
// silently dropped: std::invalid_argument "duplicate TurbidDomain in atomic
// commit". Each backend's commit raises it where it meets an id again; the
// shared batch shell checks the whole list before any backend commit runs.
[[noreturn]] void raise_duplicate_turbid_domain();
void check_distinct_turbid_domain_ids(const std::vector<std::uint64_t>& domain_ids);

// Every domain id of the registry, ascending.
std::vector<std::uint64_t> turbid_domain_ids(const TurbidDomainRegistry& registry);

TurbidDomainRevisions snapshot_turbid_domain_revisions(const TurbidDomainRegistry& registry, std::uint64_t domain_id);
TurbidDomainRevisions snapshot_turbid_domain_revisions(const TurbidDomain& domain);

}  // namespace vorn
