// The active and passive microwave wavefront of a built Vulkan scene: a batch
// of rays traced as closest-hit ray queries on the device, one wave per
// surface met, with the caller's response tables read on the host at the
// cosine each ray meets a surface. Four values per ray; see the method's
// docstring in bind_lidar_microwave.cpp for their meaning and the table
// layouts.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn::vulkan {

class VulkanSceneManager;

// Trunk dihedral scattering values per trunk medium.
inline constexpr std::int64_t kTrunkDihedralValues = 131584;
// Words of one look-up record.
inline constexpr std::int64_t kMicrowaveLookupWords = 8;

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

// 4 x N values, ray-major. Refuses (std::runtime_error for an unbuilt scene,
// std::invalid_argument otherwise) before any device work.
std::vector<float> run_microwave_wavefront(VulkanSceneManager& scene, const MicrowaveRequest& request);

}  // namespace vorn::vulkan
