/*
 * Turns a host field's owner bounds, octree cells and orientation bins into flat device records,
 * and resolves two index lists beside them. The packers keep the host order, so a cell or owner
 * index means the same on both sides. Bins are laid end to end, 32 per cell, and the root list
 * gives the cell at which an owner's range starts. No function here keeps state or changes its
 * inputs.
 */
#include "core/turbid/field_device_records.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace vorn {

std::vector<DeviceTurbidFieldBounds> pack_turbid_field_bounds(const std::vector<TurbidFieldOwnerBounds>& owner_bounds,
                                                              const std::vector<std::uint64_t>& owner_cell_offsets) {
    std::vector<DeviceTurbidFieldBounds> records(owner_bounds.size(), DeviceTurbidFieldBounds{});
    const bool indexed = owner_cell_offsets.size() == owner_bounds.size() + 1;
    for (std::size_t i = 0; i < owner_bounds.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            records[i].min[k] = owner_bounds[i].min[k];
            records[i].max[k] = owner_bounds[i].max[k];
        }
        if (indexed) {
            // An owner's cells are the half-open range from its own offset to the next owner's:
            // offsets 0, 9, 14 give owner 1 first_cell 9 and end_cell 14.
            records[i].first_cell = static_cast<float>(owner_cell_offsets[i]);
            records[i].end_cell = static_cast<float>(owner_cell_offsets[i + 1]);
        }
    }
    return records;
}

std::vector<DeviceTurbidFieldCell> pack_turbid_field_cells(const std::vector<TurbidFieldCell>& cells) {
    std::vector<DeviceTurbidFieldCell> records;
    records.reserve(cells.size());
    for (const TurbidFieldCell& c : cells) {
        // The 64-bit path is cut into its low word, then its high word, because three bits per
        // level outgrow 32 bits from depth 11 on (33 bits). The values reach the record by
        // position, so their order here must follow the record's.
        records.push_back({static_cast<std::uint32_t>(c.path), static_cast<std::uint32_t>(c.path >> 32),
                           c.parent_index, c.owner_index, c.depth, c.sample_count});
    }
    return records;
}

std::vector<DeviceTurbidFieldBin> pack_turbid_field_bins(const std::vector<TurbidFieldCell>& cells) {
    std::vector<DeviceTurbidFieldBin> records;
    records.reserve(cells.size() * kTurbidFieldBinCount);
    for (const TurbidFieldCell& c : cells) {
        for (const TurbidFieldBin& b : c.bins) {
            DeviceTurbidFieldBin r{};
            r.sample_count = static_cast<std::uint32_t>(b.sample_count);
            // A bin without weight keeps zero means, which avoids a division by zero; its sample
            // count is still carried over.
            if (b.weight > 0) {
                const double mean = b.source_sum / b.weight, second = b.source_square_sum / b.weight;
                r.weight = static_cast<float>(b.weight);
                r.source_mean = static_cast<float>(mean);
                r.direct_mean = static_cast<float>(b.direct_sum / b.weight);
                r.diffuse_mean = static_cast<float>(b.diffuse_sum / b.weight);
                r.source_second_moment = static_cast<float>(second);
                // Variance is the second moment less the squared mean: weight 2, source sum 6 and
                // square sum 20 give 10 - 9 = 1. Rounding can push a nearly constant bin slightly
                // below zero, hence the clamp.
                r.source_variance = static_cast<float>(std::max(0.0, second - mean * mean));
            }
            records.push_back(r);
        }
    }
    return records;
}

std::vector<std::int32_t> pack_turbid_field_instance_map(const TurbidField& field,
                                                         const TurbidSceneRelations& relations,
                                                         std::int64_t instance_count) {
    if (field.owners.size() > static_cast<std::size_t>(INT32_MAX))
        throw std::logic_error("Turbid field owner count exceeds int32");
    // A negative count is taken as zero and gives an empty map; the range test on the part ids
    // below then lets no write through.
    std::vector<std::int32_t> map(static_cast<std::size_t>(std::max<std::int64_t>(instance_count, 0)), -1);
    for (std::size_t u = 0; u < field.owners.size(); ++u) {
        const TurbidFieldOwner& o = field.owners[u];
        const TurbidSceneOwner* owner = nullptr;
        // The medium as well: owners of two domains may share instance and
        // model ids, but a medium belongs to one relation owner only.
        for (const TurbidSceneOwner& s : relations.owners) {
            if (s.instance_id == o.instance_id && s.model_id == o.model_id && s.medium_id == o.medium_id) {
                owner = &s;
                break;
            }
        }
        // A relation whose owner id is 0 counts as no relation at all.
        if (owner == nullptr || owner->owner_id == 0)
            throw std::runtime_error(
                "Turbid field owner has no authoritative scene relation. No fallback was performed.");
        for (const TurbidScenePart& part : relations.parts) {
            if (part.owner_id == owner->owner_id && part.backend_instance_id >= 0 &&
                part.backend_instance_id < instance_count)
                map[static_cast<std::size_t>(part.backend_instance_id)] = static_cast<std::int32_t>(u);
        }
    }
    return map;
}

std::vector<std::uint64_t> turbid_field_root_cells(const TurbidField& field, std::uint64_t cell_count) {
    std::vector<std::uint64_t> roots;
    roots.reserve(field.owners.size());
    for (std::size_t o = 0; o < field.owners.size(); ++o) {
        // An offset table shorter than the owner list throws here. With 14 cells, a root of 13
        // passes the next check and 14 does not.
        const std::uint64_t root = field.owner_cell_offsets.at(o);
        // The offset table alone does not bound the index: a root past the
        // cells would read from beyond the bins.
        if (root >= cell_count) throw std::out_of_range("Turbid field root cell lies outside its cells");
        roots.push_back(root);
    }
    return roots;
}

}  // namespace vorn
