// The backward camera run of _engine_vk in a leaf canopy on the first Vulkan
// device (lavapipe here) against the device's bare ray-query rate on the same
// scene and against the CPU module's run, measured in one run.
//
// The canopy: a periodic 10 m x 10 m Lambertian ground under randomly placed
// and oriented triangular leaves (diffuse transmitters with vertex normals),
// two bands, a sun 30 degrees from the zenith and a uniform sky, built the
// same way in a VulkanSceneManager and an EmbreeSceneManager. Path segments
// are closest-hit queries on both sides. The bare rate is a shader that does
// nothing but closest-hit ray queries of random rays in and above the canopy
// (bench/shaders/ray_query_rate.comp) against the scene manager's own
// top-level structure. Last, the canopy without repetition is rendered on
// the wavefront path and on the ray-query variant.
//
// Usage: vulkan_backward_bench [leaves] [image size] [samples per pixel]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backends/cpu/backward_run.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/frame.h"
#include "bench/backward_canopy.h"
#include "bench/vulkan_ray_query_rate.h"
#include "core/runtime/worker_pool.h"

using namespace vorn;
using namespace vorn::physics;
using vorn::bench::kCell;
using vorn::bench::seconds_since;

int main(int argc, char** argv) {
    const unsigned leaves = argc > 1 ? unsigned(std::atol(argv[1])) : 2000u;
    const int size = argc > 2 ? std::atoi(argv[2]) : 64;
    const int spp = argc > 3 ? std::atoi(argv[3]) : 2;

    vulkan::VulkanContext ctx(0, "/tmp");
    vulkan::VulkanSceneManager vk(ctx, std::string(VORN_SHADER_DIR) + "/trace_closest.spv");
    vorn::bench::build_backward_canopy(vk, leaves, size);
    embree::EmbreeSceneManager cpu;
    vorn::bench::build_backward_canopy(cpu, leaves, size);
    std::printf("canopy: %d triangles (%u leaves); image %d x %d, %d samples per pixel; device %s\n",
                vk.n_primitives(), leaves, size, size, spp, ctx.selected_device.name.c_str());

    // The first run makes the pipeline; the second is measured.
    vk.simulate_backward(1, 16, OpticalOutputSelection{}, {});
    const auto vk_start = std::chrono::steady_clock::now();
    const OpticalBackwardResult vr = vk.simulate_backward(spp, 16, OpticalOutputSelection{}, {});
    const double vk_s = seconds_since(vk_start);
    const std::uint64_t vk_segments = vk.last_backward_segments();
    const double vk_rate = double(vk_segments) / vk_s;

    std::uint32_t hits = 0;
    const std::uint32_t invocations = 1u << 14;
    const std::uint32_t per_invocation = std::max<std::uint32_t>(
        16, static_cast<std::uint32_t>(std::min<std::uint64_t>(vk_segments / invocations, 4096)));
    const double bare_rate = bench::bare_ray_query_rate(ctx, vk, VORN_BENCH_SHADER, invocations, per_invocation, hits);

    const bench::CpuReference ref = bench::cpu_reference_run(cpu, spp);

    std::printf("vulkan run: %.3f s, %llu segments, %.3f Msegments/s, mean radiance %.5f\n", vk_s,
                static_cast<unsigned long long>(vk_segments), vk_rate / 1e6, bench::mean_of(vr.radiance));
    std::printf("vulkan bare ray queries: %u x %u rays, %.1f %% hit, %.3f Mrays/s; run / bare %.3f\n", invocations,
                per_invocation, 100.0 * hits / (double(invocations) * per_invocation), bare_rate / 1e6,
                vk_rate / bare_rate);
    std::printf("cpu run (%d threads): %.3f s, %llu segments, %.3f Msegments/s, mean radiance %.5f; vulkan / cpu %.3f\n",
                ref.threads, ref.seconds, static_cast<unsigned long long>(ref.segments), ref.rate() / 1e6,
                bench::mean_of(ref.result.radiance), vk_rate / ref.rate());

    // The same canopy without repetition, once on the wavefront path (radiance
    // alone) and once on the ray-query variant (with the standard error, which
    // only that path gives); the first run of each makes its pipelines.
    vk.set_repetitive(0, kCell, kCell);
    OpticalOutputSelection with_error;
    with_error.standard_error = true;
    double open_rate[2] = {0, 0};
    const OpticalOutputSelection open_outputs[2] = {OpticalOutputSelection{}, with_error};
    std::string executors[2];
    for (int k = 0; k < 2; ++k) {
        vk.simulate_backward(1, 16, open_outputs[k], {});
        const auto start = std::chrono::steady_clock::now();
        const OpticalBackwardResult r = vk.simulate_backward(spp, 16, open_outputs[k], {});
        open_rate[k] = double(vk.last_backward_segments()) / seconds_since(start);
        executors[k] = r.execution.executor;
    }
    std::printf("open canopy: %s %.3f Msegments/s, %s %.3f Msegments/s; wavefront / ray query %.3f\n",
                executors[0].c_str(), open_rate[0] / 1e6, executors[1].c_str(), open_rate[1] / 1e6,
                open_rate[0] / open_rate[1]);
    return 0;
}
