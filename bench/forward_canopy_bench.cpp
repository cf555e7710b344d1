// The forward photon run of simulate_forward_cpu and the flux maps of
// simulate_flux_cpu in the bench canopy (see canopy_scene.h) against bare
// Embree closest-hit queries on the same scene: photons per second at one
// thread and at all threads, next to the bare ray rate on as many threads.
//
// Usage: forward_canopy_bench [leaves] [photons] [threads]
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "backends/cpu/photon_runs.h"
#include "bench/canopy_scene.h"
#include "core/runtime/worker_pool.h"

using namespace vorn;

namespace {

struct Measure {
    double photon_rate = 0;  // photons per second
    double bare_rate = 0;    // rtcIntersect1 rays per second
    double absorbed = 0;     // grid + terrain over the forward run, both bands
    double seconds = 0;
    double flux_rate = 0;    // flux-map photons per second
    double downwelling = 0;  // flux maps, both bands
};

Measure measure(embree::EmbreeSceneManager& s, std::int64_t photons, int threads) {
    OpticalForwardRequest r;
    r.nx = r.ny = 10;
    r.layer_heights = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    r.num_photons = photons;
    r.num_bands = 2;
    r.terrain_instance_id = 0;
    r.num_threads = threads;
    Measure m;
    const auto start = std::chrono::steady_clock::now();
    const OpticalForwardResult result = embree::run_optical_forward_cpu(s, r);
    m.seconds = bench::seconds_since(start);
    m.photon_rate = double(photons) / m.seconds;
    for (float v : result.grid) m.absorbed += v;
    for (float v : result.terrain) m.absorbed += v;

    OpticalFluxRequest f;
    f.nx = f.ny = 10;
    f.num_photons = photons;
    f.num_bands = 2;
    f.terrain_instance_id = 0;
    f.num_threads = threads;
    const auto flux_start = std::chrono::steady_clock::now();
    const OpticalFluxResult maps = embree::run_optical_flux_cpu(s, f);
    m.flux_rate = double(photons) / bench::seconds_since(flux_start);
    for (float v : maps.downwelling) m.downwelling += v;
    m.bare_rate = bench::bare_closest_hit_rate(s, 400000, threads);
    return m;
}

void report(const char* label, int threads, std::int64_t photons, const Measure& m) {
    std::printf("%s (%d thread%s): %lld photons in %.3f s, %.3f Mphotons/s, absorbed %.4f W;"
                " bare rtcIntersect1 %.3f Mrays/s; bare rays per photon time %.2f\n",
                label, threads, threads == 1 ? "" : "s", static_cast<long long>(photons), m.seconds,
                m.photon_rate / 1e6, m.absorbed, m.bare_rate / 1e6, m.bare_rate / m.photon_rate);
    std::printf("%s (%d thread%s): flux maps %.3f Mphotons/s, downwelling %.4f W; bare rays per photon time %.2f\n",
                label, threads, threads == 1 ? "" : "s", m.flux_rate / 1e6, m.downwelling,
                m.bare_rate / m.flux_rate);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned leaves = argc > 1 ? unsigned(std::atol(argv[1])) : 120000u;
    const std::int64_t photons = argc > 2 ? std::atoll(argv[2]) : 2000000;
    const int threads = runtime::resolve_thread_count(argc > 3 ? std::atoi(argv[3]) : 0);

    embree::EmbreeSceneManager scene;
    bench::build_canopy(scene, leaves, 64);
    // Photons start just above the measurement plane: put it over the leaves.
    scene.set_measurement_plane(scene.max_height());
    std::printf("canopy: %llu triangles (%u leaves)\n", static_cast<unsigned long long>(scene.n_primitives()), leaves);
    // One thread takes a quarter of the photons: rates, not totals, are compared.
    const std::int64_t single_photons = std::max<std::int64_t>(1, photons / 4);
    const Measure one = measure(scene, single_photons, 1);
    report("single", 1, single_photons, one);
    const Measure all = measure(scene, photons, threads);
    report("all", threads, photons, all);
    std::printf("parallel efficiency: forward %.3f, flux %.3f, bare rtcIntersect1 %.3f\n",
                all.photon_rate / (threads * one.photon_rate), all.flux_rate / (threads * one.flux_rate),
                all.bare_rate / (threads * one.bare_rate));
    return 0;
}
