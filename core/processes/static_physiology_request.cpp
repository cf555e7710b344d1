/*
 * Guards the static physiology stage at both ends: a request is checked before it is used, and a
 * staged state is checked against its token and domain. Request validation runs from cheap
 * whole-request rules to per-owner rules and ends by recomputing the environment fingerprint,
 * which must equal the one the request carries. That order matters because the fingerprint and the
 * owner loop index the five environment lists by owner number without checking their lengths. The
 * identity check takes the state's domain from the registry, not from the caller.
 */
#include "core/processes/static_physiology_request.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/capabilities/input_checks.h"
#include "core/capabilities/physical_bounds.h"
#include "core/processes/request_checks.h"
#include "core/physics/leaf_physiology.h"
#include "core/turbid/content_hash.h"

namespace vorn {

namespace {

using request_checks::fail;
using request_checks::finite_non_negative;
using request_checks::finite_positive;
using request_checks::finite_within;

// The formulation decides which parameters may be zero. Scope needs jmax25 exactly 0 and a
// positive vcmax25, slope and intercept, even for an idle owner; the capacity formulation needs a
// positive jmax25 and accepts a zero slope or intercept.
bool valid_owner(const StaticPhysiologyOwner& o) {
    if (o.formulation > 1 || o.active > 1 || o.fluorescent > 1) return false;
    const bool scope = o.formulation == physics::kLeafFormulationScope;
    // An idle capacity owner may have vcmax25 = 0; the same owner with active = 1 is refused.
    if (!finite_non_negative(o.vcmax25) || ((o.active != 0 || scope) && !(o.vcmax25 > 0.0f))) return false;
    if (!std::isfinite(o.jmax25) || (scope ? o.jmax25 != 0.0f : !(o.jmax25 > 0.0f))) return false;
    if (!finite_non_negative(o.rd25)) return false;
    if (!finite_non_negative(o.ball_berry_slope) || (scope && !(o.ball_berry_slope > 0.0f))) return false;
    if (!finite_non_negative(o.ball_berry_intercept) || (scope && !(o.ball_berry_intercept > 0.0f))) return false;
    return finite_within(o.quantum_yield, 0.0f, 1.0f) && finite_positive(o.temperature_sunlit) &&
           finite_positive(o.temperature_shaded);
}

// Why an active owner's leaf model would read a value no leaf has (a
// temperature in degrees Celsius, a parameter so large that the state
// overflows), e.g. "temperature_sunlit = 25 K is below 150 K: ..."; empty
// when there is none. An idle owner's values are not read.
std::string owner_bound_fault(const StaticPhysiologyOwner& o) {
    using namespace physical_bounds;
    if (o.active == 0) return {};
    const std::pair<const char*, float> temperatures[] = {{"temperature_sunlit", o.temperature_sunlit},
                                                          {"temperature_shaded", o.temperature_shaded}};
    // The first fault wins, so a shaded fault is reported only when the sunlit temperature passes,
    // and the leaf parameters are looked at only when both do.
    for (const auto& [name, kelvin] : temperatures) {
        const std::string fault = surface_temperature_fault(kelvin);
        if (!fault.empty()) return std::string(name) + " = " + fault;
    }
    return leaf_parameter_fault(o.vcmax25, o.jmax25, o.rd25, o.ball_berry_slope, o.ball_berry_intercept);
}

void require_owner_count(const std::vector<float>& values, std::uint64_t m, const char* name) {
    if (values.size() != m) throw std::invalid_argument(std::string(name) + " buffer length mismatch");
}

}  // namespace

// Leaf parameters and temperatures are not hashed: changing vcmax25 keeps the value, while
// changing co2 or the active flag feeds different bytes. The order of the fields is part of the
// result, so reordering them changes the fingerprint of the same request.
std::uint64_t static_physiology_environment_fingerprint(const StaticPhysiologyRequest& r) {
    TurbidContentHash h(kFnvOffsetBasis);
    const std::uint64_t m = r.owners.size();
    h.add_u32(kStaticPhysiologyFingerprintSchema);
    h.add_u64(m);
    for (std::uint64_t j = 0; j < m; ++j) {
        h.add_byte(r.owners[j].formulation);
        // Any non-zero flag hashes as 1, so only idle versus active counts.
        h.add_byte(r.owners[j].active != 0 ? 1 : 0);
        h.add_f32(r.co2[j]);
        h.add_f32(r.relative_humidity[j]);
        h.add_f32(r.pressure[j]);
        h.add_f32(r.oxygen[j]);
        h.add_f32(r.vapor_pressure[j]);
    }
    return fingerprint_value(h.value());
}

void validate_static_physiology_request(const StaticPhysiologyRequest& r, const TurbidDomainView& descriptor) {
    if (r.contract_revision != kTurbidStageContractRevision)
        fail("unsupported Turbid static physiology contract revision");
    check_non_zero(r.workflow_revision, "workflow revision");
    validate_turbid_domain_descriptor(descriptor);
    if (r.radiation_token.stage != static_cast<std::uint8_t>(TurbidStage::radiation))
        fail("StaticPhysiology requires a radiation-stage token");
    validate_turbid_state_token(r.radiation_token);
    // The owner count is the reference length: it must equal the domain's component count, and
    // each environment list must then equal it before anything is indexed.
    const std::uint64_t m = r.owners.size();
    if (m != descriptor.components.count) fail("StaticPhysiology owners must match domain components");
    require_owner_count(r.co2, m, "physiology co2");
    require_owner_count(r.relative_humidity, m, "physiology relative humidity");
    require_owner_count(r.pressure, m, "physiology pressure");
    require_owner_count(r.oxygen, m, "physiology oxygen");
    require_owner_count(r.vapor_pressure, m, "physiology vapor_pressure");
    if (r.max_iterations == 0) fail("StaticPhysiology max_iterations must be positive");
    if (!finite_positive(r.tolerance)) fail("StaticPhysiology tolerance must be finite and positive");
    for (std::uint64_t j = 0; j < m; ++j) {
        const StaticPhysiologyOwner& o = r.owners[j];
        if (!valid_owner(o)) fail("invalid StaticPhysiology owner parameters");
        const std::string fault = owner_bound_fault(o);
        if (!fault.empty())
            fail(("invalid StaticPhysiology owner parameters: owners[" + std::to_string(j) + "] " + fault).c_str());
        // Idle owners need a valid environment too. A relative humidity of 0 passes, but a vapor
        // pressure of 0 does not.
        if (!finite_positive(r.co2[j]) || !finite_within(r.relative_humidity[j], 0.0f, 1.0f) ||
            !finite_positive(r.pressure[j]) || !finite_positive(r.oxygen[j]) || !finite_positive(r.vapor_pressure[j]))
            fail("invalid StaticPhysiology scalar input");
        // The limit applies once any owner uses Scope, idle or not: 150 iterations pass with
        // capacity owners alone and fail when one owner has formulation 0.
        if (o.formulation == physics::kLeafFormulationScope && r.max_iterations > static_cast<std::uint32_t>(kScopeMaxIterations))
            fail("StaticPhysiology Scope max_iterations exceeds 100");
    }
    // The computed fingerprint is never 0, so 0 can stand for a fingerprint that was not set.
    if (r.environment_fingerprint == 0 || r.environment_fingerprint != static_physiology_environment_fingerprint(r))
        fail("StaticPhysiology scientific environment fingerprint mismatch");
}

void check_static_physiology_identity(const TurbidStateRegistry& staged, const TurbidStateToken& token,
                                      const TurbidDomainRegistry& domains) {
    validate_turbid_state_token(token);
    const auto found = staged.states.find(token.state_id);
    if (found == staged.states.end()) raise_stale_turbid_state();
    const TurbidState& state = found->second;
    require_exact_state_token(state.token, token);
    // Two lookups lead from the state to its domain: the domain id gives a key, and the key gives
    // the record. A miss in either ends at domains.end().
    const auto index = domains.domain_index.find(state.domain_id);
    const auto domain =
        index == domains.domain_index.end() ? domains.domains.end() : domains.domains.find(index->second);
    // The end test must stay first, since the later terms dereference the iterator and rely on
    // short-circuiting.
    bool valid = domain != domains.domains.end() &&
                 state.token.stage == static_cast<std::uint8_t>(TurbidStage::static_physiology) &&
                 state.token.scientific_fingerprint != 0 &&
                 state.owner_formulations.size() == domain->second.descriptor.components.size() &&
                 turbid_state_matches_domain(state, domain->second);
    for (std::uint8_t code : state.owner_formulations) valid = valid && code <= 1;
    if (!valid) fail("StaticPhysiology native scientific identity mismatch");
}

}  // namespace vorn
