// Flat records of a Turbid field's owners, octree cells and bins as the
// device commits upload them (core/physics/turbid_field_records.h), packed
// from the host field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/physics/turbid_field_records.h"
#include "core/turbid/field_cell.h"

namespace vorn {

// When the offsets do not have exactly one entry more than there are
// owners, every index slot is 0.
std::vector<DeviceTurbidFieldBounds> pack_turbid_field_bounds(const std::vector<TurbidFieldOwnerBounds>& owner_bounds,
                                                              const std::vector<std::uint64_t>& owner_cell_offsets);
std::vector<DeviceTurbidFieldCell> pack_turbid_field_cells(const std::vector<TurbidFieldCell>& cells);
// The means are the bins' sums over their weight in double, then rounded,
// as a host lookup rounds them.
std::vector<DeviceTurbidFieldBin> pack_turbid_field_bins(const std::vector<TurbidFieldCell>& cells);

}  // namespace vorn
