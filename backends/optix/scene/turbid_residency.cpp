#include "backends/optix/scene/turbid_residency.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/processes/turbid_state_catalog.h"
#include "core/turbid/commit_labels.h"

namespace vorn::optix {

namespace {

// Native residency code of a CUDA scene's StateField catalog.
constexpr std::uint8_t kTurbidResidencyCudaDevice = 1;

std::uint64_t buffers_held(const ResidentDomainBuffers& e) {
    return (e.samples ? 1u : 0u) + (e.owner_offsets ? 1u : 0u);
}

}  // namespace

void check_injected_commit_failure(TurbidResidency& residency, const std::string& stage) {
    if (residency.armed_failure.empty() || residency.armed_failure != stage) return;
    residency.armed_failure.clear();
    throw std::runtime_error("Injected OptiX Turbid commit failure: " + stage);
}

void commit_turbid_domains(TurbidResidency& residency, TurbidDomainRegistry& staged,
                           const std::vector<std::uint64_t>& domain_ids) {
    const TurbidFailureCheck check = [&residency](const std::string& stage) {
        check_injected_commit_failure(residency, stage);
    };
    // States of domains that changed or left go with them, and so do the
    // fields built from those states or on those domains.
    TurbidStateRegistry states = residency.states;
    prune_stale_turbid_states(states, staged);
    StateFieldRegistryHandle catalog = build_turbid_state_catalog(states, kTurbidResidencyCudaDevice);
    TurbidFieldRegistry fields = residency.fields;
    prune_stale_turbid_fields(fields, staged, states);
    check("derived_prune_stage");

    // New buffers of changed domains, in the order given (ascending ids);
    // freed and counted if anything below fails.
    std::unordered_map<std::uint64_t, ResidentDomainBuffers> made;
    std::vector<std::uint64_t> made_order;
    std::unordered_map<std::uint64_t, ResidentDomainBuffers> table;
    try {
        check_distinct_turbid_domain_ids(domain_ids);
        std::uint64_t k = 0;
        for (std::uint64_t id : domain_ids) {
            const TurbidDomain& domain = find_turbid_domain(staged, id);
            const auto live = residency.domains.find(id);
            if (live != residency.domains.end() && live->second.resident_revision == domain.resident_revision)
                continue;
            ++k;
            ResidentDomainBuffers& entry = made[id];
            made_order.push_back(id);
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
        // The new table's nodes, so that only moves remain after the stages.
        table.reserve(domain_ids.size());
        for (std::uint64_t id : domain_ids) table[id];
        check("table_stage");
        check("table_replace");
        check("removal");
    } catch (...) {
        for (const auto& [id, entry] : made) residency.counters.free_count += buffers_held(entry);
        throw;
    }

    // Nothing below can fail.
    std::uint64_t j = 0;
    for (std::uint64_t id : made_order) {
        ResidentDomainBuffers& entry = table.find(id)->second;
        entry = std::move(made[id]);
        entry.buffer_generation_id = residency.counters.generation_count + ++j;
    }
    for (std::uint64_t id : domain_ids) {
        if (made.count(id) != 0) continue;
        table.find(id)->second = std::move(residency.domains.find(id)->second);
    }
    std::swap(residency.registry, staged);
    std::swap(residency.domains, table);
    std::swap(residency.states, states);
    replace_state_field_registry(residency.state_catalog, std::move(catalog));
    std::swap(residency.fields, fields);
    // What the new table no longer holds: dropped domains and the replaced
    // buffers of changed ones (moved-from entries hold nothing).
    for (auto& [id, entry] : table) residency.counters.free_count += buffers_held(entry);
    residency.counters.generation_count += made_order.size();
    residency.counters.commit_count += 1;
}

TurbidDomainResidencySummary turbid_domain_residency_summary(const TurbidResidency& residency) {
    TurbidDomainResidencySummary summary;
    summary.counters = residency.counters;
    for (const auto& [id, entry] : residency.domains)
        summary.domains.push_back({id, entry.resident_revision, entry.buffer_generation_id});
    std::sort(summary.domains.begin(), summary.domains.end(),
              [](const ResidentDomainEntry& a, const ResidentDomainEntry& b) { return a.domain_id < b.domain_id; });
    return summary;
}

}  // namespace vorn::optix
