/*
 * Fills batches of sampler candidates on OpenMP threads and passes that generator, with the CPU
 * identity, to the shared candidate check.
 */
#include "backends/cpu/turbid_sampling.h"

namespace vorn::embree {

// `candidates` must have room for `count` records. With first_index 100 and count 4, slots 0 to 3
// receive candidates 100 to 103.
void generate_turbid_candidates_cpu(const TurbidOwnerPlan& plan, std::uint32_t first_index,
                                    TurbidCandidate* candidates, std::size_t count) {
    // Taken once before the loop; the threads share it.
    const TurbidGeneratorOwner owner = plan.generator_owner();
    const std::int64_t n = static_cast<std::int64_t>(count);
    // Static schedule, one region per batch; each iteration writes its own
    // record only.
#pragma omp parallel for schedule(static)
    for (std::int64_t j = 0; j < n; ++j)
        candidates[j] = turbid_sampling::make_candidate(owner, first_index + static_cast<std::uint32_t>(j));
}

TurbidSamplePool sample_turbid_domain_cpu(const TurbidDomainView& view) {
    NativeExecutionIdentity identity;
    identity.backend = 2;
    identity.executor = "embree.cpp.turbid_sampling";
    identity.native = true;
    return check_turbid_candidates(view, identity, &generate_turbid_candidates_cpu);
}

}  // namespace vorn::embree
