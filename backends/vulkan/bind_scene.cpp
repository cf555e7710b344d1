// VulkanSceneManager: constructor, the shared scene-content methods and the
// Vulkan scene's own update_spectral_params. Argument conversion is the
// shared one of every scene manager (core/binding/scene_args).
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "core/binding/scene_args.h"
#include "core/binding/scene_change.h"
#include "core/binding/scene_content_binding.h"

namespace py = pybind11;

namespace vorn::vulkan {

void bind_scene_manager_scene(py::module_&, SceneManagerClass& cls) {
    using S = VulkanSceneManager;
    cls.def(py::init([](VulkanContext& context, std::string trace_shader) {
                return PyHolder<S>(new S(context, std::move(trace_shader)));
            }),
            py::arg("context"), py::arg("trace_shader"), py::keep_alive<1, 2>());
    binding::def_scene_content_methods(cls, kVulkanBackend);
    cls.def(
        "update_spectral_params",
        [](S& s, std::int32_t offset, const binding::FloatArray& parameters) {
            const std::vector<float> values = binding::copy_all_floats(parameters);
            [[maybe_unused]] auto guard = binding::lock_scene_for_change(s);
            s.update_spectral_params(offset, values.data(), values.size());
        },
        py::arg("offset"), py::arg("parameters"));
}

}  // namespace vorn::vulkan
