// The forward photon run of _engine_vk through the turbid bench canopy on the
// first Vulkan device (lavapipe here), against the device's bare ray-query
// rate on the same scene and against simulate_forward_cpu's run, measured in
// one run.
//
// The scene is turbid_canopy_bench's: the periodic 10 m x 10 m Lambertian
// ground under a turbid crown layer from z = 1 m to 4 m (spherical leaves of
// area index 4, diffuse-transmitter optics, two bands), a sun 30 degrees from
// the zenith and a uniform sky, built alike in a VulkanSceneManager and an
// EmbreeSceneManager. Both run simulate_forward_radiation's photons (sun
// share 0.7) into a 10 x 10 grid of five 1 m layers with the ground as
// terrain. Reported: photons per second of each, the bare closest-hit ray
// queries per second of bench/shaders/ray_query_rate.comp on the Vulkan
// scene's top-level structure, and the absorbed power of both runs (which
// agree within their Monte Carlo errors, a check that both trace the same
// physics).
//
// Usage: vulkan_forward_turbid_bench [photons] [threads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backends/cpu/photon_runs.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/scene_manager.h"
#include "bench/backward_canopy.h"
#include "bench/vulkan_ray_query_rate.h"

using namespace vorn;

namespace {

const std::vector<float> kLayers = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
constexpr float kProbSun = 0.7f;

double absorbed(const OpticalForwardResult& r) {
    double sum = 0.0;
    for (float v : r.grid) sum += v;
    for (float v : r.terrain) sum += v;
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t photons = argc > 1 ? std::atoll(argv[1]) : 100000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 0;

    vulkan::VulkanContext ctx(0, "/tmp");
    vulkan::VulkanSceneManager vk(ctx, std::string(VORN_VK_SHADER_DIR) + "/trace_closest.spv");
    bench::build_turbid_layer(vk, 8);
    vk.set_measurement_plane(4.0f);
    embree::EmbreeSceneManager cpu;
    bench::build_turbid_layer(cpu, 8);
    cpu.set_measurement_plane(4.0f);
    std::printf("turbid canopy: LAI 4 in z [1, 4] m over a 10 m cell, 2 bands; %lld photons; device %s\n",
                static_cast<long long>(photons), ctx.selected_device.name.c_str());

    // The first run makes the media pipeline (minutes on lavapipe without
    // its shader cache); the second is measured.
    vk.simulate_forward_radiation(10, 10, kLayers, 64, 2, false, kProbSun, 16, 5, 0, false, {});
    const auto vk_start = std::chrono::steady_clock::now();
    const OpticalForwardResult vr =
        vk.simulate_forward_radiation(10, 10, kLayers, photons, 2, false, kProbSun, 16, 5, 0, false, {});
    const double vk_s = bench::seconds_since(vk_start);

    std::uint32_t hits = 0;
    const std::uint32_t invocations = 1u << 14;
    const double bare_rate = bench::bare_ray_query_rate(ctx, vk, std::string(VORN_BENCH_SHADER_DIR) + "/ray_query_rate.spv",
                                                        invocations, 64, hits);

    OpticalForwardRequest r;
    r.nx = r.ny = 10;
    r.layer_heights = kLayers;
    r.num_photons = photons;
    r.num_bands = 2;
    r.prob_sun = kProbSun;
    r.terrain_instance_id = 0;
    r.num_threads = threads;
    const auto cpu_start = std::chrono::steady_clock::now();
    const OpticalForwardResult cr = embree::run_optical_forward_cpu(cpu, r);
    const double cpu_s = bench::seconds_since(cpu_start);

    const double vk_rate = double(photons) / vk_s, cpu_rate = double(photons) / cpu_s;
    std::printf("vulkan forward: %.3f s, %.4f Mphotons/s, absorbed %.4f of incident %.4f\n", vk_s, vk_rate / 1e6,
                absorbed(vr), vr.incident.empty() ? 0.0 : double(vr.incident[0]) + double(vr.incident[1]));
    std::printf("vulkan bare ray queries: %u x 64 rays, %.1f %% hit, %.4f Mrays/s; photons / bare rays %.4f\n",
                invocations, 100.0 * hits / (double(invocations) * 64), bare_rate / 1e6, vk_rate / bare_rate);
    std::printf("cpu forward (%d threads): %.3f s, %.4f Mphotons/s, absorbed %.4f; vulkan / cpu %.4f\n",
                runtime::resolve_thread_count(threads), cpu_s, cpu_rate / 1e6, absorbed(cr), vk_rate / cpu_rate);
    return 0;
}
