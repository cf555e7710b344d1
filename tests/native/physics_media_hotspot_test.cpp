// Hotspot correction of the sun transmittance seen from a camera path in a
// leaf canopy, checked against its limits: no leaf size means no correlation
// (plain Beer's law towards the sun); looking exactly along the sun the
// camera path's own gaps let the sun through (single-pass attenuation); the
// correlation fades continuously between them.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/physics/hotspot.h"
#include "core/physics/shading_frame.h"

using namespace vorn::physics;

namespace {

// A point at depth z in a uniform slab of extinction sigma along both paths:
// the sun path and the camera path each run z / mu inside it.
HotspotRegion slab(float sigma, float sun_length, float view_length, float leaf_length) {
    return {sigma, sigma, leaf_length, sun_length, sigma * sun_length, view_length};
}

const Vec3 kSun = normalize(Vec3{0.3f, 0.0f, 1.0f});

Vec3 tilted_view(float degrees) {
    const float a = std::atan2(0.3f, 1.0f) + degrees * kPi / 180.0f;
    return {std::sin(a), 0.0f, std::cos(a)};
}

}  // namespace

TEST(Hotspot, WithoutLeafSizeOrCameraPathTheSunSeesPlainBeersLaw) {
    // tau holds the region's depth plus 0.4 of media the camera did not cross.
    const HotspotRegion r = slab(0.8f, 1.5f, 1.5f, 0.0f);
    const float tau = r.sun_tau + 0.4f;
    for (const Vec3 v : {kSun, tilted_view(5.0f), tilted_view(60.0f)}) {
        EXPECT_NEAR(hotspot_sun_transmittance(tau, false, &r, 1, kSun, v), std::exp(-tau), 1e-6f);
    }
    HotspotRegion unseen = slab(0.8f, 1.5f, 0.0f, 0.1f);  // the camera path never entered it
    EXPECT_NEAR(hotspot_sun_transmittance(tau, false, &unseen, 1, kSun, kSun), std::exp(-tau), 1e-6f);
    EXPECT_NEAR(hotspot_sun_transmittance(tau, false, nullptr, 0, kSun, kSun), std::exp(-tau), 1e-6f);
    EXPECT_EQ(hotspot_sun_transmittance(tau, true, &r, 1, kSun, kSun), 0.0f);
}

TEST(Hotspot, ExactBackscatterLetsOnlyTheExtraSunPathAttenuate) {
    struct Case {
        float sun_length, view_length, expected_log;
    };
    // Equal paths: the sun comes back through the gaps the camera sees, factor 1.
    // A longer sun path attenuates only by its excess; a shorter one not at all.
    const float sigma = 0.8f;
    for (const Case c : std::vector<Case>{{1.5f, 1.5f, 0.0f}, {2.0f, 1.5f, -sigma * 0.5f}, {1.0f, 1.5f, 0.0f}}) {
        const HotspotRegion r = slab(sigma, c.sun_length, c.view_length, 0.1f);
        EXPECT_NEAR(hotspot_sun_transmittance(r.sun_tau, false, &r, 1, kSun, kSun), std::exp(c.expected_log), 1e-6f);
    }
    // Media outside the shared region still attenuate as usual.
    const HotspotRegion r = slab(sigma, 1.5f, 1.5f, 0.1f);
    EXPECT_NEAR(hotspot_sun_transmittance(r.sun_tau + 0.3f, false, &r, 1, kSun, kSun), std::exp(-0.3f), 1e-6f);
}

TEST(Hotspot, CorrelationFadesFromBackscatterToBeersLaw) {
    const HotspotRegion base = slab(0.8f, 1.5f, 1.5f, 0.1f);
    const float plain = std::exp(-base.sun_tau);
    // Leaves large against the separation: the backscatter limit, continuously.
    HotspotRegion huge = base;
    huge.leaf_length = 1e4f;
    EXPECT_NEAR(hotspot_sun_transmittance(huge.sun_tau, false, &huge, 1, kSun, tilted_view(1.0f)), 1.0f, 1e-3f);
    // Leaves tiny against it: no correlation left.
    HotspotRegion tiny = base;
    tiny.leaf_length = 1e-5f;
    EXPECT_NEAR(hotspot_sun_transmittance(tiny.sun_tau, false, &tiny, 1, kSun, tilted_view(30.0f)), plain, 1e-5f);
    // In between it falls monotonically with the separation, staying within the limits.
    float last = 1.0f;
    for (float degrees : {0.5f, 2.0f, 5.0f, 15.0f, 45.0f, 90.0f}) {
        const float t = hotspot_sun_transmittance(base.sun_tau, false, &base, 1, kSun, tilted_view(degrees));
        EXPECT_LT(t, last) << degrees;
        EXPECT_GT(t, plain) << degrees;
        last = t;
    }
}

TEST(Hotspot, SharedDepthNeverExceedsWhatEitherPathHolds) {
    // A sun path shorter than the camera path can at most be fully lit (factor 1),
    // whatever the extinctions along the two directions.
    HotspotRegion r{0.5f, 2.0f, 1e4f, 0.4f, 0.2f, 3.0f};
    const float t = hotspot_sun_transmittance(r.sun_tau, false, &r, 1, kSun, tilted_view(1.0f));
    EXPECT_LE(t, 1.0f);
    EXPECT_GE(t, std::exp(-r.sun_tau));
    EXPECT_NEAR(t, 1.0f, 1e-3f);
    // Regions multiply: two identical shared regions give the square.
    const HotspotRegion base = slab(0.8f, 1.5f, 1.5f, 0.1f);
    const HotspotRegion two[] = {base, base};
    const Vec3 v = tilted_view(10.0f);
    const float one = hotspot_sun_transmittance(base.sun_tau, false, &base, 1, kSun, v);
    EXPECT_NEAR(hotspot_sun_transmittance(2.0f * base.sun_tau, false, two, 2, kSun, v), one * one, 1e-6f);
}
