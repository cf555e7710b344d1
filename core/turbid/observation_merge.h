// Several resident Turbid fields seen at once by a backward image: their
// device records joined into one set, the cell and owner indices of each
// field moved past those of the fields before it, and the scene instances
// of all fields in one map. The bins and spectra are not touched here: a
// device copies each field's block to the offsets of its cells.
#pragma once

#include <cstdint>
#include <vector>

#include "core/turbid/field_device_records.h"

namespace vorn {

// One field as the merge reads it, in merge order.
struct TurbidObservationPart {
    std::vector<DeviceTurbidFieldCell> cells;
    std::vector<DeviceTurbidFieldBounds> bounds;  // one per owner
    std::vector<std::int32_t> instance_map;       // one per scene instance
};

struct TurbidObservationMerge {
    std::vector<DeviceTurbidFieldCell> cells;
    std::vector<DeviceTurbidFieldBounds> bounds;
    std::vector<std::int32_t> instance_map;
    std::vector<std::uint64_t> cells_before;  // per part: where its cells (and bins, sources) start
    std::uint64_t cell_count = 0;
    std::uint64_t owner_count = 0;
};

// Parent indices (-1 stays) and owner indices move by the cells and owners
// before a part, its bounds' cell offsets by the cells before it; an
// instance that two parts map is std::runtime_error "A backend instance
// belongs to multiple resident Turbid observation domains". Every map must
// hold `instance_count` entries (std::invalid_argument otherwise).
TurbidObservationMerge merge_turbid_observation_records(const std::vector<TurbidObservationPart>& parts,
                                                        std::size_t instance_count);

}  // namespace vorn
