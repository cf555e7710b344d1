// The LiDAR and microwave methods of VulkanSceneManager and the water-column
// LiDAR check of the Vulkan module.
#include <pybind11/pybind11.h>

#include <string>

#include "backends/vulkan/context.h"
#include "backends/vulkan/module_body.h"
#include "backends/vulkan/workflows/water_lidar.h"
#include "core/binding/water_lidar_dict.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

constexpr const char* kWaterLidarDoc = R"doc(
Evaluate the homogeneous water-column LiDAR check on the device.

Positional arguments: the VulkanContext that runs it, the path of the
SPIR-V file with the entry point "homogeneousWaterLidar" (water_lidar.spv
beside the module's other shaders), and the parameter dict that
_debug_homogeneous_water_lidar_embree takes, with the same keys and defaults.
Returns the same dict as the CPU check: the interface reflectance and
transmission product, the volume backscatter and bottom echo (pulse energy
units), the three arrival times (s), status, valid and the three waveform
bins (-1 outside the waveform), then the execution metadata.

Raises RuntimeError when the file is missing or not SPIR-V, or a Vulkan
step fails; nothing of the pipeline survives the call.
)doc";

}  // namespace

void bind_water_lidar_debug(py::module_& m) {
    m.def(
        "_debug_homogeneous_water_lidar_vulkan",
        [](VulkanContext& context, const std::string& spirv_path, const py::dict& parameters) {
            const WaterLidarParameters record = binding::parse_water_lidar_parameters(parameters);
            return binding::make_water_lidar_debug_dict(run_bathymetric_lidar(context, spirv_path, record),
                                                        "vulkan");
        },
        kWaterLidarDoc);
}

}  // namespace vorn::vulkan
