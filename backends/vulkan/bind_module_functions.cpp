// trace_closest on VulkanSceneManager and the module functions.
#include <pybind11/numpy.h>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/turbid_sampling.h"
#include "core/binding/interrupts.h"
#include "core/binding/scene_docs.h"
#include "core/binding/trace_result.h"
#include "core/binding/turbid_sampling_payload.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

// Traces batches of rays from Python against a locked scene and returns the hit columns with a
// reflectance array, and registers the module's functions for test sampling, device listing and
// transfer counts. trace_closest sizes its outputs first, then lets each chunk write its own rows
// through raw pointers while the interpreter lock is released. Two locks are in play: the scene
// lock spans the whole batch, the interpreter lock is given up for the wait and within each chunk.
// bind_module_functions attaches the trace to the scene class and the rest to the module.
py::dict trace_closest(VulkanSceneManager& scene, const binding::CArray<float>& origins,
                       const binding::CArray<float>& directions, float t_min, float t_max) {
    const binding::RayRows rays = binding::read_ray_rows(origins, directions, t_min, t_max);
    binding::TraceColumns columns(rays.count);
    // The scene is held for the whole batch (taken without the interpreter
    // lock, which a trace holding the scene takes between its pieces), so
    // the band count the reflectance column is sized by cannot change under it.
    std::unique_lock<std::mutex> guard;
    {
        // Waiting with the interpreter lock held could deadlock, since the trace that holds the
        // scene needs it back between pieces. The block ends before the NumPy array is created,
        // which needs the interpreter lock, while guard is declared outside so that the scene
        // stays locked.
        py::gil_scoped_release released;
        guard = scene.lock_for_change();
    }
    // A negative band count becomes 0, so the array below has a valid shape of (rays, 0) instead
    // of a negative dimension.
    const py::ssize_t bands = std::max<std::int32_t>(scene.num_bands(), 0);
    py::array_t<float> reflectance({static_cast<py::ssize_t>(rays.count), bands});
    // The pointer is fetched here, with the interpreter lock held, because the chunks write
    // without it. The local reflectance keeps the memory alive until the dict takes it over.
    float* reflectance_rows = reflectance.mutable_data();
    // In pieces without the interpreter lock, with a look for Ctrl-C between them.
    binding::for_each_chunk(rays.count, [&](std::size_t first, std::size_t count) {
        py::gil_scoped_release released;
        // Both outputs are shifted to the chunk's first ray, so chunks fill disjoint rows. With 4
        // bands, a chunk that starts at ray 1000 writes reflectance from float 4000 on.
        scene.trace_closest(rays.part(first, count), columns.rows().from(first),
                            reflectance_rows + first * static_cast<std::size_t>(bands));
    });
    // The dict is built from local data alone, so the scene is given back before that work. If a
    // chunk throws, the destructor of guard unlocks it instead.
    guard.unlock();
    py::dict out = columns.to_dict();
    out["reflectance"] = reflectance;
    return out;
}

constexpr const char* kDebugTurbidSamplesDoc = R"doc(Sample a Turbid domain request with the Vulkan
candidate shader; for tests.

Parameters
----------
context : VulkanContext
    The device that runs the shader.
scene : VulkanSceneManager
    Required but neither read nor changed.
shader_path : str
    The SPIR-V file of the sampling shader (turbid_sampling.spv of the
    module's shader directory); read, checked and compiled for this call only.
request : dict
    The Turbid domain description, as for the domain builds.
quality : str
    "preview", "standard" or "high".
seed : int
    Seed of the candidate streams (unsigned 64-bit).
sample_budget : int
    Samples per owner; 0 takes the quality's default (512, 4096 or 16384).
max_candidates : int
    Candidates examined per owner at most; 0 takes the default limit.

Returns
-------
dict
    {"payload": the accepted samples as arrays, "_execution": the run's identity}.)doc";

}  // namespace

void bind_module_functions(py::module_& m, SceneManagerClass& cls) {
    cls.def("trace_closest", &trace_closest, binding::scene_doc("trace_closest_with_reflectance"), py::arg("origins"),
        py::arg("directions"),
            py::arg("t_min") = 9.999999747378752e-05f, py::arg("t_max") = 1.0000000150474662e+30f);
    m.def(
        "_debug_turbid_samples_vulkan",
        [](VulkanContext& context, const VulkanSceneManager&, const std::string& shader_path, const py::dict& request,
           const std::string& quality, std::uint64_t seed, std::uint32_t sample_budget, std::uint64_t max_candidates) {
            // The callback captures context and shader_path by reference, which holds because both
            // are arguments of the call that runs it.
            return binding::debug_turbid_samples(
                request, quality, seed, sample_budget, max_candidates,
                [&context, &shader_path](const TurbidDomainView& view) {
                    py::gil_scoped_release released;
                    // The returned value is constructed before released is destroyed, so without
                    // the interpreter lock; it must therefore not create or copy Python objects.
                    return sample_turbid_candidates_vulkan(context, shader_path, view);
                });
        },
        kDebugTurbidSamplesDoc, py::arg("context"), py::arg("scene"), py::arg("shader_path"), py::arg("request"),
        py::arg("quality"), py::arg("seed"), py::arg("sample_budget") = 0, py::arg("max_candidates") = 0);
    m.def("list_vulkan_devices", &list_vulkan_devices, R"doc(The Vulkan devices of this machine and whether the
engine can use them.

Returns
-------
list of dict
    One dict per physical device: "device_index" (the ``device`` to pass to
    VulkanContext, -1 if unusable), "physical_index", "name", "vendor_id",
    "device_id", "device_type", "is_discrete", "api_version",
    "device_local_memory_mb" (MiB), "has_compute_queue",
    "has_acceleration_structure", "has_ray_query",
    "has_buffer_device_address", "compatible", "unavailable_reason" (str).)doc");
    m.def(
        "_test_buffer_traffic_vulkan",
        [] {
            // One snapshot supplies both counts. They are running totals, so a benchmark subtracts
            // two readings: 1000 bytes before and 5000 after mean 4000 moved in between.
            const BufferTraffic t = buffer_traffic();
            py::dict d;
            d["host_to_device_bytes"] = py::int_(t.host_to_device_bytes);
            d["device_to_host_bytes"] = py::int_(t.device_to_host_bytes);
            return d;
        },
        "Bytes the host has written into and read from Vulkan buffers since the module was loaded; for "
        "benchmarks.\n\nReturns\n-------\ndict\n    \"host_to_device_bytes\", \"device_to_host_bytes\" (int).");
}

}  // namespace vorn::vulkan
