// Transport through optical media, as steps over a tracer, shared by every
// run that moves light through vegetation (turbid leaf media) and
// homogeneous media (fog, water, smoke): the regions containing a point, the
// optical-depth walk towards the sun with its hotspot correction, and the
// backward radiance path of one pixel sample through media and surfaces.
// Written once for host and device code: failures come back as bits of the
// transport error word, never as exceptions.
//
// A MediaTracer is a Tracer of backward_path.h that also provides
//   SurfaceHit closest_hit_past_boundary(Vec3 origin, Vec3 direction, float t_near, float t_far) const;
//       // ignores the medium boundary the ray starts on
//   uint32_t containing_media(Vec3 point, Vec3 direction, float t_near, ActiveMediumList& out) const;
//       // the regions enclosing the point; a failure bit (1 or 2) or 0
//   bool boundaries_on_segment(Vec3 origin, Vec3 direction, float t_far, int32_t skip, ActiveMediumList& out) const;
//       // the medium boundaries other than instance `skip` crossed in [0, t_far], nearest first;
//       // false when more than eight are
//   SurfaceHit opaque_hit_on_segment(Vec3 origin, Vec3 direction, float t_far) const;
//       // the nearest surface other than a medium boundary crossed in [0, t_far], a miss when none
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/active_medium_list.h"
#include "core/physics/henyey_greenstein.h"
#include "core/physics/homogeneous_medium.h"
#include "core/physics/hotspot.h"
#include "core/physics/instance_sif_source.h"
#include "core/physics/leaf_normal_sampling.h"
#include "core/physics/medium_free_path.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/turbid_event.h"
#include "core/physics/turbid_medium.h"
#include "core/transport/backward_path.h"
#include "core/transport/containing_media.h"
#include "core/transport/turbid_collision_source.h"

namespace vorn::transport {

// The bits of the transport error word and kMaxMediumCrossings are in
// containing_media.h.
inline constexpr float kNoHitDistance = 1e16f;
inline constexpr float kSunTransmittanceFloor = 1e-8f;

// What the media paths read of the scene besides the backward path's view.
struct MediaPathScene {
    TableView<physics::OpticalTurbidMedium> media;
    TableView<int32_t> material_medium;  // material -> medium, -1 for none
    bool any_homogeneous = false;
    // Instances whose material bounds a medium; with fewer than two no faces
    // of different hulls can coincide. -1: not counted.
    int32_t boundary_instances = -1;
    // Per-instance thermal state of leaf regions, empty when none is held.
    TableView<float> instance_temperature_sunlit;
    TableView<float> instance_temperature_shaded;
    TableView<float> instance_sunlit_fraction;
    TableView<float> instance_emissivity;
    // Per-instance fluorescence of leaf regions: base spectra [band x instances + n],
    // and the optional tables over each instance's grid and leaf orientations
    // (bounds and grid dimensions three per instance).
    TableView<float> instance_sif;
    int32_t instances = 0;
    physics::InstanceSifTables sif_tables{};
    TableView<float> sif_bounds_min, sif_bounds_max;
    TableView<int32_t> sif_grid;
    // Resident Turbid fields whose thermal (thermal mode) or fluorescence
    // (fluorescence mode) spectrum replaces the leaves' own emission.
    TurbidCollisionSources turbid_sources;
};

VORN_HD inline int32_t medium_of_material(const MediaPathScene& m, int32_t material) {
    const int32_t* id = m.material_medium.at(material);
    if (id == nullptr || *id < 0 || static_cast<uint64_t>(*id) >= m.media.size()) return -1;
    return *id;
}

VORN_HD inline const physics::OpticalTurbidMedium* medium_record(const MediaPathScene& m, int32_t index) {
    return m.media.at(index);
}

VORN_HD inline bool is_homogeneous(const physics::OpticalTurbidMedium& r) {
    return r.medium_kind == physics::kMediumHomogeneous;
}

// Directional extinction of a listed region; 0 for an unknown medium.
VORN_HD inline float region_extinction(const MediaPathScene& m, int32_t medium, physics::Vec3 d) {
    const physics::OpticalTurbidMedium* r = medium_record(m, medium);
    return r != nullptr ? physics::projection_lookup(*r, d.z) : 0.0f;
}

// Bands of the spectral blocks a homogeneous medium points at: the run's
// bands, unless a run's scene type says otherwise (an overload found with it).
template <class Scene>
VORN_HD int32_t spectral_block_bands(const Scene& k) {
    return k.bands;
}

// Band b of a homogeneous medium (its blocks were checked before the run).
template <class Scene>
VORN_HD physics::HomogeneousBand homogeneous_band_of(const Scene& k,
                                                            const physics::OpticalTurbidMedium& r, int b) {
    return physics::homogeneous_band(k.shading.spectral_params.data, r.homogeneous_spectral_offset,
                                     spectral_block_bands(k), b);
}

// The nearest cell wall ahead, or none when the scene is not periodic, no
// crossing is left, or the ray is above the whole scene and rising (it meets
// nothing more in any repetition, so wrapping it would only spend steps).
template <class Scene>
VORN_HD physics::PeriodicWall wall_ahead(const Scene& k, physics::Vec3 o, physics::Vec3 d,
                                                int crossings) {
    const physics::PeriodicWall none{physics::kNoWallDistance, -1};
    if (!(k.repetitions > 0) || crossings >= k.repetitions) return none;
    if (physics::periodic_ray_escaped(o, d, k.top_z)) return none;
    return physics::periodic_wall_distance(o, d, k.cell_x, k.cell_y);
}

// A ray crosses the boundary of medium `boundary` at `hit` and goes on a
// step `step` past it: the region of the hit's instance is toggled, and so is
// that of every other boundary the ray crosses at the same place, within the
// step and the t_near of the next query. A closest-hit query reports one of
// several coincident faces (hulls stacked on a shared face) and the step
// would skip the others, leaving the list wrong. False when a region does not
// fit the list.
template <class Tracer>
VORN_HD bool cross_medium_boundaries(const MediaPathScene& m, const Tracer& tracer, physics::ActiveMediumList& active,
                                     const SurfaceHit& hit, int32_t boundary, physics::Vec3 d, float step) {
    if (!physics::toggle_active_medium(active, boundary, hit.instance)) return false;
    if (m.boundary_instances >= 0 && m.boundary_instances < 2) return true;
    physics::ActiveMediumList also;
    if (!tracer.boundaries_on_segment(hit.position - d * kClosestHitTnear, d, step + 2.0f * kClosestHitTnear,
                                      hit.instance, also)) {
        return false;
    }
    for (int j = 0; j < also.count; ++j) {
        if (!physics::toggle_active_medium(active, also.medium[j], also.instance[j])) return false;
    }
    return true;
}

// The stretch of a walk from `origin` along d up to its next event: the
// closest `hit`, the medium its surface bounds (-1 for an opaque surface or
// none), and the cell wall ahead, which comes first when it is nearer (a
// boundary just beyond it is the wall itself); `length` is the distance to
// whichever comes first (kNoHitDistance for neither).
struct WalkStretch {
    bool has_hit = false;
    int32_t boundary = -1;
    physics::PeriodicWall wall{physics::kNoWallDistance, -1};
    bool wall_first = false;
    float length = kNoHitDistance;
};

template <class Scene>
VORN_HD WalkStretch walk_stretch(const Scene& k, const MediaPathScene& m, const SurfaceHit& hit,
                                 physics::Vec3 origin, physics::Vec3 d, int crossings) {
    WalkStretch w;
    w.has_hit = hit.hit != 0;
    w.boundary = w.has_hit ? medium_of_material(m, hit.material) : -1;
    w.wall = wall_ahead(k, origin, d, crossings);
    w.wall_first = physics::periodic_wall_first(w.wall, true, w.has_hit, hit.t, w.boundary >= 0);
    w.length = w.wall_first ? w.wall.distance : w.has_hit ? hit.t : kNoHitDistance;
    return w;
}

// A walk through the cell wall ahead: onto the opposite wall, where the
// walk goes on with its next query from the wall (walk_closest_hit), with
// the regions containing the point a lookup step past it in place of
// `active`. The transport error bits of that lookup, or 0.
template <class Scene, class Tracer>
VORN_HD uint32_t walk_through_wall(const Scene& k, const Tracer& tracer, physics::PeriodicWall wall,
                                   physics::Vec3 d, physics::Vec3& origin, int& crossings,
                                   physics::ActiveMediumList& active) {
    origin = physics::periodic_wall_start(origin, d, wall, k.cell_x, k.cell_y);
    ++crossings;
    active = physics::ActiveMediumList{};
    return tracer.containing_media(origin + d * physics::kWallRegionStep, d, 0.0f, active);
}

// What a ray whose closest hit is `hit` (along unit d) meets there. A
// medium boundary with an opaque surface lying on it (a canopy's hull
// standing on the ground) is met as that surface: the light reaches the
// surface from the side it travels in, still inside the regions it is in,
// and the step past a crossed boundary would skip the surface. The boundary
// is then crossed only by a path that goes on through the surface
// (pass_boundaries_on_surface). Any other hit is met as it is.
template <class Tracer>
VORN_HD SurfaceHit surface_on_boundary(const MediaPathScene& m, const Tracer& tracer, const SurfaceHit& hit,
                                       physics::Vec3 d) {
    if (hit.hit == 0 || medium_of_material(m, hit.material) < 0) return hit;
    SurfaceHit under =
        tracer.opaque_hit_on_segment(hit.position - d * kClosestHitTnear, d, 2.0f * kClosestHitTnear);
    if (under.hit == 0 || medium_of_material(m, under.material) >= 0) return hit;
    under.t = fmaxf(hit.t + under.t - kClosestHitTnear, 0.0f);
    return under;
}

// The closest hit of a media walk's query from `o` along unit d, from
// t_near on: past the medium boundary the ray starts on with
// `past_boundary`; with `on_boundary` an opaque surface lying on a boundary
// met in its place (surface_on_boundary: a walk that steps past the
// boundaries it crosses; one that restarts on them, in homogeneous media,
// meets such a surface next). A query from a cell wall
// (`from_wall`) has no near limit, so a surface just past the wall is not
// skipped, and passes over the medium boundaries within the step the
// regions were looked up at (periodic_cell.glsl).
template <class Tracer>
VORN_HD SurfaceHit walk_closest_hit(const MediaPathScene& m, const Tracer& tracer, physics::Vec3 o,
                                    physics::Vec3 d, float t_near, bool past_boundary, bool on_boundary,
                                    bool from_wall) {
    float near = physics::wall_query_near(from_wall, t_near);
    for (int32_t pass = 0;; ++pass) {
        SurfaceHit hit = past_boundary && !from_wall ? tracer.closest_hit_past_boundary(o, d, near, kClosestHitTfar)
                                                     : tracer.closest_hit(o, d, near, kClosestHitTfar);
        if (on_boundary) hit = surface_on_boundary(m, tracer, hit, d);
        const bool boundary = hit.hit != 0 && medium_of_material(m, hit.material) >= 0;
        if (!physics::query_again_past_wall(from_wall, pass, hit.hit != 0, hit.t, boundary)) return hit;
        near = physics::wall_query_near_past(hit.t);
    }
}

// A path that met the opaque surface `hit` along `in` and leaves it along
// `out`: when it goes on through the surface, it also crosses the medium
// boundaries lying on it (within kClosestHitTnear), which surface_on_boundary
// or the closest hit passed over for the surface; a path sent back keeps its
// regions. False when a region does not fit the list.
template <class Tracer>
VORN_HD bool pass_boundaries_on_surface(const MediaPathScene& m, const Tracer& tracer,
                                        physics::ActiveMediumList& active, const SurfaceHit& hit, physics::Vec3 in,
                                        physics::Vec3 out) {
    if (m.boundary_instances == 0 || !physics::passes_through_surface(in, out, hit.geometric_normal)) return true;
    physics::ActiveMediumList on;
    if (!tracer.boundaries_on_segment(hit.position - in * kClosestHitTnear, in, 2.0f * kClosestHitTnear, -1, on)) {
        return false;
    }
    for (int j = 0; j < on.count; ++j) {
        if (!physics::toggle_active_medium(active, on.medium[j], on.instance[j])) return false;
    }
    return true;
}

// The optical-depth walk to the sky is one text with the Vulkan shaders
// (subset/optical_depth_records.glsl, subset/optical_depth.glsl), with the
// camera list of the hotspot; here in a namespace that sees the physics
// subset.
namespace optical_depth_steps {
using namespace ::vorn::physics;
#define VORN_OPTICAL_DEPTH_CAMERA
#include "core/transport/subset/optical_depth_records.glsl"

// The hooks of the walk's text: the run's scene and media views, the media
// tracer and the camera list (null: none).
template <class Scene, class Tracer>
struct OpticalDepthSteps {
    using Hit = SurfaceHit;

    const Scene& k;
    const MediaPathScene& m;
    const Tracer& tracer;
    const ActiveMediumList* camera;

    VORN_HD bool trace_closest(Vec3 o, Vec3 d, float t_near, bool past_boundary, Hit& hit) const {
        hit = past_boundary ? tracer.closest_hit_past_boundary(o, d, t_near, kClosestHitTfar)
                            : tracer.closest_hit(o, d, t_near, kClosestHitTfar);
        return hit.hit != 0;
    }
    VORN_HD Hit surface_on_boundary(const Hit& hit, Vec3 d) const {
        return transport::surface_on_boundary(m, tracer, hit, d);
    }
    VORN_HD int32_t medium_of_material(int32_t material) const { return transport::medium_of_material(m, material); }
    VORN_HD bool is_homogeneous(int32_t medium) const {
        const OpticalTurbidMedium* rec = medium_record(m, medium);
        return rec != nullptr && transport::is_homogeneous(*rec);
    }
    VORN_HD PeriodicWall wall_ahead(Vec3 o, Vec3 d, int crossings) const {
        return transport::wall_ahead(k, o, d, crossings);
    }
    VORN_HD float media_cell_x() const { return k.cell_x; }
    VORN_HD float media_cell_y() const { return k.cell_y; }
    VORN_HD uint32_t containing_media(Vec3 p, Vec3 d, float t_near, ActiveMediumList& list) const {
        return tracer.containing_media(p, d, t_near, list);
    }
    VORN_HD bool cross_medium_boundaries(ActiveMediumList& active, const Hit& hit, int32_t boundary, Vec3 d) const {
        return transport::cross_medium_boundaries(m, tracer, active, hit, boundary, d, kMediumStep);
    }
    VORN_HD float region_extinction(int32_t medium, Vec3 d) const { return transport::region_extinction(m, medium, d); }
    VORN_HD float homogeneous_extinction(int32_t medium, int32_t band) const {
        const HomogeneousBand hb = homogeneous_band_of(k, *medium_record(m, medium), band);
        return hb.absorption + hb.scattering;
    }
    VORN_HD ActiveMediumList optical_depth_camera() const {
        return camera != nullptr ? *camera : ActiveMediumList{};
    }

#include "core/transport/subset/optical_depth.glsl"
};
}  // namespace optical_depth_steps

using optical_depth_steps::kMaxOpticalDepthSteps;
using optical_depth_steps::OpticalDepthResult;

// The optical depth from `origin` along unit `d` through the regions of
// `active` (the regions containing the origin; a band's walk looks them up),
// to the sky: blocked at an opaque surface, on a region overflow, when
// leaving the scene inside a medium, or after too many steps. `band` < 0
// uses each homogeneous medium's band-independent majorant; a band uses its
// absorption + scattering. With `camera`, also the part inside each of its
// regions.
template <class Scene, class Tracer>
VORN_HD OpticalDepthResult integrate_optical_depth(const Scene& k, const MediaPathScene& m,
                                                   const Tracer& tracer, physics::Vec3 origin, physics::Vec3 d,
                                                   physics::ActiveMediumList active,
                                                   const physics::ActiveMediumList* camera, int band) {
    optical_depth_steps::OpticalDepthSteps<Scene, Tracer> steps{k, m, tracer, camera};
    return steps.integrate_optical_depth(origin, d, band, active, false, camera != nullptr, m.any_homogeneous);
}

// Transmittance of a walk along unit `d`: exp(-tau), 0 when blocked;
// corrected for the leaves it shares with the straight path that reached its
// start (the hotspot): `path` lists the leaf regions that path crossed, with
// its length inside each (the walk's `len` and `tau_entry` follow its
// entries), and `back` is that path's reversed direction. Light that came
// straight in along -back and leaves along d sees the same leaves near the
// point for a while, so the two attenuations are not independent. Without a
// path the plain exp(-tau).
VORN_HD inline float walk_transmittance(const MediaPathScene& m, const OpticalDepthResult& walk,
                                        const physics::ActiveMediumList* path, physics::Vec3 d, physics::Vec3 back) {
    if (walk.blocked) return 0.0f;
    if (path == nullptr || path->count == 0) return expf(-walk.tau);
    physics::HotspotRegion regions[physics::kMaxOverlappingMedia];
    int n = 0;
    for (int i = 0; i < path->count; ++i) {
        const physics::OpticalTurbidMedium* rec = medium_record(m, path->medium[i]);
        if (rec == nullptr) continue;
        regions[n++] = {physics::projection_lookup(*rec, d.z), physics::projection_lookup(*rec, back.z),
                        rec->leaf_characteristic_length, walk.len[i], walk.tau_entry[i], path->value[i]};
    }
    return physics::hotspot_sun_transmittance(walk.tau, walk.blocked, regions, n, d, back);
}

// Sun transmittance of a walk towards the sun: on the camera's first segment
// corrected for the leaves the sun path shares with the camera path. `view`
// is the reversed camera direction.
VORN_HD inline float walk_transmittance(const BackwardPathScene& k, const MediaPathScene& m,
                                        const OpticalDepthResult& walk, const physics::ActiveMediumList* camera,
                                        physics::Vec3 view) {
    return walk_transmittance(m, walk, camera, k.sun, view);
}

// A backward path through media: the path state of the mesh path plus the
// regions it is in.
struct MediaPathState {
    PathState path;
    physics::ActiveMediumList active;  // regions containing the current point
    physics::ActiveMediumList camera;  // leaf regions met by the first segment, with the length inside
    int hero_band = -1;
    int homogeneous_collisions = 0;
    int boundary_crossings = 0;
    bool scattered_last = false;
    bool from_wall = false;  // the path has just come through a cell wall onto it
    uint32_t failure = 0;
    uint32_t source_error = kTurbidSourceOk;  // a Turbid field source could not be read
};

namespace detail {

// The sun transmittance from `from` for every band (homogeneous media in the
// scene: one walk per band still carried, with `band_origin`), or once with
// the camera list on the first segment. False when no band sees the sun.
template <class Tracer, class Sample>
VORN_HD bool sun_transmittance(const BackwardPathScene& k, const MediaPathScene& m, const Tracer& tracer,
                               MediaPathState& s, physics::Vec3 from, physics::Vec3 band_origin,
                               const Sample& sample, float* per_band, float& single) {
    const bool first = s.path.segments == 0;
    if (!m.any_homogeneous) {
        const physics::ActiveMediumList* camera = first ? &s.camera : nullptr;
        const OpticalDepthResult walk = integrate_optical_depth(k, m, tracer, from, k.sun, s.active, camera, -1);
        s.failure |= walk.failure;
        single = walk_transmittance(k, m, walk, camera, -s.path.direction);
        return single > kSunTransmittanceFloor;
    }
    bool any = false;
    for (int b = 0; b < k.bands; ++b) {
        per_band[b] = 0.0f;
        if (sample.throughput[b] == 0.0) continue;  // the walk cannot add to a band the path no longer carries
        const OpticalDepthResult walk =
            integrate_optical_depth(k, m, tracer, band_origin, k.sun, s.active, nullptr, b);
        s.failure |= walk.failure;
        if (walk.failure != 0) return false;
        per_band[b] = walk.blocked ? 0.0f : expf(-walk.tau);
        any = any || per_band[b] > 0.0f;
    }
    return any;
}

// The sun seen at an event with cosine `ns`, through the media from `from`
// (per band from `band_origin`). False when the path cannot be traced.
template <class Tracer, class Sample>
VORN_HD bool add_sun_through_media(const BackwardPathScene& k, const MediaPathScene& m, const Tracer& tracer,
                                   MediaPathState& s, SurfaceEvent& e, float ns, physics::Vec3 from,
                                   physics::Vec3 band_origin, int component, Sample& sample, float* scratch) {
    float single = 0.0f;
    if (sun_transmittance(k, m, tracer, s, from, band_origin, sample, scratch, single)) {
        add_sun_seen(k, e, s.path, ns, single, m.any_homogeneous ? scratch : nullptr, component, sample);
    }
    return s.failure == 0;
}

// Whether the scene holds the thermal state (temperatures and sunlit
// fraction) of leaf region `instance`; it then stands for the leaf
// material's thermal closure.
VORN_HD inline bool region_thermal_state_held(const MediaPathScene& m, int32_t instance) {
    return m.instance_temperature_sunlit.at(instance) != nullptr &&
           m.instance_temperature_shaded.at(instance) != nullptr && m.instance_sunlit_fraction.at(instance) != nullptr;
}

// Thermal emission of the leaf at a collision in region instance `e.hit->instance`:
// the mix of its sunlit and shaded temperatures by the sunlit fraction, which
// is the sun's transmittance to the leaf when the two differ, times the
// emissivity its thermal form also reflects with (surface_emissivity). False
// when the path cannot be traced.
template <class Tracer, class Sample>
VORN_HD bool add_leaf_emission(const BackwardPathScene& k, const MediaPathScene& m, const Tracer& tracer,
                               MediaPathState& s, SurfaceEvent& e, physics::Vec3 p, Sample& sample) {
    detail::set_first_band(k, e.query);
    const physics::ResolvedThermalClosure t0 = resolve_thermal_closure(k.shading, *e.material, e.query);
    float sunlit = 0.0f, shaded = 0.0f, fraction = 0.0f;
    if (t0.valid) {
        sunlit = t0.sunlit_shaded ? t0.sunlit_temperature : t0.temperature;
        shaded = t0.sunlit_shaded ? t0.shaded_temperature : t0.temperature;
        fraction = t0.sunlit_shaded ? 0.5f : 0.0f;
    }
    const int32_t instance = e.hit->instance;
    if (region_thermal_state_held(m, instance)) {
        sunlit = m.instance_temperature_sunlit[instance];
        shaded = m.instance_temperature_shaded[instance];
        fraction = m.instance_sunlit_fraction[instance];
    } else if (!t0.valid) {
        return true;
    }
    fraction = fminf(fmaxf(fraction, 0.0f), 1.0f);
    if (fabsf(sunlit - shaded) > 1e-6f) {
        if (physics::length_squared(k.sun) == 0.0f) {
            fraction = 0.0f;  // without a sun every leaf is in the shade
        } else {
            const physics::ActiveMediumList* camera = s.path.segments == 0 ? &s.camera : nullptr;
            const OpticalDepthResult walk =
                integrate_optical_depth(k, m, tracer, p + k.sun * kMediumStep, k.sun, s.active, camera, -1);
            s.failure |= walk.failure;
            if (s.failure != 0) return false;
            fraction = walk_transmittance(k, m, walk, camera, -s.path.direction);
        }
    }
    if (!(sunlit > 0.0f && shaded > 0.0f)) return true;
    for (int b = 0; b < k.bands; ++b) {
        float emissivity = 0.0f;
        if (!surface_emissivity(k, e, b, emissivity)) continue;
        const double w = static_cast<double>(e.query.wavelength);
        const double radiance = physics::planck_radiance_nm(w, shaded) * (1.0 - fraction) +
                                physics::planck_radiance_nm(w, sunlit) * fraction;
        accumulate_band_contribution(sample, b, static_cast<double>(static_cast<float>(radiance)) * emissivity *
                                                    sample.throughput[b],
                                     kEventEmission, s.path.events, k.outputs);
    }
    return true;
}

// The spectrum of the resident Turbid field that serves the collision's
// region (`served`), at p for the leaf as drawn, added to every band: the
// back face's values when the path meets the leaf's back. False when the
// source cannot be read (s.source_error says why).
template <class Sample>
VORN_HD bool add_turbid_field_source(const BackwardPathScene& k, const MediaPathScene& m, MediaPathState& s,
                                     const SurfaceEvent& e, const physics::ProjectedLeafNormal& leaf, physics::Vec3 p,
                                     Sample& sample, bool& served) {
    const bool tiles = k.repetitions > 0;
    const TurbidCollisionSlot at = turbid_collision_slot(m.turbid_sources, e.hit->instance, p, leaf.normal, k.bands,
                                                         tiles ? k.cell_x : 0.0f, tiles ? k.cell_y : 0.0f);
    served = at.field != nullptr;
    s.source_error = at.error;
    if (!served || at.error != kTurbidSourceOk) return at.error == kTurbidSourceOk;
    for (int b = 0; b < k.bands; ++b) {
        float value = 0.0f;
        if (!turbid_collision_spectrum(at, leaf.flipped, b, value, s.source_error)) return false;
        accumulate_band_contribution(sample, b, static_cast<double>(value) * sample.throughput[b], kEventEmission,
                                     s.path.events, k.outputs);
    }
    return true;
}

// Fluorescence of the leaf at a collision in region instance `e.hit->instance`
// with leaf normal n: the instance's source per band (its base spectrum unless
// the grid cell and leaf orientation are known). False when the path cannot be
// traced.
template <class Tracer, class Sample>
VORN_HD bool add_leaf_fluorescence(const BackwardPathScene& k, const MediaPathScene& m, const Tracer& tracer,
                                   MediaPathState& s, const SurfaceEvent& e, physics::Vec3 n, physics::Vec3 p,
                                   Sample& sample) {
    const int32_t instance = e.hit->instance;
    if (m.instance_sif.size() == 0 || instance < 0 || instance >= m.instances) return true;
    int32_t cell = -1, orientation = -1;
    const int64_t last = 3 * static_cast<int64_t>(instance) + 2;  // z entry of the instance's triple
    if (m.sif_tables.spatial.present() && m.sif_tables.orientation.present() && m.sif_bounds_min.at(last) &&
        m.sif_bounds_max.at(last) && m.sif_grid.at(last)) {
        const float* lo = m.sif_bounds_min.at(last - 2);
        const float* hi = m.sif_bounds_max.at(last - 2);
        const int32_t* grid = m.sif_grid.at(last - 2);
        // The grid spans the instance's bounds: a point met in its wrapped
        // copy is read at the same point of the instance.
        const physics::Vec3 low{lo[0], lo[1], lo[2]}, high{hi[0], hi[1], hi[2]};
        cell = physics::sif_spatial_cell(point_in_region(k, p, low, high), low, high, grid[0], grid[1], grid[2]);
        orientation = physics::sif_orientation_bin(n, m.sif_tables.theta_bins, m.sif_tables.phi_bins);
    }
    // The hotspot's extra sun on this leaf scales the sunlit correction.
    float sunlit_gain = 0.0f;
    if (m.sif_tables.direct_joint.present() && cell >= 0 && orientation >= 0 && s.path.segments == 0 &&
        physics::length_squared(k.sun) != 0.0f) {
        const OpticalDepthResult walk =
            integrate_optical_depth(k, m, tracer, p + k.sun * kMediumStep, k.sun, s.active, &s.camera, -1);
        s.failure |= walk.failure;
        if (s.failure != 0) return false;
        if (!walk.blocked) {
            sunlit_gain = walk_transmittance(k, m, walk, &s.camera, -s.path.direction) - expf(-walk.tau);
        }
    }
    for (int b = 0; b < k.bands; ++b) {
        const int64_t r = static_cast<int64_t>(b) * m.instances + instance;
        const float* base = m.instance_sif.at(r);
        if (base == nullptr) break;
        const float value = physics::instance_sif_source(m.sif_tables, *base, r, cell, orientation, sunlit_gain);
        accumulate_band_contribution(sample, b, value * sample.throughput[b], kEventEmission, s.path.events,
                                     k.outputs);
    }
    return true;
}

}  // namespace detail

// The camera ray and the regions containing its origin (also the camera
// list's start). False when no camera ray could be made.
template <class Tracer, class Sample>
VORN_HD bool start_media_path(const BackwardPathScene& k, const MediaPathScene& m, const Tracer& tracer, int x,
                              int y, physics::Pcg32& rng, MediaPathState& s, Sample& sample) {
    if (!start_camera_path(k, tracer, x, y, rng, s.path, sample)) return false;
    s.failure = tracer.containing_media(s.path.origin, s.path.direction, 0.0f, s.active);
    s.camera = s.active;
    s.scattered_last = m.any_homogeneous;
    return true;
}

// The event of a collision with a leaf of medium record `rec` (material
// `material`) at p: a bare point `at` on the leaf with the sampled normal
// facing the incoming direction d; the back face when the normal was flipped.
VORN_HD inline void leaf_event(const physics::OpticalTurbidMedium& rec, const scene::SceneMaterial& material,
                               const physics::ProjectedLeafNormal& leaf, physics::Vec3 p, physics::Vec3 d,
                               int32_t instance, SurfaceHit& at, SurfaceEvent& e) {
    at = SurfaceHit{};
    at.hit = 1;
    at.position = p;
    at.normal = at.geometric_normal = leaf.facing_normal;
    at.instance = instance;
    at.material = rec.material_id;
    at.primitive = at.global_primitive = -1;
    e.hit = &at;
    e.material = &material;
    e.frame = physics::shading_frame(leaf.facing_normal);
    e.wo = e.frame.to_local(-d);
    e.query = ShadingQuery{};
    e.query.position[0] = p.x, e.query.position[1] = p.y, e.query.position[2] = p.z;
    for (int c = 0; c < 3; ++c) {
        const float n = c == 0 ? leaf.facing_normal.x : c == 1 ? leaf.facing_normal.y : leaf.facing_normal.z;
        e.query.geometric_normal[c] = e.query.shading_normal[c] = n;
    }
    e.query.material = rec.material_id;
    e.query.back_face = leaf.flipped;
}

// Scatters at a leaf of the region at list position `position`, at p: sun
// and emission terms, then the next direction. False when the path ends.
template <class Tracer, class Sample>
VORN_HD bool leaf_collision(const BackwardPathScene& k, const MediaPathScene& m, const Tracer& tracer,
                            MediaPathState& s, physics::Vec3 p, int position, physics::Pcg32& rng, Sample& sample,
                            float* scratch) {
    const physics::OpticalTurbidMedium* rec = medium_record(m, s.active.medium[position]);
    if (rec == nullptr) return false;
    const scene::SceneMaterial* material = k.shading.materials.at(rec->material_id);
    if (material == nullptr) return false;
    const physics::Vec3 d = s.path.direction;
    const physics::ProjectedLeafNormal leaf = physics::sample_projected_leaf_normal(rec->leaf_angle_type, d, rng);
    SurfaceHit at;
    SurfaceEvent e;
    leaf_event(*rec, *material, leaf, p, d, s.active.instance[position], at, e);
    if (detail::region_thermal_state_held(m, at.instance)) e.region_emissivity = m.instance_emissivity.at(at.instance);

    const float ns = e.frame.to_local(k.sun).z;
    if (k.radiance_mode == scene::kRadianceReflective && ns != 0.0f &&
        !detail::add_sun_through_media(k, m, tracer, s, e, ns, p + k.sun * kMediumStep, p, kEventMedium, sample,
                                       scratch)) {
        return false;
    }
    // A resident Turbid field's spectrum, where one serves the region, takes
    // the place of the leaf's own emission (thermal mode) or of the instance
    // fluorescence (fluorescence mode); instance fluorescence adds in every
    // radiance mode otherwise.
    bool field_source = false;
    if (k.radiance_mode == scene::kRadianceThermal || k.radiance_mode == scene::kRadianceFluorescenceOnly) {
        if (!detail::add_turbid_field_source(k, m, s, e, leaf, p, sample, field_source)) return false;
    }
    if (k.radiance_mode == scene::kRadianceThermal && !field_source &&
        !detail::add_leaf_emission(k, m, tracer, s, e, p, sample)) {
        return false;
    }
    const bool fluorescence_from_field = field_source && k.radiance_mode == scene::kRadianceFluorescenceOnly;
    if (!fluorescence_from_field &&
        !detail::add_leaf_fluorescence(k, m, tracer, s, e, leaf.facing_normal, p, sample)) {
        return false;
    }
    physics::Vec3 wi;
    if (!scatter(k, e, rng, wi, sample)) return false;
    if (!survive_roulette(k, s.path, rng, sample)) return false;
    s.path.direction = physics::normalize(e.frame.to_world(wi));
    s.path.origin = p + s.path.direction * kMediumStep;
    return true;
}

// A collision in homogeneous media at p: emission, the sun through the
// phase function, and the next direction. False when the path ends.
template <class Tracer, class Sample>
VORN_HD bool homogeneous_collision(const BackwardPathScene& k, const MediaPathScene& m, const Tracer& tracer,
                                   MediaPathState& s, physics::Vec3 p, float sigma_s, float sigma_t, float source,
                                   physics::Pcg32& rng, Sample& sample) {
    const int h = s.hero_band;
    accumulate_band_contribution(sample, h, static_cast<double>(source) * sample.throughput[h] / sigma_t,
                                 kEventEmission, s.path.events, k.outputs);
    sample.throughput[h] *= static_cast<double>(sigma_s / sigma_t);
    if (!(sigma_s > 0.0f) || !(sample.throughput[h] > 0.0)) return false;
    ++s.path.events;

    float ss[physics::kMaxOverlappingMedia], gg[physics::kMaxOverlappingMedia];
    const int n = s.active.count;
    for (int j = 0; j < n; ++j) {
        const physics::OpticalTurbidMedium* rec = medium_record(m, s.active.medium[j]);
        const physics::HomogeneousBand hb = rec != nullptr ? homogeneous_band_of(k, *rec, h)
                                                           : physics::HomogeneousBand{0.0f, 0.0f, 0.0f, 0.0f};
        ss[j] = hb.scattering;
        gg[j] = hb.asymmetry;
    }
    const physics::Vec3 d = s.path.direction;
    if (k.radiance_mode == scene::kRadianceReflective && physics::length_squared(k.sun) > 0.0f) {
        const float phase = physics::henyey_greenstein_mixture(ss, gg, n, physics::dot(d, k.sun));
        const OpticalDepthResult walk = integrate_optical_depth(k, m, tracer, p, k.sun, s.active, nullptr, h);
        s.failure |= walk.failure;
        if (s.failure != 0) return false;
        if (!walk.blocked) {
            accumulate_band_contribution(sample, h,
                                         static_cast<double>(expf(-walk.tau) * phase) * sample.throughput[h] *
                                             k.sun_irradiance[h],
                                         kEventMedium, s.path.events, k.outputs);
        }
    }
    const physics::ScatteringMediumChoice choice = physics::choose_scattering_medium(ss, gg, n, rng.next_float());
    const float cos_theta = physics::sample_henyey_greenstein_cosine(choice.g, rng.next_float());
    const physics::Vec3 next = physics::henyey_greenstein_direction(d, cos_theta, rng.next_float());
    if (s.path.segments >= k.rr_depth) {
        const double ratio = static_cast<double>(sigma_s / sigma_t);
        const double q = fmin(1.0, fmax(sample.throughput[h], ratio));
        if (q <= 0.0 || q <= static_cast<double>(rng.next_float())) return false;
        sample.throughput[h] /= q;
    }
    ++s.homogeneous_collisions;
    s.path.origin = p;
    s.path.direction = next;
    s.scattered_last = true;
    return true;
}

// The path crosses the cell wall: onto the opposite wall, where its next
// query starts, in the regions a lookup step past it finds in place of its
// list (the hull it leaves through the wall need not be the one it enters:
// two hulls side by side in the tile).
template <class Tracer>
VORN_HD bool cross_wall(const BackwardPathScene& k, const Tracer& tracer, MediaPathState& s,
                        physics::PeriodicWall wall) {
    const physics::Vec3 d = s.path.direction;
    s.path.origin = physics::periodic_wall_start(s.path.origin, d, wall, k.cell_x, k.cell_y);
    ++s.path.crossings;
    s.from_wall = true;
    s.active = physics::ActiveMediumList{};
    s.failure = tracer.containing_media(s.path.origin + d * physics::kWallRegionStep, d, 0.0f, s.active);
    return s.failure == 0;
}

// The path crosses the boundary of medium `boundary` at the hit. False when
// it ends (too many crossings, a full list).
template <class Tracer>
VORN_HD bool cross_boundary(const MediaPathScene& m, const Tracer& tracer,
                            MediaPathState& s, const SurfaceHit& hit, int32_t boundary) {
    const physics::OpticalTurbidMedium& rec = *medium_record(m, boundary);
    if (++s.boundary_crossings > kMaxMediumCrossings) {
        if (is_homogeneous(rec)) s.failure = kBoundaryTraversalLimit;
        return false;
    }
    if (s.path.segments == 0 && !is_homogeneous(rec) && physics::find_active_medium(s.active, hit.instance) < 0 &&
        physics::find_active_medium(s.camera, hit.instance) < 0 &&
        !physics::append_active_medium(s.camera, boundary, hit.instance)) {
        return false;
    }
    if (!m.any_homogeneous) {
        if (!cross_medium_boundaries(m, tracer, s.active, hit, boundary, s.path.direction, kMediumStep)) return false;
        s.path.origin = hit.position + s.path.direction * kMediumStep;
    } else {
        s.path.origin = hit.position;
        s.active = physics::ActiveMediumList{};
        s.failure = tracer.containing_media(s.path.origin, s.path.direction, kClosestHitTnear, s.active);
        if (s.failure != 0) return false;
    }
    s.scattered_last = false;
    return true;
}

// An opaque surface inside or outside media: the mesh path's event, with
// the sun seen through the media. False when the path ends.
template <class Tracer, class Sample>
VORN_HD bool media_surface(const BackwardPathScene& k, const MediaPathScene& m, const Tracer& tracer,
                           MediaPathState& s, const SurfaceHit& hit, physics::Pcg32& rng, Sample& sample,
                           float* scratch) {
    ++s.path.events;
    SurfaceEvent e;
    if (!surface_event(k, s.path, hit, e)) return false;
    add_surface_emission(k, tracer, e, s.path, sample);
    float ns = 0.0f;
    if (surface_faces_sun(k, e, ns)) {
        const physics::Vec3 o = tracer.offset_origin(hit.position, hit.geometric_normal, k.sun);
        if (!detail::add_sun_through_media(k, m, tracer, s, e, ns, o, o, kEventSurface, sample, scratch)) return false;
    }
    physics::Vec3 wi;
    if (!scatter(k, e, rng, wi, sample)) return false;
    if (!survive_roulette(k, s.path, rng, sample)) return false;
    const physics::Vec3 in = s.path.direction;
    continue_path(tracer, e, wi, s.path);
    if (!m.any_homogeneous && !pass_boundaries_on_surface(m, tracer, s.active, hit, in, s.path.direction)) {
        return false;
    }
    if (m.any_homogeneous) {
        s.active = physics::ActiveMediumList{};
        s.failure = tracer.containing_media(s.path.origin, s.path.direction, 0.0f, s.active);
        if (s.failure != 0) return false;
        s.scattered_last = true;
    }
    return true;
}

// What one media path did.
struct MediaPathOutcome {
    bool made = false;        // a camera ray was made
    uint32_t failure = 0;     // transport error bits: the run cannot trace the path
    uint32_t source_error = kTurbidSourceOk;  // a Turbid field source could not be read
    uint64_t queries = 0;     // closest-hit queries of the path itself
    uint64_t collisions = 0;  // collisions in media
};

// One sample of pixel (x, y) in pass `pass` through media, added into
// `sample` (not reset by the caller); a sample whose outcome has failure
// bits is to be discarded. `scratch` holds one float per band.
template <class Tracer, class Sample>
VORN_HD MediaPathOutcome trace_backward_media_path(const BackwardPathScene& k, const MediaPathScene& m,
                                                   const Tracer& tracer, int x, int y, int pass, Sample& sample,
                                                   float* scratch) {
    const uint64_t pixel = static_cast<uint64_t>(x) + static_cast<uint64_t>(y) * static_cast<uint64_t>(k.camera.width);
    physics::Pcg32 rng = physics::backward_sample_rng(pixel, static_cast<uint64_t>(pass));
    MediaPathState s;
    MediaPathOutcome out;
    out.made = start_media_path(k, m, tracer, x, y, rng, s, sample);
    out.failure = s.failure;
    if (!out.made || out.failure != 0) return out;
    uint64_t& collisions = out.collisions;
    PathState& path = s.path;
    while (path.segments - s.homogeneous_collisions < k.max_depth) {
        const physics::Vec3 o = path.origin, d = path.direction;
        ++path.queries;
        // The path steps past the boundaries it crosses (with homogeneous
        // media it restarts on them and meets a surface there next).
        const SurfaceHit hit =
            walk_closest_hit(m, tracer, o, d, m.any_homogeneous ? 0.0f : kClosestHitTnear,
                             m.any_homogeneous && !s.scattered_last, !m.any_homogeneous, s.from_wall);
        s.from_wall = false;
        const bool has_hit = hit.hit != 0;
        const int32_t boundary = has_hit ? medium_of_material(m, hit.material) : -1;
        const physics::PeriodicWall wall = wall_ahead(k, o, d, path.crossings);
        // A boundary just beyond the wall is the wall itself (a hull filling the cell).
        const bool wall_first = physics::periodic_wall_first(wall, true, has_hit, hit.t, boundary >= 0);

        if (s.active.count > 0 && m.any_homogeneous && !has_hit) {
            s.active = physics::ActiveMediumList{};
            s.failure = tracer.containing_media(o, d, 0.0f, s.active);
            if (s.failure != 0) break;
        }
        if (s.active.count > 0) {
            float length = has_hit ? hit.t : kNoHitDistance;
            if (wall_first) length = wall.distance;
            int homogeneous = 0, scattering = 0;
            for (int j = 0; j < s.active.count; ++j) {
                const physics::OpticalTurbidMedium* rec = medium_record(m, s.active.medium[j]);
                if (rec != nullptr && is_homogeneous(*rec)) {
                    ++homogeneous;
                    if (rec->maximum_scattering > 0.0f) ++scattering;
                }
            }
            if (homogeneous > 0 && homogeneous < s.active.count) {
                out.failure = kMixedMediaCollision;
                return out;
            }
            if (homogeneous > 0 && scattering == 0) {
                // Absorbing and emitting only: the segment's own radiance and its transmittance.
                for (int b = 0; b < k.bands; ++b) {
                    float sigma = 0.0f, source = 0.0f;
                    for (int j = 0; j < s.active.count; ++j) {
                        const physics::HomogeneousBand hb =
                            homogeneous_band_of(k, *medium_record(m, s.active.medium[j]), b);
                        sigma += hb.absorption;
                        source += hb.source;
                    }
                    const physics::AbsorbingSegment seg = physics::absorbing_segment(sigma, source, length);
                    accumulate_band_contribution(sample, b, static_cast<double>(seg.emitted) * sample.throughput[b],
                                                 kEventEmission, path.events, k.outputs);
                    sample.throughput[b] *= static_cast<double>(seg.transmittance);
                }
            } else if (homogeneous == 0) {
                float sigma[physics::kMaxOverlappingMedia];
                float total = 0.0f;
                for (int j = 0; j < s.active.count; ++j) {
                    sigma[j] = region_extinction(m, s.active.medium[j], d);
                    total += sigma[j];
                }
                const float u = rng.next_float();
                if (total > 0.0f) {
                    const float t = physics::media_free_path(total, u);
                    if (t < length) {
                        ++collisions;
                        ++path.events;
                        if (path.segments == 0) physics::add_length_in_active_regions(s.camera, s.active, t);
                        const int position =
                            physics::select_interacting_medium(sigma, s.active.count, total, rng.next_float());
                        if (position < 0) break;
                        if (!leaf_collision(k, m, tracer, s, o + d * t, position, rng, sample, scratch)) break;
                        ++path.segments;
                        continue;
                    }
                }
            } else {
                if (s.hero_band < 0) {
                    s.hero_band = physics::choose_hero_band(rng.next_float(), k.bands);
                    for (int b = 0; b < k.bands; ++b) {
                        sample.throughput[b] = b == s.hero_band ? sample.throughput[b] * k.bands : 0.0;
                    }
                }
                float sigma_s = 0.0f, sigma_t = 0.0f, source = 0.0f;
                for (int j = 0; j < s.active.count; ++j) {
                    const physics::HomogeneousBand hb =
                        homogeneous_band_of(k, *medium_record(m, s.active.medium[j]), s.hero_band);
                    sigma_s += hb.scattering;
                    sigma_t += hb.absorption + hb.scattering;
                    source += hb.source;
                }
                const float t = physics::homogeneous_free_path(sigma_t, rng.next_float());
                if (t < length) {
                    ++collisions;
                    if (!homogeneous_collision(k, m, tracer, s, o + d * t, sigma_s, sigma_t, source, rng, sample)) {
                        break;
                    }
                    ++path.segments;
                    continue;
                }
            }
            if (path.segments == 0 && (has_hit || wall_first)) {
                physics::add_length_in_active_regions(s.camera, s.active, length);
            }
        }

        if (wall_first) {
            if (!cross_wall(k, tracer, s, wall)) break;
            continue;
        }
        if (!has_hit) {
            path.escaped = true;
            break;
        }
        if (boundary >= 0) {
            if (!cross_boundary(m, tracer, s, hit, boundary)) break;
            continue;
        }
        if (!media_surface(k, m, tracer, s, hit, rng, sample, scratch)) break;
    }
    out.queries = path.queries;
    out.failure = s.failure;
    out.source_error = s.source_error;
    if (out.failure == 0 && out.source_error == kTurbidSourceOk) add_escape(k, path, sample);
    return out;
}

}  // namespace vorn::transport
