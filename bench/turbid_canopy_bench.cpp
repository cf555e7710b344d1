// The backward camera run of simulate_cpu through a turbid crown layer:
// collision events per second on one thread and on every core.
//
// The scene is the mesh-canopy benchmark's periodic 10 m x 10 m Lambertian
// ground and light (two bands, a sun 30 degrees from the zenith, a uniform
// sky, 256 x 256 perspective image), with the leaves replaced by a turbid
// layer: a closed box hull filling the cell from z = 1 m to z = 4 m,
// spherical leaves of area index 4 (leaf area density 4/3), leaf size
// 0.05 m (hotspot on), the same diffuse-transmitter leaf optics. The
// transport is run_optical_backward_cpu with the media kernel, exactly as
// simulate_cpu runs it; its events are leaf collisions, and every collision
// and ground hit also walks the optical depth towards the sun.
//
// Usage: turbid_canopy_bench [image size] [passes] [threads]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "backends/cpu/backward_run.h"
#include "backends/cpu/scene/scene_manager.h"
#include "bench/canopy_scene.h"
#include "core/runtime/worker_pool.h"

using namespace vorn;
using namespace vorn::physics;

namespace {

using bench::kCell;

void build_layer(embree::EmbreeSceneManager& s, int size) {
    bench::add_ground_and_materials(s);
    s.add_mesh(bench::turbid_layer_hull(false));
    s.add_instance(1, 0, 0, 0, 1);
    scene::SceneContent& c = s.content();
    c.media.set_optical_turbid_media({4.0f / 3.0f}, {0}, {1}, {0.05f}, {-1, 0}, c.materials.materials.size());
    bench::add_light_camera_and_build(s, size, 3);
}

struct Measure {
    double seconds = 0;
    std::uint64_t collisions = 0, segments = 0;
    double mean = 0;
};

Measure measure(const embree::EmbreeSceneManager& s, int passes, int threads) {
    Measure m;
    std::atomic<std::uint64_t> collisions{0}, segments{0};
    const auto start = std::chrono::steady_clock::now();
    const OpticalBackwardResult r =
        embree::run_optical_backward_cpu(s, passes, 16, backend::kCameraRouletteDepth, threads, {},
                                         OpticalOutputSelection{}, &segments, &collisions);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.collisions = collisions.load();
    m.segments = segments.load();
    for (float v : r.radiance) m.mean += v;
    m.mean /= double(r.radiance.size());
    return m;
}

void report(const char* label, int threads, int passes, const Measure& m) {
    std::printf("%s (%d thread%s, %d passes): %.3f s, %llu collisions, %.3f Mcollisions/s, mean radiance %.5f\n",
                label, threads, threads == 1 ? "" : "s", passes, m.seconds,
                static_cast<unsigned long long>(m.collisions), m.collisions / m.seconds / 1e6, m.mean);
}

}  // namespace

int main(int argc, char** argv) {
    const int size = argc > 1 ? std::atoi(argv[1]) : 256;
    const int passes = argc > 2 ? std::atoi(argv[2]) : 8;
    const int threads = runtime::resolve_thread_count(argc > 3 ? std::atoi(argv[3]) : 0);
    embree::EmbreeSceneManager scene;
    build_layer(scene, size);
    const int single_passes = std::max(1, passes / 4);
    const Measure one = measure(scene, single_passes, 1);
    report("single", 1, single_passes, one);
    const Measure all = measure(scene, passes, threads);
    report("all", threads, passes, all);
    std::printf("parallel efficiency %.3f\n",
                (all.collisions / all.seconds) / (threads * one.collisions / one.seconds));
    return 0;
}
