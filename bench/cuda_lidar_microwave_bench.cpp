// The LiDAR run of _engine_cuda on the emulated device (its optixLaunch runs
// the device programs on the host's worker pool, its optixTrace is Embree)
// against the CPU module's LiDAR run on the same canopy and survey, measured
// in one run: beam samples per second of each in waveform mode, and their
// ratio, which shows what the emulation costs over the CPU module's direct
// Embree transport, not what a GPU would do. Then the passive and active
// microwave runs (no CPU counterpart): rays (pixel samples) per second over
// the canopy seen from above, its ground a soil and its leaves wood, with
// the tile repeated and alone.
//
// The canopy: bench/backward_canopy.h, built alike in a CUDA SceneManager
// and an EmbreeSceneManager; the survey: bench/lidar_survey.h.
//
// Usage: cuda_lidar_microwave_bench [leaves] [beam_samples_per_dim] [pulse_rate] [image_size] [spp]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "backends/cpu/lidar_run.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/optix/device/optix_context.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/runs/lidar_run.h"
#include "backends/optix/runs/microwave_run.h"
#include "backends/optix/scene/scene_manager.h"
#include "bench/backward_canopy.h"
#include "bench/lidar_survey.h"
#include "core/capabilities/lidar_beam_pattern.h"
#include "core/runtime/worker_pool.h"

using namespace vorn;
using vorn::bench::seconds_since;

namespace {

template <class Run>
auto timed(double& seconds, const Run& run) {
    const auto start = std::chrono::steady_clock::now();
    auto result = run();
    seconds = seconds_since(start);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned leaves = argc > 1 ? unsigned(std::atol(argv[1])) : 120000u;
    const int per_dim = argc > 2 ? std::atoi(argv[2]) : 10;
    const double pulse_rate = argc > 3 ? std::atof(argv[3]) : 20000.0;
    const int image = argc > 4 ? std::atoi(argv[4]) : 128;
    const int spp = argc > 5 ? std::atoi(argv[5]) : 16;

    OptiXContext context(0, "");
    SceneManager cuda(context);
    bench::build_backward_canopy(cuda, leaves, image);
    embree::EmbreeSceneManager cpu;
    bench::build_backward_canopy(cpu, leaves, image);
    Simulator simulator(context, VORN_BENCH_PROGRAM_DIR);
    const bench::Pulses pulses = bench::airborne_survey(pulse_rate);
    LidarSettings settings;
    settings.beam_samples_per_dim = per_dim;
    const double samples = double(pulses.times.size()) *
                           double(build_beam_sample_pattern(per_dim, false).weights.size());
    std::printf("canopy: %u triangles (%u leaves); survey: %zu pulses, %.0f beam samples; %d CPU threads\n",
                cuda.n_primitives(), leaves, pulses.times.size(), samples, runtime::resolve_thread_count(0));

    // The first run makes the pipeline; the second one is measured.
    bench::Pulses one = pulses;
    one.origins.resize(3), one.directions.resize(3), one.times.resize(1);
    run_lidar(simulator, cuda, one.view(), settings);
    double cuda_seconds = 0, cpu_seconds = 0;
    const LidarResult g = timed(cuda_seconds, [&] { return run_lidar(simulator, cuda, pulses.view(), settings); });
    const LidarResult c =
        timed(cpu_seconds, [&] { return embree::run_lidar_cpu(cpu, pulses.view(), settings, 0, {}); });
    std::printf("lidar waveform: emulated cuda %.3f M beam samples/s (%d returns), cpu %.3f M beam samples/s "
                "(%d returns); emulated cuda / cpu %.3f\n",
                samples / cuda_seconds / 1e6, g.num_returns, samples / cpu_seconds / 1e6, c.num_returns,
                cpu_seconds / cuda_seconds);

    // The microwave runs over the canopy's tile, repeated (every ray goes on
    // through the tile's walls) and alone, in one run: passive with up to 4
    // surfaces per path (ground soil, leaves wood, so paths bounce between
    // them), active (ground soil, leaves without a medium). The first run of
    // each kind makes the pipeline; the second one is measured.
    MicrowaveRequest mw;
    mw.spp = spp;
    mw.max_depth = 4;
    MicrowaveMaterial soil;
    soil.kind = 1;
    const float params[12] = {0.3f, 0.2f, 0.25f, 0.3f, 1.0f, 1.0f, 0.1f, 295.0f, 290.0f, 0.0f, 0.02f, 0.04f};
    std::copy(params, params + 12, soil.params.begin());
    MicrowaveMaterial wood;
    wood.kind = 3;
    const float trunk[7] = {0.2f, 8.0f, 0.5f, 290.0f, 0.0f, 0.0f, 1.0f};
    std::copy(trunk, trunk + 7, wood.params.begin());
    mw.materials = {soil, wood};
    const double pixel_samples = double(image) * image * spp;
    double rates[2][2] = {};  // [tile repeated, alone][passive, active]
    for (const bool repeated : {true, false}) {
        if (!repeated) {
            cuda.set_repetitive(0, bench::kCell, bench::kCell);
            cuda.build();
        }
        for (const bool active : {false, true}) {
            mw.material_map = {0, active ? -1 : 1};
            mw.n_channels = active ? 4 : 2;  // H, V; HH, HV, VH, VV
            const auto run = [&] {
                return active ? run_active_microwave(simulator, cuda, mw) : run_passive_microwave(simulator, cuda, mw);
            };
            run();
            double seconds = 0;
            const std::vector<float> v = timed(seconds, run);
            double mean = 0.0;
            const std::size_t channels = static_cast<std::size_t>(mw.n_channels);
            for (std::size_t i = 0; i < v.size(); i += channels) mean += v[i];
            mean /= double(v.size() / channels);
            rates[repeated ? 0 : 1][active ? 1 : 0] = pixel_samples / seconds;
            std::printf("microwave %s, %s: %.3f s, %.3f M rays/s (mean %s %.4g; %dx%d, %d spp)\n",
                        repeated ? "tile repeated" : "tile alone", active ? "active" : "passive, 4 surfaces",
                        seconds, pixel_samples / seconds / 1e6, active ? "sigma_HH" : "T_H", mean, image, image,
                        spp);
        }
    }
    std::printf("microwave rays/s, repeated / alone: passive %.3f, active %.3f\n", rates[0][0] / rates[1][0],
                rates[0][1] / rates[1][1]);
    return 0;
}
