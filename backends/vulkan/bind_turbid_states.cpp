// The Turbid state functions of _engine_vk installed so far: the weighted
// reduction test on the pinned turbid_state shader. (The state builds,
// aggregation, residency and token checks arrive with the resident tables.)
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/turbid_state.h"
#include "core/binding/turbid_state_binding.h"

namespace py = pybind11;

namespace vorn::vulkan {

void install_turbid_state_functions(py::module_& m) {
    static const binding::TurbidStateTexts texts = {
        "vulkan", "vulkan.slang.turbid_state", "vulkan.slang.turbid_state_reduction",
        "vulkan.slang.turbid_state_validation", "vulkan.slang.turbid_state_weighted_test"};
    m.def(
        "_test_turbid_weighted_reduction_vulkan",
        [](VulkanSceneManager& scene, const std::vector<float>& values, const std::vector<float>& weights) {
            return binding::turbid_weighted_reduction_dict(reduce_weighted_turbid_values(scene, values, weights),
                                                           texts);
        },
        "A weighted reduction as the Turbid states make it, on the device; for tests.", py::arg("scene"),
        py::arg("values"), py::arg("weights"), py::pos_only());
}

}  // namespace vorn::vulkan
