// PROVISIONAL: stands in for the shared medium record until the scene model lands.
#pragma once

#include <cstdint>

namespace vorn::scene {

struct OpticalTurbidMedium {
    float leaf_area_density = 0.0f;
    float leaf_characteristic_length = 0.0f;
    std::int32_t leaf_angle_type = 0;
    std::int32_t orientation = 1;
    std::int32_t material_id = -1;
    float projection_g[91] = {};
    std::int32_t medium_kind = 0;
    std::int32_t homogeneous_spectral_offset = 0;
    float homogeneous_temperature = 0.0f;
    float extinction_majorant = 0.0f;
    float maximum_scattering = 0.0f;
};
static_assert(sizeof(OpticalTurbidMedium) == 101 * 4);

}  // namespace vorn::scene
