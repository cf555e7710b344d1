// The shared Turbid candidate sampler: plans the owners of a domain (world
// boundary, leaf area, stream keys), asks the backend's candidate generator
// for candidates in bounded batches, checks every record and keeps the first
// `sample_budget` inside candidates of each owner. Never falls back: any
// inconsistency throws and no partial pool reaches the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/turbid/candidate.h"
#include "core/turbid/domain.h"

namespace vorn {

struct TurbidOwnerPlan {
    TurbidComponent component;
    std::vector<float> world_triangles;  // 3 x (x, y, z, 0) per triangle
    double volume = 0;                   // oriented world volume
    float sample_weight = 0;             // leaf area per accepted sample
    std::uint32_t stream_key = 0;
    std::uint32_t owner_tag = 0;

    // What a generator reads; valid while the plan lives unchanged.
    TurbidGeneratorOwner generator_owner() const;
};

struct TurbidSamplingPlan {
    TurbidSampling sampling;
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t sampling_revision = 0;
    std::uint32_t candidate_limit = 0;
    std::vector<TurbidOwnerPlan> owners;
};

// Fills batch[j] with candidate first_index + j, j < count.
using TurbidCandidateGenerator =
    std::function<void(const TurbidOwnerPlan&, std::uint32_t first_index, TurbidCandidate* batch, std::size_t count)>;

// Candidates examined per generator call at most, whatever the budget: a
// large budget then costs more calls, not one huge candidate buffer.
inline constexpr std::uint64_t kTurbidMaxCandidateBatch = std::uint64_t{1} << 20;

std::uint32_t turbid_stable_owner_tag(std::uint64_t instance_id, std::uint64_t model_id);
std::uint32_t turbid_owner_stream_key(std::uint64_t seed, std::uint64_t instance_id, std::uint64_t model_id);

TurbidSamplingPlan plan_turbid_sampling(const TurbidDomainView& view);

bool inside_closed_boundary(const TurbidOwnerPlan& owner, const float point[3]);

TurbidSamplePool check_turbid_candidates(const TurbidDomainView& view, const NativeExecutionIdentity& identity,
                                         const TurbidCandidateGenerator& generator);

}  // namespace vorn
