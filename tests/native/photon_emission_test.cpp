// Photons from the sun and the sky: the power they carry through the launch
// surface, where they enter a periodic tile, and how sources are chosen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/capabilities/photon_runs.h"
#include "core/physics/photon_emission.h"
#include "core/physics/periodic_cell.h"
#include "tests/native/test_support.h"

using namespace vorn::physics;

namespace {

constexpr double kPiD = 3.14159265358979323846;

Vec3 sun_at(double zenith_deg, double azimuth_deg) {
    const double t = zenith_deg * kPiD / 180.0, p = azimuth_deg * kPiD / 180.0;
    return {static_cast<float>(std::sin(t) * std::cos(p)), static_cast<float>(std::sin(t) * std::sin(p)),
            static_cast<float>(std::cos(t))};
}

// A periodic tile W x H with the measurement plane at P; band b of the sun at
// table[b], of the plain sky (when set) at table[2 + b].
struct Tile {
    std::vector<float> table{2.0f, 0.5f, 0.25f, 1.5f};
    PhotonSources s;
    Tile(float w, float h, Vec3 sun, bool sky) {
        s.sun_direction = sun;
        s.sun_offset = 0;
        s.sky_offset = sky ? 2 : -1;
        s.spectral = table.data();
        s.spectral_count = static_cast<std::int64_t>(table.size());
        s.repetitions = 4;
        s.cell_x = w;
        s.cell_y = h;
        s.measurement_plane = 2.0f;
    }
};

struct Totals {
    double sun[2] = {0, 0}, sky[2] = {0, 0};
    long sun_count = 0, sky_count = 0, empty = 0;
};

Totals launch_all(const PhotonSources& s, long n, double area, float prob_sun,
                  const std::function<void(const PhotonLaunch&)>& each = {}) {
    Totals t;
    double w[2];
    for (long i = 0; i < n; ++i) {
        Pcg32 rng;
        PhotonLaunch p;
        if (!emit_photon(s, static_cast<std::uint64_t>(i), area / static_cast<double>(n), prob_sun, 2, rng, p, w)) {
            ++t.empty;
            continue;
        }
        double* acc = p.from_sun ? t.sun : t.sky;
        (p.from_sun ? t.sun_count : t.sky_count) += 1;
        for (int b = 0; b < 2; ++b) acc[b] += w[b] * p.weight_factor;
        if (each) each(p);
    }
    return t;
}

// A photon that leaves the tile through a wall before reaching the plane
// must come back through the opposite wall, not be sent a tile further.
bool first_wall_wraps_into_tile(Vec3 o, Vec3 d, float plane, float w, float h) {
    const float t_plane = (o.z - plane) / -d.z;
    Vec3 wrapped;
    float t_wall = 0.0f;
    if (!periodic_wall_crossing(o, d, w, h, wrapped, t_wall) || t_wall >= t_plane) return true;
    const float m = 1e-3f;
    return wrapped.x >= -m && wrapped.x <= w + m && wrapped.y >= -m && wrapped.y <= h + m;
}

// Chi-square of counts against equal expectation.
double chi_square(const std::vector<long>& counts, long total) {
    const double e = static_cast<double>(total) / static_cast<double>(counts.size());
    double x = 0.0;
    for (long c : counts) x += (c - e) * (c - e) / e;
    return x;
}

// The photon's ray meets the box (photons start outside it).
bool enters_box(const PhotonLaunch& p, Vec3 box_lo, Vec3 box_hi) {
    double t0 = 0.0, t1 = 1e30;
    const float o[3] = {p.origin.x, p.origin.y, p.origin.z}, d[3] = {p.direction.x, p.direction.y, p.direction.z};
    const float lo[3] = {box_lo.x, box_lo.y, box_lo.z}, hi[3] = {box_hi.x, box_hi.y, box_hi.z};
    for (int k = 0; k < 3; ++k) {
        if (std::fabs(d[k]) < 1e-12f) {
            if (o[k] < lo[k] || o[k] > hi[k]) return false;
            continue;
        }
        double a = (lo[k] - o[k]) / d[k], b = (hi[k] - o[k]) / d[k];
        if (a > b) std::swap(a, b);
        t0 = std::max(t0, a);
        t1 = std::min(t1, b);
    }
    return t0 <= t1 + 1e-5 * (1.0 + t1);
}

}  // namespace

TEST(PhotonEmission, SunPhotonsCarryTheIrradianceThroughThePlaneOfTheTile) {
    const Vec3 sun = sun_at(30.0, 40.0);
    Tile tile(10.0f, 6.0f, sun, false);
    const long n = 20000;
    const Totals t = launch_all(tile.s, n, 60.0, 1.0f);
    EXPECT_EQ(t.empty, 0);
    EXPECT_EQ(t.sky_count, 0);
    // E mu_s W H, to rounding.
    EXPECT_NEAR(t.sun[0], 2.0 * sun.z * 60.0, 1e-6 * t.sun[0]);
    EXPECT_NEAR(t.sun[1], 0.5 * sun.z * 60.0, 1e-6 * t.sun[1]);
}

TEST(PhotonEmission, PhotonsStartInTheTileAndCrossThePlaneUniformlyOverIt) {
    // A small tile and a low sun: most photons meet a wall before the plane.
    const float w = 0.5f, h = 0.3f;
    for (Vec3 sun : {sun_at(60.0, 30.0), sun_at(60.0, 210.0), sun_at(45.0, 100.0)}) {
        Tile tile(w, h, sun, false);
        const int bins = 6;
        std::vector<long> counts(bins * bins, 0);
        long n = 0, outside = 0, lost = 0;
        launch_all(tile.s, 18000, w * h, 1.0f, [&](const PhotonLaunch& p) {
            ++n;
            if (!(p.origin.x >= 0.0f && p.origin.x < w && p.origin.y >= 0.0f && p.origin.y < h)) ++outside;
            EXPECT_NEAR(p.origin.z, 2.1f, 1e-3f);  // 0.1 above the plane
            if (!first_wall_wraps_into_tile(p.origin, p.direction, 2.0f, w, h)) ++lost;
            // The plane crossing, moved by whole tiles into the tile.
            const Vec3 at = p.origin + p.direction * ((p.origin.z - 2.0f) / -p.direction.z);
            const float x = wrap_into_period(at.x, w), y = wrap_into_period(at.y, h);
            const int ix = std::min(bins - 1, std::max(0, static_cast<int>(x / w * bins)));
            const int iy = std::min(bins - 1, std::max(0, static_cast<int>(y / h * bins)));
            ++counts[static_cast<std::size_t>(iy * bins + ix)];
        });
        EXPECT_EQ(outside, 0);
        EXPECT_EQ(lost, 0);
        // 35 degrees of freedom: the 99.9 % point is 66.6.
        EXPECT_LT(chi_square(counts, n), 66.6);
    }
}

TEST(PhotonEmission, SkyPhotonsCarryPiLThroughThePlaneWithCosineWeightedDirections) {
    const Vec3 sun = sun_at(30.0, 0.0);
    Tile tile(4.0f, 5.0f, sun, true);
    const long n = 40000;
    const float prob_sun = 0.3f;
    double sum_cos = 0.0, sum_cos2 = 0.0;
    const Totals t = launch_all(tile.s, n, 20.0, prob_sun, [&](const PhotonLaunch& p) {
        if (p.from_sun) return;
        EXPECT_LT(p.direction.z, 0.0f);
        sum_cos += -p.direction.z;
        sum_cos2 += p.direction.z * p.direction.z;
    });
    // Each source's total is its expectation times a binomial count.
    const double p_sky = 1.0 - prob_sun;
    const double sigma_count = std::sqrt(n * prob_sun * p_sky);
    const double sun_total = 2.0 * sun.z * 20.0, sky_total = kPiD * 0.25 * 20.0;
    EXPECT_NEAR(t.sun[0], sun_total, 4.0 * sigma_count * sun_total / (n * prob_sun));
    EXPECT_NEAR(t.sky[0], sky_total, 4.0 * sigma_count * sky_total / (n * p_sky));
    EXPECT_NEAR(t.sky[1] / t.sky[0], 1.5 / 0.25, 1e-9);
    // A cosine-weighted hemisphere: mean cosine 2/3, standard deviation sqrt(1/18).
    const double m = sum_cos / t.sky_count;
    EXPECT_NEAR(m, 2.0 / 3.0, 4.0 * std::sqrt(1.0 / 18.0 / t.sky_count));
    EXPECT_NEAR(sum_cos2 / t.sky_count, 0.5, 0.01);
}

TEST(PhotonEmission, BoundedSceneSunPhotonsCarryTheIrradianceOverTheProjectedBox) {
    PhotonSources s;
    std::vector<float> table{3.0f};
    const Vec3 sun = sun_at(50.0, 120.0);
    s.sun_direction = sun;
    s.sun_offset = 0;
    s.spectral = table.data();
    s.spectral_count = 1;
    s.box_lo = {-1.0f, 0.0f, 0.0f};
    s.box_hi = {3.0f, 2.0f, 3.0f};
    const double projected = 4.0 * 2.0 * sun.z + 2.0 * 3.0 * std::fabs(sun.x) + 4.0 * 3.0 * std::fabs(sun.y);
    const long n = 5000;
    double total = 0.0;
    long missed = 0;
    for (long i = 0; i < n; ++i) {
        Pcg32 rng;
        PhotonLaunch p;
        double w = 0.0;
        ASSERT_TRUE(emit_photon(s, static_cast<std::uint64_t>(i), 8.0 / n, 1.0f, 1, rng, p, &w));
        total += w * p.weight_factor;
        if (!enters_box(p, s.box_lo, s.box_hi)) ++missed;
    }
    EXPECT_EQ(missed, 0);
    // The footprint is the grid extent here: the photons carry E times the
    // box's projected area.
    EXPECT_NEAR(total, 3.0 * projected, 1e-5 * total);
}

TEST(PhotonEmission, BoundedSceneSkyLightsTheBoxAsTheCameraPathsSeeTheSky) {
    // Box 2 x 1 x 1.5: top 2, sides 2 x (1.5 + 3).
    PhotonSources s;
    std::vector<float> table(1 + kSkyTableValuesPerBand, 1.0f);
    s.sun_direction = {0.0f, 0.0f, 1.0f};
    s.sun_offset = 0;
    s.box_lo = {0.0f, 0.0f, 0.0f};
    s.box_hi = {2.0f, 1.0f, 1.5f};
    s.spectral = table.data();
    s.spectral_count = static_cast<std::int64_t>(table.size());
    const double top = 2.0, sides = 2.0 * (1.5 * 1.0 + 1.5 * 2.0);
    const long n = 40000;
    struct Case {
        bool tabulated;
        double expected;  // in units of pi L
    };
    // The plain sky shines from every direction, as escaping camera paths see
    // it; the tabulated sky is dark below the horizon, which hides half of
    // each side's cosine-weighted hemisphere.
    for (const Case& c : {Case{false, top + sides}, Case{true, top + 0.5 * sides}}) {
        s.sky_offset = c.tabulated ? -1 : 0;
        s.directional_sky_offset = c.tabulated ? 1 : -1;
        double total = 0.0, total2 = 0.0;
        long missed = 0;
        for (long i = 0; i < n; ++i) {
            Pcg32 rng;
            PhotonLaunch p;
            double w = 0.0;
            ASSERT_TRUE(emit_photon(s, static_cast<std::uint64_t>(i), top / n, 0.0f, 1, rng, p, &w));
            ASSERT_FALSE(p.from_sun);
            if (!enters_box(p, s.box_lo, s.box_hi)) ++missed;
            const double e = w * p.weight_factor;
            total += e;
            total2 += e * e;
        }
        EXPECT_EQ(missed, 0);
        const double sigma = std::sqrt(std::max(0.0, total2 - total * total / n));
        EXPECT_NEAR(total, kPiD * c.expected, 4.0 * sigma + 1e-6 * total) << (c.tabulated ? "tabulated" : "plain");
    }
}

TEST(PhotonEmission, SourceChoiceFollowsTheSunHeightAndProbability) {
    struct Case {
        const char* name;
        Vec3 sun;
        bool sky;
        float prob_sun;
        bool any_sun, any_sky;
        double weight_factor_scale;  // of area_per_photon, for the photons emitted
    };
    const std::vector<Case> cases = {
        {"sun near the horizon emits nothing", {1.0f, 0.0f, 0.005f}, true, 0.5f, false, false, 0},
        {"sun below the horizon leaves the sky", {0.0f, 0.6f, -0.8f}, true, 0.5f, false, true, 2.0},
        {"no sky: every photon is a sun photon", sun_at(20, 0), false, 0.1f, true, false, 1.0},
        {"prob_sun 0 without a sky emits nothing", sun_at(20, 0), false, 0.0f, false, false, 0},
        {"prob_sun 0 with a sky: sky only", sun_at(20, 0), true, 0.0f, false, true, 1.0},
        {"prob_sun above 1 is certainty, not a smaller weight", sun_at(20, 0), true, 1.5f, true, false, 1.0},
        {"prob_sun below 0 is never, not a larger weight", sun_at(20, 0), true, -0.5f, false, true, 1.0},
    };
    for (const Case& c : cases) {
        Tile tile(1.0f, 1.0f, c.sun, c.sky);
        bool any_sun = false, any_sky = false;
        double scale = 0.0;
        launch_all(tile.s, 400, 400.0, c.prob_sun, [&](const PhotonLaunch& p) {
            (p.from_sun ? any_sun : any_sky) = true;
            scale = p.weight_factor;
        });
        EXPECT_EQ(any_sun, c.any_sun) << c.name;
        EXPECT_EQ(any_sky, c.any_sky) << c.name;
        if (c.any_sun || c.any_sky) {
            EXPECT_DOUBLE_EQ(scale, c.weight_factor_scale) << c.name;
        }
    }
}

TEST(PhotonEmission, APhotonDependsOnItsIndexAloneAndNeverReadsPastTheTable) {
    Tile tile(3.0f, 2.0f, sun_at(35, 10), true);
    auto emit = [&](const PhotonSources& s, std::uint64_t i, PhotonLaunch& p, double* w, Pcg32& rng) {
        return emit_photon(s, i, 0.01, 0.5f, 2, rng, p, w);
    };
    PhotonLaunch a, b;
    double wa[2], wb[2];
    Pcg32 ra, rb;
    emit(tile.s, 987654321ull, b, wb, rb);  // another photon first changes nothing
    ASSERT_TRUE(emit(tile.s, 12345, a, wa, ra));
    ASSERT_TRUE(emit(tile.s, 12345, b, wb, rb));
    EXPECT_EQ(std::memcmp(&a.origin, &b.origin, sizeof(Vec3)), 0);
    EXPECT_EQ(std::memcmp(&a.direction, &b.direction, sizeof(Vec3)), 0);
    EXPECT_EQ(wa[0], wb[0]);
    EXPECT_EQ(ra.next_u32(), rb.next_u32());

    // Offsets whose bands run past the table give dark sources.
    tile.s.sun_offset = 3;  // band 1 would be entry 4
    tile.s.sky_offset = 3;
    double w[2];
    for (std::uint64_t i = 0; i < 50; ++i) {
        Pcg32 rng;
        PhotonLaunch p;
        ASSERT_TRUE(emit(tile.s, i, p, w, rng));
        EXPECT_EQ(w[1], 0.0);
        EXPECT_GT(w[0], 0.0);
    }
}

TEST(PhotonEmission, ScenesLaunchThroughTheirTileOrTheirBox) {
    vorn::scene::SceneContent c;
    c.spectral_params = {1.0f, 2.0f};
    c.set_emitter(0, {0.0f, 0.0f, 2.0f}, 1);
    c.sky.set_hw_sky(0, 0.0f, 3.0f, 4.0f);
    c.sensor.ortho_width = 8.0f;
    c.sensor.ortho_height = 5.0f;
    c.measurement_plane_height = 1.5f;
    // Without a tile the grid is the sensor's footprint and photons enter the box.
    vorn::PhotonGridExtent e = vorn::photon_grid_extent(c);
    EXPECT_EQ(e.width, 8.0f);
    EXPECT_EQ(e.height, 5.0f);
    PhotonSources s = vorn::photon_sources(c, {-1, -2, 0}, {1, 2, 3});
    EXPECT_FALSE(photon_scene_repetitive(s));
    EXPECT_TRUE(photon_sky_present(s));
    EXPECT_EQ(s.sun_offset, 1);
    EXPECT_EQ(s.parametric_sky_offset, 0);
    EXPECT_FLOAT_EQ(s.parametric_sky_sun.y, 0.6f);  // unit
    EXPECT_EQ(s.spectral_count, 2);
    EXPECT_EQ(s.box_hi.z, 3.0f);
    // A tile set on both axes is the grid, and repeats the scene.
    c.repetition = {3, 4.0f, 6.0f};
    e = vorn::photon_grid_extent(c);
    EXPECT_EQ(e.width, 4.0f);
    EXPECT_EQ(e.height, 6.0f);
    s = vorn::photon_sources(c, {0, 0, 0}, {1, 1, 1});
    EXPECT_TRUE(photon_scene_repetitive(s));
    EXPECT_EQ(s.measurement_plane, 1.5f);

    const std::string kExtent = "irradiance-map scene extent must be at least the minimum normalized float";
    for (vorn::PhotonGridExtent bad : {vorn::PhotonGridExtent{0.0f, 1.0f}, vorn::PhotonGridExtent{1.0f, 1e-39f},
                                       vorn::PhotonGridExtent{INFINITY, 1.0f}, vorn::PhotonGridExtent{1.0f, NAN}}) {
        EXPECT_EQ(vorn::test::message_of<std::invalid_argument>([&] { vorn::check_flux_extent(bad); }), kExtent);
    }
    EXPECT_EQ(vorn::test::message_of([&] { vorn::check_flux_extent({1e-30f, 2.0f}); }), "");
}
