// Reading the water-column LiDAR parameter dict into its byte record, and the
// result dict that every backend's debug hook returns.
#pragma once

#include <pybind11/pybind11.h>

#include "core/capabilities/water_lidar_parameters.h"

namespace vorn::binding {

// Keys absent from the dict take their defaults; a present key whose value does
// not convert raises the binding layer's conversion error (None included).
WaterLidarParameters parse_water_lidar_parameters(const pybind11::dict& parameters);

pybind11::dict make_water_lidar_debug_dict(const WaterLidarDebugResult& result, const char* backend_word);

}  // namespace vorn::binding
