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
#include "core/physics/bsdf.h"
#include "core/physics/active_medium_list.h"
#include "core/physics/pcg32.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/sky.h"
#include "core/transport/element_hemisphere.h"
#include "core/transport/element_table.h"
#include "core/transport/media_path.h"

namespace vorn::transport {

// The radiation field's steps are one text with the Vulkan shaders
// (subset/radiation_field_records.glsl, subset/radiation_field.glsl); here in
// a namespace that sees the physics subset.
namespace radiation_field_steps {
using namespace ::vorn::physics;
#include "core/transport/subset/radiation_field_records.glsl"
}  // namespace radiation_field_steps

using radiation_field_steps::FaceOptics;
using radiation_field_steps::kRadiationFieldIterations;
using radiation_field_steps::kRadiationFieldNoHit;
using radiation_field_steps::kRadiationFieldStep;
using radiation_field_steps::kRadiationFieldSunFloor;
using radiation_field_steps::kRadiationFieldThroughputFloor;
using radiation_field_steps::kRadiationFieldTiny;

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
// (RPV, water): their faces reflect by the directions (see
// subset/radiation_field.glsl).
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

// The RPV or water face of material m about the face normal n, with the
// closure of the query's band.
VORN_HD inline physics::DirectionalFace directional_face_of(const BackwardPathScene& k, const scene::SceneMaterial& m,
                                                            const ShadingQuery& q, physics::Vec3 n) {
    return directional_face_about(m.surface_id, resolve_surface_closure(k.shading, m, q), n, q.back_face);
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

// The media containing x, seen along d from t_near on (none in a scene
// without media). False, with the failure bits set, when the query fails.
template <class Tracer>
VORN_HD bool refresh_active_media(const RadiationFieldScene& f, const Tracer& tracer, physics::Vec3 x,
                                  physics::Vec3 d, float t_near, physics::ActiveMediumList& active,
                                  uint32_t& failure) {
    active = physics::ActiveMediumList{};
    if (!f.media) return true;
    const uint32_t bits = tracer.containing_media(x, d, t_near, active);
    failure |= bits;
    return bits == 0;
}

// The hooks of the steps' text: the run's scene views, the media tracer, the
// caller's per-band scratch (L, Q and the partition) and its sums. The host
// and device runs trace through media wherever the scene holds any.
namespace radiation_field_steps {
#define VORN_RADIATION_FIELD_MEDIA
template <class Tracer>
struct RadiationFieldSteps {
    using Hit = SurfaceHit;
    using FieldElement = scene::WorldPrimitive;
    using FieldQuery = ShadingQuery;

    const BackwardPathScene& k;
    const MediaPathScene& m;
    const RadiationFieldScene& f;
    const Tracer& tracer;
    float* L;
    float* Q;
    float* part;
    RadiationFieldSums* sums;

    VORN_HD int32_t field_bands() const { return f.bands; }
    VORN_HD int32_t field_samples() const { return f.n_samples; }
    VORN_HD int32_t field_max_depth() const { return f.max_depth; }
    VORN_HD bool field_two_sided() const { return f.two_sided; }
    VORN_HD Vec3 field_sun() const { return f.sun; }
    VORN_HD bool field_has_sun() const { return f.sun_irradiance.size() > 0; }
    VORN_HD float field_sun_irradiance(int32_t b) const { return f.sun_irradiance[b]; }
    VORN_HD float field_sky(Vec3 d, int32_t b) const {
        return sky_radiance_of(k, f.sky_table, f.sky_diffuse, d, b, f.band_offset);
    }
    VORN_HD bool field_sun_occluded(Vec3 origin) const { return tracer.sun_occluded(origin, f.sun, kElementRayTfar); }
    VORN_HD bool field_media() const { return f.media; }
    VORN_HD bool media_any_homogeneous() const { return m.any_homogeneous; }
    VORN_HD bool is_homogeneous(int32_t medium) const {
        const OpticalTurbidMedium* rec = medium_record(m, medium);
        return rec != nullptr && transport::is_homogeneous(*rec);
    }
    VORN_HD Hit field_closest(Vec3 x, Vec3 d, float t_near, bool& found) const {
        const SurfaceHit hit = surface_on_boundary(m, tracer, tracer.closest_hit(x, d, t_near, kElementRayTfar), d);
        found = hit.hit != 0;
        return hit;
    }
    VORN_HD int32_t medium_of_material(int32_t material) const { return transport::medium_of_material(m, material); }
    VORN_HD PeriodicWall wall_ahead(Vec3 o, Vec3 d, int crossings) const {
        return transport::wall_ahead(k, o, d, crossings);
    }
    VORN_HD float media_cell_x() const { return k.cell_x; }
    VORN_HD float media_cell_y() const { return k.cell_y; }
    VORN_HD Vec3 point_in_tile(Vec3 p) const { return transport::point_in_tile(k, p); }
    VORN_HD bool refresh_active_media(Vec3 x, Vec3 d, float t_near, ActiveMediumList& regions,
                                      uint32_t& failure) const {
        return transport::refresh_active_media(f, tracer, x, d, t_near, regions, failure);
    }
    VORN_HD float region_extinction(int32_t medium, Vec3 d) const { return transport::region_extinction(m, medium, d); }
    VORN_HD bool cross_medium_boundaries(ActiveMediumList& active, const Hit& hit, int32_t boundary, Vec3 d) const {
        return transport::cross_medium_boundaries(m, tracer, active, hit, boundary, d, kRadiationFieldStep);
    }
    VORN_HD bool field_element(int32_t p, FieldElement& e) const { return f.elements.get(p, e); }
    VORN_HD Vec3 field_element_normal(const FieldElement& e) const { return e.normal; }
    VORN_HD Vec3 field_element_point(const FieldElement& e, float u1, float u2) const {
        return triangle_point(e.a, e.b, e.c, u1, u2);
    }
    VORN_HD FieldQuery field_element_query(const FieldElement& e, int32_t u, Vec3 point, float u1, float u2,
                                           bool back) const {
        return element_query(e, u, point, u1, u2, back);
    }
    VORN_HD FieldQuery field_hit_query(const Hit& hit, const FieldElement& e, int32_t, bool back) const {
        ShadingQuery q = detail::hit_query(hit, physics::SurfaceFootprint{});
        q.material = e.material_id;
        q.back_face = back;
        return q;
    }
    VORN_HD bool field_directional(const FieldElement& e) const {
        const scene::SceneMaterial* m = k.shading.materials.at(e.material_id);
        return m != nullptr && directional_builtin(*m);
    }
    VORN_HD void field_face(const FieldElement& e, int32_t p, FieldQuery& q, int32_t b, Vec3 n, bool directional,
                            FaceOptics& op, DirectionalFace& face) const {
        set_field_band(k, f, q, b);
        op = FaceOptics{};
        face = DirectionalFace{};
        if (directional) {
            face = directional_face_of(k, *k.shading.materials.at(e.material_id), q, n);
        } else {
            op = element_face_optics(k, f, p, q);
        }
    }
    VORN_HD void field_sample_partition(const FieldElement& e, FieldQuery front) const {
        const scene::SceneMaterial* material = k.shading.materials.at(e.material_id);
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
    // The sums in double (many equal terms summed in single precision drift).
    VORN_HD void add_sample_absorbed(bool back, int32_t b, float radiance, float weight, float absorptance,
                                     bool partitioned) const {
        const double absorbed = static_cast<double>(radiance) * weight * absorptance;
        (back ? sums->bottom : sums->top)[b] += absorbed;
        if (partitioned) (back ? sums->part_bottom : sums->part_top)[b] += absorbed * part[b];
    }
    VORN_HD void add_sample_direct(bool back, int32_t b, float irradiance, float weight, float cosine,
                                   float absorptance, float transmittance, bool partitioned) const {
        const double beam = static_cast<double>(irradiance) * weight * cosine * absorptance;
        (back ? sums->direct_bottom : sums->direct_top)[b] += beam;
        if (partitioned) (back ? sums->part_direct_bottom : sums->part_direct_top)[b] += beam * part[b];
        if (transmittance > 0.0f) {
            (back ? sums->bottom : sums->top)[b] += beam * transmittance;
            if (partitioned) (back ? sums->part_bottom : sums->part_top)[b] += beam * transmittance * part[b];
        }
    }
    VORN_HD void add_sample_sunlit(float transmittance, float weight) const {
        sums->sunlit += static_cast<double>(transmittance) * weight;
    }

#include "core/transport/subset/radiation_field.glsl"
};
}  // namespace radiation_field_steps

// Radiance arriving at `o` against direction d, per band into L (Q is
// scratch of as many bands): sky on escape and the sun single-scattered at
// every surface met, weighted by the path throughput.
template <class Tracer>
VORN_HD void trace_radiation_field_sample(const BackwardPathScene& k, const MediaPathScene& m,
                                          const RadiationFieldScene& f, const Tracer& tracer, physics::Vec3 o,
                                          physics::Vec3 d, float* L, float* Q, physics::Pcg32& rng,
                                          uint32_t& failure) {
    radiation_field_steps::RadiationFieldSteps<Tracer> steps{k, m, f, tracer, L, Q, nullptr, nullptr};
    steps.trace_radiation_field_ray(o, d, false, rng.state, rng.increment, failure);
}

// Sample i of element e (global index u), added into s (see
// subset/radiation_field.glsl). `s.partition` must be set
// (element_has_partition). `L`, `Q` and `part` hold bands floats each.
template <class Tracer>
VORN_HD void radiation_element_sample(const BackwardPathScene& k, const MediaPathScene& m,
                                      const RadiationFieldScene& f, const Tracer& tracer,
                                      const scene::WorldPrimitive& e, int64_t u, int32_t i, RadiationFieldSums& s,
                                      float* L, float* Q, float* part, uint32_t& failure) {
    radiation_field_steps::RadiationFieldSteps<Tracer> steps{k, m, f, tracer, L, Q, part, &s};
    steps.radiation_element_sample(e, static_cast<int32_t>(u), i, s.partition, failure);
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
