/*
 * Translates stage and field codes to and from names, and decides whether a state token is well
 * formed and still current. Token checks come in three strengths: non-zero identity words,
 * agreement with a domain's six revisions, and exact equality with a resident token. Each refusal
 * is thrown as an exception, so a normal return means the check passed. The functions share only
 * the two constant name tables, whose positions are the codes.
 */
#include "core/turbid/state_token.h"

#include <stdexcept>
#include <string>

#include "core/capabilities/identities.h"
#include "core/capabilities/input_checks.h"

namespace vorn {

namespace {

// The position is the stage code, so reordering changes what stored codes mean. The limit 3 used
// in the checks below must follow the table's length.
constexpr const char* kStageNames[] = {"generic", "radiation", "static_physiology", "energy_balance"};
// Indexed by field code, with apar_total last at code 14. A missing name would leave a null entry
// that the name search cannot compare.
constexpr const char* kFieldNames[kTurbidStateFieldCount] = {
    "absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
    "absorbed_lw_bottom", "temperature", "an", "gs", "ci",
    "phi_f", "sensible_heat", "latent_heat", "emitted_longwave", "apar_total",
};

}  // namespace

// Thirteen values must agree, the scientific fingerprint included. A value left out here would let
// tokens that differ only in it pass require_exact_state_token.
bool operator==(const TurbidStateToken& a, const TurbidStateToken& b) {
    return a.state_id == b.state_id && a.domain_id == b.domain_id && a.stage == b.stage &&
           a.workflow_revision == b.workflow_revision && a.domain_revision == b.domain_revision &&
           a.geometry_revision == b.geometry_revision && a.transport_revision == b.transport_revision &&
           a.property_revision == b.property_revision && a.illumination_revision == b.illumination_revision &&
           a.microclimate_revision == b.microclimate_revision && a.sampling_revision == b.sampling_revision &&
           a.state_revision == b.state_revision && a.scientific_fingerprint == b.scientific_fingerprint;
}

const char* turbid_stage_name(std::uint8_t stage) {
    if (stage > 3) throw std::invalid_argument("reserved Turbid workflow stage");
    return kStageNames[stage];
}

// The match is exact and case-sensitive: "radiation" gives 1, while "Radiation" is refused with
// the accepted names listed.
std::uint8_t parse_turbid_stage(std::string_view name) {
    for (std::uint8_t code = 0; code <= 3; ++code) {
        if (name == kStageNames[code]) return code;
    }
    throw std::invalid_argument("reserved Turbid workflow stage (accepted: " + quoted_names(kStageNames) + ")");
}

const char* turbid_state_field_name(std::uint8_t field) {
    // Guards the table index, since a code equal to the field count is already one past the end.
    if (field >= kTurbidStateFieldCount) throw std::invalid_argument("unknown Turbid state field");
    return kFieldNames[field];
}

std::uint8_t turbid_state_field_from_name(std::string_view name) {
    for (std::uint8_t code = 0; code < kTurbidStateFieldCount; ++code) {
        if (name == kFieldNames[code]) return code;
    }
    throw std::invalid_argument("unknown Turbid state field: " + std::string(name) + " (accepted: " +
                                quoted_names(kFieldNames) + ")");
}

// Checks run in order and the first failure is the one reported. Zero means unset for ids and
// revisions, whereas stage 0 is a valid code.
void validate_turbid_state_token(const TurbidStateToken& token) {
    check_non_zero(token.state_id, "state token id");
    check_non_zero(token.domain_id, "state token domain id");
    if (token.stage > 3) throw std::invalid_argument("reserved Turbid workflow stage");
    check_non_zero(token.workflow_revision, "workflow revision");
    check_non_zero(token.domain_revision, "domain revision");
    check_non_zero(token.geometry_revision, "geometry revision");
    check_non_zero(token.transport_revision, "transport revision");
    check_non_zero(token.property_revision, "property revision");
    check_non_zero(token.illumination_revision, "illumination revision");
    check_non_zero(token.microclimate_revision, "microclimate revision");
    check_non_zero(token.sampling_revision, "sampling revision");
    check_non_zero(token.state_revision, "state revision");
    // Only this stage requires a fingerprint; tokens of other stages may carry zero.
    if (token.stage == static_cast<std::uint8_t>(TurbidStage::static_physiology) && token.scientific_fingerprint == 0) {
        throw std::invalid_argument("static-physiology state token scientific fingerprint is zero");
    }
}

void raise_stale_turbid_state() {
    throw std::invalid_argument(
        "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
}

// Any difference gives the same stale-token error, without telling which value differed.
void require_exact_state_token(const TurbidStateToken& resident, const TurbidStateToken& presented) {
    if (!(resident == presented)) raise_stale_turbid_state();
}

// The table's order decides which mismatch is reported: if geometry and transport both moved on,
// only geometry is named. The sampling revision is not part of the block and is not compared here.
void require_same_domain_revisions(const TurbidStateToken& token, const TurbidDomainRevisionBlock& domain) {
    const struct {
        std::uint64_t held, current;
        const char* label;
    } pairs[] = {
        {token.domain_revision, domain.domain_revision, "domain revision mismatch"},
        {token.geometry_revision, domain.geometry_revision, "geometry revision mismatch"},
        {token.transport_revision, domain.transport_revision, "transport revision mismatch"},
        {token.property_revision, domain.property_revision, "property revision mismatch"},
        {token.illumination_revision, domain.illumination_revision, "illumination revision mismatch"},
        {token.microclimate_revision, domain.microclimate_revision, "microclimate revision mismatch"},
    };
    for (const auto& p : pairs) {
        if (p.held != p.current) throw std::invalid_argument(p.label);
    }
}

TurbidDomainRevisionBlock token_domain_revisions(const TurbidStateToken& t) {
    // Filled by position, so this order must follow the member order of TurbidDomainRevisionBlock.
    return {t.domain_revision,   t.geometry_revision,     t.transport_revision,
            t.property_revision, t.illumination_revision, t.microclimate_revision};
}

void check_token_domain_revisions(const TurbidStateToken& token, const TurbidDomainRevisionBlock& domain) {
    // Validating first makes a zero revision show up as a malformed token rather than as a
    // mismatch with the domain.
    validate_turbid_state_token(token);
    require_same_domain_revisions(token, domain);
}

}  // namespace vorn
