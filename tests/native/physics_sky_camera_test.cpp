// Sky models, box photon launch points, grid cells, camera rays and the
// periodic-cell placements of the backward runs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/physics/box_photons.h"
#include "core/physics/camera.h"
#include "core/physics/sky.h"

using namespace vorn::physics;

namespace {

constexpr double kPiD = 3.14159265358979323846;

Vec3 dir(double theta, double phi_from_minus_y) {
    // Azimuth measured from -y towards +x, as the sky table counts it.
    return {float(std::sin(theta) * std::sin(phi_from_minus_y)), float(-std::sin(theta) * std::cos(phi_from_minus_y)),
            float(std::cos(theta))};
}

double angle_between(Vec3 a, Vec3 b) { return std::acos(std::min(1.0, std::max(-1.0, double(dot(normalize(a), normalize(b)))))); }

CameraModel camera(int type, int w, int h, double fov_degrees) {
    CameraModel c;
    c.type = type;
    c.width = w;
    c.height = h;
    c.fov = float(fov_degrees * kPiD / 180);
    c.ortho_w = 8;
    c.ortho_h = 4;
    return c;
}

// Camera at (1, 2, 10) looking straight down (-z), with its x axis along world x.
void look_down_from(CameraModel& c, Vec3 at) {
    const float m[16] = {1, 0, 0, at.x, 0, 1, 0, at.y, 0, 0, 1, at.z, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) c.xform[i] = m[i];
}

// Camera looking horizontally along +y: camera -z is world +y, camera y is world z.
void look_north_from(CameraModel& c, Vec3 at) {
    const float m[16] = {1, 0, 0, at.x, 0, 0, -1, at.y, 0, 1, 0, at.z, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) c.xform[i] = m[i];
}

}  // namespace

TEST(SkyTable, InterpolatesZenithAndAzimuthAndIsZeroBelowTheHorizon) {
    // Two bands after a 5-value prefix. Band 0 grows linearly with the zenith
    // row, band 1 is lit only in the +x azimuth column (11.25 deg x 8 = 90 deg).
    const int base = 5;
    std::vector<float> values(base + 2 * kSkyTableValuesPerBand, -7.0f);
    for (int r = 0; r < 16; ++r) {
        for (int k = 0; k < 32; ++k) {
            values[base + 32 * r + k] = float(r);
            values[base + 512 + 32 * r + k] = k == 8 ? 100.0f : 0.0f;
        }
    }
    for (double deg : {0.0, 3.0, 30.0, 47.5, 83.9, 86.0, 89.5}) {
        const double theta = deg * kPiD / 180;
        for (double az : {0.0, 1.0, 4.0}) {
            EXPECT_NEAR(sky_table_radiance(values.data(), base, dir(theta, az), 0), deg / 6.0, 1e-3) << deg;
        }
    }
    EXPECT_NEAR(sky_table_radiance(values.data(), base, dir(0.5, kPiD / 2), 1), 100.0f, 1e-3);  // +x
    EXPECT_NEAR(sky_table_radiance(values.data(), base, dir(0.5, 3 * kPiD / 2), 1), 0.0f, 1e-6);  // -x
    EXPECT_NEAR(sky_table_radiance(values.data(), base, dir(0.5, kPiD / 2 + 0.5 * 0.19634954), 1), 50.0f, 0.05);
    // Straight up: row 0 interpolated in azimuth (the azimuth of +z is 0: column 0).
    EXPECT_NEAR(sky_table_radiance(values.data(), base, {0, 0, 1}, 0), 0.0f, 1e-6);
    EXPECT_EQ(sky_table_radiance(values.data(), base, normalize(Vec3{1, 0, -1e-3f}), 0), 0.0f);
    EXPECT_EQ(sky_table_radiance(values.data(), -1, {0, 0, 1}, 0), 0.0f);
    // The azimuth wraps between the last and the first column.
    std::vector<float> wrap(kSkyTableValuesPerBand, 0.0f);
    for (int r = 0; r < 16; ++r) wrap[32 * r + 0] = 32.0f;
    const double between = (31.5 / 32) * 2 * kPiD;
    EXPECT_NEAR(sky_table_radiance(wrap.data(), 0, dir(0.6, between), 0), 16.0f, 0.05);
}

TEST(ParametricSky, IsNormalisedToItsZenithRadiance) {
    const std::vector<std::vector<float>> shapes = {
        {-1.0f, -0.32f, 10.0f, -3.0f, 0.45f, 0, 0, 0, 0},          // clear-sky-like
        {1.1f, -0.8f, 2.0f, -1.5f, 0.15f, 0.2f, -0.5f, 0.1f, 0.05f},  // all terms
        {0, 0, 0, 0, 0, 0, 0, 0, 0},                                // isotropic
    };
    for (const auto& shape : shapes) {
        std::vector<float> p(shape);
        p.push_back(42.0f);  // L
        for (double sun_zenith : {0.0, 0.5, 1.2}) {
            const Vec3 sun = dir(sun_zenith, 2.0);
            EXPECT_NEAR(parametric_sky_radiance(p.data(), 0, sun, {0, 0, 1}, 0), 42.0f, 42.0f * 1e-5f);
            for (double view : {0.2, 0.9, 1.5}) {
                EXPECT_GE(parametric_sky_radiance(p.data(), 0, sun, dir(view, 0.3), 0), 0.0f);
            }
        }
        // Band offsets of ten values; L <= 0 gives no sky.
        std::vector<float> two(20, 0.0f);
        for (int i = 0; i < 9; ++i) two[10 + i] = shape[i];
        two[19] = 3.0f;
        EXPECT_NEAR(parametric_sky_radiance(two.data(), 0, dir(0.4, 0), {0, 0, 1}, 1), 3.0f, 1e-5f);
        EXPECT_EQ(parametric_sky_radiance(two.data(), 0, dir(0.4, 0), {0, 0, 1}, 0), 0.0f);
    }
    // An isotropic shape is uniform.
    std::vector<float> iso(10, 0.0f);
    iso[9] = 5.0f;
    EXPECT_NEAR(parametric_sky_radiance(iso.data(), 0, dir(0.7, 1), dir(1.2, 4), 0), 5.0f, 1e-5f);
}

TEST(BoxPhotons, FacesAreChosenByArea) {
    const Vec3 lo{0, 0, 0}, flat_hi{4, 2, 0}, hi{4, 2, 3};
    for (float u : {0.0f, 0.3f, 0.99f}) {
        const BoxPhoton p = sample_box_surface_photon(lo, flat_hi, u, 0.5f, 0.5f, 0.2f, 0.3f);
        EXPECT_FLOAT_EQ(p.area_ratio, 1.0f);
        EXPECT_FLOAT_EQ(p.position.z, 0.1f);
        EXPECT_LT(p.direction.z, 0.0f);
        const BoxPhoton s = sun_photon_launch_point(lo, hi, {0, 0, -1}, u, 0.25f, 0.75f);
        EXPECT_FLOAT_EQ(s.area_ratio, 1.0f);
        EXPECT_FLOAT_EQ(s.position.z, 3.1f);
    }
    // Faces in proportion to their areas: top 8, x sides 6 each, y sides 12 each.
    const BoxPhoton side = sample_box_surface_photon(lo, hi, 10.0f / 44.0f, 0.5f, 0.5f, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(side.position.x, -0.1f);
    EXPECT_NEAR(side.direction.x, 1.0f, 1e-6f);  // straight inward for u_r = 0
    EXPECT_FLOAT_EQ(sample_box_surface_photon(lo, hi, 0.0f, 0, 0, 0, 0).area_ratio, 44.0f / 8.0f);
    // A slanted sun enters the sides it faces.
    const Vec3 d = normalize(Vec3{-1, 1, -1});
    const BoxPhoton east = sun_photon_launch_point(lo, hi, d, 0.5f, 0.5f, 0.5f);
    EXPECT_FLOAT_EQ(east.position.x, 4.1f);
    const BoxPhoton south = sun_photon_launch_point(lo, hi, d, 0.99f, 0.5f, 0.5f);
    EXPECT_FLOAT_EQ(south.position.y, -0.1f);
}

TEST(GridCellIndex, BoundariesBelongToTheUpperCell) {
    struct Case {
        float a, extent;
        int n, expected;
    };
    const std::vector<Case> cases = {
        {2.0f, 10, 5, 1},  {10.0f, 10, 5, 4}, {10.000005f, 10, 5, 4}, {10.1f, 10, 5, -1}, {0.0f, 10, 5, 0},
        {-1e-6f, 10, 5, 0}, {-0.1f, 10, 5, -1}, {1.999f, 10, 5, 0},     {5.0f, 0, 5, -1},   {5.0f, 10, 0, -1},
        {NAN, 10, 5, -1},  {0.3f, 1, 10, 3},  {0.7f, 1, 10, 7},
    };
    for (const Case& c : cases) EXPECT_EQ(grid_cell_index(c.a, c.extent, c.n), c.expected) << c.a;
}

TEST(CameraRays, PerspectiveCentreAndEdgesFollowTheFieldOfView) {
    CameraModel c = camera(kSensorPerspective, 64, 32, 40);
    look_north_from(c, {1, 2, 3});
    const Vec3 axis{0, 1, 0};
    const CameraRay centre = generate_camera_ray(c, 32, 16, 0.0f, 0.0f);
    ASSERT_TRUE(centre.valid);
    EXPECT_NEAR(angle_between(centre.direction, axis), 0.0, 1e-6);
    EXPECT_EQ(centre.origin.y, 2.0f);
    const double half = 20 * kPiD / 180;
    // Top and bottom edges at half the field of view; v grows with the row.
    const CameraRay bottom_row = generate_camera_ray(c, 32, 31, 0.0f, 1.0f);
    EXPECT_NEAR(angle_between(bottom_row.direction, axis), half, 1e-5);
    EXPECT_GT(bottom_row.direction.z, 0.0f);  // camera +y is world +z here
    // Left and right edges at the wider angle of the aspect ratio.
    const CameraRay right = generate_camera_ray(c, 63, 16, 1.0f, 0.0f);
    EXPECT_NEAR(angle_between(right.direction, axis), std::atan(std::tan(half) * 2.0), 1e-5);
    EXPECT_GT(right.direction.x, 0.0f);
    EXPECT_NEAR(length(right.direction), 1.0f, 1e-6f);
}

TEST(CameraRays, OrthographicRaysAreParallelAndSpanTheFootprint) {
    CameraModel c = camera(kSensorOrthographic, 16, 8, 0);
    look_down_from(c, {1, 2, 10});
    for (int y : {0, 3, 7}) {
        for (int x : {0, 9, 15}) {
            const CameraRay r = generate_camera_ray(c, x, y, 0.5f, 0.5f);
            ASSERT_TRUE(r.valid);
            EXPECT_EQ(r.direction.x, 0.0f);
            EXPECT_EQ(r.direction.y, 0.0f);
            EXPECT_EQ(r.direction.z, -1.0f);
            EXPECT_FLOAT_EQ(r.origin.x, 1 + ((x + 0.5f) / 16 - 0.5f) * 8);
            EXPECT_FLOAT_EQ(r.origin.y, 2 + ((y + 0.5f) / 8 - 0.5f) * 4);
            EXPECT_EQ(r.origin.z, 10.0f);
        }
    }
}

TEST(CameraRays, LineScannerSweepsAcrossAndMovesAlong) {
    CameraModel c = camera(kSensorLineScanner, 10, 20, 30);
    look_down_from(c, {0, 0, 100});
    const CameraRay left = generate_camera_ray(c, 0, 5, 0.0f, 0.0f);
    const CameraRay right = generate_camera_ray(c, 9, 5, 1.0f, 0.0f);
    EXPECT_NEAR(angle_between(left.direction, {0, 0, -1}), 15 * kPiD / 180, 1e-5);
    EXPECT_NEAR(angle_between(right.direction, {0, 0, -1}), 15 * kPiD / 180, 1e-5);
    EXPECT_LT(left.direction.x * right.direction.x, 0.0f);
    EXPECT_EQ(left.direction.y, 0.0f);
    const CameraRay first = generate_camera_ray(c, 3, 0, 0.5f, 0.0f);
    const CameraRay last = generate_camera_ray(c, 3, 19, 0.5f, 1.0f);
    EXPECT_FLOAT_EQ(last.origin.y - first.origin.y, c.ortho_h);
    EXPECT_EQ(first.direction.x, last.direction.x);
}

TEST(CameraRays, FisheyeMappingsAndImageCircle) {
    for (int projection : {0, 1, 2, 3, 9}) {
        CameraModel c = camera(kSensorFisheye, 32, 32, 120);
        c.projection_type = projection;
        look_down_from(c, {0, 0, 5});
        const double half = 60 * kPiD / 180;
        const CameraRay centre = generate_camera_ray(c, 16, 16, 0.0f, 0.0f);
        ASSERT_TRUE(centre.valid);
        EXPECT_NEAR(angle_between(centre.direction, {0, 0, -1}), 0.0, 1e-6);
        // The edge of the image circle (r = 0.5) is at half the field of view.
        const CameraRay edge = generate_camera_ray(c, 31, 16, 0.9999f, 0.0f);
        ASSERT_TRUE(edge.valid) << projection;
        EXPECT_NEAR(angle_between(edge.direction, {0, 0, -1}), half, 1e-3) << projection;
        EXPECT_GT(edge.direction.x, 0.0f);
        // Corners lie outside the circle: no ray.
        EXPECT_FALSE(generate_camera_ray(c, 0, 0, 0.0f, 0.0f).valid) << projection;
        EXPECT_FALSE(generate_camera_ray(c, 31, 31, 0.9f, 0.9f).valid) << projection;
    }
    // Equidistant: the angle grows linearly with the radius.
    CameraModel c = camera(kSensorFisheye, 100, 100, 90);
    c.projection_type = 1;
    const CameraRay quarter = generate_camera_ray(c, 75, 50, 0.0f, 0.0f);  // r = 0.25
    EXPECT_NEAR(angle_between(quarter.direction, {0, 0, -1}), 0.5 * 45 * kPiD / 180, 1e-5);
    // Orthographic mapping with a field of view beyond 180 degrees: every
    // angle it can map stays below half the field of view, so only the asin
    // argument (above 1 at r = 0.64) ends the image.
    CameraModel wide = camera(kSensorFisheye, 100, 100, 200);
    wide.projection_type = 2;
    EXPECT_TRUE(generate_camera_ray(wide, 99, 50, 0.9f, 0.0f).valid);
    EXPECT_FALSE(generate_camera_ray(wide, 95, 95, 0.0f, 0.0f).valid);
    wide.projection_type = 1;  // equidistant: theta = 2 r half exceeds half
    EXPECT_FALSE(generate_camera_ray(wide, 95, 95, 0.0f, 0.0f).valid);
}

TEST(CameraRays, UnknownSensorTypesMakeNoRay) {
    for (int type : {2, 5, 7, -1}) {
        const CameraRay r = generate_camera_ray(camera(type, 4, 4, 30), 1, 1, 0.5f, 0.5f);
        EXPECT_FALSE(r.valid);
        EXPECT_EQ(length_squared(r.direction), 0.0f);
    }
    // A degenerate matrix gives no direction either.
    CameraModel zero = camera(kSensorPerspective, 4, 4, 30);
    for (float& m : zero.xform) m = 0.0f;
    EXPECT_FALSE(generate_camera_ray(zero, 1, 1, 0.5f, 0.5f).valid);
}

TEST(ConeReceiver, EstimatesTheCosineWeightedSolidAngleOfItsCone) {
    CameraModel c = camera(kSensorConeReceiver, 1, 1, 20);
    look_down_from(c, {0, 0, 1});
    // Looking down at the ground is an upward-looking receiver flipped; make it look up.
    c.xform[10] = -1.0f;
    c.xform[5] = -1.0f;
    const Vec3 axis = camera_axis(c);
    ASSERT_NEAR(axis.z, 1.0f, 1e-6f);
    const double half = 10 * kPiD / 180;
    const double projected = kPiD * std::sin(half) * std::sin(half);
    // Sun far outside the cone: every sample has the same weight.
    {
        Pcg32 rng;
        rng.seed(1, 1);
        Vec3 d{};
        const float w = cone_receiver_weight(c, normalize(Vec3{1, 0, 0.2f}), rng, d);
        EXPECT_NEAR(w, projected, 1e-6 * projected + 1e-7);
        EXPECT_GE(dot(d, axis), std::cos(half) - 1e-6);
    }
    // Sun inside the cone: half of the samples go to the sun, yet the mean
    // weight is still the cone's projected solid angle and the sun's share is
    // its own solid angle times its cosine to the axis.
    const Vec3 sun = normalize(Vec3{0.05f, 0.02f, 1.0f});
    Pcg32 rng;
    rng.seed(5, 11);
    const int n = 400000;
    double sum = 0, sum_sq = 0, sun_sum = 0;
    for (int i = 0; i < n; ++i) {
        Vec3 d{};
        const double w = cone_receiver_weight(c, sun, rng, d);
        sum += w;
        sum_sq += w * w;
        if (dot(d, sun) >= kSunConeCosine) sun_sum += w;
    }
    const double mean = sum / n;
    const double se = std::sqrt((sum_sq / n - mean * mean) / n);
    EXPECT_NEAR(mean, projected, 4 * se);
    EXPECT_NEAR(sun_sum / n, kSunConeSolidAngle * dot(sun, axis), 0.01 * kSunConeSolidAngle);
    // Other sensors draw nothing and weigh 1.
    Pcg32 a, b;
    a.seed(3, 4);
    b = a;
    Vec3 d{0, 0, 1};
    EXPECT_EQ(cone_receiver_weight(camera(kSensorPerspective, 4, 4, 30), sun, a, d), 1.0f);
    EXPECT_EQ(a.state, b.state);
}

TEST(PeriodicCell, EntryMovesOriginsIntoTheCell) {
    const float sx = 10, sy = 6, z_top = 2;
    struct Case {
        Vec3 o, d;
    };
    const std::vector<Case> cases = {
        {{35.5f, -13.0f, 50.0f}, {0, 0, -1}},                          // straight down, many cells away
        {{-0.5f, 3.0f, 1.0f}, normalize(Vec3{1, 0, -0.1f})},           // beside the cell, below its top
        {{12.0f, 7.0f, 1.0f}, normalize(Vec3{-1, -1, -0.2f})},         // beyond a corner
        {{4.0f, 2.0f, 40.0f}, normalize(Vec3{0.3f, 0.1f, -1.0f})},     // already above the cell
    };
    for (const Case& c : cases) {
        const Vec3 o = periodic_entry(c.o, c.d, z_top, sx, sy);
        if (c.o.z > z_top) {
            // Crossing the top plane inside the cell.
            const Vec3 at_top = o + c.d * ((z_top - o.z) / c.d.z);
            EXPECT_GE(at_top.x, -1e-3f);
            EXPECT_LE(at_top.x, sx + 1e-3f);
            EXPECT_GE(at_top.y, -1e-3f);
            EXPECT_LE(at_top.y, sy + 1e-3f);
        } else {
            EXPECT_GE(o.x, 0.001f);
            EXPECT_LE(o.x, sx - 0.001f);
            EXPECT_GE(o.y, 0.001f);
            EXPECT_LE(o.y, sy - 0.001f);
        }
    }
    // Straight down from far away: shifted by whole cells, height unchanged.
    const Vec3 o = periodic_entry({35.5f, -13.0f, 50.0f}, {0, 0, -1}, z_top, sx, sy);
    EXPECT_FLOAT_EQ(o.x, 5.5f);
    EXPECT_FLOAT_EQ(o.y, 5.0f);
    EXPECT_EQ(o.z, 50.0f);
}

TEST(PeriodicCell, EscapingRaysWrapAtTheNearestWall) {
    Vec3 w{};
    ASSERT_TRUE(periodic_wall_crossing({9, 3, 1}, normalize(Vec3{1, 0.1f, 0.5f}), 10, 6, w));
    EXPECT_NEAR(w.x, 0.0f, 1e-5f);  // left through x = 10, back in at x = 0
    ASSERT_TRUE(periodic_wall_crossing({5, 5.5f, 1}, normalize(Vec3{0.2f, 1, 0.1f}), 10, 6, w));
    EXPECT_NEAR(w.y, 0.0f, 1e-5f);
    ASSERT_TRUE(periodic_wall_crossing({1, 1, 1}, normalize(Vec3{-1, -0.5f, 0}), 10, 6, w));
    EXPECT_NEAR(w.x, 10.0f, 1e-5f);
    EXPECT_FALSE(periodic_wall_crossing({1, 1, 1}, {0, 0, 1}, 10, 6, w));
}

TEST(RayFootprint, NeighbourRaysGivePixelSizedDerivatives) {
    CameraModel c = camera(kSensorOrthographic, 16, 8, 0);
    look_down_from(c, {5, 5, 10});
    const CameraRay r = generate_camera_ray(c, 3, 2, 0.25f, 0.75f);
    const RayDifferentials d = camera_ray_differentials(c, 3, 2, 0.25f, 0.75f, r.origin, r.direction);
    ASSERT_TRUE(d.valid);
    const Vec3 p = r.origin + r.direction * 10.0f;  // on z = 0
    // Texture coordinates = world position / 4.
    const SurfaceFootprint f = surface_footprint(d, p, {0, 0, 1}, {0.25f, 0, 0}, {0, 0.25f, 0});
    ASSERT_TRUE(f.valid);
    EXPECT_FLOAT_EQ(f.dpdx_x, 8.0f / 16);
    EXPECT_FLOAT_EQ(f.dpdy_y, 4.0f / 8);
    EXPECT_FLOAT_EQ(f.du_dx, 0.125f);
    EXPECT_FLOAT_EQ(f.dv_dy, 0.125f);
    EXPECT_EQ(f.dv_dx, 0.0f);
    // The last column and row use the previous neighbours.
    const RayDifferentials e = camera_ray_differentials(c, 15, 7, 0.5f, 0.5f, r.origin, r.direction);
    ASSERT_TRUE(e.valid);
    EXPECT_LT(e.origin_x.x, generate_camera_ray(c, 15, 7, 0.5f, 0.5f).origin.x);
    // A 1 x N sensor has no differentials; a ray parallel to the plane no footprint.
    EXPECT_FALSE(camera_ray_differentials(camera(kSensorOrthographic, 1, 8, 0), 0, 0, 0.5f, 0.5f, r.origin, r.direction).valid);
    EXPECT_FALSE(surface_footprint(d, p, {1, 0, 0}, {0.25f, 0, 0}, {0, 0.25f, 0}).valid);
}
