// What a scene reports of its resident Turbid states: one entry per state,
// the eight residency counters and the identity of its StateField catalog.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn {

struct TurbidStateResidencyEntry {
    std::uint64_t state_id = 0, domain_id = 0, state_revision = 0, buffer_generation_id = 0;
};
struct TurbidStateCounters {
    std::uint64_t allocation_count = 0, upload_count = 0, free_count = 0, generation_count = 0, commit_count = 0,
                  aggregate_download_count = 0, sample_download_count = 0, device_reduction_count = 0;
};
struct TurbidStateResidencySummary {
    std::vector<TurbidStateResidencyEntry> states;  // ascending state id
    TurbidStateCounters counters;
    std::uint64_t catalog_hash = 0;
    std::uint64_t catalog_entry_count = 0;
};

}  // namespace vorn
