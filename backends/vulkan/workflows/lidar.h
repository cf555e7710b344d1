// LiDAR waveforms and point clouds of a built Vulkan scene: the surfaces are
// found by ray queries on the device (every beam sample, or in direct mode
// every pulse axis, in one batch without optical media; the media walk's
// queries one at a time with them), and the echoes, the receiver smoothing
// and the return extraction are the CPU module's own steps
// (core/transport/lidar_trace.h, core/capabilities/lidar_postprocess.h)
// applied to those hits, so both modules follow one LiDAR equation formula
// for formula.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Refuses (std::invalid_argument, or std::runtime_error for the scene and
// the Field-program gate) before any device work; see the method docstring
// for the list. The waveform is zeros in direct mode.
LidarResult simulate_lidar(VulkanSceneManager& scene, const VulkanLidarRequest& request);

}  // namespace vorn::vulkan
