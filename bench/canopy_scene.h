// What the canopy benchmarks share: a periodic 10 m x 10 m Lambertian
// ground, two bands with diffuse-transmitter leaf optics (material 1), a sun
// 30 degrees from the zenith, a uniform sky and a perspective camera looking
// down on the cell.
#pragma once

#include <algorithm>
#include <string>

#include "backends/cpu/scene/scene_manager.h"
#include "core/physics/bsdf.h"
#include "core/processes/field_program.h"

namespace vorn::bench {

inline constexpr float kCell = 10.0f;

// The ground and the two materials (0 ground, 1 leaves).
inline void add_ground_and_materials(embree::EmbreeSceneManager& s) {
    scene::SceneContent& c = s.content();
    c.num_bands = 2;
    // ground R | leaf R, Rb, T | sun | sky
    c.spectral_params = {0.12f, 0.25f, 0.06f, 0.45f, 0.07f, 0.40f, 0.04f, 0.42f, 1.6f, 1.0f, 0.05f, 0.03f};
    c.materials.add_material(scene::kMaterialBuiltinSurface, 0, 0, physics::kLambertianSurfaceId);
    c.materials.add_material(scene::kMaterialBuiltinSurface, 2, 1, physics::kDiffuseTransmitterSurfaceId);

    scene::SceneMesh ground;
    ground.vertices = {{0, 0, 0}, {kCell, 0, 0}, {kCell, kCell, 0}, {0, kCell, 0}};
    ground.triangles = {{0, 1, 2}, {0, 2, 3}};
    ground.material = 0;
    s.add_mesh(std::move(ground));
    s.add_instance(0, 0, 0, 0, 1);
}

// Sun, sky, repetitions and a size x size camera; then builds the scene and
// sets the Field-program requirements (`domains` 3 with media).
inline void add_light_camera_and_build(embree::EmbreeSceneManager& s, int size, std::uint64_t domains) {
    scene::SceneContent& c = s.content();
    c.set_emitter(0, {0.5f, 0.0f, 0.8660254f}, 8);
    c.sky.set_sky(10);
    c.repetition = {20, kCell, kCell};
    scene::SensorBlock sensor{};
    sensor.type = scene::kSensorPerspective;
    sensor.width = sensor.height = size;
    const float xform[16] = {1, 0, 0, kCell / 2, 0, 1, 0, kCell / 2, 0, 0, 1, 20.0f, 0, 0, 0, 1};
    std::copy(xform, xform + 16, sensor.camera_to_world);
    sensor.fov = 40.0f * physics::kPi / 180.0f;
    c.set_sensor(sensor, scene::SensorTail{}, false);
    s.build();
    set_field_program_requirements(c, "optical_surface", "constant", 0, 0, 0, 0, 0, 0, kFieldModelDiffuse, domains,
                                   false, 1, std::string(64, 'b'));
}

}  // namespace vorn::bench
