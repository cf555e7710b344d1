#include "backends/cpu/backward_mesh_kernel.h"

#include <algorithm>

#include "backends/cpu/scene/ray_queries.h"

namespace vorn::embree {

bool trace_backward_pixel_mesh(const MeshKernelScene& k, int x, int y, int pass, backend::PathSample& sample) {
    std::uint64_t queries = 0;
    const bool made =
        transport::trace_backward_path(k.path, EmbreeTracer{k.scene}, x, y, pass, sample, queries);
    if (made && k.segment_counter != nullptr) k.segment_counter->fetch_add(queries, std::memory_order_relaxed);
    return made;
}

MeshWavefront::MeshWavefront(int width, int bands, const OpticalOutputSelection& outputs) {
    const std::size_t n = static_cast<std::size_t>(width);
    samples.assign(n, backend::PathSample(bands, outputs));
    rng.resize(n);
    paths.resize(n);
    hits.resize(n);
    events.resize(n);
    t_near.resize(n);
    sun_cosine.resize(n);
    sun_origin.resize(n);
    for (std::vector<int>* list : {&active, &querying, &requery, &lit}) list->reserve(n);
}

namespace {

using transport::SurfaceHit;

// Packet widths, as measured on the bench canopy: the closest-hit rays of a
// row (camera rays of neighbouring pixels, then scattered rays) ran fastest
// in packets of 8, the parallel sun rays in packets of 16.
constexpr int kClosestHitLanes = 8;
constexpr int kSunRayLanes = kMaxPacketRays;

// The next surface of every path in `w.querying`, their closest hits traced
// kClosestHitLanes at a time. Each lane's outcome is taken up as soon as its
// packet returns, while its records are still in cache: a surface gives the
// path's event, its emission and its sun ray (`w.active`, and `w.lit` with
// the path's place in `w.active`); a wall wrap queues the path for the next
// round (`w.requery`); an escape or an unknown material ends it (`finish`).
template <class Finish>
void reach_surfaces(const MeshKernelScene& k, MeshWavefront& w, const Finish& finish) {
    const transport::BackwardPathScene& p = k.path;
    const EmbreeTracer tracer{k.scene};
    Vec3 origins[kMaxPacketRays];
    Vec3 directions[kMaxPacketRays];
    float t_near[kMaxPacketRays];
    SurfaceHit* hits[kMaxPacketRays];
    constexpr int lanes = kClosestHitLanes;
    w.requery.clear();
    const int n = static_cast<int>(w.querying.size());
    for (int first = 0; first < n; first += lanes) {
        const int count = std::min(lanes, n - first);
        const int* const paths = w.querying.data() + first;
        for (int j = 0; j < count; ++j) {
            const std::size_t i = static_cast<std::size_t>(paths[j]);
            origins[j] = w.paths[i].origin;
            directions[j] = w.paths[i].direction;
            t_near[j] = w.t_near[i];
            hits[j] = &w.hits[i];
        }
        intersect_closest_packet(*k.scene, count, origins, directions, t_near, transport::kClosestHitTfar, hits);
        for (int j = 0; j < count; ++j) {
            const int x = paths[j];
            const std::size_t i = static_cast<std::size_t>(x);
            transport::PathState& path = w.paths[i];
            ++path.queries;
            if (!w.hits[i].hit) {
                if (transport::wrap_after_miss(p, path)) {
                    w.t_near[i] = 0.0f;
                    w.requery.push_back(x);
                } else {
                    finish(x);
                }
                continue;
            }
            if (!transport::arrive_at_surface(p, tracer, path, w.hits[i], w.events[i], w.samples[i])) {
                finish(x);
                continue;
            }
            if (transport::sun_ray_origin(p, tracer, w.events[i], w.sun_cosine[i], w.sun_origin[i])) {
                w.lit.push_back(static_cast<int>(w.active.size()));
            }
            w.active.push_back(x);
        }
    }
    std::swap(w.querying, w.requery);
}

// The sun terms of the paths at a surface and their way on: the sun rays of
// the lit ones traced kSunRayLanes at a time (and on through the repeated
// tiles one by one), each packet followed by the next direction of every
// path up to its last lane, so that a path's records are used while in
// cache. Paths still going stay in `w.active`, in order.
template <class Finish>
void light_and_leave(const MeshKernelScene& k, MeshWavefront& w, const Finish& finish) {
    const transport::BackwardPathScene& p = k.path;
    const EmbreeSceneManager& scene = *k.scene;
    const EmbreeTracer tracer{k.scene};
    Vec3 origins[kMaxPacketRays];
    bool occluded[kMaxPacketRays];
    constexpr int lanes = kSunRayLanes;
    const int n = static_cast<int>(w.lit.size());
    const std::size_t paths = w.active.size();
    std::size_t next = 0, kept = 0;
    for (int first = 0; next < paths; first += lanes) {
        // Past the last packet, the rest of the paths have no sun ray.
        const int count = first < n ? std::min(lanes, n - first) : 0;
        const int* const lit = count > 0 ? w.lit.data() + first : nullptr;
        for (int j = 0; j < count; ++j) {
            origins[j] = w.sun_origin[static_cast<std::size_t>(w.active[static_cast<std::size_t>(lit[j])])];
        }
        occluded_packet(scene, count, origins, p.sun, transport::kSunShadowRayExtent, occluded);
        for (int j = 0; j < count; ++j) {
            if (occluded[j] ||
                shadow_ray_occluded_beyond_cell(scene, origins[j], p.sun, transport::kSunShadowRayExtent)) {
                continue;
            }
            const std::size_t i = static_cast<std::size_t>(w.active[static_cast<std::size_t>(lit[j])]);
            transport::add_sun_seen(p, w.events[i], w.paths[i], w.sun_cosine[i], 1.0f, nullptr, kEventSurface,
                                    w.samples[i]);
        }
        // Every lit path before `end` has had its sun term.
        const std::size_t end = count > 0 ? static_cast<std::size_t>(lit[count - 1]) + 1 : paths;
        for (; next < end; ++next) {
            const int x = w.active[next];
            const std::size_t i = static_cast<std::size_t>(x);
            if (transport::leave_surface(p, tracer, w.events[i], w.rng[i], w.paths[i], w.samples[i])) {
                w.active[kept++] = x;
            } else {
                finish(x);
            }
        }
    }
    w.active.resize(kept);
}

}  // namespace

void trace_backward_row_mesh(const MeshKernelScene& k, MeshWavefront& w, int y, int pass,
                             const backend::BackwardRowSink& sink) {
    const transport::BackwardPathScene& p = k.path;
    const EmbreeTracer tracer{k.scene};
    const int width = p.camera.width;
    std::uint64_t queries = 0;
    const auto finish = [&](int x) {
        const std::size_t i = static_cast<std::size_t>(x);
        transport::add_escape(p, w.paths[i], w.samples[i]);
        queries += w.paths[i].queries;
        sink.emit(x, w.samples[i]);
    };

    w.active.clear();
    for (int x = 0; x < width; ++x) {
        const std::size_t i = static_cast<std::size_t>(x);
        w.paths[i] = transport::PathState{};
        if (transport::begin_backward_path(p, tracer, x, y, pass, w.rng[i], w.paths[i], w.samples[i])) {
            w.active.push_back(x);
        }
    }
    while (!w.active.empty() && !sink.stopped()) {
        if (static_cast<int>(w.active.size()) < kWavefrontMinPaths) {
            for (int x : w.active) {
                const std::size_t i = static_cast<std::size_t>(x);
                transport::continue_backward_path(p, tracer, w.rng[i], w.paths[i], w.samples[i]);
                finish(x);
            }
            w.active.clear();
            break;
        }
        // The next surface of every path, through the periodic walls, with
        // its event, emission and sun ray.
        w.querying.clear();
        for (int x : w.active) {
            const std::size_t i = static_cast<std::size_t>(x);
            if (w.paths[i].segments >= p.max_depth) {
                finish(x);
                continue;
            }
            w.t_near[i] = transport::surface_query_near(w.paths[i]);
            w.querying.push_back(x);
        }
        w.active.clear();
        w.lit.clear();
        while (!w.querying.empty()) reach_surfaces(k, w, finish);
        // The sun, then on to the next surface or the end.
        light_and_leave(k, w, finish);
    }
    if (k.segment_counter != nullptr) k.segment_counter->fetch_add(queries, std::memory_order_relaxed);
}

}  // namespace vorn::embree
