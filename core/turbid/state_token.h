// The identity of one resident Turbid state as the host holds it: stage and
// field codes, the token record and its validation.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn {

enum class TurbidStage : std::uint8_t { generic = 0, radiation = 1, static_physiology = 2, energy_balance = 3 };

// Per-sample quantities of a state, in their canonical order.
enum class TurbidStateField : std::uint8_t {
    absorbed_sw_top = 0,
    absorbed_sw_bottom = 1,
    absorbed_sw_direct = 2,
    apar = 3,
    absorbed_lw_top = 4,
    absorbed_lw_bottom = 5,
    temperature = 6,
    an = 7,
    gs = 8,
    ci = 9,
    phi_f = 10,
    sensible_heat = 11,
    latent_heat = 12,
    emitted_longwave = 13,
    apar_total = 14,
};
inline constexpr int kTurbidStateFieldCount = 15;

struct TurbidStateToken {
    std::uint64_t state_id = 0;
    std::uint64_t domain_id = 0;
    std::uint8_t stage = 0;  // TurbidStage
    std::uint64_t workflow_revision = 0;
    std::uint64_t domain_revision = 0;
    std::uint64_t transport_revision = 0;
    std::uint64_t state_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t property_revision = 0;
    std::uint64_t illumination_revision = 0;
    std::uint64_t microclimate_revision = 0;
    std::uint64_t sampling_revision = 0;
    std::uint64_t scientific_fingerprint = 0;  // required for static_physiology
};

bool operator==(const TurbidStateToken& a, const TurbidStateToken& b);
inline bool operator!=(const TurbidStateToken& a, const TurbidStateToken& b) { return !(a == b); }

// Code <-> name; reserved stages and unknown fields throw std::invalid_argument.
const char* turbid_stage_name(std::uint8_t stage);
std::uint8_t parse_turbid_stage(std::string_view name);
const char* turbid_state_field_name(std::uint8_t field);
std::uint8_t turbid_state_field_from_name(std::string_view name);

// Throws std::invalid_argument at the first failing rule.
void validate_turbid_state_token(const TurbidStateToken& token);

// The one answer for a token that names no resident state: not resident, of
// another scene, or another revision of a resident state.
[[noreturn]] void raise_stale_turbid_state();

// Returns when all thirteen fields are equal; there is no partial match.
void require_exact_state_token(const TurbidStateToken& resident, const TurbidStateToken& presented);

// Validates the token, then requires its six domain-side revisions to equal
// the given ones ("<revision> mismatch"). The sampling revision belongs to the
// sample pool and is compared by the caller.
struct TurbidDomainRevisionBlock {
    std::uint64_t domain_revision = 0, geometry_revision = 0, transport_revision = 0, property_revision = 0,
                  illumination_revision = 0, microclimate_revision = 0;
};
void check_token_domain_revisions(const TurbidStateToken& token, const TurbidDomainRevisionBlock& domain);

// The six domain-side revisions of a token against a block, in their fixed
// order, without validating the token.
void require_same_domain_revisions(const TurbidStateToken& token, const TurbidDomainRevisionBlock& domain);
TurbidDomainRevisionBlock token_domain_revisions(const TurbidStateToken& token);

}  // namespace vorn
