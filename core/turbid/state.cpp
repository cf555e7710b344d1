/*
 * Checks Turbid states against their tokens, sample pools and domains, and finds, lists and prunes
 * them in a registry. A host state is turned from per-field vectors into per-sample records,
 * wrapped in a contract that borrows its buffers, and then compared with the pool and the domain's
 * revisions. A state marked device-authoritative takes a separate path that checks its identity,
 * stage data and sample weights. Lookups run these full checks and raise errors, while pruning and
 * the residency query use a lighter comparison that only answers yes or no.
 */
#include "core/turbid/state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/capabilities/input_checks.h"
#include "core/runtime/host_interpreter.h"
#include "core/turbid/distinct_ids.h"

namespace vorn {

// Entry k names the block field that fills record value k. Value 4 takes field 14, and the values
// after it take the field one below their own position, so value 7 reads field 6. The labels below
// follow the record positions, so the two lists must change together.
const std::uint8_t kTurbidStateSampleFieldOrder[kTurbidStateFieldCount] = {0, 1, 2, 3, 14, 4, 5, 6,
                                                                           7, 8, 9, 10, 11, 12, 13};

namespace {

// Labels of the record values in record order; three are capitalised,
// unlike the field names.
constexpr const char* kSampleLabels[kTurbidStateFieldCount] = {
    "absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "apar_total",
    "absorbed_lw_top", "absorbed_lw_bottom", "temperature", "An", "gs",
    "Ci", "Phi_f", "sensible_heat", "latent_heat", "emitted_longwave",
};

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// Reports the first non-finite value in record order by its label, before looking at the flag.
void check_sample_record(const TurbidStateSample& record) {
    for (int k = 0; k < kTurbidStateFieldCount; ++k) {
        if (!std::isfinite(record.values[k])) fail(std::string(kSampleLabels[k]) + " contains a non-finite value");
    }
    if (record.converged > 1) fail("Turbid convergence flag must be zero or one");
}

// Compares position by position, so the same ids in another order do not match.
bool same_sample_ids(const TurbidState& state, const TurbidSamplePool& pool) {
    if (state.sample_ids.size() != pool.samples.size()) return false;
    for (std::size_t i = 0; i < pool.samples.size(); ++i) {
        if (state.sample_ids[i] != pool.samples[i].sample_id) return false;
    }
    return true;
}

// Checks a state whose samples are held on the device. The sunlit and shaded blocks are not read
// here; identity rests on the token, the domain id, the sample ids and the leaf area weights.
void validate_device_state(const TurbidState& state, const TurbidDomain& domain) {
    validate_turbid_state_token(state.token);
    const TurbidSamplePool& pool = domain.sample_pool;
    // The sizes are settled here so that the loop at the end can index both state vectors by pool
    // position.
    if (domain.domain_id != state.domain_id || domain.domain_id != state.token.domain_id ||
        state.sample_ids.size() != pool.samples.size() || state.leaf_area_weights.size() != pool.samples.size()) {
        fail("device TurbidState/domain identity mismatch");
    }
    switch (static_cast<TurbidStage>(state.token.stage)) {
        case TurbidStage::radiation:
            // The wavelengths and band widths may stay on the host in this stage, but each branch
            // flux vector must be empty.
            validate_radiation_bands(state.spectrum);
            for (const auto& branch : state.spectrum.branch_fluxes) {
                if (!branch.empty()) fail("device TurbidState cannot retain host spectral samples");
            }
            break;
        case TurbidStage::static_physiology: {
            // One code is required for each component of the domain, and only 0, 1 and 255 are
            // accepted. Three components with two codes fail on the size alone.
            bool known = state.owner_formulations.size() == domain.descriptor.components.size();
            for (std::uint8_t code : state.owner_formulations) known = known && (code == 0 || code == 1 || code == 255);
            if (!known) fail("device TurbidState formulation identity mismatch");
            break;
        }
        case TurbidStage::energy_balance:
            break;
        default:
            fail("unsupported device TurbidState workflow stage");
    }
    for (std::size_t i = 0; i < pool.samples.size(); ++i) {
        // Exact equality: a NaN weight never matches.
        if (pool.samples[i].sample_id != state.sample_ids[i] || !(pool.samples[i].weight == state.leaf_area_weights[i]))
            fail("device TurbidState sample provenance mismatch");
    }
}

}  // namespace

// Checks one block in its per-field form: every field vector and the flags must have n entries,
// every value must be finite and every flag 0 or 1. Each field's size is checked before its values
// are scanned.
void validate_turbid_state_fields(const TurbidStateBlock& block, std::uint64_t n) {
    if (block.converged.size() != n) fail("Turbid convergence count mismatch");
    for (int code = 0; code < kTurbidStateFieldCount; ++code) {
        const std::vector<float>& values = block.fields[static_cast<std::size_t>(code)];
        const char* name = turbid_state_field_name(static_cast<std::uint8_t>(code));
        if (values.size() != n) fail(std::string("Turbid state field count mismatch: ") + name);
        for (float v : values) {
            if (!std::isfinite(v)) fail(std::string("non-finite Turbid state field: ") + name);
        }
    }
    for (std::uint8_t flag : block.converged) {
        if (flag > 1) fail("Turbid convergence flag must be zero or one");
    }
}

void validate_radiation_bands(const TurbidRadiationSpectrum& spectrum) {
    // No wavelengths means no spectrum, which is valid only if there are no band widths either.
    if (spectrum.wavelengths.empty()) {
        if (!spectrum.band_widths.empty()) fail("partial resident Turbid radiation spectrum");
        return;
    }
    if (spectrum.band_widths.size() != spectrum.wavelengths.size())
        fail("Turbid radiation wavelength/band-width count mismatch");
    // Starting from minus infinity lets any finite first wavelength pass. The comparison is
    // strict, so 400, 500, 500 fails at the third band.
    float previous = -std::numeric_limits<float>::infinity();
    for (std::size_t b = 0; b < spectrum.wavelengths.size(); ++b) {
        const float w = spectrum.wavelengths[b], width = spectrum.band_widths[b];
        if (!std::isfinite(w) || !(w > previous) || !std::isfinite(width) || !(width > 0.0f))
            fail("Turbid radiation bands must be finite, increasing, and positive");
        previous = w;
    }
}

void validate_turbid_radiation_spectrum(const TurbidRadiationSpectrum& spectrum, std::uint64_t n) {
    if (spectrum.wavelengths.empty()) {
        // An absent spectrum must be absent as a whole; leftover widths or fluxes in any branch
        // make it partial.
        bool empty = spectrum.band_widths.empty();
        for (const auto& branch : spectrum.branch_fluxes) empty = empty && branch.empty();
        if (!empty) fail("partial resident Turbid radiation spectrum");
        return;
    }
    validate_radiation_bands(spectrum);
    // Each branch holds one value for every sample and band: 100 samples and 5 bands need 500
    // values in each.
    const std::uint64_t count = checked_extent_product({n, spectrum.wavelengths.size()}, "Turbid radiation spectrum");
    check_device_index(count, "Turbid radiation spectrum");
    // All branch sizes are checked before any value is scanned, so a wrong size is reported ahead
    // of a bad flux.
    for (const auto& branch : spectrum.branch_fluxes) {
        if (branch.size() != count) fail("Turbid radiation spectral sample count mismatch");
    }
    for (const auto& branch : spectrum.branch_fluxes) {
        for (float v : branch) {
            if (!std::isfinite(v) || v < 0.0f) fail("Turbid radiation branch flux must be finite and non-negative");
        }
    }
}

// Checks the contract on its own, without a pool or domain. Counts and pointers come first because
// the loop reads all four buffers with the same index. An empty state is refused, so the checks
// that follow this one can rely on at least one sample.
void validate_turbid_state_samples(const TurbidStateContract& c) {
    if (c.contract_revision != 3) fail("unsupported Turbid state contract revision");
    validate_turbid_state_token(c.token);
    const std::uint64_t n = c.sample_ids.count;
    if (n == 0) fail("Turbid state must contain samples");
    check_device_index(n, "Turbid state sample");
    if (c.sample_ids.data == nullptr) fail("state sample_ids buffer length mismatch");
    if (c.p_sun.count != n || c.p_sun.data == nullptr) fail("p_sun buffer length mismatch");
    if (c.sunlit.count != n || c.sunlit.data == nullptr) fail("sunlit state buffer length mismatch");
    if (c.shaded.count != n || c.shaded.data == nullptr) fail("shaded state buffer length mismatch");
    // Tracks the ids met so far, so a repeated id is refused at its second appearance.
    DistinctIds seen(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t id = c.sample_ids.data[i];
        if (!seen.add(id)) fail("duplicate or missing stable state sample id");
        const float p = c.p_sun.data[i];
        if (!std::isfinite(p)) fail("p_sun contains a non-finite value");
        // Both ends are allowed: a sample may be fully sunlit at 1 or fully shaded at 0.
        if (p < 0.0f || p > 1.0f) fail("p_sun must be within [0, 1]");
        check_sample_record(c.sunlit.data[i]);
        check_sample_record(c.shaded.data[i]);
        runtime::check_interrupt_in_record_scan(i);
    }
}

// Validates both sides before comparing them, then compares part by part so that the message names
// the first part that differs. The order of the tests therefore decides which mismatch a caller
// sees when several apply.
void check_state_matches_token(const TurbidStateContract& contract, const TurbidStateToken& presented) {
    validate_turbid_state_samples(contract);
    validate_turbid_state_token(presented);
    const TurbidStateToken& held = contract.token;
    if (presented.state_id != held.state_id) fail("state token id mismatch");
    if (presented.domain_id != held.domain_id) fail("state token domain id mismatch");
    if (presented.stage != held.stage) fail("Turbid workflow stage mismatch");
    if (presented.workflow_revision != held.workflow_revision) fail("workflow revision mismatch");
    require_same_domain_revisions(presented, token_domain_revisions(held));
    if (presented.sampling_revision != held.sampling_revision) fail("sampling revision mismatch");
    if (presented.state_revision != held.state_revision) fail("state revision mismatch");
}

// Turns one vector per field into one record per sample. Values are copied but not checked for
// being finite; that happens when the contract built from the records is validated.
std::vector<TurbidStateSample> turbid_state_sample_records(const TurbidStateBlock& block, std::uint64_t n) {
    // Builders keep every vector at n entries; a state that does not is
    // refused rather than read past its end.
    for (int code = 0; code < kTurbidStateFieldCount; ++code) {
        if (block.fields[static_cast<std::size_t>(code)].size() != n)
            fail(std::string("Turbid state field count mismatch: ") +
                 turbid_state_field_name(static_cast<std::uint8_t>(code)));
    }
    if (block.converged.size() != n) fail("Turbid convergence count mismatch");
    std::vector<TurbidStateSample> records(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The table gives the source field for each record position, so sample i's value 4 comes
        // from field 14 at entry i.
        for (int k = 0; k < kTurbidStateFieldCount; ++k)
            records[i].values[k] = block.fields[kTurbidStateSampleFieldOrder[k]][i];
        records[i].converged = block.converged[i];
        runtime::check_interrupt_in_record_scan(i);
    }
    return records;
}

// The contract borrows its buffers and copies no samples, so the state and both record vectors
// must outlive it and must not be resized while it is in use.
TurbidStateContract turbid_state_contract(const TurbidState& state, const std::vector<TurbidStateSample>& sunlit,
                                          const std::vector<TurbidStateSample>& shaded) {
    TurbidStateContract contract;
    contract.token = state.token;
    contract.sample_ids = {state.sample_ids.data(), state.sample_ids.size()};
    contract.p_sun = {state.p_sun.data(), state.p_sun.size()};
    contract.sunlit = {sunlit.data(), sunlit.size()};
    contract.shaded = {shaded.data(), shaded.size()};
    return contract;
}

// The values are matched by position, so their order must follow the declaration of
// TurbidDomainRevisionBlock.
TurbidDomainRevisionBlock turbid_domain_revision_block(const TurbidDomainView& v) {
    return {v.domain_revision,       v.geometry_revision,    v.transport_revision,
            v.property_revision,     v.illumination_revision, v.microclimate_revision};
}

// Runs from the general to the particular: the pool against its descriptor, the contract against
// the presented token, the token against the domain's revisions, and last the ids one by one.
void check_state_contract_against_pool(const TurbidStateContract& contract, const TurbidStateToken& presented,
                                       const TurbidSamplePoolView& pool, const TurbidDomainView& descriptor) {
    validate_sample_pool_owners(pool, descriptor);
    check_state_matches_token(contract, presented);
    check_token_domain_revisions(contract.token, turbid_domain_revision_block(descriptor));
    if (pool.sampling_revision != contract.token.sampling_revision) fail("sampling revision mismatch");
    // Equal counts are needed before the loop, which indexes the contract's ids by pool position.
    if (contract.sample_ids.count != pool.samples.count)
        fail("Turbid state sample count is incompatible with sample pool");
    // Ids must agree in order as well as in content, because sample i of the state is taken to be
    // sample i of the pool.
    for (std::uint64_t i = 0; i < pool.samples.count; ++i) {
        if (contract.sample_ids.data[i] != pool.samples.data[i].sample_id)
            fail("Turbid state stable sample ids do not match sample pool");
    }
}

void validate_turbid_state_against_domain(const TurbidState& state, const TurbidDomain& domain) {
    if (state.device_authoritative != 0) {
        validate_device_state(state, domain);
        return;
    }
    // The id list sets the expected length, and the other per-sample vectors are measured against
    // it.
    const std::uint64_t n = state.sample_ids.size();
    // The records are named locals because the contract built below only points at them.
    const std::vector<TurbidStateSample> sunlit = turbid_state_sample_records(state.sunlit, n);
    const std::vector<TurbidStateSample> shaded = turbid_state_sample_records(state.shaded, n);
    validate_turbid_radiation_spectrum(state.spectrum, n);
    // Formulation codes are required to match the components in number at this one stage; in other
    // stages their count is not looked at.
    if (state.token.stage == static_cast<std::uint8_t>(TurbidStage::static_physiology) &&
        state.owner_formulations.size() != domain.descriptor.components.size())
        fail("TurbidState formulation identity mismatch");
    // The state's own token serves as the presented one, so it is compared with itself here. What
    // this call settles is the samples, the pool and the domain's revisions.
    check_state_contract_against_pool(turbid_state_contract(state, sunlit, shaded), state.token,
                                      make_sample_pool_view(domain.sample_pool), domain.descriptor.view());
}

// Answers whether the state still belongs to the domain as it stands now: same id, same revisions,
// same samples in the same order. Sample values are not looked at. The id scan comes last, so it
// runs only when all the single comparisons have passed.
bool turbid_state_matches_domain(const TurbidState& state, const TurbidDomain& domain) noexcept {
    const TurbidDomainRevisionBlock d = turbid_domain_revision_block(domain.descriptor.view());
    const TurbidStateToken& t = state.token;
    return domain.domain_id == state.domain_id && domain.domain_id == t.domain_id &&
           t.domain_revision == d.domain_revision && t.geometry_revision == d.geometry_revision &&
           t.transport_revision == d.transport_revision && t.property_revision == d.property_revision &&
           t.illumination_revision == d.illumination_revision && t.microclimate_revision == d.microclimate_revision &&
           t.sampling_revision == domain.sample_pool.sampling_revision && same_sample_ids(state, domain.sample_pool);
}

// Looks the state up by id, then requires the whole stored token to equal the one given, so an old
// token that reuses a live id is refused. The returned reference points into the registry and must
// not be used after the entry is pruned.
const TurbidState& find_turbid_state(const TurbidStateRegistry& states, const TurbidStateToken& token,
                                     const TurbidDomainRegistry& domains) {
    validate_turbid_state_token(token);
    const auto found = states.states.find(token.state_id);
    // The next line reads the entry found, so this call must not return.
    if (found == states.states.end()) raise_stale_turbid_state();
    const TurbidState& state = found->second;
    require_exact_state_token(state.token, token);
    validate_turbid_state_against_domain(state, find_turbid_domain(domains, state.domain_id));
    return state;
}

std::vector<std::uint64_t> collect_turbid_state_ids(const TurbidStateRegistry& states) {
    std::vector<std::uint64_t> ids;
    ids.reserve(states.states.size());
    for (const auto& entry : states.states) ids.push_back(entry.first);
    // Sorting makes the result independent of the registry's own iteration order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Removes each state whose domain is gone or no longer matches it. A state is kept only if the
// index leads to a stored domain and the comparison with that domain succeeds.
void prune_stale_turbid_states(TurbidStateRegistry& states, const TurbidDomainRegistry& domains) {
    for (auto it = states.states.begin(); it != states.states.end();) {
        const TurbidState& state = it->second;
        bool keep = false;
        const auto index = domains.domain_index.find(state.domain_id);
        if (index != domains.domain_index.end()) {
            const auto domain = domains.domains.find(index->second);
            keep = domain != domains.domains.end() && turbid_state_matches_domain(state, domain->second);
        }
        if (keep) {
            ++it;
            continue;
        }
        // The index entry goes only if it names the state being removed. If domain 7 has a stale
        // state 3 and its index points to state 9, removing 3 leaves the index alone. This must
        // precede the erase below, which ends the use of `state` and `it`.
        const auto current = states.domain_index.find(state.domain_id);
        if (current != states.domain_index.end() && current->second == it->first) states.domain_index.erase(current);
        // Erasing returns the next entry, so the loop does not advance the iterator itself on this
        // path.
        it = states.states.erase(it);
    }
}

// The caller has only an id, so the stored token is validated in place of a presented one. After
// that the state passes the same domain checks as in find_turbid_state.
const TurbidState& find_turbid_state_by_id(const TurbidStateRegistry& states, std::uint64_t state_id,
                                           const TurbidDomainRegistry& domains) {
    const auto found = states.states.find(state_id);
    if (found == states.states.end()) raise_stale_turbid_state();
    const TurbidState& state = found->second;
    validate_turbid_state_token(state.token);
    // The token must name the entry it is stored under.
    const auto again = states.states.find(state.token.state_id);
    if (again == states.states.end()) raise_stale_turbid_state();
    require_exact_state_token(again->second.token, state.token);
    validate_turbid_state_against_domain(state, find_turbid_domain(domains, state.domain_id));
    return state;
}

// Answers false where find_turbid_state would raise an error: for an unknown id, a token that
// differs in some part, or a domain that is gone or has moved on. It does not scan sample values,
// so true means the token is current, not that the fields have been validated.
bool is_turbid_state_token_resident(const TurbidStateRegistry& states, const TurbidStateToken& token,
                                    const TurbidDomainRegistry& domains) {
    const auto found = states.states.find(token.state_id);
    if (found == states.states.end() || !(found->second.token == token)) return false;
    const auto index = domains.domain_index.find(found->second.domain_id);
    if (index == domains.domain_index.end()) return false;
    const auto domain = domains.domains.find(index->second);
    return domain != domains.domains.end() && turbid_state_matches_domain(found->second, domain->second);
}

}  // namespace vorn
