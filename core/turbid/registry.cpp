/*
 * Looks up, lists, erases and summarises a registry's domains. An id is resolved in two steps, id
 * to key and key to domain, and a break in either step counts as a stale handle. Callers that
 * erase by key must drop the id entry too, since the two maps are changed separately. Snapshots
 * copy revisions and counts out by value, so they stay readable after the domain changes or goes.
 */
#include "core/turbid/registry.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace vorn {

namespace {
[[noreturn]] void stale_domain() {
    throw std::invalid_argument("Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
}
}  // namespace

const TurbidDomain& find_turbid_domain(const TurbidDomainRegistry& registry, std::uint64_t domain_id) {
    const auto index = registry.domain_index.find(domain_id);
    if (index == registry.domain_index.end()) stale_domain();
    const auto domain = registry.domains.find(index->second);
    // An id entry can outlive its domain, because erase_turbid_domain removes the key entry alone.
    if (domain == registry.domains.end()) stale_domain();
    return domain->second;
}

TurbidDomain& find_turbid_domain(TurbidDomainRegistry& registry, std::uint64_t domain_id) {
    // The cast is valid because the registry came in non-const; it lets both overloads share one
    // lookup and one error.
    return const_cast<TurbidDomain&>(find_turbid_domain(static_cast<const TurbidDomainRegistry&>(registry), domain_id));
}

bool erase_turbid_domain(TurbidDomainRegistry& registry, std::uint64_t domain_key) {
    return registry.domains.erase(domain_key) != 0;
}

void raise_duplicate_turbid_domain() { throw std::invalid_argument("duplicate TurbidDomain in atomic commit"); }

void check_distinct_turbid_domain_ids(const std::vector<std::uint64_t>& domain_ids) {
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(domain_ids.size());
    for (std::uint64_t id : domain_ids) {
        // insert reports false when the id is already in the set, so the first repeat throws; an
        // empty list passes.
        if (!seen.insert(id).second) raise_duplicate_turbid_domain();
    }
}

std::vector<std::uint64_t> turbid_domain_ids(const TurbidDomainRegistry& registry) {
    std::vector<std::uint64_t> ids;
    ids.reserve(registry.domain_index.size());
    for (const auto& entry : registry.domain_index) ids.push_back(entry.first);
    // unordered_map iterates in no fixed order, so without the sort a caller that takes the first
    // match could get a different domain for the same contents.
    std::sort(ids.begin(), ids.end());
    return ids;
}

TurbidDomainRevisions snapshot_turbid_domain_revisions(const TurbidDomain& domain) {
    const TurbidDomainView& v = domain.descriptor.view();
    const TurbidSamplePool& pool = domain.sample_pool;
    TurbidDomainRevisions r;
    r.domain_key = v.domain_key;
    r.domain_id = domain.domain_id;
    r.domain_revision = v.domain_revision;
    r.geometry_revision = v.geometry_revision;
    r.transport_revision = v.transport_revision;
    r.property_revision = v.property_revision;
    r.illumination_revision = v.illumination_revision;
    r.microclimate_revision = v.microclimate_revision;
    r.sampling_revision = pool.sampling_revision;
    r.requested_sample_budget = domain.requested_sample_budget;
    r.resident_sample_budget = pool.sampling.sample_budget;
    r.owner_count = pool.owners.size();
    r.sample_count = pool.samples.size();
    r.build_count = domain.build_count;
    r.extension_count = domain.extension_count;
    r.resident_revision = domain.resident_revision;
    r.native = pool.execution.native;
    return r;
}

TurbidDomainRevisions snapshot_turbid_domain_revisions(const TurbidDomainRegistry& registry, std::uint64_t domain_id) {
    return snapshot_turbid_domain_revisions(find_turbid_domain(registry, domain_id));
}

}  // namespace vorn
