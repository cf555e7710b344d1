#include "backends/vulkan/turbid_field_residency.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/turbid/commit_labels.h"
#include "core/turbid/field_capacity.h"

namespace vorn::vulkan {

namespace {

using FieldEntry = ResidentTurbidFieldBuffers<VulkanTurbidDevice::Buffer>;

// Device record of one owner's cell range: first cell, cells reserved,
// cells used, and a word the host does not read.
struct DeviceTurbidFieldOwnerRange {
    std::uint32_t first_cell, reserved, used, spare;
};
static_assert(sizeof(DeviceTurbidFieldOwnerRange) == 16, "DeviceTurbidFieldOwnerRange layout");

std::int32_t device_count(std::uint64_t n) {
    if (n > 0x7FFFFFFFull) throw std::logic_error("resident Vulkan Turbid field count exceeds int32");
    return static_cast<std::int32_t>(n);
}

// What one changed field needs, planned before anything is made.
struct FieldPlan {
    TurbidField* field = nullptr;
    TurbidFieldCapacity capacity;
    std::uint64_t cells = 0;  // produced by the assembly
    std::uint64_t bands = 0;  // 0 without a spectral source
};

// Plans the field's capacity and checks every buffer it will make against
// what the device can bind.
FieldPlan plan_field(const VulkanTurbidResidency& r, TurbidField& field, std::int64_t instance_count) {
    if (r.domains.count(field.token.domain_id) == 0 || r.state_buffers.count(field.token.state_token.state_id) == 0)
        throw std::runtime_error("TurbidField requires resident Vulkan domain/state buffers. No fallback was performed.");
    const TurbidDomain& domain = find_turbid_domain(r.registry, field.token.domain_id);
    // The bins and sources are the core's host assembly: a field whose
    // state values live only on a device has none to copy.
    if (field.topology_source != "native.host" || field.device_spectral_source_required)
        throw std::runtime_error(
            "Vulkan Turbid field assembly requires the state's host values. No fallback was performed.");
    FieldPlan plan;
    plan.field = &field;
    plan.bands = field.source_kind != 0 ? field.wavelengths.size() : 0;
    const std::uint64_t instances = static_cast<std::uint64_t>(instance_count > 0 ? instance_count : 0);
    plan.capacity = plan_turbid_field_capacity(field.memory_budget, field.owners.size(),
                                               domain.sample_pool.samples.size(), instances, plan.bands,
                                               field.source_kind != 0, "Vulkan");
    plan.cells = field.cells.size();
    if (plan.cells > plan.capacity.cell_capacity)
        throw std::invalid_argument("Vulkan Turbid field hard budget cannot hold adaptive topology");
    if (field.source_kind == static_cast<std::uint8_t>(TurbidFieldSourceKind::sif)) {
        const auto& state = r.state_buffers.at(field.token.state_token.state_id);
        if (!state.direct_spectrum || !state.diffuse_spectrum)
            throw std::runtime_error(
                "Resident Vulkan SIF field requires radiation buffers. No fallback was performed.");
    }
    const std::uint64_t c = plan.capacity.cell_capacity;
    r.device.check_binding(c * sizeof(DeviceTurbidFieldCell), "persistent Turbid field cell buffer");
    r.device.check_binding(field.owners.size() * sizeof(DeviceTurbidFieldBounds),
                           "persistent Turbid field bounds buffer");
    r.device.check_binding(c * kTurbidFieldBinCount * sizeof(DeviceTurbidFieldBin),
                           "persistent Turbid field bin buffer");
    if (plan.bands != 0) {
        const std::uint64_t n = checked_extent_product({c, kTurbidFieldBinCount, plan.bands},
                                                       "Vulkan Turbid observation field");
        r.device.check_binding(checked_extent_product({n, sizeof(float)}, "Vulkan Turbid observation field"),
                               "persistent Turbid field source buffer");
    }
    r.device.check_binding(instances * sizeof(std::int32_t), "persistent Turbid field instance map");
    return plan;
}

// The device copies of one planned field; `allocation` and `upload` number
// the commit's steps of each kind.
class FieldUpload {
public:
    FieldUpload(VulkanTurbidResidency& r, FieldEntry& entry, std::uint64_t& allocation, std::uint64_t& upload)
        : r_(r), entry_(entry), allocation_(allocation), upload_(upload),
          check_([&r](const std::string& stage) { check_injected_commit_failure(r, stage); }) {}

    void run(const FieldPlan& plan, std::int64_t instance_count) {
        TurbidField& field = *plan.field;
        const std::uint64_t c = plan.capacity.cell_capacity;
        const std::size_t owners = field.owners.size();
        allocate(entry_.cells, c * sizeof(DeviceTurbidFieldCell), "persistent Turbid field cell allocation");
        allocate(entry_.bounds, owners * sizeof(DeviceTurbidFieldBounds), "persistent Turbid field bounds allocation");
        allocate(entry_.bins, c * kTurbidFieldBinCount * sizeof(DeviceTurbidFieldBin),
                 "persistent Turbid field bin allocation");
        // Scratch of the assembly: neither counted nor kept.
        VulkanTurbidDevice::Buffer owner_table =
            r_.device.allocate(owners * sizeof(DeviceTurbidFieldOwnerRange), "Turbid field owner table");
        const std::vector<DeviceTurbidFieldBounds> bounds =
            pack_turbid_field_bounds(field.owner_bounds, field.owner_cell_offsets);
        copy(entry_.bounds, bounds.data(), bounds.size() * sizeof(DeviceTurbidFieldBounds),
             "persistent Turbid field bounds upload");
        const std::vector<DeviceTurbidFieldOwnerRange> zeros(owners, DeviceTurbidFieldOwnerRange{});
        copy(owner_table, zeros.data(), zeros.size() * sizeof(DeviceTurbidFieldOwnerRange),
             "Turbid field owner table upload");

        check_("field_assembly");
        // Each owner's cells consecutive from its root, as the host plan
        // ordered them.
        std::vector<DeviceTurbidFieldOwnerRange> ranges(owners, DeviceTurbidFieldOwnerRange{});
        for (std::size_t o = 0; o < owners; ++o) {
            const std::uint64_t first = field.owner_cell_offsets.at(o), end = field.owner_cell_offsets.at(o + 1);
            ranges[o] = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end - first),
                         static_cast<std::uint32_t>(end - first), 0};
        }
        owner_table->upload(ranges.data(), ranges.size() * sizeof(DeviceTurbidFieldOwnerRange));
        const std::vector<DeviceTurbidFieldCell> cells = pack_turbid_field_cells(field.cells);
        const std::vector<DeviceTurbidFieldBin> bins = pack_turbid_field_bins(field.cells);
        entry_.cells->upload(cells.data(), cells.size() * sizeof(DeviceTurbidFieldCell));
        entry_.bins->upload(bins.data(), bins.size() * sizeof(DeviceTurbidFieldBin));

        if (plan.bands != 0) {
            const std::uint64_t n = checked_extent_product({c, kTurbidFieldBinCount, plan.bands},
                                                           "Vulkan Turbid observation field");
            allocate(entry_.front_source, n * sizeof(float), "persistent Turbid front-source allocation");
            allocate(entry_.back_source, n * sizeof(float), "persistent Turbid back-source allocation");
            const std::size_t used = plan.cells * kTurbidFieldBinCount * plan.bands;
            if (field.spectral_source_front.size() != used || field.spectral_source_back.size() != used)
                throw std::logic_error("Turbid field spectral source does not match its cells and bands");
            entry_.front_source->upload(field.spectral_source_front.data(), used * sizeof(float));
            entry_.back_source->upload(field.spectral_source_back.data(), used * sizeof(float));
            entry_.band_count = device_count(plan.bands);
        }

        if (instance_count > 0) {
            const std::vector<std::int32_t> map =
                pack_turbid_field_instance_map(field, r_.registry.relations, instance_count);
            allocate(entry_.instance_map, map.size() * sizeof(std::int32_t),
                     "persistent Turbid field instance-map allocation");
            copy(entry_.instance_map, map.data(), map.size() * sizeof(std::int32_t),
                 "persistent Turbid field instance-map upload");
        }

        // The field reports what its device buffers take of its budget.
        field.resident_bytes = turbid_field_capacity_bytes(plan.capacity, c);
        field.minimum_resident_bytes = turbid_field_capacity_bytes(plan.capacity, plan.cells);
        if (field.memory_budget < field.resident_bytes)
            throw std::invalid_argument("Vulkan Turbid field resident buffers exceed the hard budget");
        entry_.instance_map_count = device_count(static_cast<std::uint64_t>(instance_count > 0 ? instance_count : 0));
        entry_.owner_count = device_count(owners);
        entry_.cell_count = device_count(plan.cells);
        entry_.field_revision = field.token.field_revision;
        entry_.domain_id = field.token.domain_id;
        entry_.state_id = field.token.state_token.state_id;
        r_.field_counters.device_assembly_count += 1;
    }

private:
    void allocate(VulkanTurbidDevice::Buffer& buffer, std::uint64_t bytes, const char* what) {
        check_injected_field_item_failure(check_, "allocation", ++allocation_);
        buffer = r_.device.allocate(static_cast<std::size_t>(bytes), what);
        r_.field_counters.allocation_count += 1;
    }
    void copy(VulkanTurbidDevice::Buffer& buffer, const void* host, std::size_t bytes, const char* what) {
        check_injected_field_item_failure(check_, "upload", ++upload_);
        r_.device.upload(buffer, host, bytes, what);
        r_.field_counters.upload_count += 1;
    }

    VulkanTurbidResidency& r_;
    FieldEntry& entry_;
    std::uint64_t& allocation_;
    std::uint64_t& upload_;
    TurbidFailureCheck check_;
};

}  // namespace

void commit_turbid_field(VulkanTurbidResidency& r, TurbidFieldRegistry& staged, std::int64_t instance_count) {
    using namespace resident_detail;
    const std::vector<std::uint64_t> ids = collect_turbid_field_ids(staged);
    // Every changed field is planned, and refused, before the first buffer
    // is made.
    std::vector<FieldPlan> plans;
    for (std::uint64_t id : ids) {
        TurbidField& field = find_turbid_field_by_id(staged, id);
        find_turbid_field(staged, field.token, r.registry, r.states);
        const auto live = r.field_buffers.find(id);
        if (live != r.field_buffers.end() && live->second.field_revision == field.token.field_revision) continue;
        plans.push_back(plan_field(r, field, instance_count));
    }

    std::unordered_map<std::uint64_t, FieldEntry> made;
    std::unordered_map<std::uint64_t, FieldEntry> table;
    try {
        std::uint64_t allocation = 0, upload = 0;
        for (const FieldPlan& plan : plans) {
            const std::uint64_t id = plan.field->token.field_id;
            if (made.count(id) != 0) throw std::invalid_argument("duplicate TurbidField in atomic commit");
            FieldUpload(r, made[id], allocation, upload).run(plan, instance_count);
        }
        for (std::uint64_t id : ids) {
            if (made.count(id) == 0 && r.field_buffers.count(id) == 0)
                throw std::logic_error("TurbidField buffer table lost an unchanged field");
        }
        table = table_nodes<FieldEntry>(ids);
        check_injected_commit_failure(r, "field_table_stage");
        check_injected_commit_failure(r, "field_table_replace");
        check_injected_commit_failure(r, "field_removal");
    } catch (...) {
        r.field_counters.free_count += held(made, true);
        throw;
    }

    // Nothing below can fail. Generations in ascending id order.
    TurbidFieldCounters& counters = r.field_counters;
    std::uint64_t j = 0;
    for (std::uint64_t id : ids) {
        const auto fresh = made.find(id);
        if (fresh != made.end()) fresh->second.buffer_generation_id = counters.generation_count + ++j;
    }
    fill_table(table, made, r.field_buffers);
    std::swap(r.fields, staged);
    std::swap(r.field_buffers, table);
    // What the new table no longer holds: dropped fields and replaced
    // buffers, freed when `table` goes.
    counters.free_count += held(table, true);
    counters.generation_count += made.size();
    counters.commit_count += 1;
}

}  // namespace vorn::vulkan
