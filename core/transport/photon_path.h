// Photon paths from the sun and the sky into a scene without optical media,
// as steps over the tracer of backward_path.h: emission, the next surface
// through the periodic tile's walls, what a photon leaves where it lands
// (absorption into the layered grid, the leaf rows or the terrain; the share
// scattered towards observation directions; flux-map crossings), BSDF
// scattering and Russian roulette. Written once for host and device code.
//
// A Sink receives every booking:
//   void add(PhotonTally tally, int64_t index, double value);
// Values are always positive. A CPU sink logs them per chunk of photons and
// replays the logs in chunk order; a device sink adds atomically.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/capabilities/scene/surface_albedo.h"
#include "core/physics/box_photons.h"
#include "core/physics/hd.h"
#include "core/physics/pcg32.h"
#include "core/physics/photon_emission.h"
#include "core/physics/vec3.h"
#include "core/transport/backward_path.h"
#include "core/transport/path_constants.h"
#include "core/transport/surface_hit.h"
#include "core/transport/surface_shading.h"
#include "core/transport/table_view.h"

namespace vorn::transport {

enum PhotonTally : uint8_t {
    kTallyGrid = 0,        // forward: absorbed, [layer][iy][ix][band]
    kTallyLeaf,            // forward: absorbed per triangle, [global primitive][band]
    kTallyBrf,             // forward: [direction][band]
    kTallyAlbedo,          // forward: escaping upwards, [band]
    kTallyTerrain,         // forward: absorbed by the terrain instance, [band]
    kTallyDownwelling,     // flux: [iy][ix][band]
    kTallyUpwelling,
    kTallyDownwellingDirect,
    kTallyDownwellingDiffuse,
    kTallyGridDirect,      // media scenes: grid parts of sun and sky photons
    kTallyGridDiffuse,
    kTallyMedium,          // media scenes: absorbed per medium, [medium][band]
    kTallyEscaped,         // media scenes: leaving the scene in any direction, [band]
    kTallyIncident,        // media scenes: emitted, [band]
    kPhotonTallyCount
};

// Observation directions almost in the plane of the surface score nothing.
inline constexpr float kObservationCosineCutoff = 1e-6f;

// What a photon run reads of the scene, as plain views.
struct PhotonPathScene {
    ShadingView shading;
    physics::PhotonSources sources;
    TableView<float> wavelengths;  // per band, 0 where the scene has none
    int32_t bands = 0;
    int32_t max_depth = 0;
    int32_t rr_depth = 0;
    bool footprints = false;  // photons carry no ray footprints

    // The periodic tile (repetitions 0: none) and the scene's highest point.
    int32_t repetitions = 0;
    float cell_x = 0.0f, cell_y = 0.0f;
    float top_z = 0.0f;

    double area_per_photon = 0.0;
    float prob_sun = 1.0f;

    // The horizontal grid over [0, nx cell_w] x [0, ny cell_h].
    int32_t nx = 1, ny = 1;
    float cell_w = 0.0f, cell_h = 0.0f;

    // Forward run: layer boundaries in z (at least two), the terrain
    // instance (-1: none), leaf rows (global primitives) when booked per
    // leaf, and the unit observation directions.
    TableView<float> layer_heights;
    int32_t terrain_instance = -1;
    int64_t leaf_rows = 0;
    TableView<physics::Vec3> observations;

    // Flux run: interactions recorded per photon (0: all), and the maps
    // split by source.
    int32_t max_bounces = 0;
    bool decompose = false;

    // The run's energy budget: the grid split by source, the escaping and
    // the incident power (the CPU module books it in scenes with optical
    // media, a device run always, keeping what it was asked for). The flux
    // run books absorption in the cells of its maps (nothing outside them),
    // the forward run in its layered grid.
    bool budget_tallies = false;
    bool flux_grid = false;
    // Bands of the scene's spectral blocks (the stride of a homogeneous
    // medium's coefficients).
    int32_t spectral_bands = 0;
};

// The photon's weight per band, in the form the roulette step reads.
struct PhotonWeights {
    int bands = 0;
    double* throughput = nullptr;
};

struct Photon {
    physics::Pcg32 rng;
    physics::PhotonLaunch launch;
    PathState path;  // segments count the scattering events
    PhotonWeights weights;

    VORN_HD double power(int b) const { return weights.throughput[b] * launch.weight_factor; }
};

namespace detail {

VORN_HD inline void set_photon_band(const PhotonPathScene& k, ShadingQuery& q, int b) {
    q.band = b;
    q.wavelength = k.wavelengths.size() > static_cast<uint64_t>(b) ? k.wavelengths[b] : 0.0f;
}

}  // namespace detail

// Photon `index` with its `bands` weights in `weights`; false when the
// sources emit nothing for it.
VORN_HD inline bool start_photon(const PhotonPathScene& k, uint64_t index, double* weights, Photon& photon) {
    photon.weights = {k.bands, weights};
    if (!physics::emit_photon(k.sources, index, k.area_per_photon, k.prob_sun, k.bands, photon.rng, photon.launch,
                              weights)) {
        return false;
    }
    photon.path.origin = photon.launch.origin;
    photon.path.direction = photon.launch.direction;
    photon.path.periodic = photon.launch.repetitive && k.repetitions > 0;
    return true;
}

// The same point of the periodic scene inside the cell: a coordinate
// outside it moves by one cell size.
VORN_HD inline physics::Vec3 into_cell(const PhotonPathScene& k, physics::Vec3 p) {
    if (p.x < 0.0f) p.x += k.cell_x;
    if (p.x > k.cell_x) p.x -= k.cell_x;
    if (p.y < 0.0f) p.y += k.cell_y;
    if (p.y > k.cell_y) p.y -= k.cell_y;
    return p;
}

// Cell of the layered forward grid holding p: x and y truncated and clamped
// into the grid, z in the layer whose boundaries enclose it, else the bottom
// or top layer.
VORN_HD inline int64_t forward_grid_cell(const PhotonPathScene& k, physics::Vec3 p) {
    const int32_t layers = static_cast<int32_t>(k.layer_heights.size()) - 1;
    int32_t layer = p.z < k.layer_heights[0] ? 0 : layers - 1;
    for (int32_t j = 0; j < layers; ++j) {
        if (k.layer_heights[j] <= p.z && p.z < k.layer_heights[j + 1]) {
            layer = j;
            break;
        }
    }
    return physics::layered_grid_cell_index(p.x, p.y, layer, k.nx, k.ny, k.cell_w, k.cell_h);
}

// Cell of the flux maps holding p, or -1 outside them.
VORN_HD inline int64_t flux_map_cell(const PhotonPathScene& k, physics::Vec3 p) {
    return physics::flux_map_cell_index(p.x, p.y, k.nx, k.ny, k.cell_w, k.cell_h);
}

// Cell of the run's absorption grid holding p, or -1 where nothing is booked.
VORN_HD inline int64_t absorption_cell(const PhotonPathScene& k, physics::Vec3 p) {
    return k.flux_grid ? flux_map_cell(k, p) : forward_grid_cell(k, p);
}

// Power absorbed in grid cell `cell`, split by source in media scenes.
template <class Sink>
VORN_HD void book_grid(const PhotonPathScene& k, const Photon& photon, int64_t cell, int b, double absorbed,
                       Sink& sink) {
    const int64_t i = b + k.bands * cell;
    sink.add(kTallyGrid, i, absorbed);
    if (k.budget_tallies) sink.add(photon.launch.from_sun ? kTallyGridDirect : kTallyGridDiffuse, i, absorbed);
}

// Absorption where a photon lands: what the surface does not send on for
// the photon's direction (surface_albedo_from; the BSDF draw that follows
// carries on the rest, on average), booked by the terrain instance as
// terrain and by any other surface in the grid cell of the hit and, per
// leaf, the triangle's row (nothing outside the flux maps).
template <class Sink>
VORN_HD void book_surface_absorption(const PhotonPathScene& k, SurfaceEvent& e, const Photon& photon, Sink& sink) {
    const SurfaceHit& hit = *e.hit;
    const bool terrain = k.terrain_instance >= 0 && hit.instance == k.terrain_instance;
    const int64_t cell = terrain ? -1 : absorption_cell(k, hit.position);
    if (!terrain && cell < 0) return;
    const bool leaf = !terrain && hit.global_primitive >= 0 && hit.global_primitive < k.leaf_rows;
    for (int b = 0; b < k.bands; ++b) {
        detail::set_photon_band(k, e.query, b);
        const float albedo = surface_albedo_from(k.shading, *e.material, e.query, e.frame, e.wo);
        const double absorbed = (1.0 - static_cast<double>(albedo)) * photon.power(b);
        if (!(absorbed > 0.0)) continue;
        if (terrain) {
            sink.add(kTallyTerrain, b, absorbed);
            continue;
        }
        book_grid(k, photon, cell, b, absorbed, sink);
        if (leaf) sink.add(kTallyLeaf, b + static_cast<int64_t>(k.bands) * hit.global_primitive, absorbed);
    }
}

// What the surface scatters straight towards each upward observation
// direction: f(wo, v) |cos| power times the transmittance of the way out,
// summed per direction. `visibility(origin, v, -1)` is the part common to
// every band; with `per_band`, `visibility(origin, v, b)` multiplies band b.
template <class Tracer, class Visibility, class Sink>
VORN_HD void book_observations(const PhotonPathScene& k, const Tracer& tracer, SurfaceEvent& e, const Photon& photon,
                               const Visibility& visibility, bool per_band, Sink& sink) {
    const SurfaceHit& hit = *e.hit;
    for (int64_t i = 0; i < static_cast<int64_t>(k.observations.size()); ++i) {
        const physics::Vec3 v = k.observations[i];
        if (!(v.z > 0.0f)) continue;
        const float c = fabsf(physics::dot(v, hit.normal));
        if (c < kObservationCosineCutoff) continue;
        const physics::Vec3 o = tracer.offset_origin(hit.position, hit.geometric_normal, v);
        const float seen = visibility(o, v, -1);
        if (!(seen > 0.0f)) continue;
        const physics::Vec3 wl = e.frame.to_local(v);
        for (int b = 0; b < k.bands; ++b) {
            detail::set_photon_band(k, e.query, b);
            const float f = evaluate_surface_bsdf(k.shading, *e.material, e.query, e.frame, e.wo, wl, false);
            const float through = per_band ? seen * visibility(o, v, b) : seen;
            const double value = static_cast<double>(f) * c * through * photon.power(b);
            if (value > 0.0) sink.add(kTallyBrf, i * k.bands + b, value);
        }
    }
}

// Samples the next local direction wi and weights the photon by
// f |cos| / pdf; false when the path ends (a surface that does not scatter,
// a sample below the pdf cutoff, or every band below the weight cutoff).
VORN_HD inline bool scatter_photon(const PhotonPathScene& k, SurfaceEvent& e, Photon& photon, physics::Vec3& wi) {
    const float q1 = photon.rng.next_float();
    const float q2 = photon.rng.next_float();
    const float q3 = photon.rng.next_float();
    if (k.bands < 1 || !scene::scatters_photons(*e.material)) return false;
    detail::set_photon_band(k, e.query, 0);
    const physics::BsdfSample s = sample_surface_bsdf(k.shading, *e.material, e.query, e.frame, e.wo, false, q3, q2, q1);
    if (!(s.pdf >= kPhotonPdfCutoff) || s.direction.z == 0.0f) return false;
    wi = s.direction;
    bool alive = false;
    for (int b = 0; b < k.bands; ++b) {
        detail::set_photon_band(k, e.query, b);
        const float f = evaluate_surface_bsdf(k.shading, *e.material, e.query, e.frame, e.wo, wi, false);
        double& w = photon.weights.throughput[b];
        w *= static_cast<double>(f) * fabsf(wi.z) / s.pdf;
        if (w > kPhotonWeightCutoff) alive = true;
    }
    return alive;
}

// Scatters, plays Russian roulette and moves the photon on; false when its
// path ends at this event.
template <class Tracer>
VORN_HD bool photon_scatters_on(const PhotonPathScene& k, const Tracer& tracer, SurfaceEvent& e, Photon& photon) {
    physics::Vec3 wi;
    if (!scatter_photon(k, e, photon, wi)) return false;
    if (!survive_roulette(k, photon.path, photon.rng, photon.weights)) return false;
    continue_path(tracer, e, wi, photon.path);
    return true;
}

// A forward photon leaving the scene: escaped (media scenes) and, upwards
// with observation directions, albedo.
template <class Sink>
VORN_HD void book_forward_escape(const PhotonPathScene& k, const Photon& photon, Sink& sink) {
    const bool up = k.observations.size() > 0 && photon.path.direction.z > 0.0f;
    for (int b = 0; b < k.bands; ++b) {
        const double p = photon.power(b);
        if (!(p > 0.0)) continue;
        if (k.budget_tallies) sink.add(kTallyEscaped, b, p);
        if (up) sink.add(kTallyAlbedo, b, p);
    }
}

// The power a photon brings into the scene, per band.
template <class Sink>
VORN_HD void book_incident(const PhotonPathScene& k, const Photon& photon, Sink& sink) {
    for (int b = 0; b < k.bands; ++b) {
        const double p = photon.power(b);
        if (p > 0.0) sink.add(kTallyIncident, b, p);
    }
}

// Forward photon `index`: absorption, observation directions and albedo.
// `weights` is scratch for the photon's band weights.
template <class Tracer, class Sink>
VORN_HD void trace_forward_photon(const PhotonPathScene& k, const Tracer& tracer, uint64_t index, double* weights,
                                  Sink& sink) {
    Photon photon;
    if (!start_photon(k, index, weights, photon)) return;
    if (k.budget_tallies) book_incident(k, photon, sink);
    while (photon.path.segments < k.max_depth) {
        SurfaceHit hit;
        if (!next_surface(k, tracer, photon.path, hit)) {
            book_forward_escape(k, photon, sink);
            return;
        }
        ++photon.path.events;
        SurfaceEvent e;
        if (!surface_event(k, photon.path, hit, e)) return;
        book_surface_absorption(k, e, photon, sink);
        const auto unoccluded = [&tracer](physics::Vec3 o, physics::Vec3 v, int) {
            return tracer.sun_occluded(o, v, kSunShadowRayExtent) ? 0.0f : 1.0f;
        };
        book_observations(k, tracer, e, photon, unoccluded, false, sink);
        if (!photon_scatters_on(k, tracer, e, photon)) return;
    }
}

// Where a flux photon last interacted and how many interactions it recorded.
struct FluxRecord {
    int64_t previous_cell = -1;
    int32_t recorded = 0;
};

// A photon arriving at an interaction at p: downwelling into p's cell, and
// upwelling out of the previous interaction's cell when it lies elsewhere.
template <class Sink>
VORN_HD void record_flux_interaction(const PhotonPathScene& k, const Photon& photon, physics::Vec3 p, FluxRecord& r,
                                     Sink& sink) {
    const int64_t c = flux_map_cell(k, p);
    if (c >= 0 && (k.max_bounces == 0 || r.recorded < k.max_bounces)) {
        const PhotonTally source = photon.launch.from_sun ? kTallyDownwellingDirect : kTallyDownwellingDiffuse;
        for (int b = 0; b < k.bands; ++b) {
            const double power = photon.power(b);
            if (!(power > 0.0)) continue;
            sink.add(kTallyDownwelling, b + k.bands * c, power);
            if (k.decompose) sink.add(source, b + k.bands * c, power);
            if (r.previous_cell >= 0 && r.previous_cell != c) {
                sink.add(kTallyUpwelling, b + k.bands * r.previous_cell, power);
            }
        }
        ++r.recorded;
    }
    r.previous_cell = c;
}

// Leaving the scene after scattering is upwelling out of the last cell
// (whatever max_bounces says).
template <class Sink>
VORN_HD void book_flux_escape(const PhotonPathScene& k, const Photon& photon, const FluxRecord& r, Sink& sink) {
    if (photon.path.segments < 1 || r.previous_cell < 0) return;
    for (int b = 0; b < k.bands; ++b) {
        const double p = photon.power(b);
        if (p > 0.0) sink.add(kTallyUpwelling, b + k.bands * r.previous_cell, p);
    }
}

// Flux photon `index`: the up- and downwelling maps.
template <class Tracer, class Sink>
VORN_HD void trace_flux_photon(const PhotonPathScene& k, const Tracer& tracer, uint64_t index, double* weights,
                               Sink& sink) {
    Photon photon;
    if (!start_photon(k, index, weights, photon)) return;
    FluxRecord record;
    while (photon.path.segments < k.max_depth) {
        SurfaceHit hit;
        if (!next_surface(k, tracer, photon.path, hit)) {
            book_flux_escape(k, photon, record, sink);
            return;
        }
        ++photon.path.events;
        record_flux_interaction(k, photon, hit.position, record, sink);
        SurfaceEvent e;
        if (!surface_event(k, photon.path, hit, e)) return;
        if (!photon_scatters_on(k, tracer, e, photon)) return;
    }
}

}  // namespace vorn::transport
