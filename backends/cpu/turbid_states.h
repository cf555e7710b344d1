// Reading the CPU scene's Turbid state store: lookup by id, the residency
// test of a token and the residency snapshot.
#pragma once

#include <cstdint>

#include "backends/cpu/turbid_residency.h"

namespace vorn::embree {

// The resident state of `state_id`, checked against its token and its
// domain; the stale-state error when it is missing or no longer resolves.
const TurbidState& find_turbid_state_by_id(const TurbidStateRegistry& states, std::uint64_t state_id,
                                           const TurbidDomainRegistry& domains);

// Whether the token names a resident state that still matches its domain;
// never throws for a state or domain that is gone.
bool is_turbid_state_token_resident(const TurbidStateRegistry& states, const TurbidStateToken& token,
                                    const TurbidDomainRegistry& domains);

// Every state resolved as by find_turbid_state_by_id, ascending.
TurbidStateResidencySummary snapshot_turbid_state_residency(const TurbidResidency& residency);

}  // namespace vorn::embree
