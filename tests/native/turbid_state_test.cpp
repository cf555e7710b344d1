// Turbid states in the shared core: token matching, the checks that tie a
// state to its values and its domain, the build with its reuse and revision
// rules, host packing, the StateField catalog and the item failure labels.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/processes/turbid_state_catalog.h"
#include "core/turbid/candidate.h"
#include "core/turbid/commit_labels.h"
#include "core/turbid/domain_build.h"
#include "core/turbid/field_device_records.h"
#include "core/turbid/sampler.h"
#include "core/turbid/state_build.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"

#include "tests/native/allocation_failure_hook.h"

namespace {

using namespace vorn;
using vorn::test::message_of;

// Compared as the full text, so a change of wording in the core breaks these tests. The lookup
// gives this one answer whichever token field differs, while check_token_domain_revisions and
// check_state_matches_token name the field that is off.
constexpr const char* kStale =
    "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.";

// A plain function, so that its address can be handed to build_turbid_domain as the sampling step.
TurbidSamplePool sample(const TurbidDomainView& view) { return test::sample_with_candidate_arithmetic(view); }

// One resident cube domain of 64 samples.
struct Fixture {
    test::CubeDomain request{64, 3};
    TurbidDomainRegistry domains;
    std::uint64_t domain_id = 0;

    // The domain is built from request.view with sample as the sampler, and only its id is kept.
    // domain() looks it up again on each call, so the fixture holds no reference into the
    // registry. With the request above, n() is 64.
    Fixture() { domain_id = build_turbid_domain(domains, request.view, &sample).domain_id; }
    const TurbidDomain& domain() const { return find_turbid_domain(domains, domain_id); }
    std::uint64_t n() const { return domain().sample_pool.samples.size(); }
};

// Values that pass the build's checks as they stand and differ by field, side and sample, so a
// mixed-up row shows. Sunlit is offset + code + i/2 and shaded is offset - code + i/4: with offset
// 0, sunlit field 14 at sample 2 is 15, and shaded field 12 at sample 5 is -10.75. A different
// offset changes every field value but leaves p_sun at 0.25.
TurbidStateValues values(std::uint64_t n, float offset = 0) {
    TurbidStateValues v;
    v.p_sun.assign(n, 0.25f);
    for (int code = 0; code < kTurbidStateFieldCount; ++code) {
        for (std::uint64_t i = 0; i < n; ++i) {
            v.sunlit.fields[code].push_back(offset + static_cast<float>(code) + 0.5f * static_cast<float>(i));
            v.shaded.fields[code].push_back(offset - static_cast<float>(code) + 0.25f * static_cast<float>(i));
        }
    }
    v.sunlit.converged.assign(n, 1);
    v.shaded.converged.assign(n, 1);
    return v;
}

// Every state and index entry, by value.
struct Snapshot {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> index;
    std::vector<std::vector<float>> packed;
    std::vector<TurbidStateToken> tokens;
};
// Tokens, packed floats and index pairs are pushed together in the order of the collected ids, so
// entry i of each list belongs to the same state. The at() lookup of the domain throws if a state
// has no index entry, which makes a broken index fail the test as well.
Snapshot snapshot(const TurbidStateRegistry& r) {
    Snapshot s;
    for (std::uint64_t id : collect_turbid_state_ids(r)) {
        s.tokens.push_back(r.states.at(id).token);
        s.packed.push_back(pack_turbid_state_host(r.states.at(id)));
        s.index.emplace_back(r.states.at(id).domain_id, r.domain_index.at(r.states.at(id).domain_id));
    }
    return s;
}
// The token counts are compared before the loop, because the loop indexes both snapshots by the
// length of the first. packed needs no count check of its own, since snapshot() gives it one entry
// per token.
bool same(const Snapshot& a, const Snapshot& b) {
    if (a.index != b.index || a.tokens.size() != b.tokens.size()) return false;
    for (std::size_t i = 0; i < a.tokens.size(); ++i) {
        if (!(a.tokens[i] == b.tokens[i]) || float_arrays_differ(a.packed[i], b.packed[i])) return false;
    }
    return true;
}

TEST(TurbidStateTokens, ExactMatchAndDomainRevisions) {
    Fixture f;
    TurbidStateRegistry r;
    const TurbidStateToken token = build_turbid_state(r, f.domain(), values(f.n()));
    // Compares addresses, not contents: the lookup must return the state stored in the registry
    // and not a copy of it.
    EXPECT_EQ(&find_turbid_state(r, token, f.domains), &r.states.at(token.state_id));

    // Any single field off (the state revision included) is the one stale
    // answer; so is another scene's registry.
    const std::vector<std::function<void(TurbidStateToken&)>> changes = {
        [](auto& t) { t.state_revision += 1; }, [](auto& t) { t.scientific_fingerprint = 9; },
        [](auto& t) { t.stage = 3; },           [](auto& t) { t.sampling_revision += 1; },
        [](auto& t) { t.state_id += 1000; },
    };
    for (const auto& change : changes) {
        // A fresh copy for each change, so that exactly one field differs and a refusal can be
        // traced to it.
        TurbidStateToken t = token;
        change(t);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { find_turbid_state(r, t, f.domains); }), kStale);
    }
    EXPECT_EQ(message_of<std::invalid_argument>([&] { find_turbid_state(TurbidStateRegistry{}, token, f.domains); }),
              kStale);

    // Against the domain: the first differing revision in the fixed order.
    TurbidDomainRevisionBlock block = turbid_domain_revision_block(f.domain().descriptor.view());
    EXPECT_EQ(message_of([&] { check_token_domain_revisions(token, block); }), "");
    block.microclimate_revision += 1;
    EXPECT_EQ(message_of([&] { check_token_domain_revisions(token, block); }), "microclimate revision mismatch");
    // Microclimate still differs here, so the answer proves that geometry is compared before it.
    // The next step does the same for the domain revision, which wins over both.
    block.geometry_revision += 1;
    EXPECT_EQ(message_of([&] { check_token_domain_revisions(token, block); }), "geometry revision mismatch");
    block.domain_revision += 1;
    EXPECT_EQ(message_of([&] { check_token_domain_revisions(token, block); }), "domain revision mismatch");
    TurbidStateToken invalid = token;
    // The block still differs in three revisions, yet the zero is what gets reported: the token's
    // own validity is tested before any comparison with the block.
    invalid.domain_revision = 0;
    EXPECT_EQ(message_of([&] { check_token_domain_revisions(invalid, block); }), "domain revision must be non-zero");
}

TEST(TurbidStateChecks, BlockBandsAndSpectrum) {
    const std::uint64_t n = 3;
    using BlockChange = std::function<void(TurbidStateBlock&)>;
    // Some cases carry two defects to pin the order. A short converged list is reported before the
    // short field 0. The NaN in field 8 (gs) is reported before the short field 9 (ci), so count
    // and finiteness are checked field by field, not in two passes over all fields. A convergence
    // flag of 0 is valid data and is accepted.
    const std::vector<std::pair<std::string, BlockChange>> blocks = {
        {"Turbid convergence count mismatch",
         [](auto& b) { b.converged.pop_back(); b.fields[0].pop_back(); }},
        {"non-finite Turbid state field: gs", [](auto& b) { b.fields[8][1] = NAN; b.fields[9].pop_back(); }},
        {"Turbid state field count mismatch: ci", [](auto& b) { b.fields[9].push_back(1); }},
        {"non-finite Turbid state field: apar_total", [](auto& b) { b.fields[14][2] = INFINITY; }},
        {"Turbid convergence flag must be zero or one", [](auto& b) { b.converged[0] = 2; }},
        {"", [](auto& b) { b.converged[0] = 0; }},
    };
    for (const auto& [message, change] : blocks) {
        TurbidStateBlock block = values(n).sunlit;
        change(block);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_turbid_state_fields(block, n); }), message);
    }

    // Each branch gets one flux per sample and band: with n = 3 and two bands that is 6 values.
    // The fluxes follow the wavelengths and not the widths, so a case can break one count without
    // the others.
    auto spectrum = [n](std::vector<float> wavelengths, std::vector<float> widths) {
        TurbidRadiationSpectrum s;
        s.wavelengths = std::move(wavelengths);
        s.band_widths = std::move(widths);
        for (auto& branch : s.branch_fluxes) branch.assign(n * s.wavelengths.size(), 1.0f);
        return s;
    };
    using SpectrumChange = std::function<void(TurbidRadiationSpectrum&)>;
    // Wavelengths must rise strictly but may be zero or negative, as -5, 0, 10 shows; the positive
    // part of the rule is for the band widths. A wholly empty spectrum is valid, but clearing the
    // bands while the fluxes remain leaves a partial one. Dropping one flux of branch 5 leaves 5
    // where 6 are due.
    const std::vector<std::pair<std::string, SpectrumChange>> spectra = {
        {"", [](TurbidRadiationSpectrum&) {}},
        {"", [&](TurbidRadiationSpectrum& s) { s = spectrum({-5, 0, 10}, {1, 1, 1}); }},
        {"", [](TurbidRadiationSpectrum& s) { s = TurbidRadiationSpectrum{}; }},
        {"Turbid radiation bands must be finite, increasing, and positive",
         [&](auto& s) { s = spectrum({400, 400}, {1, 1}); }},
        {"Turbid radiation bands must be finite, increasing, and positive", [](auto& s) { s.band_widths[1] = 0; }},
        {"Turbid radiation wavelength/band-width count mismatch", [](auto& s) { s.band_widths.pop_back(); }},
        {"partial resident Turbid radiation spectrum",
         [](auto& s) { s.wavelengths.clear(); s.band_widths.clear(); }},
        {"Turbid radiation spectral sample count mismatch", [](auto& s) { s.branch_fluxes[5].pop_back(); }},
        {"Turbid radiation branch flux must be finite and non-negative", [](auto& s) { s.branch_fluxes[2][0] = -1; }},
        {"Turbid radiation branch flux must be finite and non-negative", [](auto& s) { s.branch_fluxes[0][0] = NAN; }},
    };
    for (const auto& [message, change] : spectra) {
        // The base spectrum is valid, as the first case confirms by leaving it unchanged, so a
        // refusal comes from the change alone.
        TurbidRadiationSpectrum s = spectrum({400, 500}, {10, 10});
        change(s);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_turbid_radiation_spectrum(s, n); }), message);
    }
    TurbidRadiationSpectrum wide = spectrum({400}, {10});
    // The fluxes are emptied because 2^31 samples in one band would need 2^31 floats per branch.
    // That the size limit is reported, and not a count mismatch, shows it is tested before the
    // flux lengths.
    wide.branch_fluxes = {};
    EXPECT_EQ(message_of([&] { validate_turbid_radiation_spectrum(wide, std::uint64_t{1} << 31); }),
              "Turbid radiation spectrum exceeds native device indexing");
    // Two bands times 2^64 - 1 samples does not fit in 64 bits; the product would wrap to 2^64 -
    // 2. The overflow has its own message and is caught before the device limit is applied.
    EXPECT_EQ(message_of([&] { validate_turbid_radiation_spectrum(spectrum({1, 2}, {1, 1}), ~std::uint64_t{0}); }),
              "Turbid radiation spectrum size overflows size_t");
}

TEST(TurbidStateChecks, ContractRecordsAndTokenComparison) {
    Fixture f;
    TurbidStateRegistry r;
    const TurbidStateToken token = build_turbid_state(r, f.domain(), values(f.n()));
    const TurbidState& state = r.states.at(token.state_id);
    using Change = std::function<void(TurbidState&)>;
    // 1.0000001f rounds to 1 + 2^-23, the first float above 1, so the upper bound has no
    // tolerance. With NaN in both sunlit field 10 and shaded field 7, Phi_f is named, so the
    // sunlit side is checked first. Swapping two sample ids keeps the set complete and is still
    // refused: the ids must follow the order of the pool.
    const std::vector<std::pair<std::string, Change>> cases = {
        {"p_sun must be within [0, 1]", [](auto& s) { s.p_sun[3] = 1.0000001f; }},
        {"p_sun contains a non-finite value", [](auto& s) { s.p_sun[3] = NAN; }},
        {"An contains a non-finite value", [](auto& s) { s.shaded.fields[7][2] = NAN; }},
        {"Ci contains a non-finite value", [](auto& s) { s.sunlit.fields[9][0] = INFINITY; }},
        {"Phi_f contains a non-finite value", [](auto& s) { s.sunlit.fields[10][0] = NAN; s.shaded.fields[7][0] = NAN; }},
        {"duplicate or missing stable state sample id", [](auto& s) { s.sample_ids[5] = s.sample_ids[4]; }},
        {"duplicate or missing stable state sample id", [](auto& s) { s.sample_ids[0] = ~std::uint64_t{0}; }},
        {"Turbid convergence flag must be zero or one", [](auto& s) { s.shaded.converged[1] = 3; }},
        {"Turbid state stable sample ids do not match sample pool",
         [](auto& s) { std::swap(s.sample_ids[0], s.sample_ids[1]); }},
        {"sampling revision mismatch", [](auto& s) { s.token.sampling_revision += 1; }},
        {"transport revision mismatch", [](auto& s) { s.token.transport_revision += 1; }},
        {"TurbidState formulation identity mismatch", [](auto& s) {
             // values() sets no owner formulations, so a fingerprint under stage 2 has nothing to
             // agree with. Stage 3 in the next case passes with no other change to the state.
             s.token.stage = 2;
             s.token.scientific_fingerprint = 4;
         }},
        {"", [](auto& s) { s.token.stage = 3; }},
    };
    for (const auto& [message, change] : cases) {
        TurbidState copy = state;
        change(copy);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_turbid_state_against_domain(copy, f.domain()); }),
                  message);
    }

    // Turns the arrays per field into one record per sample; the contract below is made from these
    // records together with the state.
    const std::vector<TurbidStateSample> sunlit = turbid_state_sample_records(state.sunlit, f.n());
    const std::vector<TurbidStateSample> shaded = turbid_state_sample_records(state.shaded, f.n());
    // apar_total follows apar in the record.
    EXPECT_EQ(sunlit[2].values[4], state.sunlit.fields[14][2]);
    EXPECT_EQ(sunlit[2].values[5], state.sunlit.fields[4][2]);
    TurbidStateContract contract = turbid_state_contract(state, sunlit, shaded);
    // The first four cases each change two fields, the second being the one the next case reports
    // first, so together they fix the order: state id, domain id, stage, workflow revision, state
    // revision. The last case shows that this check ignores the fingerprint, which
    // find_turbid_state does compare.
    const std::vector<std::pair<std::string, std::function<void(TurbidStateToken&)>>> presented = {
        {"state token id mismatch", [](auto& t) { t.state_id += 1; t.domain_id += 1; }},
        {"state token domain id mismatch", [](auto& t) { t.domain_id += 1; t.stage = 1; }},
        {"Turbid workflow stage mismatch", [](auto& t) { t.stage = 1; t.workflow_revision += 1; }},
        {"workflow revision mismatch", [](auto& t) { t.workflow_revision += 1; t.state_revision += 1; }},
        {"state revision mismatch", [](auto& t) { t.state_revision += 1; }},
        {"", [](auto& t) { t.scientific_fingerprint = 77; }},
    };
    for (const auto& [message, change] : presented) {
        TurbidStateToken t = state.token;
        change(t);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { check_state_matches_token(contract, t); }), message);
    }
    contract.contract_revision = 2;
    EXPECT_EQ(message_of([&] { check_state_matches_token(contract, state.token); }),
              "unsupported Turbid state contract revision");
    contract.contract_revision = 3;
    // Only the count changes, not the data. It stays one short below, where the sample id count
    // becomes 0, so that step also shows that emptiness is tested before the buffer lengths.
    contract.p_sun.count -= 1;
    EXPECT_EQ(message_of([&] { validate_turbid_state_samples(contract); }), "p_sun buffer length mismatch");
    contract.sample_ids.count = 0;
    EXPECT_EQ(message_of([&] { validate_turbid_state_samples(contract); }), "Turbid state must contain samples");
}

TEST(TurbidStateChecks, DeviceAuthoritativeStates) {
    Fixture f;
    TurbidState state;
    // The state is given sample ids and weights from the pool but no p_sun, field values or
    // convergence flags, and validation accepts it like that.
    state.device_authoritative = 1;
    state.domain_id = f.domain_id;
    for (const TurbidLeafAreaSample& s : f.domain().sample_pool.samples) {
        state.sample_ids.push_back(s.sample_id);
        state.leaf_area_weights.push_back(s.weight);
    }
    TurbidRadiationSpectrum bands;
    bands.wavelengths = {500};
    bands.band_widths = {100};
    const TurbidDomainView& v = f.domain().descriptor.view();
    // Filled by position, so the list must follow the member order of TurbidStateToken. Six
    // revisions come from the domain view and the sampling revision from its pool; any of them out
    // of step would make the unchanged first case fail.
    state.token = {1, f.domain_id, 3, 1, v.domain_revision, v.transport_revision, 1, v.geometry_revision,
                   v.property_revision, v.illumination_revision, v.microclimate_revision,
                   f.domain().sample_pool.sampling_revision, 0};
    using Change = std::function<void(TurbidState&)>;
    // Weights are matched against the pool as well as ids: a NaN weight is a provenance mismatch,
    // while a missing one is an identity mismatch. Stage 1 may carry bands without fluxes, but
    // host fluxes are refused even when they are all zero. At stage 2 with the same fingerprint,
    // an owner value of 2 is refused and 255 passes.
    const std::vector<std::pair<std::string, Change>> cases = {
        {"", [](auto&) {}},
        {"unsupported device TurbidState workflow stage", [](auto& s) { s.token.stage = 0; }},
        {"device TurbidState sample provenance mismatch", [](auto& s) { std::swap(s.sample_ids[0], s.sample_ids[1]); }},
        {"device TurbidState sample provenance mismatch", [](auto& s) { s.leaf_area_weights[7] = NAN; }},
        {"device TurbidState/domain identity mismatch", [](auto& s) { s.leaf_area_weights.pop_back(); }},
        {"", [&](auto& s) { s.token.stage = 1; s.spectrum = bands; }},
        {"device TurbidState cannot retain host spectral samples", [&](auto& s) {
             s.token.stage = 1;
             s.spectrum = bands;
             s.spectrum.branch_fluxes[4].assign(s.sample_ids.size(), 0.0f);
         }},
        {"device TurbidState formulation identity mismatch", [](auto& s) {
             s.token.stage = 2;
             s.token.scientific_fingerprint = 5;
             s.owner_formulations = {2};
         }},
        {"", [](auto& s) {
             s.token.stage = 2;
             s.token.scientific_fingerprint = 5;
             s.owner_formulations = {255};
         }},
    };
    for (const auto& [message, change] : cases) {
        TurbidState copy = state;
        change(copy);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_turbid_state_against_domain(copy, f.domain()); }),
                  message);
    }
    // There are no host values to lay out in rows, so packing throws and does not return a partial
    // or zero-filled array.
    EXPECT_THROW(pack_turbid_state_host(state), std::logic_error);
}

TEST(TurbidStateBuild, ReuseRevisionsAndHostPacking) {
    Fixture f;
    const std::uint64_t n = f.n();
    TurbidStateRegistry r;
    const TurbidStateToken first = build_turbid_state(r, f.domain(), values(n));
    EXPECT_EQ(first.state_revision, 1u);
    EXPECT_EQ(first.stage, 0);
    EXPECT_EQ(first.workflow_revision, 1u);
    EXPECT_EQ(r.domain_index.at(f.domain_id), first.state_id);

    // The same values again: the same token, nothing replaced.
    const Snapshot before = snapshot(r);
    EXPECT_TRUE(build_turbid_state(r, f.domain(), values(n)) == first);
    EXPECT_TRUE(same(before, snapshot(r)));

    // One value one ulp away: the same id, the next revision.
    TurbidStateValues nudged = values(n);
    // The stored value is -12 + 5/4 = -10.75, and the step towards 1e9 adds 2^-20, about 1e-6.
    // Reuse therefore needs exact equality; a comparison with a tolerance would return the first
    // token here.
    nudged.shaded.fields[12][5] = std::nextafter(nudged.shaded.fields[12][5], 1e9f);
    const TurbidStateToken second = build_turbid_state(r, f.domain(), std::move(nudged));
    EXPECT_EQ(second.state_id, first.state_id);
    EXPECT_EQ(second.state_revision, 2u);
    EXPECT_EQ(r.states.size(), 1u);

    // A current state that no longer fits its domain is not reused, but its
    // id is kept and its revision raised, even for identical values.
    r.states.at(second.state_id).token.sampling_revision += 1;
    TurbidStateValues repeat = values(n);
    // Repeats the earlier nudge so that the values equal the stored ones. Without it the new
    // revision could be explained by changed values and would prove nothing about the domain
    // check.
    repeat.shaded.fields[12][5] = std::nextafter(repeat.shaded.fields[12][5], 1e9f);
    const TurbidStateToken third = build_turbid_state(r, f.domain(), std::move(repeat));
    EXPECT_EQ(third.state_id, first.state_id);
    EXPECT_EQ(third.state_revision, 3u);
    // The rebuilt token takes its sampling revision from the pool and does not carry over the
    // altered one.
    EXPECT_EQ(third.sampling_revision, f.domain().sample_pool.sampling_revision);

    // 32 rows of n: p_sun, sunlit fields, shaded fields, leaf-area weights.
    const TurbidState& state = r.states.at(third.state_id);
    const std::vector<float> packed = pack_turbid_state_host(state);
    // 1 + 15 + 15 + 1 rows. Row 1 + c is sunlit field c, row 16 + c is shaded field c and row 31
    // holds the weights; for n = 64 that is 2048 floats, with the weights starting at 1984. The
    // assertion stops the test before the loop can read past a shorter array.
    ASSERT_EQ(packed.size(), 32 * n);
    for (std::uint64_t i = 0; i < n; ++i) {
        EXPECT_EQ(packed[i], 0.25f);
        EXPECT_EQ(packed[(1 + 6) * n + i], state.sunlit.fields[6][i]);
        EXPECT_EQ(packed[(16 + 14) * n + i], state.shaded.fields[14][i]);
        EXPECT_EQ(packed[31 * n + i], f.domain().sample_pool.samples[i].weight);
    }
}

TEST(TurbidStateBuild, RefusedValuesLeaveTheRegistryAsItWas) {
    Fixture f;
    const std::uint64_t n = f.n();
    TurbidStateRegistry r;
    build_turbid_state(r, f.domain(), values(n));
    const Snapshot before = snapshot(r);
    using Change = std::function<void(TurbidStateValues&)>;
    // Both stage 2 cases give one half of the identity, owners without a fingerprint or a
    // fingerprint without owners, and are refused alike. A NaN in p_sun is reported here as out of
    // range, unlike in the validation of a finished state. The bounds are inclusive, and -0.0f
    // passes because it compares equal to 0.
    const std::vector<std::pair<std::string, Change>> cases = {
        {"Turbid p_sun count mismatch", [](auto& v) { v.p_sun.pop_back(); }},
        {"non-finite Turbid state field: temperature", [](auto& v) { v.shaded.fields[6][0] = NAN; }},
        {"Turbid convergence flag must be zero or one", [](auto& v) { v.sunlit.converged[2] = 2; }},
        {"partial resident Turbid radiation spectrum", [](auto& v) { v.spectrum.band_widths = {1}; }},
        {"reserved Turbid workflow stage", [](auto& v) { v.stage = 4; }},
        {"workflow revision must be non-zero", [](auto& v) { v.workflow_revision = 0; }},
        {"radiation-stage TurbidState requires spectral state", [](auto& v) { v.stage = 1; }},
        {"static-physiology TurbidState owner identity mismatch", [](auto& v) {
             v.stage = 2;
             v.owner_formulations = {1};
         }},
        {"static-physiology TurbidState owner identity mismatch", [](auto& v) {
             v.stage = 2;
             v.scientific_fingerprint = 8;
         }},
        {"p_sun must be within [0, 1]", [](auto& v) { v.p_sun[9] = NAN; }},
        {"p_sun must be within [0, 1]", [](auto& v) { v.p_sun[9] = -0.5f; }},
        {"", [](auto& v) { v.p_sun[9] = -0.0f; v.p_sun[8] = 1.0f; }},
    };
    for (const auto& [message, change] : cases) {
        TurbidStateRegistry staged = r;
        // Offset 1 makes the fields differ from the stored state, so no case can be answered by
        // reuse.
        TurbidStateValues v = values(n, 1);
        change(v);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { build_turbid_state(staged, f.domain(), std::move(v)); }),
                  message);
        // The one accepted case has an empty message and does replace the state, so it is left out
        // of the comparison.
        if (!message.empty()) {
            EXPECT_TRUE(same(before, snapshot(staged))) << message;
        }
    }

    // A state revision at its limit overflows without changing anything.
    TurbidStateRegistry full = r;
    full.states.begin()->second.token.state_revision = std::numeric_limits<std::uint64_t>::max();
    const Snapshot at_limit = snapshot(full);
    // Offset 2 forces a new revision, and raising the largest 64-bit value would wrap to 0. Values
    // equal to the stored ones would be reused and would not reach the overflow.
    EXPECT_THROW(build_turbid_state(full, f.domain(), values(n, 2)), std::overflow_error);
    EXPECT_TRUE(same(at_limit, snapshot(full)));
}

// Deciding whether the current state can be reused must not turn a failed
// allocation into "not reusable" (which would publish a new revision of
// unchanged values): it propagates, and the staged registry is untouched.
TEST(TurbidStateBuild, AnAllocationFailureDuringTheReuseCheckIsNotSwallowed) {
    if (!test::allocation_failure_hook_available())
        GTEST_SKIP() << "the address sanitizer's allocator replaces the allocation hook";
    Fixture f;
    const std::uint64_t n = f.n();
    TurbidStateRegistry r;
    const TurbidStateToken first = build_turbid_state(r, f.domain(), values(n));
    const Snapshot before = snapshot(r);
    // Built before the hook is armed, then moved into the call, so that the allocations of the
    // test's own arrays cannot set off the failure.
    TurbidStateValues v = values(n);
    // The reuse check's first large allocation is the per-sample records.
    test::fail_next_allocation_from(n * sizeof(TurbidStateSample));
    EXPECT_THROW(build_turbid_state(r, f.domain(), std::move(v)), std::bad_alloc);
    // Disarms the hook before snapshot() and the second build, which allocate memory themselves.
    test::fail_next_allocation_from(0);
    EXPECT_TRUE(same(before, snapshot(r)));
    // The stored state is still reusable after the failure: the same values give back the first
    // token, with its revision not raised.
    EXPECT_TRUE(build_turbid_state(r, f.domain(), values(n)) == first);
}

TEST(TurbidStateRegistry, PruneAndCatalog) {
    Fixture f;
    TurbidStateRegistry r;
    const TurbidStateToken token = build_turbid_state(r, f.domain(), values(f.n()));
    TurbidStateRegistry kept = r;
    prune_stale_turbid_states(kept, f.domains);
    EXPECT_EQ(kept.states.size(), 1u);
    EXPECT_TRUE(turbid_state_matches_domain(kept.states.at(token.state_id), f.domain()));

    // The revision is raised in a copy of the domain registry, so f.domains still matches the
    // state and r can be used again below.
    TurbidDomainRegistry changed = f.domains;
    TurbidDomain& domain = find_turbid_domain(changed, f.domain_id);
    TurbidDomainView scalars = domain.descriptor.view();
    scalars.illumination_revision += 1;
    domain.descriptor.set_scalars(scalars);
    EXPECT_FALSE(turbid_state_matches_domain(r.states.at(token.state_id), domain));
    TurbidStateRegistry pruned = r;
    prune_stale_turbid_states(pruned, changed);
    EXPECT_TRUE(pruned.states.empty());
    // Pruning must drop the index entry with the state; otherwise the domain would go on pointing
    // at an id that no longer exists.
    EXPECT_TRUE(pruned.domain_index.empty());
    TurbidStateRegistry orphaned = r;
    prune_stale_turbid_states(orphaned, TurbidDomainRegistry{});
    EXPECT_TRUE(orphaned.states.empty());

    // Catalogs depend on the set of states only.
    EXPECT_EQ(message_of([] { build_turbid_state_catalog(TurbidStateRegistry{}, 0); }),
              "Turbid native state catalog requires a native backend");
    // Having no states is not an error once a backend is named: the catalog comes back empty and
    // without resources.
    const StateFieldRegistryHandle empty = build_turbid_state_catalog(TurbidStateRegistry{}, 1);
    EXPECT_TRUE(get_turbid_state_field_catalog(*empty).empty());
    EXPECT_TRUE(empty->resources.empty());

    Fixture g;
    TurbidStateRegistry a = r, b;
    const TurbidStateToken other = build_turbid_state(a, g.domain(), values(g.n(), 3));
    // The same two states, inserted the other way round.
    b.states.reserve(64);
    b.states.emplace(other.state_id, a.states.at(other.state_id));
    b.states.emplace(token.state_id, a.states.at(token.state_id));
    const StateFieldRegistryHandle ca = build_turbid_state_catalog(a, 3), cb = build_turbid_state_catalog(b, 3);
    EXPECT_EQ(hash_turbid_state_field_catalog(*ca), hash_turbid_state_field_catalog(*cb));
    // A generic state publishes all fifteen fields on both sides.
    ASSERT_EQ(get_turbid_state_field_catalog(*ca).size(), 60u);
    EXPECT_EQ(get_turbid_state_field_catalog(*ca).front().state_id, std::min(token.state_id, other.state_id));
    EXPECT_EQ(ca->descriptors.front().native_backend, 3);
}

TEST(TurbidCommitLabels, ItemNumbersInDecimal) {
    std::vector<std::string> seen;
    // Stands in for a failure check and just records the label it is given, which exposes the
    // exact text: an optional state_ or field_ prefix, the step, a colon and the item number
    // without padding.
    const TurbidFailureCheck record = [&](const std::string& label) { seen.push_back(label); };
    check_injected_state_item_failure(record, "allocation", 0);
    check_injected_field_item_failure(record, "upload", 12);
    check_injected_item_failure(record, "allocation", 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"state_allocation:0", "field_upload:12", "allocation:1"}));
    // Throws for one exact label, so a single item of a single step can be made to fail; item 1 of
    // the same step passes.
    const TurbidFailureCheck armed = [](const std::string& label) {
        if (label == "state_upload:2") throw std::runtime_error("Injected failure: " + label);
    };
    EXPECT_NO_THROW(check_injected_state_item_failure(armed, "upload", 1));
    EXPECT_THROW(check_injected_state_item_failure(armed, "upload", 2), std::runtime_error);
}

}  // namespace

namespace {

using namespace vorn;

TEST(TurbidFieldDeviceRecords, BoundsCarryCellRangesAndCellsTheirTreePlace) {
    std::vector<TurbidFieldOwnerBounds> bounds(2);
    bounds[0] = {{0, 1, 2}, {3, 4, 5}};
    bounds[1] = {{-1, -2, -3}, {6, 7, 8}};
    // Two owners need three offsets: owner i has the cells from offsets[i] up to but not including
    // offsets[i + 1], here 0 to 5 and 5 to 9. The second list below has two entries, one too few,
    // so no range is taken from it, not even 0 to 5 for the first owner.
    const std::vector<DeviceTurbidFieldBounds> indexed = pack_turbid_field_bounds(bounds, {0, 5, 9});
    ASSERT_EQ(indexed.size(), 2u);
    EXPECT_EQ(indexed[0].first_cell, 0.0f);
    EXPECT_EQ(indexed[0].end_cell, 5.0f);
    EXPECT_EQ(indexed[1].first_cell, 5.0f);
    EXPECT_EQ(indexed[1].end_cell, 9.0f);
    EXPECT_EQ(indexed[1].min[2], -3.0f);
    EXPECT_EQ(indexed[1].max[0], 6.0f);
    // An offset list of the wrong length leaves every index slot 0.
    for (const DeviceTurbidFieldBounds& r : pack_turbid_field_bounds(bounds, {0, 5})) {
        EXPECT_EQ(r.first_cell, 0.0f);
        EXPECT_EQ(r.end_cell, 0.0f);
    }

    TurbidFieldCell root, child;
    // The 64-bit path is split into two 32-bit words, 7 from the low half and 5 from the high
    // half. The different halves would reveal a swap.
    child.path = 0x0000000500000007ull;
    child.parent_index = 0;
    child.owner_index = 1;
    child.depth = 2;
    child.sample_count = 11;
    const std::vector<DeviceTurbidFieldCell> cells = pack_turbid_field_cells({root, child});
    ASSERT_EQ(cells.size(), 2u);
    // The root keeps its default parent, which is packed as -1; a parent index of 0 is a real
    // link, used by the child to point at the root.
    EXPECT_EQ(cells[0].parent_index, -1);
    EXPECT_EQ(cells[1].path_low, 7u);
    EXPECT_EQ(cells[1].path_high, 5u);
    EXPECT_EQ(cells[1].owner_index, 1u);
    EXPECT_EQ(cells[1].depth, 2u);
    EXPECT_EQ(cells[1].sample_count, 11u);
}

}  // namespace
