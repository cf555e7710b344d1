// Resident Turbid states: per-sample values of one domain (sunlit and shaded
// side of every leaf-area sample), the registry a scene keeps them in, the
// lookup by token and every check that ties a state to its domain.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/turbid/registry.h"
#include "core/turbid/state_token.h"

namespace vorn {

// One side of every sample: a vector per field (code order) and the flags.
struct TurbidStateBlock {
    std::array<std::vector<float>, kTurbidStateFieldCount> fields;
    std::vector<std::uint8_t> converged;  // 0 or 1 per sample
};

// Spectrum of a radiation-stage state. Either everything is empty, or the
// bands are set; the six branch fluxes hold samples x bands values each.
struct TurbidRadiationSpectrum {
    std::vector<float> wavelengths;
    std::vector<float> band_widths;
    std::array<std::vector<float>, 6> branch_fluxes;
};

struct TurbidState {
    std::uint64_t domain_id = 0;
    TurbidStateToken token;
    std::vector<std::uint64_t> sample_ids;  // pool order at build time
    std::vector<float> leaf_area_weights;
    std::vector<float> p_sun;  // sunlit fraction, [0, 1]
    TurbidStateBlock sunlit;
    TurbidStateBlock shaded;
    TurbidRadiationSpectrum spectrum;
    std::vector<std::uint8_t> owner_formulations;  // static-physiology states: one per owner
    std::uint8_t device_authoritative = 0;         // values live only in device buffers

    TurbidState() { token.workflow_revision = 1; }
};

// A scene's states: at most one current state per domain. Builders change a
// copy; the scene's own registry changes only through commits.
struct TurbidStateRegistry {
    std::unordered_map<std::uint64_t, TurbidState> states;          // by state id
    std::unordered_map<std::uint64_t, std::uint64_t> domain_index;  // domain id -> state id
};

// The independent copy a build or stage changes before its commit.
inline TurbidStateRegistry copy_turbid_state_registry(const TurbidStateRegistry& states) { return states; }

// One side of one sample in record order (apar_total follows apar, unlike
// the field codes), then the convergence flag.
struct TurbidStateSample {
    float values[kTurbidStateFieldCount];
    std::uint8_t converged;
};
// The field code of each record position.
extern const std::uint8_t kTurbidStateSampleFieldOrder[kTurbidStateFieldCount];

// Flat view of a host-resident state; not stored.
struct TurbidStateContract {
    std::uint32_t contract_revision = 3;
    TurbidStateToken token;
    TurbidSpan<std::uint64_t> sample_ids;
    TurbidSpan<float> p_sun;
    TurbidSpan<TurbidStateSample> sunlit;
    TurbidSpan<TurbidStateSample> shaded;
};

// Each throws std::invalid_argument at the first failing rule.
void validate_turbid_state_fields(const TurbidStateBlock& block, std::uint64_t n);
void validate_radiation_bands(const TurbidRadiationSpectrum& spectrum);
void validate_turbid_radiation_spectrum(const TurbidRadiationSpectrum& spectrum, std::uint64_t n);
void validate_turbid_state_samples(const TurbidStateContract& contract);
// The scientific fingerprint is not compared.
void check_state_matches_token(const TurbidStateContract& contract, const TurbidStateToken& presented);

// The per-sample records of a block; every vector holds n values.
std::vector<TurbidStateSample> turbid_state_sample_records(const TurbidStateBlock& block, std::uint64_t n);
// The contract of a host state over its two record arrays.
TurbidStateContract turbid_state_contract(const TurbidState& state, const std::vector<TurbidStateSample>& sunlit,
                                          const std::vector<TurbidStateSample>& shaded);

TurbidDomainRevisionBlock turbid_domain_revision_block(const TurbidDomainView& descriptor);

// The checks that tie a state's contract to a sample pool: the pool against
// its descriptor, the contract against the presented token, the token
// against the descriptor's revisions, then sampling revision, sample count
// and stable ids against the pool.
void check_state_contract_against_pool(const TurbidStateContract& contract, const TurbidStateToken& presented,
                                       const TurbidSamplePoolView& pool, const TurbidDomainView& descriptor);

void validate_turbid_state_against_domain(const TurbidState& state, const TurbidDomain& domain);
// The identity part of the check above, answered without throwing.
bool turbid_state_matches_domain(const TurbidState& state, const TurbidDomain& domain) noexcept;

const TurbidState& find_turbid_state(const TurbidStateRegistry& states, const TurbidStateToken& token,
                                     const TurbidDomainRegistry& domains);

// The state stored under `state_id`, checked against its own token and its
// domain; the stale-state error when it is missing or no longer resolves.
const TurbidState& find_turbid_state_by_id(const TurbidStateRegistry& states, std::uint64_t state_id,
                                           const TurbidDomainRegistry& domains);

// Whether the token names a stored state that still matches its domain;
// never throws for a state or domain that is gone.
bool is_turbid_state_token_resident(const TurbidStateRegistry& states, const TurbidStateToken& token,
                                    const TurbidDomainRegistry& domains);

// Every state id of the registry, ascending.
std::vector<std::uint64_t> collect_turbid_state_ids(const TurbidStateRegistry& states);

// Removes every state that no longer matches its domain (or whose domain is
// gone), with its domain-index entry.
void prune_stale_turbid_states(TurbidStateRegistry& states, const TurbidDomainRegistry& domains);

}  // namespace vorn
