// The reads of resident Turbid fields, written once for every device module:
// the point lookup (owner and cells from the field's topology, the answering
// bin read from the device), the spectral source and integrated source
// downloads, and the residency summary.
//
// Beside the record of turbid_resident_tables.h, a module's Device supplies:
//   void download(const Buffer&, void* target, std::size_t bytes, std::size_t offset, const char* what) const;
//   static constexpr const char* kNoFieldBuffers;   "Resident <word> TurbidField has no device buffers. ..."
//   static constexpr const char* kNoFieldSources;   "Resident <word> TurbidField has no spectral source buffers. ..."
//   static constexpr const char* kSpectralDiagnostic;  "<word> Turbid spectral diagnostic" (size-check name)
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/capabilities/input_checks.h"
#include "core/processes/turbid_resident_tables.h"
#include "core/turbid/field_device_records.h"
#include "core/turbid/field_lookup.h"

namespace vorn {

struct TurbidFieldSources {
    std::vector<float> front;
    std::vector<float> back;
};

template <class Device>
const TurbidField& find_resident_turbid_field(const TurbidResidentTables<Device>& r, const TurbidFieldToken& token) {
    return find_turbid_field(r.fields, token, r.registry, r.states);
}

// The entry of a field holding its cells and bins; Device::kNoFieldBuffers
// otherwise.
template <class Device>
const ResidentTurbidFieldBuffers<typename Device::Buffer>& resident_turbid_field_entry(
    const TurbidResidentTables<Device>& r, const TurbidField& field) {
    const auto entry = r.field_buffers.find(field.token.field_id);
    if (entry == r.field_buffers.end() || !entry->second.cells || !entry->second.bins)
        throw std::runtime_error(Device::kNoFieldBuffers);
    return entry->second;
}

// One lookup in the resident field of `token`; counts a device lookup when
// it succeeds.
template <class Device>
TurbidFieldLookup lookup_resident_turbid_field_bins(TurbidResidentTables<Device>& r, const TurbidFieldToken& token,
                                                    const float position[3], const float normal[3],
                                                    TurbidFieldChannel channel, const TurbidFieldSelector* selector) {
    const TurbidField& field = find_resident_turbid_field(r, token);
    const std::uint32_t owner = select_turbid_field_owner(field, r.registry, position, selector);
    const auto& entry = resident_turbid_field_entry(r, field);
    const TurbidFieldCellMatch m = match_turbid_field_cell(field, owner, position, normal);
    if (m.answering < 0)
        throw std::invalid_argument("Turbid field lookup has no populated spatial/orientation ancestor");
    const auto answering = static_cast<std::uint64_t>(m.answering);
    if (answering >= static_cast<std::uint64_t>(entry.cell_count))
        throw std::out_of_range("Turbid field lookup cell lies outside the resident bins");
    DeviceTurbidFieldBin bin{};
    const std::size_t index = answering * kTurbidFieldBinCount + static_cast<std::size_t>(m.bin);
    r.device.download(entry.bins, &bin, sizeof bin, index * sizeof bin, "field lookup download");
    float value = bin.source_mean;
    if (channel == TurbidFieldChannel::direct) value = bin.direct_mean;
    if (channel == TurbidFieldChannel::diffuse) value = bin.diffuse_mean;
    r.field_counters.device_lookup_count += 1;
    return {value, field.cells[m.matched].depth, field.cells[answering].depth};
}

// The front and back sources of the field's cells (not its spare capacity).
template <class Device>
TurbidFieldSources download_resident_turbid_field_sources(const TurbidResidentTables<Device>& r,
                                                          const TurbidFieldToken& token) {
    const TurbidField& field = find_resident_turbid_field(r, token);
    const auto entry = r.field_buffers.find(field.token.field_id);
    if (entry == r.field_buffers.end() || !entry->second.front_source || !entry->second.back_source ||
        entry->second.band_count == 0)
        throw std::runtime_error(Device::kNoFieldSources);
    const auto& e = entry->second;
    const std::uint64_t s = checked_extent_product(
        {static_cast<std::uint64_t>(e.cell_count), kTurbidFieldBinCount, static_cast<std::uint64_t>(e.band_count)},
        Device::kSpectralDiagnostic);
    const std::uint64_t bytes = checked_extent_product({s, sizeof(float)}, Device::kSpectralDiagnostic);
    TurbidFieldSources out{std::vector<float>(s), std::vector<float>(s)};
    r.device.download(e.front_source, out.front.data(), bytes, 0, "Turbid front-source diagnostic download");
    r.device.download(e.back_source, out.back.data(), bytes, 0, "Turbid back-source diagnostic download");
    return out;
}

// The sum over the owners' root cells of weight times source mean, read
// from the device bins.
template <class Device>
double download_resident_turbid_field_integrated_source(const TurbidResidentTables<Device>& r,
                                                        const TurbidFieldToken& token) {
    const TurbidField& field = find_resident_turbid_field(r, token);
    const auto& entry = resident_turbid_field_entry(r, field);
    double total = 0;
    for (std::uint64_t root : turbid_field_root_cells(field, static_cast<std::uint64_t>(entry.cell_count))) {
        std::array<DeviceTurbidFieldBin, kTurbidFieldBinCount> bins{};
        r.device.download(entry.bins, bins.data(), sizeof bins, root * sizeof bins,
                          "Turbid field integrated-source diagnostic download");
        for (const DeviceTurbidFieldBin& b : bins)
            total += static_cast<double>(b.weight) * static_cast<double>(b.source_mean);
    }
    return total;
}

template <class Device>
TurbidFieldResidencySummary resident_turbid_field_summary(const TurbidResidentTables<Device>& r) {
    TurbidFieldResidencySummary summary;
    summary.counters = r.field_counters;
    for (const auto& [id, entry] : r.field_buffers) {
        const TurbidField& field = find_resident_turbid_field(r, find_turbid_field_by_id(r.fields, id).token);
        summary.fields.push_back({id, field.token.domain_id, field.token.field_revision, entry.buffer_generation_id});
    }
    std::sort(summary.fields.begin(), summary.fields.end(),
              [](const TurbidFieldResidencyEntry& a, const TurbidFieldResidencyEntry& b) {
                  return a.field_id < b.field_id;
              });
    return summary;
}

}  // namespace vorn
