// The leaf transfer's sample arrays written on the device from a resident
// Turbid domain: the domain's samples stay where they are and only the
// owner-level tables (a few values per owner) cross from the host.
//
// A resident domain holds its samples as TurbidLeafAreaSample records in
// pool order and its owner offsets as owners + 1 u64 (owner o's samples are
// [offset[o], offset[o + 1])). Every sample of owner o gets o's transport
// medium and instance, and o's list of active media; the samples' active
// offsets are the running sum of those lists over the samples, so that the
// last one equals the expanded total.
#pragma once

#include <cstdint>

#include "core/turbid/domain.h"

namespace vorn::optix {

struct ResidentSampleMapping {
    // Device: the resident domain's records and owner offsets.
    const TurbidLeafAreaSample* samples = nullptr;
    const std::uint64_t* owner_offsets = nullptr;  // owner_count + 1
    std::int32_t sample_count = 0;
    std::int32_t owner_count = 0;
    // Host, one per owner: the owner's transport medium (-1: none) and scene
    // instance (-1: none).
    const std::int32_t* owner_medium_ids = nullptr;
    const std::int32_t* owner_instance_ids = nullptr;
    // Host: owner o's active media are entries [owner_active_offsets[o],
    // owner_active_offsets[o + 1]) of the two lists of owner_active_count.
    const std::int32_t* owner_active_offsets = nullptr;  // owner_count + 1
    const std::int32_t* owner_active_medium_ids = nullptr;
    const std::int32_t* owner_active_instance_ids = nullptr;
    std::int32_t owner_active_count = 0;
    // The (sample, active medium) pairs the lists expand to: the length of
    // the two active outputs.
    std::int32_t expanded_total = 0;
};

// Device outputs, sized by the caller: positions and normals 3 floats per
// sample, medium and instance ids one per sample, active offsets
// sample_count + 1, the two active id lists expanded_total each.
struct LeafSampleOutputs {
    float* positions = nullptr;
    float* normals = nullptr;
    std::int32_t* medium_ids = nullptr;
    std::int32_t* instance_ids = nullptr;
    std::int32_t* active_offsets = nullptr;
    std::int32_t* active_medium_ids = nullptr;
    std::int32_t* active_instance_ids = nullptr;
};

// What can be checked without the device: the buffers, the counts and the
// three owner tables must be present and the counts positive, else
// std::invalid_argument "invalid resident OptiX Turbid radiation sample
// mapping"; the owner active offsets must run from 0 without decreasing to
// owner_active_count, with the lists present when it is above 0.
void check_resident_turbid_sample_mapping(const ResidentSampleMapping& mapping);

// Checks the mapping, uploads the owner tables, reads the resident owner
// offsets back (owners + 1 values) to check them against the sample count
// and the expanded total (a mismatch would write past the outputs), then
// writes the outputs in one launch over the samples. Device failures are
// runtime errors "CUDA Turbid state reduction: <step> failed: <error>";
// the call's temporary buffers are freed on every path.
void unpack_resident_turbid_samples(const ResidentSampleMapping& mapping, const LeafSampleOutputs& out);

}  // namespace vorn::optix
