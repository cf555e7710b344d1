// The backward mesh run in a small canopy: what Python cannot choose (the
// thread count) must not change the image, and the run reads the scene
// without changing it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "backends/cpu/backward_run.h"
#include "backends/cpu/scene/scene_manager.h"
#include "core/physics/pcg32.h"
#include "core/physics/shading_frame.h"
#include "core/processes/field_program.h"

using namespace vorn;
using embree::EmbreeSceneManager;

namespace {

// Lambertian ground (material 0) under transmitting leaves (material 1), two
// bands, a sun 30 degrees from the zenith, a uniform sky and a tilted
// perspective camera, in a periodic 4 m cell.
void canopy(EmbreeSceneManager& s, int leaves) {
    scene::SceneContent& c = s.content();
    c.num_bands = 2;
    // ground R | leaf R, Rb, T | sun | sky
    c.spectral_params = {0.2f, 0.3f, 0.45f, 0.5f, 0.4f, 0.45f, 0.1f, 0.4f, 1.0f, 1.5f, 0.05f, 0.08f};
    // The second argument is the offset in spectral_params where a material's values begin: 0 for
    // the ground and 2 for the leaf, whose R, Rb and T take two floats each. The 8 and 10 given to
    // the sun and sky below count the same way, so inserting a value means shifting all of them.
    c.materials.add_material(scene::kMaterialBuiltinSurface, 0, 0, physics::kLambertianSurfaceId);
    c.materials.add_material(scene::kMaterialBuiltinSurface, 2, 1, physics::kDiffuseTransmitterSurfaceId);

    scene::SceneMesh ground;
    ground.vertices = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}};
    ground.triangles = {{0, 1, 2}, {0, 2, 3}};
    ground.material = 0;
    s.add_mesh(ground);
    // The first argument is the mesh index in add_mesh order, so the ground must be added before
    // the leaves.
    s.add_instance(0, 0, 0, 0, 1);

    scene::SceneMesh leaf;
    leaf.material = 1;
    physics::Pcg32 rng;
    // A fixed seed gives the same leaves on every call, so tests that ask for the same count share
    // one geometry.
    rng.seed(7, 3);
    for (int i = 0; i < leaves; ++i) {
        const physics::Vec3 centre{4 * rng.next_float(), 4 * rng.next_float(), 0.3f + rng.next_float()};
        // The z term stays at 0.1 or more for draws in [0, 1), so the vector never has zero length
        // and normalize is well defined.
        const physics::Vec3 n = physics::normalize(
            physics::Vec3{rng.next_float() - 0.5f, rng.next_float() - 0.5f, rng.next_float() + 0.1f});
        const physics::ShadingFrame f = physics::shading_frame(n);
        // Taken before the three pushes, so it indexes this leaf's first corner: leaf 2 starts at
        // 6 and uses vertices 6, 7 and 8.
        const auto base = static_cast<std::int32_t>(leaf.vertices.size());
        for (int k = 0; k < 3; ++k) {
            // Steps of a third of a turn put the corners 0.15 m from the centre. Centres start at
            // z = 0.3, so no leaf reaches the ground.
            const float a = 2.0943951f * static_cast<float>(k);
            const physics::Vec3 p = centre + f.t * (0.15f * std::cos(a)) + f.b * (0.15f * std::sin(a));
            leaf.vertices.push_back({p.x, p.y, p.z});
        }
        leaf.triangles.push_back({base, base + 1, base + 2});
    }
    s.add_mesh(leaf);
    s.add_instance(1, 0, 0, 0, 1);

    c.set_emitter(0, {0.5f, 0.0f, 0.8660254f}, 8);
    c.sky.set_sky(10);
    // The 4 m periods equal the ground square's sides, so neighbouring copies meet without gap or
    // overlap.
    c.repetition = {50, 4.0f, 4.0f};
    scene::SensorBlock sensor{};
    sensor.type = scene::kSensorPerspective;
    sensor.width = 16;
    sensor.height = 12;
    const float a = 0.5f;  // radians off nadir, about the x axis
    // Row-major, with the position in the last column. The camera looks along its negative z axis,
    // (0, sin a, -cos a), and starts 3 tan(a) short of y = 2 at height 3, so the central ray meets
    // the ground at the cell centre (2, 2, 0).
    const float m[16] = {1, 0, 0, 2, 0, std::cos(a), -std::sin(a), 2 - 3 * std::tan(a), 0, std::sin(a), std::cos(a), 3,
                         0, 0, 0, 1};
    std::copy(m, m + 16, sensor.camera_to_world);
    sensor.fov = 0.9f;
    c.set_sensor(sensor, scene::SensorTail{}, false);
    s.build();
    set_field_program_requirements(c, "optical_surface", "constant", 0, 0, 0, 0, 0, 0, kFieldModelDiffuse, 1, false, 1,
                                   std::string(64, 'a'));
}

OpticalOutputSelection everything() {
    OpticalOutputSelection o;
    o.standard_error = true;
    o.event_aov = true;
    o.scattering_order = true;
    o.max_output_order = 2;
    return o;
}

}  // namespace

TEST(BackwardMeshRun, ImageDoesNotDependOnTheThreadCount) {
    EmbreeSceneManager s;
    canopy(s, 300);
    const OpticalBackwardResult one = embree::run_optical_backward_cpu(s, 6, 8, 2, 1, {}, everything());
    ASSERT_EQ(one.native_error_flags, 0u);
    double total = 0;
    for (float v : one.radiance) total += v;
    EXPECT_GT(total, 0.0);  // the image sees something
    // 16 threads is more than the 12 rows: the extra threads complete every pass idle.
    for (int threads : {2, 3, 7, 16}) {
        // Every run reuses the scene of the reference run, so a run that altered it would also
        // show up as a difference.
        const OpticalBackwardResult r = embree::run_optical_backward_cpu(s, 6, 8, 2, threads, {}, everything());
        // Exact equality is intended: summing samples in a thread-dependent order would change the
        // last bits and fail, and so would a NaN.
        EXPECT_EQ(r.radiance, one.radiance) << threads << " threads";
        EXPECT_EQ(r.standard_error, one.standard_error) << threads << " threads";
        EXPECT_EQ(r.event_aov, one.event_aov) << threads << " threads";
        EXPECT_EQ(r.scattering_order, one.scattering_order) << threads << " threads";
    }
}

TEST(BackwardMeshRun, ComponentsAndOrdersAddUpToTheRadiance) {
    EmbreeSceneManager s;
    canopy(s, 300);
    const OpticalBackwardResult r = embree::run_optical_backward_cpu(s, 4, 8, 2, 0, {}, everything());
    // Planes lie one after another, each len long: with len 384, element 5 of plane 1 is at 389.
    const std::size_t len = r.radiance.size();
    ASSERT_EQ(r.event_aov.size(), 4 * len);
    ASSERT_EQ(r.scattering_order.size(), 4 * len);
    for (std::size_t e = 0; e < len; ++e) {
        float components = 0, orders = 0;
        for (int k = 0; k < 4; ++k) {
            components += r.event_aov[k * len + e];
            orders += r.scattering_order[k * len + e];
        }
        // The tolerance is absolute near zero and relative for bright values: 1e-5 at radiance 0,
        // 4e-5 at 3. It leaves room for rounding in the float sums.
        EXPECT_NEAR(components, r.radiance[e], 1e-5f * (1 + r.radiance[e]));
        EXPECT_NEAR(orders, r.radiance[e], 1e-5f * (1 + r.radiance[e]));
        EXPECT_EQ(r.event_aov[1 * len + e], 0.0f);  // no medium
        EXPECT_EQ(r.event_aov[3 * len + e], 0.0f);  // no emission in reflected-sunlight mode
    }
}

TEST(BackwardMeshRun, RefusesAnUnbuiltSceneAndMissingRequirementsBeforeRunning) {
    EmbreeSceneManager s;
    EXPECT_THROW(embree::run_optical_backward_cpu(s, 1, 4, 2, 1, {}, {}), std::runtime_error);
    canopy(s, 10);
    // The scene is now built, so the zero second argument is what gets refused, with a different
    // exception type from the unbuilt case.
    EXPECT_THROW(embree::run_optical_backward_cpu(s, 0, 4, 2, 1, {}, {}), std::invalid_argument);
}

TEST(BackwardMeshRun, SourceIdentityIsASha256Digest) {
    const std::string& id = embree::cpu_transport_source_identity();
    ASSERT_EQ(id.size(), 64u);
    for (char ch : id) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
    // Comparing addresses checks that each call returns the same string object, not an equal copy.
    EXPECT_EQ(&id, &embree::cpu_transport_source_identity());
}
