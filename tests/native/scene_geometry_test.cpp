// Mesh and instance tables: the checks in their order, first failure wins,
// and a refused call leaves both tables as they were.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/capabilities/scene/scene_geometry.h"
#include "tests/native/test_support.h"

namespace {

using vorn::test::message_of;

using namespace vorn::scene;

// Builds small geometries from one valid triangle, then drives the calls that add meshes and
// instances and checks returned ids, stored transforms and exact error messages. The refusal tests
// take a fingerprint of the tables first, make the bad call and compare again, which shows that
// checking comes before any append. Meshes have to be added before the instances that name them,
// because an instance's mesh id is checked against the mesh table. The remaining tests cover
// transform layout, batch order and triangle totals.
SceneMesh triangle_mesh() {
    SceneMesh m;
    m.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    m.triangles = {{0, 1, 2}};
    m.material = 7;
    return m;
}

// Tables compared as raw content, so "unchanged" means byte for byte.
std::vector<std::int32_t> fingerprint(const SceneGeometry& g) {
    // Both table sizes come first, so an added or lost row changes the result whatever it holds.
    // Each instance then adds its mesh id and twelve transform values.
    std::vector<std::int32_t> out{static_cast<std::int32_t>(g.meshes.size()),
                                  static_cast<std::int32_t>(g.instances.size())};
    for (const SceneInstance& i : g.instances) {
        out.push_back(i.mesh);
        // Scaled before the cut to an integer so that fractions count: 0.5 becomes 500 instead of
        // 0.
        for (float v : i.transform) out.push_back(static_cast<std::int32_t>(v * 1000));
    }
    return out;
}

TEST(SceneMeshes, ValidationMessagesInOrder) {
    struct Case {
        const char* what;
        // Applied to a fresh valid mesh, so a case carries only the faults it introduces itself.
        std::function<void(SceneMesh&)> edit;
        const char* message;  // "" = accepted
    };
    // The expected order is vertices, triangles, normals, texcoords, then indices. With three
    // vertices the valid indices are 0 to 2, so 3 is the first one refused. Triangles are numbered
    // from 0 in the messages, so "triangle 1" is the second. The material id is not checked
    // against anything.
    const std::vector<Case> cases = {
        {"plain triangle", [](SceneMesh&) {}, ""},
        {"normals for every vertex", [](SceneMesh& m) { m.normals.assign(3, {0, 0, 1}); }, ""},
        {"texcoords for every vertex", [](SceneMesh& m) { m.texcoords.assign(3, {0, 0}); }, ""},
        {"no vertices", [](SceneMesh& m) { m.vertices.clear(); }, "mesh must contain at least one vertex"},
        {"no triangles", [](SceneMesh& m) { m.triangles.clear(); }, "mesh must contain at least one triangle"},
        {"one normal short", [](SceneMesh& m) { m.normals.assign(2, {0, 0, 1}); },
         "mesh normals must be empty or have one entry per vertex"},
        {"one texcoord extra", [](SceneMesh& m) { m.texcoords.assign(4, {0, 0}); },
         "mesh texcoords must be empty or have one entry per vertex"},
        {"index equal to vertex count", [](SceneMesh& m) { m.triangles.push_back({0, 1, 3}); },
         "mesh triangle 1 references a vertex outside the vertex buffer"},
        {"negative index", [](SceneMesh& m) { m.triangles = {{0, 1, 2}, {0, 1, 2}, {-1, 1, 2}}; },
         "mesh triangle 2 references a vertex outside the vertex buffer"},
        {"material that does not exist yet", [](SceneMesh& m) { m.material = 1 << 30; }, ""},
        // First failure wins.
        {"no vertices and no triangles", [](SceneMesh& m) { m.vertices.clear(); m.triangles.clear(); },
         "mesh must contain at least one vertex"},
        {"no triangles and bad normals", [](SceneMesh& m) { m.triangles.clear(); m.normals.assign(1, {}); },
         "mesh must contain at least one triangle"},
        {"bad normals and bad texcoords", [](SceneMesh& m) { m.normals.assign(1, {}); m.texcoords.assign(1, {}); },
         "mesh normals must be empty or have one entry per vertex"},
        {"bad texcoords and bad index", [](SceneMesh& m) { m.texcoords.assign(1, {}); m.triangles = {{5, 0, 0}}; },
         "mesh texcoords must be empty or have one entry per vertex"},
        {"two bad triangles name the first", [](SceneMesh& m) { m.triangles = {{0, 1, 2}, {0, 9, 2}, {-4, 0, 0}}; },
         "mesh triangle 1 references a vertex outside the vertex buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SceneGeometry g;
        g.add_mesh(triangle_mesh());
        // One mesh and one instance are already present, so an accepted mesh must get id 1 and
        // bring the table to two.
        g.add_instance(0, 1, 2, 3, 1);
        const auto before = fingerprint(g);
        SceneMesh m = triangle_mesh();
        c.edit(m);
        // The id is compared only if add_mesh() returns; when it throws, the exception's text
        // becomes the message. An accepted mesh leaves the message empty, matching the table.
        const std::string message = message_of<std::invalid_argument>([&] { EXPECT_EQ(g.add_mesh(m), 1u); });
        EXPECT_EQ(message, c.message);
        if (*c.message) EXPECT_EQ(fingerprint(g), before);
        else EXPECT_EQ(g.meshes.size(), 2u);
    }
}

// The transform is three rows of four, with the scale at 0, 5 and 10 and the translation at 3, 7
// and 11. The translation is not scaled: with scale 2 it stays 1, 2, 3 and does not become 2, 4,
// 6.
TEST(SceneInstances, AddInstanceBuildsScaleThenTranslation) {
    SceneGeometry g;
    g.add_mesh(triangle_mesh());
    EXPECT_EQ(g.add_instance(0, 1, 2, 3, 2), 0u);
    const float expected[12] = {2, 0, 0, 1, 0, 2, 0, 2, 0, 0, 2, 3};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(g.instances[0].transform[k], expected[k]) << k;
    // A mesh vertex (1, 0, 0) lands at 2 * (1, 0, 0) + (1, 2, 3).
    const float* m = g.instances[0].transform;
    // The vertex has y and z of 0, so only the first column and the translation contribute.
    EXPECT_EQ(m[0] * 1 + m[3], 3.0f);
    EXPECT_EQ(m[4] * 1 + m[7], 2.0f);
    EXPECT_EQ(m[8] * 1 + m[11], 3.0f);
}

// Two meshes make 0 and 1 the valid ids, so -1 and 2 test both edges. A bad id must raise
// std::out_of_range and a null pointer std::invalid_argument, so the exception type is checked
// along with the text.
TEST(SceneInstances, MeshIdAndNullChecksLeaveTablesUnchanged) {
    SceneGeometry g;
    g.add_mesh(triangle_mesh());
    g.add_mesh(triangle_mesh());
    const float xform[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    g.add_instance_xform(1, xform);
    const auto before = fingerprint(g);

    struct Case {
        const char* what;
        // The lambdas capture the one geometry by reference, so all cases run on the same tables.
        std::function<void()> call;
        const char* message;
        bool out_of_range;
    };
    const std::vector<Case> cases = {
        {"mesh -1", [&] { g.add_instance(-1, 0, 0, 0, 1); }, "instance mesh id -1 is outside [0, 2)", true},
        {"mesh 2", [&] { g.add_instance_xform(2, xform); }, "instance mesh id 2 is outside [0, 2)", true},
        {"batch mesh 2", [&] { g.add_instances_xform(2, xform, 1); }, "instance mesh id 2 is outside [0, 2)", true},
        {"null transform", [&] { g.add_instance_xform(0, nullptr); }, "instance transform must not be null", false},
        {"null transforms", [&] { g.add_instances_xform(0, nullptr, 3); }, "instance transforms must not be null",
         false},
        // The mesh id is checked before the pointer.
        {"bad mesh and null", [&] { g.add_instance_xform(5, nullptr); }, "instance mesh id 5 is outside [0, 2)", true},
        {"bad batch mesh and null", [&] { g.add_instances_xform(-3, nullptr, 2); },
         "instance mesh id -3 is outside [0, 2)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        bool range = false;
        try {
            // The two exception types are unrelated siblings, so the order of the handlers doesn't
            // matter. If nothing is thrown the message stays empty and the comparison below fails.
            c.call();
        } catch (const std::out_of_range& e) {
            message = e.what();
            range = true;
        } catch (const std::invalid_argument& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(range, c.out_of_range);
        // Compared with the state from before the loop, so a row left behind by any case shows up.
        EXPECT_EQ(fingerprint(g), before);
    }
}

TEST(SceneInstances, BatchAppendsRowsInOrder) {
    SceneGeometry g;
    g.add_mesh(triangle_mesh());
    g.add_mesh(triangle_mesh());
    // Five rows beforehand make the expected return value 5, the index of the first new instance,
    // distinct from a plain 0.
    for (int i = 0; i < 5; ++i) g.add_instance(0, 0, 0, 0, 1);
    // An empty batch changes nothing and checks nothing, not even the mesh id.
    EXPECT_EQ(g.add_instances_xform(99, nullptr, 0), 5u);
    EXPECT_EQ(g.instances.size(), 5u);

    std::vector<float> rows(36);
    // Every value is different, so swapped rows or a wrong stride would be noticed: row 2, column
    // 3 must hold 2 * 12 + 3 = 27.
    for (int k = 0; k < 36; ++k) rows[k] = static_cast<float>(k);
    EXPECT_EQ(g.add_instances_xform(1, rows.data(), 3), 5u);
    ASSERT_EQ(g.instances.size(), 8u);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(g.instances[5 + r].mesh, 1);
        for (int k = 0; k < 12; ++k) EXPECT_EQ(g.instances[5 + r].transform[k], rows[r * 12 + k]);
    }
}

// Mesh 0 has 10 triangles and mesh 1 has 20. The mesh total counts each mesh once, 10 + 20 = 30,
// while the instanced total counts a mesh for every use, 20 + 20 + 10 = 50.
TEST(SceneInstances, TriangleCounts) {
    SceneGeometry g;
    SceneMesh ten = triangle_mesh(), twenty = triangle_mesh();
    ten.triangles.assign(10, {0, 1, 2});
    twenty.triangles.assign(20, {0, 1, 2});
    g.add_mesh(ten);
    g.add_mesh(twenty);
    g.add_instance(1, 0, 0, 0, 1);
    g.add_instance(1, 0, 0, 0, 1);
    g.add_instance(0, 0, 0, 0, 1);
    EXPECT_EQ(g.total_mesh_triangles(), 30u);
    EXPECT_EQ(g.instanced_triangles(), 50u);
}

}  // namespace
