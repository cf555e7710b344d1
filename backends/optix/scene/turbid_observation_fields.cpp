/*
 * Turns the resident fields whose source kind matches the radiance mode into one view of raw
 * device addresses and counts. A single match is viewed in place, straight from the residency's
 * own buffers. Several are laid end to end in the caller's ObservationFieldBuffers: cells, bounds
 * and instance map pass through the host, while bins and spectra are copied from device to device.
 * The tag kept with the merged buffers decides whether an earlier merge is reused. A view owns
 * nothing, so it is good only while the buffers behind it live.
 */
#include "backends/optix/scene/turbid_observation_fields.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/capabilities/input_checks.h"

namespace vorn::optix {

namespace {

constexpr const char* kNotResident = "Passive Turbid observation field is not resident. No fallback was performed.";
constexpr std::uint64_t kBinBytes = kTurbidFieldBinCount * sizeof(DeviceTurbidFieldBin);  // per cell
constexpr std::uint64_t kSpectralBytes = kTurbidFieldBinCount * sizeof(float);            // per cell and band

std::uint64_t bytes_of(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) {
    return checked_extent_product({a, b, c}, "OptiX Turbid observation field");
}

// A negative count becomes 0; cast directly, -1 would turn into 2^64 - 1 and spoil the size
// products.
std::uint64_t count(std::int32_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

// A merged buffer of `bytes` (none for 0); a failed allocation is reported
// as the part that could not be made, without the CUDA error.
DeviceBuffer allocate(std::uint64_t bytes, const char* failure) {
    try {
        return DeviceBuffer::allocate(bytes, failure);
    } catch (const std::runtime_error&) {
        throw std::runtime_error(failure);
    }
}

void copy_on_device(void* dst, const void* src, std::uint64_t bytes, const char* label) {
    if (bytes == 0) return;
    platform::copy_device_to_device(dst, src, bytes, label);
}

template <class T>
void upload(DeviceBuffer& buffer, const std::vector<T>& host, const char* label) {
    if (host.empty()) return;
    platform::copy_host_to_device(buffer.get(), host.data(), host.size() * sizeof(T), label);
}

// Offsets are in bytes, not elements, and are not checked here; the caller keeps offset plus
// length inside the buffer.
std::uint8_t* at_byte(const DeviceBuffer& buffer, std::uint64_t offset) {
    return static_cast<std::uint8_t*>(buffer.get()) + offset;
}

// A resident field and a merged set lay out the same six buffers.
template <class Buffers>
scene::DeviceObservationField view_of(const Buffers& b, std::int32_t instance_map_length) {
    scene::DeviceObservationField v;
    v.buffers[0] = b.cells.address();
    v.buffers[1] = b.bounds.address();
    v.buffers[2] = b.bins.address();
    v.buffers[3] = b.front_source.address();
    v.buffers[4] = b.back_source.address();
    v.buffers[5] = b.instance_map.address();
    v.cell_count = b.cell_count;
    v.owner_count = b.owner_count;
    v.band_count = b.band_count;
    // Passed in separately because the two buffer types name it differently: instance_map_count in
    // a resident field, instance_map_length in a merged set.
    v.instance_map_length = instance_map_length;
    return v;
}

// Rebuilds `m` from the selected fields: host assembly of cells, bounds and
// map, then the bins and spectra copied on the device field by field.
void merge(ObservationFieldBuffers& m, const std::vector<ObservationMergePart>& parts,
           const std::vector<const ResidentFieldBuffers*>& entries, const ObservationTotals& totals,
           std::size_t instance_count) {
    // The host part comes first, so a failure in it happens before any merged buffer is allocated.
    // The callback's index i is the position in `parts`, which select_observation_field fills in
    // step with `entries`.
    const ObservationHostMerge host = merge_observation_host(
        parts,
        [&entries](std::size_t i) {
            const ResidentFieldBuffers& e = *entries[i];
            // A field without an instance map hands back an empty vector and no download takes
            // place.
            std::vector<std::int32_t> map(e.instance_map ? count(e.instance_map_count) : 0);
            if (map.size() * sizeof(std::int32_t) > e.instance_map.bytes())
                throw std::logic_error("resident Turbid field instance map is shorter than its count");
            if (!map.empty())
                platform::copy_device_to_host(map.data(), e.instance_map.get(), map.size() * sizeof(std::int32_t),
                                              "resident Turbid observation instance-map download");
            return map;
        },
        instance_count);

    const std::uint64_t cells = count(totals.cells), bands = count(totals.bands);
    m.cells = allocate(bytes_of(cells, sizeof(DeviceTurbidFieldCell)), "resident Turbid observation cell allocation failed");
    m.bounds = allocate(bytes_of(count(totals.owners), sizeof(DeviceTurbidFieldBounds)),
                        "resident Turbid observation bounds allocation failed");
    m.bins = allocate(bytes_of(cells, kBinBytes), "resident Turbid observation bin allocation failed");
    m.front_source = allocate(bytes_of(bands, cells, kSpectralBytes), "resident Turbid front-source allocation failed");
    m.back_source = allocate(bytes_of(bands, cells, kSpectralBytes), "resident Turbid back-source allocation failed");
    m.instance_map =
        allocate(bytes_of(instance_count, sizeof(std::int32_t)), "resident Turbid observation map allocation failed");

    upload(m.cells, host.cells, "resident Turbid observation cell upload");
    upload(m.bounds, host.bounds, "resident Turbid observation bounds upload");
    upload(m.instance_map, host.instance_map, "resident Turbid observation map upload");

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ResidentFieldBuffers& e = *entries[i];
        const std::uint64_t c = host.first_cell[i], n = count(e.cell_count);
        // The merged band count is applied to each field, so a field whose spectra cover fewer
        // bands is caught by the size check below.
        const std::uint64_t bin_bytes = bytes_of(n, kBinBytes), spectral_bytes = bytes_of(bands, n, kSpectralBytes);
        // Never read past a field's own buffers.
        if (bin_bytes > e.bins.bytes() || spectral_bytes > e.front_source.bytes() ||
            spectral_bytes > e.back_source.bytes())
            throw std::logic_error("resident Turbid field buffers are shorter than its cells and bands");
        copy_on_device(at_byte(m.bins, c * kBinBytes), e.bins.get(), bin_bytes, "resident Turbid observation bin copy");
        // Relies on spectra being stored cell by cell, which lets a field move as one block. With
        // 2 bands and a first cell of 3, the block starts at byte 6 * kSpectralBytes.
        const std::uint64_t at = bytes_of(bands, c, kSpectralBytes);
        copy_on_device(at_byte(m.front_source, at), e.front_source.get(), spectral_bytes,
                       "resident Turbid observation spectral copy");
        copy_on_device(at_byte(m.back_source, at), e.back_source.get(), spectral_bytes,
                       "resident Turbid observation spectral copy");
    }
    // Set after the last copy. The caller released `m` beforehand, so a merge that throws leaves
    // these counts at 0.
    m.cell_count = totals.cells;
    m.owner_count = totals.owners;
    m.band_count = totals.bands;
    m.instance_map_length = static_cast<std::int32_t>(instance_count);
}

}  // namespace

void ObservationFieldBuffers::release() noexcept {
    cells.release();
    bounds.release();
    bins.release();
    front_source.release();
    back_source.release();
    instance_map.release();
    cell_count = owner_count = band_count = instance_map_length = 0;
    // Without this reset, a rebuild that fails after the release would still carry the tag of the
    // earlier merge, and a later selection could take the freed buffers for a valid cache.
    tag = ObservationCacheTag{};
}

scene::DeviceObservationField select_observation_field(const TurbidResidency& residency,
                                                       ObservationFieldBuffers& merged, std::uint8_t mode,
                                                       std::int64_t instance_count) {
    if (mode != static_cast<std::uint8_t>(TurbidFieldSourceKind::thermal) &&
        mode != static_cast<std::uint8_t>(TurbidFieldSourceKind::sif))
        return {};
    std::vector<ObservationMergePart> parts;
    std::vector<const ResidentFieldBuffers*> entries;
    std::vector<ObservationFieldId> ids;
    for (std::uint64_t id : collect_turbid_field_ids(residency.fields)) {
        const TurbidField& field =
            find_turbid_field(residency.fields, residency.fields.fields.at(id).token, residency.registry,
                              residency.states);
        if (field.source_kind != mode) continue;
        const auto entry = residency.field_buffers.find(id);
        if (entry == residency.field_buffers.end()) throw std::runtime_error(kNotResident);
        const ResidentFieldBuffers& e = entry->second;
        // The instance map is left out of this test on purpose of the view below, which reports
        // length 0 when there is none; the other five buffers and a positive band count are
        // required.
        if (!e.cells || !e.bounds || !e.bins || !e.front_source || !e.back_source || e.band_count <= 0)
            throw std::runtime_error(kNotResident);
        parts.push_back({&field, e.cell_count, e.owner_count, e.band_count});
        entries.push_back(&e);
        ids.push_back({id, field.token.field_revision});
    }
    // Neither this return nor the single-field one touches `merged`, so a cached merge survives a
    // switch to a mode that does not need it.
    if (parts.empty()) return {};
    if (parts.size() == 1) {
        const ResidentFieldBuffers& e = *entries.front();
        check_observation_cell_count(static_cast<std::uint64_t>(std::max(e.cell_count, 0)));
        return view_of(e, e.instance_map.address() != 0 ? e.instance_map_count : 0);
    }

    const ObservationTotals totals = observation_totals(parts);
    // The ids carry each field's revision next to its id, so a rebuilt field no longer matches the
    // stored tag even though its id is the same.
    const std::uint64_t key = observation_field_key(mode, ids);
    if (!observation_cache_holds(merged.tag, key, ids)) {
        // Freeing first keeps the old and the new merged set from occupying device memory
        // together. The tag is written only once merge() has returned, so a partly filled set is
        // not taken for a cached one.
        merged.release();
        merge(merged, parts, entries, totals, static_cast<std::size_t>(instance_count > 0 ? instance_count : 0));
        merged.tag = {key, ids};
    }
    return view_of(merged, merged.instance_map_length);
}

}  // namespace vorn::optix
