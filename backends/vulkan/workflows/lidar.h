// LiDAR waveforms and point clouds of a built Vulkan scene.
//
// One invocation per pulse of a compute shader on the device: for scenes on
// the constant Field profile without optical media
// time_resolved_active_constant.spv (waveform mode) or
// time_resolved_active_direct_constant.spv (direct mode), which read the
// closures from the spectral table; for every other scene
// time_resolved_active.spv (both modes), which resolves them through
// Property fields and textures and walks through optical media. All follow
// the CPU module's LiDAR transport (core/transport/lidar_trace.h) through the
// shared formulas of core/physics/subset/lidar_echo.glsl; the receiver
// smoothing and the return extraction are the shared host steps
// (core/capabilities/lidar_postprocess.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/vulkan/buffer.h"
#include "core/capabilities/lidar_run.h"

namespace vorn::vulkan {

class VulkanSceneManager;

// What the binding hands over: the arrays already copied, in the order of
// the Python method.
struct VulkanLidarRequest {
    std::vector<float> origins;     // 3 per pulse
    std::vector<float> directions;  // 3 per pulse, unit
    std::vector<double> times;      // emission time per pulse, seconds
    std::int32_t num_pulses = 0;
    LidarSettings settings;
};

// The device buffers of the LiDAR run, kept by the scene manager and grown
// only: scene tables (0-7), pulses and beam (8-11), the raw-waveform
// accumulator and its readback (12, 13), direct returns and their count
// (14, 15), optical media and the material-to-medium map (16, 17).
struct LidarBufferSet {
    static constexpr std::size_t kSlots = 18;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;

    LidarBufferSet() = default;
    ~LidarBufferSet();  // releases the slots from the last to the first
    LidarBufferSet(const LidarBufferSet&) = delete;
    LidarBufferSet& operator=(const LidarBufferSet&) = delete;
};

// The push constants of the LiDAR shaders, 88 bytes.
struct LidarPushConstants {
    std::int32_t num_pulses;
    std::int32_t beam_samples;
    std::int32_t num_bins;
    std::int32_t num_wavelengths;
    std::int32_t band_count;
    std::int32_t material_count;
    std::uint32_t group_x;
    std::uint32_t direct_mode;
    float beam_half_angle_rad;
    float pulse_energy;
    float sensor_area;
    float range_resolution;
    float min_range;
    float max_range;
    std::int32_t medium_count;
    std::int32_t spectral_count;
    // The beam samples of every pulse of this submission: [first_sample, end_sample).
    std::int32_t first_sample;
    std::int32_t end_sample;
    // The periodic tile of a repetitive scene (repetitions 0: none) and the
    // scene's highest point, through whose walls the pulses go on.
    std::int32_t repetitions;
    float cell_x;
    float cell_y;
    float top_z;
};
static_assert(sizeof(LidarPushConstants) == 88, "the LiDAR push constants are 88 bytes");
static_assert(offsetof(LidarPushConstants, repetitions) == 72 && offsetof(LidarPushConstants, top_z) == 84,
              "the LiDAR push constants' periodic tile follows the sample range");

// Makes whichever is missing of the variant's layouts and pipeline
// (`constant` picks the 17-binding layout, `direct` the direct-only shader);
// std::invalid_argument for `direct` without `constant`, before anything is made.
void ensure_lidar_pipeline(VulkanSceneManager& scene, bool constant, bool direct);

// Refuses (std::invalid_argument, or std::runtime_error for the scene and
// the Field-program gate) before any device work; see the method docstring
// for the list. The waveform is zeros in direct mode.
LidarResult simulate_lidar(VulkanSceneManager& scene, const VulkanLidarRequest& request);

}  // namespace vorn::vulkan
