// Device-resident Turbid tables of a GPU scene, written once for every
// device module: the domain and state registries beside the tables of
// device buffers that mirror them, their counters, the one-shot armed
// commit failure, and the all-or-nothing commits of staged domain and state
// sets (host states and the device state sets a stage hands over).
//
// A module supplies a Device record:
//   using Buffer = ...;           movable, false when it holds nothing
//   Buffer allocate(std::size_t bytes, const char* what);
//   void upload(Buffer&, const void* data, std::size_t bytes, const char* what);
//   void check_binding(std::uint64_t bytes, const char* what);   refuses a buffer the device cannot bind
//   static constexpr std::uint8_t kResidencyCode;                 of its StateField catalog
//   static constexpr const char* kInjectedFailure;                "Injected <word> Turbid commit failure: "
//   static constexpr const char* kInvalidRadiation, kInvalidPhysiology, kLostRadiation, kLostPhysiology;
//   static constexpr bool kCountsDroppedSpectra;                  spectrum buffers of dropped host/derived entries count as freed
//
// Device layout of a resident domain: its samples as 96-byte
// TurbidLeafAreaSample records in pool order, and its owner offsets as
// owners + 1 u64 (owner o's samples are [offset[o], offset[o + 1])). A
// resident state: its 32 slot-major blocks of n floats
// (pack_turbid_state_host), one convergence word per sample, and the two
// spectra a radiation state adds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/processes/state_field.h"
#include "core/processes/turbid_state_catalog.h"
#include "core/turbid/aggregation.h"
#include "core/turbid/commit_labels.h"
#include "core/turbid/domain_residency.h"
#include "core/turbid/field.h"
#include "core/turbid/field_residency.h"
#include "core/turbid/registry.h"
#include "core/turbid/state.h"
#include "core/turbid/state_build.h"
#include "core/turbid/state_residency.h"

namespace vorn {

// One u32 per sample: bit 0 the sunlit side converged, bit 1 the shaded.
std::vector<std::uint32_t> pack_turbid_convergence(const TurbidState& state);

// The values at sample `positions` of a state image of `n` samples (slot 0
// the sunlit fraction, slot 1 + code sunlit, slot 16 + code shaded), each
// read through `at` (float index into the image).
TurbidStateSampleValues read_turbid_state_image_samples(std::size_t n, const std::vector<std::size_t>& positions,
                                                        const std::vector<std::uint8_t>& fields,
                                                        const std::function<float(std::size_t index)>& at);

template <class Buffer>
struct ResidentTurbidDomainBuffers {
    Buffer samples;
    Buffer owner_offsets;
    std::uint64_t resident_revision = 0;
    std::uint64_t buffer_generation_id = 0;
};

template <class Buffer>
struct ResidentTurbidStateBuffers {
    Buffer values;
    Buffer convergence;
    Buffer direct_spectrum;   // radiation states and those that continue one
    Buffer diffuse_spectrum;  // likewise
    std::int32_t band_count = 0;
    std::uint64_t state_revision = 0;
    std::uint64_t buffer_generation_id = 0;
    std::uint64_t domain_id = 0;
};

template <class Buffer>
struct ResidentTurbidFieldBuffers {
    Buffer cells;         // DeviceTurbidFieldCell per cell
    Buffer bounds;        // DeviceTurbidFieldBounds per owner
    Buffer bins;          // DeviceTurbidFieldBin per cell and orientation bin
    Buffer front_source;  // float per cell, bin and band (spectral fields only)
    Buffer back_source;
    Buffer instance_map;  // int32 field owner per scene instance, -1 for none
    std::int32_t band_count = 0;
    std::int32_t instance_map_count = 0;
    std::int32_t owner_count = 0;
    std::int32_t cell_count = 0;
    std::uint64_t field_revision = 0;
    std::uint64_t buffer_generation_id = 0;
    std::uint64_t domain_id = 0;
    std::uint64_t state_id = 0;
};

template <class Device>
struct TurbidResidentTables {
    using Buffer = typename Device::Buffer;
    Device device;
    TurbidDomainRegistry registry;
    std::unordered_map<std::uint64_t, ResidentTurbidDomainBuffers<Buffer>> domains;  // by domain id
    TurbidDomainCounters counters;
    TurbidStateRegistry states;
    std::unordered_map<std::uint64_t, ResidentTurbidStateBuffers<Buffer>> state_buffers;  // by state id
    TurbidStateCounters state_counters;
    StateFieldRegistryHandle state_catalog = make_state_field_registry();  // of `states`
    TurbidFieldRegistry fields;
    std::unordered_map<std::uint64_t, ResidentTurbidFieldBuffers<Buffer>> field_buffers;  // by field id
    TurbidFieldCounters field_counters;
    std::string armed_failure;  // empty: disarmed
};

namespace resident_detail {

template <class Buffer>
std::uint64_t held(const ResidentTurbidDomainBuffers<Buffer>& e, bool) {
    return (e.samples ? 1u : 0u) + (e.owner_offsets ? 1u : 0u);
}
template <class Buffer>
std::uint64_t held(const ResidentTurbidStateBuffers<Buffer>& e, bool spectra) {
    return (e.values ? 1u : 0u) + (e.convergence ? 1u : 0u) +
           (spectra ? (e.direct_spectrum ? 1u : 0u) + (e.diffuse_spectrum ? 1u : 0u) : 0u);
}
template <class Buffer>
std::uint64_t held(const ResidentTurbidFieldBuffers<Buffer>& e, bool) {
    return (e.cells ? 1u : 0u) + (e.bounds ? 1u : 0u) + (e.bins ? 1u : 0u) + (e.front_source ? 1u : 0u) +
           (e.back_source ? 1u : 0u) + (e.instance_map ? 1u : 0u);
}
template <class Entry>
std::uint64_t held(const std::unordered_map<std::uint64_t, Entry>& table, bool spectra) {
    std::uint64_t n = 0;
    for (const auto& [id, entry] : table) n += held(entry, spectra);
    return n;
}

// A table with a node for every id, so that filling it after a commit's
// last failing step only moves entries.
template <class Entry, class Ids>
std::unordered_map<std::uint64_t, Entry> table_nodes(const Ids& ids) {
    std::unordered_map<std::uint64_t, Entry> table;
    table.reserve(ids.size());
    for (std::uint64_t id : ids) table[id];
    return table;
}

// Moves the entries of `made` and, for the other ids of `table`, the current
// entries into `table`; what stays in `current` is what the new table no
// longer holds. Cannot fail: every node exists.
template <class Entry>
void fill_table(std::unordered_map<std::uint64_t, Entry>& table, std::unordered_map<std::uint64_t, Entry>& made,
                std::unordered_map<std::uint64_t, Entry>& current) noexcept {
    for (auto& [id, entry] : table) {
        const auto fresh = made.find(id);
        if (fresh != made.end()) {
            entry = std::move(fresh->second);
        } else if (const auto kept = current.find(id); kept != current.end()) {
            entry = std::move(kept->second);
        }
    }
}

template <class Device>
TurbidFailureCheck failure_check(TurbidResidentTables<Device>& r);

// Frees (and counts) the buffers of every field the field registry no longer
// holds; the domain and state commits call it once their new fields are in.
template <class Device>
void drop_unregistered_field_buffers(TurbidResidentTables<Device>& r) noexcept {
    for (auto it = r.field_buffers.begin(); it != r.field_buffers.end();) {
        if (r.fields.fields.count(it->first) != 0) {
            ++it;
            continue;
        }
        r.field_counters.free_count += held(it->second, true);
        it = r.field_buffers.erase(it);
    }
}

}  // namespace resident_detail

// Throws std::runtime_error Device::kInjectedFailure + `stage` once when
// `stage` is the armed label, disarming it.
template <class Device>
void check_injected_commit_failure(TurbidResidentTables<Device>& r, const std::string& stage) {
    if (r.armed_failure.empty() || r.armed_failure != stage) return;
    r.armed_failure.clear();
    throw std::runtime_error(std::string(Device::kInjectedFailure) + stage);
}

template <class Device>
TurbidFailureCheck resident_detail::failure_check(TurbidResidentTables<Device>& r) {
    return [&r](const std::string& stage) { check_injected_commit_failure(r, stage); };
}

// Installs `staged` (whose domains are `domain_ids`, in the caller's order)
// with device copies of every new or changed domain; unchanged domains (same
// resident revision) keep their buffers and generation. States and fields
// that depended on a changed or dropped domain are dropped with it. Every
// new buffer is checked against what the device can bind before the first
// is made. On any failure the tables are unchanged and the buffers the call
// made are freed (and counted); a domain listed twice is refused.
template <class Device>
void commit_turbid_domains(TurbidResidentTables<Device>& r, TurbidDomainRegistry& staged,
                           const std::vector<std::uint64_t>& domain_ids) {
    using namespace resident_detail;
    using DomainEntry = ResidentTurbidDomainBuffers<typename Device::Buffer>;
    using StateEntry = ResidentTurbidStateBuffers<typename Device::Buffer>;
    const TurbidFailureCheck check = failure_check(r);
    // States of domains that changed or left go with them, and so do the
    // fields built from those states or on those domains.
    TurbidStateRegistry states = r.states;
    prune_stale_turbid_states(states, staged);
    StateFieldRegistryHandle catalog = build_turbid_state_catalog(states, Device::kResidencyCode);
    TurbidFieldRegistry fields = r.fields;
    prune_stale_turbid_fields(fields, staged, states);
    auto state_table = table_nodes<StateEntry>(collect_turbid_state_ids(states));
    std::unordered_map<std::uint64_t, StateEntry> no_new_states;
    check("derived_prune_stage");

    check_distinct_turbid_domain_ids(domain_ids);
    // The domains to upload, in the order given; each refused before anything
    // is allocated when the device could not bind it.
    std::vector<const TurbidDomain*> changed(domain_ids.size(), nullptr);
    for (std::size_t i = 0; i < domain_ids.size(); ++i) {
        const TurbidDomain& domain = find_turbid_domain(staged, domain_ids[i]);
        const auto live = r.domains.find(domain_ids[i]);
        if (live != r.domains.end() && live->second.resident_revision == domain.resident_revision) continue;
        changed[i] = &domain;
        r.device.check_binding(domain.sample_pool.samples.size() * sizeof(TurbidLeafAreaSample),
                               "persistent Turbid sample buffer");
        r.device.check_binding(domain.sample_pool.owner_offsets.size() * sizeof(std::uint64_t),
                               "persistent Turbid owner-offset buffer");
    }

    // New buffers of changed domains; freed and counted if anything below
    // fails.
    std::unordered_map<std::uint64_t, DomainEntry> made;
    std::unordered_map<std::uint64_t, DomainEntry> table;
    try {
        std::uint64_t k = 0;
        for (std::size_t i = 0; i < domain_ids.size(); ++i) {
            if (changed[i] == nullptr) continue;
            ++k;
            DomainEntry& entry = made[domain_ids[i]];
            const TurbidSamplePool& pool = changed[i]->sample_pool;
            const std::size_t sample_bytes = pool.samples.size() * sizeof(TurbidLeafAreaSample);
            const std::size_t offset_bytes = pool.owner_offsets.size() * sizeof(std::uint64_t);
            check_injected_item_failure(check, "allocation", 2 * k - 1);
            entry.samples = r.device.allocate(sample_bytes, "persistent Turbid sample buffer alloc");
            r.counters.allocation_count += 1;
            check_injected_item_failure(check, "allocation", 2 * k);
            entry.owner_offsets = r.device.allocate(offset_bytes, "persistent Turbid owner-offset buffer alloc");
            r.counters.allocation_count += 1;
            check_injected_item_failure(check, "upload", 2 * k - 1);
            r.device.upload(entry.samples, pool.samples.data(), sample_bytes, "persistent Turbid sample buffer upload");
            r.counters.upload_count += 1;
            check_injected_item_failure(check, "upload", 2 * k);
            r.device.upload(entry.owner_offsets, pool.owner_offsets.data(), offset_bytes,
                            "persistent Turbid owner-offset buffer upload");
            r.counters.upload_count += 1;
            entry.resident_revision = changed[i]->resident_revision;
        }
        // Every id of the new set is either made here or kept unchanged.
        for (std::uint64_t id : domain_ids) {
            if (made.count(id) == 0 && r.domains.count(id) == 0)
                throw std::logic_error("Turbid buffer table lost an unchanged domain");
        }
        table = table_nodes<DomainEntry>(domain_ids);
        check("table_stage");
        check("table_replace");
        check("removal");
    } catch (...) {
        r.counters.free_count += held(made, true);
        throw;
    }

    // Nothing below can fail. Generations in the order given.
    std::uint64_t j = 0;
    for (std::uint64_t id : domain_ids) {
        const auto fresh = made.find(id);
        if (fresh != made.end()) fresh->second.buffer_generation_id = r.counters.generation_count + ++j;
    }
    fill_table(table, made, r.domains);
    fill_table(state_table, no_new_states, r.state_buffers);
    std::swap(r.registry, staged);
    std::swap(r.domains, table);
    std::swap(r.states, states);
    std::swap(r.state_buffers, state_table);
    replace_state_field_registry(r.state_catalog, std::move(catalog));
    std::swap(r.fields, fields);
    resident_detail::drop_unregistered_field_buffers(r);
    // What the new tables no longer hold: dropped items and the replaced
    // buffers of changed ones (moved-from entries hold nothing). They are
    // freed when the locals go.
    r.state_counters.free_count += held(state_table, Device::kCountsDroppedSpectra);
    r.counters.free_count += held(table, true);
    r.counters.generation_count += made.size();
    r.counters.commit_count += 1;
}

namespace resident_detail {

// What a new state set brings along: its StateField catalog and the fields
// that still match it; then the stage "derived_prune_stage".
struct StateDerivatives {
    StateFieldRegistryHandle catalog;
    TurbidFieldRegistry fields;
};
template <class Device>
StateDerivatives stage_state_derivatives(TurbidResidentTables<Device>& r, const TurbidStateRegistry& staged) {
    StateDerivatives d{build_turbid_state_catalog(staged, Device::kResidencyCode), r.fields};
    prune_stale_turbid_fields(d.fields, r.registry, staged);
    check_injected_commit_failure(r, "derived_prune_stage");
    return d;
}

// Moves a staged state set in with its table, catalog and fields. Returns
// the buffers the new table no longer holds, which `table` then owns (and
// frees when it goes).
template <class Device, class Table>
std::uint64_t install_state_set(TurbidResidentTables<Device>& r, TurbidStateRegistry& staged, Table& table,
                                Table& made, StateFieldRegistryHandle& catalog, TurbidFieldRegistry& fields,
                                bool count_spectra) noexcept {
    fill_table(table, made, r.state_buffers);
    std::swap(r.states, staged);
    std::swap(r.state_buffers, table);
    replace_state_field_registry(r.state_catalog, std::move(catalog));
    std::swap(r.fields, fields);
    drop_unregistered_field_buffers(r);
    return held(table, count_spectra);
}

}  // namespace resident_detail

// Installs `staged` with device copies of every new or changed state (a
// different state revision; device-authoritative states cannot be packed);
// fields of replaced or dropped states are dropped. All or nothing, as the
// domain commit. A state whose id is in `prepared` (a stage made and
// uploaded its buffers already) goes through the same failure steps and
// takes that entry once nothing can fail; on failure `prepared` keeps it.
template <class Device>
void commit_turbid_states(TurbidResidentTables<Device>& r, TurbidStateRegistry& staged,
                          std::unordered_map<std::uint64_t, ResidentTurbidStateBuffers<typename Device::Buffer>>& prepared) {
    using namespace resident_detail;
    using StateEntry = ResidentTurbidStateBuffers<typename Device::Buffer>;
    const TurbidFailureCheck check = failure_check(r);
    auto [catalog, fields] = stage_state_derivatives(r, staged);

    const std::vector<std::uint64_t> ids = collect_turbid_state_ids(staged);
    std::vector<const TurbidState*> changed(ids.size(), nullptr);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const TurbidState& state = find_turbid_state(staged, staged.states.at(ids[i]).token, r.registry);
        const auto live = r.state_buffers.find(ids[i]);
        if (live != r.state_buffers.end() && live->second.state_revision == state.token.state_revision) continue;
        changed[i] = &state;
        if (prepared.count(ids[i]) != 0) continue;
        r.device.check_binding(std::uint64_t{kTurbidHostPackedRows} * sizeof(float) * state.sample_ids.size(),
                               "persistent Turbid state buffer");
    }

    std::unordered_map<std::uint64_t, StateEntry> made;
    std::unordered_map<std::uint64_t, StateEntry> table;
    std::vector<std::uint64_t> taken;  // ids whose entries come from `prepared`
    TurbidStateCounters& counters = r.state_counters;
    try {
        std::uint64_t k = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (changed[i] == nullptr) continue;
            const TurbidState& state = *changed[i];
            if (prepared.count(ids[i]) != 0) {
                ++k;
                check_injected_state_item_failure(check, "allocation", 2 * k - 1);
                check_injected_state_item_failure(check, "allocation", 2 * k);
                check_injected_state_item_failure(check, "upload", 2 * k - 1);
                check_injected_state_item_failure(check, "upload", 2 * k);
                made[ids[i]];
                taken.push_back(ids[i]);
                continue;
            }
            const std::vector<float> values = pack_turbid_state_host(state);
            const std::vector<std::uint32_t> flags = pack_turbid_convergence(state);
            const std::size_t value_bytes = values.size() * sizeof(float);
            const std::size_t flag_bytes = flags.size() * sizeof(std::uint32_t);
            ++k;
            StateEntry& entry = made[ids[i]];
            check_injected_state_item_failure(check, "allocation", 2 * k - 1);
            entry.values = r.device.allocate(value_bytes, "persistent Turbid state SoA alloc");
            counters.allocation_count += 1;
            check_injected_state_item_failure(check, "allocation", 2 * k);
            entry.convergence = r.device.allocate(flag_bytes, "persistent Turbid convergence alloc");
            counters.allocation_count += 1;
            check_injected_state_item_failure(check, "upload", 2 * k - 1);
            r.device.upload(entry.values, values.data(), value_bytes, "persistent Turbid state SoA upload");
            counters.upload_count += 1;
            check_injected_state_item_failure(check, "upload", 2 * k);
            r.device.upload(entry.convergence, flags.data(), flag_bytes, "persistent Turbid convergence upload");
            counters.upload_count += 1;
            entry.state_revision = state.token.state_revision;
            entry.domain_id = state.domain_id;
        }
        for (std::uint64_t id : ids) {
            if (made.count(id) == 0 && r.state_buffers.count(id) == 0)
                throw std::logic_error("TurbidState buffer table lost an unchanged state");
        }
        table = table_nodes<StateEntry>(ids);
        check("state_table_stage");
        check("state_table_replace");
        check("state_removal");
    } catch (...) {
        counters.free_count += held(made, true);
        throw;
    }

    // Nothing below can fail.
    for (std::uint64_t id : taken) {
        StateEntry& entry = made.find(id)->second;
        std::swap(entry, prepared.find(id)->second);
        counters.allocation_count += held(entry, true);
        counters.upload_count += held(entry, true);
        const TurbidState& state = staged.states.find(id)->second;
        // A later stage's state carries its source's spectrum: the spectra
        // stay with the state id, moved over from the entry it replaces.
        const auto current = r.state_buffers.find(id);
        if (!entry.direct_spectrum && !state.spectrum.wavelengths.empty() && current != r.state_buffers.end() &&
            current->second.direct_spectrum) {
            entry.direct_spectrum = std::move(current->second.direct_spectrum);
            entry.diffuse_spectrum = std::move(current->second.diffuse_spectrum);
            entry.band_count = current->second.band_count;
        }
        entry.state_revision = state.token.state_revision;
        entry.domain_id = state.domain_id;
    }
    std::uint64_t j = 0;
    for (std::uint64_t id : ids) {
        const auto fresh = made.find(id);
        if (fresh != made.end()) fresh->second.buffer_generation_id = counters.generation_count + ++j;
    }
    counters.free_count += install_state_set(r, staged, table, made, catalog, fields, Device::kCountsDroppedSpectra);
    counters.generation_count += made.size();
    counters.commit_count += 1;
}

template <class Device>
void commit_turbid_states(TurbidResidentTables<Device>& r, TurbidStateRegistry& staged) {
    std::unordered_map<std::uint64_t, ResidentTurbidStateBuffers<typename Device::Buffer>> none;
    commit_turbid_states(r, staged, none);
}

// The buffers a stage hands over with its device state. They are moved into
// the table only when the commit succeeds; on failure they stay with the
// caller and the scene is unchanged.
template <class Buffer>
struct TurbidDeviceStateHandover {
    Buffer& values;
    Buffer& convergence;
};

namespace resident_detail {

// The common body of the two transaction commits: `fill` sets the token's
// new entry (from the caller's buffers and, for physiology, the current
// entry) once nothing can fail any more.
template <class Device, class Fill>
void commit_device_state(TurbidResidentTables<Device>& r, TurbidStateRegistry& staged, const TurbidStateToken& token,
                         const char* lost, std::uint64_t buffers_taken, bool count_spectra, Fill&& fill) {
    using StateEntry = ResidentTurbidStateBuffers<typename Device::Buffer>;
    const TurbidFailureCheck check = failure_check(r);
    auto [catalog, fields] = stage_state_derivatives(r, staged);
    const std::vector<std::uint64_t> ids = collect_turbid_state_ids(staged);
    for (std::uint64_t id : ids) {
        if (id != token.state_id && r.state_buffers.count(id) == 0) throw std::logic_error(lost);
    }
    auto table = table_nodes<StateEntry>(ids);
    std::unordered_map<std::uint64_t, StateEntry> made;
    StateEntry& entry = made[token.state_id];
    check("state_table_stage");
    check("state_table_replace");
    check("state_removal");

    // Nothing below can fail.
    TurbidStateCounters& counters = r.state_counters;
    fill(entry);
    entry.state_revision = token.state_revision;
    entry.buffer_generation_id = counters.generation_count + 1;
    entry.domain_id = token.domain_id;
    // Entries whose id left and the buffers the new entry replaced.
    counters.free_count += install_state_set(r, staged, table, made, catalog, fields, count_spectra);
    counters.allocation_count += buffers_taken;
    counters.generation_count += 1;
    counters.commit_count += 1;
    counters.device_reduction_count += 1;
}

}  // namespace resident_detail

// The radiation stage's device state set: `staged` holds its new
// device-authoritative state of `token` beside the retained ones, whose
// buffers are kept; the four buffers become the state's entry.
template <class Device>
void commit_radiation_transaction(TurbidResidentTables<Device>& r, TurbidStateRegistry& staged,
                                  const TurbidStateToken& token,
                                  TurbidDeviceStateHandover<typename Device::Buffer> buffers,
                                  typename Device::Buffer& direct_spectrum, typename Device::Buffer& diffuse_spectrum,
                                  std::int32_t band_count) {
    using StateEntry = ResidentTurbidStateBuffers<typename Device::Buffer>;
    const TurbidState& state = find_turbid_state(staged, token, r.registry);
    if (state.device_authoritative == 0 || state.token.stage != static_cast<std::uint8_t>(TurbidStage::radiation) ||
        !buffers.values || !buffers.convergence || !direct_spectrum || !diffuse_spectrum || band_count == 0)
        throw std::invalid_argument(Device::kInvalidRadiation);
    resident_detail::commit_device_state(r, staged, token, Device::kLostRadiation, 4, true, [&](StateEntry& e) {
        e.values = std::move(buffers.values);
        e.convergence = std::move(buffers.convergence);
        e.direct_spectrum = std::move(direct_spectrum);
        e.diffuse_spectrum = std::move(diffuse_spectrum);
        e.band_count = band_count;
    });
}

// The static-physiology or energy-balance stage's device state set; the
// state's spectra are carried over from its current entry.
template <class Device>
void commit_physiology_transaction(TurbidResidentTables<Device>& r, TurbidStateRegistry& staged,
                                   const TurbidStateToken& token,
                                   TurbidDeviceStateHandover<typename Device::Buffer> buffers) {
    using StateEntry = ResidentTurbidStateBuffers<typename Device::Buffer>;
    const TurbidState& state = find_turbid_state(staged, token, r.registry);
    const auto stage = static_cast<TurbidStage>(state.token.stage);
    if (state.device_authoritative == 0 ||
        (stage != TurbidStage::static_physiology && stage != TurbidStage::energy_balance) || !buffers.values ||
        !buffers.convergence)
        throw std::invalid_argument(Device::kInvalidPhysiology);
    resident_detail::commit_device_state(
        r, staged, token, Device::kLostPhysiology, 2, Device::kCountsDroppedSpectra, [&](StateEntry& e) {
            e.values = std::move(buffers.values);
            e.convergence = std::move(buffers.convergence);
            // The spectra stay with the state: moved over, so the previous
            // entry no longer holds them.
            const auto current = r.state_buffers.find(token.state_id);
            if (current != r.state_buffers.end()) {
                e.direct_spectrum = std::move(current->second.direct_spectrum);
                e.diffuse_spectrum = std::move(current->second.diffuse_spectrum);
                e.band_count = current->second.band_count;
            }
        });
}

template <class Device>
TurbidDomainResidencySummary turbid_domain_residency_summary(const TurbidResidentTables<Device>& r) {
    TurbidDomainResidencySummary summary;
    summary.counters = r.counters;
    for (const auto& [id, entry] : r.domains)
        summary.domains.push_back({id, entry.resident_revision, entry.buffer_generation_id});
    std::sort(summary.domains.begin(), summary.domains.end(),
              [](const ResidentDomainEntry& a, const ResidentDomainEntry& b) { return a.domain_id < b.domain_id; });
    return summary;
}

template <class Device>
TurbidStateResidencySummary turbid_state_residency_summary(const TurbidResidentTables<Device>& r) {
    TurbidStateResidencySummary summary;
    summary.counters = r.state_counters;
    summary.catalog_hash = hash_turbid_state_field_catalog(*r.state_catalog);
    summary.catalog_entry_count = get_turbid_state_field_catalog(*r.state_catalog).size();
    for (const auto& [id, entry] : r.state_buffers)
        summary.states.push_back({id, entry.domain_id, entry.state_revision, entry.buffer_generation_id});
    std::sort(summary.states.begin(), summary.states.end(),
              [](const TurbidStateResidencyEntry& a, const TurbidStateResidencyEntry& b) {
                  return a.state_id < b.state_id;
              });
    return summary;
}

// The live state of `token` with its entry; std::runtime_error `missing`
// when the entry holds no state or convergence buffer (never a host
// fallback). The registries' stale-handle errors come first.
template <class Device>
std::pair<const TurbidState*, const ResidentTurbidStateBuffers<typename Device::Buffer>*> find_resident_turbid_state(
    const TurbidResidentTables<Device>& r, const TurbidStateToken& token, const char* missing) {
    const TurbidState& state = find_turbid_state(r.states, token, r.registry);
    const auto entry = r.state_buffers.find(state.token.state_id);
    if (entry == r.state_buffers.end() || !entry->second.values || !entry->second.convergence)
        throw std::runtime_error(missing);
    return {&state, &entry->second};
}

// The live domain of `domain_id` with its entry; std::runtime_error
// `missing` when it holds no buffers.
template <class Device>
std::pair<const TurbidDomain*, const ResidentTurbidDomainBuffers<typename Device::Buffer>*>
find_resident_turbid_domain(const TurbidResidentTables<Device>& r, std::uint64_t domain_id, const char* missing) {
    const TurbidDomain& domain = find_turbid_domain(r.registry, domain_id);
    const auto entry = r.domains.find(domain_id);
    if (entry == r.domains.end() || !entry->second.samples || !entry->second.owner_offsets)
        throw std::runtime_error(missing);
    return {&domain, &entry->second};
}

}  // namespace vorn
