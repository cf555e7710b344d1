// The backward run's frame and the reflectance-factor run: a Lambertian plane under sun and uniform sky traced
// with the camera, surface and random-number pieces the mesh kernel uses, the
// standard error, output products, thread-count independence, the transport
// error word, failures of kernels and progress callbacks, and the depth
// override.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backends/cpu/backward_frame.h"
#include "backends/cpu/brf_frame.h"
#include "backends/cpu/transport_failure.h"
#include "core/capabilities/photon_runs.h"
#include "core/physics/bsdf.h"
#include "core/physics/camera.h"
#include "core/physics/pcg32.h"
#include "tests/native/test_support.h"

using namespace vorn;
using namespace vorn::backend;
using namespace vorn::physics;

namespace {

using vorn::test::message_of;

constexpr double kPiD = 3.14159265358979323846;

// An endless horizontal Lambertian plane at z = 0 under a sun of irradiance E
// at zenith angle s and a uniform sky L, seen by a camera; the path follows
// the backward mesh kernel's steps with the plane standing in for the scene.
struct LambertianPlane {
    CameraModel camera;
    // Unit vector from the plane towards the sun, so sun.z is the cosine of the zenith angle.
    Vec3 sun;
    // One value per band in each vector. bands() takes its count from reflectance and trace
    // indexes the other two with it, so all three need the same length.
    std::vector<float> reflectance, irradiance, sky;
    int max_depth = 16;
    // Bounce index from which Russian roulette may end a path: 0 plays it at the first bounce,
    // while at 5 it is never reached here, because a path leaves the plane after one bounce.
    int rr_depth = 5;
    OpticalOutputSelection outputs;

    int bands() const { return int(reflectance.size()); }

    // Reflected radiance in closed form: a flat plane cannot light itself, so one bounce is the
    // whole answer. With the sun at 30 degrees, band 0 gives 0.3 * (1500 * 0.866 / pi + 40), about
    // 136.05, of which 12 come from the sky.
    double expected(int b) const {
        return reflectance[b] * (irradiance[b] * sun.z / kPiD + sky[b]);
    }

    // Returns false only when the camera has no ray for the pixel; a path ended by depth, cutoff
    // or roulette returns true and keeps what it has gathered. i counts completed bounces and k
    // counts surface hits; k is passed on as the scattering order of each contribution.
    bool trace(int x, int y, int pass, PathSample& s) const {
        const int B = bands();
        // The generator is set by pixel index and pass alone, never by the thread, which is what
        // makes images comparable across thread counts. Pixel (3, 2) of an 8-wide image has index
        // 3 + 2 * 8 = 19.
        Pcg32 rng = backward_sample_rng(std::uint64_t(x) + std::uint64_t(y) * camera.width, pass);
        const float jx = rng.next_float(), jy = rng.next_float();
        const CameraRay ray = generate_camera_ray(camera, x, y, jx, jy);
        if (!ray.valid) return false;
        s.reset();
        Vec3 o = ray.origin, d = ray.direction;
        int i = 0, k = 0;
        bool escaped = false;
        while (i < max_depth) {
            // Only a ray heading down from above the plane can hit it. The same test keeps the
            // division by d.z below away from zero.
            if (!(d.z < 0 && o.z > 0)) {
                escaped = true;
                break;
            }
            const Vec3 p = o + d * (-o.z / d.z);
            ++k;
            const ShadingFrame frame = shading_frame({0, 0, 1});
            const Vec3 wo = frame.to_local(-d);
            BsdfEvalInput e;
            e.valid = true;
            e.wo = wo;
            e.wi = frame.to_local(sun);
            for (int b = 0; b < B; ++b) {
                e.p0 = reflectance[b];
                const float f = evaluate_builtin_surface(kLambertianSurfaceId, e);
                // The sun is added directly at each hit, with no shadow test since nothing stands
                // above the plane. Irradiance is taken across the beam, hence the factor |sun.z|.
                // The throughput used here must still be the one before this bounce, so this loop
                // has to precede the update below.
                accumulate_band_contribution(s, b, double(f) * irradiance[b] * s.throughput[b] * std::fabs(sun.z),
                                             kEventSurface, k, outputs);
            }
            const float q1 = rng.next_float(), q2 = rng.next_float(), q3 = rng.next_float();
            BsdfSampleInput si;
            si.valid = true;
            // One direction is sampled for all bands, using band 0. The throughput loop below then
            // weights each band with its own reflectance over the shared pdf, so the other bands
            // stay correct.
            si.p0 = reflectance[0];
            si.wo = wo;
            si.u1 = q3, si.u2 = q2, si.u3 = q1;
            const BsdfSample smp = sample_builtin_surface(kLambertianSurfaceId, si);
            // A vanishing pdf would blow up the division below, and a direction lying in the plane
            // leads nowhere. The path ends here but keeps the sun term already added.
            if (smp.pdf < 1e-8f || smp.direction.z == 0.0f) return true;
            bool alive = false;
            for (int b = 0; b < B; ++b) {
                e.p0 = reflectance[b];
                e.wi = smp.direction;
                s.throughput[b] *= evaluate_builtin_surface(kLambertianSurfaceId, e) * std::fabs(smp.direction.z) / smp.pdf;
                alive = alive || s.throughput[b] > double(kThroughputCutoff);
            }
            if (!alive) return true;
            // The path survives with probability q and its throughput is divided by q, which
            // leaves the mean unchanged. For reflectances 0.3 and 0.7 at the first bounce, q is
            // 0.7: a survivor carries 0.3 / 0.7 = 0.43 and 1.0, and 0.7 * 0.43 gives 0.3 back.
            // Taking the largest band keeps any weight from growing above 1 when the cap on q does
            // not apply.
            if (i >= rr_depth) {
                float m = 0.0f;
                for (int b = 0; b < B; ++b) m = std::max(m, float(s.throughput[b]));
                const float q = std::min(kRouletteMaxSurvival, m);
                if (q <= rng.next_float()) return true;
                for (int b = 0; b < B; ++b) s.throughput[b] *= 1.0 / q;
            }
            d = normalize(frame.to_world(smp.direction));
            o = p + Vec3{0, 0, 1e-4f};
            ++i;
            // Returning before the next escape test means the last allowed bounce collects no sky.
            // With max_depth 1 only the sun term of the first hit remains.
            if (i == max_depth) return true;
        }
        if (!escaped) return true;
        for (int b = 0; b < B; ++b) {
            // The disc counts only for a ray straight from the camera (i == 0). After a bounce the
            // sun has already been added at the hit, so counting it again on escape would double
            // it. Dividing irradiance by the disc's solid angle turns it into radiance.
            const bool sun_disc = i == 0 && dot(d, sun) >= kSunConeCosine;
            const double radiance = sun_disc ? irradiance[b] / kSunDiscSolidAngle : sky[b];
            accumulate_band_contribution(s, b, radiance * s.throughput[b], kEventEnvironment, k, outputs);
        }
        return true;
    }
};

// Baseline scene of the tests: 8 x 6 pixels, two bands with different reflectances, and the sun in
// the x-z plane. At 30 degrees the sun vector is (0.5, 0, 0.866). The larger reflectance, 0.7, is
// the one that sets the roulette survival.
LambertianPlane nadir_plane(double sun_zenith_degrees) {
    LambertianPlane plane;
    plane.camera.type = kSensorOrthographic;
    plane.camera.width = 8;
    plane.camera.height = 6;
    plane.camera.ortho_w = 4;
    plane.camera.ortho_h = 3;
    plane.camera.xform[11] = 50.0f;  // 50 above the plane, looking down
    const double s = sun_zenith_degrees * kPiD / 180;
    plane.sun = normalize(Vec3{float(std::sin(s)), 0.0f, float(std::cos(s))});
    plane.reflectance = {0.3f, 0.7f};
    plane.irradiance = {1500.0f, 800.0f};
    plane.sky = {40.0f, 25.0f};
    return plane;
}

OpticalBackwardResult run_plane(const LambertianPlane& plane, int passes, int threads,
                                ProgressCallback progress = {}) {
    BackwardFrameConfig config;
    config.width = plane.camera.width;
    config.height = plane.camera.height;
    config.bands = plane.bands();
    config.passes = passes;
    config.num_threads = threads;
    config.outputs = plane.outputs;
    config.progress = std::move(progress);
    ExecutionRecord record(BackendIdentity::embree, WorkflowIdentity::optical_backward, "embree.cpu.optical_backward",
                           true);
    // The plane is captured by reference and shared by all worker threads. That works because
    // trace is const and keeps its changing state in s and in a local generator.
    return run_backward_frame(config, record,
                              [&](int x, int y, int pass, PathSample& s) { return plane.trace(x, y, pass, s); });
}

// Bands are interleaved, so band 1 of 2 reads elements 1, 3, 5 and so on. An empty vector would
// give 0 / 0, so the output must have been requested.
double mean_of(const std::vector<float>& v, int band, int bands) {
    double sum = 0;
    int n = 0;
    for (std::size_t e = std::size_t(band); e < v.size(); e += std::size_t(bands), ++n) sum += v[e];
    return sum / n;
}

}  // namespace

TEST(BackwardFrame, LambertianPlaneGivesReflectedSunAndSky) {
    for (double sun_zenith : {0.0, 30.0, 60.0}) {
        LambertianPlane plane = nadir_plane(sun_zenith);
        plane.rr_depth = 0;  // roulette at the first bounce: the sky term is noisy
        plane.outputs.standard_error = true;
        const OpticalBackwardResult r = run_plane(plane, 64, 3);
        ASSERT_EQ(r.native_error_flags, 0u);
        EXPECT_EQ(r.width, 8);
        EXPECT_EQ(r.height, 6);
        EXPECT_EQ(r.num_bands, 2);
        EXPECT_GE(r.execution.dispatch_seconds, 0.0);
        ASSERT_EQ(r.radiance.size(), 8u * 6u * 2u);
        ASSERT_EQ(r.standard_error.size(), r.radiance.size());
        for (int b = 0; b < 2; ++b) {
            const double expected = plane.expected(b);
            // Roulette survival q = min(0.95, largest reflectance): the sky term
            // is r L / q with probability q, so the per-sample spread is known.
            const double q = 0.7;
            // Spread of one sample: the sky term is r L / q or nothing, and the sun term does not
            // vary. Band 0 gives 0.3 * 40 / 0.7 * sqrt(0.21), about 7.86, so 64 passes should
            // report a standard error near 0.98.
            const double sigma = plane.reflectance[b] * plane.sky[b] / q * std::sqrt(q * (1 - q));
            for (std::size_t e = std::size_t(b); e < r.radiance.size(); e += 2) {
                EXPECT_NEAR(r.radiance[e], expected, 5 * r.standard_error[e] + 1e-4 * expected);
            }
            EXPECT_NEAR(mean_of(r.standard_error, b, 2), sigma / std::sqrt(64.0), 0.1 * sigma / 8);
            // The image mean draws on 64 passes times 48 pixels, 3072 samples, so its bound is far
            // tighter than the per-pixel one: about 0.57 for band 0.
            EXPECT_NEAR(mean_of(r.radiance, b, 2), expected, 4 * sigma / std::sqrt(64.0 * 48));
        }
    }
}

TEST(BackwardFrame, StandardErrorFallsAsOneOverRootPasses) {
    LambertianPlane plane = nadir_plane(30);
    plane.rr_depth = 0;
    plane.outputs.standard_error = true;
    const double se16 = mean_of(run_plane(plane, 16, 2).standard_error, 0, 2);
    const double se256 = mean_of(run_plane(plane, 256, 2).standard_error, 0, 2);
    // Sixteen times the passes should divide the error by sqrt(256 / 16) = 4. The 10 percent
    // margin covers the scatter of the estimates themselves.
    EXPECT_NEAR(se16 / se256, 4.0, 0.4);
    // One pass has no spread to estimate: zeros.
    const OpticalBackwardResult one = run_plane(plane, 1, 2);
    EXPECT_EQ(one.standard_error, std::vector<float>(one.radiance.size(), 0.0f));
    // Without roulette every sample is the exact answer.
    plane.rr_depth = 5;
    // The exactness comes from the sampling: the Lambertian weight f * cos / pdf equals the
    // reflectance for any sampled direction, and the sky is uniform, so only rounding is left.
    const OpticalBackwardResult exact = run_plane(plane, 8, 2);
    for (std::size_t e = 0; e < exact.radiance.size(); ++e) {
        EXPECT_NEAR(exact.radiance[e], plane.expected(int(e % 2)), 1e-3);
        EXPECT_LT(exact.standard_error[e], 1e-3);
    }
}

TEST(BackwardFrame, SameSeedGivesTheSameImageWhateverTheThreadCount) {
    LambertianPlane plane = nadir_plane(45);
    plane.rr_depth = 0;
    plane.outputs = {true, true, true, 1};
    // Tall enough that two and three threads share the rows out as they come.
    plane.camera.height = 40;
    // 20 units over 40 rows keeps the two rows per unit of the original 3 over 6.
    plane.camera.ortho_h = 20;
    const OpticalBackwardResult reference = run_plane(plane, 5, 1);
    for (int threads : {2, 3, 7, 16}) {
        const OpticalBackwardResult r = run_plane(plane, 5, threads);
        // Compared exactly rather than within a tolerance: even a change in the order in which
        // samples are summed could alter the last bits and fail here.
        EXPECT_EQ(r.radiance, reference.radiance) << threads;
        EXPECT_EQ(r.standard_error, reference.standard_error) << threads;
        EXPECT_EQ(r.event_aov, reference.event_aov) << threads;
        EXPECT_EQ(r.scattering_order, reference.scattering_order) << threads;
    }
}

TEST(BackwardFrame, EventComponentsAndScatteringOrdersSplitTheRadiance) {
    LambertianPlane plane = nadir_plane(30);
    plane.rr_depth = 0;
    struct Case {
        int max_order;
        int slot_of_first_bounce;
    };
    // The slots are order 0, orders 1 to max_order, and a last one for everything above. One
    // bounce therefore lands in slot 1 in all three cases: with max_order 0 that is the overflow
    // slot of two, with 1 and 3 it is the slot of order 1 itself.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 1}}) {
        plane.outputs = {false, true, true, c.max_order};
        const OpticalBackwardResult r = run_plane(plane, 16, 2);
        // Components and slots are stored as whole images one after another. Here len is 8 * 6 * 2
        // = 96, so element e of slot 1 sits at 96 + e.
        const std::size_t len = r.radiance.size();
        ASSERT_EQ(r.event_aov.size(), 4 * len);
        ASSERT_EQ(r.scattering_order_slots, c.max_order + 2);
        ASSERT_EQ(r.scattering_order.size(), std::size_t(c.max_order + 2) * len);
        for (std::size_t e = 0; e < len; ++e) {
            const int b = int(e % 2);
            // Sun light scattered at the surface is exact; the sky term is the rest.
            EXPECT_NEAR(r.event_aov[kEventSurface * len + e], plane.reflectance[b] * plane.irradiance[b] * plane.sun.z / kPiD,
                        1e-3);
            EXPECT_EQ(r.event_aov[kEventMedium * len + e], 0.0f);
            EXPECT_EQ(r.event_aov[kEventEmission * len + e], 0.0f);
            EXPECT_NEAR(r.event_aov[kEventSurface * len + e] + r.event_aov[kEventEnvironment * len + e], r.radiance[e],
                        1e-4 * r.radiance[e]);
            // Everything here was scattered exactly once.
            for (int slot = 0; slot < c.max_order + 2; ++slot) {
                const float v = r.scattering_order[std::size_t(slot) * len + e];
                if (slot == c.slot_of_first_bounce) {
                    EXPECT_NEAR(v, r.radiance[e], 1e-4 * r.radiance[e]);
                } else {
                    EXPECT_EQ(v, 0.0f);
                }
            }
        }
    }
    // Only what was asked for is produced.
    plane.outputs = {};
    const OpticalBackwardResult bare = run_plane(plane, 2, 2);
    EXPECT_TRUE(bare.standard_error.empty());
    EXPECT_TRUE(bare.event_aov.empty());
    EXPECT_TRUE(bare.scattering_order.empty());
    EXPECT_EQ(bare.scattering_order_slots, 0);
}

TEST(BackwardFrame, SkyAndSunSeenDirectlyAndDepthLimits) {
    // A camera looking up sees the sky, and the sun disc within its cone.
    LambertianPlane plane = nadir_plane(0);
    // Flipping y together with z is a half turn about x, so the camera frame stays right-handed.
    // From one unit above the plane the rays go up and escape at once, with no hit.
    plane.camera.xform[10] = -1.0f;  // camera -z is world +z
    plane.camera.xform[5] = -1.0f;
    plane.camera.xform[11] = 1.0f;
    plane.camera.type = kSensorPerspective;
    plane.camera.fov = 0.001f;  // every ray within the sun cone
    OpticalBackwardResult r = run_plane(plane, 2, 2);
    EXPECT_NEAR(r.radiance[0], plane.irradiance[0] / kSunDiscSolidAngle, 1e-6 * r.radiance[0]);
    plane.camera.fov = 1.0f;
    // Puts the sun near 79 degrees from the zenith, far outside the one-degree view, so only the
    // sky is left.
    plane.sun = normalize(Vec3{1, 0, 0.2f});
    r = run_plane(plane, 2, 2);
    EXPECT_FLOAT_EQ(r.radiance[1], plane.sky[1]);
    // max_depth 1: the plane's sun term alone; 0: nothing at all.
    LambertianPlane shallow = nadir_plane(30);
    shallow.max_depth = 1;
    r = run_plane(shallow, 2, 2);
    EXPECT_NEAR(r.radiance[0], shallow.reflectance[0] * shallow.irradiance[0] * shallow.sun.z / kPiD, 1e-3);
    // With no bounce allowed the trace loop never runs, so the path does not count as escaped and
    // even the sky is left out.
    shallow.max_depth = 0;
    r = run_plane(shallow, 2, 2);
    EXPECT_EQ(r.radiance, std::vector<float>(r.radiance.size(), 0.0f));
}

TEST(BackwardFrame, SamplesWithoutACameraRayStillCountInTheMean) {
    BackwardFrameConfig config;
    config.width = 3, config.height = 2, config.bands = 1, config.passes = 4, config.num_threads = 2;
    ExecutionRecord record;
    const OpticalBackwardResult r = run_backward_frame(config, record, [](int x, int, int pass, PathSample& s) {
        // Pixels with x = 1 get a ray on passes 1 and 3 only: a sum of 2 over 4 passes is 0.5.
        // Dividing by the rays actually traced would give 1.
        if (x == 1 && pass % 2 == 0) return false;  // no ray on even passes
        s.reset();
        s.radiance[0] = 1.0;
        return true;
    });
    EXPECT_EQ(r.radiance, (std::vector<float>{1.0f, 0.5f, 1.0f, 1.0f, 0.5f, 1.0f}));
}

TEST(BackwardFrame, TransportFailuresAbortTheRunWithTheirFlags) {
    BackwardFrameConfig config;
    // Two threads are required: the failing pixels open rows 0 and 1, and each waits until the
    // other has been entered. A single thread would spin there forever.
    config.width = 4, config.height = 4, config.bands = 2, config.passes = 10, config.num_threads = 2;
    config.outputs = {true, true, true, 0};
    std::vector<std::int64_t> progress;
    config.progress = [&](std::int64_t done, std::int64_t, float) { progress.push_back(done); };
    ExecutionRecord record(BackendIdentity::embree, WorkflowIdentity::optical_backward, "embree.cpu.optical_backward",
                           true);
    std::atomic<int> arrived{0}, calls{0};
    const OpticalBackwardResult r = run_backward_frame(config, record, [&](int x, int y, int pass, PathSample& s) -> bool {
        calls.fetch_add(1);
        if (pass == 0 && x == 0 && y < 2) {
            // Both threads fail in their first pixel: wait until both are inside.
            arrived.fetch_add(1);
            while (arrived.load() < 2) std::this_thread::yield();
            throw TransportFailure{y == 0 ? 2 : 8};
        }
        s.reset();
        s.radiance[0] = 1.0;
        return true;
    });
    // The flags of both threads are combined, 2 | 8 = 10; keeping only the first failure would
    // lose one of them.
    EXPECT_EQ(r.native_error_flags, 10u);
    EXPECT_EQ(r.radiance, std::vector<float>(32, 0.0f));
    EXPECT_TRUE(r.standard_error.empty());
    EXPECT_TRUE(r.event_aov.empty());
    EXPECT_TRUE(r.scattering_order.empty());
    EXPECT_EQ(r.execution.dispatch_seconds, -1.0);
    EXPECT_EQ(r.execution.executor, "embree.cpu.optical_backward");
    // Two failing calls plus two of slack; the whole run would otherwise make 4 * 4 * 10 = 160.
    EXPECT_LE(calls.load(), 2 + 2);  // every later pixel was skipped
    // Passes still completed and were reported.
    EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(transport_abort_message(r.native_error_flags),
              "native transport aborted; active region capacity (8 regions) exceeded; overlapping homogeneous and "
              "vegetation collisions are not validated");
}

TEST(BackwardFrame, KernelAndProgressExceptionsReachTheCaller) {
    // Has no base class, so a handler for std::exception would miss it. The test needs the
    // original type to come through.
    struct CallbackError {};
    BackwardFrameConfig config;
    config.width = 5, config.height = 7, config.bands = 1, config.passes = 6, config.num_threads = 3;
    ExecutionRecord record;
    auto ok = [](int, int, int, PathSample& s) {
        s.reset();
        return true;
    };
    // Unlike TransportFailure, which ends up as flags in the result, any other exception has to be
    // carried from the worker to the calling thread; escaping from a std::thread would terminate
    // the process. No progress callback is set at this point, so an empty one must be accepted as
    // well.
    EXPECT_THROW(run_backward_frame(config, record,
                                    [](int x, int y, int pass, PathSample&) -> bool {
                                        if (x == 2 && y == 3 && pass == 1) throw std::out_of_range("medium index");
                                        return false;
                                    }),
                 std::out_of_range);
    // Throws midway, after 3 of 6 passes, while the workers still have passes left.
    config.progress = [](std::int64_t done, std::int64_t, float) {
        if (done == 3) throw CallbackError{};
    };
    EXPECT_THROW(run_backward_frame(config, record, ok), CallbackError);
    // More threads than rows: the idle ones still complete every pass.
    std::vector<std::int64_t> seen;
    // Twenty threads for 7 rows leave at least 13 without a row in any pass. The run must not hang
    // waiting for them.
    config.num_threads = 20;
    config.progress = [&](std::int64_t done, std::int64_t total, float) {
        EXPECT_EQ(total, 6);
        seen.push_back(done);
    };
    run_backward_frame(config, record, ok);
    EXPECT_EQ(seen.back(), 6);
}

// With no passes there would be nothing to average, so zero is refused just like negative counts.
TEST(BackwardFrame, PassCountMustBePositive) {
    for (int passes : {0, -1, -1000}) {
        BackwardFrameConfig config;
        config.width = 2, config.height = 2, config.bands = 1, config.passes = passes;
        EXPECT_EQ(message_of<std::invalid_argument>([&] {
                      run_backward_frame(config, ExecutionRecord{}, [](int, int, int, PathSample&) { return false; });
                  }),
                  "spp must be at least 1")
            << passes;
    }
}

TEST(MaxDepthOverride, ParsesAPositiveDecimalPrefix) {
    struct Case {
        const char* text;
        int value;
    };
    // Zero stands for no override. Leading blanks and a plus sign are skipped and parsing stops at
    // the first other character, so "1e3" gives 1. 99999999999 does not fit an int and gives 0
    // instead of a wrapped or clamped value.
    const std::vector<Case> cases = {{"12", 12},  {"  7x", 7},   {"+5", 5}, {"0", 0},           {"-3", 0},
                                     {"abc", 0},  {"", 0},       {"1e3", 1}, {"99999999999", 0}, {nullptr, 0}};
    for (const Case& c : cases) EXPECT_EQ(parse_max_depth_override(c.text), c.value) << (c.text ? c.text : "null");

    ::setenv("VORN_MAX_DEPTH", "9", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(apply_max_depth_override(16, "[CPU bwd]"), 9);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[CPU bwd] VORN_MAX_DEPTH=9\n");
    ::setenv("VORN_MAX_DEPTH", "-2", 1);
    // -2 parses to 0, so the default of 16 stays and nothing is printed; the message appears only
    // when an override takes effect.
    testing::internal::CaptureStdout();
    EXPECT_EQ(apply_max_depth_override(16, "[CPU bwd]"), 16);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ::unsetenv("VORN_MAX_DEPTH");
    // The variable belongs to the whole process, so it is removed before this last check and
    // cannot change the depth in later tests.
    EXPECT_EQ(apply_max_depth_override(16, "[CPU bwd]"), 16);
}

// ---- reflectance factors -------------------------------------------------------

namespace {

// Turns a reflectance view into the orthographic camera that trace expects. All 16 transform
// entries are copied, and the translation sits at 3, 7 and 11.
CameraModel camera_of(const BrfView& v) {
    CameraModel c;
    c.type = kSensorOrthographic;
    c.width = v.width;
    c.height = v.height;
    std::copy(v.xform, v.xform + 16, c.xform);
    c.ortho_w = v.ortho_w;
    c.ortho_h = v.ortho_h;
    return c;
}

}  // namespace

TEST(BrfFrame, LambertianPlaneGivesItsRadianceTimesFootprintAndCosine) {
    LambertianPlane plane = nadir_plane(35);
    plane.rr_depth = kBrfRouletteDepth;
    // The requested 6 x 4 wins over the scene extents of 99, and the standoff is the larger of 3 -
    // 0 + 1 = 4 and |50 - 0| = 50.
    const BrfFootprint footprint = brf_footprint(6.0f, 4.0f, 99.0f, 99.0f, 0.0f, 3.0f, 0.0f, 50.0f);
    EXPECT_EQ(footprint.standoff, 50.0f);
    // Four directions, three of them not of unit length, so the result also shows that they are
    // normalized.
    const std::vector<float> directions = {0, 0, 1, 0.5f, 0.2f, 1, -0.7f, 0, 0.3f, 0, -2, 1};
    std::vector<std::int64_t> done;
    const BrfResult r = run_brf_directions(
        directions.data(), 4, 1000, 2, footprint,
        [&](const BrfView& view, int passes) {
            EXPECT_EQ(passes, 16);
            LambertianPlane p = plane;
            p.camera = camera_of(view);
            // Every view images the same footprint of the plane.
            const CameraRay corner = generate_camera_ray(p.camera, 0, 0, 0.0f, 0.0f);
            const Vec3 on_plane = corner.origin + corner.direction * (-corner.origin.z / corner.direction.z);
            EXPECT_NEAR(on_plane.x, 0.0f, 1e-3f);
            EXPECT_NEAR(on_plane.y, 0.0f, 1e-3f);
            return run_plane(p, passes, 3);
        },
        [&](std::int64_t d, std::int64_t total, float) {
            EXPECT_EQ(total, 4 * 16 * 1024);  // the photons traced: 16 passes at least
            done.push_back(d);
        });
    ASSERT_EQ(r.brf.size(), 8u);
    for (int i = 0; i < 4; ++i) {
        const float* d = &directions[3 * i];
        const double uz = d[2] / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (int b = 0; b < 2; ++b) {
            // The tolerance leaves no room for noise, so it also requires that roulette does not
            // start at the first bounce. For the direction (-0.7, 0, 0.3) the cosine is 0.3 /
            // sqrt(0.58), about 0.394.
            EXPECT_NEAR(r.brf[i * 2 + b], plane.expected(b) * 6.0 * 4.0 * uz, 1e-4 * plane.expected(b) * 24) << i;
        }
    }
    EXPECT_EQ(done, (std::vector<std::int64_t>{16384, 32768, 49152, 65536}));
    // run_plane labels its record as a backward run; the combined result must carry the
    // reflectance workflow and executor instead.
    EXPECT_EQ(r.execution.executor, "embree.cpu.optical_brf");
    EXPECT_EQ(r.execution.workflow, std::uint8_t(WorkflowIdentity::optical_brf));
    EXPECT_EQ(r.execution.dispatch_seconds, -1.0);
}

TEST(BrfFrame, AbortedDirectionIsAnErrorNotAZeroReflectance) {
    const BrfFootprint footprint = brf_footprint(0, 0, 2, 2, 0, 1, 0, 10);
    const std::vector<float> directions = {0, 0, 1, 0, 0.3f, 1};
    int runs = 0;
    // Caught by hand rather than with EXPECT_THROW, because the flags and the execution record
    // inside the exception are checked too.
    try {
        run_brf_directions(directions.data(), 2, 100000000, 1, footprint,
                           [&](const BrfView&, int passes) {
                               ++runs;
                               OpticalBackwardResult r;
                               r.radiance.assign(1024, 0.0f);
                               r.execution.field_program_profile = "constant";
                               // The first direction succeeds and the second aborts. The finished
                               // one must not be returned as a partial result.
                               r.native_error_flags = runs == 2 ? 4u : 0u;
                               EXPECT_EQ(passes, 48828);  // 10^8 photons over 2 x 1024 pixels, whole passes
                               return r;
                           },
                           {});
        FAIL() << "no exception";
    } catch (const BrfRunAborted& e) {
        EXPECT_EQ(e.native_error_flags, 4u);
        EXPECT_EQ(e.execution.executor, "embree.cpu.optical_brf");
        EXPECT_EQ(e.execution.field_program_profile, "constant");
        EXPECT_STREQ(e.what(), "native transport aborted; boundary traversal limit exceeded");
    }
    EXPECT_EQ(runs, 2);
}

TEST(BrfFrame, ArgumentsDirectionsAndPassBudget) {
    struct Args {
        std::int64_t dims, elements, photons, depth;
        const char* message;  // nullptr: accepted
    };
    // The first rejected row has 6 elements, a multiple of three, so it can fail only on its two
    // dimensions.
    const std::vector<Args> cases = {
        {1, 3, 1, 1, nullptr},
        {2, 6, 1, 1, "directions must be a nonempty flat float3 array"},
        {1, 0, 1, 1, "directions must be a nonempty flat float3 array"},
        {1, 4, 1, 1, "directions must be a nonempty flat float3 array"},
        {1, 3, 0, 1, "BRF photon count and maximum depth must be positive"},
        {1, 3, 5, 0, "BRF photon count and maximum depth must be positive"},
    };
    for (const Args& a : cases) {
        if (a.message == nullptr) {
            EXPECT_NO_THROW(check_brf_arguments(a.dims, a.elements, a.photons, a.depth));
            continue;
        }
        EXPECT_EQ(
            message_of<std::invalid_argument>([&] { check_brf_arguments(a.dims, a.elements, a.photons, a.depth); }),
            a.message);
    }
    // Whole passes up to the photons asked, at least 16, with no upper cap.
    EXPECT_EQ(brf_passes_per_direction(1000, 1, ""), 16);
    // 8000000 / 1024 is 7812.5 and is rounded down, so apart from the minimum of 16 a run never
    // traces more photons than asked.
    EXPECT_EQ(brf_passes_per_direction(8000000, 1, ""), 7812);
    EXPECT_EQ(brf_passes_per_direction(10000000000LL, 1, ""), 9765625);
    EXPECT_EQ(brf_passes_per_direction(2 * 1024 * 100, 2, ""), 100);
    // The largest allowed count passes and one pass more throws, which pins the limit from both
    // sides. The prefix "Vulkan " opens the message so that it names the backend.
    EXPECT_EQ(brf_passes_per_direction(std::int64_t{kMaxBrfPasses} * 1024, 1, ""), kMaxBrfPasses);
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [] { brf_passes_per_direction((std::int64_t{kMaxBrfPasses} + 1) * 1024, 1, "Vulkan "); }),
              "Vulkan BRF photon count 2199023240192 asks for 2147483633 passes per direction; at most 2147483632 "
              "are possible");

    // Requested sizes of 0 fall back to the scene extents, 8 and 6.
    const BrfFootprint f = brf_footprint(0, 0, 8, 6, 2, 5, 1, 3);
    EXPECT_EQ(f.x_size, 8.0f);
    EXPECT_EQ(f.y_size, 6.0f);
    EXPECT_EQ(f.standoff, 5.0f);  // 5 - 1 + 1 beats |3 - 2|
    // The direction (0, 0, 2) is normalized first, otherwise the height would be 2 + 2 * 5 = 12
    // instead of 7.
    const BrfView up = brf_view(0, 0, 2, f);
    EXPECT_EQ(up.xform[3], 4.0f);
    EXPECT_EQ(up.xform[7], 3.0f);
    EXPECT_EQ(up.xform[11], 7.0f);  // h + D straight above the tile centre
    struct Dir {
        float x, y, z;
        const char* message;
    };
    // A NaN component makes the length NaN, for which every ordered comparison is false, so the
    // length check has to be written to reject it along with zero.
    for (const Dir& d : std::vector<Dir>{{0, 0, 0, "BRF observation directions must be nonzero"},
                                         {NAN, 0, 1, "BRF observation directions must be nonzero"},
                                         {1, 0, 0.001f, "BRF observation directions must point upward"},
                                         {0, 1, -1, "BRF observation directions must point upward"}}) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { brf_view(d.x, d.y, d.z, f); }), d.message);
    }
    // Just above the rejected 0.001, so the lower limit on the upward component lies between the
    // two values.
    EXPECT_NO_THROW(brf_view(1, 0, 0.0011f, f));
}
