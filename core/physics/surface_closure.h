// The resolved optical response of one material in one band, with the
// physical-range rules every resolution path applies, and how the surface
// models take their parameters from it.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/bsdf.h"
#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

enum ClosureKind : int32_t { kClosureDiffuse = 0, kClosureRpv = 1, kClosureWater = 2 };

inline constexpr float kDefaultWaterRefractiveIndex = 1.34f;

struct ResolvedSurfaceClosure {
    float reflectance = 0;
    float back_reflectance = 0;
    float transmittance = 0;
    float side_reflectance = 0;  // the back reflectance on the back face, else the reflectance
    float absorptance = 0;
    float rpv_rho0 = 0, rpv_k = 0, rpv_theta = 0, rpv_rho_c = 0;
    float water_albedo = 0;
    float water_slope_upwind = 0, water_slope_crosswind = 0;
    float water_wind_direction = 0;  // degrees
    float water_refractive_index = kDefaultWaterRefractiveIndex;
    int32_t kind = kClosureDiffuse;
    uint8_t valid = 0;
};
static_assert(sizeof(ResolvedSurfaceClosure) == 16 * 4, "a resolved closure is sixteen words");

VORN_HD inline ResolvedSurfaceClosure invalid_surface_closure() { return ResolvedSurfaceClosure{}; }

// The range rules, shared with the shaders.
#include "core/physics/subset/closure_rules.glsl"

VORN_HD inline bool in_unit_interval(float v) { return closure_unit_interval(v); }

VORN_HD inline ResolvedSurfaceClosure diffuse_surface_closure(float r, float rb, float t, int32_t energy_policy,
                                                             bool back_face) {
    if (!diffuse_closure_rule(r, rb, t, energy_policy)) return invalid_surface_closure();
    ResolvedSurfaceClosure c;
    c.reflectance = r;
    c.back_reflectance = rb;
    c.transmittance = t;
    c.side_reflectance = back_face ? rb : r;
    c.absorptance = 1.0f - c.side_reflectance - t;
    c.kind = kClosureDiffuse;
    c.valid = 1;
    return c;
}

VORN_HD inline ResolvedSurfaceClosure rpv_surface_closure(float rho0, float k, float theta, float rho_c) {
    if (!rpv_closure_rule(rho0, k, theta, rho_c)) return invalid_surface_closure();
    ResolvedSurfaceClosure c;
    c.reflectance = c.back_reflectance = c.side_reflectance = rho0;
    c.absorptance = 1.0f - rho0;
    c.rpv_rho0 = rho0;
    c.rpv_k = k;
    c.rpv_theta = theta;
    c.rpv_rho_c = rho_c;
    c.kind = kClosureRpv;
    c.valid = 1;
    return c;
}

VORN_HD inline ResolvedSurfaceClosure water_surface_closure(float albedo, float slope_upwind, float slope_crosswind,
                                                           float wind_direction, float refractive_index) {
    if (!water_closure_rule(albedo, slope_upwind, slope_crosswind, wind_direction, refractive_index)) {
        return invalid_surface_closure();
    }
    ResolvedSurfaceClosure c;
    c.reflectance = c.back_reflectance = c.side_reflectance = albedo;
    c.absorptance = 1.0f - albedo;
    c.water_albedo = albedo;
    c.water_slope_upwind = slope_upwind;
    c.water_slope_crosswind = slope_crosswind;
    c.water_wind_direction = wind_direction;
    c.water_refractive_index = refractive_index;
    c.kind = kClosureWater;
    c.valid = 1;
    return c;
}

// Side reflectance plus transmittance of a valid closure, 0 otherwise: what a
// photon keeps at the surface. For a Lambertian surface this is its
// reflectance, for a diffuse transmitter R + T of the side met; the surface
// absorbs the rest.
VORN_HD inline float closure_diffuse_albedo(const ResolvedSurfaceClosure& c) {
    return c.valid ? c.side_reflectance + c.transmittance : 0.0f;
}

// Model parameters of a built-in Surface from its closure; the wind (local)
// is used by water only, every other model gets (1, 0).
VORN_HD inline BsdfEvalInput surface_bsdf_parameters(uint32_t surface_id, const ResolvedSurfaceClosure& c,
                                                     Wind2 water_wind) {
    BsdfEvalInput in;
    in.valid = c.valid != 0;
    switch (surface_closure_kind(surface_id)) {
        case kSurfaceModelLambertian: in.p0 = c.reflectance; break;
        case kSurfaceModelDiffuseTransmitter:
            in.p0 = c.reflectance;
            in.p1 = c.back_reflectance;
            in.p2 = c.transmittance;
            break;
        case kSurfaceModelRpv:
            in.p0 = c.rpv_rho0;
            in.p1 = c.rpv_k;
            in.p2 = c.rpv_theta;
            in.p3 = c.rpv_rho_c;
            break;
        case kSurfaceModelWater:
            in.p0 = c.water_albedo;
            in.p1 = c.water_refractive_index;
            in.p2 = c.water_slope_upwind;
            in.p3 = c.water_slope_crosswind;
            in.wind_x = water_wind.x;
            in.wind_y = water_wind.y;
            break;
        default: in.valid = false; break;
    }
    return in;
}

// Whether a built-in Surface reflects by the directions of the light (RPV,
// water): it has no reflectance of its own, only its directional-
// hemispherical reflectance R(w) for each arriving direction w.
VORN_HD inline bool directional_surface(uint32_t surface_id) {
    const int32_t kind = surface_closure_kind(surface_id);
    return kind == kSurfaceModelRpv || kind == kSurfaceModelWater;
}

// The RPV or water face of a built-in Surface in one band from its closure,
// with the water's wind in the face's local frame; an invalid closure gives
// an invalid face (black).
VORN_HD inline DirectionalFace directional_face(uint32_t surface_id, const ResolvedSurfaceClosure& c, Wind2 wind,
                                               bool back_face) {
    const BsdfEvalInput in = surface_bsdf_parameters(surface_id, c, wind);
    DirectionalFace face{};
    face.model = surface_closure_kind(surface_id);
    face.p0 = in.p0, face.p1 = in.p1, face.p2 = in.p2, face.p3 = in.p3;
    face.wind_x = in.wind_x, face.wind_y = in.wind_y;
    face.back_face = back_face;
    face.valid = in.valid && directional_surface(surface_id);
    return face;
}

// Temperatures (K) and emissivity of an emitting material in one band.
struct ResolvedThermalClosure {
    float temperature = 0;
    float sunlit_temperature = 0;
    float shaded_temperature = 0;
    float emissivity = 0;
    uint8_t sunlit_shaded = 0;  // the material distinguishes sunlit and shaded temperatures
    uint8_t valid = 0;
};

// Valid when the three temperatures are finite and positive and the
// emissivity lies in [0, 1]; otherwise every value is 0.
VORN_HD inline ResolvedThermalClosure thermal_closure(float temperature, float sunlit, float shaded, float emissivity,
                                                      bool sunlit_shaded) {
    const bool ok = thermal_closure_rule(temperature, sunlit, shaded, emissivity);
    ResolvedThermalClosure c;
    if (!ok) return c;
    c.temperature = temperature;
    c.sunlit_temperature = sunlit;
    c.shaded_temperature = shaded;
    c.emissivity = emissivity;
    c.sunlit_shaded = sunlit_shaded ? 1 : 0;
    c.valid = 1;
    return c;
}

// A material's own temperatures: separate sunlit and shaded temperatures
// only when both are set (positive), else its one temperature for both.
VORN_HD inline ResolvedThermalClosure material_thermal_closure(float temperature, float sunlit, float shaded,
                                                               float emissivity) {
    if (sunlit > 0.0f && shaded > 0.0f) return thermal_closure(temperature, sunlit, shaded, emissivity, true);
    return thermal_closure(temperature, temperature, temperature, emissivity, false);
}

// The same parameters in the sampler's record.
VORN_HD inline BsdfSampleInput to_sample_input(const BsdfEvalInput& e, Vec3 wo, float u1, float u2, float u3,
                                               bool back_face) {
    BsdfSampleInput s;
    s.p0 = e.p0, s.p1 = e.p1, s.p2 = e.p2, s.p3 = e.p3;
    s.wind_x = e.wind_x, s.wind_y = e.wind_y;
    s.valid = e.valid;
    s.wo = wo;
    s.u1 = u1, s.u2 = u2, s.u3 = u3;
    s.back_face = back_face;
    return s;
}

}  // namespace vorn::physics
