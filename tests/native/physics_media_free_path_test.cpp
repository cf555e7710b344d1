// Free paths through overlapping media: Beer's law with the summed extinction
// and the choice of the owning medium in proportion to its extinction; the
// classification of what a ray meets next (surface, medium boundary, cell
// wall, collision, escape); the periodic cell walls; and the upkeep of the
// list of regions that contain a path's point.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/physics/active_medium_list.h"
#include "core/physics/medium_free_path.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/turbid_event.h"
#include "core/physics/turbid_medium.h"
#include "tests/native/test_support.h"

using namespace vorn::physics;

namespace {

// Fraction p of n trials, tested against its expectation within 5 standard errors.
void expect_fraction(long hits, long n, double expected, const char* what) {
    const double se = std::sqrt(expected * (1.0 - expected) / n);
    EXPECT_NEAR(double(hits) / n, expected, 5.0 * se + 1e-9) << what;
}

}  // namespace

TEST(MediumFreePath, OverlappingMediaFollowBeersLawWithTheSummedExtinction) {
    const float sigma[] = {0.3f, 0.0f, 1.2f, 0.5f};
    const double total = 2.0;
    const long draws = 400000;
    Pcg32 rng;
    rng.seed(2024u, 1u);
    std::vector<long> beyond = {0, 0, 0, 0};
    const double lengths[] = {0.1, 0.5, 1.0, 2.5};
    std::vector<long> chosen(4, 0);
    double sum = 0.0;
    for (long i = 0; i < draws; ++i) {
        const float u = rng.next_float(), v = rng.next_float();
        const MediumFreePath path = sample_medium_free_path(sigma, 4, u, v);
        ASSERT_FLOAT_EQ(path.sigma_total, 2.0f);
        ASSERT_GE(path.position, 0);
        ++chosen[path.position];
        sum += path.distance;
        for (int k = 0; k < 4; ++k) beyond[k] += path.distance > lengths[k];
    }
    // Transmittance over a length L is exp(-sigma L); the mean free path 1 / sigma.
    for (int k = 0; k < 4; ++k) expect_fraction(beyond[k], draws, std::exp(-total * lengths[k]), "transmittance");
    EXPECT_NEAR(sum / draws, 1.0 / total, 5.0 * (1.0 / total) / std::sqrt(double(draws)));
    // Medium k owns the collision with probability sigma_k / sum.
    EXPECT_EQ(chosen[1], 0);
    const auto fit = vorn::test::chi_square({chosen[0], chosen[2], chosen[3]}, {0.15, 0.6, 0.25}, draws);
    EXPECT_LT(fit.statistic, fit.bound);
}

TEST(MediumFreePath, DegenerateNumbersAndListsStayBounded) {
    const float sigma[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    // A drawn 1.0 gives a long but finite path, -ln(1e-7) / sigma.
    EXPECT_NEAR(sample_medium_free_path(sigma, 2, 1.0f, 0.0f).distance, 16.118f / 2.0f, 1e-3f);
    EXPECT_TRUE(std::isfinite(homogeneous_free_path(2.0f, 1.0f)));
    EXPECT_EQ(homogeneous_free_path(0.0f, 0.5f), 1e30f);
    // u = 1 picks like the largest number below 1; a remainder left by
    // rounding falls to the last position.
    EXPECT_EQ(select_interacting_medium(sigma, 3, 3.0f, 1.0f), select_interacting_medium(sigma, 3, 3.0f, kBelowOne));
    EXPECT_EQ(select_interacting_medium(sigma, 3, 3.5f, 0.999f), 2);
    EXPECT_EQ(select_interacting_medium(sigma, 0, 3.0f, 0.5f), -1);
    EXPECT_EQ(select_interacting_medium(sigma, 3, 0.0f, 0.5f), -1);
    struct Case {
        int n;
        const float* sigma;
    };
    const float zero[2] = {0.0f, 0.0f};
    for (const Case c : std::vector<Case>{{9, sigma}, {0, sigma}, {2, zero}}) {
        const MediumFreePath none = sample_medium_free_path(c.sigma, c.n, 0.5f, 0.5f);
        EXPECT_EQ(none.distance, kLargestFloat);
        EXPECT_EQ(none.position, -1);
    }
}

TEST(MediumFreePath, MediumRecordsGiveTheSameFreePathAsTheirExtinctions) {
    OpticalTurbidMedium records[2] = {};
    records[0].medium_kind = kMediumHomogeneous;
    records[0].extinction_majorant = 0.5f;
    records[1].medium_kind = kMediumHomogeneous;
    records[1].extinction_majorant = 1.5f;
    const int32_t ids[9] = {1, 0, 1, 0, 1, 0, 1, 0, 1};
    const float d[3] = {0.0f, 0.0f, -1.0f};
    const float sigma[3] = {1.5f, 0.5f, 1.5f};
    const CombinedFreePath r = sample_combined_free_path(records, ids, 3, d, 0.3f, 0.4f);
    const MediumFreePath p = sample_medium_free_path(sigma, 3, 0.3f, 0.4f);
    EXPECT_EQ(r.distance, p.distance);
    EXPECT_EQ(r.sigma_total, 3.5f);
    EXPECT_EQ(r.selected_slot, p.position);
    EXPECT_EQ(r.medium_id, ids[p.position]);
    // More media than a point can lie in: no collision (and no read past the eight extinctions).
    const CombinedFreePath nine = sample_combined_free_path(records, ids, 9, d, 0.3f, 0.4f);
    EXPECT_EQ(nine.distance, kLargestFloat);
    EXPECT_EQ(nine.selected_slot, -1);
    EXPECT_EQ(nine.medium_id, -1);
}

TEST(MediumFreePath, HomogeneousFreePathAndHeroBandAreUnbiased) {
    const long draws = 200000;
    Pcg32 rng;
    rng.seed(5u, 6u);
    long beyond = 0;
    std::vector<long> bands(5, 0);
    for (long i = 0; i < draws; ++i) {
        beyond += homogeneous_free_path(0.8f, rng.next_float()) > 1.5f;
        ++bands[choose_hero_band(rng.next_float(), 5)];
    }
    expect_fraction(beyond, draws, std::exp(-0.8 * 1.5), "homogeneous transmittance");
    const auto fit = vorn::test::chi_square(bands, {0.2, 0.2, 0.2, 0.2, 0.2}, draws);
    EXPECT_LT(fit.statistic, fit.bound);
    EXPECT_EQ(choose_hero_band(1.0f, 5), 4);
}

TEST(MediumFreePath, ValidFreePathsEndInsideTheSegment) {
    struct Case {
        float path, limit;
        bool valid;
    };
    for (const Case c : std::vector<Case>{{0.5f, 1.0f, true},
                                          {0.0f, 1.0f, true},
                                          {1.0f, 1.0f, false},
                                          {-0.1f, 1.0f, false},
                                          {NAN, 1.0f, false},
                                          {INFINITY, 1e16f, false},
                                          {0.5f, INFINITY, false}}) {
        EXPECT_EQ(is_valid_free_path(c.path, c.limit), c.valid) << c.path << " " << c.limit;
    }
}

TEST(PeriodicWall, NearestWallAheadOfTheRay) {
    struct Case {
        Vec3 o, d;
        float sx, sy;
        int axis;
        float distance;
    };
    const Vec3 diag = normalize(Vec3{1.0f, 1.0f, 0.0f});
    for (const Case c : std::vector<Case>{
             {{9, 3, 1}, {1, 0, 0}, 10, 6, 0, 1.0f},
             {{5, 5.5f, 1}, {0, 1, 0}, 10, 6, 1, 0.5f},
             {{1, 1, 1}, {-1, 0, 0}, 10, 6, 0, 1.0f},
             {{9, 5, 0}, diag, 10, 6, 0, std::sqrt(2.0f)},  // x wall first on a tie
             {{1, 1, 1}, {0, 0, 1}, 10, 6, -1, kNoWallDistance},
             {{5, 3, 1}, {1, 0, 0}, 0, 6, -1, kNoWallDistance},  // no periods, no walls
             {{10, 3, 1}, {-1, 0, 0}, 10, 6, 0, 10.0f},           // on a wall: the far one
         }) {
        const PeriodicWall w = periodic_wall_distance(c.o, c.d, c.sx, c.sy);
        EXPECT_EQ(w.axis, c.axis);
        EXPECT_NEAR(w.distance, c.distance, 1e-4f);
    }
    // Wrapping re-enters through the opposite wall.
    const Vec3 p = wrap_at_periodic_wall({9, 3, 1}, {1, 0, 0}, {1.0f, 0}, 10, 6);
    EXPECT_FLOAT_EQ(p.x, 0.0f);
    EXPECT_FLOAT_EQ(p.y, 3.0f);
}

TEST(TurbidEvent, SurfacesWallsAndEscapesWithoutMedia) {
    const PeriodicWall wall{1.0f, 0};
    const PeriodicWall none{kNoWallDistance, -1};
    struct Case {
        bool hit;
        float hit_t;
        bool boundary;
        PeriodicWall wall;
        bool crossings_left;
        uint8_t kind;
        float distance;
    };
    for (const Case c : std::vector<Case>{
             {false, 0, false, none, true, kTurbidEscape, kEscapeDistance},
             {false, 0, false, wall, true, kTurbidPeriodicWall, 1.0f},
             {false, 0, false, wall, false, kTurbidEscape, kEscapeDistance},  // no crossings left
             {true, 0.5f, false, wall, true, kTurbidOpaqueSurface, 0.5f},
             {true, 0.5f, true, wall, true, kTurbidMediumBoundary, 0.5f},
             {true, 1.2f, false, wall, true, kTurbidPeriodicWall, 1.0f},
             {true, 1.2f, false, wall, false, kTurbidOpaqueSurface, 1.2f},
             // A hull just short of the wall is the wall; an opaque surface is not.
             {true, 0.9997f, true, wall, true, kTurbidPeriodicWall, 1.0f},
             {true, 0.9997f, false, wall, true, kTurbidOpaqueSurface, 0.9997f},
             {true, 1.0003f, false, wall, true, kTurbidPeriodicWall, 1.0f},
             {true, 0.999f, true, wall, true, kTurbidMediumBoundary, 0.999f},
         }) {
        Pcg32 rng;
        rng.seed(1u, 1u);
        const Pcg32 before = rng;
        const TurbidEventChoice e =
            classify_turbid_event(nullptr, 0, c.hit, c.hit_t, c.boundary, c.wall, c.crossings_left, rng);
        EXPECT_EQ(e.kind, c.kind) << c.hit_t << " " << c.boundary;
        EXPECT_FLOAT_EQ(e.distance, c.distance);
        EXPECT_EQ(e.position, -1);
        EXPECT_EQ(rng.state, before.state);  // outside media nothing is drawn
    }
}

TEST(TurbidEvent, CollisionsInsideMediaFollowBeersLawUpToTheNextSurface) {
    const float sigma[] = {0.4f, 1.1f};
    const long draws = 200000;
    struct Case {
        bool hit;
        float hit_t;
        PeriodicWall wall;
        double limit;
    };
    for (const Case c : std::vector<Case>{{true, 0.8f, {kNoWallDistance, -1}, 0.8},
                                          {true, 2.0f, {0.6f, 1}, 0.6},
                                          {false, 0.0f, {kNoWallDistance, -1}, 1e16}}) {
        Pcg32 rng;
        rng.seed(3u, 3u);
        long collisions = 0;
        std::vector<long> owner(2, 0);
        for (long i = 0; i < draws; ++i) {
            const Pcg32 before = rng;
            const TurbidEventChoice e = classify_turbid_event(sigma, 2, c.hit, c.hit_t, false, c.wall, true, rng);
            Pcg32 expected_state = before;
            expected_state.next_u32();
            if (e.kind == kTurbidCollision) {
                ASSERT_LT(e.distance, c.limit);
                ++collisions;
                ++owner[e.position];
                expected_state.next_u32();  // the second number picks the medium
            } else {
                ASSERT_EQ(e.distance, static_cast<float>(c.limit));
            }
            ASSERT_EQ(rng.state, expected_state.state);
        }
        expect_fraction(collisions, draws, 1.0 - std::exp(-1.5 * std::fmin(c.limit, 1e3)), "collision probability");
        expect_fraction(owner[0], collisions, 0.4 / 1.5, "owning medium");
    }
}

TEST(ActiveMediumList, BoundaryCrossingsToggleRegionsUpToEight) {
    ActiveMediumList list;
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(toggle_active_medium(list, 100 + k, k));
    EXPECT_EQ(list.count, 8);
    // A ninth region does not fit and leaves the list as it was.
    const ActiveMediumList full = list;
    const MediumToggle rejected = toggle_medium_region(list, 200, 42, 3.0f);
    EXPECT_EQ(rejected.action, kMediumRejected);
    EXPECT_EQ(rejected.slot, -1);
    EXPECT_FALSE(toggle_active_medium(list, 200, 42));
    EXPECT_EQ(list.count, 8);
    EXPECT_EQ(list.instance[7], full.instance[7]);
    // Leaving a region moves the later ones down, keeping their order and values.
    list.value[5] = 2.5f;
    const MediumToggle left = toggle_medium_region(list, 102, 2);
    EXPECT_EQ(left.action, kMediumLeft);
    EXPECT_EQ(left.slot, 2);
    EXPECT_EQ(list.count, 7);
    const int expected_keys[] = {0, 1, 3, 4, 5, 6, 7};
    for (int j = 0; j < 7; ++j) {
        EXPECT_EQ(list.instance[j], expected_keys[j]);
        EXPECT_EQ(list.medium[j], 100 + expected_keys[j]);
    }
    EXPECT_EQ(list.value[4], 2.5f);
    // The key decides, not the medium: a second instance of one medium is its own region.
    const MediumToggle entered = toggle_medium_region(list, 100, 9, 0.25f);
    EXPECT_EQ(entered.action, kMediumEntered);
    EXPECT_EQ(entered.slot, 7);
    EXPECT_EQ(list.value[7], 0.25f);
    EXPECT_EQ(find_active_medium(list, 9), 7);
    EXPECT_EQ(find_active_medium(list, 2), -1);
}

TEST(ActiveMediumList, LengthsGoToTheCameraRegionsThePathIsIn) {
    ActiveMediumList camera, active;
    append_active_medium(camera, 0, 1);
    append_active_medium(camera, 0, 2);
    append_active_medium(active, 0, 2);
    add_length_in_active_regions(camera, active, 0.75f);
    EXPECT_EQ(camera.value[0], 0.0f);
    EXPECT_EQ(camera.value[1], 0.75f);
}
