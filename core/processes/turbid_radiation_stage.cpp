/*
 * Turns a domain's sample pool and a radiation request into flat tables for a leaf transfer, then
 * turns the transfer's result into a per-sample state and per-owner means.
 * expand_turbid_active_media comes before the transfer, assemble_turbid_radiation_state after it,
 * and aggregate_turbid_radiation reads a state back from the registry. They all rely on the pool
 * keeping an owner's samples in one contiguous range, given by owner_offsets, and on owner j of
 * the request being owner j of the pool. The transfer's arrays are band-major while the state's
 * spectrum is sample-major, so assembly also transposes.
 */
#include "core/processes/turbid_radiation_stage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "core/capabilities/input_checks.h"
#include "core/capabilities/scene_band_count.h"
#include "core/physics/turbid_radiation_sample.h"
#include "core/physics/turbid_reduction.h"

namespace vorn {

namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// Largest 32-bit signed index, held unsigned so that it compares with 64-bit counts without a sign
// conversion.
constexpr std::uint64_t kMaxIndex = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Branches of the radiation spectrum, in their stored order.

TurbidStateBlock zero_block(std::uint64_t s) {
    // Every field gets length s and starts at zero, so a field the radiation stage does not write
    // reads as 0 rather than being empty. All samples start out marked as converged.
    TurbidStateBlock block;
    for (auto& field : block.fields) field.assign(s, 0.0f);
    block.converged.assign(s, 1);
    return block;
}

// The enum's value is the position in fields, so the codes and the storage order must stay in
// step. Neither the code nor the sample index k is bounds-checked.
float& field(TurbidStateBlock& block, TurbidStateField code, std::uint64_t k) {
    return block.fields[static_cast<std::size_t>(code)][k];
}

// Field code 0 absorbed_sw_top, 1 absorbed_sw_bottom, 2 absorbed_sw_direct
// (both faces), 3 apar and 14 apar_total of each side of sample k.
void store_turbid_radiation_sums(TurbidStateValues& v, std::uint64_t k, const physics::TurbidRadiationSampleSums& s) {
    // The per-face values go in as they are, while absorbed_sw_direct takes both faces, added
    // before the cast to float. On the shaded side the same field holds the shaded leaf's two-face
    // total.
    field(v.sunlit, TurbidStateField::absorbed_sw_top, k) = static_cast<float>(s.top_sunlit);
    field(v.sunlit, TurbidStateField::absorbed_sw_bottom, k) = static_cast<float>(s.bottom_sunlit);
    field(v.sunlit, TurbidStateField::absorbed_sw_direct, k) = static_cast<float>(s.bottom_sunlit + s.top_sunlit);
    field(v.sunlit, TurbidStateField::apar, k) = static_cast<float>(s.apar_sunlit);
    field(v.sunlit, TurbidStateField::apar_total, k) = static_cast<float>(s.total_sunlit);
    field(v.shaded, TurbidStateField::absorbed_sw_top, k) = static_cast<float>(s.top_shaded);
    field(v.shaded, TurbidStateField::absorbed_sw_bottom, k) = static_cast<float>(s.bottom_shaded);
    field(v.shaded, TurbidStateField::absorbed_sw_direct, k) = static_cast<float>(s.bottom_shaded + s.top_shaded);
    field(v.shaded, TurbidStateField::apar, k) = static_cast<float>(s.apar_shaded);
    field(v.shaded, TurbidStateField::apar_total, k) = static_cast<float>(s.total_shaded);
}

}  // namespace

// Walks the pool owner by owner and stamps owner j's medium and instance on each sample in its
// range. Both owner vectors need an entry for every range in owner_offsets, as they are indexed
// unchecked.
TurbidLeafSampleTables turbid_leaf_sample_tables(const TurbidSamplePool& pool,
                                                 const std::vector<std::int32_t>& owner_media,
                                                 const std::vector<std::int32_t>& owner_instances) {
    const std::size_t s = pool.samples.size();
    TurbidLeafSampleTables t;
    t.positions.resize(3 * s);
    t.normals.resize(3 * s);
    t.medium_ids.resize(s);
    t.instance_ids.resize(s);
    // Written as j + 1 < size so that an empty offsets vector gives no pass; size() - 1 would wrap
    // around to a huge count.
    for (std::size_t j = 0; j + 1 < pool.owner_offsets.size(); ++j) {
        for (std::uint64_t i = pool.owner_offsets[j]; i < pool.owner_offsets[j + 1]; ++i) {
            const TurbidLeafAreaSample& sample = pool.samples[i];
            std::copy(sample.position, sample.position + 3, t.positions.begin() + 3 * i);
            std::copy(sample.normal, sample.normal + 3, t.normals.begin() + 3 * i);
            t.medium_ids[i] = owner_media[j];
            t.instance_ids[i] = owner_instances[j];
        }
    }
    return t;
}

// Saturates instead of failing: 3000000000 becomes 2147483647, while smaller values pass
// unchanged. That suits budgets; a count that must be exact goes through check_device_index
// instead.
std::int32_t clamp_device_index(std::uint64_t value) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(value, kMax));
}

void check_device_turbid_radiation(const TurbidDomain& domain, const TurbidRadiationRequest& request,
                                   std::int64_t scene_bands) {
    const std::uint64_t bands = request.band_count();
    check_device_index(domain.sample_pool.samples.size(), "Turbid radiation sample");
    check_device_index(bands, "Turbid radiation band");
    check_scene_band_count("Turbid radiation wavelengths", static_cast<std::int64_t>(bands), scene_bands);
}

// Works in three steps: one active list per owner, then, if asked for, a copy of that list for
// each of the owner's samples, then the owners' optics sorted into rows by scene medium.
// Validation comes first because the steps index the request and the descriptor unchecked.
TurbidActiveMediaExpansion expand_turbid_active_media(const TurbidDomain& domain, const TurbidRadiationRequest& r,
                                                      std::int32_t media, bool sample_tables) {
    const TurbidDomainView& descriptor = domain.descriptor.view();
    validate_turbid_radiation_request(r, descriptor);
    const TurbidSamplePool& pool = domain.sample_pool;
    const std::uint64_t s = pool.samples.size(), n = r.band_count(), m = r.owners.size();
    TurbidActiveMediaExpansion e;
    TurbidOwnerActiveMedia& owners = e.owners;
    std::unordered_map<std::uint64_t, std::uint64_t> owner_of_medium;
    for (std::uint64_t j = 0; j < m; ++j) {
        owners.owner_medium_ids.push_back(r.owners[j].transport_medium_id);
        owners.owner_instance_ids.push_back(r.owners[j].transport_instance_id);
        // Overlaps are given as the domain's medium ids, not the transport's, so this map leads
        // from the former to an owner index. emplace keeps the first owner should an id occur
        // twice.
        owner_of_medium.emplace(r.owners[j].medium_id, j);
    }

    owners.owner_active_offsets.reserve(m + 1);
    owners.owner_active_offsets.push_back(0);
    std::vector<std::uint64_t> active;
    for (std::uint64_t i = 0; i < m; ++i) {
        // The owner itself goes in first, which puts its own medium at the head of its list.
        active.assign(1, i);
        for (std::uint64_t k = descriptor.overlap_offsets.data[i]; k < descriptor.overlap_offsets.data[i + 1]; ++k) {
            const auto found = owner_of_medium.find(descriptor.overlap_medium_ids.data[k]);
            if (found == owner_of_medium.end()) fail("Turbid radiation overlap references an unknown owner");
            // Duplicates are dropped by owner index: if owner 0 overlaps the media of owners 2, 0
            // and 2, its list is 0, 2. Two different owners that share a transport medium both
            // stay, each with its own instance.
            if (std::find(active.begin(), active.end(), found->second) == active.end()) active.push_back(found->second);
        }
        for (std::uint64_t w : active) {
            owners.owner_active_medium_ids.push_back(owners.owner_medium_ids[w]);
            owners.owner_active_instance_ids.push_back(owners.owner_instance_ids[w]);
        }
        // The per-owner lists are shorter than the per-sample ones they
        // expand to, so one bound on the expanded total covers both.
        const std::uint64_t pairs = checked_extent_product(
            {pool.owner_offsets[i + 1] - pool.owner_offsets[i], active.size()}, "Turbid radiation expanded active media");
        // Subtracting from the limit avoids overflow in the test itself; expanded_total never
        // exceeds kMaxIndex, so the difference cannot wrap. An owner with 1000 samples and 3
        // active media adds 3000.
        if (pairs > kMaxIndex - owners.expanded_total)
            throw std::overflow_error("Turbid radiation active-medium index overflow");
        owners.expanded_total += pairs;
        // An owner without samples adds no pairs but still adds list entries, so the list length
        // has its own test. It also keeps the cast to a 32-bit offset below exact.
        if (owners.owner_active_medium_ids.size() > kMaxIndex)
            throw std::overflow_error("Turbid radiation active-medium index overflow");
        owners.owner_active_offsets.push_back(static_cast<std::int32_t>(owners.owner_active_medium_ids.size()));
    }

    if (sample_tables) {
        TurbidLeafSampleTables& t = e.samples;
        // Uses the transport ids gathered above, so the owner lists have to be complete before the
        // sample tables are built.
        t = turbid_leaf_sample_tables(pool, owners.owner_medium_ids, owners.owner_instance_ids);
        t.active_offsets.reserve(s + 1);
        t.active_offsets.push_back(0);
        // expanded_total is the exact final length, so the inserts below do not reallocate.
        t.active_medium_ids.reserve(owners.expanded_total);
        t.active_instance_ids.reserve(owners.expanded_total);
        for (std::uint64_t i = 0; i < m; ++i) {
            const auto begin = static_cast<std::size_t>(owners.owner_active_offsets[i]);
            const auto end = static_cast<std::size_t>(owners.owner_active_offsets[i + 1]);
            // One offset is pushed per sample in pool order, so entry k + 1 closes sample k's
            // list. Two samples with 2 media each, then one sample with 1 medium, give offsets 0,
            // 2, 4, 5. The cast is exact because the total was bounded above.
            for (std::uint64_t k = pool.owner_offsets[i]; k < pool.owner_offsets[i + 1]; ++k) {
                t.active_medium_ids.insert(t.active_medium_ids.end(), owners.owner_active_medium_ids.begin() + begin,
                                           owners.owner_active_medium_ids.begin() + end);
                t.active_instance_ids.insert(t.active_instance_ids.end(),
                                             owners.owner_active_instance_ids.begin() + begin,
                                             owners.owner_active_instance_ids.begin() + end);
                t.active_offsets.push_back(static_cast<std::int32_t>(t.active_medium_ids.size()));
            }
        }
    }

    // A negative media count is treated as zero: the tables come out empty and the first owner is
    // then refused as not resident.
    const std::uint64_t entries =
        checked_extent_product({static_cast<std::uint64_t>(std::max(media, 0)), n}, "Turbid radiation medium optics");
    e.medium_reflectance.assign(entries, 0.0f);
    e.medium_back_reflectance.assign(entries, 0.0f);
    e.medium_transmittance.assign(entries, 0.0f);
    e.medium_optics_given.assign(static_cast<std::size_t>(std::max(media, 0)), 0);
    for (std::uint64_t j = 0; j < m; ++j) {
        const std::int32_t c = r.owners[j].transport_medium_id;
        // Has to precede the row arithmetic below, since c indexes medium_optics_given and the
        // optics tables directly.
        if (c < 0 || c >= media) fail("Turbid transport medium ID is not resident in the scene");
        // Source rows go by owner and target rows by medium: with n = 3, owner 1 naming medium 2
        // copies entries 3 to 5 into 6 to 8.
        const std::uint64_t row = static_cast<std::uint64_t>(c) * n, own = j * n;
        // The first owner to name a medium fills its row and sets the flag. Later owners of that
        // medium write nothing and are only compared with the row, so owner order cannot change
        // the result.
        if (!e.medium_optics_given[c]) {
            std::copy_n(r.reflectance.begin() + own, n, e.medium_reflectance.begin() + row);
            std::copy_n(r.back_reflectance.begin() + own, n, e.medium_back_reflectance.begin() + row);
            std::copy_n(r.transmittance.begin() + own, n, e.medium_transmittance.begin() + row);
            e.medium_optics_given[c] = 1;
            continue;
        }
        for (std::uint64_t b = 0; b < n; ++b) {
            // Exact: a NaN never equals.
            if (!(e.medium_reflectance[row + b] == r.reflectance[own + b]) ||
                !(e.medium_back_reflectance[row + b] == r.back_reflectance[own + b]) ||
                !(e.medium_transmittance[row + b] == r.transmittance[own + b]))
                fail("shared Turbid transport medium has conflicting optics");
        }
    }
    e.sky_radiance = r.sky_radiance;
    return e;
}

// Reads the transfer's arrays band by band for each sample, sums them into the sample's fields and
// keeps the six branches per band. The request must be the one the transfer was run with, as its
// wavelengths and driver fractions are paired with the results by index.
TurbidStateValues assemble_turbid_radiation_state(const TurbidDomain& domain, const TurbidRadiationRequest& r,
                                                  const TurbidLeafRrtResultView& result) {
    validate_turbid_radiation_request(r, domain.descriptor.view());
    const TurbidSamplePool& pool = domain.sample_pool;
    const std::uint64_t s = pool.samples.size(), n = r.band_count();
    const std::uint64_t entries = checked_extent_product({s, n}, "Turbid radiation state");
    // Only the stated counts and the pointers can be tested here; the caller must make sure that
    // each face array really holds s x n values and sunlit holds s.
    if (result.samples != s || result.bands != n || result.top == nullptr || result.bottom == nullptr ||
        result.direct_top == nullptr || result.direct_bottom == nullptr || result.sunlit == nullptr)
        fail("native Turbid leaf-RRT result shape mismatch");

    TurbidStateValues v;
    v.stage = static_cast<std::uint8_t>(TurbidStage::radiation);
    v.workflow_revision = r.workflow_revision;
    v.p_sun.assign(result.sunlit, result.sunlit + s);
    v.sunlit = zero_block(s);
    v.shaded = zero_block(s);
    v.spectrum.wavelengths = r.wavelengths;
    v.spectrum.band_widths = r.band_widths;
    for (auto& branch : v.spectrum.branch_fluxes) branch.assign(entries, 0.0f);
    auto& branches = v.spectrum.branch_fluxes;

    for (std::uint64_t i = 0; i < r.owners.size(); ++i) {
        for (std::uint64_t k = pool.owner_offsets[i]; k < pool.owner_offsets[i + 1]; ++k) {
            // The adjusted probability is written back, so the state stores the same value that
            // the band sums use.
            const float p = physics::turbid_sunlit_fraction(v.p_sun[k]);
            v.p_sun[k] = p;
            physics::TurbidRadiationSampleSums sums = physics::zero_turbid_radiation_sample_sums();
            for (std::uint64_t b = 0; b < n; ++b) {
                // The transfer stores band by band, the spectrum sample by sample. With s = 4
                // samples and n = 3 bands, sample 1 at band 2 is read from entry 9 and written to
                // entry 5.
                const std::uint64_t at = b * s + k;
                const physics::TurbidRadiationBranches x = physics::add_turbid_radiation_band(
                    sums, p, result.top[at], result.bottom[at], result.direct_top[at], result.direct_bottom[at],
                    r.wavelengths[b], r.absorption_driver_fraction[i * n + b]);
                const std::uint64_t o = k * n + b;
                branches[kSunlitTotal][o] = x.sunlit_total;
                branches[kShadedTotal][o] = x.shaded_total;
                branches[kSunlitTop][o] = x.sunlit_top;
                branches[kSunlitBottom][o] = x.sunlit_bottom;
                branches[kShadedTop][o] = x.shaded_top;
                branches[kShadedBottom][o] = x.shaded_bottom;
            }
            // Stored only after the last band, when the sums over the spectrum are complete.
            store_turbid_radiation_sums(v, k, sums);
        }
    }
    validate_turbid_radiation_spectrum(v.spectrum, s);
    return v;
}

// Looks the state up by its token, then its domain by the state's domain_id, and forms leaf-area
// weighted means over each owner's sample range. Only the two-face totals are averaged; the
// per-face branches are not read.
std::vector<TurbidRadiationGroup> aggregate_turbid_radiation(const TurbidStateRegistry& states,
                                                             const TurbidStateToken& token,
                                                             const TurbidDomainRegistry& domains) {
    const TurbidState& state = find_turbid_state(states, token, domains);
    // Besides the stage, this makes sure there is at least one band, which the loop below needs in
    // order to set p_sun.
    if (state.token.stage != static_cast<std::uint8_t>(TurbidStage::radiation) || state.spectrum.wavelengths.empty())
        fail("Turbid radiation aggregation requires a radiation-stage token");
    const std::uint64_t n = state.spectrum.wavelengths.size();
    const TurbidDomain& domain = find_turbid_domain(domains, state.domain_id);
    const TurbidSamplePool& pool = domain.sample_pool;
    const std::vector<float>& sunlit = state.spectrum.branch_fluxes[kSunlitTotal];
    const std::vector<float>& shaded = state.spectrum.branch_fluxes[kShadedTotal];
    std::vector<TurbidRadiationGroup> groups;
    groups.reserve(pool.owners.size());
    for (std::size_t g = 0; g < pool.owners.size(); ++g) {
        TurbidRadiationGroup group;
        group.instance_id = pool.owners[g].instance_id;
        group.model_id = pool.owners[g].model_id;
        group.absorbed_sw_direct.assign(n, 0.0);
        group.absorbed_sw_diffuse.assign(n, 0.0);
        group.absorbed_sw_expected.assign(n, 0.0);
        const std::uint64_t first = pool.owner_offsets[g], last = pool.owner_offsets[g + 1];
        group.support = last - first;
        double area = 0.0;
        // The area is summed in double and in full first, because each sample's share in the band
        // loop is taken relative to this total.
        for (std::uint64_t i = first; i < last; ++i) area += static_cast<double>(state.leaf_area_weights[i]);
        group.leaf_area = area;
        // An owner without samples still gets a group, with its ids, zero area and n zeros per
        // band, so groups stay aligned with the pool's owners.
        if (group.support > 0) {
            for (std::uint64_t b = 0; b < n; ++b) {
                // The means restart at zero for each band; carrying them over would mix bands.
                physics::TurbidRadiationBandMeans m = physics::zero_turbid_radiation_band_means();
                for (std::uint64_t i = first; i < last; ++i)
                    physics::add_turbid_radiation_band_sample(
                        m, physics::turbid_leaf_area_share(state.leaf_area_weights[i], area), state.p_sun[i],
                        sunlit[i * n + b], shaded[i * n + b]);
                // Overwritten on every band; the weights and probabilities passed in do not depend
                // on b.
                group.p_sun = m.p_sun;
                group.absorbed_sw_direct[b] = m.sunlit;
                group.absorbed_sw_diffuse[b] = m.shaded;
                group.absorbed_sw_expected[b] = m.expected;
            }
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

}  // namespace vorn
