// The multiband energy-balance and leaf radiative-transfer runs of
// _engine_cuda on the emulated device (its optixLaunch runs the device
// programs on the host's worker pool, its optixTrace is Embree) against the
// CPU module's runs on the same canopy, measured in one run. Both modules
// draw the same random numbers, so their mean results agree; the ratio of
// the rates is what the emulation costs over the CPU module's direct
// transport, not the speed of a GPU.
//
// The canopy: the backward canopy's ground and leaves (bench/backward_canopy.h,
// one mesh each) with a crown of turbid leaves (a box over the middle of the
// cell, leaf area density 1), so that both runs have work. The multiband run
// counts element-samples (elements x samples per element, both bands in one
// launch), the leaf run leaf samples x rays per sample (both bands).
//
// Usage: cuda_energy_balance_bench [leaves] [samples per element] [leaf samples] [rays per sample]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backends/cpu/leaf_rrt_run.h"
#include "backends/cpu/radiation_field_run.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/optix/device/optix_context.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/runs/energy_balance_run.h"
#include "backends/optix/runs/leaf_rrt_run.h"
#include "backends/optix/scene/scene_manager.h"
#include "bench/backward_canopy.h"
#include "core/runtime/worker_pool.h"

using namespace vorn;
using vorn::bench::kCell;
using vorn::bench::mean_of;
using vorn::bench::seconds_since;

namespace {

constexpr float kCrownLow = 1.5f, kCrownHigh = 3.5f;

// The crown's hull: a closed box with outward faces over the middle of the cell.
scene::SceneMesh crown_hull() {
    const float a = 0.25f * kCell, b = 0.75f * kCell;
    scene::SceneMesh hull;
    hull.vertices = {{a, a, kCrownLow}, {b, a, kCrownLow}, {a, b, kCrownLow}, {b, b, kCrownLow},
                     {a, a, kCrownHigh}, {b, a, kCrownHigh}, {a, b, kCrownHigh}, {b, b, kCrownHigh}};
    hull.triangles = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                      {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
    hull.material = 2;
    return hull;
}

template <class Scene>
void build_crowned_canopy(Scene& s, unsigned leaves) {
    s.set_num_bands(2);
    s.upload_spectral_params(bench::kCanopySpectra);
    s.add_material(scene::kMaterialBuiltinSurface, 0, 0, bench::kLambertianSurfaceId, {});
    s.add_material(scene::kMaterialBuiltinSurface, 2, 1, bench::kDiffuseTransmitterSurfaceId, {});
    s.add_material(scene::kMaterialBuiltinSurface, 2, 1, bench::kDiffuseTransmitterSurfaceId, {});
    s.add_mesh(bench::canopy_ground(true));
    s.add_instance(0, 0, 0, 0, 1);
    s.add_mesh(bench::canopy_leaves(leaves, true));
    s.add_instance(1, 0, 0, 0, 1);
    s.add_mesh(crown_hull());
    s.add_instance(2, 0, 0, 0, 1);
    s.set_optical_turbid_media({1.0f}, {0}, {1}, {0.0f}, {-1, -1, 0});
    s.set_repetitive(20, kCell, kCell);
    s.build();
    bench::require_constant_program(s.content_for_requirements(), 3);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned leaves = argc > 1 ? unsigned(std::atol(argv[1])) : 4000u;
    const int samples = argc > 2 ? std::atoi(argv[2]) : 8;
    const int leaf_samples = argc > 3 ? std::atoi(argv[3]) : 4000;
    const int rays = argc > 4 ? std::atoi(argv[4]) : 8;

    OptiXContext context(0, "");
    SceneManager cuda(context);
    cuda.set_populate_primitive_soa(true);
    build_crowned_canopy(cuda, leaves);
    embree::EmbreeSceneManager cpu;
    build_crowned_canopy(cpu, leaves);
    Simulator simulator(context, VORN_BENCH_PROGRAM_DIR);
    const std::int64_t elements = cuda.n_primitives();
    const int threads = runtime::resolve_thread_count(0);
    std::printf("canopy: %lld elements (%u leaves and a turbid crown), 2 bands; %d samples per element; %d leaf "
                "samples x %d rays; cpu on %d threads\n",
                static_cast<long long>(elements), leaves, samples, leaf_samples, rays, threads);

    const float sun[2] = {1.6f, 1.0f}, sky[2] = {0.05f, 0.03f};
    optix::EnergyBalanceMultibandRequest mb;
    mb.n_bands = 2;
    mb.n_samples = 1;
    mb.max_depth = 8;
    mb.sun_dir_x = 0.5f;
    mb.sun_dir_z = 0.8660254f;
    mb.sun_irradiance = sun;
    mb.sky_diffuse_radiance = sky;
    // The first run makes the pipeline; the second is measured.
    optix::run_energy_balance_multiband(simulator, cuda, mb);
    mb.n_samples = samples;
    auto start = std::chrono::steady_clock::now();
    const optix::EnergyBalanceResult gm = optix::run_energy_balance_multiband(simulator, cuda, mb);
    const double cuda_mb_s = seconds_since(start);

    embree::RadiationFieldRequest cm;
    cm.n_bands = 2;
    cm.n_samples = samples;
    cm.max_depth = 8;
    cm.sun_irradiance = sun;
    cm.sky_diffuse_radiance = sky;
    cm.sun_direction[0] = 0.5f;
    cm.sun_direction[2] = 0.8660254f;
    cm.num_threads = threads;
    start = std::chrono::steady_clock::now();
    const embree::EnergyBalanceResult rm = embree::run_radiation_field_process_cpu(cpu, cm);
    const double cpu_mb_s = seconds_since(start);
    const double element_samples = double(elements) * samples;
    std::printf("multiband: emulated cuda %.3f s, %.3f M element-samples/s, mean top %.5f; cpu %.3f s, %.3f M "
                "element-samples/s, mean top %.5f; emulated cuda / cpu %.3f\n",
                cuda_mb_s, element_samples / cuda_mb_s / 1e6, mean_of(gm.top), cpu_mb_s,
                element_samples / cpu_mb_s / 1e6, mean_of(rm.top), cpu_mb_s / cuda_mb_s);

    // Leaf samples spread through the crown, facing every way.
    std::vector<float> positions, normals;
    physics::Pcg32 rng;
    rng.seed(7, 1);
    for (int i = 0; i < leaf_samples; ++i) {
        positions.push_back(kCell * (0.25f + 0.5f * rng.next_float()));
        positions.push_back(kCell * (0.25f + 0.5f * rng.next_float()));
        positions.push_back(kCrownLow + (kCrownHigh - kCrownLow) * rng.next_float());
        for (int k = 0; k < 3; ++k) normals.push_back(rng.next_float() - 0.5f);
    }
    const std::vector<std::int32_t> media(leaf_samples, 0), keys(leaf_samples, 2), offsets(leaf_samples + 1, 0);
    const float optics[2] = {0.1f, 0.1f};
    TurbidLeafRrtRequest gl = init_turbid_leaf_rrt_request();
    gl.samples.positions = positions.data();
    gl.samples.normals = normals.data();
    gl.samples.medium_ids = media.data();
    gl.samples.instance_ids = keys.data();
    gl.samples.active_offsets = offsets.data();
    gl.n_samples = 1;
    gl.n_bands = 2;
    gl.rays_per_sample = 1;
    gl.sun_dir_x = 0.5f;
    gl.sun_dir_z = 0.8660254f;
    gl.sun_irradiance = sun;
    gl.sky_diffuse_radiance = sky;
    gl.medium_reflectance = gl.medium_back_reflectance = gl.medium_transmittance = optics;
    run_turbid_leaf_rrt_impl(simulator, cuda, gl);
    gl.n_samples = leaf_samples;
    gl.rays_per_sample = rays;
    start = std::chrono::steady_clock::now();
    const TurbidLeafRrtResult gr = run_turbid_leaf_rrt_to_host(simulator, cuda, gl);
    const double cuda_leaf_s = seconds_since(start);

    embree::TurbidLeafRrtRequest cl;
    cl.samples.positions = positions.data();
    cl.samples.normals = normals.data();
    cl.samples.medium_ids = media.data();
    cl.samples.instance_ids = keys.data();
    cl.samples.active_offsets = offsets.data();
    cl.n_samples = leaf_samples;
    cl.n_bands = 2;
    cl.rays_per_sample = rays;
    cl.sun_irradiance = sun;
    cl.sky_diffuse_radiance = sky;
    // The same leaf optics as the device run, so the mean tops compare.
    cl.medium_reflectance = cl.medium_back_reflectance = cl.medium_transmittance = optics;
    cl.n_media = 1;
    cl.sun_direction[0] = 0.5f;
    cl.sun_direction[2] = 0.8660254f;
    cl.num_threads = threads;
    start = std::chrono::steady_clock::now();
    const embree::TurbidLeafRrtResult rl = embree::turbid_leaf_rrt_cpu(cpu, cl);
    const double cpu_leaf_s = seconds_since(start);
    const double walks = double(leaf_samples) * rays;
    std::printf("leaf: emulated cuda %.3f s, %.3f M samples x rays/s, mean top %.5f; cpu %.3f s, %.3f M samples x "
                "rays/s, mean top %.5f; emulated cuda / cpu %.3f\n",
                cuda_leaf_s, walks / cuda_leaf_s / 1e6, mean_of(gr.top), cpu_leaf_s, walks / cpu_leaf_s / 1e6,
                mean_of(rl.top), cpu_leaf_s / cuda_leaf_s);
    return 0;
}
