// Python class VulkanContext and the device listing.
#include <pybind11/stl.h>

#include "backends/vulkan/context.h"
#include "backends/vulkan/module_body.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

// Decodes text that need not be valid UTF-8, such as a driver's device name. The "replace" handler
// turns undecodable bytes into U+FFFD, so one odd name cannot make the whole device listing raise.
py::str utf8(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    // A null result means that Python has already set an error; error_already_set picks that up
    // and carries it through the C++ frames.
    if (!decoded) throw py::error_already_set();
    // PyUnicode_DecodeUTF8 returns a new reference, so it is stolen; borrowing it would add a
    // second count and leak the string.
    return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace

// The getters take the context as const and read stored fields, while persist_pipeline_cache takes
// it mutable because it acts on the context. The two index getters can differ: device_index counts
// usable devices and physical_device_index counts all of them.
void bind_context(py::module_& m) {
    ContextClass(m, "VulkanContext")
        .def(py::init([](std::int32_t device, const std::string& pipeline_cache_directory) {
                 return PyHolder<VulkanContext>(new VulkanContext(device, pipeline_cache_directory));
             }),
             R"doc(Open a Vulkan device with ray queries for the engine's runs.

Parameters
----------
device : int, default 0
    Index among the usable devices (``device_index`` of
    list_vulkan_devices()).
pipeline_cache_directory : str, default ""
    Directory where compiled pipelines persist between sessions; empty
    keeps them in memory only.

Raises
------
RuntimeError
    If no usable device has that index or the device cannot be opened.)doc",
             py::arg("device") = 0, py::arg("pipeline_cache_directory") = std::string())
        .def("device_name", [](const VulkanContext& c) { return utf8(c.selected_device.name); },
             "Name of the device.\n\nReturns\n-------\nstr\n    The device name.")
        .def("device_index", [](const VulkanContext& c) { return c.requested_device_index; },
             "Index the context was opened with.\n\nReturns\n-------\nint\n    Index among usable devices.")
        .def("physical_device_index", [](const VulkanContext& c) { return c.selected_device.physical_index; },
             "Index of the device among all physical devices.\n\nReturns\n-------\nint\n    Physical index.")
        .def("total_vram_mb", [](const VulkanContext& c) { return c.selected_device.device_local_bytes >> 20; },
             "Device-local memory.\n\nReturns\n-------\nint\n    Whole MiB (2**20 bytes), truncated.")
        .def("api_version", [](const VulkanContext& c) { return c.selected_device.api_version; },
             "Vulkan API version of the device.\n\nReturns\n-------\nint\n    Packed as VK_MAKE_API_VERSION.")
        .def("queue_family_index", [](const VulkanContext& c) { return c.queue_family_index; },
             "Queue family the runs submit to.\n\nReturns\n-------\nint\n    Queue family index.")
        .def("pipeline_cache_persistent", [](const VulkanContext& c) { return !c.pipeline_cache_path.empty(); },
             "Whether compiled pipelines persist on disk.\n\nReturns\n-------\nbool\n"
             "    True with a pipeline cache directory.")
        .def("pipeline_cache_location", [](const VulkanContext& c) { return c.pipeline_cache_path; },
             "File of the persistent pipeline cache.\n\nReturns\n-------\nstr\n    Its path, empty if none.")
        .def("persist_pipeline_cache", [](VulkanContext& c) { return c.persist_pipeline_cache(); },
             "Write the pipeline cache to disk now.\n\nReturns\n-------\nbool\n    True if it was written.");
}

// Lists unusable devices as well, with their reason, so that a user can see why a device is not
// offered.
py::list list_vulkan_devices() {
    const auto candidates = enumerate_vulkan_devices();
    py::list out;
    int next_index = 0;
    for (const DeviceCandidate& c : candidates) {
        py::dict d;
        // The counter advances on compatible devices alone. Three devices that are usable,
        // unusable and usable get 0, -1 and 1, so the third is opened with index 1 and not with
        // its place in the list.
        d["device_index"] = c.compatible ? next_index++ : -1;
        d["physical_index"] = c.physical_index;
        d["name"] = utf8(c.name);
        d["vendor_id"] = c.vendor_id;
        d["device_id"] = c.device_id;
        d["device_type"] = c.device_type;
        d["is_discrete"] = c.device_type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
        d["api_version"] = c.api_version;
        // The shift divides by 2**20 and drops the remainder: 8589934592 bytes give 8192, and one
        // byte less gives 8191.
        d["device_local_memory_mb"] = c.device_local_bytes >> 20;
        d["has_compute_queue"] = c.has_compute_queue;
        d["has_acceleration_structure"] = c.has_acceleration_structure;
        d["has_ray_query"] = c.has_ray_query;
        d["has_buffer_device_address"] = c.has_buffer_device_address;
        d["compatible"] = c.compatible;
        d["unavailable_reason"] = c.unavailable_reason;
        // The dict is made anew on each pass, so its reference can be moved into the list.
        out.append(std::move(d));
    }
    return out;
}

}  // namespace vorn::vulkan
