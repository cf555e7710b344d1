#include "backends/cpu/turbid_residency.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vorn::embree {

void check_injected_commit_failure(TurbidResidency& residency, const std::string& stage) {
    if (residency.armed_failure.empty() || residency.armed_failure != stage) return;
    residency.armed_failure.clear();
    throw std::runtime_error("Injected Embree Turbid commit failure: " + stage);
}

void commit_turbid_domains(TurbidResidency& residency, TurbidDomainRegistry& staged,
                           const std::vector<std::uint64_t>& domain_ids) {
    std::unordered_map<std::uint64_t, ResidentDomainEntry> table;
    table.reserve(domain_ids.size());
    std::uint64_t k = 0;
    for (std::uint64_t id : domain_ids) {
        const TurbidDomain& domain = find_turbid_domain(staged, id);
        const auto live = residency.resident.find(id);
        if (live != residency.resident.end() && live->second.resident_revision == domain.resident_revision) {
            table.emplace(id, live->second);
        } else {
            ++k;
            table.emplace(id, ResidentDomainEntry{id, domain.resident_revision, residency.counters.generation_count + k});
        }
    }
    // No Turbid states or fields are resident on this backend yet, so there
    // is nothing derived to prune; the stage keeps its label.
    check_injected_commit_failure(residency, "derived_prune_stage");
    check_injected_commit_failure(residency, "table_stage");
    check_injected_commit_failure(residency, "table_replace");
    check_injected_commit_failure(residency, "removal");
    // Nothing below can fail.
    std::swap(residency.registry, staged);
    std::swap(residency.resident, table);
    residency.counters.generation_count += k;
    residency.counters.commit_count += 1;
}

TurbidDomainResidencySummary snapshot_turbid_domain_residency(const TurbidResidency& residency) {
    TurbidDomainResidencySummary summary;
    summary.counters = residency.counters;
    summary.domains.reserve(residency.resident.size());
    for (const auto& entry : residency.resident) summary.domains.push_back(entry.second);
    std::sort(summary.domains.begin(), summary.domains.end(),
              [](const ResidentDomainEntry& a, const ResidentDomainEntry& b) { return a.domain_id < b.domain_id; });
    return summary;
}

}  // namespace vorn::embree
