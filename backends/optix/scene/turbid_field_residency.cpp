/*
 * Builds the device buffers of Turbid observation fields and installs them as one commit that
 * either takes effect whole or leaves the live tables alone. `commit_turbid_field` walks the
 * staged registry, and for each new or revised field a `FieldUpload` packs cells and bounds on the
 * host, uploads them, then has kernels assemble the bins and, where the field has a source, its
 * spectra. The finished entries wait in a side table until nothing more can throw, and are then
 * swapped in together with the registry. The domain and state buffers must already be resident,
 * because the kernels read samples and values from them. Lookups and downloads work on the
 * committed entries.
 */
#include "backends/optix/scene/turbid_field_residency.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "backends/optix/kernels/turbid_field.h"
#include "core/capabilities/input_checks.h"
#include "core/turbid/commit_labels.h"
#include "core/turbid/field_device_records.h"
#include "core/turbid/state_build.h"

namespace vorn::optix {

namespace {

// Shared by the overflow check and the budget comparisons, so a byte total too large for 64 bits
// is reported as over budget.
constexpr const char* kBudgetError = "OptiX Turbid observation field exceeds its hard resident memory budget";

// Takes two factors; larger products nest the calls, as the spectra size in `run` does, so that
// each intermediate result is checked too.
std::uint64_t checked_product(std::uint64_t a, std::uint64_t b, const char* what) {
    const std::uint64_t extents[] = {a, b};
    return checked_extent_product(extents, 2, what);
}

// Without the check a wrapped total could pass a budget comparison: 2^64 - 4 plus 8 would come out
// as 4.
std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) throw std::invalid_argument(kBudgetError);
    return r;
}

// Narrows a count for the int32 members of the resident entry. 2147483648 throws here instead of
// turning negative.
std::int32_t device_count(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX)) throw std::logic_error("resident Turbid field count exceeds int32");
    return static_cast<std::int32_t>(n);
}

// Narrows a count for the kernels, which take uint32; a silent cut would make them process only
// part of the records.
std::uint32_t kernel_count(std::uint64_t n) {
    if (n > 0xFFFFFFFFu) throw std::logic_error("resident Turbid field count exceeds uint32");
    return static_cast<std::uint32_t>(n);
}

// The resident domain and state a field is assembled from, their buffers
// checked against the counts the kernels read them with.
struct AssemblyInputs {
    // Device addresses borrowed from the residency: they are handed to kernels, not read on the
    // host, and hold only while the resident buffers live.
    const TurbidLeafAreaSample* samples = nullptr;
    const std::uint64_t* owner_offsets = nullptr;
    const ResidentStateBuffers* state = nullptr;
    std::uint32_t sample_count = 0;
    std::uint32_t owner_count = 0;
};

// Finds the domain and state through the ids in the field's token. The `at` calls throw
// `std::out_of_range` for an absent entry, which the commit rules out beforehand with its own
// message.
AssemblyInputs assembly_inputs(const TurbidResidency& residency, const TurbidField& field) {
    const TurbidDomain& domain = find_turbid_domain(residency.registry, field.token.domain_id);
    const ResidentDomainBuffers& d = residency.domains.at(field.token.domain_id);
    const ResidentStateBuffers& s = residency.state_buffers.at(field.token.state_token.state_id);
    const std::uint64_t n = domain.sample_pool.samples.size(), owners = domain.sample_pool.owners.size();
    if (!d.samples || !d.owner_offsets || !s.values)
        throw std::runtime_error("TurbidField requires resident OptiX domain/state buffers. No fallback was performed.");
    // Offsets have one more entry than owners, so 3 owners need 4 offsets, or 32 bytes. State
    // values take `kTurbidHostPackedRows` floats per sample. Larger buffers pass; a smaller one
    // would let a kernel read past its end.
    if (owners != field.owners.size() || d.samples.bytes() < n * sizeof(TurbidLeafAreaSample) ||
        d.owner_offsets.bytes() < (owners + 1) * sizeof(std::uint64_t) ||
        s.values.bytes() < std::uint64_t{kTurbidHostPackedRows} * n * sizeof(float))
        throw std::logic_error("resident Turbid domain/state buffers do not match the field's samples and owners");
    return {static_cast<const TurbidLeafAreaSample*>(d.samples.get()),
            static_cast<const std::uint64_t*>(d.owner_offsets.get()), &s, kernel_count(n), kernel_count(owners)};
}

// Gathers the spectral inputs of the source assembly; `run` calls it only when `source_kind` is
// not 0.
TurbidObservationSource observation_source(const TurbidField& field) {
    TurbidObservationSource source;
    source.kind = field.source_kind;
    source.wavelengths = field.wavelengths;
    source.emissivity = field.emissivity;
    source.excitation_wavelengths = field.excitation_wavelengths;
    source.forward = field.sif_first_matrix;
    source.backward = field.sif_second_matrix;
    source.static_yield_override = field.static_yield_override;
    return source;
}

// The device copies of one new or changed field; `allocation` and `upload`
// number the commit's steps of each kind.
class FieldUpload {
public:
    // The step counters are references owned by the commit, so numbering runs on from one field to
    // the next. `check_` captures the residency by reference, which must therefore outlive this
    // object.
    FieldUpload(TurbidResidency& residency, ResidentFieldBuffers& entry, std::uint64_t& allocation,
                std::uint64_t& upload)
        : residency_(residency), entry_(entry), allocation_(allocation), upload_(upload),
          check_([&residency](const std::string& stage) { check_injected_commit_failure(residency, stage); }) {}

    // Fills `entry_`, which belongs to the commit's side table, so a throw at any step leaves the
    // live buffers untouched. The order matters: cells and bounds must be on the device before the
    // bins are assembled, and the bins before the spectra that take them as input.
    void run(TurbidField& field, std::int64_t instance_count) {
        const AssemblyInputs in = assembly_inputs(residency_, field);
        const std::vector<DeviceTurbidFieldCell> cells = pack_turbid_field_cells(field.cells);
        const std::vector<DeviceTurbidFieldBounds> bounds =
            pack_turbid_field_bounds(field.owner_bounds, field.owner_cell_offsets);
        const std::size_t n = field.cells.size();
        allocate(entry_.cells, checked_product(n, sizeof(DeviceTurbidFieldCell), "OptiX Turbid field"),
                 "persistent Turbid field cell allocation");
        allocate(entry_.bounds, bounds.size() * sizeof(DeviceTurbidFieldBounds),
                 "persistent Turbid field bounds allocation");
        // Allocated but not uploaded: the assembly kernel writes the bins.
        allocate(entry_.bins,
                 checked_product(n, kTurbidFieldBinCount * sizeof(DeviceTurbidFieldBin), "OptiX Turbid field"),
                 "persistent Turbid field bin allocation");
        copy(entry_.cells, cells.data(), "persistent Turbid field cell upload");
        copy(entry_.bounds, bounds.data(), "persistent Turbid field bounds upload");

        // The bins come from the resident samples and state values, on the device.
        check_("field_assembly");
        const auto* cell_records = static_cast<const DeviceTurbidFieldCell*>(entry_.cells.get());
        const auto* bound_records = static_cast<const DeviceTurbidFieldBounds*>(entry_.bounds.get());
        auto* bins = static_cast<DeviceTurbidFieldBin*>(entry_.bins.get());
        const std::uint32_t cell_count = kernel_count(n);
        // What the device build ran, reported with the field (the staged
        // record, so a failed commit reports nothing).
        TurbidFieldDeviceCounts counts;
        counts.host_plan_cell_count = n;
        assemble_turbid_field(in.samples, static_cast<const float*>(in.state->values.get()), in.owner_offsets,
                              cell_records, bound_records, bins, in.sample_count, in.owner_count, cell_count,
                              field.channels, &counts);

        // Starts from the bytes the field already accounts for and adds the map. With 1000
        // resident bytes and 10 instances the total is 1040, so a budget of 1039 is refused before
        // the map is allocated.
        std::uint64_t budget_used = field.resident_bytes;
        if (instance_count > 0) {
            const std::vector<std::int32_t> map =
                pack_turbid_field_instance_map(field, residency_.registry.relations, instance_count);
            budget_used = checked_sum(budget_used, 4 * static_cast<std::uint64_t>(instance_count));
            if (field.memory_budget < budget_used) throw std::invalid_argument(kBudgetError);
            allocate(entry_.instance_map, map.size() * sizeof(std::int32_t),
                     "persistent Turbid field instance-map allocation");
            copy(entry_.instance_map, map.data(), "persistent Turbid field instance-map upload");
        }

        if (field.source_kind != 0) {
            // One float per cell, bin and wavelength for each side. Two cells and 5 wavelengths
            // give 10 floats per bin index, or 40 bytes, and the budget test counts that twice,
            // for front and back.
            const std::uint64_t s = checked_product(checked_product(n, kTurbidFieldBinCount, "OptiX Turbid observation field"),
                                                    field.wavelengths.size(), "OptiX Turbid observation field");
            const std::uint64_t bytes = checked_product(s, sizeof(float), "OptiX Turbid observation field");
            if (field.memory_budget < checked_sum(budget_used, checked_sum(bytes, bytes)))
                throw std::invalid_argument(kBudgetError);
            allocate(entry_.front_source, bytes, "persistent Turbid front-source allocation");
            allocate(entry_.back_source, bytes, "persistent Turbid back-source allocation");
            // Assembled on the device from the resident values (and, for
            // fluorescence, the state's resident spectra), never uploaded.
            const ResidentStateBuffers& state = *in.state;
            // The band count is clamped at 0 before the unsigned cast, since -1 would otherwise
            // reach the kernel as 4294967295.
            assemble_turbid_observation_spectra(
                in.samples, static_cast<const float*>(state.values.get()),
                static_cast<const float*>(state.direct_spectrum.get()),
                static_cast<const float*>(state.diffuse_spectrum.get()),
                static_cast<std::uint32_t>(std::max<std::int32_t>(state.band_count, 0)), in.owner_offsets,
                cell_records, bound_records, bins, static_cast<float*>(entry_.front_source.get()),
                static_cast<float*>(entry_.back_source.get()), in.sample_count, in.owner_count, cell_count,
                observation_source(field), &counts);
            entry_.band_count = device_count(field.wavelengths.size());
        }
        // A negative instance count is recorded as 0, matching the branch above that makes no map
        // for it.
        entry_.instance_map_count = device_count(static_cast<std::size_t>(std::max<std::int64_t>(instance_count, 0)));
        entry_.owner_count = device_count(field.owners.size());
        entry_.cell_count = device_count(n);
        // The next commit compares this revision with the staged token to decide whether the
        // buffers can stay.
        entry_.field_revision = field.token.field_revision;
        entry_.domain_id = field.token.domain_id;
        entry_.state_id = field.token.state_token.state_id;
        // A host build (a state with host values) planned and summed the
        // values itself and reports none.
        if (field.topology_source != "native.host") field.device_counts = counts;
        residency_.field_counters.device_assembly_count += 1;
    }

private:
    // Steps are numbered from 1, and the injected failure comes before the allocation, so a
    // failing step leaves its buffer unallocated and uncounted. The counter is the live
    // residency's and keeps its increments even if the commit fails later.
    void allocate(DeviceBuffer& buffer, std::size_t bytes, const char* label) {
        check_injected_field_item_failure(check_, "allocation", ++allocation_);
        buffer = DeviceBuffer::allocate(bytes, label);
        residency_.field_counters.allocation_count += 1;
    }
    // The length comes from the buffer, so `host` must hold at least as many bytes as were
    // allocated for it.
    void copy(DeviceBuffer& buffer, const void* host, const char* label) {
        check_injected_field_item_failure(check_, "upload", ++upload_);
        platform::copy_host_to_device(buffer.get(), host, buffer.bytes(), label);
        residency_.field_counters.upload_count += 1;
    }

    TurbidResidency& residency_;
    ResidentFieldBuffers& entry_;
    std::uint64_t& allocation_;
    std::uint64_t& upload_;
    TurbidFailureCheck check_;
};

}  // namespace

// On success `staged` ends up holding the previous registry. On a throw the residency keeps its
// registry and buffer table, though its allocation, upload and assembly counters may have
// advanced.
void commit_turbid_field(TurbidResidency& residency, TurbidFieldRegistry& staged, std::int64_t instance_count) {
    const std::vector<std::uint64_t> ids = collect_turbid_field_ids(staged);
    std::unordered_map<std::uint64_t, ResidentFieldBuffers> made;
    std::unordered_map<std::uint64_t, ResidentFieldBuffers> table;
    try {
        std::uint64_t allocation = 0, upload = 0;
        for (std::uint64_t id : ids) {
            (void)find_turbid_field(staged, staged.fields.at(id).token, residency.registry, residency.states);
            TurbidField& field = staged.fields.at(id);
            const auto live = residency.field_buffers.find(id);
            // An equal revision keeps the whole live entry: live 3 against staged 3 is skipped,
            // staged 4 is rebuilt.
            if (live != residency.field_buffers.end() && live->second.field_revision == field.token.field_revision)
                continue;
            if (residency.domains.count(field.token.domain_id) == 0 ||
                residency.state_buffers.count(field.token.state_token.state_id) == 0)
                throw std::runtime_error(
                    "TurbidField requires resident OptiX domain/state buffers. No fallback was performed.");
            if (made.count(id) != 0) throw std::invalid_argument("duplicate TurbidField in atomic commit");
            // `made[id]` creates the entry before the upload starts, so buffers of a half-finished
            // field are already in `made` when the handler counts them.
            FieldUpload(residency, made[id], allocation, upload).run(field, instance_count);
        }
        // Each id needs either a new or a live entry. This is checked here because filling the
        // table comes after the point where throwing is still allowed.
        for (std::uint64_t id : ids) {
            if (made.count(id) == 0 && residency.field_buffers.count(id) == 0)
                throw std::logic_error("TurbidField buffer table lost an unchanged field");
        }
        // The table's nodes are created now, as that can run out of memory; later they only need
        // filling.
        table = resident_detail::table_nodes<ResidentFieldBuffers>(ids);
        check_injected_commit_failure(residency, "field_table_stage");
        check_injected_commit_failure(residency, "field_table_replace");
        check_injected_commit_failure(residency, "field_removal");
    } catch (...) {
        // Buffers made so far are counted as freed, and are released when `made` is destroyed
        // during the rethrow.
        residency.field_counters.free_count += resident_detail::held(made, true);
        throw;
    }

    // Nothing below can fail. Generations in ascending id order.
    TurbidFieldCounters& counters = residency.field_counters;
    // With `generation_count` at 7 and new fields 2 and 5, they get generations 8 and 9; unchanged
    // fields in between use up no number.
    std::uint64_t j = 0;
    for (std::uint64_t id : ids) {
        const auto fresh = made.find(id);
        if (fresh != made.end()) fresh->second.buffer_generation_id = counters.generation_count + ++j;
    }
    // Must precede the swaps, because unchanged fields take their buffers from the live table.
    resident_detail::fill_table(table, made, residency.field_buffers);
    std::swap(residency.fields, staged);
    std::swap(residency.field_buffers, table);
    // What the new table no longer holds: dropped fields and replaced
    // buffers, freed when `table` goes.
    counters.free_count += resident_detail::held(table, true);
    counters.generation_count += made.size();
    counters.commit_count += 1;
}

// The owner is chosen on the host, the cell and bin are read on the device. The lookup is counted
// only once it has returned, so a refused token, selector or normal leaves the counter alone.
TurbidFieldLookup lookup_resident_turbid_field(TurbidResidency& residency, const TurbidFieldToken& token,
                                               const float position[3], const float normal[3],
                                               TurbidFieldChannel channel, const TurbidFieldSelector* selector) {
    const TurbidField& field = find_resident_turbid_field(residency, token);
    const std::uint32_t owner = select_turbid_field_owner(field, residency.registry, position, selector);
    const auto& entry = resident_turbid_field_entry(residency, field);
    (void)turbid_orientation_bin(normal);  // a zero normal is refused as on the host
    const TurbidFieldLookup r = lookup_turbid_field_device(
        static_cast<const DeviceTurbidFieldCell*>(entry.cells.get()),
        static_cast<const DeviceTurbidFieldBounds*>(entry.bounds.get()),
        static_cast<const DeviceTurbidFieldBin*>(entry.bins.get()), static_cast<std::uint32_t>(entry.owner_count),
        static_cast<std::uint32_t>(entry.cell_count), owner, position, normal, channel);
    residency.field_counters.device_lookup_count += 1;
    return r;
}

// Reads through a const residency, so unlike a lookup it does not advance a field counter here.
TurbidFieldSources download_turbid_field_sources(const TurbidResidency& residency, const TurbidFieldToken& token) {
    return download_resident_turbid_field_sources(residency, token);
}

double download_turbid_field_integrated_source(const TurbidResidency& residency, const TurbidFieldToken& token) {
    return download_resident_turbid_field_integrated_source(residency, token);
}

TurbidFieldResidencySummary turbid_field_residency_summary(const TurbidResidency& residency) {
    return resident_turbid_field_summary(residency);
}

}  // namespace vorn::optix
