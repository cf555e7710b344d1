// The microwave rays' walk through a repetitive scene's walls
// (core/transport/microwave_tile_trace.h) over a small analytic scene of
// axis-aligned rectangles: where the walk hands back what it meets (on the
// ray's own line, at the length travelled), and how it treats a medium hull's
// faces that lie on the walls or on one another.
#include <gtest/gtest.h>

#include <vector>

#include "core/transport/microwave_tile_trace.h"

namespace {

using vorn::physics::Vec3;
using vorn::transport::MicrowaveFaceSet;
using vorn::transport::MicrowavePathHit;

float component(Vec3 v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

// A rectangle in the plane `axis` = at, spanning [lo, hi] along the other
// two axes (in order); surface >= 1 marks a medium's hull face.
struct Rect {
    int axis;
    float at;
    float lo[2], hi[2];
    int surface;
};

// The scene as built: the tile's rectangles (no wrapped copies are needed:
// nothing crosses a wall).
struct Scene {
    std::vector<Rect> rects;

    bool microwave_scene_hit(Vec3 o, Vec3 d, float t_near, float t_far, bool count, MicrowavePathHit& hit,
                             float& t, MicrowaveFaceSet& faces) const {
        bool met = false;
        for (std::size_t i = 0; i < rects.size(); ++i) {
            const Rect& r = rects[i];
            const float dc = component(d, r.axis);
            if (dc == 0.0f) continue;
            const float s = (r.at - component(o, r.axis)) / dc;
            if (!(s >= t_near && s <= t_far) || (!count && met && s >= t)) continue;
            const Vec3 p = o + d * s;
            bool inside = true;
            for (int k = 0, a = 0; a < 3; ++a) {
                if (a == r.axis) continue;
                inside = inside && component(p, a) >= r.lo[k] && component(p, a) <= r.hi[k];
                ++k;
            }
            if (!inside) continue;
            if (count) {
                // A face met twice (on a shared edge) is one face.
                if (r.surface >= 1) vorn::transport::microwave_faces_add(faces, static_cast<int>(i), 0, static_cast<int>(i), r.surface, s);
                continue;
            }
            met = true;
            t = s;
            hit.position = p;
            hit.normal = {r.axis == 0 ? 1.0f : 0.0f, r.axis == 1 ? 1.0f : 0.0f, r.axis == 2 ? 1.0f : 0.0f};
            hit.surface = r.surface;
            hit.other = -1;
        }
        return met && !count;
    }
    bool microwave_hull_face(const MicrowavePathHit& hit) const { return hit.surface >= 1; }
};

// A soil (surface 0) filling the 1 m tile at z = 0 under a hull box (surface
// 1) spanning x in [x0, 1], y in [0, 1], z in [0, 2].
Scene soil_under_hull(float x0) {
    Scene s;
    s.rects.push_back({2, 0.0f, {0, 0}, {1, 1}, 0});
    s.rects.push_back({2, 2.0f, {x0, 0}, {1, 1}, 1});
    for (const float x : {x0, 1.0f}) s.rects.push_back({0, x, {0, 0}, {1, 2}, 1});
    for (const float y : {0.0f, 1.0f}) s.rects.push_back({1, y, {x0, 0}, {1, 2}, 1});
    return s;
}

bool trace(const Scene& s, Vec3 o, Vec3 d, int repetitions, MicrowavePathHit& hit, float& distance) {
    return vorn::transport::microwave_tile_trace(s, o, d, repetitions, 1.0f, 1.0f, 2.0f, hit, distance);
}

TEST(MicrowaveTileTrace, ASlantRayMeetsTheCanopyOfTheTileItsLineCrossesOnItsOwnLine) {
    // From far outside, down at 45 degrees along x, over the tile beside
    // the one the scene holds: the hull's top,
    // then from inside it the soil, never the hull faces on the walls (the
    // medium fills every tile), each on the ray's line and at the length
    // travelled along it.
    const Scene s = soil_under_hull(0.0f);
    const float r = 0.70710678f;
    const Vec3 d{r, 0.0f, -r};
    const Vec3 o{-6.7f, 0.3f, 10.0f};
    MicrowavePathHit hit;
    float distance = 0.0f;
    ASSERT_TRUE(trace(s, o, d, 1000, hit, distance));
    EXPECT_EQ(hit.surface, 1);
    EXPECT_NEAR(hit.position.x, 1.3f, 1e-4f);
    EXPECT_NEAR(hit.position.z, 2.0f, 1e-5f);
    EXPECT_NEAR(distance, 8.0f / r, 1e-4f);
    const Vec3 inside = hit.position + d * 1e-3f;
    ASSERT_TRUE(trace(s, inside, d, 1000, hit, distance));
    EXPECT_EQ(hit.surface, 0);
    EXPECT_NEAR(hit.position.x, 3.3f, 1e-4f);
    EXPECT_NEAR(hit.position.y, 0.3f, 1e-6f);
    EXPECT_EQ(hit.position.z, 0.0f);
    EXPECT_NEAR(distance, (2.0f - 1e-3f * r) / r, 1e-4f);
    // Without repetitions the same ray passes beside the tile.
    EXPECT_FALSE(trace(s, o, d, 0, hit, distance));
}

TEST(MicrowaveTileTrace, HullFacesOnTheWallsAreMetOnlyWhereTheMediumEnds) {
    // Inside a hull that fills the tile, along x: the faces on the walls pair
    // up and are passed; after the last crossing the ray meets the face it
    // leaves the tile through, three tiles on.
    MicrowavePathHit hit;
    float distance = 0.0f;
    ASSERT_TRUE(trace(soil_under_hull(0.0f), {0.5f, 0.5f, 1.0f}, {1.0f, 0.0f, 0.0f}, 3, hit, distance));
    EXPECT_EQ(hit.surface, 1);
    EXPECT_NEAR(hit.position.x, 4.0f, 1e-5f);
    EXPECT_NEAR(distance, 3.5f, 1e-5f);
    // A hull over the tile's half x >= 0.5 ends at the wall x = 1: its face
    // there is met, and past it the next tile's hull begins at x = 1.5.
    const Scene half = soil_under_hull(0.5f);
    ASSERT_TRUE(trace(half, {0.7f, 0.5f, 1.0f}, {1.0f, 0.0f, 0.0f}, 1000, hit, distance));
    EXPECT_EQ(hit.surface, 1);
    EXPECT_NEAR(hit.position.x, 1.0f, 1e-6f);
    EXPECT_NEAR(distance, 0.3f, 1e-6f);
    ASSERT_TRUE(trace(half, {1.001f, 0.5f, 1.0f}, {1.0f, 0.0f, 0.0f}, 1000, hit, distance));
    EXPECT_NEAR(hit.position.x, 1.5f, 1e-5f);
    EXPECT_NEAR(distance, 0.499f, 1e-5f);
    // Going the other way from the gap, it meets the face on the wall where
    // the hull of the tile behind begins.
    ASSERT_TRUE(trace(half, {0.4f, 0.5f, 1.0f}, {-1.0f, 0.0f, 0.0f}, 1000, hit, distance));
    EXPECT_NEAR(hit.position.x, 0.0f, 1e-6f);
    EXPECT_NEAR(distance, 0.4f, 1e-6f);
}

TEST(MicrowaveTileTrace, HullsSharingAFacePassItWhenOneMediumFillsBoth) {
    // Two hull boxes side by side, x in [0.2, 0.5] and [0.5, 0.8], their
    // faces at x = 0.5 on one another: of one medium, the ray inside goes
    // through to the far face; of two media, it meets the shared face as
    // the place where one ends and the other begins.
    for (const int second : {1, 2}) {
        Scene s;
        const float walls[2][2] = {{0.2f, 0.5f}, {0.5f, 0.8f}};
        for (int b = 0; b < 2; ++b) {
            const int medium = b == 0 ? 1 : second;
            for (const float x : walls[b]) s.rects.push_back({0, x, {0.2f, 0.5f}, {0.8f, 1.5f}, medium});
            for (const float y : {0.2f, 0.8f}) s.rects.push_back({1, y, {walls[b][0], 0.5f}, {walls[b][1], 1.5f}, medium});
            for (const float z : {0.5f, 1.5f}) s.rects.push_back({2, z, {walls[b][0], 0.2f}, {walls[b][1], 0.8f}, medium});
        }
        MicrowavePathHit hit;
        float distance = 0.0f;
        for (const int repetitions : {0, 1000}) {
            ASSERT_TRUE(trace(s, {0.3f, 0.5f, 1.0f}, {1.0f, 0.0f, 0.0f}, repetitions, hit, distance));
            if (second == 1) {
                EXPECT_EQ(hit.surface, 1);
                EXPECT_EQ(hit.other, -1);
                EXPECT_NEAR(hit.position.x, 0.8f, 1e-6f);
            } else {
                EXPECT_EQ(hit.surface + hit.other, 3);
                EXPECT_NEAR(hit.position.x, 0.5f, 1e-6f);
            }
        }
    }
}

}  // namespace
