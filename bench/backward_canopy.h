// The canopy of the backward benchmarks, built alike in the CPU module's
// scene manager and in the device modules' (Vulkan, CUDA): a periodic
// 10 m x 10 m Lambertian ground under randomly placed and oriented
// triangular leaves (diffuse transmitters with vertex normals), two bands, a
// sun 30 degrees from the zenith and a uniform sky, seen by a perspective
// camera looking down from 20 m.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "backends/cpu/scene/scene_manager.h"
#include "core/physics/bsdf.h"
#include "core/physics/pcg32.h"
#include "core/physics/shading_frame.h"
#include "core/processes/field_program.h"
#include "bench/canopy_scene.h"

namespace vorn::bench {

using namespace vorn::physics;

// ground R | leaf R, Rb, T | sun | sky
inline const std::vector<float> kSpectra = {0.12f, 0.25f, 0.06f, 0.45f, 0.07f, 0.40f, 0.04f, 0.42f, 1.6f, 1.0f, 0.05f, 0.03f};

inline scene::SceneMesh ground_mesh() {
    scene::SceneMesh ground;
    ground.vertices = {{0, 0, 0}, {kCell, 0, 0}, {kCell, kCell, 0}, {0, kCell, 0}};
    ground.normals.assign(4, {0, 0, 1});
    ground.triangles = {{0, 1, 2}, {0, 2, 3}};
    ground.material = 0;
    return ground;
}

inline scene::SceneMesh leaf_mesh(unsigned leaves) {
    scene::SceneMesh leaf;
    leaf.material = 1;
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
            leaf.normals.push_back(f.n);
        }
        leaf.triangles.push_back({base, base + 1, base + 2});
    }
    return leaf;
}

inline scene::SensorBlock camera(int size) {
    scene::SensorBlock sensor{};
    sensor.type = scene::kSensorPerspective;
    sensor.width = sensor.height = size;
    const float xform[16] = {1, 0, 0, kCell / 2, 0, 1, 0, kCell / 2, 0, 0, 1, 20.0f, 0, 0, 0, 1};
    std::copy(xform, xform + 16, sensor.camera_to_world);
    sensor.fov = 40.0f * kPi / 180.0f;
    return sensor;
}

inline void require_constant_program(scene::SceneContent& c) {
    set_field_program_requirements(c, "optical_surface", "constant", 0, 0, 0, 0, 0, 0, kFieldModelDiffuse, 1, false, 1,
                                   std::string(64, 'b'));
}

inline void build_backward_canopy_cpu(embree::EmbreeSceneManager& s, unsigned leaves, int size) {
    scene::SceneContent& c = s.content();
    c.num_bands = 2;
    c.spectral_params = kSpectra;
    c.materials.add_material(scene::kMaterialBuiltinSurface, 0, 0, kLambertianSurfaceId);
    c.materials.add_material(scene::kMaterialBuiltinSurface, 2, 1, kDiffuseTransmitterSurfaceId);
    s.add_mesh(ground_mesh());
    s.add_instance(0, 0, 0, 0, 1);
    s.add_mesh(leaf_mesh(leaves));
    s.add_instance(1, 0, 0, 0, 1);
    c.set_emitter(0, {0.5f, 0.0f, 0.8660254f}, 8);
    c.sky.set_sky(10);
    c.repetition = {20, kCell, kCell};
    c.set_sensor(camera(size), scene::SensorTail{}, false);
    s.build();
    require_constant_program(c);
}

// The same canopy in a device module's scene manager (Vulkan, CUDA).
template <class Scene>
void build_backward_canopy(Scene& s, unsigned leaves, int size) {
    s.set_num_bands(2);
    s.upload_spectral_params(kSpectra);
    s.add_material(scene::kMaterialBuiltinSurface, 0, 0, kLambertianSurfaceId, {});
    s.add_material(scene::kMaterialBuiltinSurface, 2, 1, kDiffuseTransmitterSurfaceId, {});
    s.add_mesh(ground_mesh());
    s.add_instance(0, 0, 0, 0, 1);
    s.add_mesh(leaf_mesh(leaves));
    s.add_instance(1, 0, 0, 0, 1);
    s.set_emitter(0, {0.5f, 0.0f, 0.8660254f}, 8);
    s.set_sky(10);
    s.set_repetitive(20, kCell, kCell);
    s.set_sensor(camera(size), scene::SensorTail{}, false);
    s.build();
    require_constant_program(s.content_for_requirements());
}

}  // namespace vorn::bench
