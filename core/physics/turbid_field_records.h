// The device records of a Turbid field (owner bounds, octree cells, bins),
// as the device commits upload them and device code reads them: one layout
// for host packing, kernels and programs.
#pragma once

#include <stddef.h>
#include <stdint.h>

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
    uint32_t path_low;
    uint32_t path_high;
    int32_t parent_index;
    uint32_t owner_index;
    uint32_t depth;
    uint32_t sample_count;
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
    uint32_t sample_count;
    uint32_t zero;
};
static_assert(sizeof(DeviceTurbidFieldBin) == 32, "DeviceTurbidFieldBin layout");
static_assert(offsetof(DeviceTurbidFieldBin, sample_count) == 24, "DeviceTurbidFieldBin layout");

}  // namespace vorn
