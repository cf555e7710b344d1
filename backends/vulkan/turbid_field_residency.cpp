/*
 * Makes a staged set of fields resident in device buffers, or leaves the live set as it was.
 * commit_turbid_field first plans each field whose revision differs from the live table, then
 * builds the planned ones through FieldUpload, and last swaps in the new registry and buffer
 * table. Building a field means making buffers of the planned capacity, running the assembly on
 * the device from the resident domain and state, and putting the returned cells and offsets into
 * the staged host field. Spectral sources come after the assembly because they read its cells,
 * bounds and bins. Domain and state buffers must therefore be resident before the call.
 */
#include "backends/vulkan/turbid_field_residency.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/turbid_field_assembly.h"
#include "core/turbid/commit_labels.h"
#include "core/turbid/field_build.h"
#include "core/turbid/field_capacity.h"

namespace vorn::vulkan {

namespace {

using FieldEntry = ResidentTurbidFieldBuffers<VulkanTurbidDevice::Buffer>;

// Device record of one owner's cell range: first cell, cells reserved,
// cells used, and a word the host does not read.
struct DeviceTurbidFieldOwnerRange {
    std::uint32_t first_cell, reserved, used, spare;
};
// The owner table is sized and zeroed on the host by this size, so padding or a new member would
// shift the record of each later owner.
static_assert(sizeof(DeviceTurbidFieldOwnerRange) == 16, "DeviceTurbidFieldOwnerRange layout");

// The entry's counts are signed 32-bit: 2147483647 passes, while 2147483648 throws instead of
// turning negative.
std::int32_t device_count(std::uint64_t n) {
    if (n > 0x7FFFFFFFull) throw std::logic_error("resident Vulkan Turbid field count exceeds int32");
    return static_cast<std::int32_t>(n);
}

// What one changed field needs, planned before anything is made.
struct FieldPlan {
    // Points into the staged registry and owns nothing. FieldUpload::run writes through it, so the
    // registry must keep its fields in place until the last plan has run.
    TurbidField* field = nullptr;
    // Sizes the buffers. The number of cells in use is known only after the assembly.
    TurbidFieldCapacity capacity;
    std::uint64_t bands = 0;  // 0 without a spectral source
    // The capacity was cut to what the device binds, below what the budget holds.
    bool device_limited = false;
};

// Plans the field's capacity and checks every buffer it will make against
// what the device can bind.
FieldPlan plan_field(const VulkanTurbidResidency& r, TurbidField& field, std::int64_t instance_count) {
    // Later lookups with at(), here and in FieldUpload::run, rely on this check. It also comes
    // before any buffer is made.
    if (r.domains.count(field.token.domain_id) == 0 || r.state_buffers.count(field.token.state_token.state_id) == 0)
        throw std::runtime_error("TurbidField requires resident Vulkan domain/state buffers. No fallback was performed.");
    // Only a build that left the topology to the device is assembled here.
    if (field.device_topology_pending == 0)
        throw std::logic_error("device topology cannot replace an authoritative host field");
    const TurbidDomain& domain = find_turbid_domain(r.registry, field.token.domain_id);
    FieldPlan plan;
    plan.field = &field;
    // The source kind decides, not the wavelength list: a field of kind 0 that still lists
    // wavelengths gets no source buffers.
    plan.bands = field.source_kind != 0 ? field.wavelengths.size() : 0;
    // A negative count becomes zero before the cast, since -1 as an unsigned 64-bit value would be
    // a huge number of instances.
    const std::uint64_t instances = static_cast<std::uint64_t>(instance_count > 0 ? instance_count : 0);
    plan.capacity = plan_turbid_field_capacity(field.memory_budget, field.owners.size(),
                                               domain.sample_pool.samples.size(), instances, plan.bands,
                                               field.source_kind != 0, "Vulkan");
    // A capacity that the budget allows but whose bins (or spectra) one
    // descriptor cannot reach is cut to what the device binds: a larger
    // budget must not refuse a tree that a smaller one builds. A tree past
    // the cut is refused by the assembly, naming the device's limit.
    const std::uint64_t range = r.device.context->limits.max_storage_buffer_range;
    const std::uint64_t band_bytes = kTurbidFieldBinCount * sizeof(float);  // a cell's spectrum of one band
    // Cells one descriptor can reach: the range divided by the larger of a cell's bins and its
    // spectrum over all bands. Say the range is 1000000 bytes, the bins take 200 bytes a cell and
    // one band takes 40: with 10 bands the divisor is max(200, 400) = 400, which gives 2500 cells.
    // The first test yields 0 when not even one cell's spectrum fits, and it also keeps band_bytes
    // * bands from overflowing. Without bands the bin size alone is the divisor, so it is never
    // zero.
    const std::uint64_t bindable =
        plan.bands > range / band_bytes
            ? 0
            : range / std::max<std::uint64_t>(kTurbidFieldBinCount * sizeof(DeviceTurbidFieldBin),
                                              band_bytes * plan.bands);
    // The cut is made only if one cell for each owner still fits. Otherwise the capacity stays as
    // planned, and its excess is left to the binding checks below. Cell records play no part in
    // the cut and have a check of their own.
    if (plan.capacity.cell_capacity > bindable && bindable >= field.owners.size()) {
        plan.capacity.cell_capacity = bindable;
        // Tells FieldUpload::assemble which limit to name when the tree does not fit.
        plan.device_limited = true;
    }
    // Only this kind needs both spectra. For other kinds, FieldUpload::run binds the state's
    // values where a spectrum is absent.
    if (field.source_kind == static_cast<std::uint8_t>(TurbidFieldSourceKind::sif)) {
        const auto& state = r.state_buffers.at(field.token.state_token.state_id);
        if (!state.direct_spectrum || !state.diffuse_spectrum)
            throw std::runtime_error(
                "Resident Vulkan SIF field requires radiation buffers. No fallback was performed.");
        // The excitation bands read the spectra's bands: no more, no fewer.
        if (static_cast<std::uint64_t>(state.band_count) != field.excitation_wavelengths.size())
            throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
    }
    // Read after the cut, so the checks below measure the sizes that will really be allocated.
    const std::uint64_t c = plan.capacity.cell_capacity;
    r.device.check_binding(c * sizeof(DeviceTurbidFieldCell), "persistent Turbid field cell buffer");
    r.device.check_binding(field.owners.size() * sizeof(DeviceTurbidFieldBounds),
                           "persistent Turbid field bounds buffer");
    r.device.check_binding(c * kTurbidFieldBinCount * sizeof(DeviceTurbidFieldBin),
                           "persistent Turbid field bin buffer");
    // One check covers both source buffers, because front and back are allocated with the same
    // size.
    if (plan.bands != 0) {
        const std::uint64_t n = checked_extent_product({c, kTurbidFieldBinCount, plan.bands},
                                                       "Vulkan Turbid observation field");
        r.device.check_binding(checked_extent_product({n, sizeof(float)}, "Vulkan Turbid observation field"),
                               "persistent Turbid field source buffer");
    }
    // Without instances this asks about zero bytes, and FieldUpload::run then makes no map.
    r.device.check_binding(instances * sizeof(std::int32_t), "persistent Turbid field instance map");
    return plan;
}

// The device's octree in the staged field, with the summary values the host
// derives from its cells and bins: the device build is its topology now.
void install_device_field_topology(TurbidField& field, const TurbidFieldAssembly& a, std::uint64_t resident_bytes,
                                   std::uint64_t minimum_resident_bytes) {
    // No host plan was made: the count of its cells stays 0.
    field.device_counts.host_plan_cell_count = 0;
    // plan_field refuses a field whose mark is 0, so this field cannot go through device assembly
    // again until a new build sets the mark.
    field.device_topology_pending = 0;
    field.cells = a.cells;
    field.owner_cell_offsets = a.owner_cell_offsets;
    field.resident_bytes = resident_bytes;
    field.minimum_resident_bytes = minimum_resident_bytes;
    // These values are reset before the summary runs, so that nothing from an earlier build is
    // left where the summary does not write.
    field.max_leaf_samples = 0;
    field.ancestor_fallback_count = 0;
    for (int k = 0; k < 3; ++k) {
        field.fallback_probe_position[k] = 0.0f;
        // Only the last axis gets 1, so the normal is the unit vector (0, 0, 1) and not a zero
        // vector.
        field.fallback_probe_normal[k] = k == 2 ? 1.0f : 0.0f;
    }
    // Must follow the assignment of field.cells, which the callback reads. A bin counts as filled
    // when its weight is above zero.
    summarise_turbid_field_leaves(
        field, [&field](std::size_t c, int b) { return field.cells[c].bins[static_cast<std::size_t>(b)].weight > 0; },
        true);
    // The sources live in the device buffers, read back where reported.
    field.spectral_source_front.clear();
    field.spectral_source_back.clear();
    // With a source kind other than 0, the empty host vectors mean that the spectra are on the
    // device. With kind 0 there is no source at all.
    field.device_spectral_source_required = field.source_kind != 0;
    field.topology_source = "vulkan.slang.device";
    // Key generation, sort and split are set to one for a device build, whatever the size of the
    // tree. The invocation counts below come from the assembly itself.
    field.device_counts.key_generation_count = 1;
    field.device_counts.sort_count = 1;
    field.device_counts.split_count = 1;
    field.device_counts.classify_invocation_count = a.classify_invocation_count;
    field.device_counts.scan_invocation_count = a.scan_invocation_count;
    field.device_counts.fill_invocation_count = a.fill_invocation_count;
}

// The device copies of one planned field; `allocation` and `upload` number
// the commit's steps of each kind.
class FieldUpload {
public:
    // The step numbers are references to the caller's counters, so they run on from field to
    // field. A first field with neither source nor instances takes allocations 1 to 3 and uploads
    // 1 and 2, and the next field starts at allocation 4 and upload 3.
    FieldUpload(VulkanTurbidResidency& r, const TurbidFieldShaders& shaders, FieldEntry& entry,
                std::uint64_t& allocation, std::uint64_t& upload)
        : r_(r), shaders_(shaders), entry_(entry), allocation_(allocation), upload_(upload),
          check_([&r](const std::string& stage) { check_injected_commit_failure(r, stage); }) {}

    // Builds one planned field straight into entry_. If a step throws, the buffers made so far
    // stay in that entry, where the handler in commit_turbid_field counts them.
    void run(const FieldPlan& plan, std::int64_t instance_count) {
        TurbidField& field = *plan.field;
        const std::uint64_t c = plan.capacity.cell_capacity;
        const std::size_t owners = field.owners.size();
        // Sized by the planned capacity, since the tree that will fill the buffer does not exist
        // yet.
        allocate(entry_.cells, c * sizeof(DeviceTurbidFieldCell), "persistent Turbid field cell allocation");
        allocate(entry_.bounds, owners * sizeof(DeviceTurbidFieldBounds), "persistent Turbid field bounds allocation");
        allocate(entry_.bins, c * kTurbidFieldBinCount * sizeof(DeviceTurbidFieldBin),
                 "persistent Turbid field bin allocation");
        // Scratch of the assembly: neither counted nor kept.
        VulkanTurbidDevice::Buffer owner_table =
            r_.device.allocate(owners * sizeof(DeviceTurbidFieldOwnerRange), "Turbid field owner table");
        // The cell offsets packed here are the ones the staged field came with. The records are
        // packed and written again after the assembly, with the offsets it returns.
        const std::vector<DeviceTurbidFieldBounds> bounds =
            pack_turbid_field_bounds(field.owner_bounds, field.owner_cell_offsets);
        copy(entry_.bounds, bounds.data(), bounds.size() * sizeof(DeviceTurbidFieldBounds),
             "persistent Turbid field bounds upload");
        // Vulkan does not define the contents of fresh memory, so the table is zeroed before the
        // shader is given it.
        const std::vector<DeviceTurbidFieldOwnerRange> zeros(owners, DeviceTurbidFieldOwnerRange{});
        copy(owner_table, zeros.data(), zeros.size() * sizeof(DeviceTurbidFieldOwnerRange),
             "Turbid field owner table upload");

        // This stage has the same name for each field, unlike the numbered steps, and comes after
        // the field's first uploads but before any device work.
        check_("field_assembly");
        const TurbidDomain& domain = find_turbid_domain(r_.registry, field.token.domain_id);
        const TurbidSamplePool& pool = domain.sample_pool;
        // plan_field has already found both ids, and the commit changes neither of these tables,
        // so the lookups succeed.
        const auto& resident = r_.domains.at(field.token.domain_id);
        const auto& state = r_.state_buffers.at(field.token.state_token.state_id);
        // The size of the returned cell list is the number of cells in use. The source shader and
        // the entry's count take that number, while buffer sizes keep following the capacity c.
        const TurbidFieldAssembly assembly = assemble(plan, *resident.samples, *state.values, *resident.owner_offsets,
                                                      owner_table, pool.owner_offsets,
                                                      static_cast<std::uint32_t>(pool.samples.size()),
                                                      domain.descriptor.view().sampling.max_samples_per_leaf_cell);
        // The owners' cell ranges as the lookups and images read them.
        const std::vector<DeviceTurbidFieldBounds> placed =
            pack_turbid_field_bounds(field.owner_bounds, assembly.owner_cell_offsets);
        // Goes to the buffer directly instead of through copy(), so it takes no upload number and
        // is not counted in upload_count.
        entry_.bounds->upload(placed.data(), placed.size() * sizeof(DeviceTurbidFieldBounds));

        if (plan.bands != 0) {
            const std::uint64_t n = checked_extent_product({c, kTurbidFieldBinCount, plan.bands},
                                                           "Vulkan Turbid observation field");
            // Holds one float for each cell, bin and band of the capacity: 100 cells and 3 bands
            // make 300 floats for each bin of a cell.
            allocate(entry_.front_source, n * sizeof(float), "persistent Turbid front-source allocation");
            allocate(entry_.back_source, n * sizeof(float), "persistent Turbid back-source allocation");
            // A state without spectra (not a fluorescence source) binds its values in their place.
            const Buffer& direct = state.direct_spectrum ? *state.direct_spectrum : *state.values;
            // plan_field refused a sif field that lacks either spectrum, so the values are bound
            // here only for the other source kinds.
            const Buffer& diffuse = state.diffuse_spectrum ? *state.diffuse_spectrum : *state.values;
            // Has to wait for the placed bounds above, which it is given together with the cells
            // and bins that the assembly wrote.
            assemble_turbid_observation_source(
                *r_.device.context, shaders_.observation,
                {*resident.samples, *state.values, direct, diffuse, *resident.owner_offsets, *entry_.cells,
                 *entry_.bounds, *entry_.bins, *entry_.front_source, *entry_.back_source,
                 static_cast<std::uint32_t>(pool.samples.size()),
                 static_cast<std::uint32_t>(assembly.cells.size()), field.source_kind, field.wavelengths,
                 field.emissivity, field.excitation_wavelengths, field.sif_first_matrix, field.sif_second_matrix,
                 field.static_yield_override});
            // collect_turbid_observation_fields compares this count with the sensor's bands, so it
            // is set once both sources are built.
            entry_.band_count = device_count(plan.bands);
        }

        // With no instances the map handle stays null, and collect_turbid_observation_fields
        // refuses such an entry if its source kind is asked for.
        if (instance_count > 0) {
            const std::vector<std::int32_t> map =
                pack_turbid_field_instance_map(field, r_.registry.relations, instance_count);
            allocate(entry_.instance_map, map.size() * sizeof(std::int32_t),
                     "persistent Turbid field instance-map allocation");
            copy(entry_.instance_map, map.data(), map.size() * sizeof(std::int32_t),
                 "persistent Turbid field instance-map upload");
        }

        // The field reports what its device buffers take of its budget.
        const std::uint64_t resident_bytes = turbid_field_capacity_bytes(plan.capacity, c);
        // Measured on the full capacity and not on the cells in use, because the buffers keep
        // their planned size. A field that takes its budget to the last byte still passes.
        if (field.memory_budget < resident_bytes)
            throw std::invalid_argument("Vulkan Turbid field resident buffers exceed the hard budget");
        // The staged field is first changed here, once its buffers exist and the budget holds.
        // Both byte counts use the same formula: with 1000 cells planned and 300 in use, the
        // resident bytes cover 1000 and the minimum covers 300.
        install_device_field_topology(field, assembly, resident_bytes,
                                      turbid_field_capacity_bytes(plan.capacity, assembly.cells.size()));
        entry_.instance_map_count = device_count(static_cast<std::uint64_t>(instance_count > 0 ? instance_count : 0));
        entry_.owner_count = device_count(owners);
        // The cells in use, not the capacity. record_observation_merge copies this many cells from
        // the start of each buffer.
        entry_.cell_count = device_count(assembly.cells.size());
        // The next commit compares this revision with the staged token to decide whether the field
        // keeps its buffers.
        entry_.field_revision = field.token.field_revision;
        entry_.domain_id = field.token.domain_id;
        entry_.state_id = field.token.state_token.state_id;
        // Counted only when the whole field is done, whereas allocations and uploads are counted
        // one by one and stay counted after a failure.
        r_.field_counters.device_assembly_count += 1;
    }

private:
    TurbidFieldAssembly assemble(const FieldPlan& plan, const Buffer& samples, const Buffer& state,
                                 const Buffer& owner_offsets, const VulkanTurbidDevice::Buffer& owner_table,
                                 const std::vector<std::uint64_t>& sample_offsets, std::uint32_t sample_count,
                                 std::uint64_t leaf_cap) {
        const TurbidField& field = *plan.field;
        const std::uint64_t c = plan.capacity.cell_capacity;
        try {
            return assemble_turbid_field(
                *r_.device.context, shaders_.assemble,
                {samples, state, owner_offsets, *entry_.cells, *entry_.bounds, *entry_.bins, *owner_table,
                 sample_offsets, sample_count, static_cast<std::uint32_t>(field.owners.size()),
                 static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(leaf_cap),
                 {field.channels.source, field.channels.direct, field.channels.diffuse}});
        } catch (const TurbidFieldCapacityExceeded& e) {
            // Without a device cut the budget set the capacity, so the exception passes on
            // unchanged. With one, say 5000 cells cut to 2000 and a tree of 3000, a larger budget
            // would not help, so the message names the device's limit instead.
            if (!plan.device_limited) throw;
            throw std::length_error("Vulkan Turbid field topology of " + std::to_string(e.cells) +
                                    " cells is larger than the " + std::to_string(c) +
                                    " cells whose buffers the device's maxStorageBufferRange of " +
                                    std::to_string(r_.device.context->limits.max_storage_buffer_range) +
                                    " bytes binds");
        }
    }

    // The injected failure is checked before the buffer is made, so a failure at step n leaves n -
    // 1 numbered allocations behind. allocation_count is not rolled back; the commit's handler
    // adds to free_count instead.
    void allocate(VulkanTurbidDevice::Buffer& buffer, std::uint64_t bytes, const char* what) {
        check_injected_field_item_failure(check_, "allocation", ++allocation_);
        buffer = r_.device.allocate(static_cast<std::size_t>(bytes), what);
        r_.field_counters.allocation_count += 1;
    }
    // The buffer must have been allocated already. An upload that throws keeps its step number but
    // is not counted.
    void copy(VulkanTurbidDevice::Buffer& buffer, const void* host, std::size_t bytes, const char* what) {
        check_injected_field_item_failure(check_, "upload", ++upload_);
        r_.device.upload(buffer, host, bytes, what);
        r_.field_counters.upload_count += 1;
    }

    VulkanTurbidResidency& r_;
    const TurbidFieldShaders& shaders_;
    FieldEntry& entry_;
    std::uint64_t& allocation_;
    std::uint64_t& upload_;
    TurbidFailureCheck check_;
};

}  // namespace

// Works in three phases: plan everything, build into private maps, then swap. After a success
// `staged` holds the registry that was live before the call.
void commit_turbid_field(VulkanTurbidResidency& r, TurbidFieldRegistry& staged, std::int64_t instance_count,
                         const TurbidFieldShaders& shaders) {
    using namespace resident_detail;
    const std::vector<std::uint64_t> ids = collect_turbid_field_ids(staged);
    // Every changed field is planned, and refused, before the first buffer
    // is made.
    std::vector<FieldPlan> plans;
    for (std::uint64_t id : ids) {
        TurbidField& field = find_turbid_field_by_id(staged, id);
        // Called for its check only, and the result is dropped: a token that no longer matches the
        // registry or the states is refused here, before any buffer exists.
        find_turbid_field(staged, field.token, r.registry, r.states);
        const auto live = r.field_buffers.find(id);
        // Live revision 4 against staged revision 4 keeps the buffers; against 5 the field is
        // planned anew. A changed instance count alone does not count as a change, so a kept map
        // can be shorter than the scene.
        if (live != r.field_buffers.end() && live->second.field_revision == field.token.field_revision) continue;
        plans.push_back(plan_field(r, field, instance_count));
    }

    // Both maps are declared outside the try block, so that the handler can count what was made
    // and the code after it can install it.
    std::unordered_map<std::uint64_t, FieldEntry> made;
    std::unordered_map<std::uint64_t, FieldEntry> table;
    try {
        std::uint64_t allocation = 0, upload = 0;
        for (const FieldPlan& plan : plans) {
            const std::uint64_t id = plan.field->token.field_id;
            // Must come before made[id] below, which would hand a second field with the same id
            // the entry already filled by the first.
            if (made.count(id) != 0) throw std::invalid_argument("duplicate TurbidField in atomic commit");
            // made[id] inserts an empty entry first and run() fills it in place, so the handler
            // sees the buffers of a half-built field too.
            FieldUpload(r, shaders, made[id], allocation, upload).run(plan, instance_count);
        }
        // Each id needs an entry to fill the new table from, either new or live. This is settled
        // here because fill_table runs where an error can no longer be undone.
        for (std::uint64_t id : ids) {
            if (made.count(id) == 0 && r.field_buffers.count(id) == 0)
                throw std::logic_error("TurbidField buffer table lost an unchanged field");
        }
        // The new table's nodes are made while a failed allocation can still be caught, which
        // leaves fill_table only the filling.
        table = table_nodes<FieldEntry>(ids);
        // All three stages are checked before the live tables are touched, even the removal, whose
        // effect comes only with the swap.
        check_injected_commit_failure(r, "field_table_stage");
        check_injected_commit_failure(r, "field_table_replace");
        check_injected_commit_failure(r, "field_removal");
    } catch (...) {
        // Only the count is kept here. The buffers themselves go when `made` is destroyed as the
        // exception leaves the function.
        r.field_counters.free_count += held(made, true);
        throw;
    }

    // Nothing below can fail. Generations in ascending id order.
    TurbidFieldCounters& counters = r.field_counters;
    std::uint64_t j = 0;
    for (std::uint64_t id : ids) {
        const auto fresh = made.find(id);
        // With generation_count at 10 and new fields 3 and 7, the fields get 11 and 12, and the
        // counter moves to 12 below. Unchanged fields use up no number.
        if (fresh != made.end()) fresh->second.buffer_generation_id = counters.generation_count + ++j;
    }
    // New entries come from `made` and unchanged ones from the live table. What stays behind in
    // the live table reaches `table` through the swap and is counted as freed.
    fill_table(table, made, r.field_buffers);
    std::swap(r.fields, staged);
    std::swap(r.field_buffers, table);
    // What the new table no longer holds: dropped fields and replaced
    // buffers, freed when `table` goes.
    counters.free_count += held(table, true);
    // Reads the size after fill_table, which may take the buffers out of `made` but must leave its
    // entries there.
    counters.generation_count += made.size();
    counters.commit_count += 1;
}

}  // namespace vorn::vulkan
