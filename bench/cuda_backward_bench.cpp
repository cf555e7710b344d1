// The backward camera run of _engine_cuda on the emulated device (its
// optixLaunch runs the device programs on the host's worker pool, its
// optixTrace is Embree) against the CPU module's run on the same canopy,
// measured in one run. The ratio shows what the emulation costs over the
// CPU module's direct Embree transport, not what a GPU would do.
//
// The canopy: bench/backward_canopy.h, built alike in a CUDA SceneManager and
// an EmbreeSceneManager. Path segments are closest-hit queries on both sides:
// the CPU run counts its own; on the emulated device they are the radiance
// rays traced (ray type 0) during the run.
//
// Usage: cuda_backward_bench [leaves] [image size] [samples per pixel]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backends/cpu/backward_run.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/optix/device/optix_context.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/runs/backward_run.h"
#include "backends/optix/scene/scene_manager.h"
#include "bench/backward_canopy.h"
#include "core/runtime/worker_pool.h"

using namespace vorn;
using vorn::bench::seconds_since;

int main(int argc, char** argv) {
    const unsigned leaves = argc > 1 ? unsigned(std::atol(argv[1])) : 120000u;
    const int size = argc > 2 ? std::atoi(argv[2]) : 128;
    const int spp = argc > 3 ? std::atoi(argv[3]) : 8;

    OptiXContext context(0, "");
    SceneManager cuda(context);
    bench::build_backward_canopy(cuda, leaves, size);
    embree::EmbreeSceneManager cpu;
    bench::build_backward_canopy(cpu, leaves, size);
    Simulator simulator(context, VORN_BENCH_PROGRAM_DIR);
    std::printf("canopy: %u triangles (%u leaves); image %d x %d, %d samples per pixel\n", cuda.n_primitives(), leaves,
                size, size, spp);

    // The first run makes the pipeline; the second is measured.
    run_backward_optical(simulator, cuda, 1, 16, {}, OpticalOutputSelection{});
    const std::uint64_t traced = optix::platform::emulated_trace_count(0);
    const auto cuda_start = std::chrono::steady_clock::now();
    const OpticalBackwardResult gr = run_backward_optical(simulator, cuda, spp, 16, {}, OpticalOutputSelection{});
    const double cuda_s = seconds_since(cuda_start);
    const std::uint64_t cuda_segments = optix::platform::emulated_trace_count(0) - traced;
    const double cuda_rate = double(cuda_segments) / cuda_s;

    const bench::CpuReference ref = bench::cpu_reference_run(cpu, spp);

    std::printf("emulated cuda run: %.3f s, %llu segments, %.3f Msegments/s, mean radiance %.5f\n", cuda_s,
                static_cast<unsigned long long>(cuda_segments), cuda_rate / 1e6, bench::mean_of(gr.radiance));
    std::printf("cpu run (%d threads): %.3f s, %llu segments, %.3f Msegments/s, mean radiance %.5f; "
                "emulated cuda / cpu %.3f\n",
                ref.threads, ref.seconds, static_cast<unsigned long long>(ref.segments), ref.rate() / 1e6,
                bench::mean_of(ref.result.radiance), cuda_rate / ref.rate());
    return 0;
}
