// The active and passive microwave wavefront of a built Vulkan scene: a
// batch of rays traced by active_microwave.spv in three passes per
// submission (start, trace, write), with the caller's response tables read
// on the device at the cosine each ray meets a surface. Four values per ray;
// see the method's docstring in bind_lidar_microwave.cpp for their meaning
// and the table layouts. The run itself is VulkanSceneManager::
// run_microwave_wavefront; the path is the CUDA programs' too
// (core/transport/subset/microwave_path_loop.glsl).
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "backends/vulkan/buffer.h"

namespace vorn::vulkan {

class VulkanContext;

// Trunk dihedral scattering values per trunk medium.
inline constexpr std::int64_t kTrunkDihedralValues = 131584;
// Words of one look-up record.
inline constexpr std::int64_t kMicrowaveLookupWords = 8;
// Bytes of one ray's state between the passes.
inline constexpr std::uint64_t kMicrowaveScratchBytes = 160;
// The scratch buffer's leading status record: a word the shader may report
// in (nothing reports in it now), then the scene's highest point (float32)
// for the walk through a repetitive scene's walls, both written by the host
// before each submission.
inline constexpr std::uint64_t kMicrowaveStatusBytes = 16;
// Rays per submission at most. One submission cannot be interrupted, and a
// large batch on a scene of many triangles, or a ray of many samples, runs
// for seconds on a software device: the batch goes in submissions sized by
// time in ray samples (a passive ray's samples over several submissions
// where one ray's are too many), within this many rays, with a look for
// Ctrl-C between them; the scratch buffer holds one submission's rays
// (which also keeps it within maxStorageBufferRange for any batch).
inline constexpr std::uint64_t kMicrowaveRaysPerSubmission = 16384;

struct MicrowaveRequest {
    bool active_mode = false;
    std::int32_t max_depth = 0;
    float air_temperature = 0.0f;
    float atmosphere_tau = 0.0f;
    std::int32_t soil_count = 0;
    std::int32_t vegetation_count = 0;
    std::int32_t trunk_count = 0;
    std::int32_t response_table_size = 0;
    std::vector<float> origins;     // 4 per ray
    std::vector<float> directions;  // 4 per ray
    std::vector<std::int32_t> material_map;
    std::vector<float> passive_soil_table;
    std::vector<float> active_soil_table;
    std::vector<float> smooth_soil_table;
    std::vector<float> vegetation_parameters;
    std::vector<float> trunk_parameters;
    std::vector<float> trunk_response_table;
    std::vector<float> trunk_dihedral_scattering;
    std::vector<float> dihedral_ground_table;
    std::vector<std::uint32_t> lut_info;
    std::vector<float> mueller_lut;
    std::vector<float> cosine_cdf;
    std::vector<float> azimuth_cdf;
};

// Grow-only host-visible storage buffers of the microwave run
// (grow_host_buffer), kept between runs.
struct MicrowaveBufferSet {
    static constexpr std::size_t kSlots = 19;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;
};

// The shader's push constants (active_microwave.comp), 64 bytes.
struct MicrowavePushConstants {
    std::uint32_t ray_end;  // one past the submission's last ray (N for one submission)
    std::uint32_t pass;     // 0 start, 1 trace, 2 write
    std::uint32_t active_mode;
    std::int32_t max_depth;
    std::int32_t soil_count;
    std::int32_t vegetation_count;
    std::int32_t response_table_size;
    std::uint32_t sample_end;  // passive: the samples each ray has traced after this submission, at most
    // A repetitive scene's repetitions (else 0) and tile: the shader's rays
    // go on through the tile's walls.
    std::int32_t repetitions;
    std::uint32_t dispatch_width;
    std::int32_t trunk_count;
    std::uint32_t first_ray;  // the submission's first ray (0 for one submission)
    float air_temperature;
    float atmosphere_tau;
    float cell_x;
    float cell_y;
};
static_assert(sizeof(MicrowavePushConstants) == 64, "microwave push constants are 64 bytes");
static_assert(offsetof(MicrowavePushConstants, repetitions) == 32 &&
              offsetof(MicrowavePushConstants, trunk_count) == 40 &&
              offsetof(MicrowavePushConstants, air_temperature) == 48 &&
              offsetof(MicrowavePushConstants, cell_y) == 60);

// One scene triangle as the shader reads it, 32 bytes: the unit geometric
// normal, a zero word, the material index, and the world primitive that the
// structures hold at this record's place (instance offset + structure
// primitive: the structures keep each mesh's triangles in an order of their
// own), then two zero words.
struct MicrowavePrimitiveRecord {
    float normal[3];
    std::uint32_t zero12;
    std::int32_t material;
    std::int32_t held_world_primitive;
    std::uint32_t zero24[2];
};
static_assert(sizeof(MicrowavePrimitiveRecord) == 32, "a microwave primitive record is 32 bytes");

}  // namespace vorn::vulkan
