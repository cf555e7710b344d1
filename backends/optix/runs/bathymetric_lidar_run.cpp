/*
 * Runs one water-column LiDAR evaluation on the GPU and hands back the output block with its
 * timings. The artifact bytes become a driver module, the kernel is looked up in it, and two
 * device blocks carry the parameters in and the result out. Every driver call on that path goes
 * through one check that turns a failure code into an exception, and a scope-bound holder then
 * frees whatever had been obtained by that point.
 */
#include "backends/optix/runs/bathymetric_lidar_run.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "backends/optix/device/optix_context.h"
#include "backends/optix/platform/driver_api.h"

namespace vorn::optix {

namespace platform = optix::platform;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// What one call obtained, released in reverse order however the call ends;
// results of the releases are ignored.
struct CallResources {
    // Null or zero marks a handle not yet obtained, so a failed first allocation unloads just the
    // module. Keep this a single local: a copy would release the same handles twice.
    platform::CuModule module = nullptr;
    platform::CuDevicePointer input = 0, output = 0;
    ~CallResources() {
        if (output != 0) platform::cu_mem_free(output);
        if (input != 0) platform::cu_mem_free(input);
        if (module != nullptr) platform::cu_module_unload(module);
    }
};

}  // namespace

std::string read_bathymetric_lidar_artifact(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("OptiX bathymetric LiDAR artifact is missing: " + path + ". No fallback was performed.");
    }
    // Stream-buffer iterators copy raw bytes, so whitespace and zero bytes survive. An empty file
    // yields an empty string, not an error.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void check_bathymetric_lidar_step(int result, const char* label) {
    if (result == platform::kCuSuccess) return;
    const char* name = nullptr;
    const char* text = nullptr;
    // The lookups' own results are ignored; a pointer still null afterwards prints as "unknown".
    platform::cu_get_error_name(result, &name);
    platform::cu_get_error_string(result, &text);
    throw std::runtime_error(std::string("OptiX bathymetric LiDAR: ") + label + " failed (" +
                             (name != nullptr ? name : "unknown") + ": " + (text != nullptr ? text : "unknown") +
                             "). No fallback was performed.");
}

WaterLidarDebugResult run_bathymetric_lidar(OptiXContext& context, const std::string& artifact_path,
                                            const WaterLidarParameters& parameters) {
    const auto t0 = Clock::now();
    const std::string artifact = read_bathymetric_lidar_artifact(artifact_path);
    CallResources r;
    check_bathymetric_lidar_step(platform::cu_module_load_data(&r.module, artifact.data(), artifact.size()),
                                 "cuModuleLoadDataEx");
    platform::CuFunction kernel = nullptr;
    check_bathymetric_lidar_step(platform::cu_module_get_function(&kernel, r.module, "homogeneousWaterLidar"),
                                 "cuModuleGetFunction(homogeneousWaterLidar)");
    const auto t1 = Clock::now();
    check_bathymetric_lidar_step(platform::cu_mem_alloc(&r.input, sizeof(WaterLidarParameters)), "cuMemAlloc(input)");
    check_bathymetric_lidar_step(platform::cu_mem_alloc(&r.output, sizeof(WaterLidarOutput)), "cuMemAlloc(output)");
    // The record is copied byte for byte, so its host layout must match what the kernel reads.
    check_bathymetric_lidar_step(platform::cu_memcpy_htod(r.input, &parameters, sizeof parameters), "upload input");
    const auto t2 = Clock::now();
    const unsigned one[3] = {1, 1, 1};
    // The driver takes pointers to argument values, so the kernel receives the two device
    // addresses themselves, input first.
    void* arguments[2] = {&r.input, &r.output};
    check_bathymetric_lidar_step(platform::cu_launch_kernel(kernel, one, one, 0, context.stream(), arguments),
                                 "cuLaunchKernel(homogeneousWaterLidar)");
    WaterLidarDebugResult result{};
    check_bathymetric_lidar_step(platform::cu_memcpy_dtoh(&result.output, r.output, sizeof result.output),
                                 "download output");
    check_bathymetric_lidar_step(platform::cu_stream_synchronize(context.stream()), "synchronize");
    const auto t3 = Clock::now();
    result.execution = ExecutionRecord(BackendIdentity::optix, WorkflowIdentity::lidar_waveform,
                                       "optix.cuda.homogeneous_water_lidar", true);
    // Setup time spans file reading, module loading and kernel lookup. Allocation and upload,
    // between t1 and t2, count in neither figure.
    result.execution.pipeline_create_jit_seconds = seconds_between(t0, t1);
    result.execution.dispatch_seconds = seconds_between(t2, t3);
    return result;
}

}  // namespace vorn::optix
