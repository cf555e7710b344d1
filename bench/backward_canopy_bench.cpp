// The backward camera run of simulate_cpu in a leaf canopy against bare
// Embree closest-hit queries on the same scene, measured in one run and
// reported as ratios.
//
// The canopy is a periodic 10 m x 10 m Lambertian ground under randomly
// placed and oriented triangular leaves (120,000 by default, leaf area index
// about 4; diffuse transmitters), with a sun 30 degrees from the zenith and a
// uniform sky, in an EmbreeSceneManager. The transport is the CPU module's
// backward driver with the mesh kernel, exactly as simulate_cpu runs it; its
// path segments are its closest-hit queries. The baseline is a loop of bare
// rtcIntersect1 calls on the scene manager's own top-level scene, with
// incoherent rays from random points in and above the canopy.
//
// Usage: backward_canopy_bench [leaves] [image size] [passes] [threads]
#include <embree4/rtcore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "backends/cpu/backward_run.h"
#include "backends/cpu/scene/scene_manager.h"
#include "core/runtime/worker_pool.h"
#include "core/physics/bsdf.h"
#include "core/physics/pcg32.h"
#include "core/physics/shading_frame.h"
#include "core/processes/field_program.h"
#include "bench/canopy_scene.h"

using namespace vorn;
using namespace vorn::physics;
using vorn::bench::build_canopy;
using vorn::bench::seconds_since;

namespace {

struct Measure {
    double transport_rate = 0;  // path segments per second
    double bare_rate = 0;       // rtcIntersect1 rays per second
    double mean = 0;
    std::uint64_t segments = 0;
    double transport_s = 0, bare_s = 0;
};

Measure measure(const embree::EmbreeSceneManager& s, int passes, int threads) {
    Measure m;
    std::atomic<std::uint64_t> segments{0};
    const auto start = std::chrono::steady_clock::now();
    const OpticalBackwardResult r = embree::run_optical_backward_cpu(s, passes, 16, backend::kCameraRouletteDepth,
                                                                     threads, {}, OpticalOutputSelection{}, &segments);
    m.transport_s = seconds_since(start);
    m.segments = segments.load();
    m.transport_rate = double(m.segments) / m.transport_s;
    for (float v : r.radiance) m.mean += v;
    m.mean /= double(r.radiance.size());

    // As many bare closest-hit rays as the transport traced segments.
    const long long per_thread = std::max<long long>(200000, static_cast<long long>(m.segments) / threads);
    m.bare_rate = bench::bare_closest_hit_rate(s, per_thread, threads, &m.bare_s);
    return m;
}

void report(const char* label, int threads, int passes, const Measure& m) {
    std::printf("%s (%d thread%s, %d passes): transport %.3f s, %llu segments, %.3f Msegments/s, mean radiance %.5f;"
                " bare rtcIntersect1 %.3f s, %.3f Mrays/s; ratio %.3f\n",
                label, threads, threads == 1 ? "" : "s", passes, m.transport_s,
                static_cast<unsigned long long>(m.segments), m.transport_rate / 1e6, m.mean, m.bare_s,
                m.bare_rate / 1e6, m.transport_rate / m.bare_rate);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned leaves = argc > 1 ? unsigned(std::atol(argv[1])) : 120000u;
    const int size = argc > 2 ? std::atoi(argv[2]) : 256;
    const int passes = argc > 3 ? std::atoi(argv[3]) : 8;
    const int threads = runtime::resolve_thread_count(argc > 4 ? std::atoi(argv[4]) : 0);

    const auto build_start = std::chrono::steady_clock::now();
    embree::EmbreeSceneManager scene;
    build_canopy(scene, leaves, size);
    std::printf("canopy: %llu triangles (%u leaves), built in %.3f s; image %d x %d\n",
                static_cast<unsigned long long>(scene.n_primitives()), leaves, seconds_since(build_start), size, size);

    // One thread takes fewer passes: rates, not totals, are compared.
    const int single_passes = std::max(1, passes / 4);
    const Measure one = measure(scene, single_passes, 1);
    report("single", 1, single_passes, one);
    const Measure all = measure(scene, passes, threads);
    report("all", threads, passes, all);
    std::printf("parallel efficiency: transport %.3f, bare rtcIntersect1 %.3f\n",
                all.transport_rate / (threads * one.transport_rate), all.bare_rate / (threads * one.bare_rate));
    return 0;
}
