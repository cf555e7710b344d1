// Flat records of a Turbid field's owners and octree cells as the device
// commits upload them; the orientation bins travel in their own buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/turbid/field.h"
#include "core/turbid/field_cell.h"
#include "core/turbid/scene_relations.h"

namespace vorn {

// One per owner, in owner order. The two cell indices (first and one past
// the last cell of the owner) are exact below 2^24.
struct DeviceTurbidFieldBounds {
    float min[3];
    float first_cell;
    float max[3];
    float end_cell;
};
static_assert(sizeof(DeviceTurbidFieldBounds) == 32, "DeviceTurbidFieldBounds layout");
static_assert(offsetof(DeviceTurbidFieldBounds, first_cell) == 12 && offsetof(DeviceTurbidFieldBounds, max) == 16 &&
                  offsetof(DeviceTurbidFieldBounds, end_cell) == 28,
              "DeviceTurbidFieldBounds layout");

// One per cell, in cell order.
struct DeviceTurbidFieldCell {
    std::uint32_t path_low;
    std::uint32_t path_high;
    std::int32_t parent_index;
    std::uint32_t owner_index;
    std::uint32_t depth;
    std::uint32_t sample_count;
};
static_assert(sizeof(DeviceTurbidFieldCell) == 24, "DeviceTurbidFieldCell layout");
static_assert(offsetof(DeviceTurbidFieldCell, parent_index) == 8 && offsetof(DeviceTurbidFieldCell, sample_count) == 20,
              "DeviceTurbidFieldCell layout");

// One per cell and orientation bin, at cell * 32 + bin: the bin's weight,
// the weighted means of its three channels, the source's second moment and
// variance, and its sample count; all zero but the count for an empty bin.
struct DeviceTurbidFieldBin {
    float weight;
    float source_mean;
    float direct_mean;
    float diffuse_mean;
    float source_second_moment;
    float source_variance;
    std::uint32_t sample_count;
    std::uint32_t zero;
};
static_assert(sizeof(DeviceTurbidFieldBin) == 32, "DeviceTurbidFieldBin layout");
static_assert(offsetof(DeviceTurbidFieldBin, sample_count) == 24, "DeviceTurbidFieldBin layout");

// When the offsets do not have exactly one entry more than there are
// owners, every index slot is 0.
std::vector<DeviceTurbidFieldBounds> pack_turbid_field_bounds(const std::vector<TurbidFieldOwnerBounds>& owner_bounds,
                                                              const std::vector<std::uint64_t>& owner_cell_offsets);
std::vector<DeviceTurbidFieldCell> pack_turbid_field_cells(const std::vector<TurbidFieldCell>& cells);
// The means are the bins' sums over their weight in double, then rounded,
// as a host lookup rounds them.
std::vector<DeviceTurbidFieldBin> pack_turbid_field_bins(const std::vector<TurbidFieldCell>& cells);

// The field owner each of `instance_count` scene instances belongs to, -1
// for none; a later owner claiming an instance wins. An owner without a
// scene relation is std::runtime_error.
std::vector<std::int32_t> pack_turbid_field_instance_map(const TurbidField& field,
                                                         const TurbidSceneRelations& relations,
                                                         std::int64_t instance_count);

// The root cell of each owner of `field`, each checked against the owner
// cell-offset table and `cell_count` (std::out_of_range), so that no read
// goes past the bins.
std::vector<std::uint64_t> turbid_field_root_cells(const TurbidField& field, std::uint64_t cell_count);

}  // namespace vorn
