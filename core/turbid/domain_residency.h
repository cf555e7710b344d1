// What a scene reports of its resident Turbid domains: one entry per domain
// and the five residency counters of the domain table.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn {

struct ResidentDomainEntry {
    std::uint64_t domain_id = 0;
    std::uint64_t resident_revision = 0;
    std::uint64_t buffer_generation_id = 0;
};

struct TurbidDomainCounters {
    std::uint64_t allocation_count = 0, upload_count = 0, free_count = 0, generation_count = 0, commit_count = 0;
};

struct TurbidDomainResidencySummary {
    std::vector<ResidentDomainEntry> domains;  // ascending domain id
    TurbidDomainCounters counters;
};

}  // namespace vorn
