/*
 * Turns per-sample values into a domain's next state inside a staged registry, and flattens host
 * states into one float table. Both builders find the domain's current state through the domain
 * index, fill a local state and hand it to a shared placing step. That step assigns id and
 * revision, copies sample ids, weights and revisions from the domain, validates, and only then
 * writes to the registry. The host builder checks its values first and may return the existing
 * token instead of placing anything. The registry's two maps must agree, so their updates are
 * ordered to survive a failed insertion.
 */
#include "core/turbid/state_build.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/turbid/identifiers.h"

namespace vorn {

namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

bool same_bytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) { return a == b; }

// Stops at the first difference. Because the float comparison treats NaN as different, a block
// holding a NaN does not even equal its own copy.
bool same_block(const TurbidStateBlock& a, const TurbidStateBlock& b) {
    if (!same_bytes(a.converged, b.converged)) return false;
    for (std::size_t k = 0; k < a.fields.size(); ++k) {
        if (float_arrays_differ(a.fields[k], b.fields[k])) return false;
    }
    return true;
}

bool same_spectrum(const TurbidRadiationSpectrum& a, const TurbidRadiationSpectrum& b) {
    if (float_arrays_differ(a.wavelengths, b.wavelengths) || float_arrays_differ(a.band_widths, b.band_widths))
        return false;
    for (std::size_t k = 0; k < a.branch_fluxes.size(); ++k) {
        if (float_arrays_differ(a.branch_fluxes[k], b.branch_fluxes[k])) return false;
    }
    return true;
}

// The domain's current state in `staged`, or null.
const TurbidState* current_state(const TurbidStateRegistry& staged, std::uint64_t domain_id) {
    const auto index = staged.domain_index.find(domain_id);
    if (index == staged.domain_index.end()) return nullptr;
    // An index entry whose state is missing also yields null, so the domain counts as having no
    // state; place_turbid_state later redirects that leftover entry.
    const auto state = staged.states.find(index->second);
    return state == staged.states.end() ? nullptr : &state->second;
}

// Places `state` (its values and identity words set) into `staged` as the
// domain's next state: the current state's id with the next revision, or a
// new id. Validated against the domain first; on failure `staged` is unchanged.
TurbidStateToken place_turbid_state(TurbidStateRegistry& staged, const TurbidDomain& domain,
                                    const TurbidState* previous, TurbidState&& state) {
    if (previous != nullptr) {
        // Adding one to the largest value would wrap to 0, which token validation refuses as a
        // revision.
        if (previous->token.state_revision == std::numeric_limits<std::uint64_t>::max())
            throw std::overflow_error("Turbid state revision overflow");
        // Keeping the id while raising the revision makes earlier tokens unequal to the new one:
        // id 7 at revision 4 becomes id 7 at revision 5.
        state.token.state_id = previous->token.state_id;
        state.token.state_revision = previous->token.state_revision + 1;
    } else {
        state.token.state_id = next_turbid_state_id();
        state.token.state_revision = 1;
    }
    const TurbidDomainView& v = domain.descriptor.view();
    const TurbidSamplePool& pool = domain.sample_pool;
    state.domain_id = domain.domain_id;
    // Ids and weights follow pool order, so entry i must describe the same sample as entry i of
    // p_sun and of the field vectors.
    state.sample_ids.clear();
    state.leaf_area_weights.clear();
    state.sample_ids.reserve(pool.samples.size());
    state.leaf_area_weights.reserve(pool.samples.size());
    for (const TurbidLeafAreaSample& sample : pool.samples) {
        state.sample_ids.push_back(sample.sample_id);
        state.leaf_area_weights.push_back(sample.weight);
    }
    TurbidStateToken& t = state.token;
    // These revisions tie the token to the domain as it is now; once the domain changes one of
    // them, require_same_domain_revisions rejects the token.
    t.domain_id = domain.domain_id;
    t.domain_revision = v.domain_revision;
    t.geometry_revision = v.geometry_revision;
    t.transport_revision = v.transport_revision;
    t.property_revision = v.property_revision;
    t.illumination_revision = v.illumination_revision;
    t.microclimate_revision = v.microclimate_revision;
    t.sampling_revision = pool.sampling_revision;
    // Last step before the registry is touched, so a throw here discards only the local state.
    validate_turbid_state_against_domain(state, domain);

    const TurbidStateToken token = state.token;
    // The domain index already leads to this id, so only the state is replaced. previous points at
    // the object being overwritten and must not be read as the old state afterwards.
    if (previous != nullptr) {
        // Same id: the replacement is a move assignment, which cannot fail.
        staged.states.at(token.state_id) = std::move(state);
        return token;
    }
    // emplace leaves an existing entry alone. If storing the state then throws, only an entry
    // added here is removed, and a leftover one keeps its old value.
    const auto [index, inserted] = staged.domain_index.emplace(domain.domain_id, token.state_id);
    try {
        staged.states.emplace(token.state_id, std::move(state));
    } catch (...) {
        if (inserted) staged.domain_index.erase(index);
        throw;
    }
    if (!inserted) index->second = token.state_id;
    return token;
}


}  // namespace

// Different lengths count as different, two empty vectors as the same. 0.0 and -0.0 compare equal.
bool float_arrays_differ(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return true;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return true;
    }
    return false;
}

// A state placed by build_device_turbid_state has an empty p_sun, so it differs from values
// offered for a non-empty pool.
bool turbid_state_values_equal(const TurbidState& state, const TurbidStateValues& values) {
    return !float_arrays_differ(state.p_sun, values.p_sun) &&
           same_bytes(state.sunlit.converged, values.sunlit.converged) &&
           same_bytes(state.shaded.converged, values.shaded.converged) && state.token.stage == values.stage &&
           state.token.workflow_revision == values.workflow_revision &&
           state.token.scientific_fingerprint == values.scientific_fingerprint &&
           same_bytes(state.owner_formulations, values.owner_formulations) &&
           same_spectrum(state.spectrum, values.spectrum) && same_block(state.sunlit, values.sunlit) &&
           same_block(state.shaded, values.shaded);
}

TurbidStateToken build_turbid_state(TurbidStateRegistry& staged, const TurbidDomain& domain,
                                    TurbidStateValues&& values, TurbidStateReuse reuse) {
    const TurbidSamplePool& pool = domain.sample_pool;
    const std::uint64_t n = pool.samples.size();
    // The checks come before anything is moved out of values, so a refused build leaves them
    // intact.
    if (values.p_sun.size() != n) fail("Turbid p_sun count mismatch");
    validate_turbid_state_fields(values.sunlit, n);
    validate_turbid_state_fields(values.shaded, n);
    validate_turbid_radiation_spectrum(values.spectrum, n);
    if (values.stage > 3) fail("reserved Turbid workflow stage");
    if (values.workflow_revision == 0) fail("workflow revision must be non-zero");
    if (values.stage == static_cast<std::uint8_t>(TurbidStage::radiation) && values.spectrum.wavelengths.empty())
        fail("radiation-stage TurbidState requires spectral state");
    // Needs one formulation per domain component, so three components take exactly three entries,
    // plus a non-zero fingerprint.
    if (values.stage == static_cast<std::uint8_t>(TurbidStage::static_physiology) &&
        (values.owner_formulations.size() != domain.descriptor.components.size() ||
         values.scientific_fingerprint == 0))
        fail("static-physiology TurbidState owner identity mismatch");
    for (float p : values.p_sun) {
        // Written so that a NaN fails too.
        if (!(p >= 0.0f && p <= 1.0f)) fail("p_sun must be within [0, 1]");
    }

    const TurbidState* previous = current_state(staged, domain.domain_id);
    if (previous != nullptr && reuse == TurbidStateReuse::equal_values) {
        // A current state that no longer fits the domain is simply not
        // reused. Only the validation's own refusal means that; anything
        // else (running out of memory above all) is a failure of the build.
        bool reusable = true;
        try {
            validate_turbid_state_against_domain(*previous, domain);
        } catch (const std::invalid_argument&) {
            reusable = false;
        }
        // Nothing is placed on this path: the registry, the revision and the caller's values stay
        // as they were.
        if (reusable && turbid_state_values_equal(*previous, values)) return previous->token;
    }

    // device_authoritative keeps its default 0, so a host build that follows a device stage turns
    // the domain's state back into a host state.
    TurbidState state;
    state.p_sun = std::move(values.p_sun);
    state.sunlit = std::move(values.sunlit);
    state.shaded = std::move(values.shaded);
    state.spectrum = std::move(values.spectrum);
    state.owner_formulations = std::move(values.owner_formulations);
    state.token.stage = values.stage;
    state.token.workflow_revision = values.workflow_revision;
    state.token.scientific_fingerprint = values.scientific_fingerprint;
    return place_turbid_state(staged, domain, previous, std::move(state));
}

TurbidStateToken build_device_turbid_state(TurbidStateRegistry& staged, const TurbidDomain& domain,
                                           TurbidDeviceStateIdentity&& identity) {
    if (identity.workflow_revision == 0) fail("workflow revision must be non-zero");
    // The current state only supplies the id and revision to continue from; its values are not
    // compared, since the new ones are not held here.
    const TurbidState* previous = current_state(staged, domain.domain_id);

    TurbidState state;
    state.device_authoritative = 1;
    state.spectrum.wavelengths = std::move(identity.wavelengths);
    state.spectrum.band_widths = std::move(identity.band_widths);
    state.owner_formulations = std::move(identity.owner_formulations);
    state.token.stage = identity.stage;
    state.token.workflow_revision = identity.workflow_revision;
    state.token.scientific_fingerprint = identity.scientific_fingerprint;
    return place_turbid_state(staged, domain, previous, std::move(state));
}

std::vector<float> pack_turbid_state_host(const TurbidState& state) {
    // Such a state has empty value vectors, so packing it would put the weights where p_sun
    // belongs.
    if (state.device_authoritative != 0)
        throw std::logic_error("device-authoritative TurbidState cannot be host-packed");
    const std::size_t n = state.sample_ids.size();
    std::vector<float> packed;
    // The rows are 1 + 15 + 15 + 1 = 32. With n = 2, field code 6 fills elements 14 and 15 for the
    // sunlit side (row 7) and 44 and 45 for the shaded side (row 22). A vector shorter than n
    // would shift every later row.
    packed.reserve(kTurbidHostPackedRows * n);
    packed.insert(packed.end(), state.p_sun.begin(), state.p_sun.end());
    for (const auto& field : state.sunlit.fields) packed.insert(packed.end(), field.begin(), field.end());
    for (const auto& field : state.shaded.fields) packed.insert(packed.end(), field.begin(), field.end());
    packed.insert(packed.end(), state.leaf_area_weights.begin(), state.leaf_area_weights.end());
    return packed;
}

}  // namespace vorn
