// The Turbid static-physiology stage's request: the radiation state, the leaf
// model's controls, per-owner leaf parameters and temperatures and each
// owner's environment, with its validation against the domain and the
// environment fingerprint that stamps the new state.
#pragma once

#include <cstdint>
#include <vector>

#include "core/processes/turbid_radiation_request.h"
#include "core/turbid/state.h"

namespace vorn {

inline constexpr std::uint32_t kStaticPhysiologyFingerprintSchema = 2;

struct StaticPhysiologyOwner {
    float vcmax25 = 0.0f;  // umol m^-2 s^-1 at 25 C
    float jmax25 = 0.0f;   // 0 for formulation 0
    float rd25 = 0.0f;
    float ball_berry_slope = 0.0f;
    float ball_berry_intercept = 0.0f;  // mol m^-2 s^-1
    float quantum_yield = 0.0f;         // [0, 1]
    std::uint8_t active = 0;            // 0 or 1
    std::uint8_t fluorescent = 0;       // 0 or 1
    float temperature_sunlit = 0.0f;    // K
    float temperature_shaded = 0.0f;    // K
    std::uint8_t formulation = 1;       // 0 Scope, 1 capacity
};

// The five environment lists hold one value per owner.
struct StaticPhysiologyRequest {
    std::uint32_t contract_revision = kTurbidStageContractRevision;
    std::uint64_t workflow_revision = 0;
    TurbidStateToken radiation_token;
    std::vector<StaticPhysiologyOwner> owners;  // one per component, in order
    std::vector<float> co2;                     // umol mol^-1
    std::vector<float> relative_humidity;       // [0, 1]
    std::vector<float> pressure;                // Pa
    std::vector<float> oxygen;                  // mmol mol^-1
    std::vector<float> vapor_pressure;          // Pa
    std::uint64_t environment_fingerprint = 0;
    std::uint32_t max_iterations = 0;
    float tolerance = 0.0f;
};

// 64-bit FNV-1a (published offset basis) over the schema version, the owner
// count and, per owner, its formulation and active bytes and the bit
// patterns of its five environment values, little-endian; 0 and all ones
// are mapped to their neighbour. Reads owners and the five lists up to
// owners.size().
std::uint64_t static_physiology_environment_fingerprint(const StaticPhysiologyRequest& request);

// Throws std::invalid_argument at the first failing rule.
void validate_static_physiology_request(const StaticPhysiologyRequest& request, const TurbidDomainView& descriptor);

// The scientific identity of a staged static-physiology state: the token must
// name a state of `staged` held under exactly that token (else the stale-state
// error), of stage static_physiology with a non-zero fingerprint, one
// formulation code (0 or 1) per owner of its domain, and still matching that
// domain (else std::invalid_argument).
void check_static_physiology_identity(const TurbidStateRegistry& staged, const TurbidStateToken& token,
                                      const TurbidDomainRegistry& domains);

}  // namespace vorn
