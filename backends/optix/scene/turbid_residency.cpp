/*
 * Keeps the device copies of Turbid domains, states and fields in step with their host registries.
 * A commit first prepares in locals whatever can throw: pruned dependents, the state catalog, new
 * buffers and a table with a node for each id. It then moves and swaps them into TurbidResidency,
 * so a failure leaves the live registries and tables as they were. Changes run downwards: a domain
 * commit prunes states and fields, a state commit prunes fields. Replaced buffers end up in the
 * swapped-out locals, where they are counted and then freed. The other functions hand out views,
 * downloads, a device reduction and sorted summaries.
 */
#include "backends/optix/scene/turbid_residency.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "backends/optix/kernels/turbid_state.h"
#include "core/processes/turbid_state_catalog.h"
#include "core/turbid/commit_labels.h"
#include "core/turbid/state_build.h"

namespace vorn::optix {

namespace {

// Native residency code of a CUDA scene's StateField catalog.
constexpr std::uint8_t kTurbidResidencyCudaDevice = 1;

// Counts the buffers an entry really owns, for the free counters. A domain whose second allocation
// failed holds 1, and an entry that has been moved from holds 0, so buffers carried over to a new
// table are not reported as freed.
std::uint64_t buffers_held(const ResidentDomainBuffers& e) {
    return (e.samples ? 1u : 0u) + (e.owner_offsets ? 1u : 0u);
}
// Gives 2 for a state with values and convergence alone and 4 when it also has both spectra.
std::uint64_t buffers_held(const ResidentStateBuffers& e) {
    return (e.values ? 1u : 0u) + (e.convergence ? 1u : 0u) + (e.direct_spectrum ? 1u : 0u) +
           (e.diffuse_spectrum ? 1u : 0u);
}

std::uint64_t buffers_held(const ResidentFieldBuffers& e) {
    return (e.cells ? 1u : 0u) + (e.bounds ? 1u : 0u) + (e.bins ? 1u : 0u) + (e.front_source ? 1u : 0u) +
           (e.back_source ? 1u : 0u) + (e.instance_map ? 1u : 0u);
}

// Sums a table that is about to be discarded. It has to run before the table is destroyed, because
// the count is read from the live handles.
template <class Entry>
std::uint64_t buffers_held(const std::unordered_map<std::uint64_t, Entry>& table) {
    std::uint64_t n = 0;
    for (const auto& [id, entry] : table) n += buffers_held(entry);
    return n;
}

// A table with a node for every id, so that filling it after a commit's
// last failing step only moves entries.
template <class Entry, class Ids>
std::unordered_map<std::uint64_t, Entry> table_nodes(const Ids& ids) {
    std::unordered_map<std::uint64_t, Entry> table;
    table.reserve(ids.size());
    // Indexing default-constructs an empty entry. This is the step that allocates nodes, which is
    // why callers build the table while a throw can still be handled.
    for (std::uint64_t id : ids) table[id];
    return table;
}

// Moves the entries of `made` and, for the other ids of `table`, the
// current entries into `table`; what stays in `current` is what the new
// table no longer holds. Cannot fail: every node exists.
template <class Entry>
void fill_table(std::unordered_map<std::uint64_t, Entry>& table, std::unordered_map<std::uint64_t, Entry>& made,
                std::unordered_map<std::uint64_t, Entry>& current) noexcept {
    // Suppose `current` has ids 1, 2, 3, `table` has 2, 3, 4 and `made` has 3, 4. Then 2 is moved
    // from `current`, 3 and 4 come from `made`, and `current` is left owning 1 and the old 3,
    // exactly the buffers to free.
    for (auto& [id, entry] : table) {
        const auto fresh = made.find(id);
        if (fresh != made.end()) {
            entry = std::move(fresh->second);
        } else if (const auto kept = current.find(id); kept != current.end()) {
            entry = std::move(kept->second);
        }
    }
}

}  // namespace

// Compares against residency.fields, so it must run after the pruned field registry has been
// swapped in; called earlier it would keep the buffers of fields that are leaving. Only ids are
// compared, not revisions.
void drop_unregistered_field_buffers(TurbidResidency& residency) noexcept {
    for (auto it = residency.field_buffers.begin(); it != residency.field_buffers.end();) {
        if (residency.fields.fields.count(it->first) != 0) {
            ++it;
            continue;
        }
        // Counted before the erase, which destroys the entry and its buffers.
        residency.field_counters.free_count += buffers_held(it->second);
        it = residency.field_buffers.erase(it);
    }
}

// Throws when the commit reaches the armed stage; an empty name means nothing is armed. The name
// is cleared before the throw, so a failure fires once and a repeated commit gets past that stage.
void check_injected_commit_failure(TurbidResidency& residency, const std::string& stage) {
    if (residency.armed_failure.empty() || residency.armed_failure != stage) return;
    residency.armed_failure.clear();
    throw std::runtime_error("Injected OptiX Turbid commit failure: " + stage);
}

// On success `staged` comes back holding the previous registry; on failure the swap has not
// happened. The new buffer table gets its nodes from `domain_ids` alone, so the list must name
// each domain of `staged`: a domain left out would be registered without buffers.
void commit_turbid_domains(TurbidResidency& residency, TurbidDomainRegistry& staged,
                           const std::vector<std::uint64_t>& domain_ids) {
    const TurbidFailureCheck check = [&residency](const std::string& stage) {
        check_injected_commit_failure(residency, stage);
    };
    // States of domains that changed or left go with them, and so do the
    // fields built from those states or on those domains.
    TurbidStateRegistry states = residency.states;
    // Works on a copy, so the live states stay as they are until the swaps at the end.
    prune_stale_turbid_states(states, staged);
    StateFieldRegistryHandle catalog = build_turbid_state_catalog(states, kTurbidResidencyCudaDevice);
    TurbidFieldRegistry fields = residency.fields;
    // Comes after the state pruning because fields are judged against the states that remain, not
    // against the ones the new domains have just made stale.
    prune_stale_turbid_fields(fields, staged, states);
    auto state_table = table_nodes<ResidentStateBuffers>(collect_turbid_state_ids(states));
    // Stays empty: a domain commit makes no state buffers, so fill_table takes the surviving
    // states' entries from the live table.
    std::unordered_map<std::uint64_t, ResidentStateBuffers> no_new_states;
    check("derived_prune_stage");

    // New buffers of changed domains, in the order given (ascending ids);
    // freed and counted if anything below fails.
    std::unordered_map<std::uint64_t, ResidentDomainBuffers> made;
    std::unordered_map<std::uint64_t, ResidentDomainBuffers> table;
    try {
        // A repeated id of a changed domain would be allocated twice into the same entry of
        // `made`; the first pair would be freed by assignment without being counted.
        check_distinct_turbid_domain_ids(domain_ids);
        std::uint64_t k = 0;
        for (std::uint64_t id : domain_ids) {
            const TurbidDomain& domain = find_turbid_domain(staged, id);
            // A domain whose resident revision matches its live entry is skipped. It gets no new
            // buffers and no new generation, and fill_table later moves its entry across.
            const auto live = residency.domains.find(id);
            if (live != residency.domains.end() && live->second.resident_revision == domain.resident_revision)
                continue;
            // Numbers only the changed domains. Each has two buffers, samples at step 2k - 1 and
            // offsets at 2k, so the second changed domain uses allocation and upload steps 3 and
            // 4, however many unchanged ones precede it.
            ++k;
            // The entry is placed in `made` before its buffers exist, so if a later step throws,
            // the handler finds and counts whatever was already allocated.
            ResidentDomainBuffers& entry = made[id];
            const TurbidSamplePool& pool = domain.sample_pool;
            const std::size_t sample_bytes = pool.samples.size() * sizeof(TurbidLeafAreaSample);
            const std::size_t offset_bytes = pool.owner_offsets.size() * sizeof(std::uint64_t);
            check_injected_item_failure(check, "allocation", 2 * k - 1);
            entry.samples = DeviceBuffer::allocate(sample_bytes, "persistent Turbid sample buffer alloc");
            residency.counters.allocation_count += 1;
            check_injected_item_failure(check, "allocation", 2 * k);
            entry.owner_offsets = DeviceBuffer::allocate(offset_bytes, "persistent Turbid owner-offset buffer alloc");
            residency.counters.allocation_count += 1;
            check_injected_item_failure(check, "upload", 2 * k - 1);
            platform::copy_host_to_device(entry.samples.get(), pool.samples.data(), sample_bytes,
                                          "persistent Turbid sample buffer upload");
            residency.counters.upload_count += 1;
            check_injected_item_failure(check, "upload", 2 * k);
            platform::copy_host_to_device(entry.owner_offsets.get(), pool.owner_offsets.data(), offset_bytes,
                                          "persistent Turbid owner-offset buffer upload");
            residency.counters.upload_count += 1;
            entry.resident_revision = domain.resident_revision;
        }
        // Every id of the new set is either made here or kept unchanged.
        for (std::uint64_t id : domain_ids) {
            if (made.count(id) == 0 && residency.domains.count(id) == 0)
                throw std::logic_error("Turbid buffer table lost an unchanged domain");
        }
        // Building the nodes allocates host memory and may throw, so it stays inside the try
        // block.
        table = table_nodes<ResidentDomainBuffers>(domain_ids);
        // The three checks do no work themselves. They allow a failure to be injected after the
        // device buffers are complete, at the last point where a throw still leaves the live
        // tables alone.
        check("table_stage");
        check("table_replace");
        check("removal");
    } catch (...) {
        // Only the count is made here; the buffers are freed when `made` is destroyed as the
        // exception leaves the function.
        residency.counters.free_count += buffers_held(made);
        throw;
    }

    // Nothing below can fail. Generations in ascending id order.
    std::uint64_t j = 0;
    // With a generation count of 5 and changed domains 3 and 8, domain 3 gets generation 6 and
    // domain 8 gets 7; adding the size of `made` below then brings the count to 7.
    for (std::uint64_t id : domain_ids) {
        const auto fresh = made.find(id);
        if (fresh != made.end()) fresh->second.buffer_generation_id = residency.counters.generation_count + ++j;
    }
    // Both fills must precede the swaps, since they take the unchanged entries out of the tables
    // that are still live.
    fill_table(table, made, residency.domains);
    fill_table(state_table, no_new_states, residency.state_buffers);
    std::swap(residency.registry, staged);
    std::swap(residency.domains, table);
    std::swap(residency.states, states);
    std::swap(residency.state_buffers, state_table);
    replace_state_field_registry(residency.state_catalog, std::move(catalog));
    std::swap(residency.fields, fields);
    drop_unregistered_field_buffers(residency);
    // What the new tables no longer hold: dropped items and the replaced
    // buffers of changed ones (moved-from entries hold nothing). They are
    // freed when the locals go.
    residency.state_counters.free_count += buffers_held(state_table);
    residency.counters.free_count += buffers_held(table);
    // fill_table moves the entries' contents but leaves the nodes in `made`, so its size is still
    // the number of changed domains.
    residency.counters.generation_count += made.size();
    residency.counters.commit_count += 1;
}

namespace {

// What a new state set brings along: its StateField catalog and the fields
// that still match it; then the stage "derived_prune_stage".
struct StateDerivatives {
    StateFieldRegistryHandle catalog;
    TurbidFieldRegistry fields;
};
StateDerivatives stage_state_derivatives(TurbidResidency& residency, const TurbidStateRegistry& staged) {
    StateDerivatives d{build_turbid_state_catalog(staged, kTurbidResidencyCudaDevice), residency.fields};
    // The domains are the live ones, because a state commit does not alter them; the states are
    // the staged ones, so fields tied to a replaced state drop out.
    prune_stale_turbid_fields(d.fields, residency.registry, staged);
    check_injected_commit_failure(residency, "derived_prune_stage");
    return d;
}

// Moves a staged state set in with its table, catalog and fields. Returns
// the buffers the new table no longer holds, which `table` then owns (and
// frees when it goes).
std::uint64_t install_state_set(TurbidResidency& residency, TurbidStateRegistry& staged,
                                std::unordered_map<std::uint64_t, ResidentStateBuffers>& table,
                                std::unordered_map<std::uint64_t, ResidentStateBuffers>& made,
                                StateFieldRegistryHandle& catalog, TurbidFieldRegistry& fields) noexcept {
    // Has to come before the swap, while residency.state_buffers is still the old table from which
    // unchanged entries are taken. After the swap `table` is that old table, reduced to what was
    // dropped or replaced.
    fill_table(table, made, residency.state_buffers);
    std::swap(residency.states, staged);
    std::swap(residency.state_buffers, table);
    replace_state_field_registry(residency.state_catalog, std::move(catalog));
    std::swap(residency.fields, fields);
    drop_unregistered_field_buffers(residency);
    return buffers_held(table);
}

}  // namespace

// With nothing prepared, each new or changed state is packed on the host and uploaded.
void commit_turbid_states(TurbidResidency& residency, TurbidStateRegistry& staged) {
    std::unordered_map<std::uint64_t, ResidentStateBuffers> none;
    commit_turbid_states(residency, staged, none);
}

// Replaces the state set, taking buffers of changed states from `prepared` where it has them and
// uploading the rest from the host. Prepared entries are touched only after the last step that can
// throw, so the caller keeps them if the commit fails. An entry for a state whose live revision
// already matches is not used.
void commit_turbid_states(TurbidResidency& residency, TurbidStateRegistry& staged,
                          std::unordered_map<std::uint64_t, ResidentStateBuffers>& prepared) {
    const TurbidFailureCheck check = [&residency](const std::string& stage) {
        check_injected_commit_failure(residency, stage);
    };
    // Done before any device allocation, so a failure here has no buffers to give back.
    auto [catalog, fields] = stage_state_derivatives(residency, staged);

    const std::vector<std::uint64_t> ids = collect_turbid_state_ids(staged);
    std::unordered_map<std::uint64_t, ResidentStateBuffers> made;
    std::unordered_map<std::uint64_t, ResidentStateBuffers> table;
    std::vector<std::uint64_t> taken;  // ids whose entries come from `prepared`
    taken.reserve(ids.size());
    TurbidStateCounters& counters = residency.state_counters;
    try {
        std::uint64_t k = 0;
        for (std::uint64_t id : ids) {
            const TurbidState& state = find_turbid_state(staged, staged.states.at(id).token, residency.registry);
            // An equal state revision means the buffers on the device are current; the state keeps
            // them along with their generation.
            const auto live = residency.state_buffers.find(id);
            if (live != residency.state_buffers.end() && live->second.state_revision == state.token.state_revision)
                continue;
            if (const auto ready = prepared.find(id); ready != prepared.end()) {
                // Made and uploaded already: the same failure steps, then an
                // empty entry that takes them once nothing can fail.
                ++k;
                check_injected_state_item_failure(check, "allocation", 2 * k - 1);
                check_injected_state_item_failure(check, "allocation", 2 * k);
                check_injected_state_item_failure(check, "upload", 2 * k - 1);
                check_injected_state_item_failure(check, "upload", 2 * k);
                made[id];
                taken.push_back(id);
                continue;
            }
            // Packed before the entry and its buffers are created, so a state that cannot be
            // packed costs no device memory.
            const std::vector<float> values = pack_turbid_state_host(state);
            const std::vector<std::uint32_t> flags = pack_turbid_convergence(state);
            ++k;
            ResidentStateBuffers& entry = made[id];
            check_injected_state_item_failure(check, "allocation", 2 * k - 1);
            entry.values = DeviceBuffer::allocate(values.size() * sizeof(float), "persistent Turbid state SoA alloc");
            counters.allocation_count += 1;
            check_injected_state_item_failure(check, "allocation", 2 * k);
            entry.convergence =
                DeviceBuffer::allocate(flags.size() * sizeof(std::uint32_t), "persistent Turbid convergence alloc");
            counters.allocation_count += 1;
            check_injected_state_item_failure(check, "upload", 2 * k - 1);
            platform::copy_host_to_device(entry.values.get(), values.data(), entry.values.bytes(),
                                          "persistent Turbid state SoA upload");
            counters.upload_count += 1;
            check_injected_state_item_failure(check, "upload", 2 * k);
            platform::copy_host_to_device(entry.convergence.get(), flags.data(), entry.convergence.bytes(),
                                          "persistent Turbid convergence upload");
            counters.upload_count += 1;
            entry.state_revision = state.token.state_revision;
            entry.domain_id = state.domain_id;
        }
        for (std::uint64_t id : ids) {
            if (made.count(id) == 0 && residency.state_buffers.count(id) == 0)
                throw std::logic_error("TurbidState buffer table lost an unchanged state");
        }
        table = table_nodes<ResidentStateBuffers>(ids);
        check("state_table_stage");
        check("state_table_replace");
        check("state_removal");
    } catch (...) {
        // Entries waiting for prepared buffers are still empty at this point, so the count covers
        // just the buffers this call allocated.
        counters.free_count += buffers_held(made);
        throw;
    }

    // Nothing below can fail.
    for (std::uint64_t id : taken) {
        ResidentStateBuffers& entry = made.find(id)->second;
        // A swap of two existing entries needs no allocation and leaves the caller an empty entry
        // in `prepared`.
        std::swap(entry, prepared.find(id)->second);
        // Counted now because the next step may bring in old spectra. A prepared entry with values
        // and convergence adds 2 to each counter; counted later, inherited spectra would pass for
        // new buffers.
        counters.allocation_count += buffers_held(entry);
        counters.upload_count += buffers_held(entry);
        const TurbidState& state = staged.states.find(id)->second;
        // A later stage's state carries its source's spectrum: the spectra
        // stay with the state id, moved over from the entry it replaces.
        const auto current = residency.state_buffers.find(id);
        // The old spectra are taken over only if the new entry has none, the staged state still
        // lists wavelengths and the live entry holds a direct spectrum. Otherwise they stay in the
        // old entry and are freed with it.
        if (!entry.direct_spectrum && !state.spectrum.wavelengths.empty() && current != residency.state_buffers.end() &&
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
    // The live table is still needed up to this call: the spectra above were moved out of it, and
    // install_state_set takes the unchanged entries from it.
    counters.free_count += install_state_set(residency, staged, table, made, catalog, fields);
    counters.generation_count += made.size();
    counters.commit_count += 1;
}

namespace {

// The common body of the two transaction commits: `fill` sets the token's
// new entry (from the caller's buffers and, for physiology, the current
// entry) once nothing can fail any more.
template <class Fill>
void commit_device_state(TurbidResidency& residency, TurbidStateRegistry& staged, const TurbidStateToken& token,
                         const char* lost, std::uint64_t buffers_taken, Fill&& fill) {
    // Nothing is uploaded here: the values are already on the device, so upload_count does not
    // change. The order is to stage the derivatives, verify the retained states, build the nodes,
    // pass the checks, and only then let `fill` take the caller's buffers.
    const TurbidFailureCheck check = [&residency](const std::string& stage) {
        check_injected_commit_failure(residency, stage);
    };
    auto [catalog, fields] = stage_state_derivatives(residency, staged);
    const std::vector<std::uint64_t> ids = collect_turbid_state_ids(staged);
    for (std::uint64_t id : ids) {
        // Only the token's state receives new buffers, so each other staged state must already
        // have a live entry; otherwise its node in the new table would stay empty.
        if (id != token.state_id && residency.state_buffers.count(id) == 0) throw std::logic_error(lost);
    }
    auto table = table_nodes<ResidentStateBuffers>(ids);
    std::unordered_map<std::uint64_t, ResidentStateBuffers> made;
    ResidentStateBuffers& entry = made[token.state_id];
    check("state_table_stage");
    check("state_table_replace");
    check("state_removal");

    // Nothing below can fail.
    TurbidStateCounters& counters = residency.state_counters;
    // Runs before install_state_set because the physiology variant moves spectra out of the live
    // entry, which the installation replaces.
    fill(entry);
    entry.state_revision = token.state_revision;
    entry.buffer_generation_id = counters.generation_count + 1;
    entry.domain_id = token.domain_id;
    // Entries whose id left and the buffers the new entry replaced.
    counters.free_count += install_state_set(residency, staged, table, made, catalog, fields);
    counters.allocation_count += buffers_taken;
    counters.generation_count += 1;
    counters.commit_count += 1;
    counters.device_reduction_count += 1;
}

const TurbidState& staged_device_state(const TurbidResidency& residency, const TurbidStateRegistry& staged,
                                       const TurbidStateToken& token) {
    return find_turbid_state(staged, token, residency.registry);
}

}  // namespace

// Requires a device-authoritative state at the radiation stage with all four buffers and a nonzero
// band count, and tests this before anything is staged. The spectra come by reference and are
// moved only inside the fill step, so the caller still holds them if the commit throws.
void commit_radiation_transaction(TurbidResidency& residency, TurbidStateRegistry& staged,
                                  const TurbidStateToken& token, TurbidDeviceStateBuffers buffers,
                                  DeviceBuffer& direct_spectrum, DeviceBuffer& diffuse_spectrum,
                                  std::int32_t band_count) {
    const TurbidState& state = staged_device_state(residency, staged, token);
    if (state.device_authoritative == 0 || state.token.stage != static_cast<std::uint8_t>(TurbidStage::radiation) ||
        !buffers.values || !buffers.convergence || !direct_spectrum || !diffuse_spectrum || band_count == 0)
        throw std::invalid_argument("invalid staged OptiX device radiation state");
    commit_device_state(residency, staged, token, "device radiation transaction lost retained state", 4,
                        [&](ResidentStateBuffers& e) {
                            e.values = std::move(buffers.values);
                            e.convergence = std::move(buffers.convergence);
                            e.direct_spectrum = std::move(direct_spectrum);
                            e.diffuse_spectrum = std::move(diffuse_spectrum);
                            e.band_count = band_count;
                        });
}

// Accepts the static-physiology and energy-balance stages. Only values and convergence are
// supplied, hence 2 buffers taken against 4 for radiation; the spectra are inherited from the
// entry being replaced.
void commit_physiology_transaction(TurbidResidency& residency, TurbidStateRegistry& staged,
                                   const TurbidStateToken& token, TurbidDeviceStateBuffers buffers) {
    const TurbidState& state = staged_device_state(residency, staged, token);
    const auto stage = static_cast<TurbidStage>(state.token.stage);
    if (state.device_authoritative == 0 ||
        (stage != TurbidStage::static_physiology && stage != TurbidStage::energy_balance) || !buffers.values ||
        !buffers.convergence)
        throw std::invalid_argument("invalid staged device physiology/energy-balance state");
    commit_device_state(residency, staged, token, "device static-physiology transaction lost retained state", 2,
                        [&](ResidentStateBuffers& e) {
                            e.values = std::move(buffers.values);
                            e.convergence = std::move(buffers.convergence);
                            // The spectra stay with the state: moved over, so
                            // the previous entry no longer holds them.
                            const auto current = residency.state_buffers.find(token.state_id);
                            // commit_device_state does not demand a live entry for the token's own
                            // state, so there may be none; the new entry then goes without
                            // spectra.
                            if (current != residency.state_buffers.end()) {
                                e.direct_spectrum = std::move(current->second.direct_spectrum);
                                e.diffuse_spectrum = std::move(current->second.diffuse_spectrum);
                                e.band_count = current->second.band_count;
                            }
                        });
}

namespace {

// Pools are bounded by the sample budget, so their counts fit the device's
// 32-bit indices; a larger one is a broken table, not user input.
std::int32_t device_count(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX)) throw std::logic_error("resident Turbid count exceeds int32");
    return static_cast<std::int32_t>(n);
}

}  // namespace

// Returns plain pointers that own nothing; a later domain commit that replaces or drops this
// domain frees the memory behind them. The counts are read from the host sample pool, not from the
// buffer sizes.
ResidentDomainView resident_turbid_domain_buffers(const TurbidResidency& residency, std::uint64_t domain_id) {
    const TurbidDomain& domain = find_turbid_domain(residency.registry, domain_id);
    const auto entry = residency.domains.find(domain_id);
    if (entry == residency.domains.end() || !entry->second.samples || !entry->second.owner_offsets)
        throw std::runtime_error("Resident OptiX TurbidDomain has no device buffers. No fallback was performed.");
    return {static_cast<const TurbidLeafAreaSample*>(entry->second.samples.get()),
            static_cast<const std::uint64_t*>(entry->second.owner_offsets.get()),
            device_count(domain.sample_pool.samples.size()), device_count(domain.sample_pool.owners.size())};
}

// Only the presence of an entry is checked, not its single buffers. A state uploaded from the host
// may have no spectra, so a caller that needs them must test for them.
ResidentStateView resident_turbid_state_buffers(const TurbidResidency& residency, const TurbidStateToken& token) {
    const TurbidState& state = find_turbid_state(residency.states, token, residency.registry);
    const auto entry = residency.state_buffers.find(state.token.state_id);
    if (entry == residency.state_buffers.end())
        throw std::runtime_error("Resident TurbidState has no device buffers. No fallback was performed.");
    const ResidentStateBuffers& e = entry->second;
    return {static_cast<const float*>(e.values.get()), static_cast<const std::uint32_t*>(e.convergence.get()),
            static_cast<const float*>(e.direct_spectrum.get()), static_cast<const float*>(e.diffuse_spectrum.get()),
            e.band_count};
}

TurbidDomainResidencySummary turbid_domain_residency_summary(const TurbidResidency& residency) {
    TurbidDomainResidencySummary summary;
    summary.counters = residency.counters;
    for (const auto& [id, entry] : residency.domains)
        summary.domains.push_back({id, entry.resident_revision, entry.buffer_generation_id});
    // The map's iteration order is unspecified, so sorting by id gives the summary a stable order.
    std::sort(summary.domains.begin(), summary.domains.end(),
              [](const ResidentDomainEntry& a, const ResidentDomainEntry& b) { return a.domain_id < b.domain_id; });
    return summary;
}

TurbidStateResidencySummary turbid_state_residency_summary(const TurbidResidency& residency) {
    TurbidStateResidencySummary summary;
    summary.counters = residency.state_counters;
    summary.catalog_hash = hash_turbid_state_field_catalog(*residency.state_catalog);
    summary.catalog_entry_count = get_turbid_state_field_catalog(*residency.state_catalog).size();
    for (const auto& [id, entry] : residency.state_buffers)
        summary.states.push_back({id, entry.domain_id, entry.state_revision, entry.buffer_generation_id});
    std::sort(summary.states.begin(), summary.states.end(),
              [](const TurbidStateResidencyEntry& a, const TurbidStateResidencyEntry& b) {
                  return a.state_id < b.state_id;
              });
    return summary;
}

namespace {

// Both members refer into the residency, so a commit made while one is in use can leave them
// dangling.
struct ResidentState {
    const TurbidState& state;
    const ResidentStateBuffers& buffers;
};

// Demands values and convergence but not the spectra, which neither of its callers reads. The
// caller supplies the error text for missing buffers.
ResidentState find_resident_state(const TurbidResidency& residency, const TurbidStateToken& token,
                                  const char* missing) {
    const TurbidState& state = find_turbid_state(residency.states, token, residency.registry);
    const auto buffers = residency.state_buffers.find(state.token.state_id);
    if (buffers == residency.state_buffers.end() || !buffers->second.values || !buffers->second.convergence)
        throw std::runtime_error(missing);
    return {state, buffers->second};
}

}  // namespace

// The request is checked before the buffers are looked up. The grouping is done on the device from
// the domain's owner offsets, so the sample values need not be downloaded.
std::vector<TurbidOwnerGroup> reduce_resident_turbid_state(TurbidResidency& residency, const TurbidStateToken& token,
                                                           const std::vector<std::uint8_t>& fields) {
    check_turbid_aggregation_request(residency.states, token, residency.registry, fields);
    const ResidentState r =
        find_resident_state(residency, token, "Resident OptiX TurbidState has no device buffers. No fallback was performed.");
    const ResidentDomainView d = resident_turbid_domain_buffers(residency, r.state.domain_id);
    const TurbidSamplePool& pool = find_turbid_domain(residency.registry, r.state.domain_id).sample_pool;
    std::vector<TurbidOwnerGroup> groups = reduce_turbid_state_device(
        static_cast<const float*>(r.buffers.values.get()), static_cast<const std::uint32_t*>(r.buffers.convergence.get()),
        d.owner_offsets, static_cast<std::uint32_t>(d.sample_count), static_cast<std::uint32_t>(d.owner_count), fields);
    // The kernel is given only offsets and knows owners by position, so group o takes its ids from
    // owner o of the host pool.
    for (std::size_t o = 0; o < groups.size(); ++o) {
        groups[o].instance_id = pool.owners[o].instance_id;
        groups[o].model_id = pool.owners[o].model_id;
    }
    residency.state_counters.device_reduction_count += 1;
    return groups;
}

// Downloads the whole value buffer and picks the wanted samples on the host. Each inner list
// follows the order of `positions`, so sunlit[f][i] belongs to fields[f] and positions[i]; a
// repeated position gives a repeated value.
TurbidStateSampleValues download_turbid_state_samples(const TurbidResidency& residency, const TurbidStateToken& token,
                                                      const std::vector<std::size_t>& positions,
                                                      const std::vector<std::uint8_t>& fields) {
    const ResidentState r =
        find_resident_state(residency, token, "Resident OptiX TurbidState has no device buffer. No fallback was performed.");
    const std::size_t n = r.state.sample_ids.size();
    std::vector<float> image(r.buffers.values.bytes() / sizeof(float));
    // The buffer is a run of equal blocks of n floats, one float per sample. The indexing below
    // rests on that shape, so another size is refused before the copy.
    if (image.size() != std::size_t{kTurbidDeviceStateBlocks} * n)
        throw std::logic_error("resident TurbidState buffer does not match its sample count");
    platform::copy_device_to_host(image.data(), r.buffers.values.get(), r.buffers.values.bytes(),
                                  "Turbid state sample download");
    TurbidStateSampleValues out;
    out.sunlit.resize(fields.size());
    out.shaded.resize(fields.size());
    for (std::size_t s : positions) {
        // Sample s of block b lies at b * n + s: with n = 100, sample 7 of block 2 is element 207.
        // Positions must therefore be below n, or the read lands in a neighbouring block.
        out.p_sun.push_back(image[kTurbidSunlitFractionBlock * n + s]);
        for (std::size_t f = 0; f < fields.size(); ++f) {
            out.sunlit[f].push_back(image[(kTurbidSunlitBlock0 + fields[f]) * n + s]);
            out.shaded[f].push_back(image[(kTurbidShadedBlock0 + fields[f]) * n + s]);
        }
    }
    return out;
}

}  // namespace vorn::optix
