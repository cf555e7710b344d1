// The CPU LiDAR run of simulate_lidar_cpu over the bench canopy (see
// canopy_scene.h): an airborne survey compiled by compile_lidar_survey,
// traced in waveform mode (every beam sample of every pulse, then smoothing
// and return extraction) and in direct mode, at one thread and at all
// threads; pulses per second, next to the bare closest-hit rate on as many
// threads (a waveform pulse costs one closest hit per beam sample).
//
// Usage: lidar_canopy_bench [leaves] [beam_samples_per_dim] [threads]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "backends/cpu/lidar_run.h"
#include "bench/canopy_scene.h"
#include "bench/lidar_survey.h"
#include "core/runtime/worker_pool.h"

using namespace vorn;
using vorn::bench::Pulses;

namespace {

struct Measure {
    double pulse_rate = 0;  // pulses per second
    double seconds = 0;
    std::int32_t returns = 0;
};

Measure measure(const embree::EmbreeSceneManager& s, const Pulses& pulses, const LidarSettings& settings, int threads) {
    Measure m;
    const auto start = std::chrono::steady_clock::now();
    const LidarResult r = embree::run_lidar_cpu(s, pulses.view(), settings, threads, {});
    m.seconds = bench::seconds_since(start);
    m.pulse_rate = double(pulses.times.size()) / m.seconds;
    m.returns = r.num_returns;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned leaves = argc > 1 ? unsigned(std::atol(argv[1])) : 120000u;
    const int per_dim = argc > 2 ? std::atoi(argv[2]) : 10;
    const int threads = runtime::resolve_thread_count(argc > 3 ? std::atoi(argv[3]) : 0);

    embree::EmbreeSceneManager scene;
    bench::build_canopy(scene, leaves, 8);
    const Pulses pulses = bench::airborne_survey(20000.0);
    std::printf("canopy: %llu triangles (%u leaves); survey: %zu pulses\n",
                static_cast<unsigned long long>(scene.n_primitives()), leaves, pulses.times.size());
    LidarSettings waveform;
    waveform.beam_samples_per_dim = per_dim;
    LidarSettings direct = waveform;
    direct.direct_mode = true;
    for (const bool is_direct : {false, true}) {
        const LidarSettings& settings = is_direct ? direct : waveform;
        const Measure one = measure(scene, pulses, settings, 1);
        const Measure all = measure(scene, pulses, settings, threads);
        const double bare_one = bench::bare_closest_hit_rate(scene, 400000, 1);
        const double bare_all = bench::bare_closest_hit_rate(scene, 400000, threads);
        std::printf("%s mode: 1 thread %.0f pulses/s (%.3f s, %d returns), %d threads %.0f pulses/s (%.3f s);"
                    " bare rtcIntersect1 %.3f / %.3f Mrays/s; bare rays per pulse time %.1f / %.1f;"
                    " parallel efficiency %.2f\n",
                    is_direct ? "direct" : "waveform", one.pulse_rate, one.seconds, one.returns, threads,
                    all.pulse_rate, all.seconds, bare_one / 1e6, bare_all / 1e6, bare_one / one.pulse_rate,
                    bare_all / all.pulse_rate, all.pulse_rate / (threads * one.pulse_rate));
    }
    return 0;
}
