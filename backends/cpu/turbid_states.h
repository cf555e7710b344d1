// The residency snapshot of the CPU scene's Turbid state store.
#pragma once

#include "backends/cpu/turbid_residency.h"

namespace vorn::embree {

// Every state resolved as by find_turbid_state_by_id, ascending.
TurbidStateResidencySummary snapshot_turbid_state_residency(const TurbidResidency& residency);

}  // namespace vorn::embree
