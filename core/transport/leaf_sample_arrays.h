// The leaf samples of a leaf-transfer run as plain arrays, as every backend
// hands them to the shared walks (see leaf_rrt.h). Pointers only: whoever
// fills the record owns the arrays, on the host or the device.
#pragma once

#include <stdint.h>

namespace vorn::transport {

// Positions and normals 3 per sample, medium and instance ids one per sample
// (instance ids may be null: -1), and the optional ranges of media each
// sample is in (offsets: samples + 1 entries into the two active arrays; all
// three null or none).
struct LeafSampleArrays {
    const float* positions = nullptr;
    const float* normals = nullptr;
    const int32_t* medium_ids = nullptr;
    const int32_t* instance_ids = nullptr;
    const int32_t* active_offsets = nullptr;
    const int32_t* active_medium_ids = nullptr;
    const int32_t* active_instance_ids = nullptr;
};

}  // namespace vorn::transport
