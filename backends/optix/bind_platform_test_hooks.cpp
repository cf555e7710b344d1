// Test hooks of the emulated platform. Names begin with _test_ or _fail_next_
// as every diagnostic hook of the module does; the real build has none.
#include <pybind11/stl.h>

#include "backends/optix/module_body.h"

#if !VORN_CUDA_REAL
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/emulation.h"
#endif

namespace py = pybind11;

namespace vorn::optix {

#if VORN_CUDA_REAL
// Same name and signature as the emulated definition below, so a caller compiles and links the
// same way in both builds.
void bind_platform_test_hooks(py::module_&) {}
#else
namespace {

// Matches the exact, case-sensitive word.
platform::EmulatedOptixLibrary parse_library(const std::string& state) {
    if (state == "present") return platform::EmulatedOptixLibrary::present;
    if (state == "missing") return platform::EmulatedOptixLibrary::missing;
    if (state == "entry_missing") return platform::EmulatedOptixLibrary::entry_missing;
    // pybind11 turns this into a Python ValueError. It is thrown while the setter's argument is
    // being computed, so a misspelt state leaves the emulated library as it was.
    throw std::invalid_argument("optix library state must be 'present', 'missing' or 'entry_missing'");
}

}  // namespace

void bind_platform_test_hooks(py::module_& m) {
    // The defaults are read from a default-made config once, when the module is bound, so they
    // follow the struct. Each call sends a whole config: calling with count=2 after an earlier
    // call that gave a name puts the name back to its default instead of keeping the earlier one.
    m.def(
        "_test_configure_devices_optix",
        [](int count, const std::string& name, std::uint64_t memory_bytes, int major, int minor) {
            platform::EmulatedDeviceConfig config;
            config.device_count = count;
            config.name = name;
            config.memory_bytes = memory_bytes;
            config.compute_major = major;
            config.compute_minor = minor;
            platform::configure_emulated_devices(config);
        },
        "Configure the emulated CUDA devices; for tests.",
        py::arg("count") = platform::EmulatedDeviceConfig{}.device_count,
        py::arg("name") = platform::EmulatedDeviceConfig{}.name,
        py::arg("memory_bytes") = static_cast<std::uint64_t>(platform::EmulatedDeviceConfig{}.memory_bytes),
        py::arg("compute_major") = platform::EmulatedDeviceConfig{}.compute_major,
        py::arg("compute_minor") = platform::EmulatedDeviceConfig{}.compute_minor);
    m.def("_test_set_optix_library_optix",
          [](const std::string& state) { platform::set_emulated_optix_library(parse_library(state)); },
          "Make the emulated OptiX library present or missing; for tests.", py::arg("state"));
    m.def(
        "_test_set_optix_cache_defaults_optix",
        [](bool enabled, const std::string& location, std::uint64_t low, std::uint64_t high) {
            // The braces fill the struct by position. The two marks are both integers, so swapping
            // them here or in the struct would still compile and exchange their values.
            platform::set_emulated_optix_cache_defaults(platform::EmulatedOptixCacheDefaults{enabled, location, low, high});
        },
        "Set the emulated OptiX cache defaults; for tests.", py::arg("enabled"), py::arg("location") = std::string(),
        py::arg("low_water_mark") = static_cast<std::uint64_t>(platform::EmulatedOptixCacheDefaults{}.low_water_mark),
        py::arg("high_water_mark") = static_cast<std::uint64_t>(platform::EmulatedOptixCacheDefaults{}.high_water_mark));
    // With skip=2, two matching calls pass and the third fails. The status is handed on as given.
    m.def("_fail_next_platform_call_optix",
          [](const std::string& call, int status, int skip) { platform::inject_failure(call, status, skip); },
          "Make the next emulated platform call of a name (any call for \"\") fail, after `skip` such calls "
          "pass; for tests.",
          py::arg("call"), py::arg("status") = 0, py::arg("skip") = 0);
    // One snapshot supplies both numbers. They are running totals, so the cost of a single
    // operation is the difference between a reading before it and one after it.
    m.def("_test_platform_copies_optix", [] {
        const platform::EmulatedCopyBytes c = platform::emulated_copy_bytes();
        py::dict d;
        d["host_to_device_bytes"] = c.host_to_device;
        d["device_to_host_bytes"] = c.device_to_host;
        return d;
    }, "Bytes the emulated platform has copied each way since the process started; for tests and benchmarks.");
    m.def("_test_reset_platform_optix", [] { platform::reset_emulated_platform(); },
        "Reset the emulated platform; for tests.");
    // The level is unsigned, so pybind11 refuses a negative number with a TypeError before the log
    // is reached.
    m.def("_test_optix_log_optix", [](unsigned level, const std::string& tag, const std::string& message) {
        platform::emulated_optix_log(level, tag, message);
    }, "Send a message through the emulated OptiX log; for tests.", py::arg("level"), py::arg("tag"),
        py::arg("message"));
    m.def("_test_current_device_optix", [] {
        // Starts at -1, which is no device ordinal; the call writes the real one through the
        // pointer, and its status is checked before the value is returned.
        int device = -1;
        platform::check_cuda(platform::cuda_get_device(&device), "cudaGetDevice");
        return device;
    }, "The calling thread's current emulated CUDA device; for tests.");
    // Comparing this dict before and after a piece of work shows what the work left alive. The
    // keys are what tests look up, and two are easily confused: "modules" comes from live_modules,
    // "driver_modules" from loaded_driver_modules.
    m.def("_test_platform_state_optix", [] {
        const platform::EmulatedPlatformState s = platform::emulated_platform_state();
        py::dict d;
        d["allocations"] = s.live_allocations;
        d["bytes"] = s.live_bytes;
        d["streams"] = s.live_streams;
        d["device_contexts"] = s.live_device_contexts;
        d["modules"] = s.live_modules;
        d["program_groups"] = s.live_program_groups;
        d["pipelines"] = s.live_pipelines;
        d["driver_modules"] = s.loaded_driver_modules;
        return d;
    }, "Live objects of the emulated platform; for tests.");
}
#endif

}  // namespace vorn::optix
