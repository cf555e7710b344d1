// The LiDAR run of VulkanSceneManager.simulate_lidar over the bench canopy
// (see backward_canopy.h, the same canopy on both modules): an airborne
// survey compiled by compile_lidar_survey, traced in waveform mode and in
// direct mode; beam samples per second next to the device's bare ray-query
// rate (bench/shaders/ray_query_rate.comp on the scene's own structure) and
// next to simulate_lidar_cpu on the same scene and survey, in one run.
//
// Usage: vulkan_lidar_bench [leaves] [beam_samples_per_dim] [pulse_rate]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backends/cpu/lidar_run.h"
#include "backends/vulkan/workflows/lidar.h"
#include "bench/backward_canopy.h"
#include "bench/lidar_survey.h"
#include "bench/vulkan_ray_query_rate.h"
#include "core/capabilities/lidar_beam_pattern.h"
#include "core/runtime/worker_pool.h"

using namespace vorn;
using vorn::bench::seconds_since;

int main(int argc, char** argv) {
    const unsigned leaves = argc > 1 ? unsigned(std::atol(argv[1])) : 20000u;
    const int per_dim = argc > 2 ? std::atoi(argv[2]) : 10;
    const double pulse_rate = argc > 3 ? std::atof(argv[3]) : 2000.0;

    vulkan::VulkanContext ctx(0, "/tmp");
    vulkan::VulkanSceneManager vk(ctx, std::string(VORN_SHADER_DIR) + "/trace_closest.spv");
    // One physical wavelength per band, as the Vulkan run requires.
    vk.set_thermal_mode(false, {550.0f, 865.0f});
    bench::build_backward_canopy(vk, leaves, 8);
    embree::EmbreeSceneManager cpu;
    bench::build_backward_canopy(cpu, leaves, 8);
    const bench::Pulses pulses = bench::airborne_survey(pulse_rate);
    const auto n = static_cast<std::int32_t>(pulses.times.size());
    std::printf("canopy: %d triangles (%u leaves); survey: %d pulses; device %s\n", vk.n_primitives(), leaves, n,
                ctx.selected_device.name.c_str());

    vulkan::VulkanLidarRequest request;
    request.origins = pulses.origins;
    request.directions = pulses.directions;
    request.times = pulses.times;
    request.num_pulses = n;
    request.settings.beam_samples_per_dim = per_dim;
    const double samples_per_pulse =
        double(build_beam_sample_pattern(per_dim, false).weights.size());
    const int threads = runtime::resolve_thread_count(0);

    std::uint32_t hits = 0;
    const double bare = bench::bare_ray_query_rate(ctx, vk, VORN_BENCH_SHADER, 1u << 14, 64, hits);
    for (const bool direct : {false, true}) {
        request.settings.direct_mode = direct;
        const double per_pulse = direct ? 1.0 : samples_per_pulse;
        vulkan::simulate_lidar(vk, request);  // warm-up: the LiDAR pipeline and buffers
        const auto vk_start = std::chrono::steady_clock::now();
        const LidarResult vr = vulkan::simulate_lidar(vk, request);
        const double vk_s = seconds_since(vk_start);
        const auto cpu_start = std::chrono::steady_clock::now();
        const LidarResult cr = embree::run_lidar_cpu(cpu, pulses.view(), request.settings, threads, {});
        const double cpu_s = seconds_since(cpu_start);
        const double vk_rate = n * per_pulse / vk_s, cpu_rate = n * per_pulse / cpu_s;
        std::printf("%s mode, %.0f beam samples per pulse: vulkan %.3f s, %.3f M samples/s, %d returns; "
                    "bare ray queries %.3f Mrays/s (run / bare %.3f); cpu (%d threads) %.3f s, %.3f M samples/s, "
                    "%d returns (vulkan / cpu %.3f)\n",
                    direct ? "direct" : "waveform", per_pulse, vk_s, vk_rate / 1e6, vr.num_returns, bare / 1e6,
                    vk_rate / bare, threads, cpu_s, cpu_rate / 1e6, cr.num_returns, vk_rate / cpu_rate);
    }
    return 0;
}
