// How much faster the rays of the CPU backward run could be traced as a
// wavefront of Embree packet queries, measured on the rays the run really
// traces.
//
// The scene is bench/peer_canopy.py's canopy, its leaves made by that
// script's own function through the embedded interpreter, the rest set up
// here as the script sets it up. The bench
//   1. times the backward run itself on one thread (simulate_cpu's run),
//   2. runs the same paths again through a tracer that records every query
//      in the order traced: camera rays (a path's first closest hit),
//      extension rays (its later closest hits), sun rays (occlusion),
//   3. replays them on the scene manager's own top-level scene: single-ray
//      queries in the traced order (what the run pays Embree), then packets
//      of 4, 8 and 16 rays grouped as a wavefront tracer could group them
//      (camera rays in pixel tiles; sun and extension rays per depth, of one
//      pass or of all passes at once, sorted by origin, by direction and
//      origin, or the parallel sun rays across their beam), with and without
//      Embree's coherent-rays hint, the packing included,
//   4. prints per kind the time per ray and the bound on the whole run's
//      speed-up if it traced the best way at no other cost: run time over
//      (run time - single-ray Embree time + best packet time).
// Every replay checks its answers against the recorded ones.
//
// Usage: wavefront_replay_bench [spp] [repeats]   (pin it: taskset -c N)
#include <embree4/rtcore.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "backends/cpu/backward_run.h"
#include "backends/cpu/scene/ray_queries.h"
#include "backends/cpu/scene/scene_manager.h"
#include "core/physics/bsdf.h"
#include "core/processes/field_program.h"
#include "core/transport/backward_path.h"

namespace py = pybind11;
using namespace vorn;
using physics::Vec3;

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// --- the scene -------------------------------------------------------------

struct PeerScene {
    float plot = 0, canopy_top = 0;
    int image = 0, max_depth = 0;
};

// As bench/peer_canopy.py's canopy_scene, the leaves from its leaf_triangles.
PeerScene build_peer_canopy(embree::EmbreeSceneManager& s) {
    py::module_::import("sys").attr("path").attr("insert")(0, VORN_BENCH_SOURCE_DIR);
    py::module_ peer = py::module_::import("peer_canopy");
    PeerScene p;
    p.plot = peer.attr("PLOT").cast<float>();
    p.canopy_top = peer.attr("CANOPY_TOP").cast<float>();
    p.image = peer.attr("IMAGE").cast<int>();
    p.max_depth = peer.attr("MAX_DEPTH").cast<int>();
    const double zenith = peer.attr("SUN_ZENITH").cast<double>() * 3.141592653589793 / 180.0;

    s.set_num_bands(1);
    s.upload_spectral_params({peer.attr("GROUND_REFLECTANCE").cast<float>(),
                              peer.attr("LEAF_REFLECTANCE").cast<float>(), peer.attr("SUN_IRRADIANCE").cast<float>(),
                              peer.attr("SKY_RADIANCE").cast<float>()});
    s.add_material(scene::kMaterialBuiltinSurface, 0, 0, physics::kLambertianSurfaceId, {});
    s.add_material(scene::kMaterialBuiltinSurface, 1, 0, physics::kLambertianSurfaceId, {});

    scene::SceneMesh ground;
    ground.vertices.reserve(5);  // the spare add_mesh keeps
    ground.vertices = {{0, 0, 0}, {p.plot, 0, 0}, {p.plot, p.plot, 0}, {0, p.plot, 0}};
    ground.triangles = {{0, 1, 2}, {0, 2, 3}};
    ground.material = 0;
    s.add_instance(static_cast<std::int32_t>(s.add_mesh(std::move(ground))), 0, 0, 0, 1);

    using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
    using Ints = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
    const py::object rng = py::module_::import("numpy").attr("random").attr("default_rng")(25);
    const py::tuple made = peer.attr("leaf_triangles")(rng);
    const Floats vertex_array = made[0].cast<Floats>();
    const Ints triangle_array = made[1].cast<Ints>();
    const auto vertices = vertex_array.unchecked<2>();
    const auto triangles = triangle_array.unchecked<2>();
    scene::SceneMesh leaves;
    leaves.material = 1;
    leaves.vertices.reserve(static_cast<std::size_t>(vertices.shape(0)) + 1);
    for (py::ssize_t i = 0; i < vertices.shape(0); ++i) {
        leaves.vertices.push_back({vertices(i, 0), vertices(i, 1), vertices(i, 2)});
    }
    for (py::ssize_t i = 0; i < triangles.shape(0); ++i) {
        leaves.triangles.push_back({triangles(i, 0), triangles(i, 1), triangles(i, 2)});
    }
    s.add_instance(static_cast<std::int32_t>(s.add_mesh(std::move(leaves))), 0, 0, 0, 1);

    s.set_emitter(0, {static_cast<float>(std::sin(zenith)), 0.0f, static_cast<float>(std::cos(zenith))}, 2);
    s.set_sky(3);
    scene::SensorBlock sensor{};
    sensor.type = scene::kSensorOrthographic;
    sensor.width = sensor.height = p.image;
    sensor.ortho_width = sensor.ortho_height = p.plot;
    const float xform[16] = {1, 0, 0, p.plot / 2, 0, 1, 0, p.plot / 2, 0, 0, 1, p.canopy_top + 2.0f, 0, 0, 0, 1};
    std::copy(xform, xform + 16, sensor.camera_to_world);
    sensor.fov = 60.0f * physics::kPi / 180.0f;
    s.set_sensor(sensor, scene::SensorTail{}, false);
    s.build();
    set_field_program_requirements(s.content_for_requirements(), "optical_surface", "constant", 0, 0, 0, 0, 0, 0,
                                   kFieldModelDiffuse, 1, false, 1, std::string(64, '0'));
    return p;
}

// --- recording ---------------------------------------------------------------

enum Kind : std::uint8_t { kCamera = 0, kExtension = 1, kSun = 2, kKinds = 3 };
const char* const kKindNames[kKinds] = {"camera", "extension", "sun"};

struct RayRecord {
    float org[3], dir[3], tnear, tfar;
    std::uint8_t kind, depth;  // depth: closest hits of the path before this ray
    std::uint16_t pass;
    std::int32_t pixel;
    std::uint32_t prim;  // closest hit: the primitive hit, or RTC_INVALID_GEOMETRY_ID; sun: 1 when occluded
};

struct RecordingTracer {
    embree::EmbreeTracer inner;
    std::vector<RayRecord>* out;
    int* depth;
    int pass, pixel;

    RayRecord record(Kind kind, Vec3 o, Vec3 d, float t_near, float t_far) const {
        return {{o.x, o.y, o.z}, {d.x, d.y, d.z}, t_near, t_far, kind, static_cast<std::uint8_t>(*depth),
                static_cast<std::uint16_t>(pass), pixel, 0};
    }
    transport::SurfaceHit closest_hit(Vec3 o, Vec3 d, float t_near, float t_far) const {
        RayRecord r = record(*depth == 0 ? kCamera : kExtension, o, d, t_near, t_far);
        const transport::SurfaceHit h = inner.closest_hit(o, d, t_near, t_far);
        r.prim = h.hit ? static_cast<std::uint32_t>(h.primitive) : RTC_INVALID_GEOMETRY_ID;
        out->push_back(r);
        ++*depth;
        return h;
    }
    // With no repeated tiles the tracer's sun query is one occlusion query from 1e-4.
    bool sun_occluded(Vec3 o, Vec3 d, float t_far) const {
        RayRecord r = record(kSun, o, d, 1e-4f, t_far);
        const bool occluded = inner.sun_occluded(o, d, t_far);
        r.prim = occluded ? 1u : 0u;
        out->push_back(r);
        return occluded;
    }
    Vec3 offset_origin(Vec3 position, Vec3 normal, Vec3 direction) const {
        return inner.offset_origin(position, normal, direction);
    }
};

std::vector<RayRecord> record_rays(const embree::MeshKernelScene& k, int passes) {
    std::vector<RayRecord> rays;
    backend::PathSample sample(k.path.bands, k.path.outputs);
    const int w = k.path.camera.width, h = k.path.camera.height;
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int depth = 0;
                const RecordingTracer tracer{embree::EmbreeTracer{k.scene}, &rays, &depth, pass, x + y * w};
                std::uint64_t queries = 0;
                transport::trace_backward_path(k.path, tracer, x, y, pass, sample, queries);
            }
        }
    }
    return rays;
}

// --- replay ------------------------------------------------------------------

// One ray through the single-ray query; false when Embree answered otherwise than recorded.
bool replay_one(RTCScene scene, const RayRecord& r) {
    if (r.kind == kSun) {
        RTCRay ray{};
        ray.org_x = r.org[0], ray.org_y = r.org[1], ray.org_z = r.org[2], ray.tnear = r.tnear;
        ray.dir_x = r.dir[0], ray.dir_y = r.dir[1], ray.dir_z = r.dir[2], ray.tfar = r.tfar;
        ray.mask = 0xffffffffu;
        rtcOccluded1(scene, &ray, nullptr);
        return (ray.tfar < 0.0f) == (r.prim == 1u);
    }
    RTCRayHit rh{};
    rh.ray.org_x = r.org[0], rh.ray.org_y = r.org[1], rh.ray.org_z = r.org[2], rh.ray.tnear = r.tnear;
    rh.ray.dir_x = r.dir[0], rh.ray.dir_y = r.dir[1], rh.ray.dir_z = r.dir[2], rh.ray.tfar = r.tfar;
    rh.ray.mask = 0xffffffffu;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &rh, nullptr);
    return (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID ? RTC_INVALID_GEOMETRY_ID : rh.hit.primID) == r.prim;
}

template <class RayN>
void pack_ray(RayN& ray, int lane, const RayRecord& r) {
    ray.org_x[lane] = r.org[0], ray.org_y[lane] = r.org[1], ray.org_z[lane] = r.org[2];
    ray.dir_x[lane] = r.dir[0], ray.dir_y[lane] = r.dir[1], ray.dir_z[lane] = r.dir[2];
    ray.tnear[lane] = r.tnear, ray.tfar[lane] = r.tfar;
    ray.time[lane] = 0.0f, ray.mask[lane] = 0xffffffffu, ray.id[lane] = 0, ray.flags[lane] = 0;
}

// Packet queries, with Embree's coherent-rays hint when `coherent`.
struct QueryArguments {
    RTCIntersectArguments intersect;
    RTCOccludedArguments occluded;
    explicit QueryArguments(bool coherent) {
        rtcInitIntersectArguments(&intersect);
        rtcInitOccludedArguments(&occluded);
        if (coherent) {
            intersect.flags = RTC_RAY_QUERY_FLAG_COHERENT;
            occluded.flags = RTC_RAY_QUERY_FLAG_COHERENT;
        }
    }
};
void intersect_n(const int* v, RTCScene s, RTCRayHit4* p, QueryArguments& a) { rtcIntersect4(v, s, p, &a.intersect); }
void intersect_n(const int* v, RTCScene s, RTCRayHit8* p, QueryArguments& a) { rtcIntersect8(v, s, p, &a.intersect); }
void intersect_n(const int* v, RTCScene s, RTCRayHit16* p, QueryArguments& a) { rtcIntersect16(v, s, p, &a.intersect); }
void occluded_n(const int* v, RTCScene s, RTCRay4* p, QueryArguments& a) { rtcOccluded4(v, s, p, &a.occluded); }
void occluded_n(const int* v, RTCScene s, RTCRay8* p, QueryArguments& a) { rtcOccluded8(v, s, p, &a.occluded); }
void occluded_n(const int* v, RTCScene s, RTCRay16* p, QueryArguments& a) { rtcOccluded16(v, s, p, &a.occluded); }

// Rays r[0 .. n) of one kind as one packet of N lanes; the number of wrong answers.
template <int N, class RayHitN, class RayN>
int replay_packet(RTCScene scene, const RayRecord* r, int n, bool sun, QueryArguments& args) {
    alignas(64) int valid[N];
    int wrong = 0;
    if (sun) {
        alignas(64) RayN ray;
        for (int i = 0; i < N; ++i) {
            valid[i] = i < n ? -1 : 0;
            pack_ray(ray, i, r[i < n ? i : 0]);
        }
        occluded_n(valid, scene, &ray, args);
        for (int i = 0; i < n; ++i) wrong += (ray.tfar[i] < 0.0f) != (r[i].prim == 1u);
        return wrong;
    }
    alignas(64) RayHitN rh;
    for (int i = 0; i < N; ++i) {
        valid[i] = i < n ? -1 : 0;
        pack_ray(rh.ray, i, r[i < n ? i : 0]);
        rh.hit.geomID[i] = RTC_INVALID_GEOMETRY_ID;
        rh.hit.instID[0][i] = RTC_INVALID_GEOMETRY_ID;
    }
    intersect_n(valid, scene, &rh, args);
    for (int i = 0; i < n; ++i) {
        const bool missed = rh.hit.geomID[i] == RTC_INVALID_GEOMETRY_ID;
        const std::uint32_t prim = missed ? RTC_INVALID_GEOMETRY_ID : rh.hit.primID[i];
        wrong += prim != r[i].prim;
    }
    return wrong;
}

// A replay plan: rays in `order`, cut into groups (a packet never spans two
// groups). The replay reads them from `queue`, copied in that order, as a
// wavefront tracer would keep them.
struct Plan {
    std::vector<std::uint32_t> order;
    std::vector<std::size_t> group_ends;
    std::vector<RayRecord> queue;

    Plan& queued(const std::vector<RayRecord>& rays) {
        queue.clear();
        for (std::uint32_t i : order) queue.push_back(rays[i]);
        return *this;
    }
};

struct Timing {
    double seconds = 0;
    long long wrong = 0;
};

Timing replay(RTCScene scene, const Plan& plan, int lanes, bool sun, bool coherent = false) {
    Timing t;
    QueryArguments args(coherent);
    const double start = cpu_seconds();
    std::size_t first = 0;
    for (std::size_t end : plan.group_ends) {
        for (std::size_t i = first; i < end; i += static_cast<std::size_t>(lanes)) {
            const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(lanes), end - i));
            const RayRecord* r = plan.queue.data() + i;
            if (lanes == 1) {
                t.wrong += !replay_one(scene, *r);
            } else if (lanes == 4) {
                t.wrong += replay_packet<4, RTCRayHit4, RTCRay4>(scene, r, n, sun, args);
            } else if (lanes == 8) {
                t.wrong += replay_packet<8, RTCRayHit8, RTCRay8>(scene, r, n, sun, args);
            } else {
                t.wrong += replay_packet<16, RTCRayHit16, RTCRay16>(scene, r, n, sun, args);
            }
        }
        first = end;
    }
    t.seconds = cpu_seconds() - start;
    return t;
}

// 10 bits per axis of a point in the box, interleaved.
std::uint32_t morton(const float* p, const std::array<float, 6>& box) {
    auto spread = [](std::uint32_t v) {
        v = (v * 0x00010001u) & 0xFF0000FFu;
        v = (v * 0x00000101u) & 0x0F00F00Fu;
        v = (v * 0x00000011u) & 0xC30C30C3u;
        v = (v * 0x00000005u) & 0x49249249u;
        return v;
    };
    std::uint32_t code = 0;
    for (int a = 0; a < 3; ++a) {
        const float extent = box[3 + a] - box[a];
        const float u = extent > 0.0f ? (p[a] - box[a]) / extent : 0.0f;
        const auto q = static_cast<std::uint32_t>(std::clamp(u, 0.0f, 1.0f) * 1023.0f);
        code |= spread(q) << a;
    }
    return code;
}

std::uint32_t octant(const float* d) { return (d[0] < 0 ? 1u : 0u) | (d[1] < 0 ? 2u : 0u) | (d[2] < 0 ? 4u : 0u); }

// 16 bits per axis of a point in the square, interleaved.
std::uint32_t morton2(float u, float v) {
    auto spread = [](std::uint32_t x) {
        x = (x | (x << 8)) & 0x00FF00FFu;
        x = (x | (x << 4)) & 0x0F0F0F0Fu;
        x = (x | (x << 2)) & 0x33333333u;
        x = (x | (x << 1)) & 0x55555555u;
        return x;
    };
    return spread(static_cast<std::uint32_t>(std::clamp(u, 0.0f, 1.0f) * 65535.0f)) |
           (spread(static_cast<std::uint32_t>(std::clamp(v, 0.0f, 1.0f) * 65535.0f)) << 1);
}

// Where a ray crosses the plane z = 0 (parallel rays that cross it close
// together meet the same leaves), as a Morton code over twice the box.
std::uint32_t beam_position(const RayRecord& r, const std::array<float, 6>& box) {
    const float dz = std::fabs(r.dir[2]) > 1e-6f ? r.dir[2] : 1e-6f;
    const float s = -r.org[2] / dz;
    const float x = r.org[0] + s * r.dir[0], y = r.org[1] + s * r.dir[1];
    const float wx = box[3] - box[0], wy = box[4] - box[1];
    return morton2((x - box[0] + 0.5f * wx) / (2.0f * wx), (y - box[1] + 0.5f * wy) / (2.0f * wy));
}

// One of 4096 direction cells (64 in azimuth x 64 in cosine of the zenith angle).
std::uint64_t direction_cell(const float* d) {
    const float azimuth = (std::atan2(d[1], d[0]) + physics::kPi) / (2.0f * physics::kPi);
    return morton2(0.5f * (d[2] + 1.0f), azimuth) >> 20;
}

enum class Sort { traced, origin, octant_origin, direction_origin, beam };
const char* sort_name(Sort s) {
    return s == Sort::traced ? "traced order"
           : s == Sort::origin ? "by origin"
           : s == Sort::octant_origin ? "by octant, origin"
           : s == Sort::direction_origin ? "by direction cell, origin"
                                      : "across the beam";
}

// Rays of `kind` in the order traced (one group), or grouped by depth (and
// pass, unless `all_passes`) and sorted within each group.
Plan depth_plan(const std::vector<RayRecord>& rays, Kind kind, Sort sort, bool all_passes,
                const std::array<float, 6>& box) {
    Plan plan;
    for (std::uint32_t i = 0; i < rays.size(); ++i) {
        if (rays[i].kind == kind) plan.order.push_back(i);
    }
    if (sort == Sort::traced) {
        plan.group_ends.push_back(plan.order.size());
        return plan.queued(rays);
    }
    auto group = [&](std::uint32_t i) {
        return (all_passes ? 0ull : static_cast<unsigned long long>(rays[i].pass) << 8) | rays[i].depth;
    };
    auto key = [&](std::uint32_t i) {
        if (sort == Sort::beam) return static_cast<std::uint64_t>(beam_position(rays[i], box));
        const std::uint64_t o = sort == Sort::octant_origin      ? octant(rays[i].dir)
                                : sort == Sort::direction_origin ? direction_cell(rays[i].dir)
                                                                 : 0u;
        return (o << 32) | morton(rays[i].org, box);
    };
    std::vector<std::uint64_t> keys(rays.size());
    for (std::uint32_t i : plan.order) keys[i] = key(i);
    std::stable_sort(plan.order.begin(), plan.order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const auto ga = group(a), gb = group(b);
        return ga != gb ? ga < gb : keys[a] < keys[b];
    });
    for (std::size_t i = 1; i <= plan.order.size(); ++i) {
        if (i == plan.order.size() || group(plan.order[i]) != group(plan.order[i - 1])) plan.group_ends.push_back(i);
    }
    return plan.queued(rays);
}

// Camera rays of each pass in tiles of tw x th pixels, tiles row by row.
Plan camera_plan(const std::vector<RayRecord>& rays, int width, int height, int tw, int th) {
    Plan plan;
    std::vector<std::uint32_t> cameras;
    for (std::uint32_t i = 0; i < rays.size(); ++i) {
        if (rays[i].kind == kCamera) cameras.push_back(i);
    }
    auto tile_key = [&](std::uint32_t i) {
        const int x = rays[i].pixel % width, y = rays[i].pixel / width;
        const long long tile = (y / th) * ((width + tw - 1) / tw) + x / tw;
        return (static_cast<long long>(rays[i].pass) * height * width + tile) * (tw * th) + (y % th) * tw + x % tw;
    };
    plan.order = cameras;
    std::stable_sort(plan.order.begin(), plan.order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return tile_key(a) < tile_key(b); });
    // A packet never spans two tiles.
    const std::size_t per_tile = static_cast<std::size_t>(tw * th);
    for (std::size_t i = 1; i <= plan.order.size(); ++i) {
        if (i == plan.order.size() || tile_key(plan.order[i]) / static_cast<long long>(per_tile) !=
                                          tile_key(plan.order[i - 1]) / static_cast<long long>(per_tile)) {
            plan.group_ends.push_back(i);
        }
    }
    return plan.queued(rays);
}

// Smallest time over `repeats` replays (each checked).
Timing best_of(int repeats, const std::function<Timing()>& run) {
    Timing best;
    for (int r = 0; r < repeats; ++r) {
        const Timing t = run();
        if (r == 0 || t.seconds < best.seconds) best.seconds = t.seconds;
        best.wrong += t.wrong;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int spp = argc > 1 ? std::atoi(argv[1]) : 8;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    py::scoped_interpreter python;

    embree::EmbreeSceneManager scene;
    const PeerScene peer = build_peer_canopy(scene);
    RTCScene top = scene.top_level_scene();
    OpticalOutputSelection outputs;
    outputs.standard_error = true;

    // 1. The run itself, one thread.
    double run_seconds = 0;
    double mean = 0;
    // A one-sample warm-up first.
    embree::run_optical_backward_cpu(scene, 1, peer.max_depth, backend::kCameraRouletteDepth, 1, {}, outputs);
    for (int r = 0; r < repeats; ++r) {
        const double start = cpu_seconds();
        const OpticalBackwardResult result =
            embree::run_optical_backward_cpu(scene, spp, peer.max_depth, backend::kCameraRouletteDepth, 1, {}, outputs);
        const double s = cpu_seconds() - start;
        if (r == 0 || s < run_seconds) run_seconds = s;
        mean = 0;
        for (float v : result.radiance) mean += v;
        mean /= double(result.radiance.size());
    }
    std::printf("run: %d spp, %d x %d, one thread: %.3f s CPU (best of %d), mean radiance %.17g\n", spp, peer.image,
                peer.image, run_seconds, repeats, mean);

    // 2. The rays it traces.
    const embree::MeshKernelScene kernel =
        embree::make_mesh_kernel_scene(scene, peer.max_depth, backend::kCameraRouletteDepth, outputs);
    const std::vector<RayRecord> rays = record_rays(kernel, spp);
    long long count[kKinds] = {};
    int deepest = 0;
    for (const RayRecord& r : rays) {
        ++count[r.kind];
        deepest = std::max<int>(deepest, r.depth);
    }
    std::printf("rays: %zu (camera %lld, extension %lld, sun %lld; %.2f per path; deepest %d)\n", rays.size(),
                count[kCamera], count[kExtension], count[kSun],
                double(rays.size()) / (double(spp) * peer.image * peer.image), deepest);

    // 3a. Single rays in the order traced: all together, then each kind alone.
    Plan all;
    all.order.resize(rays.size());
    std::iota(all.order.begin(), all.order.end(), 0u);
    all.group_ends.push_back(rays.size());
    all.queued(rays);
    const Timing single_all = best_of(repeats, [&] { return replay(top, all, 1, false); });
    std::printf("single rays, traced order, all kinds: %.3f s, %.1f ns/ray, %.1f %% of the run (%lld wrong)\n",
                single_all.seconds, 1e9 * single_all.seconds / double(rays.size()),
                100.0 * single_all.seconds / run_seconds, single_all.wrong);

    const std::array<float, 6> box = scene.aabb();
    double single[kKinds] = {}, best[kKinds] = {};
    for (int kind = 0; kind < kKinds; ++kind) {
        const Plan traced = depth_plan(rays, static_cast<Kind>(kind), Sort::traced, false, box);
        const bool sun = kind == kSun;
        const Timing t = best_of(repeats, [&] { return replay(top, traced, 1, sun); });
        single[kind] = best[kind] = t.seconds;
        const double n = double(count[kind]);
        std::printf("\n%s rays (%lld): single, traced order: %.3f s, %.1f ns/ray (%lld wrong);"
                    " ns/ray with N lanes (Nc: coherent hint)\n",
                    kKindNames[kind],
                    count[kind], t.seconds, 1e9 * t.seconds / n, t.wrong);

        // 3b. The groupings a wavefront tracer could make.
        // Made one at a time when measured: at 64 spp a plan's queue is a few hundred MB.
        std::vector<std::pair<std::string, std::function<Plan()>>> plans;
        if (kind == kCamera) {
            const int tiles[][2] = {{4, 1}, {2, 2}, {8, 1}, {4, 2}, {16, 1}, {4, 4}, {8, 8}};
            for (const auto& wh : tiles) {
                const int tw = wh[0], th = wh[1];
                plans.emplace_back(std::to_string(tw) + "x" + std::to_string(th) + " pixel tiles",
                                   [&, tw, th] { return camera_plan(rays, peer.image, peer.image, tw, th); });
            }
        } else {
            for (Sort sort : {Sort::traced, Sort::origin, Sort::octant_origin, Sort::direction_origin, Sort::beam}) {
                // Sun rays share one direction; the beam sort is for parallel rays only.
                const bool useful = kind == kSun ? sort == Sort::traced || sort == Sort::origin || sort == Sort::beam
                                                 : sort != Sort::beam;
                if (!useful) continue;
                for (bool all_passes : {false, true}) {
                    if (sort == Sort::traced && all_passes) continue;
                    const std::string pool = sort == Sort::traced ? "" : all_passes ? ", per depth over all passes"
                                                                                    : ", per pass and depth";
                    plans.emplace_back(std::string(sort_name(sort)) + pool, [&, kind, sort, all_passes] {
                        return depth_plan(rays, static_cast<Kind>(kind), sort, all_passes, box);
                    });
                }
            }
        }
        for (const auto& [name, make] : plans) {
            const Plan plan = make();
            std::printf("  %-52s", name.c_str());
            for (int lanes : {1, 4, 8, 16, -4, -8, -16}) {
                const bool coherent = lanes < 0;
                const int width = coherent ? -lanes : lanes;
                const Timing p =
                    best_of(repeats, [&] { return replay(top, plan, width, sun, coherent); });
                best[kind] = std::min(best[kind], p.seconds);
                std::printf(" %2d%s %5.0f%s", width, coherent ? "c" : ":", 1e9 * p.seconds / n,
                            p.wrong ? " (wrong answers)" : "");
            }
            std::printf("\n");
        }
    }

    // 4. The bound.
    double single_sum = 0, best_sum = 0;
    std::printf("\nper kind, single -> best (ns/ray):");
    for (int kind = 0; kind < kKinds; ++kind) {
        single_sum += single[kind];
        best_sum += best[kind];
        std::printf(" %s %.1f -> %.1f;", kKindNames[kind], 1e9 * single[kind] / double(count[kind]),
                    1e9 * best[kind] / double(count[kind]));
    }
    std::printf("\nEmbree single rays %.3f s (kinds alone; %.3f s interleaved) of the run's %.3f s (%.1f %%);"
                " best packets %.3f s (%.2fx faster)\n",
                single_sum, single_all.seconds, run_seconds, 100.0 * single_all.seconds / run_seconds, best_sum,
                single_sum / best_sum);
    const double rest = run_seconds - single_all.seconds;
    std::printf("bound on the run's speed-up (no other cost): %.3f / (%.3f + %.3f) = %.3fx\n", run_seconds, rest,
                best_sum, run_seconds / (rest + best_sum));
    std::printf("ceiling, our own code free as well: %.3f / %.3f = %.3fx\n", run_seconds, best_sum,
                run_seconds / best_sum);
    return 0;
}
