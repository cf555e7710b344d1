// The canopy of the backward benchmarks, built alike in the CPU module's
// scene manager and in the device modules' (Vulkan, CUDA): a periodic
// 10 m x 10 m Lambertian ground under randomly placed and oriented
// triangular leaves (diffuse transmitters with vertex normals), two bands, a
// sun 30 degrees from the zenith and a uniform sky, seen by a perspective
// camera looking down from 20 m.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "backends/cpu/backward_run.h"
#include "backends/cpu/scene/scene_manager.h"
#include "core/runtime/worker_pool.h"
#include "core/physics/bsdf.h"
#include "core/physics/pcg32.h"
#include "core/physics/shading_frame.h"
#include "core/processes/field_program.h"
#include "bench/canopy_scene.h"

namespace vorn::bench {

using namespace vorn::physics;

// The mean of an image's values.
inline double mean_of(const std::vector<float>& v) {
    double m = 0;
    for (float x : v) m += x;
    return v.empty() ? 0.0 : m / double(v.size());
}

// The CPU module's run of the canopy on every thread, the reference of the
// device benchmarks: its image, seconds and path segments per second.
struct CpuReference {
    OpticalBackwardResult result;
    int threads = 0;
    double seconds = 0.0;
    std::uint64_t segments = 0;
    double rate() const { return double(segments) / seconds; }
};

inline CpuReference cpu_reference_run(const embree::EmbreeSceneManager& cpu, int spp) {
    CpuReference r;
    r.threads = runtime::resolve_thread_count(0);
    std::atomic<std::uint64_t> segments{0};
    const auto start = std::chrono::steady_clock::now();
    r.result = embree::run_optical_backward_cpu(cpu, spp, 16, backend::kCameraRouletteDepth, r.threads, {},
                                                OpticalOutputSelection{}, &segments);
    r.seconds = seconds_since(start);
    r.segments = segments.load();
    return r;
}

// The bands, spectra, the two materials (0 ground, 1 leaves) and the ground
// with vertex normals, in any module's scene manager.
template <class Scene>
void add_canopy_ground(Scene& s) {
    s.set_num_bands(2);
    s.upload_spectral_params(kCanopySpectra);
    s.add_material(scene::kMaterialBuiltinSurface, 0, 0, kLambertianSurfaceId, {});
    s.add_material(scene::kMaterialBuiltinSurface, 2, 1, kDiffuseTransmitterSurfaceId, {});
    s.add_mesh(canopy_ground(true));
    s.add_instance(0, 0, 0, 0, 1);
}

// Sun, sky, repetitions and the camera; then the build and the
// Field-program requirements (event `domains` 3 with optical media, else 1).
template <class Scene>
void light_camera_and_build(Scene& s, int size, std::uint64_t domains) {
    s.set_emitter(0, {0.5f, 0.0f, 0.8660254f}, 8);
    s.set_sky(10);
    s.set_repetitive(20, kCell, kCell);
    s.set_sensor(canopy_camera(size), scene::SensorTail{}, false);
    s.build();
    require_constant_program(s.content_for_requirements(), domains);
}

// The canopy in any module's scene manager (CPU, Vulkan, CUDA).
template <class Scene>
void build_backward_canopy(Scene& s, unsigned leaves, int size) {
    add_canopy_ground(s);
    s.add_mesh(canopy_leaves(leaves, true));
    s.add_instance(1, 0, 0, 0, 1);
    light_camera_and_build(s, size, 1);
}

// The turbid crown layer of turbid_canopy_bench (spherical leaves of area
// index 4 in the hull of turbid_layer_hull, leaf size 0.05 m) over the
// canopy's ground, with its light and camera, in any module's scene manager.
template <class Scene>
void build_turbid_layer(Scene& s, int size) {
    add_canopy_ground(s);
    s.add_mesh(turbid_layer_hull(true));
    s.add_instance(1, 0, 0, 0, 1);
    s.set_optical_turbid_media({4.0f / 3.0f}, {0}, {1}, {0.05f}, {-1, 0});
    light_camera_and_build(s, size, 3);
}

}  // namespace vorn::bench
