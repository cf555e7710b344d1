// The multiband energy balance of _engine_vk on the bench canopy on the first
// Vulkan device (lavapipe here), against the device's bare ray-query rate on
// the same scene and against the CPU module's run, measured in one run.
//
// The canopy is that of the backward benchmarks (bench/backward_canopy.h):
// a periodic Lambertian ground under randomly placed diffuse-transmitter
// leaves, two bands, a sun 30 degrees from the zenith. Both runs absorb the
// sun and a uniform sky on both faces of every primitive with the same
// samples per face and depth; their rate is element samples (primitives x
// samples) per second. The bare rate is bench/shaders/ray_query_rate.comp,
// nothing but closest-hit ray queries of random rays in and above the canopy.
//
// Usage: vulkan_energy_balance_bench [leaves] [samples per element] [max depth]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backends/cpu/radiation_field_run.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/scene_manager.h"
#include "bench/backward_canopy.h"
#include "bench/vulkan_ray_query_rate.h"
#include "core/runtime/worker_pool.h"

using namespace vorn;
using vorn::bench::seconds_since;

namespace {

double sum_of(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += x;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned leaves = argc > 1 ? unsigned(std::atol(argv[1])) : 2000u;
    const int samples = argc > 2 ? std::atoi(argv[2]) : 64;
    const int depth = argc > 3 ? std::atoi(argv[3]) : 8;
    const std::vector<float> sun = {1.2f, 0.9f}, sky = {0.08f, 0.04f};
    const float sun_dir[3] = {0.5f, 0.0f, 0.8660254f};

    vulkan::VulkanContext ctx(0, "/tmp");
    vulkan::VulkanSceneManager vk(ctx, std::string(VORN_VK_SHADER_DIR) + "/trace_closest.spv");
    vorn::bench::build_backward_canopy(vk, leaves, 8);
    embree::EmbreeSceneManager cpu;
    vorn::bench::build_backward_canopy(cpu, leaves, 8);
    const std::int64_t elements = vk.n_primitives();
    std::printf("canopy: %lld triangles (%u leaves); %d samples per face and element, depth %d; device %s\n",
                static_cast<long long>(elements), leaves, samples, depth, ctx.selected_device.name.c_str());

    // The first run makes the pipeline; the second is measured.
    const std::vector<float> none;
    const auto run_vk = [&](int n) {
        return vk.run_energy_balance_multiband_gpu(2, n, depth, sun, sky, none, sun_dir[0], sun_dir[1], sun_dir[2],
                                                   true, none, none, none, none);
    };
    run_vk(1);
    const auto vk_start = std::chrono::steady_clock::now();
    const vulkan::EnergyBalanceResult vr = run_vk(samples);
    const double vk_s = seconds_since(vk_start);
    const double element_samples = double(elements) * samples;
    const double vk_rate = element_samples / vk_s;

    std::uint32_t hits = 0;
    const std::uint32_t invocations = 1u << 14, per_invocation = 64;
    const double bare_rate = bench::bare_ray_query_rate(
        ctx, vk, std::string(VORN_BENCH_SHADER_DIR) + "/ray_query_rate.spv", invocations, per_invocation, hits);

    embree::RadiationFieldRequest request;
    request.n_bands = 2;
    request.n_samples = samples;
    request.max_depth = depth;
    request.sun_irradiance = sun.data();
    request.sky_diffuse_radiance = sky.data();
    for (int k = 0; k < 3; ++k) request.sun_direction[k] = sun_dir[k];
    request.two_sided = true;
    const int threads = runtime::resolve_thread_count(0);
    const auto cpu_start = std::chrono::steady_clock::now();
    const embree::EnergyBalanceResult cr = embree::run_radiation_field_process_cpu(cpu, request);
    const double cpu_s = seconds_since(cpu_start);
    const double cpu_rate = element_samples / cpu_s;

    std::printf("vulkan run: %.3f s, %.4f M element samples/s, absorbed sum %.4f\n", vk_s, vk_rate / 1e6,
                sum_of(vr.top) + sum_of(vr.bottom));
    std::printf("vulkan bare ray queries: %u x %u rays, %.1f %% hit, %.3f Mrays/s\n", invocations, per_invocation,
                100.0 * hits / (double(invocations) * per_invocation), bare_rate / 1e6);
    std::printf("cpu run (%d threads): %.3f s, %.4f M element samples/s, absorbed sum %.4f; vulkan / cpu %.3f\n",
                threads, cpu_s, cpu_rate / 1e6, sum_of(cr.top) + sum_of(cr.bottom), vk_rate / cpu_rate);
    return 0;
}
