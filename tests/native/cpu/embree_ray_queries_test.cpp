// Ray queries of the CPU scene that Python cannot reach: medium-boundary
// filters, the containing-media query on nested, touching and stacked hulls,
// the optical-depth walk across faces that hulls share, the repeated-tile
// shadow test and the surface origin offset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/cpu/scene/ray_queries.h"
#include "backends/cpu/transport_failure.h"
#include "core/transport/media_path.h"
#include "core/transport/scene_shading_view.h"

using namespace vorn;
using embree::EmbreeSceneManager;
using physics::Vec3;

namespace {

// Closed unit cube [-1, 1]^3 with outward winding normals.
scene::SceneMesh cube(std::int32_t material) {
    scene::SceneMesh m;
    for (int i = 0; i < 8; ++i) {
        m.vertices.push_back({(i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f});
    }
    const std::int32_t faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                      {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& f : faces) {
        m.triangles.push_back({f[0], f[1], f[2]});
        m.triangles.push_back({f[0], f[2], f[3]});
    }
    m.material = material;
    return m;
}

scene::SceneMesh quad_x(float x, std::int32_t material) {  // square in the plane x = const, normal +x
    scene::SceneMesh m;
    m.vertices = {{x, -5, -5}, {x, 5, -5}, {x, 5, 5}, {x, -5, 5}};
    m.triangles = {{0, 1, 2}, {0, 2, 3}};
    m.material = material;
    return m;
}

scene::OpticalTurbidMedium medium(int orientation, bool homogeneous) {
    scene::OpticalTurbidMedium r{};
    r.orientation = orientation;
    r.leaf_area_density = 1.0f;
    for (float& g : r.projection_g) g = 0.5f;
    if (homogeneous) {
        r.medium_kind = 1;
        r.leaf_area_density = 0.0f;
        r.extinction_majorant = 2.0f;
    }
    return r;
}

// Builds after giving every mesh's material a plain diffuse record.
void build(EmbreeSceneManager& s) {
    std::int32_t needed = 0;
    for (const auto& m : s.geometry().meshes) needed = std::max(needed, m.material + 1);
    auto& materials = s.content().materials;
    while (static_cast<std::int32_t>(materials.materials.size()) < needed) materials.add_material(0, 0, 0, 0xffffffffu);
    s.build();
}

std::set<std::int32_t> media_of(const embree::ActiveMediumList& list) {
    return std::set<std::int32_t>(list.medium, list.medium + list.count);
}

// n nested cubes of half sizes 1..n, cube k maps material k to medium k,
// wound outwards for orientation 1 and inwards for -1 (as the build wants);
// an optional extra homogeneous medium (unused by any mesh) switches the
// query to the crossing collector.
void nested(EmbreeSceneManager& s, int n, int orientation, bool homogeneous_present) {
    for (int k = 0; k < n; ++k) {
        scene::SceneMesh mesh = cube(k);
        if (orientation < 0)
            for (scene::TriangleIndices& t : mesh.triangles) std::swap(t.v1, t.v2);
        s.add_mesh(mesh);
        s.add_instance(k, 0, 0, 0, static_cast<float>(k + 1));
        s.media().media.push_back(medium(orientation, false));
        s.media().material_medium_ids.push_back(k);
    }
    if (homogeneous_present) s.media().media.push_back(medium(1, true));
    build(s);
}

// Cubes of media 0, 1, ... stacked along z on shared faces: cube k spans
// z in [2k - 1, 2k + 1]. Every other cube is turned a quarter about z, so the
// shared faces are cut into triangles along different diagonals.
void stack(EmbreeSceneManager& s, const std::vector<float>& densities) {
    for (std::size_t k = 0; k < densities.size(); ++k) {
        s.add_mesh(cube(static_cast<std::int32_t>(k)));
        const float z = 2.0f * static_cast<float>(k);
        const float straight[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, z};
        const float turned[12] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, z};
        s.add_instance_xform(static_cast<std::int32_t>(k), k % 2 == 0 ? straight : turned);
        s.media().media.push_back(medium(1, false));
        s.media().media.back().leaf_area_density = densities[k];
        s.media().material_medium_ids.push_back(static_cast<std::int32_t>(k));
    }
    build(s);
}

}  // namespace

TEST(EmbreeContainingMedia, NestedHullsGiveEveryEnclosingMediumInBothQueryBranches) {
    // Inward hulls of orientation -1 hold what outward ones of orientation 1 do.
    for (bool collector : {false, true}) {
        for (int orientation : {1, -1}) {
            EmbreeSceneManager s;
            nested(s, 3, orientation, collector);
            const auto list = embree::query_containing_media(s, {0.1f, 0.2f, 0.3f}, {0.3f, 0.5f, 0.8f}, 1e-4f);
            EXPECT_EQ(media_of(list), (std::set<std::int32_t>{0, 1, 2})) << collector << orientation;
            // Between the first and second hull only the outer two contain the point.
            const auto between = embree::query_containing_media(s, {1.5f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, 1e-4f);
            EXPECT_EQ(media_of(between), (std::set<std::int32_t>{1, 2})) << collector << orientation;
            const auto outside = embree::query_containing_media(s, {3.5f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, 1e-4f);
            EXPECT_EQ(outside.count, 0) << collector << orientation;
        }
    }
    // Outward hulls of orientation -1 would be walked inside out: refused.
    EmbreeSceneManager wrong;
    wrong.add_mesh(cube(0));
    wrong.add_instance(0, 0, 0, 0, 1.0f);
    wrong.media().media.push_back(medium(-1, false));
    wrong.media().material_medium_ids.push_back(0);
    EXPECT_THROW(build(wrong), std::invalid_argument);
}

// The crossing collector sees both faces of a shared wall; the marching
// query is checked here on hulls 1e-3 apart, and on shared faces below.
TEST(EmbreeContainingMedia, TouchingHullsContainOnlyTheOwnSide) {
    for (bool collector : {false, true}) {
        EmbreeSceneManager s;
        s.add_mesh(cube(0));
        s.add_mesh(cube(1));
        s.add_instance(0, 0, 0, 0, 1.0f);
        s.add_instance(1, collector ? 2.0f : 2.001f, 0, 0, 1.0f);  // shares the face x = 1
        s.media().media = {medium(1, false), medium(1, false)};
        if (collector) s.media().media.push_back(medium(1, true));
        s.media().material_medium_ids = {0, 1};
        build(s);
        for (Vec3 d : {Vec3{1, 0, 0}, Vec3{-1, 0, 0}, Vec3{0.6f, 0.8f, 0}}) {
            const auto inside_a = embree::query_containing_media(s, {0.5f, 0, 0}, d, 1e-4f);
            EXPECT_EQ(media_of(inside_a), (std::set<std::int32_t>{0})) << collector;
            const auto inside_b = embree::query_containing_media(s, {1.5f, 0, 0}, d, 1e-4f);
            EXPECT_EQ(media_of(inside_b), (std::set<std::int32_t>{1})) << collector;
        }
        const auto outside = embree::query_containing_media(s, {-3, 0, 0}, {1, 0, 0}, 1e-4f);
        EXPECT_EQ(outside.count, 0);
    }
}

TEST(EmbreeContainingMedia, CapacitiesFailOnlyWithAHomogeneousMedium) {
    struct Case {
        int hulls;
        bool homogeneous;
        int expected_flag;  // 0: no failure
        int expected_count;
    };
    for (const Case c : {Case{9, true, embree::kActiveRegionCapacityExceeded, 0}, Case{9, false, 0, 8},
                         Case{8, true, 0, 8}}) {
        EmbreeSceneManager s;
        nested(s, c.hulls, 1, c.homogeneous);
        int flag = 0;
        embree::ActiveMediumList list;
        try {
            list = embree::query_containing_media(s, {0, 0, 0}, {0, 0, 1}, 1e-4f);
        } catch (const backend::TransportFailure& failure) {
            flag = failure.flags;
        }
        EXPECT_EQ(flag, c.expected_flag) << c.hulls << c.homogeneous;
        if (c.expected_flag == 0) {
            EXPECT_EQ(list.count, c.expected_count);
        }
    }
}

TEST(EmbreeContainingMedia, MoreThan128BoundariesOnTheRayFailWithTheCollector) {
    for (bool homogeneous : {true, false}) {
        EmbreeSceneManager s;
        s.add_mesh(quad_x(0.0f, 0));
        for (int k = 0; k < 129; ++k) s.add_instance(0, static_cast<float>(k + 1), 0, 0, 1.0f);
        s.media().media = {medium(1, false)};
        if (homogeneous) s.media().media.push_back(medium(1, true));
        s.media().material_medium_ids = {0};
        build(s);
        int flag = 0;
        try {
            embree::query_containing_media(s, {0.5f, 0, 0}, {1, 0, 0}, 1e-4f);
        } catch (const backend::TransportFailure& failure) {
            flag = failure.flags;
        }
        EXPECT_EQ(flag, homogeneous ? embree::kBoundaryQueryCapacityExceeded : 0);
    }
}

TEST(EmbreeFilters, SceneFlagsFollowTheHomogeneousMediaOfTheBuild) {
    EmbreeSceneManager s;
    s.add_mesh(cube(0));      // boundary
    s.add_mesh(quad_x(5, 1));  // plain surface
    s.add_instance(0, 0, 0, 0, 1);
    s.add_instance(1, 0, 0, 0, 1);
    s.media().media = {medium(1, false)};
    s.media().material_medium_ids = {0, -1};
    build(s);
    EXPECT_FALSE(s.filters_enabled());
    EXPECT_EQ(s.top_level_scene_flags(), 0u);
    EXPECT_EQ(s.prototype_scene_flags(0), 0u);
    s.media().media[0] = medium(1, true);
    build(s);
    EXPECT_TRUE(s.filters_enabled());
    EXPECT_EQ(s.top_level_scene_flags(), 12u);
    EXPECT_EQ(s.prototype_scene_flags(0), 12u);
    EXPECT_EQ(s.prototype_scene_flags(1), 8u);
}

TEST(EmbreeFilters, MediumBoundaryModeSkipsTheBoundaryItStartsOnButNotOtherSurfaces) {
    EmbreeSceneManager s;
    s.add_mesh(cube(0));
    s.add_mesh(quad_x(0.0f, 1));  // a plain surface through the start point of the second ray
    s.add_instance(0, 0, 0, 0, 1);
    s.add_instance(1, 5, 0, 0, 1);
    s.media().media = {medium(1, true)};
    s.media().material_medium_ids = {0, -1};
    build(s);
    // On the cube's +x face heading inwards: the face itself is ignored, the far face is found.
    const auto inward = embree::intersect_closest(s, {1, 0.2f, 0.1f}, {-1, 0, 0}, 0.0f, 1e30f, true);
    ASSERT_TRUE(inward.hit);
    EXPECT_NEAR(inward.t, 2.0f, 1e-5f);
    EXPECT_EQ(inward.instance, 0);
    // Without the mode the same ray stops on the face it starts on.
    const auto plain = embree::intersect_closest(s, {1, 0.2f, 0.1f}, {-1, 0, 0}, 0.0f, 1e30f, false);
    EXPECT_NEAR(plain.t, 0.0f, 1e-5f);
    // A non-boundary surface at the start point is still reported, at t = 0.
    const auto surface = embree::intersect_closest(s, {5, 0, 0}, {1, 0, 0}, 0.0f, 1e30f, true);
    ASSERT_TRUE(surface.hit);
    EXPECT_EQ(surface.instance, 1);
    EXPECT_NEAR(surface.t, 0.0f, 1e-6f);
}

TEST(EmbreeShadowRay, FollowsTheRayThroughRepeatedTiles) {
    EmbreeSceneManager s;
    scene::SceneMesh wall;  // x = 3, y in [4, 6], z in [0, 2]
    wall.vertices = {{3, 4, 0}, {3, 6, 0}, {3, 6, 2}, {3, 4, 2}};
    wall.triangles = {{0, 1, 2}, {0, 2, 3}};
    s.add_mesh(wall);
    s.add_instance(0, 0, 0, 0, 1);
    build(s);
    struct Case {
        std::int32_t repetitions;
        float t_far;
        bool blocked;
    };
    for (const Case c : {Case{2, 15.0f, true}, Case{0, 15.0f, false}, Case{2, 3.5f, false}, Case{2, 4.5f, true}}) {
        s.set_repetitive(c.repetitions, 10.0f, 10.0f);
        EXPECT_EQ(embree::shadow_ray_occluded(s, {9, 5, 1}, {1, 0, 0}, c.t_far), c.blocked)
            << c.repetitions << " " << c.t_far;
    }
    EXPECT_TRUE(embree::occluded(s, {0, 5, 1}, {1, 0, 0}, 4.0f));
    EXPECT_FALSE(embree::occluded(s, {0, 5, 1}, {1, 0, 0}, 2.5f));
}

TEST(EmbreeOffsetRayOrigin, MovesByFloatStepsTowardsTheLeavingSide) {
    const Vec3 near_zero = embree::offset_ray_origin({0, 0, 0}, {0.6f, 0, 0.8f}, {0, 0, 1});
    EXPECT_EQ(near_zero.x, 0.6f * std::ldexp(1.0f, -16));
    EXPECT_EQ(near_zero.z, 0.8f * std::ldexp(1.0f, -16));
    const Vec3 far = embree::offset_ray_origin({100, -100, 100}, {0, 0, 1}, {0, 0, 1});
    EXPECT_EQ(far.x, 100.0f);
    EXPECT_EQ(far.y, -100.0f);
    float up = 100.0f;
    for (int i = 0; i < 256; ++i) up = std::nextafter(up, 1e30f);
    EXPECT_EQ(far.z, up);
    // A normal facing away from the direction is flipped; negative coordinates move the same way.
    const Vec3 below = embree::offset_ray_origin({0, 0, -100}, {0, 0, 1}, {0, 0, -1});
    float down = -100.0f;
    for (int i = 0; i < 256; ++i) down = std::nextafter(down, -1e30f);
    EXPECT_EQ(below.z, down);
}

TEST(EmbreeMediumChoice, PicksMediaInProportionToTheirExtinction) {
    EmbreeSceneManager s;
    s.media().media = {medium(1, false), medium(1, false)};
    s.media().media[1].leaf_area_density = 3.0f;  // extinctions 0.5 and 1.5
    embree::ActiveMediumList list;
    list.count = 2;
    list.medium[0] = 0;
    list.medium[1] = 1;
    EXPECT_EQ(embree::choose_interacting_medium(list, s, {0, 0, 1}, 0.2f), 0);
    EXPECT_EQ(embree::choose_interacting_medium(list, s, {0, 0, 1}, 0.3f), 1);
    EXPECT_EQ(embree::choose_interacting_medium(list, s, {0, 0, 1}, 1.5f), 1);
    list.count = 0;
    EXPECT_EQ(embree::choose_interacting_medium(list, s, {0, 0, 1}, 0.5f), -1);
}

// A medium made homogeneous after the build switches the query to the
// crossing collector at once: Embree runs an argument filter for every
// geometry when the query asks for it, whatever flags the build chose.
TEST(EmbreeContainingMedia, HomogeneousMediumDeclaredAfterTheBuildIsCollectedAtOnce) {
    EmbreeSceneManager s;
    nested(s, 1, 1, false);
    EXPECT_EQ(embree::query_containing_media(s, {0, 0, 0}, {0, 0, 1}, 1e-4f).count, 1);
    s.media().media[0] = medium(1, true);
    EXPECT_FALSE(s.filters_enabled());
    EXPECT_EQ(media_of(embree::query_containing_media(s, {0, 0, 0}, {0, 0, 1}, 1e-4f)), (std::set<std::int32_t>{0}));
    build(s);
    EXPECT_TRUE(s.filters_enabled());
    EXPECT_EQ(media_of(embree::query_containing_media(s, {0, 0, 0}, {0, 0, 1}, 1e-4f)), (std::set<std::int32_t>{0}));
}

// Hulls stacked on shared faces: a ray crossing a shared face leaves one
// region and enters the other at the same point, where a closest-hit query
// reports only one of the two coincident faces.
TEST(CoincidentMediumBoundaries, ContainingMediaSeesBothSidesOfASharedFace) {
    EmbreeSceneManager s;
    stack(s, {1.0f, 2.0f, 3.0f});
    struct Case {
        Vec3 point, direction;
        std::set<std::int32_t> media;
    };
    const Vec3 up{0, 0, 1}, down{0, 0, -1}, slant = physics::normalize(Vec3{0.2f, 0.1f, 1.0f});
    const Case cases[] = {
        {{0.1f, 0.2f, 0.5f}, up, {0}},   {{-0.3f, -0.2f, 0.5f}, slant, {0}}, {{0.1f, 0.2f, 1.5f}, down, {1}},
        {{0.1f, 0.2f, 2.5f}, up, {1}},   {{0.1f, 0.2f, 3.5f}, down, {2}},  {{0.1f, 0.2f, -2.0f}, up, {}},
        {{0.1f, 0.2f, 6.0f}, down, {}},  {{0.1f, 0.2f, 3.5f}, -slant, {2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(media_of(embree::query_containing_media(s, c.point, c.direction, 1e-4f)), c.media)
            << c.point.z << " " << c.direction.z;
    }
}

TEST(CoincidentMediumBoundaries, OpticalDepthThroughStackedLayersIsTheSumOfTheLayers) {
    // Beer's law: the optical depth along a ray is the sum over the regions
    // of sigma(d) times the path length inside each.
    const std::vector<float> densities{1.0f, 2.0f, 3.0f};
    EmbreeSceneManager s;
    stack(s, densities);
    const embree::EmbreeMediaTracer tracer{{&s}};
    transport::BackwardPathScene k;
    transport::MediaPathScene m;
    m.media = transport::view_of(s.media().media);
    m.material_medium = transport::view_of(s.media().material_medium_ids);
    struct Case {
        Vec3 origin, direction;
        float length[3];  // vertical extent of the path inside each cube
    };
    const Vec3 slant = physics::normalize(Vec3{0.2f, 0.1f, 1.0f});
    const Case cases[] = {
        {{0.1f, 0.2f, -3.0f}, {0, 0, 1}, {2, 2, 2}},      // through all three from below
        {{0.1f, 0.2f, 8.0f}, {0, 0, -1}, {2, 2, 2}},      // and from above
        {{-0.6f, -0.4f, -1.5f}, slant, {2, 2, 2}},        // obliquely
        {{0.1f, 0.2f, 0.25f}, {0, 0, 1}, {0.75f, 2, 2}},  // from inside the lowest
        {{0.1f, 0.2f, 2.5f}, {0, 0, -1}, {2, 1.5f, 0}},   // from inside the middle, downwards
    };
    for (const Case& c : cases) {
        physics::ActiveMediumList active;
        ASSERT_EQ(tracer.containing_media(c.origin, c.direction, 0.0f, active), 0u);
        const transport::OpticalDepthResult walk =
            transport::integrate_optical_depth(k, m, tracer, c.origin, c.direction, active, nullptr, -1);
        ASSERT_EQ(walk.failure, 0u);
        ASSERT_FALSE(walk.blocked) << c.origin.z;
        double expected = 0.0;
        for (int i = 0; i < 3; ++i) {
            expected += physics::projection_lookup(s.media().media[i], c.direction.z) * c.length[i] /
                        std::fabs(c.direction.z);
        }
        EXPECT_NEAR(walk.tau, expected, 1e-3 * expected) << c.origin.z << " " << c.direction.z;
    }
}
