// Shortwave absorbed by the faces of scene elements, per band: a
// cosine-weighted hemisphere of rays from each face, each followed backwards
// through multiple scattering between surfaces, optical media and periodic
// walls, gathering sky light on escape and single-scattered sun at every
// surface; plus the direct sun on the face. Written once for host and device
// code, as steps over a media tracer (see media_path.h); failures come back
// as bits of the transport error word.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/capabilities/scene/surface_albedo.h"
#include "core/capabilities/scene/world_primitives.h"
#include "core/physics/active_medium_list.h"
#include "core/physics/pcg32.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/sky.h"
#include "core/transport/element_hemisphere.h"
#include "core/transport/element_table.h"
#include "core/transport/media_path.h"

namespace vorn::transport {

inline constexpr int kRadiationFieldIterations = 128;  // per estimator ray, whatever each costs
inline constexpr float kRadiationFieldSunFloor = 1e-6f;  // a sun transmittance below it is 0
inline constexpr float kRadiationFieldStep = 2e-4f;    // off a hit, along the new direction
inline constexpr float kRadiationFieldNoHit = 1e16f;
inline constexpr float kRadiationFieldTiny = 1e-8f;
inline constexpr float kRadiationFieldThroughputFloor = 1e-6f;

// What one radiation-field run reads besides the scene's path and media
// views (`path` supplies the closures, the scene sky, the periodic cell and
// the top of the scene). Band arrays are band-major: entry (b, u) at b n + u.
struct RadiationFieldScene {
    ElementTable elements;                      // global primitive order
    int64_t n = 0;                              // element count
    int32_t bands = 0;
    int32_t band_offset = 0;  // the scene band of the run's band 0 (a run over a chunk of the scene's bands)
    int32_t n_samples = 0;
    int32_t max_depth = 0;
    bool two_sided = false;
    bool media = false;         // the scene holds optical media: trace through them
    bool partitioning = false;  // the absorption partition is asked for
    physics::Vec3 sun{0.0f, 0.0f, 1.0f};  // unit, towards the sun
    TableView<float> sun_irradiance;      // per band, empty when none
    TableView<float> sky_diffuse;         // per band, empty when none
    TableView<float> sky_table;           // 512 per band, empty when none
    TableView<float> sw_albedos;          // bands x n, empty when none
    TableView<float> sw_reflectance, sw_back_reflectance, sw_transmittance;  // used only all three together
};

// Face optics of one band: reflectance and transmittance with R in [0, 1]
// and T in [0, 1 - R]; NaN when the element's closure cannot be resolved.
struct FaceOptics {
    float R = 0.0f, T = 0.0f;
};

VORN_HD inline bool split_optics_given(const RadiationFieldScene& f) {
    return f.sw_reflectance.size() > 0 && f.sw_back_reflectance.size() > 0 && f.sw_transmittance.size() > 0;
}

// Built-in surfaces this process resolves through their closure.
VORN_HD inline bool diffuse_builtin(const scene::SceneMaterial& m) {
    const int32_t kind = physics::surface_closure_kind(m.surface_id);
    return m.type == scene::kMaterialBuiltinSurface &&
           (kind == physics::kSurfaceModelLambertian || kind == physics::kSurfaceModelDiffuseTransmitter);
}

// Built-in surfaces without a reflectance and transmittance of their own
// (RPV, water): the run refuses elements made of them.
VORN_HD inline bool directional_builtin(const scene::SceneMaterial& m) {
    const int32_t kind = physics::surface_closure_kind(m.surface_id);
    return m.type == scene::kMaterialBuiltinSurface &&
           (kind == physics::kSurfaceModelRpv || kind == physics::kSurfaceModelWater);
}

// Optics of element p's face (q.back_face) in band q.band.
VORN_HD inline FaceOptics element_face_optics(const BackwardPathScene& k, const RadiationFieldScene& f, int64_t p,
                                              const ShadingQuery& q) {
    FaceOptics o;
    const scene::SceneMaterial* m = k.shading.materials.at(q.material);
    if (m != nullptr && diffuse_builtin(*m)) {
        const physics::ResolvedSurfaceClosure c = resolve_surface_closure(k.shading, *m, q);
        if (!c.valid) return {NAN, NAN};
        return {c.side_reflectance, c.transmittance};
    }
    const int64_t i = static_cast<int64_t>(q.band - f.band_offset) * f.n + p;
    float R = 0.0f, T = 0.0f;
    if (split_optics_given(f)) {
        const float* r = (q.back_face ? f.sw_back_reflectance : f.sw_reflectance).at(i);
        const float* t = f.sw_transmittance.at(i);
        R = r != nullptr ? *r : 0.0f;
        T = t != nullptr ? *t : 0.0f;
    } else if (const float* a = f.sw_albedos.at(i)) {
        R = *a;
    }
    o.R = fminf(fmaxf(R, 0.0f), 1.0f);
    o.T = fminf(fmaxf(T, 0.0f), 1.0f - o.R);
    return o;
}

VORN_HD inline void set_query_band(const BackwardPathScene& k, ShadingQuery& q, int32_t b) {
    q.band = b;
    const float* w = k.shading.band_wavelengths.at(b);
    q.wavelength = w != nullptr ? *w : 0.0f;
}

// Band b of a radiation-field run (the index of its arrays) in a query: the
// materials see scene band band_offset + b.
VORN_HD inline void set_field_band(const BackwardPathScene& k, const RadiationFieldScene& f, ShadingQuery& q,
                                   int32_t b) {
    set_query_band(k, q, f.band_offset + b);
}

// Sky radiance arriving along d in band b: the call's table (512 values per
// band), else its isotropic value, else the scene's own sky in scene band
// band_offset + b.
VORN_HD inline float sky_radiance_of(const BackwardPathScene& k, TableView<float> sky_table,
                                     TableView<float> sky_diffuse, physics::Vec3 d, int32_t b,
                                     int32_t band_offset = 0) {
    if (sky_table.size() > 0) return physics::sky_table_radiance(sky_table.data, 0, d, b);
    if (const float* v = sky_diffuse.at(b)) return *v;
    b += band_offset;
    const float* table = k.shading.spectral_params.data;
    if (b >= k.bands) return 0.0f;  // the scene's sky tables hold its own bands only
    if (k.directional_sky >= 0) return physics::sky_table_radiance(table, k.directional_sky, d, b);
    if (k.parametric_sky >= 0) return physics::parametric_sky_radiance(table, k.parametric_sky, k.parametric_sky_sun, d, b);
    const float* u = k.uniform_sky.at(b);
    return u != nullptr ? *u : 0.0f;
}

// Transmittance of the sun beam from `origin` to the sky: 0 or 1 in a scene
// without media; through media, exp(-optical depth), 0 behind an opaque
// surface or below kRadiationFieldSunFloor. A beam that leaves the scene
// inside a medium (one open at the top) keeps the transmittance it has so
// far. Walks through the repeated cells stop above the scene.
template <class Tracer>
VORN_HD float radiation_field_sun_transmittance(const BackwardPathScene& k, const MediaPathScene& m,
                                                const RadiationFieldScene& f, const Tracer& tracer,
                                                physics::Vec3 origin, uint32_t& failure) {
    if (!f.media) return tracer.sun_occluded(origin, f.sun, kElementRayTfar) ? 0.0f : 1.0f;
    physics::ActiveMediumList active;
    const uint32_t bits = tracer.containing_media(origin, f.sun, 0.0f, active);
    if (bits != 0) {
        failure |= bits;
        return 0.0f;
    }
    const OpticalDepthResult walk = integrate_optical_depth(k, m, tracer, origin, f.sun, active, nullptr, -1);
    failure |= walk.failure;
    if (walk.failure != 0 || (walk.blocked && !walk.left_inside_medium)) return 0.0f;
    const float t = expf(-walk.tau);
    return t < kRadiationFieldSunFloor ? 0.0f : t;
}

// The media containing x, seen along d (none in a scene without media).
// False, with the failure bits set, when the query fails.
template <class Tracer>
VORN_HD bool refresh_active_media(const RadiationFieldScene& f, const Tracer& tracer, physics::Vec3 x,
                                  physics::Vec3 d, physics::ActiveMediumList& active, uint32_t& failure) {
    active = physics::ActiveMediumList{};
    if (!f.media) return true;
    const uint32_t bits = tracer.containing_media(x, d, 0.0f, active);
    failure |= bits;
    return bits == 0;
}

// Radiance arriving at `o` against direction d, per band into L (Q is
// scratch of as many bands): sky on escape and the sun single-scattered at
// every surface met, weighted by the path throughput.
template <class Tracer>
VORN_HD void trace_radiation_field_sample(const BackwardPathScene& k, const MediaPathScene& m,
                                          const RadiationFieldScene& f, const Tracer& tracer, physics::Vec3 o,
                                          physics::Vec3 d, float* L, float* Q, physics::Pcg32& rng,
                                          uint32_t& failure) {
    for (int32_t b = 0; b < f.bands; ++b) {
        L[b] = 0.0f;
        Q[b] = 1.0f;
    }
    physics::Vec3 x = o;
    physics::ActiveMediumList active;
    if (!refresh_active_media(f, tracer, x, d, active, failure)) return;
    if (f.max_depth < 0) return;
    const bool sun = f.sun_irradiance.size() > 0;
    int shaded = 0;
    int wraps = 0;
    for (int it = 0; it < kRadiationFieldIterations; ++it) {
        // The path steps past the boundaries it crosses; a surface lying on
        // one is met first. Off a surface the regions are looked up afresh.
        const SurfaceHit hit =
            surface_on_boundary(m, tracer, tracer.closest_hit(x, d, kElementRayTnear, kElementRayTfar), d);
        const bool has_hit = hit.hit != 0;
        const int32_t boundary = has_hit ? medium_of_material(m, hit.material) : -1;
        const physics::PeriodicWall wall = wall_ahead(k, x, d, wraps);
        const bool wrap = physics::periodic_wall_first(wall, true, has_hit, hit.t, boundary >= 0);
        float D = has_hit ? hit.t : kRadiationFieldNoHit;
        if (wrap) D = fminf(D, wall.distance);

        if (active.count > 0 && D < 1e8f) {
            float sigma = 0.0f;
            for (int j = 0; j < active.count; ++j) sigma += region_extinction(m, active.medium[j], d);
            const float att = expf(-D * sigma);
            for (int32_t b = 0; b < f.bands; ++b) Q[b] *= att;
        }
        if (wrap) {
            x = physics::wrap_at_periodic_wall(x, d, wall, k.cell_x, k.cell_y) + d * kRadiationFieldStep;
            ++wraps;
            if (!refresh_active_media(f, tracer, x, d, active, failure)) return;
            continue;
        }
        if (!has_hit) {
            for (int32_t b = 0; b < f.bands; ++b) L[b] += sky_radiance_of(k, f.sky_table, f.sky_diffuse, d, b, f.band_offset) * Q[b];
            return;
        }
        if (boundary >= 0) {
            // A ninth medium ends the sample.
            if (!cross_medium_boundaries(m, tracer, active, hit, boundary, d, kRadiationFieldStep)) return;
            x = hit.position + d * kRadiationFieldStep;
            continue;
        }
        if (shaded >= f.max_depth) return;
        ++shaded;
        const int64_t p = hit.global_primitive;
        scene::WorldPrimitive e;
        if (!f.elements.get(p, e)) return;
        physics::Vec3 nh = e.normal;
        const bool back = physics::dot(d, nh) > 0.0f;
        if (back) nh = -nh;
        const float cs = fabsf(physics::dot(f.sun, nh));
        float tau = 0.0f;
        if (sun && cs > 0.0f) {
            tau = radiation_field_sun_transmittance(k, m, f, tracer, hit.position + f.sun * kRadiationFieldStep,
                                                    failure);
            if (failure != 0) return;
        }
        const bool near = physics::dot(f.sun, nh) >= 0.0f;
        ShadingQuery q = detail::hit_query(hit, physics::SurfaceFootprint{});
        q.material = e.material_id;
        q.back_face = back;
        float r_max = 0.0f, t_max = 0.0f;
        for (int32_t b = 0; b < f.bands; ++b) {
            set_field_band(k, f, q, b);
            const FaceOptics op = element_face_optics(k, f, p, q);
            if (op.R > r_max) r_max = op.R;  // NaN never compares greater
            if (op.T > t_max) t_max = op.T;
            if (tau > 0.0f) L[b] += (near ? op.R : op.T) * Q[b] * kInvPi * f.sun_irradiance[b] * cs * tau;
        }
        if (r_max + t_max <= kRadiationFieldTiny) return;
        const float reflect_p = r_max / (r_max + t_max);
        bool reflect = true;
        if (t_max > kRadiationFieldTiny) reflect = r_max > kRadiationFieldTiny && rng.next_float() < reflect_p;
        const float chosen = reflect ? reflect_p : 1.0f - reflect_p;
        if (chosen <= kRadiationFieldTiny) return;
        float q_max = 0.0f;
        for (int32_t b = 0; b < f.bands; ++b) {
            set_field_band(k, f, q, b);
            const FaceOptics op = element_face_optics(k, f, p, q);
            Q[b] *= (reflect ? op.R : op.T) / chosen;
            if (Q[b] > q_max) q_max = Q[b];
        }
        if (q_max <= kRadiationFieldThroughputFloor) return;
        const float u_phi = rng.next_float();
        const float u_r = rng.next_float();
        d = cosine_hemisphere_direction(reflect ? nh : -nh, u_phi, u_r);
        x = hit.position + d * kRadiationFieldStep;
        wraps = 0;
        if (!refresh_active_media(f, tracer, x, d, active, failure)) return;
    }
}

// Per-element sums of one run, in double (many equal terms summed in single
// precision drift); each has bands entries and is zeroed by the caller.
struct RadiationFieldSums {
    double* top;
    double* bottom;
    double* direct_top;
    double* direct_bottom;
    double* part_top;         // used when the element has a partition
    double* part_bottom;
    double* part_direct_top;
    double* part_direct_bottom;
    double sunlit = 0.0;
    bool partition = false;
};

// The query at point P of element e for its front or back face.
VORN_HD inline ShadingQuery element_query(const scene::WorldPrimitive& e, int64_t u, physics::Vec3 P, float u1,
                                          float u2, bool back) {
    ShadingQuery q;
    q.position[0] = P.x, q.position[1] = P.y, q.position[2] = P.z;
    q.geometric_normal[0] = q.shading_normal[0] = e.normal.x;
    q.geometric_normal[1] = q.shading_normal[1] = e.normal.y;
    q.geometric_normal[2] = q.shading_normal[2] = e.normal.z;
    if (e.has_texcoords != 0) {
        const float w = 1.0f - u1 - u2;
        q.texcoord[0] = w * e.uv_a.u + u1 * e.uv_b.u + u2 * e.uv_c.u;
        q.texcoord[1] = w * e.uv_a.v + u1 * e.uv_b.v + u2 * e.uv_c.v;
        q.has_texcoords = true;
    }
    q.local_primitive = e.triangle_index;
    q.global_primitive = static_cast<int32_t>(u);
    q.instance = e.instance_index;
    q.material = e.material_id;
    q.back_face = back;
    return q;
}

// Whether element e has an absorption partition to weight by.
VORN_HD inline bool element_has_partition(const BackwardPathScene& k, const RadiationFieldScene& f,
                                          const scene::WorldPrimitive& e) {
    if (!f.partitioning) return false;
    const scene::SceneMaterial* m = k.shading.materials.at(e.material_id);
    if (m == nullptr) return false;
    const scene::SurfaceClosure* c = k.shading.surface_closures.at(m->closure_index);
    return c != nullptr && c->absorption_partition >= 0;
}

// Whether element e takes part: a medium's boundary is not an element.
VORN_HD inline bool radiation_element_is_surface(const MediaPathScene& m, const scene::WorldPrimitive& e) {
    return medium_of_material(m, e.material_id) < 0;
}

// Sample i of element e (global index u), added into s. The sample's
// generator is seeded from the element and the sample index alone, so the
// sums do not depend on which thread, or which launch index, runs it.
// `s.partition` must be set (element_has_partition). `L`, `Q` and `part`
// hold bands floats each.
template <class Tracer>
VORN_HD void radiation_element_sample(const BackwardPathScene& k, const MediaPathScene& m,
                                      const RadiationFieldScene& f, const Tracer& tracer,
                                      const scene::WorldPrimitive& e, int64_t u, int32_t i, RadiationFieldSums& s,
                                      float* L, float* Q, float* part, uint32_t& failure) {
    const float w = 3.1415927f / static_cast<float>(f.n_samples);
    const float v = 1.0f / static_cast<float>(f.n_samples);
    const physics::Vec3 n = e.normal;
    const bool sun = f.sun_irradiance.size() > 0;
    const scene::SceneMaterial* material = k.shading.materials.at(e.material_id);
    physics::Pcg32 rng = element_sample_rng(u, i);
    float u1 = rng.next_float();
    float u2 = rng.next_float();
    if (u1 + u2 > 1.0f) {
        u1 = 1.0f - u1;
        u2 = 1.0f - u2;
    }
    const physics::Vec3 P = triangle_point(e.a, e.b, e.c, u1, u2);
    // The rays leave from the point's place in the periodic tile.
    const physics::Vec3 at = point_in_tile(k, P);
    ShadingQuery front = element_query(e, u, P, u1, u2, false);
    ShadingQuery back = element_query(e, u, P, u1, u2, true);
    if (s.partition) {
        for (int32_t b = 0; b < f.bands; ++b) {
            set_field_band(k, f, front, b);
            float value = 0.0f;
            part[b] = material != nullptr &&
                              scene::material_absorption_partition(k.shading, k.shading.surface_closures.data,
                                                                   k.shading.surface_closures.size(),
                                                                   material->closure_index, front, value)
                          ? value
                          : NAN;
        }
    }
    for (int face = 0; face < (f.two_sided ? 2 : 1); ++face) {
        const bool is_back = face == 1;
        const physics::Vec3 nf = is_back ? -n : n;
        ShadingQuery& q = is_back ? back : front;
        double* total = is_back ? s.bottom : s.top;
        double* part_total = is_back ? s.part_bottom : s.part_top;
        const float u_phi = rng.next_float();
        const float u_r = rng.next_float();
        const physics::Vec3 d = cosine_hemisphere_direction(nf, u_phi, u_r);
        trace_radiation_field_sample(k, m, f, tracer, at + nf * kElementRayOffset, d, L, Q, rng, failure);
        if (failure != 0) return;
        for (int32_t b = 0; b < f.bands; ++b) {
            set_field_band(k, f, q, b);
            const FaceOptics op = element_face_optics(k, f, u, q);
            const double absorbed = static_cast<double>(L[b]) * w * (1.0f - op.R - op.T);
            total[b] += absorbed;
            if (s.partition) part_total[b] += absorbed * part[b];
        }
    }
    if (!sun) return;
    for (int face = 0; face < (f.two_sided ? 2 : 1); ++face) {
        const bool is_back = face == 1;
        const physics::Vec3 nf = is_back ? -n : n;
        const float c = physics::dot(f.sun, nf);
        if (!(c > 0.0f)) continue;
        ShadingQuery& q = is_back ? back : front;
        double* direct = is_back ? s.direct_bottom : s.direct_top;
        double* part_direct = is_back ? s.part_direct_bottom : s.part_direct_top;
        double* total = is_back ? s.bottom : s.top;
        double* part_total = is_back ? s.part_bottom : s.part_top;
        const float tau = radiation_field_sun_transmittance(k, m, f, tracer, at + nf * kElementRayOffset, failure);
        if (failure != 0) return;
        if (tau > 0.0f) s.sunlit += static_cast<double>(tau) * v;
        for (int32_t b = 0; b < f.bands; ++b) {
            set_field_band(k, f, q, b);
            const FaceOptics op = element_face_optics(k, f, u, q);
            const double beam = static_cast<double>(f.sun_irradiance[b]) * v * c * (1.0f - op.R - op.T);
            direct[b] += beam;
            if (s.partition) part_direct[b] += beam * part[b];
            if (tau > 0.0f) {
                total[b] += beam * tau;
                if (s.partition) part_total[b] += beam * tau * part[b];
            }
        }
    }
}

// Element u's sums over its samples. `L`, `Q` and `part` hold bands floats
// each. A stop leaves the sums unfinished.
template <class Tracer, class Stop = NeverStop>
VORN_HD void integrate_radiation_element(const BackwardPathScene& k, const MediaPathScene& m,
                                         const RadiationFieldScene& f, const Tracer& tracer, int64_t u,
                                         RadiationFieldSums& s, float* L, float* Q, float* part, uint32_t& failure,
                                         const Stop& stop = Stop{}) {
    scene::WorldPrimitive e;
    if (!f.elements.get(u, e) || !radiation_element_is_surface(m, e)) return;
    s.partition = element_has_partition(k, f, e);
    if (f.n_samples <= 0) return;
    for (int32_t i = 0; i < f.n_samples; ++i) {
        if (stop()) return;
        radiation_element_sample(k, m, f, tracer, e, u, i, s, L, Q, part, failure);
        if (failure != 0) return;
    }
}

}  // namespace vorn::transport
