// The wrapped copies a periodic scene adds for instances that cross the
// tile's walls, and the cell formulas the periodic walks use with them: the
// far limit of a query in the tile, a sampled point's place in it, a point's
// place in the region whose copy it lies in, and a ray's entry on its line.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/capabilities/scene/periodic_copies.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/physics/periodic_cell.h"

using namespace vorn::scene;
using vorn::physics::Vec3;

namespace {

// Mesh 0: a 0.2 x 0.1 leaf around its origin; 1: a 3 x 0.5 strip and 2: a
// 3 x 3 square from the origin; 3: a triangle inside the leaf's box; 4: a
// plot of two small leaves 1.1 m apart in one mesh.
std::vector<SceneMesh> meshes() {
    const auto mesh = [](std::vector<Vec3> vertices) {
        SceneMesh m;
        m.vertices = std::move(vertices);
        m.triangles = {{0, 1, 2}};
        if (m.vertices.size() == 4) m.triangles.push_back({0, 2, 3});
        return m;
    };
    return {mesh({{-0.1f, -0.05f, 0}, {0.1f, -0.05f, 0}, {0.1f, 0.05f, 0}, {-0.1f, 0.05f, 0}}),
            mesh({{0, 0, 0}, {3, 0, 0}, {3, 0.5f, 0}, {0, 0.5f, 0}}),
            mesh({{0, 0, 0}, {3, 0, 0}, {3, 3, 0}, {0, 3, 0}}),
            mesh({{-0.1f, -0.05f, 0}, {0.1f, -0.05f, 0}, {0, 0.05f, 0}}),
            [] {
                SceneMesh plot;
                plot.vertices = {{-0.05f, 0.9f, 0}, {0.05f, 0.9f, 0}, {0, 1.0f, 0},
                                 {0.95f, 1.0f, 0}, {1.05f, 1.0f, 0}, {1.0f, 1.1f, 0}};
                plot.triangles = {{0, 1, 2}, {3, 4, 5}};
                return plot;
            }()};
}

SceneInstance placed(std::int32_t mesh, float x, float y, float z = 1.0f) {
    return {mesh, {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z}};
}

const RepetitionSettings kTile{1000, 1.0f, 2.0f};

struct CopyCase {
    const char* what;
    SceneInstance instance;
    std::vector<PeriodicCopy> copies;
};

class PeriodicCopies : public ::testing::TestWithParam<CopyCase> {};

TEST_P(PeriodicCopies, FollowTheWallsTheInstanceCrosses) {
    const CopyCase& c = GetParam();
    EXPECT_EQ(periodic_copies(meshes(), {c.instance}, kTile), c.copies) << c.what;
}

// The tile is [0, 1] x [0, 2]; instance 0 in every case.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeriodicCopies,
    ::testing::Values(
        CopyCase{"inside", placed(0, 0.5f, 1.0f), {}},
        CopyCase{"touching the walls from inside", placed(0, 0.1f, 1.95f), {}},
        CopyCase{"over the wall x = 1", placed(0, 1.05f, 1.0f), {{0, -1, 0}}},
        CopyCase{"over the wall x = 0", placed(0, 0.02f, 1.0f), {{0, 1, 0}}},
        CopyCase{"over the wall y = 2", placed(0, 0.5f, 1.98f), {{0, 0, -1}}},
        CopyCase{"over the corner (0, 2)", placed(0, 0.02f, 1.98f), {{0, 1, 0}, {0, 0, -1}, {0, 1, -1}}},
        CopyCase{"wholly beyond x = 1, within a tile", placed(0, 1.5f, 1.0f), {{0, -1, 0}}},
        CopyCase{"more than a tile beyond", placed(0, 2.5f, 1.0f), {}},
        CopyCase{"by less than the walls' nearest distance", placed(0, 1.0f - 0.1f + 5e-5f, 1.0f), {}},
        // As wide as the tile along x: tile-wide content there, copied along y only.
        CopyCase{"wider than the tile", placed(1, -1.0f, 1.8f, 0.0f), {{0, 0, -1}}},
        CopyCase{"covering the tile", placed(2, -1.0f, -0.5f, 0.0f), {}},
        // As wide as the tile, but of leaves over both walls: copied over both.
        CopyCase{"a plot in one mesh", placed(4, 0.0f, 0.0f), {{0, 1, 0}, {0, -1, 0}}}));

TEST(PeriodicCopiesScene, NoneWithoutRepetitionAndInInstanceOrder) {
    const std::vector<SceneInstance> instances = {placed(0, 1.05f, 1.0f), placed(0, 0.5f, 1.0f),
                                                  placed(0, 0.02f, 0.02f)};
    EXPECT_TRUE(periodic_copies(meshes(), instances, RepetitionSettings{0, 1.0f, 2.0f}).empty());
    EXPECT_TRUE(periodic_copies(meshes(), instances, RepetitionSettings{5, 0.0f, 2.0f}).empty());
    const std::vector<PeriodicCopy> expected = {{0, -1, 0}, {2, 1, 0}, {2, 0, 1}, {2, 1, 1}};
    EXPECT_EQ(periodic_copies(meshes(), instances, kTile), expected);
    // A turned triangle whose corner-transformed box crosses x = 1 but whose
    // vertices do not: no copy (its exact bounds decide).
    const float c = 0.70710678f;
    const SceneInstance turned{3, {c, c, 0, 0.95f, -c, c, 0, 1.0f, 0, 0, 1, 1}};
    EXPECT_TRUE(periodic_copies(meshes(), {turned}, kTile).empty());
    EXPECT_EQ(reported_instance(expected, 3, 1), 1);
    EXPECT_EQ(reported_instance(expected, 3, 3), 0);
    EXPECT_EQ(reported_instance(expected, 3, 6), 2);
}

TEST(PeriodicCopiesScene, CopyTransformMovesByWholeTiles) {
    const SceneInstance leaf = placed(0, 0.02f, 1.98f);
    float out[12];
    periodic_copy_transform(leaf.transform, {0, 1, -1}, kTile, out);
    for (int i = 0; i < 12; ++i) {
        const float shift = i == 3 ? 1.0f : (i == 7 ? -2.0f : 0.0f);
        EXPECT_EQ(out[i], leaf.transform[i] + shift) << i;
    }
    const std::vector<PeriodicCopy> built = periodic_copies(meshes(), {leaf}, kTile);
    EXPECT_FALSE(periodic_copies_differ(built, kTile, meshes(), {leaf}, RepetitionSettings{5, 1.0f, 2.0f}));
    EXPECT_TRUE(periodic_copies_differ({}, RepetitionSettings{}, meshes(), {leaf}, kTile));
    EXPECT_FALSE(periodic_copies_differ({}, kTile, meshes(), {leaf}, RepetitionSettings{}));
    // The same copies moved by tiles of another size are other copies.
    const RepetitionSettings wider{1000, 1.01f, 2.0f};
    ASSERT_EQ(periodic_copies(meshes(), {leaf}, wider), built);
    EXPECT_TRUE(periodic_copies_differ(built, kTile, meshes(), {leaf}, wider));
    // Without copies the tile's size changes nothing.
    const SceneInstance inside = placed(0, 0.5f, 1.0f);
    EXPECT_FALSE(periodic_copies_differ({}, kTile, meshes(), {inside}, wider));
}

TEST(PeriodicCell, QueriesEndAtTheWallAheadPlusItsTolerance) {
    using vorn::physics::kWallBoundaryTolerance;
    using vorn::physics::periodic_query_far;
    // From (0.25, 1, 1) towards +x and down: the wall x = 1 at 0.75 / 0.6.
    const Vec3 d{0.6f, 0.0f, -0.8f};
    EXPECT_EQ(periodic_query_far({0.25f, 1.0f, 1.0f}, d, 1.0f, 2.0f, 2.0f, 1e30f),
              0.75f / 0.6f + kWallBoundaryTolerance);
    // Straight down: no wall ahead; rising above the scene: escaped.
    EXPECT_EQ(periodic_query_far({0.25f, 1.0f, 1.0f}, {0, 0, -1}, 1.0f, 2.0f, 2.0f, 1e30f), 1e30f);
    EXPECT_EQ(periodic_query_far({0.25f, 1.0f, 5.0f}, {0.6f, 0.0f, 0.8f}, 1.0f, 2.0f, 2.0f, 1e30f), 1e30f);
    EXPECT_EQ(periodic_query_far({0.25f, 1.0f, 1.0f}, d, 1.0f, 2.0f, 2.0f, 0.5f), 0.5f);
}

TEST(PeriodicCell, SampledPointsMoveIntoTheCellByWholeTiles) {
    using vorn::physics::periodic_point_in_cell;
    const auto expect = [](Vec3 p, Vec3 want) {
        const Vec3 got = periodic_point_in_cell(p, 1.0f, 2.0f);
        EXPECT_NEAR(got.x, want.x, 1e-6f);
        EXPECT_NEAR(got.y, want.y, 1e-6f);
        EXPECT_EQ(got.z, want.z);
    };
    expect({0.5f, 1.0f, 3.0f}, {0.5f, 1.0f, 3.0f});
    expect({1.05f, 1.0f, 3.0f}, {0.05f, 1.0f, 3.0f});
    expect({-0.25f, 2.5f, 3.0f}, {0.75f, 0.5f, 3.0f});
    expect({3.5f, -3.0f, 3.0f}, {0.5f, 1.0f, 3.0f});
    // On a wall, or past it by a rounding error: where it is.
    expect({1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f});
    expect({1.00005f, -0.00005f, 3.0f}, {1.00005f, -0.00005f, 3.0f});
    // Without a cell the point stays.
    const Vec3 p{7.0f, -7.0f, 1.0f};
    EXPECT_EQ(vorn::physics::periodic_point_in_cell(p, 0.0f, 2.0f).x, 7.0f);
}

TEST(PeriodicCell, PointsOfAWrappedRegionAreReadInTheRegionItself) {
    using vorn::physics::periodic_point_in_region;
    // A region over the wall x = 1 of a 1 x 2 tile, [0.6, 1.4] x [1.5, 2.3]:
    // its copies lie at x in [-0.4, 0.4] and at y in [-0.5, 0.3].
    const Vec3 lo{0.6f, 1.5f, 0.0f}, hi{1.4f, 2.3f, 1.0f};
    struct Case {
        Vec3 p, want;
    };
    const Case cases[] = {
        {{0.8f, 1.8f, 0.5f}, {0.8f, 1.8f, 0.5f}},   // in the region: unchanged
        {{0.2f, 1.8f, 0.5f}, {1.2f, 1.8f, 0.5f}},   // in the copy over x = 1
        {{0.8f, 0.1f, 0.5f}, {0.8f, 2.1f, 0.5f}},   // in the copy over y = 2
        {{0.3f, 0.2f, 0.7f}, {1.3f, 2.2f, 0.7f}},   // in the copy over the corner
        {{0.55f, 1.8f, 0.5f}, {0.55f, 1.8f, 0.5f}}, // just outside the region, nearer it than any copy
    };
    for (const Case& c : cases) {
        const Vec3 got = periodic_point_in_region(c.p, lo, hi, 1.0f, 2.0f);
        EXPECT_NEAR(got.x, c.want.x, 1e-6f);
        EXPECT_NEAR(got.y, c.want.y, 1e-6f);
        EXPECT_EQ(got.z, c.want.z);
    }
    // A region at least as wide as the tile has no copies along that axis;
    // without a tile nothing moves.
    const Vec3 outside{2.5f, 0.1f, 0.5f};
    EXPECT_EQ(periodic_point_in_region(outside, {0.0f, 1.5f, 0.0f}, {1.0f, 2.3f, 1.0f}, 1.0f, 2.0f).x, 2.5f);
    EXPECT_EQ(periodic_point_in_region(outside, lo, hi, 0.0f, 2.0f).y, 0.1f);
}

TEST(PeriodicCell, AnEntryOnTheRaysLineReportsHowFarItMoved) {
    using vorn::physics::periodic_entry;
    using vorn::physics::periodic_entry_along;
    // From (-2.5, 0.5, 3) down at 45 degrees towards +x over a 1 x 1 tile
    // topped at z = 1: the ray reaches z = 1 at x = -0.5, so it is moved by
    // one tile, to (-1.5, 0.5, 3), then along itself onto the wall x = 0.
    const float s = std::sqrt(0.5f);
    const Vec3 o{-2.5f, 0.5f, 3.0f}, d{s, 0.0f, -s};
    float along = -1.0f;
    const Vec3 on_line = periodic_entry_along(o, d, 1.0f, 1.0f, 1.0f, 0.0f, along);
    EXPECT_NEAR(along, 1.5f / s, 1e-5f);
    EXPECT_NEAR(on_line.x, 0.0f, 1e-6f);
    EXPECT_NEAR(on_line.z, 1.5f, 1e-6f);
    // The camera's entry keeps 0.001 from the walls, off the line.
    const Vec3 camera = periodic_entry(o, d, 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(camera.x, 0.001f);
    EXPECT_EQ(camera.z, on_line.z);
    // Already in the tile: nothing moves.
    along = -1.0f;
    const Vec3 inside = periodic_entry_along({0.5f, 0.5f, 0.5f}, d, 1.0f, 1.0f, 1.0f, 0.0f, along);
    EXPECT_EQ(along, 0.0f);
    EXPECT_EQ(inside.x, 0.5f);
}

}  // namespace
