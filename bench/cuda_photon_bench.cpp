// The forward photon run and the flux maps of _engine_cuda on the emulated
// device (its optixLaunch runs the device programs on the host's worker pool,
// its optixTrace is Embree) against the CPU module's runs on the same canopy,
// measured in one run: photons per second of each, and their ratio. The ratio
// shows what the emulation costs over the CPU module's direct Embree
// transport, not what a GPU would do.
//
// The canopy: bench/backward_canopy.h (ground and leaves with vertex normals,
// two bands, sun and sky), built alike in a CUDA SceneManager and an
// EmbreeSceneManager, its measurement plane at the top of the leaves. Both
// modules seed each photon from its index, so they trace the same photons
// and their absorbed powers agree up to the roulette depth they pass.
//
// Usage: cuda_photon_bench [leaves] [photons]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "backends/cpu/photon_runs.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/optix/device/optix_context.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/runs/photon_runs.h"
#include "backends/optix/scene/scene_manager.h"
#include "bench/backward_canopy.h"
#include "core/runtime/worker_pool.h"

using namespace vorn;
using vorn::bench::seconds_since;

namespace {

OpticalForwardRequest forward_request(std::int64_t photons) {
    OpticalForwardRequest r;
    r.nx = r.ny = 10;
    r.layer_heights = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    r.num_photons = photons;
    r.num_bands = 2;
    r.terrain_instance_id = 0;
    return r;
}

OpticalFluxRequest flux_request(std::int64_t photons) {
    OpticalFluxRequest f;
    f.nx = f.ny = 10;
    f.num_photons = photons;
    f.num_bands = 2;
    return f;
}

double sum_of(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += x;
    return s;
}

// Photons per second of one call of `run`, and its result.
template <class Run>
auto timed(std::int64_t photons, double& rate, const Run& run) {
    const auto start = std::chrono::steady_clock::now();
    auto result = run();
    rate = double(photons) / seconds_since(start);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned leaves = argc > 1 ? unsigned(std::atol(argv[1])) : 120000u;
    const std::int64_t photons = argc > 2 ? std::atoll(argv[2]) : 1000000;

    OptiXContext context(0, "");
    SceneManager cuda(context);
    bench::build_backward_canopy(cuda, leaves, 16);
    embree::EmbreeSceneManager cpu;
    bench::build_backward_canopy(cpu, leaves, 16);
    // Photons start just above the measurement plane: put it over the leaves.
    cuda.set_measurement_plane(cuda.aabb()[5]);
    cpu.set_measurement_plane(cpu.max_height());
    Simulator simulator(context, VORN_BENCH_PROGRAM_DIR);
    std::printf("canopy: %u triangles (%u leaves); %lld photons per run, %d CPU threads\n", cuda.n_primitives(),
                leaves, static_cast<long long>(photons), runtime::resolve_thread_count(0));

    // The first runs make the pipelines; the second ones are measured.
    run_forward_optical(simulator, cuda, forward_request(1));
    run_flux(simulator, cuda, flux_request(1));
    double cuda_forward = 0, cuda_flux = 0, cpu_forward = 0, cpu_flux = 0;
    const OpticalForwardResult gf =
        timed(photons, cuda_forward, [&] { return run_forward_optical(simulator, cuda, forward_request(photons)); });
    const OpticalFluxResult gm =
        timed(photons, cuda_flux, [&] { return run_flux(simulator, cuda, flux_request(photons)); });
    const OpticalForwardResult cf =
        timed(photons, cpu_forward, [&] { return embree::run_optical_forward_cpu(cpu, forward_request(photons)); });
    const OpticalFluxResult cm =
        timed(photons, cpu_flux, [&] { return embree::run_optical_flux_cpu(cpu, flux_request(photons)); });

    std::printf("forward: emulated cuda %.3f Mphotons/s (absorbed %.4f W), cpu %.3f Mphotons/s (absorbed %.4f W); "
                "emulated cuda / cpu %.3f\n",
                cuda_forward / 1e6, sum_of(gf.grid) + sum_of(gf.terrain), cpu_forward / 1e6,
                sum_of(cf.grid) + sum_of(cf.terrain), cuda_forward / cpu_forward);
    std::printf("flux: emulated cuda %.3f Mphotons/s (downwelling %.4f W), cpu %.3f Mphotons/s (downwelling %.4f W); "
                "emulated cuda / cpu %.3f\n",
                cuda_flux / 1e6, sum_of(gm.downwelling), cpu_flux / 1e6, sum_of(cm.downwelling),
                cuda_flux / cpu_flux);
    return 0;
}
