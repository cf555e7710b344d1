// What a scene reports of its resident Turbid fields: one entry per field and
// the seven residency counters.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn {

struct TurbidFieldResidencyEntry {
    std::uint64_t field_id = 0, domain_id = 0, field_revision = 0, buffer_generation_id = 0;
};
struct TurbidFieldCounters {
    std::uint64_t allocation_count = 0, upload_count = 0, free_count = 0, generation_count = 0, commit_count = 0,
                  device_assembly_count = 0, device_lookup_count = 0;
};
struct TurbidFieldResidencySummary {
    std::vector<TurbidFieldResidencyEntry> fields;  // ascending field id
    TurbidFieldCounters counters;
};

}  // namespace vorn
