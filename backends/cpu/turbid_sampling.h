// The CPU module's Turbid sampler entry and its candidate generator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/turbid/sampler.h"

namespace vorn::embree {

// The shared sampler run with the CPU generator and the CPU identity
// (backend 2, "embree.cpp.turbid_sampling", native).
TurbidSamplePool sample_turbid_domain_cpu(const TurbidDomainView& view);

// Fills candidates[j] with candidate first_index + j of the owner; each record
// depends only on the owner and its index, never on the batch or the thread.
void generate_turbid_candidates_cpu(const TurbidOwnerPlan& plan, std::uint32_t first_index,
                                    TurbidCandidate* candidates, std::size_t count);

}  // namespace vorn::embree
