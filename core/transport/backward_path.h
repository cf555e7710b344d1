// The backward radiance path of one pixel sample in a scene without optical
// media, as steps over a tracer: camera start, the next surface (through the
// periodic cell walls), surface emission (fluorescence, thermal), the sun
// seen from the surface, BSDF scattering, Russian roulette and the sky or sun
// seen by the escaping path. Written once for host and device code.
//
// A Tracer provides
//   SurfaceHit closest_hit(Vec3 origin, Vec3 direction, float t_near, float t_far) const;
//   bool sun_occluded(Vec3 origin, Vec3 direction, float t_far) const;  // through the repeated tiles
//   Vec3 offset_origin(Vec3 position, Vec3 normal, Vec3 direction) const;
// A Sample provides `bands`, indexable `throughput` and `reset()`, and an
// `accumulate_band_contribution(sample, band, value, component, order,
// outputs)` found by argument-dependent lookup.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/capabilities/optical_result.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/physics/bsdf.h"
#include "core/physics/camera.h"
#include "core/physics/hd.h"
#include "core/physics/pcg32.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/planck.h"
#include "core/physics/shading_frame.h"
#include "core/physics/sky.h"
#include "core/physics/vec3.h"
#include "core/transport/path_constants.h"
#include "core/transport/surface_hit.h"
#include "core/transport/surface_shading.h"
#include "core/transport/table_view.h"

namespace vorn::transport {

// What the path reads of the scene, as plain views. The tables must stay
// unchanged while a run reads them.
struct BackwardPathScene {
    ShadingView shading;
    physics::CameraModel camera;
    bool terrain_following = false;
    bool footprints = false;  // the Field programs need ray footprints

    int bands = 0;
    int max_depth = 0;
    int rr_depth = 0;
    OpticalOutputSelection outputs;
    uint8_t radiance_mode = 0;

    physics::Vec3 sun{0.0f, 0.0f, 0.0f};  // unit, towards the sun; zero when there is none
    TableView<float> sun_irradiance;      // per band
    // Sky: at most one of these is set, checked against the spectral table.
    int64_t directional_sky = -1;
    int64_t parametric_sky = -1;
    physics::Vec3 parametric_sky_sun{0.0f, 0.0f, 1.0f};
    TableView<float> uniform_sky;         // per band, empty when none

    int32_t repetitions = 0;
    float cell_x = 0.0f, cell_y = 0.0f;
    float top_z = 0.0f;                   // highest point of the scene

    TableView<float> primitive_temperatures;  // per global primitive, empty when none
    TableView<float> primitive_emissivities;
    int32_t sif_bands = 0;
};

// The camera of a scene's sensor.
VORN_HD inline physics::CameraModel camera_model(const scene::SensorBlock& s, const scene::SensorTail& tail) {
    physics::CameraModel c;
    c.type = s.type;
    c.width = s.width;
    c.height = s.height;
    for (int i = 0; i < 16; ++i) c.xform[i] = s.camera_to_world[i];
    c.fov = s.fov;
    c.ortho_w = s.ortho_width;
    c.ortho_h = s.ortho_height;
    c.projection_type = tail.projection_type;
    return c;
}

// Where the sun and the sky the path sees start in the spectral table, each
// -1 when unused. Of the skies the first set of directional, hemispherical
// (parametric) and plain is used. A set table that the spectral table cannot
// hold is named in `beyond_table` (and left unused), so that a host refuses
// the run rather than read past the table's end.
struct SpectralSources {
    int64_t sun = -1;
    int64_t directional_sky = -1;
    int64_t parametric_sky = -1;
    int64_t uniform_sky = -1;
    const char* beyond_table = nullptr;
};

namespace detail {

VORN_HD inline int64_t table_start(int64_t offset, int64_t per_band, int64_t bands, uint64_t table_size,
                                   const char* what, SpectralSources& out) {
    if (offset < 0 || bands <= 0) return -1;
    const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(per_band * bands);
    if (end > table_size) {
        if (out.beyond_table == nullptr) out.beyond_table = what;
        return -1;
    }
    return offset;
}

}  // namespace detail

// `sun_direction` zero means no sun; the sky offsets are those of the
// directional, hemispherical and plain skies in that order.
VORN_HD inline SpectralSources resolve_spectral_sources(physics::Vec3 sun_direction, int64_t sun_offset,
                                                        int64_t directional_sky_offset, int64_t hw_sky_offset,
                                                        int64_t sky_offset, int64_t bands, uint64_t table_size) {
    SpectralSources s;
    if (physics::length_squared(sun_direction) > 0.0f) {
        s.sun = detail::table_start(sun_offset, 1, bands, table_size, "sun", s);
    }
    if (directional_sky_offset >= 0) {
        s.directional_sky = detail::table_start(directional_sky_offset, physics::kSkyTableValuesPerBand, bands,
                                                table_size, "directional sky", s);
    } else if (hw_sky_offset >= 0) {
        s.parametric_sky = detail::table_start(hw_sky_offset, physics::kParametricSkyValuesPerBand, bands, table_size,
                                               "hemispherical sky", s);
    } else {
        s.uniform_sky = detail::table_start(sky_offset, 1, bands, table_size, "sky", s);
    }
    return s;
}

// A scene's sun and sky as offsets into its spectral table; the directions
// need not be unit vectors, and a zero sun direction means no sun.
struct SunAndSkySettings {
    physics::Vec3 sun_direction{0.0f, 0.0f, 0.0f};
    int64_t sun_offset = -1;
    int64_t directional_sky_offset = -1;
    int64_t hw_sky_offset = -1;
    int64_t sky_offset = -1;
    physics::Vec3 parametric_sky_sun{0.0f, 0.0f, 1.0f};
};

// Sets the sun and sky the path sees, for `k.bands` bands: the unit sun
// (zero without a sun table), the sun irradiance and plain sky as views into
// `table` (the spectral table, `table_size` values), the directional or
// parametric sky's offset and the parametric sky's unit sun. A table beyond
// the spectral table's end is left unused and named in the sources returned,
// for a host to refuse the run.
VORN_HD inline SpectralSources attach_spectral_sources(BackwardPathScene& k, const SunAndSkySettings& settings,
                                                       const float* table, uint64_t table_size) {
    const physics::Vec3 sun = physics::unit_or_zero(settings.sun_direction);
    const SpectralSources s =
        resolve_spectral_sources(sun, settings.sun_offset, settings.directional_sky_offset, settings.hw_sky_offset,
                                 settings.sky_offset, k.bands, table_size);
    k.sun = s.sun >= 0 ? sun : physics::Vec3{0.0f, 0.0f, 0.0f};
    k.sun_irradiance = s.sun >= 0 ? TableView<float>{table + s.sun, k.bands} : TableView<float>{};
    k.directional_sky = s.directional_sky;
    k.parametric_sky = s.parametric_sky;
    k.parametric_sky_sun = physics::unit_or_zero(settings.parametric_sky_sun);
    k.uniform_sky = s.uniform_sky >= 0 ? TableView<float>{table + s.uniform_sky, k.bands} : TableView<float>{};
    return s;
}

// Where a path is: the ray it follows and what it has counted.
struct PathState {
    physics::Vec3 origin{0.0f, 0.0f, 0.0f};
    physics::Vec3 direction{0.0f, 0.0f, 0.0f};
    physics::RayDifferentials differentials;
    int segments = 0;    // counted segments
    int events = 0;      // surface events
    int crossings = 0;   // periodic wall wraps
    bool periodic = false;
    bool escaped = false;
    bool on_cell_face = false;  // origin moved onto the periodic cell's boundary, not off a surface
    uint64_t queries = 0;  // closest-hit queries
};

// A surface event: the hit, its material and the shading frame.
struct SurfaceEvent {
    const SurfaceHit* hit = nullptr;
    const scene::SceneMaterial* material = nullptr;
    physics::ShadingFrame frame;
    physics::Vec3 wo{0.0f, 0.0f, 1.0f};  // towards where the path came from, local
    ShadingQuery query;
    // The thermal emissivity held for a leaf's region (its instance thermal
    // state), which stands for the leaf material's; null for any other event.
    const float* region_emissivity = nullptr;
};

namespace detail {

VORN_HD inline ShadingQuery hit_query(const SurfaceHit& hit, const physics::SurfaceFootprint& footprint) {
    ShadingQuery q;
    q.position[0] = hit.position.x, q.position[1] = hit.position.y, q.position[2] = hit.position.z;
    q.geometric_normal[0] = hit.geometric_normal.x, q.geometric_normal[1] = hit.geometric_normal.y;
    q.geometric_normal[2] = hit.geometric_normal.z;
    q.shading_normal[0] = hit.normal.x, q.shading_normal[1] = hit.normal.y, q.shading_normal[2] = hit.normal.z;
    q.texcoord[0] = hit.texcoord.u, q.texcoord[1] = hit.texcoord.v;
    if (footprint.valid) {
        q.du_dx = footprint.du_dx, q.dv_dx = footprint.dv_dx, q.du_dy = footprint.du_dy, q.dv_dy = footprint.dv_dy;
        q.dpdx_x = footprint.dpdx_x, q.dpdx_y = footprint.dpdx_y;
        q.dpdy_x = footprint.dpdy_x, q.dpdy_y = footprint.dpdy_y;
    }
    q.local_primitive = hit.primitive;
    q.global_primitive = hit.global_primitive;
    q.instance = hit.instance;
    q.material = hit.material;
    q.has_texcoords = hit.has_texcoord != 0;
    q.back_face = hit.back_face != 0;
    return q;
}

VORN_HD inline void set_band(const BackwardPathScene& k, ShadingQuery& q, int b) {
    q.band = b;
    q.wavelength = band_wavelength(k.shading, b);
}

// Band 0 as the sampling and thermal closures read it.
VORN_HD inline void set_first_band(const BackwardPathScene& k, ShadingQuery& q) { set_band(k, q, 0); }

// Sky or sun radiance arriving along d after `segments` counted segments.
VORN_HD inline float escape_radiance(const BackwardPathScene& k, physics::Vec3 d, int segments, int band) {
    const float* table = k.shading.spectral_params.data;
    if (segments == 0 && k.radiance_mode == scene::kRadianceReflective &&
        physics::dot(d, k.sun) >= physics::kSunConeCosine) {
        return k.sun_irradiance[band] / physics::kSunDiscSolidAngle;
    }
    if (k.radiance_mode == scene::kRadianceFluorescenceOnly) return 0.0f;
    if (k.directional_sky >= 0) return physics::sky_table_radiance(table, k.directional_sky, d, band);
    if (k.parametric_sky >= 0) {
        return physics::parametric_sky_radiance(table, k.parametric_sky, k.parametric_sky_sun, d, band);
    }
    if (k.uniform_sky.size() > 0) return k.uniform_sky[band];
    return 0.0f;
}

}  // namespace detail

// Camera ray of pixel (x, y) with its jitter, terrain following, the cone
// receiver's weight and entry into the periodic cell; the sample is reset.
// False when no camera ray could be made (the sample is then untouched).
template <class Tracer, class Sample>
VORN_HD bool start_camera_path(const BackwardPathScene& k, const Tracer& tracer, int x, int y, physics::Pcg32& rng,
                               PathState& path, Sample& sample) {
    const float jx = rng.next_float();
    const float jy = rng.next_float();
    const physics::CameraRay ray = physics::generate_camera_ray(k.camera, x, y, jx, jy);
    if (!ray.valid) return false;
    physics::Vec3 origin = ray.origin;
    physics::Vec3 d = ray.direction;
    if (k.footprints) path.differentials = physics::camera_ray_differentials(k.camera, x, y, jx, jy, origin, d);
    if (k.terrain_following) {
        float gx = 0.0f, gy = 0.0f;
        if (physics::terrain_ground_point(origin, d, gx, gy)) {
            const SurfaceHit probe =
                tracer.closest_hit({gx, gy, origin.z}, {0.0f, 0.0f, -1.0f}, kClosestHitTnear, kClosestHitTfar);
            if (probe.hit) origin = physics::terrain_following_origin(gx, gy, origin.z, probe.t, d);
        }
    }
    sample.reset();
    const float weight = physics::cone_receiver_weight(k.camera, k.sun, rng, d);
    if (weight != 1.0f) {
        for (int b = 0; b < sample.bands; ++b) sample.throughput[b] = static_cast<double>(weight);
    }
    path.periodic = k.repetitions > 0 && k.cell_x > 0.0f && k.cell_y > 0.0f;
    if (path.periodic) {
        const physics::Vec3 entry = physics::periodic_entry(origin, d, k.top_z, k.cell_x, k.cell_y);
        path.on_cell_face = entry.x != origin.x || entry.y != origin.y || entry.z != origin.z;
        origin = entry;
    }
    path.origin = origin;
    path.direction = d;
    return true;
}

// A path from `origin` along unit d that walks the scene's periodic tile,
// if it repeats, for a run that follows it surface by surface with
// next_surface; `on_cell_face` when the origin was moved onto the tile's
// boundary. Any path scene with repetitions, cell_x and cell_y will do.
template <class Scene>
VORN_HD PathState periodic_path(const Scene& k, physics::Vec3 origin, physics::Vec3 d, bool on_cell_face = false) {
    PathState path;
    path.origin = origin;
    path.direction = d;
    path.periodic = k.repetitions > 0 && k.cell_x > 0.0f && k.cell_y > 0.0f;
    path.on_cell_face = on_cell_face;
    return path;
}

// The near limit of the path's next closest-hit query: none on the cell's
// boundary, where the path was moved rather than leaving a surface.
VORN_HD inline float surface_query_near(PathState& path) {
    const float t_near = path.on_cell_face ? 0.0f : kClosestHitTnear;
    path.on_cell_face = false;
    return t_near;
}

// The far limit of the path's next closest-hit query: while it may still
// cross a periodic wall, the wall it leaves its tile through (and the walls'
// tolerance past it). A surface further on lies in the next tile, where the
// scene's wrapped copies place it, and is met there after the wrap.
// Any path scene with repetitions, cell_x, cell_y and top_z will do.
template <class Scene>
VORN_HD float surface_query_far(const Scene& k, const PathState& path) {
    if (!path.periodic || path.crossings >= k.repetitions) return kClosestHitTfar;
    return physics::periodic_query_far(path.origin, path.direction, k.cell_x, k.cell_y, k.top_z, kClosestHitTfar);
}

// A run's periodic tile: the scene's repetition settings and its highest
// point. Any scene with repetitions, cell_x, cell_y and top_z will do.
template <class Scene>
inline void set_periodic_tile(Scene& k, const scene::RepetitionSettings& r, float top_z) {
    k.repetitions = r.num_repetitions;
    k.cell_x = r.scene_x_size;
    k.cell_y = r.scene_y_size;
    k.top_z = top_z;
}

// Where a point sampled on an element (or a leaf) lies in the periodic
// tile: on the wrapped copy of an element that crosses a wall, so that the
// rays from it see the tile as every other ray does. The point itself in a
// scene that does not repeat, or one inside the tile.
template <class Scene>
VORN_HD physics::Vec3 point_in_tile(const Scene& k, physics::Vec3 p) {
    if (!(k.repetitions > 0)) return p;
    return physics::periodic_point_in_cell(p, k.cell_x, k.cell_y);
}

// Where a point met in the tile lies in the region it belongs to (bounds
// [lo, hi]): what is tabulated over the region is read there, also where
// the path met the region's wrapped copy. The point itself in a scene that
// does not repeat.
template <class Scene>
VORN_HD physics::Vec3 point_in_region(const Scene& k, physics::Vec3 p, physics::Vec3 lo, physics::Vec3 hi) {
    if (!(k.repetitions > 0)) return p;
    return physics::periodic_point_in_region(p, lo, hi, k.cell_x, k.cell_y);
}

// After a closest-hit query that met nothing: true when the path wrapped
// through a periodic wall into the next tile (its next query starts on the
// wall, with no near limit); false when it escaped (path.escaped is set).
template <class Scene>
VORN_HD bool wrap_after_miss(const Scene& k, PathState& path) {
    physics::Vec3 wrapped;
    float distance = 0.0f;
    if (path.periodic && path.crossings < k.repetitions &&
        physics::periodic_wrap(path.origin, path.direction, k.cell_x, k.cell_y, k.top_z, wrapped, distance)) {
        path.origin = wrapped;
        ++path.crossings;
        return true;
    }
    path.escaped = true;
    return false;
}

// The next surface along the path, wrapping through the periodic cell's
// walls; false when the path escaped (path.escaped is then set). A ray
// starting on the cell's boundary (after a wrap, or the camera's entry into
// the cell) has no near limit, so that a surface just past it is not skipped;
// each query ends at the wall ahead (surface_query_far).
// Any path scene with repetitions, cell_x, cell_y and top_z will do.
template <class Scene, class Tracer>
VORN_HD bool next_surface(const Scene& k, const Tracer& tracer, PathState& path, SurfaceHit& hit) {
    float t_near = surface_query_near(path);
    for (;;) {
        ++path.queries;
        hit = tracer.closest_hit(path.origin, path.direction, t_near, surface_query_far(k, path));
        if (hit.hit) return true;
        if (!wrap_after_miss(k, path)) return false;
        t_near = 0.0f;
    }
}

// The event at a hit; false when the hit's material is unknown.
template <class Scene>
VORN_HD bool surface_event(const Scene& k, const PathState& path, const SurfaceHit& hit,
                                  SurfaceEvent& event) {
    physics::SurfaceFootprint footprint;
    // The camera's differentials describe the first surface only.
    if (k.footprints && path.events == 1) {
        footprint = physics::surface_footprint(path.differentials, hit.position, hit.geometric_normal, hit.grad_u,
                                               hit.grad_v);
    }
    event.material = k.shading.materials.at(hit.material);
    if (event.material == nullptr) return false;
    event.hit = &hit;
    event.frame = physics::shading_frame(hit.normal);
    event.wo = event.frame.to_local(-path.direction);
    event.query = detail::hit_query(hit, footprint);
    return true;
}

// The temperature and emissivity given for the hit's primitive (by the
// caller or a process that solved them), null when none; they stand for the
// material's own, whatever its thermal closure holds, at every built-in
// surface.
VORN_HD inline const float* given_primitive_value(const TableView<float>& values, const SurfaceEvent& e) {
    return scene::builtin_surface_material(*e.material) ? values.at(e.hit->global_primitive) : nullptr;
}

// The emissivity of the event's surface in band b as its thermal emission
// uses it, and so as its thermal form reflects 1 - emissivity: a leaf
// region's held emissivity; else the hit primitive's given emissivity; else
// the emissivity of the material's thermal closure, whatever its
// temperatures. False where the surface has none in b (it then neither
// emits nor reflects). Sets the query's band.
VORN_HD inline bool surface_emissivity(const BackwardPathScene& k, SurfaceEvent& e, int b, float& emissivity) {
    detail::set_band(k, e.query, b);
    if (e.region_emissivity != nullptr) {
        emissivity = *e.region_emissivity;
        return true;
    }
    if (const float* given = given_primitive_value(k.primitive_emissivities, e)) {
        emissivity = *given;
        return true;
    }
    return resolve_thermal_emissivity(k.shading, *e.material, e.query, emissivity);
}

// Fluorescence (fluorescence-only mode) and thermal emission of the surface.
template <class Tracer, class Sample>
VORN_HD void add_surface_emission(const BackwardPathScene& k, const Tracer& tracer, SurfaceEvent& e,
                                  const PathState& path, Sample& sample) {
    const SurfaceHit& hit = *e.hit;
    const scene::SceneMaterial& material = *e.material;
    ShadingQuery& query = e.query;
    if (k.radiance_mode == scene::kRadianceFluorescenceOnly && k.sif_bands == k.bands && hit.global_primitive >= 0) {
        for (int b = 0; b < k.bands; ++b) {
            detail::set_band(k, query, b);
            const FluorescenceSource source = resolve_fluorescence_source(k.shading, query);
            if (source.valid) {
                accumulate_band_contribution(sample, b, source.selected * sample.throughput[b], kEventEmission,
                                             path.events, k.outputs);
            }
        }
    }
    if (k.radiance_mode != scene::kRadianceThermal) return;
    // The primitive's given temperature, else the material's.
    const float* given_temperature = given_primitive_value(k.primitive_temperatures, e);
    float temperature = given_temperature != nullptr ? *given_temperature : 0.0f;
    if (given_temperature == nullptr) {
        detail::set_first_band(k, query);
        const physics::ResolvedThermalClosure t0 = resolve_thermal_closure(k.shading, material, query);
        if (!t0.valid) return;
        if (t0.sunlit_shaded) {
            // Without a sun every surface is in the shade.
            const bool no_sun = physics::length_squared(k.sun) == 0.0f;
            const physics::Vec3 o = tracer.offset_origin(hit.position, hit.geometric_normal, k.sun);
            temperature = no_sun || tracer.sun_occluded(o, k.sun, kSunShadowRayExtent) ? t0.shaded_temperature
                                                                                          : t0.sunlit_temperature;
        } else {
            temperature = t0.temperature;
        }
    }
    if (!(temperature > 0.0f)) return;
    for (int b = 0; b < k.bands; ++b) {
        float emissivity = 0.0f;
        if (!surface_emissivity(k, e, b, emissivity)) continue;
        const double radiance =
            static_cast<double>(static_cast<float>(physics::planck_radiance_nm(query.wavelength, temperature))) *
            emissivity * sample.throughput[b];
        accumulate_band_contribution(sample, b, radiance, kEventEmission, path.events, k.outputs);
    }
}

// The sun reflected or transmitted at an event whose shading frame sees it
// with cosine `ns`, weighted by its transmittance: `visibility`, or per band
// `band_visibility` when that is given.
template <class Sample>
VORN_HD void add_sun_seen(const BackwardPathScene& k, SurfaceEvent& e, const PathState& path, float ns,
                          float visibility, const float* band_visibility, int component, Sample& sample) {
    const physics::Vec3 ws = e.frame.to_local(k.sun);
    for (int b = 0; b < k.bands; ++b) {
        const float t = band_visibility != nullptr ? band_visibility[b] : visibility;
        if (t == 0.0f) continue;
        detail::set_band(k, e.query, b);
        const float f = evaluate_surface_bsdf(k.shading, *e.material, e.query, e.frame, e.wo, ws, false);
        const double value = static_cast<double>(f) * k.sun_irradiance[b] * sample.throughput[b] * fabsf(ns) * t;
        accumulate_band_contribution(sample, b, value, component, path.events, k.outputs);
    }
}

// Whether the sun can light a built-in surface at its hit (cosine `ns`).
VORN_HD inline bool surface_faces_sun(const BackwardPathScene& k, const SurfaceEvent& e, float& ns) {
    const scene::SceneMaterial& material = *e.material;
    if (k.radiance_mode != scene::kRadianceReflective || !scene::builtin_surface_material(material)) return false;
    ns = physics::dot(e.hit->normal, k.sun);
    const int32_t model = scene::material_surface_kind(material);
    return model == physics::kSurfaceModelDiffuseTransmitter ? ns != 0.0f : ns > 0.0f;
}

// Where the sun ray of a built-in surface that sees the sun (cosine `ns`)
// starts; false when the surface does not face the sun, so no ray is needed.
template <class Tracer>
VORN_HD bool sun_ray_origin(const BackwardPathScene& k, const Tracer& tracer, const SurfaceEvent& e, float& ns,
                            physics::Vec3& origin) {
    if (!surface_faces_sun(k, e, ns)) return false;
    origin = tracer.offset_origin(e.hit->position, e.hit->geometric_normal, k.sun);
    return true;
}

// The sun reflected or transmitted by a built-in surface that sees it.
template <class Tracer, class Sample>
VORN_HD void add_sun(const BackwardPathScene& k, const Tracer& tracer, SurfaceEvent& e, const PathState& path,
                     Sample& sample) {
    float ns = 0.0f;
    physics::Vec3 o;
    if (!sun_ray_origin(k, tracer, e, ns, o)) return;
    if (tracer.sun_occluded(o, k.sun, kSunShadowRayExtent)) return;
    add_sun_seen(k, e, path, ns, 1.0f, nullptr, kEventSurface, sample);
}

// Draws the next local direction wi and weights the throughput by the BSDF;
// false when the path ends here (nothing sampled, or every band below the
// throughput cutoff).
template <class Sample>
VORN_HD bool scatter(const BackwardPathScene& k, SurfaceEvent& e, physics::Pcg32& rng, physics::Vec3& wi,
                     Sample& sample) {
    const scene::SceneMaterial& material = *e.material;
    const float q1 = rng.next_float();
    const float q2 = rng.next_float();
    const float q3 = rng.next_float();
    const bool thermal = k.radiance_mode == scene::kRadianceThermal;
    wi = {0.0f, 0.0f, 1.0f};
    float pdf = 1.0f;
    if (scene::builtin_surface_material(material)) {
        detail::set_first_band(k, e.query);
        const physics::BsdfSample s =
            sample_surface_bsdf(k.shading, material, e.query, e.frame, e.wo, thermal, q3, q2, q1);
        if (!(s.pdf >= 1e-8f)) return false;
        wi = s.direction;
        pdf = s.pdf;
    }
    if (wi.z == 0.0f) return false;
    bool alive = false;
    for (int b = 0; b < k.bands; ++b) {
        float f = 0.0f;
        if (thermal) {
            // Kirchhoff: what the surface does not emit in the band it reflects.
            float emissivity = 0.0f;
            if (surface_emissivity(k, e, b, emissivity)) f = evaluate_thermal_surface(material, emissivity, e.wo, wi);
        } else {
            detail::set_band(k, e.query, b);
            f = evaluate_surface_bsdf(k.shading, material, e.query, e.frame, e.wo, wi, false);
        }
        double& t = sample.throughput[b];
        t *= static_cast<double>(f) * fabsf(wi.z) / pdf;
        if (t > static_cast<double>(kThroughputCutoff)) alive = true;
    }
    return alive;
}

// Russian roulette from segment rr_depth on: false when the path ends; a
// surviving path's throughput is divided by its survival probability.
template <class Scene, class Sample>
VORN_HD bool survive_roulette(const Scene& k, const PathState& path, physics::Pcg32& rng,
                              Sample& sample) {
    if (path.segments < k.rr_depth) return true;
    float m = 0.0f;
    for (int b = 0; b < sample.bands; ++b) {
        const float t = static_cast<float>(sample.throughput[b]);
        m = m < t ? t : m;
    }
    const float q = roulette_survival(m);
    const float u = rng.next_float();
    if (q <= u) return false;
    const double inv = 1.0 / static_cast<double>(q);
    for (int b = 0; b < sample.bands; ++b) sample.throughput[b] *= inv;
    return true;
}

// Continues the path from the event along the local direction wi.
template <class Tracer>
VORN_HD void continue_path(const Tracer& tracer, const SurfaceEvent& e, physics::Vec3 wi, PathState& path) {
    path.direction = physics::normalize(e.frame.to_world(wi));
    path.origin = tracer.offset_origin(e.hit->position, e.hit->geometric_normal, path.direction);
    ++path.segments;
}

// The sky (or, straight from the camera, the sun) seen by an escaped path.
template <class Sample>
VORN_HD void add_escape(const BackwardPathScene& k, const PathState& path, Sample& sample) {
    if (!path.escaped) return;
    const bool sun_seen = path.segments == 0 && physics::dot(path.direction, k.sun) >= physics::kSunConeCosine;
    const double j = k.camera.type == physics::kSensorConeReceiver && sun_seen
                         ? static_cast<double>(kConeReceiverSunScale)
                         : 1.0;
    for (int b = 0; b < k.bands; ++b) {
        const float e = detail::escape_radiance(k, path.direction, path.segments, b);
        if (e == 0.0f) continue;
        accumulate_band_contribution(sample, b, j * e * sample.throughput[b], kEventEnvironment, path.events,
                                     k.outputs);
    }
}

// The steps of one sample, in the order its random numbers are drawn. A
// wavefront tracer runs them for many paths at once, depth by depth, and
// traces the closest-hit and sun queries between them in batches: each path
// keeps its own random stream, so the sample is the same either way.

// The random stream of pixel (x, y) in pass `pass` and its camera path;
// false when no camera ray could be made.
template <class Tracer, class Sample>
VORN_HD bool begin_backward_path(const BackwardPathScene& k, const Tracer& tracer, int x, int y, int pass,
                                 physics::Pcg32& rng, PathState& path, Sample& sample) {
    const uint64_t pixel = static_cast<uint64_t>(x) + static_cast<uint64_t>(y) * static_cast<uint64_t>(k.camera.width);
    rng = physics::backward_sample_rng(pixel, static_cast<uint64_t>(pass));
    return start_camera_path(k, tracer, x, y, rng, path, sample);
}

// The path has reached `hit`: its event and the surface's own emission;
// false when the hit's material is unknown (the path ends).
template <class Tracer, class Sample>
VORN_HD bool arrive_at_surface(const BackwardPathScene& k, const Tracer& tracer, PathState& path,
                               const SurfaceHit& hit, SurfaceEvent& event, Sample& sample) {
    ++path.events;
    if (!surface_event(k, path, hit, event)) return false;
    add_surface_emission(k, tracer, event, path, sample);
    return true;
}

// After the sun term: the next direction, Russian roulette and the ray on;
// false when the path ends here.
template <class Tracer, class Sample>
VORN_HD bool leave_surface(const BackwardPathScene& k, const Tracer& tracer, SurfaceEvent& event,
                           physics::Pcg32& rng, PathState& path, Sample& sample) {
    physics::Vec3 wi;
    if (!scatter(k, event, rng, wi, sample)) return false;
    if (!survive_roulette(k, path, rng, sample)) return false;
    continue_path(tracer, event, wi, path);
    return true;
}

// The rest of a begun path, one surface after the other, up to the sky
// (path.escaped) or its end.
template <class Tracer, class Sample>
VORN_HD void continue_backward_path(const BackwardPathScene& k, const Tracer& tracer, physics::Pcg32& rng,
                                    PathState& path, Sample& sample) {
    while (path.segments < k.max_depth) {
        SurfaceHit hit;
        if (!next_surface(k, tracer, path, hit)) break;
        SurfaceEvent event;
        if (!arrive_at_surface(k, tracer, path, hit, event, sample)) break;
        add_sun(k, tracer, event, path, sample);
        if (!leave_surface(k, tracer, event, rng, path, sample)) break;
    }
}

// One sample of pixel (x, y) in pass `pass`, added into `sample` (which the
// caller has not reset); false when no camera ray could be made. `queries`
// receives the number of closest-hit queries of the path.
template <class Tracer, class Sample>
VORN_HD bool trace_backward_path(const BackwardPathScene& k, const Tracer& tracer, int x, int y, int pass,
                                 Sample& sample, uint64_t& queries) {
    physics::Pcg32 rng;
    PathState path;
    queries = 0;
    if (!begin_backward_path(k, tracer, x, y, pass, rng, path, sample)) return false;
    continue_backward_path(k, tracer, rng, path, sample);
    queries = path.queries;
    add_escape(k, path, sample);
    return true;
}

}  // namespace vorn::transport
