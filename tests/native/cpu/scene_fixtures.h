// Small CPU scenes shared by the native CPU tests.
#pragma once

#include <cstdint>

#include "backends/cpu/scene/scene_manager.h"

namespace vorn::test {

// A leaf above a two-triangle ground, built: 3 primitives, 2 instances.
inline void leaf_over_ground(embree::EmbreeSceneManager& s) {
    scene::SceneMesh leaf;
    leaf.vertices = {{0.0f, 0.0f, 1.0f}, {0.3f, 0.0f, 1.0f}, {0.0f, 0.3f, 1.0f}};
    leaf.triangles = {{0, 1, 2}};
    scene::SceneMesh ground;
    ground.vertices = {{-5, -5, 0}, {5, -5, 0}, {5, 5, 0}, {-5, 5, 0}};
    ground.triangles = {{0, 1, 2}, {0, 2, 3}};
    s.add_instance(static_cast<std::int32_t>(s.add_mesh(leaf)), 0, 0, 0, 1);
    s.add_instance(static_cast<std::int32_t>(s.add_mesh(ground)), 0, 0, 0, 1);
    s.content().materials.add_material(0, 0, 0, 0xffffffffu);
    s.build();
}

}  // namespace vorn::test
