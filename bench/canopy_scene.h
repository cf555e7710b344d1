// The bench canopy and the bare Embree baseline every canopy benchmark
// compares against.
//
// The canopy is a periodic 10 m x 10 m Lambertian ground under randomly
// placed and oriented triangular leaves (leaf area index about 4 with
// 120,000 leaves; diffuse transmitters), with a sun 30 degrees from the
// zenith and a uniform sky, in an EmbreeSceneManager. The baseline is a loop
// of bare rtcIntersect1 calls on the scene manager's own top-level scene,
// with incoherent rays from random points in and above the canopy.
#pragma once

#include <embree4/rtcore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "backends/cpu/scene/scene_manager.h"
#include "core/physics/bsdf.h"
#include "core/physics/pcg32.h"
#include "core/physics/shading_frame.h"
#include "core/processes/field_program.h"
#include "core/runtime/worker_pool.h"
#include "core/transport/path_constants.h"

namespace vorn::bench {

using namespace vorn::physics;

constexpr float kCell = 10.0f;

// ground R | leaf R, Rb, T | sun | sky
inline const std::vector<float> kCanopySpectra = {0.12f, 0.25f, 0.06f, 0.45f, 0.07f, 0.40f,
                                                  0.04f, 0.42f, 1.6f,  1.0f,  0.05f, 0.03f};

// The ground quad (material 0), with or without vertex normals.
inline scene::SceneMesh canopy_ground(bool with_normals) {
    scene::SceneMesh ground;
    ground.vertices = {{0, 0, 0}, {kCell, 0, 0}, {kCell, kCell, 0}, {0, kCell, 0}};
    if (with_normals) ground.normals.assign(4, {0, 0, 1});
    ground.triangles = {{0, 1, 2}, {0, 2, 3}};
    ground.material = 0;
    return ground;
}

// `leaves` randomly placed and oriented triangular leaves (material 1) of
// about 0.0073 m^2 each, from a fixed seed; with normals, each vertex
// carries its leaf's normal.
inline scene::SceneMesh canopy_leaves(unsigned leaves, bool with_normals) {
    scene::SceneMesh leaf;
    leaf.material = 1;
    leaf.vertices.reserve(3 * leaves);
    leaf.triangles.reserve(leaves);
    Pcg32 rng;
    rng.seed(2024, 1);
    for (unsigned i = 0; i < leaves; ++i) {
        const Vec3 centre{rng.next_float() * kCell, rng.next_float() * kCell, 1.0f + 3.0f * rng.next_float()};
        const Vec3 n = normalize(Vec3{rng.next_float() - 0.5f, rng.next_float() - 0.5f, rng.next_float() - 0.5f});
        const ShadingFrame f = shading_frame(length_squared(n) > 0.01f ? n : Vec3{0, 0, 1});
        const float r = 0.13f;
        const Vec3 p[3] = {centre + f.t * r, centre + f.t * (-0.5f * r) + f.b * (0.866f * r),
                           centre + f.t * (-0.5f * r) + f.b * (-0.866f * r)};
        const auto base = static_cast<std::int32_t>(leaf.vertices.size());
        for (const Vec3& q : p) {
            leaf.vertices.push_back(q);
            if (with_normals) leaf.normals.push_back(f.n);
        }
        leaf.triangles.push_back({base, base + 1, base + 2});
    }
    return leaf;
}

// A size x size perspective camera looking down on the cell from 20 m.
inline scene::SensorBlock canopy_camera(int size) {
    scene::SensorBlock sensor{};
    sensor.type = scene::kSensorPerspective;
    sensor.width = sensor.height = size;
    const float xform[16] = {1, 0, 0, kCell / 2, 0, 1, 0, kCell / 2, 0, 0, 1, 20.0f, 0, 0, 0, 1};
    std::copy(xform, xform + 16, sensor.camera_to_world);
    sensor.fov = 40.0f * kPi / 180.0f;
    return sensor;
}

// The hull of the turbid crown layer: a closed box filling the cell from
// z = 1 m to 4 m, faces outward, of the leaf material (1); vertex normals
// (never shaded, but the device modules want them) when asked for.
inline scene::SceneMesh turbid_layer_hull(bool with_normals) {
    scene::SceneMesh hull;
    hull.material = 1;
    for (int z = 0; z < 2; ++z) {
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 2; ++x) hull.vertices.push_back({x * kCell, y * kCell, z == 0 ? 1.0f : 4.0f});
        }
    }
    const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& f : faces) {
        hull.triangles.push_back({f[0], f[1], f[2]});
        hull.triangles.push_back({f[0], f[2], f[3]});
    }
    if (with_normals) hull.normals.assign(hull.vertices.size(), {0.0f, 0.0f, 1.0f});
    return hull;
}

// The ground and the two materials (0 ground, 1 leaves).
inline void add_ground_and_materials(embree::EmbreeSceneManager& s) {
    scene::SceneContent& c = s.content();
    c.num_bands = 2;
    c.spectral_params = kCanopySpectra;
    c.materials.add_material(scene::kMaterialBuiltinSurface, 0, 0, kLambertianSurfaceId);
    c.materials.add_material(scene::kMaterialBuiltinSurface, 2, 1, kDiffuseTransmitterSurfaceId);
    s.add_mesh(canopy_ground(false));
    s.add_instance(0, 0, 0, 0, 1);
}

// The compiler's record of a constant-profile optical surface run over
// event `domains` (3 with optical media, else 1).
inline void require_constant_program(scene::SceneContent& c, std::uint64_t domains) {
    set_field_program_requirements(c, "optical_surface", "constant", 0, 0, 0, 0, 0, 0, kFieldModelDiffuse, domains,
                                   false, 1, std::string(64, 'b'));
}

// Sun, sky, repetitions and a size x size camera looking down on the cell;
// then builds the scene and sets the Field-program requirements (event
// `domains` 3 with optical media, else 1).
inline void add_light_camera_and_build(embree::EmbreeSceneManager& s, int size, std::uint64_t domains) {
    scene::SceneContent& c = s.content();
    c.set_emitter(0, {0.5f, 0.0f, 0.8660254f}, 8);
    c.sky.set_sky(10);
    c.repetition = {20, kCell, kCell};
    c.set_sensor(canopy_camera(size), scene::SensorTail{}, false);
    s.build();
    require_constant_program(c, domains);
}

inline void build_canopy(embree::EmbreeSceneManager& s, unsigned leaves, int size) {
    add_ground_and_materials(s);
    s.add_mesh(canopy_leaves(leaves, false));
    s.add_instance(1, 0, 0, 0, 1);
    add_light_camera_and_build(s, size, 1);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bare closest-hit rays per second on `threads` threads, `per_thread` each.
inline double bare_closest_hit_rate(const embree::EmbreeSceneManager& s, long long per_thread, int threads,
                                    double* elapsed = nullptr) {
    runtime::RunState state;
    std::atomic<long long> hits{0};
    RTCScene top = s.top_level_scene();
    const auto start = std::chrono::steady_clock::now();
    runtime::run_counted_items(threads, threads, state, [&](int, std::int64_t item) {
        Pcg32 rng;
        rng.seed(std::uint64_t(item), 17);
        long long mine = 0;
        for (long long i = 0; i < per_thread; ++i) {
            const Vec3 o{rng.next_float() * kCell, rng.next_float() * kCell, 0.1f + 5.0f * rng.next_float()};
            Vec3 d = normalize(Vec3{2 * rng.next_float() - 1, 2 * rng.next_float() - 1, 2 * rng.next_float() - 1});
            if (!(length_squared(d) > 0.5f)) d = {0, 0, -1};
            RTCRayHit rh{};
            rh.ray.org_x = o.x, rh.ray.org_y = o.y, rh.ray.org_z = o.z;
            rh.ray.dir_x = d.x, rh.ray.dir_y = d.y, rh.ray.dir_z = d.z;
            rh.ray.tnear = transport::kClosestHitTnear;
            rh.ray.tfar = transport::kClosestHitTfar;
            rh.ray.mask = ~0u;
            rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
            rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
            rtcIntersect1(top, &rh);
            mine += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        }
        hits.fetch_add(mine);
    });
    const double seconds = seconds_since(start);
    if (elapsed != nullptr) *elapsed = seconds;
    return double(per_thread * threads) / seconds;
}

}  // namespace vorn::bench
