/*
 * Traces backward paths through scenes without optical media, either one pixel at a time or a
 * whole row in step. The row version moves pixel indices between lists: active paths look for
 * their next surface, those that hit one are shaded and tested against the sun, and the survivors
 * become active again. All per-path data stays in arrays indexed by pixel, so the lists can shrink
 * and change order freely. Each path that began is finished and emitted once, unless the run stops
 * first.
 */
#include "backends/cpu/backward_mesh_kernel.h"

#include <algorithm>

#include "backends/cpu/scene/ray_queries.h"

namespace vorn::embree {

// Queries are counted in a local and added once at the end, which keeps the shared atomic out of
// the tracing itself.
bool trace_backward_pixel_mesh(const MeshKernelScene& k, int x, int y, int pass, backend::PathSample& sample) {
    std::uint64_t queries = 0;
    const bool made =
        transport::trace_backward_path(k.path, EmbreeTracer{k.scene}, x, y, pass, sample, queries);
    if (made && k.segment_counter != nullptr) k.segment_counter->fetch_add(queries, std::memory_order_relaxed);
    return made;
}

// The lists hold pixel x values and a path appears at most once in each, so reserving the row
// width means push_back never reallocates during a run.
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
    for (std::vector<int>* list : {&active, &querying, &requery, &surfaced, &lit}) list->reserve(n);
}

namespace {

using transport::SurfaceHit;

// Packet widths, as measured on the bench canopy: the closest-hit rays of a
// row (camera rays of neighbouring pixels, then scattered rays) ran fastest
// in packets of 8, the parallel sun rays in packets of 16.
constexpr int kClosestHitLanes = 8;
// The local ray arrays below have kMaxPacketRays entries, so neither lane count may exceed it.
constexpr int kSunRayLanes = kMaxPacketRays;

// The closest hits of the paths in `list`, kClosestHitLanes at a time.
void closest_hits(const transport::BackwardPathScene& p, const EmbreeSceneManager& scene, MeshWavefront& w,
                  const std::vector<int>& list) {
    Vec3 origins[kMaxPacketRays];
    Vec3 directions[kMaxPacketRays];
    float t_near[kMaxPacketRays];
    float t_far[kMaxPacketRays];
    SurfaceHit* hits[kMaxPacketRays];
    constexpr int lanes = kClosestHitLanes;
    const int n = static_cast<int>(list.size());
    for (int first = 0; first < n; first += lanes) {
        // The last packet may be short: 20 paths are traced as 8, 8 and 4.
        const int count = std::min(lanes, n - first);
        for (int j = 0; j < count; ++j) {
            const std::size_t i = static_cast<std::size_t>(list[static_cast<std::size_t>(first + j)]);
            origins[j] = w.paths[i].origin;
            directions[j] = w.paths[i].direction;
            t_near[j] = w.t_near[i];
            t_far[j] = transport::surface_query_far(p, w.paths[i]);
            // The packet writes through this pointer straight into the path's own hit record, so
            // no copy from lane to pixel is needed afterwards.
            hits[j] = &w.hits[i];
            // Counted per path, so a ray traced again after crossing a periodic wall counts again,
            // and the row total picks it up when the path finishes.
            ++w.paths[i].queries;
        }
        intersect_closest_packet(scene, count, origins, directions, t_near, t_far, hits);
    }
}

// The sun term of the lit paths in `w.lit`, their shadow rays traced as
// packets (and on through the repeated tiles one by one).
void sun_terms(const MeshKernelScene& k, MeshWavefront& w) {
    const EmbreeSceneManager& scene = *k.scene;
    Vec3 origins[kMaxPacketRays];
    bool occluded[kMaxPacketRays];
    constexpr int lanes = kSunRayLanes;
    const int n = static_cast<int>(w.lit.size());
    for (int first = 0; first < n; first += lanes) {
        const int count = std::min(lanes, n - first);
        for (int j = 0; j < count; ++j) {
            origins[j] = w.sun_origin[static_cast<std::size_t>(w.lit[static_cast<std::size_t>(first + j)])];
        }
        occluded_packet(scene, count, origins, k.path.sun, transport::kSunShadowRayExtent, occluded);
        for (int j = 0; j < count; ++j) {
            const std::size_t i = static_cast<std::size_t>(w.lit[static_cast<std::size_t>(first + j)]);
            // The order saves work: only a ray the packet found clear inside the cell is followed
            // into the repeated tiles, and a blocked one skips that search.
            if (occluded[j] ||
                shadow_ray_occluded_beyond_cell(scene, origins[j], k.path.sun, transport::kSunShadowRayExtent)) {
                continue;
            }
            transport::add_sun_seen(k.path, w.events[i], w.paths[i], w.sun_cosine[i], 1.0f, nullptr,
                                    kEventSurface, w.samples[i]);
        }
    }
}

}  // namespace

void trace_backward_row_mesh(const MeshKernelScene& k, MeshWavefront& w, int y, int pass,
                             const backend::BackwardRowSink& sink) {
    const transport::BackwardPathScene& p = k.path;
    const EmbreeTracer tracer{k.scene};
    const int width = p.camera.width;
    std::uint64_t queries = 0;
    // Closes a path: its escape term must be added before the sample is emitted, as the sink
    // copies the values into the sums at once. The caller must then leave x out of the lists, or
    // the pixel would be counted twice in this pass.
    const auto finish = [&](int x) {
        const std::size_t i = static_cast<std::size_t>(x);
        transport::add_escape(p, w.paths[i], w.samples[i]);
        queries += w.paths[i].queries;
        sink.emit(x, w.samples[i]);
    };

    // The wavefront is reused from row to row, and a stopped row can leave indices behind.
    w.active.clear();
    for (int x = 0; x < width; ++x) {
        const std::size_t i = static_cast<std::size_t>(x);
        w.paths[i] = transport::PathState{};
        // A pixel whose path cannot begin enters no list, so nothing is emitted for it in this
        // pass.
        if (transport::begin_backward_path(p, tracer, x, y, pass, w.rng[i], w.paths[i], w.samples[i])) {
            w.active.push_back(x);
        }
    }
    // The stop is noticed once per depth step. Paths still active then are dropped without being
    // emitted.
    while (!w.active.empty() && !sink.stopped()) {
        // Paths go on singly from their present state and random stream. A row narrower than 8
        // pixels takes this branch at once and never forms a packet.
        if (static_cast<int>(w.active.size()) < kWavefrontMinPaths) {
            for (int x : w.active) {
                const std::size_t i = static_cast<std::size_t>(x);
                transport::continue_backward_path(p, tracer, w.rng[i], w.paths[i], w.samples[i]);
                finish(x);
            }
            w.active.clear();
            break;
        }
        // The next surface of every path, through the periodic walls.
        w.querying.clear();
        for (int x : w.active) {
            const std::size_t i = static_cast<std::size_t>(x);
            // The limit is tested before a new query: with max_depth 3, a path that has 3 segments
            // finishes here without tracing another ray.
            if (w.paths[i].segments >= p.max_depth) {
                finish(x);
                continue;
            }
            w.t_near[i] = transport::surface_query_near(w.paths[i]);
            w.querying.push_back(x);
        }
        w.surfaced.clear();
        // Repeats until every path has either hit a surface or left the scene. Only paths that
        // crossed a periodic wall stay in for another turn, so the batches shrink.
        while (!w.querying.empty()) {
            closest_hits(p, *k.scene, w, w.querying);
            w.requery.clear();
            for (int x : w.querying) {
                const std::size_t i = static_cast<std::size_t>(x);
                if (w.hits[i].hit) {
                    w.surfaced.push_back(x);
                } else if (transport::wrap_after_miss(p, w.paths[i])) {
                    // The near limit computed earlier belongs to the departure from the last
                    // surface. The continued ray searches from 0, so a surface right behind the
                    // wall is not skipped.
                    w.t_near[i] = 0.0f;
                    w.requery.push_back(x);
                } else {
                    finish(x);
                }
            }
            // Swapping reuses both buffers; the old list, now in requery, is cleared at the start
            // of the next turn.
            std::swap(w.querying, w.requery);
        }
        // The surface events, their emission and the sun.
        w.lit.clear();
        // Active is rebuilt from the paths that reached a surface. Paths that wrapped come later
        // in it, so it need not be in ascending x.
        w.active.clear();
        for (int x : w.surfaced) {
            const std::size_t i = static_cast<std::size_t>(x);
            if (!transport::arrive_at_surface(p, tracer, w.paths[i], w.hits[i], w.events[i], w.samples[i])) {
                finish(x);
                continue;
            }
            w.active.push_back(x);
            // A path without a sun ray still stays active, since it can scatter on and gather
            // light later.
            if (transport::sun_ray_origin(p, tracer, w.events[i], w.sun_cosine[i], w.sun_origin[i])) w.lit.push_back(x);
        }
        // The sun term uses the path as it arrived at this surface, so it has to be added before
        // leave_surface changes that state.
        sun_terms(k, w);
        // On to the next surface, or the end.
        std::size_t kept = 0;
        for (int x : w.active) {
            const std::size_t i = static_cast<std::size_t>(x);
            if (transport::leave_surface(p, tracer, w.events[i], w.rng[i], w.paths[i], w.samples[i])) {
                // Survivors are packed to the front in place; kept never passes the read position,
                // so no unread entry is overwritten. From {2, 5, 9} with 5 ending, {2, 9} remains.
                w.active[kept++] = x;
            } else {
                finish(x);
            }
        }
        w.active.resize(kept);
    }
    if (k.segment_counter != nullptr) k.segment_counter->fetch_add(queries, std::memory_order_relaxed);
}

}  // namespace vorn::embree
