// The CPU element irradiance run: values independent of the worker count,
// and a non-finite value refused rather than returned.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "backends/cpu/element_hemisphere_run.h"
#include "backends/cpu/scene/scene_manager.h"

using vorn::embree::ElementHemisphereRequest;
using vorn::embree::EmbreeSceneManager;
using vorn::embree::integrate_element_hemisphere_cpu;
namespace scene = vorn::scene;

namespace {

// A row of tilted unit triangles over a ground square: they shade, see and
// reflect one another, so each element's value depends on many rays.
void small_canopy(EmbreeSceneManager& s) {
    scene::SceneMesh leaves;
    for (int k = 0; k < 12; ++k) {
        const float x = 0.4f * static_cast<float>(k), z = 0.5f + 0.1f * static_cast<float>(k % 4);
        const auto base = static_cast<std::int32_t>(leaves.vertices.size());
        leaves.vertices.push_back({x, 0.0f, z});
        leaves.vertices.push_back({x + 1.0f, 0.0f, z + 0.3f * static_cast<float>(k % 3)});
        leaves.vertices.push_back({x, 1.0f, z + 0.2f});
        leaves.triangles.push_back({base, base + 1, base + 2});
    }
    scene::SceneMesh ground;
    ground.vertices = {{-5, -5, 0}, {10, -5, 0}, {10, 10, 0}, {-5, 10, 0}};
    ground.triangles = {{0, 1, 2}, {0, 2, 3}};
    s.add_instance(static_cast<std::int32_t>(s.add_mesh(leaves)), 0, 0, 0, 1);
    s.add_instance(static_cast<std::int32_t>(s.add_mesh(ground)), 0, 0, 0, 1);
    s.content().materials.add_material(0, 0, 0, 0xffffffffu);
    s.build();
}

}  // namespace

TEST(ElementHemisphere, ValuesDoNotDependOnTheWorkerCount) {
    EmbreeSceneManager s;
    small_canopy(s);
    const std::vector<float> albedos(s.n_primitives(), 0.35f);
    const float sun = 900.0f, sky = 45.0f;
    ElementHemisphereRequest r;
    r.n_samples = 32;
    r.sun_irradiance = &sun;
    r.sky_diffuse_radiance = &sky;
    r.sun_direction[0] = 0.4f, r.sun_direction[1] = 0.2f, r.sun_direction[2] = 0.9f;
    r.sw_albedos = albedos.data();
    r.num_threads = 1;
    const auto one = integrate_element_hemisphere_cpu(s, r);
    for (int threads : {2, 5}) {
        r.num_threads = threads;
        const auto many = integrate_element_hemisphere_cpu(s, r);
        EXPECT_EQ(one.top, many.top) << threads << " threads";
        EXPECT_EQ(one.bottom, many.bottom) << threads << " threads";
    }
    // Something was shaded: the leaves do not all see the same light.
    bool varied = false;
    for (float v : one.top) varied = varied || v != one.top[0];
    EXPECT_TRUE(varied);
}

TEST(ElementHemisphere, NonFiniteValuesAreRefused) {
    EmbreeSceneManager s;
    small_canopy(s);
    ElementHemisphereRequest r;
    r.n_samples = 8;
    r.band_kind = 1;
    r.sky_lw_radiance = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(integrate_element_hemisphere_cpu(s, r), std::runtime_error);
}
