/*
 * Gathers the resident fields that emit in an image run into a single set of device buffers. The
 * collecting function filters the registry by source kind, checks each match, and returns nothing,
 * the entry of a lone field, or a merged entry. A merge has two halves: cells, bounds and instance
 * maps are joined on the host and uploaded, while bins and spectra are copied from buffer to
 * buffer on the device. Both halves depend on one field order and one list of cell offsets, so
 * neither can be reordered alone.
 */
#include "backends/vulkan/turbid_observation_fields.h"

#include <algorithm>
#include <stdexcept>

#include "backends/vulkan/context.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/turbid/observation_fields.h"
#include "core/turbid/observation_merge.h"

namespace vorn::vulkan {

namespace {

// Bytes that all bins of one cell take, used for the merged allocation as well as for the copy
// offsets.
constexpr std::uint64_t kBinBytes = kTurbidFieldBinCount * sizeof(DeviceTurbidFieldBin);

// One float for each bin and band, for one side only; front and back are separate buffers. `bands`
// must not be negative, since the cast would make it huge.
std::uint64_t source_bytes_per_cell(std::int32_t bands) {
    return kTurbidFieldBinCount * sizeof(float) * static_cast<std::uint64_t>(bands);
}

}  // namespace

std::optional<ResidentFieldEntry> collect_turbid_observation_fields(const VulkanTurbidResidency& r,
                                                                    std::uint8_t radiance_mode, std::int32_t bands,
                                                                    std::int32_t instances) {
    // Zero means that the run has no emitting fields. It is also the kind of a field without a
    // source, so returning early keeps such fields from matching.
    std::uint8_t kind = 0;
    if (radiance_mode == scene::kRadianceThermal) kind = static_cast<std::uint8_t>(TurbidFieldSourceKind::thermal);
    if (radiance_mode == scene::kRadianceFluorescenceOnly) kind = static_cast<std::uint8_t>(TurbidFieldSourceKind::sif);
    if (kind == 0) return std::nullopt;

    // The two lists are filled in step, so index k is the same field in both. They point into the
    // residency and stay valid only while its tables are unchanged.
    std::vector<const TurbidField*> fields;
    std::vector<const ResidentFieldEntry*> entries;
    for (std::uint64_t id : collect_turbid_field_ids(r.fields)) {
        // Looked up by id to get the token, then by token for the check against the registry and
        // states.
        const TurbidField& field =
            find_turbid_field(r.fields, find_turbid_field_by_id(r.fields, id).token, r.registry, r.states);
        // Skipped before the buffer checks, so a field of another kind need not have sources or a
        // map. A stale one still raises, because its token was checked above.
        if (field.source_kind != kind) continue;
        const auto entry = r.field_buffers.find(id);
        if (entry == r.field_buffers.end() || !entry->second.front_source || !entry->second.back_source ||
            !entry->second.instance_map)
            throw std::runtime_error("Passive Turbid observation field is not resident. No fallback was performed.");
        // Equal band counts also give all fields the same spectrum size per cell, which
        // record_observation_merge relies on when it uses one stride for all of them.
        if (entry->second.band_count != bands)
            throw std::runtime_error(
                "Passive Turbid observation bands do not match the sensor. No fallback was performed.");
        fields.push_back(&field);
        entries.push_back(&entry->second);
    }
    if (entries.empty()) return std::nullopt;
    // Summed in 64 bits, because two fields of 2000000000 cells each already pass the int32 range.
    // The check comes before the merged count is narrowed, and it applies to a single field as
    // well.
    std::uint64_t cells = 0;
    for (const ResidentFieldEntry* e : entries) cells += static_cast<std::uint64_t>(std::max(e->cell_count, 0));
    check_observation_cell_count(cells);
    // No buffer is made and nothing is submitted. The entry keeps its own instance_map_count,
    // which can be lower than `instances`.
    if (entries.size() == 1) return *entries.front();

    std::vector<TurbidObservationPart> parts(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        // Packed from the host cells that the commit took over from the device assembly, so the
        // cell buffers need no download.
        parts[k].cells = pack_turbid_field_cells(fields[k]->cells);
        parts[k].bounds = pack_turbid_field_bounds(fields[k]->owner_bounds, fields[k]->owner_cell_offsets);
        // A map made before the scene gained instances covers fewer of them.
        parts[k].instance_map.assign(static_cast<std::size_t>(instances), -1);
        // With a map of 8 entries and a scene of 10 instances, 8 are read and the last two stay
        // -1. A map longer than the scene is cut to the scene's count.
        const std::size_t mapped = static_cast<std::size_t>(std::min(entries[k]->instance_map_count, instances));
        r.device.download(entries[k]->instance_map, parts[k].instance_map.data(), mapped * sizeof(std::int32_t), 0,
                          "Turbid observation instance map");
    }
    const TurbidObservationMerge m = merge_turbid_observation_records(parts, static_cast<std::size_t>(instances));

    ResidentFieldEntry merged;
    const VulkanTurbidDevice& device = r.device;
    merged.cells = device.allocate(m.cells.size() * sizeof(DeviceTurbidFieldCell), "Turbid observation cells");
    merged.bounds = device.allocate(m.bounds.size() * sizeof(DeviceTurbidFieldBounds), "Turbid observation bounds");
    // Bins and both sources get no host upload; the copies recorded below fill them.
    merged.bins = device.allocate(m.cell_count * kBinBytes, "Turbid observation bins");
    merged.front_source = device.allocate(m.cell_count * source_bytes_per_cell(bands), "Turbid observation front");
    merged.back_source = device.allocate(m.cell_count * source_bytes_per_cell(bands), "Turbid observation back");
    merged.instance_map = device.allocate(m.instance_map.size() * sizeof(std::int32_t), "Turbid observation map");
    merged.cells->upload(m.cells.data(), m.cells.size() * sizeof(DeviceTurbidFieldCell));
    merged.bounds->upload(m.bounds.data(), m.bounds.size() * sizeof(DeviceTurbidFieldBounds));
    merged.instance_map->upload(m.instance_map.data(), m.instance_map.size() * sizeof(std::int32_t));
    device.context->submit_immediate([&](VkCommandBuffer cmd) {
        record_observation_merge(cmd, entries, m.cells_before, merged, bands);
        // The run's next submission reads the copies; the host may too.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                VK_ACCESS_HOST_READ_BIT | VK_ACCESS_SHADER_READ_BIT};
        // Covers host reads and compute shaders only. A reader in another pipeline stage would
        // need its stage and access added here.
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
    });
    // Only bands and counts are set, since a merged entry stands for several fields and has no
    // single revision, domain or state to report.
    merged.band_count = bands;
    merged.instance_map_count = instances;
    merged.owner_count = static_cast<std::int32_t>(m.owner_count);
    merged.cell_count = static_cast<std::int32_t>(m.cell_count);
    return merged;
}

// Each field writes a range of its own in the merged buffers, so the copies need no barrier
// between them. The barrier before the first read is left to the caller.
void record_observation_merge(VkCommandBuffer cmd, const std::vector<const ResidentFieldEntry*>& fields,
                              const std::vector<std::uint64_t>& cells_before, const ResidentFieldEntry& merged,
                              std::int32_t bands) {
    const std::uint64_t per_cell = source_bytes_per_cell(bands);
    for (std::size_t k = 0; k < fields.size(); ++k) {
        const ResidentFieldEntry& f = *fields[k];
        const auto cells = static_cast<std::uint64_t>(f.cell_count);
        if (cells == 0) continue;  // a copy of no bytes is not allowed
        // Reads from offset 0 for the cells in use, which leaves out the unused rest of the
        // planned capacity. With cells_before {0, 5}, the second field's bins land at 5 *
        // kBinBytes.
        const VkBufferCopy bins{0, cells_before[k] * kBinBytes, cells * kBinBytes};
        vkCmdCopyBuffer(cmd, f.bins->handle(), merged.bins->handle(), 1, &bins);
        // One region serves both copies, because front and back have the same layout.
        const VkBufferCopy source{0, cells_before[k] * per_cell, cells * per_cell};
        vkCmdCopyBuffer(cmd, f.front_source->handle(), merged.front_source->handle(), 1, &source);
        vkCmdCopyBuffer(cmd, f.back_source->handle(), merged.back_source->handle(), 1, &source);
    }
}

}  // namespace vorn::vulkan
