// The module functions of _engine_cuda: the Turbid sampling diagnostic and
// device_info.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "backends/optix/device/current_device.h"
#include "backends/optix/device/optix_context.h"
#include "backends/optix/module_body.h"
#include "backends/optix/runs/turbid_sampling.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/binding/turbid_sampling_payload.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

// A temporary context describes the device; selecting it must not move the
// caller's own current device, on which its next allocation lands.
py::dict build_device_info(std::int32_t device_id) {
    // Locals are destroyed in reverse order, so declaring this before the context makes the
    // context go first and the caller's device come back last. It also runs when the context's
    // constructor throws.
    const CurrentDeviceRestore restore;
    const OptiXContext context(device_id, std::string());
    py::dict info;
    info["name"] = context.device_name();
    info["total_vram_mb"] = context.total_vram_mb();
    info["free_vram_mb"] = context.free_vram_mb();
    // Joined as text, not as a number: major 8 and minor 6 give "8.6", and a minor of 10 would
    // stay distinct from a minor of 1.
    info["compute_capability"] = std::to_string(context.compute_capability_major()) + "." +
                                 std::to_string(context.compute_capability_minor());
    return info;
}

constexpr const char* kDebugTurbidSamplesDoc =
    "Sample a Turbid domain request with the CUDA candidate kernel; for tests.\n\n"
    "The kernel turbidSamplingCandidates is read from `ptx_path`, the file turbid_sampling.ptx of the\n"
    "module's program directory (vorn/programs when installed), and loaded for this call only.\n"
    "Nothing of `scene` is read or changed. `sample_budget` 0 selects the quality's default\n"
    "(512, 4096 or 16384 samples per owner); `max_candidates` 0 the default candidate limit.\n\n"
    "Returns\n-------\ndict\n    {\"payload\": the accepted samples as arrays, \"_execution\": the run's identity}.";

constexpr const char* kDeviceInfoDoc =
    "Describe a CUDA device.\n\n"
    "Parameters\n----------\ndevice_id : int\n    CUDA device ordinal.\n\n"
    "Returns\n-------\ndict\n    name (str); total_vram_mb and free_vram_mb (int, MiB); compute_capability (str,\n"
    "    for example \"8.6\"). The calling thread's current device is left as it was.";

}  // namespace

// pybind11 writes argument types into a function's signature when it is defined, so the classes
// OptiXContext and SceneManager should be registered before this runs if their Python names are to
// show there.
void bind_module_functions(py::module_& m) {
    // The scene parameter has no name because the body does not use it; pybind11 still demands a
    // SceneManager in that place.
    m.def(
        "_debug_turbid_samples_optix",
        [](const OptiXContext& context, const SceneManager&, const std::string& ptx_path, const py::dict& request,
           const std::string& quality, std::uint64_t seed, std::uint32_t sample_budget, std::uint64_t max_candidates) {
            // The shared helper takes the Python request and limits and hands the callback a view
            // of the domain; the callback adds the context and program path, which the helper does
            // not receive.
            return binding::debug_turbid_samples(
                request, quality, seed, sample_budget, max_candidates,
                [&context, &ptx_path](const TurbidDomainView& view) {
                    // Both captures are references to this call's arguments, so the callback must
                    // not be kept beyond the call.
                    return sample_turbid_candidates_optix(context, ptx_path, view);
                });
        },
        kDebugTurbidSamplesDoc, py::arg("context"), py::arg("scene"), py::arg("ptx_path"), py::arg("request"),
        py::arg("quality"), py::arg("seed"), py::arg("sample_budget") = 0, py::arg("max_candidates") = 0);
    m.def("device_info", &build_device_info, kDeviceInfoDoc, py::arg("device_id") = 0);
}

}  // namespace vorn::optix
