// Flat records of a Turbid field's owners, octree cells and bins as the
// device commits upload them (core/physics/turbid_field_records.h), packed
// from the host field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/physics/turbid_field_records.h"
#include "core/turbid/field.h"
#include "core/turbid/field_cell.h"
#include "core/turbid/scene_relations.h"

namespace vorn {

// When the offsets do not have exactly one entry more than there are
// owners, every index slot is 0.
std::vector<DeviceTurbidFieldBounds> pack_turbid_field_bounds(const std::vector<TurbidFieldOwnerBounds>& owner_bounds,
                                                              const std::vector<std::uint64_t>& owner_cell_offsets);
std::vector<DeviceTurbidFieldCell> pack_turbid_field_cells(const std::vector<TurbidFieldCell>& cells);
// The means are the bins' sums over their weight in double, then rounded,
// as a host lookup rounds them.
std::vector<DeviceTurbidFieldBin> pack_turbid_field_bins(const std::vector<TurbidFieldCell>& cells);

// The field owner each of `instance_count` scene instances belongs to, -1
// for none: the instances of the relation parts of the scene owner with the
// field owner's instance, model and medium ids; a later owner claiming an
// instance wins. An owner without a scene relation is std::runtime_error.
std::vector<std::int32_t> pack_turbid_field_instance_map(const TurbidField& field,
                                                         const TurbidSceneRelations& relations,
                                                         std::int64_t instance_count);

// The root cell of each owner of `field`, each checked against the owner
// cell-offset table and `cell_count` (std::out_of_range), so that no read
// goes past the bins.
std::vector<std::uint64_t> turbid_field_root_cells(const TurbidField& field, std::uint64_t cell_count);

}  // namespace vorn
