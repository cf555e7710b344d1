// Four-component classification on _engine_vk: its persistent buffer set and
// push-constant record. The run itself is VulkanSceneManager::
// simulate_four_component; the per-pixel logic is shared with the CPU module
// through core/physics/subset/four_component.glsl.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/pipelines.h"

namespace vorn::vulkan {

// Grow-only buffers of the four-component run, kept between runs.
struct FourComponentBufferSet {
    static constexpr std::size_t kSlots = 8;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;

    FourComponentBufferSet() = default;
    ~FourComponentBufferSet();  // releases the slots from the last to the first
    FourComponentBufferSet(const FourComponentBufferSet&) = delete;
    FourComponentBufferSet& operator=(const FourComponentBufferSet&) = delete;
};

// The shader's push constants (four_component.comp), 104 bytes.
struct FourComponentPushConstants {
    float camera_rows[12];  // rows 0 to 2 of the row-major camera-to-world matrix
    float sun[3];           // unit, towards the sun; zero when there is none
    float zero;
    std::int32_t width;
    std::int32_t height;
    std::int32_t num_samples;
    std::int32_t terrain_instance_id;
    float ortho_width;
    float ortho_height;
    std::int32_t repetitions;
    float cell_x;
    float cell_y;
    float top_z;  // the scene's highest point
};
static_assert(sizeof(FourComponentPushConstants) == 104, "four-component push constants are 104 bytes");
static_assert(offsetof(FourComponentPushConstants, sun) == 48 && offsetof(FourComponentPushConstants, width) == 64);
static_assert(offsetof(FourComponentPushConstants, ortho_width) == 80 &&
              offsetof(FourComponentPushConstants, repetitions) == 88);
static_assert(offsetof(FourComponentPushConstants, top_z) == 100);

// One instance as the shader reads it: the object-to-world rows, the mesh index, three zero words.
struct FourComponentInstanceRecord {
    float rows[12];
    std::int32_t mesh[4];
};
static_assert(sizeof(FourComponentInstanceRecord) == 64, "four-component instance record is 64 bytes");

// Makes whichever is missing of the four-component bundle: its set layout
// (binding 0 the acceleration structure, 1 to 6 storage buffers), pipeline
// layout (104 bytes of push constants), the pipeline of four_component.spv
// (`shader_file`, made to be dispatched with a base work group) and the
// persistent descriptor pool and set.
void ensure_four_component_pipeline(VkDevice device, VkPipelineCache cache, const std::string& shader_file,
                                    ComputePipelineBundle& bundle);

}  // namespace vorn::vulkan
