#include "backends/optix/scene/turbid_field_residency.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/capabilities/input_checks.h"
#include "core/turbid/commit_labels.h"
#include "core/turbid/field_device_records.h"

namespace vorn::optix {

namespace {

constexpr const char* kBudgetError = "OptiX Turbid observation field exceeds its hard resident memory budget";

std::uint64_t checked_product(std::uint64_t a, std::uint64_t b, const char* what) {
    const std::uint64_t extents[] = {a, b};
    return checked_extent_product(extents, 2, what);
}

std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) throw std::invalid_argument(kBudgetError);
    return r;
}

std::int32_t device_count(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX)) throw std::logic_error("resident Turbid field count exceeds int32");
    return static_cast<std::int32_t>(n);
}

// The device copies of one new or changed field; `allocation` and `upload`
// number the commit's steps of each kind.
class FieldUpload {
public:
    FieldUpload(TurbidResidency& residency, ResidentFieldBuffers& entry, std::uint64_t& allocation,
                std::uint64_t& upload)
        : residency_(residency), entry_(entry), allocation_(allocation), upload_(upload),
          check_([&residency](const std::string& stage) { check_injected_commit_failure(residency, stage); }) {}

    void run(const TurbidField& field, std::int64_t instance_count) {
        const std::vector<DeviceTurbidFieldCell> cells = pack_turbid_field_cells(field.cells);
        const std::vector<DeviceTurbidFieldBounds> bounds =
            pack_turbid_field_bounds(field.owner_bounds, field.owner_cell_offsets);
        const std::size_t n = field.cells.size();
        allocate(entry_.cells, checked_product(n, sizeof(DeviceTurbidFieldCell), "OptiX Turbid field"),
                 "persistent Turbid field cell allocation");
        allocate(entry_.bounds, bounds.size() * sizeof(DeviceTurbidFieldBounds),
                 "persistent Turbid field bounds allocation");
        allocate(entry_.bins,
                 checked_product(n, kTurbidFieldBinCount * sizeof(DeviceTurbidFieldBin), "OptiX Turbid field"),
                 "persistent Turbid field bin allocation");
        copy(entry_.cells, cells.data(), "persistent Turbid field cell upload");
        copy(entry_.bounds, bounds.data(), "persistent Turbid field bounds upload");

        // The bins come from the core's build over the state's host values.
        check_("field_assembly");
        const std::vector<DeviceTurbidFieldBin> bins = pack_turbid_field_bins(field.cells);
        platform::copy_host_to_device(entry_.bins.get(), bins.data(), entry_.bins.bytes(), "Turbid field bin assembly");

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
            const std::uint64_t s = checked_product(checked_product(n, kTurbidFieldBinCount, "OptiX Turbid observation field"),
                                                    field.wavelengths.size(), "OptiX Turbid observation field");
            const std::uint64_t bytes = checked_product(s, sizeof(float), "OptiX Turbid observation field");
            if (field.memory_budget < checked_sum(budget_used, checked_sum(bytes, bytes)))
                throw std::invalid_argument(kBudgetError);
            allocate(entry_.front_source, bytes, "persistent Turbid front-source allocation");
            allocate(entry_.back_source, bytes, "persistent Turbid back-source allocation");
            // Host-valued states give host-assembled sources; a field waiting
            // for a device assembly has none to copy.
            if (field.spectral_source_front.size() != s || field.spectral_source_back.size() != s)
                throw std::logic_error("Turbid field spectral source does not match its cells and bands");
            platform::copy_host_to_device(entry_.front_source.get(), field.spectral_source_front.data(), bytes,
                                          "Turbid field front-source assembly");
            platform::copy_host_to_device(entry_.back_source.get(), field.spectral_source_back.data(), bytes,
                                          "Turbid field back-source assembly");
            entry_.band_count = device_count(field.wavelengths.size());
        }
        entry_.instance_map_count = device_count(static_cast<std::size_t>(std::max<std::int64_t>(instance_count, 0)));
        entry_.owner_count = device_count(field.owners.size());
        entry_.cell_count = device_count(n);
        entry_.field_revision = field.token.field_revision;
        entry_.domain_id = field.token.domain_id;
        entry_.state_id = field.token.state_token.state_id;
        residency_.field_counters.device_assembly_count += 1;
    }

private:
    void allocate(DeviceBuffer& buffer, std::size_t bytes, const char* label) {
        check_injected_field_item_failure(check_, "allocation", ++allocation_);
        buffer = DeviceBuffer::allocate(bytes, label);
        residency_.field_counters.allocation_count += 1;
    }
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

void commit_turbid_field(TurbidResidency& residency, TurbidFieldRegistry& staged, std::int64_t instance_count) {
    const std::vector<std::uint64_t> ids = collect_turbid_field_ids(staged);
    std::unordered_map<std::uint64_t, ResidentFieldBuffers> made;
    std::unordered_map<std::uint64_t, ResidentFieldBuffers> table;
    try {
        std::uint64_t allocation = 0, upload = 0;
        for (std::uint64_t id : ids) {
            const TurbidField& field =
                find_turbid_field(staged, staged.fields.at(id).token, residency.registry, residency.states);
            const auto live = residency.field_buffers.find(id);
            if (live != residency.field_buffers.end() && live->second.field_revision == field.token.field_revision)
                continue;
            if (residency.domains.count(field.token.domain_id) == 0 ||
                residency.state_buffers.count(field.token.state_token.state_id) == 0)
                throw std::runtime_error(
                    "TurbidField requires resident OptiX domain/state buffers. No fallback was performed.");
            if (made.count(id) != 0) throw std::invalid_argument("duplicate TurbidField in atomic commit");
            FieldUpload(residency, made[id], allocation, upload).run(field, instance_count);
        }
        for (std::uint64_t id : ids) {
            if (made.count(id) == 0 && residency.field_buffers.count(id) == 0)
                throw std::logic_error("TurbidField buffer table lost an unchanged field");
        }
        table = resident_detail::table_nodes<ResidentFieldBuffers>(ids);
        check_injected_commit_failure(residency, "field_table_stage");
        check_injected_commit_failure(residency, "field_table_replace");
        check_injected_commit_failure(residency, "field_removal");
    } catch (...) {
        residency.field_counters.free_count += resident_detail::held(made, true);
        throw;
    }

    // Nothing below can fail. Generations in ascending id order.
    TurbidFieldCounters& counters = residency.field_counters;
    std::uint64_t j = 0;
    for (std::uint64_t id : ids) {
        const auto fresh = made.find(id);
        if (fresh != made.end()) fresh->second.buffer_generation_id = counters.generation_count + ++j;
    }
    resident_detail::fill_table(table, made, residency.field_buffers);
    std::swap(residency.fields, staged);
    std::swap(residency.field_buffers, table);
    // What the new table no longer holds: dropped fields and replaced
    // buffers, freed when `table` goes.
    counters.free_count += resident_detail::held(table, true);
    counters.generation_count += made.size();
    counters.commit_count += 1;
}

TurbidFieldLookup lookup_resident_turbid_field(TurbidResidency& residency, const TurbidFieldToken& token,
                                               const float position[3], const float normal[3],
                                               TurbidFieldChannel channel, const TurbidFieldSelector* selector) {
    return lookup_resident_turbid_field_bins(residency, token, position, normal, channel, selector);
}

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
