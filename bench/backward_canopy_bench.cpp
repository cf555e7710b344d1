// Backward camera transport in a leaf canopy against bare Embree closest-hit
// queries on the same scene, measured in one run and reported as a ratio.
//
// The canopy is a 10 m x 10 m ground with randomly placed and oriented
// triangular leaves (120,000 by default, leaf area index about 4). The
// transport traces Lambertian leaves and ground with sun shadow rays and a
// uniform sky through the backward run's frame, worker pool and surface
// models; its cost per ray (closest hits and shadow rays) is compared with a
// loop of bare rtcIntersect1 calls on incoherent rays through the same scene.
//
// Usage: backward_canopy_bench [leaves] [image size] [passes] [threads]
#include <embree4/rtcore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

#include "backends/cpu/backward_frame.h"
#include "core/physics/bsdf.h"
#include "core/physics/camera.h"
#include "core/physics/pcg32.h"

using namespace vorn;
using namespace vorn::backend;
using namespace vorn::physics;

namespace {

constexpr float kCell = 10.0f;

struct Canopy {
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;
    unsigned triangles = 0;

    explicit Canopy(unsigned leaves) {
        device = rtcNewDevice(nullptr);
        if (!device) throw std::runtime_error("cannot create an Embree device");
        scene = rtcNewScene(device);
        RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        const unsigned n = leaves + 2;
        auto* v = static_cast<float*>(
            rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), 3 * n));
        auto* idx = static_cast<unsigned*>(
            rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), n));
        const float ground[18] = {0, 0, 0, kCell, 0, 0, kCell, kCell, 0, 0, 0, 0, kCell, kCell, 0, 0, kCell, 0};
        std::copy(ground, ground + 18, v);
        Pcg32 rng;
        rng.seed(2024, 1);
        for (unsigned i = 0; i < leaves; ++i) {
            const Vec3 c{rng.next_float() * kCell, rng.next_float() * kCell, 1.0f + 3.0f * rng.next_float()};
            const Vec3 nrm = normalize(Vec3{rng.next_float() - 0.5f, rng.next_float() - 0.5f, rng.next_float() - 0.5f});
            const ShadingFrame f = shading_frame(length_squared(nrm) > 0.01f ? nrm : Vec3{0, 0, 1});
            const float s = 0.13f;  // leaf area about 0.0073 m^2
            const Vec3 p[3] = {c + f.t * s, c + f.t * (-0.5f * s) + f.b * (0.866f * s),
                               c + f.t * (-0.5f * s) + f.b * (-0.866f * s)};
            for (int k = 0; k < 3; ++k) {
                float* out = v + 3 * (6 + 3 * i + k);
                out[0] = p[k].x, out[1] = p[k].y, out[2] = p[k].z;
            }
        }
        for (unsigned i = 0; i < n; ++i) idx[3 * i] = 3 * i, idx[3 * i + 1] = 3 * i + 1, idx[3 * i + 2] = 3 * i + 2;
        rtcCommitGeometry(g);
        rtcAttachGeometry(scene, g);
        rtcReleaseGeometry(g);
        rtcCommitScene(scene);
        triangles = n;
    }
    ~Canopy() {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }

    bool closest(Vec3 o, Vec3 d, float& t, Vec3& ng, unsigned& prim) const {
        RTCRayHit rh{};
        rh.ray.org_x = o.x, rh.ray.org_y = o.y, rh.ray.org_z = o.z;
        rh.ray.dir_x = d.x, rh.ray.dir_y = d.y, rh.ray.dir_z = d.z;
        rh.ray.tnear = kClosestHitTnear;
        rh.ray.tfar = kClosestHitTfar;
        rh.ray.mask = ~0u;
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene, &rh);
        if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) return false;
        t = rh.ray.tfar;
        ng = normalize(Vec3{rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z});
        prim = rh.hit.primID;
        return true;
    }

    bool occluded(Vec3 o, Vec3 d) const {
        RTCRay r{};
        r.org_x = o.x, r.org_y = o.y, r.org_z = o.z;
        r.dir_x = d.x, r.dir_y = d.y, r.dir_z = d.z;
        r.tnear = 0.0f;
        r.tfar = kSunShadowRayExtent;
        r.mask = ~0u;
        rtcOccluded1(scene, &r);
        return r.tfar < 0.0f;
    }
};

struct Counters {
    std::atomic<long long> closest{0}, shadow{0};
};

// Lambertian leaves (reflectance 0.45, both sides) and ground (0.2), sun at
// 30 degrees, uniform sky; one band.
bool trace_pixel(const Canopy& canopy, const CameraModel& cam, Vec3 sun, int x, int y, int pass, PathSample& s,
                 long long& closest, long long& shadow) {
    Pcg32 rng = backward_sample_rng(std::uint64_t(x) + std::uint64_t(y) * std::uint64_t(cam.width), std::uint64_t(pass));
    const float jx = rng.next_float(), jy = rng.next_float();
    const CameraRay ray = generate_camera_ray(cam, x, y, jx, jy);
    if (!ray.valid) return false;
    s.reset();
    const float irradiance = 1000.0f, sky = 30.0f;
    Vec3 o = ray.origin, d = ray.direction;
    const int max_depth = 16, rr_depth = kCameraRouletteDepth;
    for (int i = 0; i < max_depth; ++i) {
        float t;
        Vec3 ng;
        unsigned prim;
        ++closest;
        if (!canopy.closest(o, d, t, ng, prim)) {
            s.radiance[0] += (i == 0 && dot(d, sun) >= kSunConeCosine ? irradiance / kSunDiscSolidAngle : sky) *
                             s.throughput[0];
            return true;
        }
        const Vec3 p = o + d * t;
        const Vec3 n = dot(ng, d) < 0.0f ? ng : -ng;  // facing the arriving ray
        const ShadingFrame f = shading_frame(n);
        BsdfEvalInput e;
        e.valid = true;
        e.p0 = prim < 2 ? 0.2f : 0.45f;
        e.wo = f.to_local(-d);
        if (dot(n, sun) > 0.0f) {
            ++shadow;
            if (!canopy.occluded(p + n * 2e-4f, sun)) {
                e.wi = f.to_local(sun);
                s.radiance[0] += evaluate_builtin_surface(kLambertianSurfaceId, e) * irradiance * s.throughput[0] *
                                 std::fabs(dot(n, sun));
            }
        }
        const float q1 = rng.next_float(), q2 = rng.next_float(), q3 = rng.next_float();
        BsdfSampleInput si;
        si.valid = true;
        si.p0 = e.p0;
        si.wo = e.wo;
        si.u1 = q3, si.u2 = q2, si.u3 = q1;
        const BsdfSample smp = sample_builtin_surface(kLambertianSurfaceId, si);
        if (smp.pdf < 1e-8f || smp.direction.z == 0.0f) return true;
        e.wi = smp.direction;
        s.throughput[0] *= evaluate_builtin_surface(kLambertianSurfaceId, e) * std::fabs(smp.direction.z) / smp.pdf;
        if (s.throughput[0] <= double(kThroughputCutoff)) return true;
        if (i >= rr_depth) {
            const float q = std::min(kRouletteMaxSurvival, float(s.throughput[0]));
            if (q <= rng.next_float()) return true;
            s.throughput[0] *= 1.0 / q;
        }
        d = normalize(f.to_world(smp.direction));
        o = p + n * 2e-4f;
    }
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned leaves = argc > 1 ? unsigned(std::atol(argv[1])) : 120000u;
    const int size = argc > 2 ? std::atoi(argv[2]) : 256;
    const int passes = argc > 3 ? std::atoi(argv[3]) : 8;
    const int threads = resolve_thread_count(argc > 4 ? std::atoi(argv[4]) : 0);

    const auto build_start = std::chrono::steady_clock::now();
    const Canopy canopy(leaves);
    std::printf("canopy: %u triangles, built in %.3f s\n", canopy.triangles, seconds_since(build_start));

    CameraModel cam;
    cam.type = kSensorPerspective;
    cam.width = cam.height = size;
    cam.fov = 40.0f * kPi / 180.0f;
    const float xform[16] = {1, 0, 0, kCell / 2, 0, 1, 0, kCell / 2, 0, 0, 1, 20.0f, 0, 0, 0, 1};
    std::copy(xform, xform + 16, cam.xform);
    const Vec3 sun = normalize(Vec3{0.5f, 0.0f, 0.866f});

    // Transport through the backward frame.
    std::vector<long long> closest(size_t(threads), 0), shadow(size_t(threads), 0);
    BackwardFrameConfig config;
    config.width = config.height = size;
    config.bands = 1;
    config.passes = passes;
    config.num_threads = threads;
    // Each pool thread counts its rays in its own slot.
    std::atomic<int> next_owner{0};
    thread_local int my_slot = -1;
    const auto transport_start = std::chrono::steady_clock::now();
    const OpticalBackwardResult result =
        run_backward_frame(config, ExecutionRecord{}, [&](int x, int y, int pass, PathSample& s) {
            if (my_slot < 0) my_slot = next_owner.fetch_add(1);
            return trace_pixel(canopy, cam, sun, x, y, pass, s, closest[size_t(my_slot)], shadow[size_t(my_slot)]);
        });
    const double transport_s = seconds_since(transport_start);
    long long n_closest = 0, n_shadow = 0;
    for (int t = 0; t < threads; ++t) n_closest += closest[size_t(t)], n_shadow += shadow[size_t(t)];
    double mean = 0;
    for (float v : result.radiance) mean += v;
    mean /= double(result.radiance.size());

    // Bare closest-hit queries: incoherent rays from random points above and
    // inside the canopy, on the same number of threads.
    const long long bare_rays = std::max(1000000LL, n_closest + n_shadow);
    RunState state;
    std::atomic<long long> bare_hits{0};
    const auto bare_start = std::chrono::steady_clock::now();
    run_counted_items(threads, threads, state, [&](int, std::int64_t item) {
        Pcg32 rng;
        rng.seed(std::uint64_t(item), 17);
        long long hits = 0;
        const long long mine = bare_rays / threads;
        for (long long i = 0; i < mine; ++i) {
            const Vec3 o{rng.next_float() * kCell, rng.next_float() * kCell, 0.1f + 5.0f * rng.next_float()};
            const Vec3 d = normalize(Vec3{2 * rng.next_float() - 1, 2 * rng.next_float() - 1, 2 * rng.next_float() - 1});
            float t;
            Vec3 ng;
            unsigned prim;
            hits += canopy.closest(o, length_squared(d) > 0 ? d : Vec3{0, 0, -1}, t, ng, prim);
        }
        bare_hits.fetch_add(hits);
    });
    const double bare_s = seconds_since(bare_start);
    const long long bare_done = (bare_rays / threads) * threads;

    const double transport_rate = double(n_closest + n_shadow) / transport_s;
    const double bare_rate = double(bare_done) / bare_s;
    std::printf("threads: %d, image %d x %d, %d passes, mean radiance %.4f\n", threads, size, size, passes, mean);
    std::printf("transport: %.3f s, %lld closest + %lld shadow rays, %.2f Mrays/s\n", transport_s, n_closest, n_shadow,
                transport_rate / 1e6);
    std::printf("bare rtcIntersect1: %.3f s, %lld rays (%lld hits), %.2f Mrays/s\n", bare_s, bare_done,
                bare_hits.load(), bare_rate / 1e6);
    std::printf("transport / bare ray throughput: %.3f\n", transport_rate / bare_rate);
    return 0;
}
