/*
 * Joins the device records of several fields into one set by walking the parts in order. Each
 * part's indices move by the cell and owner totals reached so far, and those totals grow once the
 * part is done, so part order fixes where its records land. A part with a wrong map length or an
 * instance already claimed ends the merge by throwing.
 */
#include "core/turbid/observation_merge.h"

#include <stdexcept>

namespace vorn {

TurbidObservationMerge merge_turbid_observation_records(const std::vector<TurbidObservationPart>& parts,
                                                        std::size_t instance_count) {
    TurbidObservationMerge m;
    m.instance_map.assign(instance_count, -1);
    for (const TurbidObservationPart& part : parts) {
        if (part.instance_map.size() != instance_count)
            throw std::invalid_argument("Turbid observation instance map does not match the scene");
        // After a part of 5 cells and 2 owners, the next part's parent 3 becomes 8 and its owner 1
        // becomes 3.
        const std::uint64_t cells = m.cell_count, owners = m.owner_count;
        m.cells_before.push_back(cells);
        for (DeviceTurbidFieldCell c : part.cells) {
            if (c.parent_index >= 0) c.parent_index += static_cast<std::int32_t>(cells);
            c.owner_index += static_cast<std::uint32_t>(owners);
            m.cells.push_back(c);
        }
        for (DeviceTurbidFieldBounds b : part.bounds) {
            b.first_cell += static_cast<float>(cells);
            b.end_cell += static_cast<float>(cells);
            m.bounds.push_back(b);
        }
        for (std::size_t i = 0; i < instance_count; ++i) {
            const std::int32_t owner = part.instance_map[i];
            if (owner < 0) continue;
            if (m.instance_map[i] >= 0)
                throw std::runtime_error("A backend instance belongs to multiple resident Turbid observation domains");
            m.instance_map[i] = owner + static_cast<std::int32_t>(owners);
        }
        m.cell_count += part.cells.size();
        m.owner_count += part.bounds.size();
    }
    return m;
}

}  // namespace vorn
