// Irradiance on the faces of scene elements (one per world triangle) from a
// cosine-weighted hemisphere of rays, each seeing only the first surface:
// sky radiance or, on a hit, the surface's thermal emission (longwave) or the
// sky and sun light it reflects once, as a Lambertian reflector (shortwave),
// plus the direct sun on the face behind a shadow test. In a repetitive
// scene the rays start from the sampled point's place in the tile and go on
// through the tile's walls, as the backward path does, so an element sees
// the endless canopy around it. Written once for host and device code, as
// steps over a tracer (see backward_path.h).
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/capabilities/scene/materials.h"
#include "core/capabilities/scene/world_primitives.h"
#include "core/physics/hd.h"
#include "core/physics/element_sampling.h"
#include "core/physics/leaf_physiology.h"
#include "core/physics/pcg32.h"
#include "core/physics/vec3.h"
#include "core/transport/backward_path.h"
#include "core/transport/early_stop.h"
#include "core/transport/element_table.h"
#include "core/transport/surface_hit.h"
#include "core/transport/table_view.h"

namespace vorn::transport {

inline constexpr int32_t kElementBandShortwave = 0;  // with the direct sun
inline constexpr int32_t kElementBandLongwave = 1;   // any other kind: shortwave without the direct sun

inline constexpr float kElementRayOffset = 1e-4f;    // along the face normal
inline constexpr float kElementRayTnear = 1e-4f;
inline constexpr float kElementRayTfar = 1e30f;
inline constexpr float kInvPi = 0.31830987f;
inline constexpr float kDefaultLeafEmissivity = 0.97f;

// What the integration reads, as plain views; the tables stay unchanged
// while a run reads them.
struct ElementHemisphereScene {
    ElementTable elements;                          // global primitive order
    TableView<scene::SceneMaterial> materials;      // temperature (K, 0: none) in scalar_params[2]
    TableView<int32_t> material_medium;             // per material: the medium it bounds, -1 for none
    TableView<float> primitive_temperatures;        // per element, empty when none
    TableView<float> primitive_emissivities;        // per element, empty when none
    TableView<float> sw_albedos;                    // per element, empty when none

    int32_t band_kind = kElementBandShortwave;
    int32_t n_samples = 0;
    bool two_sided = false;
    bool has_sun = false;         // a sun irradiance was given
    float sun_irradiance = 0.0f;  // on a plane normal to the beam
    bool has_sky = false;         // a shortwave sky radiance was given
    float sky_radiance = 0.0f;    // shortwave, isotropic
    float sky_lw_radiance = 0.0f;
    physics::Vec3 sun{0.0f, 0.0f, 1.0f};  // unit, towards the sun (non-finite when given as zero)

    // The periodic tile (repetitions 0: none) and the scene's highest point.
    int32_t repetitions = 0;
    float cell_x = 0.0f, cell_y = 0.0f;
    float top_z = 0.0f;
};

// Element sampling, written once for the host and the shaders.
using physics::cosine_hemisphere_direction;
using physics::triangle_point;

// The generator of sample i of element u (see element_sample_seed).
VORN_HD inline physics::Pcg32 element_sample_rng(int64_t u, int32_t i) {
    physics::Pcg32 rng;
    rng.seed(physics::element_sample_seed(u, i), 1);
    return rng;
}

// Thermal radiance of element p, from its given temperature and emissivity,
// else its material's temperature and the default emissivity.
VORN_HD inline float element_thermal_radiance(const ElementHemisphereScene& k, int32_t p) {
    float temperature = 0.0f;
    if (const float* given = k.primitive_temperatures.at(p)) {
        temperature = *given;
    } else if (const scene::SceneMaterial* m = k.materials.at(k.elements.material_of(p))) {
        temperature = m->scalar_params[2];
    }
    if (!(temperature > 0.0f)) return 0.0f;
    const float* given = k.primitive_emissivities.at(p);
    const float emissivity = given != nullptr ? *given : kDefaultLeafEmissivity;
    return emissivity * physics::kStefanBoltzmann * temperature * temperature * temperature * temperature * kInvPi;
}

// Radiance arriving at origin against the direction of travel d: the sky,
// or what the first surface along d emits (longwave) or reflects once of the
// sky and the sun (shortwave).
template <class Tracer>
VORN_HD float first_hit_radiance(const ElementHemisphereScene& k, const Tracer& tracer, physics::Vec3 origin,
                                 physics::Vec3 d) {
    PathState path = periodic_path(k, origin, d);
    SurfaceHit hit;
    next_surface(k, tracer, path, hit);
    const bool longwave = k.band_kind == kElementBandLongwave;
    if (!hit.hit) {
        if (longwave) return k.sky_lw_radiance;
        return k.has_sky ? k.sky_radiance : 0.0f;
    }
    const int32_t p = hit.global_primitive;
    if (longwave) return element_thermal_radiance(k, p);
    const float* albedo = k.sw_albedos.at(p);
    scene::WorldPrimitive hit_element;
    if (albedo == nullptr || !(*albedo > 0.0f) || !k.elements.get(p, hit_element)) return 0.0f;
    const scene::WorldPrimitive* e = &hit_element;
    const float a = *albedo;
    float radiance = a * (k.has_sky ? k.sky_radiance : 0.0f);
    if (k.has_sun && k.sun_irradiance > 0.0f) {
        // The hit element is lit or not as a whole: the shadow test is made at
        // its centroid, on the side that faces the sun.
        const physics::Vec3 n = e->normal;
        const float c = physics::dot(n, k.sun);
        if (fabsf(c) > 0.0f) {
            const physics::Vec3 a3 = e->a, b3 = e->b, c3 = e->c;
            const float side = c > 0.0f ? kElementRayOffset : -kElementRayOffset;
            // At its place in the tile, for an element that crosses a wall.
            const physics::Vec3 centroid = point_in_tile(k, physics::Vec3{(a3.x + b3.x + c3.x) / 3.0f + side * n.x,
                                                                          (a3.y + b3.y + c3.y) / 3.0f + side * n.y,
                                                                          (a3.z + b3.z + c3.z) / 3.0f + side * n.z});
            if (!tracer.sun_occluded(centroid, k.sun, kElementRayTfar)) {
                radiance += a * kInvPi * k.sun_irradiance * fabsf(c);
            }
        }
    }
    return radiance;
}

// One face's share of one sample: the hemisphere ray about the face normal n
// from point p, and the direct sun when the face sees it.
template <class Tracer>
VORN_HD float element_face_sample(const ElementHemisphereScene& k, const Tracer& tracer, physics::Vec3 p,
                                  physics::Vec3 n, float u_phi, float u_r) {
    const float w = 3.1415927f / static_cast<float>(k.n_samples);
    const physics::Vec3 d = cosine_hemisphere_direction(n, u_phi, u_r);
    const physics::Vec3 o{p.x + kElementRayOffset * n.x, p.y + kElementRayOffset * n.y, p.z + kElementRayOffset * n.z};
    float value = w * first_hit_radiance(k, tracer, o, d);
    if (k.band_kind == kElementBandShortwave && k.has_sun && k.sun_irradiance > 0.0f) {
        const float c = physics::dot(k.sun, n);
        if (c > 0.0f && !tracer.sun_occluded(o, k.sun, kElementRayTfar)) {
            value += c * k.sun_irradiance / static_cast<float>(k.n_samples);
        }
    }
    return value;
}

// Whether element e is a surface of its own: elements that bound an
// optical medium keep 0.
VORN_HD inline bool element_is_surface(const ElementHemisphereScene& k, const scene::WorldPrimitive& e) {
    const int32_t* medium = k.material_medium.at(e.material_id);
    return medium == nullptr || *medium < 0;
}

// Sample i of element e (global index u): its share of the front face's
// irradiance and, two-sided, of the back face's. The sample's generator is
// seeded from the element and the sample index alone, so the values do not
// depend on which thread, or which launch index, runs the sample.
template <class Tracer>
VORN_HD void element_sample(const ElementHemisphereScene& k, const Tracer& tracer, const scene::WorldPrimitive& e,
                            int64_t u, int32_t i, float& top, float& bottom) {
    top = 0.0f;
    bottom = 0.0f;
    const physics::Vec3 n = e.normal;
    physics::Pcg32 rng = element_sample_rng(u, i);
    const float u1 = rng.next_float();
    const float u2 = rng.next_float();
    // The rays leave from the point's place in the tile (on the wrapped
    // copy of an element that crosses a wall).
    const physics::Vec3 p = point_in_tile(k, triangle_point(e.a, e.b, e.c, u1, u2));
    const float u3 = rng.next_float();
    const float u4 = rng.next_float();
    top = element_face_sample(k, tracer, p, n, u3, u4);
    if (k.two_sided) {
        const float u5 = rng.next_float();
        const float u6 = rng.next_float();
        bottom = element_face_sample(k, tracer, p, physics::Vec3{-n.x, -n.y, -n.z}, u5, u6);
    }
}

// Irradiance on the front (and, two-sided, the back) face of element u. A
// stop leaves the element unfinished.
template <class Tracer, class Stop = NeverStop>
VORN_HD void integrate_element(const ElementHemisphereScene& k, const Tracer& tracer, int64_t u, float& top,
                               float& bottom, const Stop& stop = Stop{}) {
    top = 0.0f;
    bottom = 0.0f;
    // Summed in double: many equal terms summed in single precision drift.
    double top_sum = 0.0, bottom_sum = 0.0;
    scene::WorldPrimitive e;
    if (!k.elements.get(u, e) || !element_is_surface(k, e)) return;
    if (k.n_samples <= 0) return;
    for (int32_t i = 0; i < k.n_samples; ++i) {
        if (stop()) return;
        float t = 0.0f, b = 0.0f;
        element_sample(k, tracer, e, u, i, t, b);
        top_sum += t;
        bottom_sum += b;
    }
    top = static_cast<float>(top_sum);
    bottom = static_cast<float>(bottom_sum);
}

}  // namespace vorn::transport
