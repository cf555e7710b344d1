// VulkanSceneManager: constructor and the shared scene-content methods.
// Argument conversion is the shared one of every scene manager
// (core/binding/scene_args).
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "core/binding/scene_args.h"
#include "core/binding/scene_content_binding.h"

namespace py = pybind11;

namespace vorn::vulkan {

// Gives the Python scene class its constructor, then adds the shared scene-content methods under
// this backend's identity. The constructor allocates the scene and hands it straight to PyHolder,
// which owns it from then on.
void bind_scene_manager_scene(py::module_&, SceneManagerClass& cls) {
    using S = VulkanSceneManager;
    // The scene is built on a reference to the context, so keep_alive<1, 2> ties the two: argument
    // 2, the context, cannot be collected before object 1, the new scene.
    cls.def(py::init([](VulkanContext& context, std::string trace_shader) {
                return PyHolder<S>(new S(context, std::move(trace_shader)));
            }),
            R"doc(Create an empty scene on a Vulkan context.

Parameters
----------
context : VulkanContext
    The device context; the scene keeps it alive.
trace_shader : str
    Path of the compiled ray-query shader that trace_closest runs.)doc",
            py::arg("context"), py::arg("trace_shader"), py::keep_alive<1, 2>());
    binding::def_scene_content_methods(cls, kVulkanBackend);
}

}  // namespace vorn::vulkan
