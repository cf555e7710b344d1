// The built-in surface scattering models: Lambertian reflector, diffuse
// transmitter, RPV and a wind-roughened water surface. Directions are local to
// a ShadingFrame and point away from the surface; values are in 1/sr.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/shading_frame.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

// The diffuse models, shared with the shaders.
#include "core/physics/subset/diffuse_bsdf.glsl"

// 32-bit FNV-1a of a name, usable where std::string_view is not.
VORN_HD constexpr uint32_t surface_name_hash(const char* name) {
    uint32_t hash = 2166136261u;
    for (; *name != '\0'; ++name) {
        hash ^= static_cast<uint8_t>(*name);
        hash *= 16777619u;
    }
    return hash;
}

inline constexpr uint32_t kLambertianSurfaceId = surface_name_hash("surface.lambertian");
inline constexpr uint32_t kDiffuseTransmitterSurfaceId = surface_name_hash("surface.diffuse_transmitter");
inline constexpr uint32_t kRpvSurfaceId = surface_name_hash("surface.rpv");
inline constexpr uint32_t kWaterSurfaceId = surface_name_hash("surface.water");

enum SurfaceModel : int32_t {
    kSurfaceModelNone = 0,
    kSurfaceModelLambertian = 1,
    kSurfaceModelDiffuseTransmitter = 3,
    kSurfaceModelRpv = 4,
    kSurfaceModelWater = 5,
};

// Model code of a built-in Surface id; 0 for any other id.
VORN_HD constexpr int32_t surface_closure_kind(uint32_t surface_id) {
    return surface_id == kLambertianSurfaceId           ? kSurfaceModelLambertian
           : surface_id == kDiffuseTransmitterSurfaceId ? kSurfaceModelDiffuseTransmitter
           : surface_id == kRpvSurfaceId                ? kSurfaceModelRpv
           : surface_id == kWaterSurfaceId              ? kSurfaceModelWater
                                                        : kSurfaceModelNone;
}

// Parameters per model:
//   lambertian:          p0 reflectance
//   diffuse transmitter: p0 reflectance, p1 back reflectance, p2 transmittance
//   RPV:                 p0 rho0, p1 k, p2 Theta, p3 rho_c
//   water:               p0 albedo, p1 refractive index, p2 upwind and p3
//                        crosswind slope variance; wind in the local x-y plane
struct BsdfEvalInput {
    float p0 = 0.0f, p1 = 0.0f, p2 = 0.0f, p3 = 0.0f;
    float wind_x = 1.0f, wind_y = 0.0f;
    bool valid = false;
    Vec3 wo{0.0f, 0.0f, 1.0f};
    Vec3 wi{0.0f, 0.0f, 1.0f};
    bool back_face = false;
};

struct BsdfSampleInput {
    float p0 = 0.0f, p1 = 0.0f, p2 = 0.0f, p3 = 0.0f;
    float wind_x = 1.0f, wind_y = 0.0f;
    bool valid = false;
    Vec3 wo{0.0f, 0.0f, 1.0f};
    float u1 = 0.0f, u2 = 0.0f, u3 = 0.0f;  // uniform in [0, 1)
    bool back_face = false;
};

struct BsdfSample {
    Vec3 direction{0.0f, 0.0f, 1.0f};
    float pdf = 0.0f;  // solid-angle density
    bool valid = false;
};

// ---- water surface pieces --------------------------------------------------

// Unpolarised Fresnel reflectance from air into a medium of index n at the
// incidence cosine c.
VORN_HD inline float water_fresnel(float c, float n) {
    const float np = fmaxf(n, 1.000001f);
    const float cc = fminf(fmaxf(fabsf(c), 0.0f), 1.0f);
    const float cos_t = sqrtf(fmaxf(0.0f, 1.0f - fmaxf(0.0f, 1.0f - cc * cc) / (np * np)));
    const float rp = (np * cc - cos_t) / fmaxf(fabsf(np * cc + cos_t), 1e-12f);
    const float rs = (cc - np * cos_t) / fmaxf(fabsf(np * cos_t + cc), 1e-12f);
    return (rp * rp + rs * rs) / 2.0f;
}

struct Wind2 {
    float x, y;
};

VORN_HD inline Wind2 unit_wind(float wx, float wy) {
    const float l2 = wx * wx + wy * wy;
    if (l2 <= 1e-12f) return {1.0f, 0.0f};
    const float inv = 1.0f / sqrtf(l2);
    return {wx * inv, wy * inv};
}

// Anisotropic Gaussian slope distribution of the microfacet normal m.
VORN_HD inline float water_slope_distribution(Vec3 m, float var_up, float var_cross, Wind2 w) {
    if (m.z <= 0.0f || var_up <= 0.0f || var_cross <= 0.0f) return 0.0f;
    const float sx = m.x / m.z;
    const float sy = m.y / m.z;
    const float su = sx * w.x + sy * w.y;
    const float sc = sy * w.x - sx * w.y;
    const float z2 = m.z * m.z;
    const float e = expf(-(sc * sc / var_cross + su * su / var_up) / 2.0f);
    return e / fmaxf(2.0f * kPi * sqrtf(var_up * var_cross) * (z2 * z2), 1e-20f);
}

// Masking of one direction by the slope distribution: Smith's masking term for
// a Gaussian (Beckmann) slope distribution, G1 = 2 / (1 + erf(a) + e^(-a^2) /
// (a sqrt(pi))), in the rational approximation of Walter, Marschner, Li and
// Torrance, "Microfacet models for refraction through rough surfaces" (EGSR
// 2007): within 0.4% of it for every a, and 1 from a = 1.6 on.
VORN_HD inline float water_shadowing(Vec3 v, float var_up, float var_cross, Wind2 w) {
    if (v.z <= 0.0f) return 0.0f;
    const float r2 = v.x * v.x + v.y * v.y;
    if (r2 <= 1e-14f) return 1.0f;
    const float r = sqrtf(r2);
    const float cx = v.x / r;
    const float cy = v.y / r;
    const float pu = w.x * cx + w.y * cy;
    const float pc = w.x * cy - w.y * cx;
    const float var = pc * pc * var_cross + pu * pu * var_up;
    const float tan_t = r / v.z;
    const float a = 1.0f / fmaxf(tan_t * sqrtf(2.0f * var), 1e-12f);
    if (a >= 1.6f) return 1.0f;
    return (3.535f * a + 2.181f * a * a) / (1.0f + 2.276f * a + 2.577f * a * a);
}

// Probability that the water sampler takes its diffuse branch.
VORN_HD inline float water_diffuse_probability(float albedo, float n) {
    if (albedo <= 0.0f) return 0.0f;
    const float p = albedo / fmaxf(albedo + water_fresnel(1.0f, n), 1e-8f);
    return fminf(fmaxf(p, 0.05f), 0.95f);
}

// Density of the water sampler for the pair (wo, wi).
VORN_HD inline float water_pdf(const BsdfSampleInput& in, Vec3 wi) {
    if (wi.z <= 0.0f) return 0.0f;
    const Vec3 wo = in.wo;
    const float pd = water_diffuse_probability(in.p0, in.p1);
    float specular = 0.0f;
    const Vec3 s = wi + wo;
    if (wo.z > 0.0f && length_squared(s) > 1e-16f) {
        const Vec3 h = normalize(s);
        const float hi = dot(h, wi);
        if (h.z > 0.0f && fabsf(hi) > 1e-12f && dot(wo, h) > 0.0f) {
            const Wind2 w = unit_wind(in.wind_x, in.wind_y);
            specular = water_slope_distribution(h, in.p2, in.p3, w) * h.z / (4.0f * fabsf(hi));
        }
    }
    return (1.0f - pd) * specular + pd * fmaxf(0.0f, wi.z) / kPi;
}

// ---- evaluation ------------------------------------------------------------

VORN_HD inline float evaluate_lambertian(const BsdfEvalInput& in) {
    if (!in.valid) return 0.0f;
    return lambertian_bsdf(in.p0, in.wo.z, in.wi.z);
}

VORN_HD inline float evaluate_diffuse_transmitter(const BsdfEvalInput& in) {
    if (!in.valid) return 0.0f;
    return diffuse_transmitter_bsdf(in.p0, in.p1, in.p2, in.back_face, in.wo.z, in.wi.z);
}

VORN_HD inline float evaluate_rpv(const BsdfEvalInput& in) {
    if (!in.valid) return 0.0f;
    const float mu_o = in.wo.z;
    const float mu_i = in.wi.z;
    if (mu_o <= 0.0f || mu_i <= 0.0f) return 0.0f;
    const float rho0 = in.p0, k = in.p1, theta = in.p2, rho_c = in.p3;
    const float d = 1.0f + theta * theta + 2.0f * theta * dot(in.wo, in.wi);
    const float f = (1.0f - theta * theta) / (sqrtf(fmaxf(d, 1e-6f)) * d);
    const float to = tan_theta(in.wo);
    const float ti = tan_theta(in.wi);
    float cos_dphi = 0.0f;
    if (sin_theta(in.wo) > 1e-6f && sin_theta(in.wi) > 1e-6f) {
        cos_dphi = cos_phi(in.wo) * cos_phi(in.wi) + sin_phi(in.wo) * sin_phi(in.wi);
        cos_dphi = fminf(fmaxf(cos_dphi, -1.0f), 1.0f);
    }
    const float g = sqrtf(fmaxf(0.0f, to * to + ti * ti - 2.0f * to * ti * cos_dphi));
    const float value =
        (1.0f + (1.0f - rho_c) / (1.0f + g)) * rho0 * powf(mu_o, k - 1.0f) * powf(mu_i, k - 1.0f) * f;
    return fmaxf(0.0f, value);
}

VORN_HD inline float evaluate_water(const BsdfEvalInput& in) {
    if (!in.valid || in.back_face || in.wo.z <= 0.0f || in.wi.z <= 0.0f) return 0.0f;
    const float diffuse = fmaxf(in.p0, 0.0f) / kPi;
    const Vec3 s = in.wo + in.wi;
    if (length_squared(s) <= 1e-16f) return diffuse;
    const Vec3 h = normalize(s);
    const float c = dot(h, in.wo);
    if (h.z <= 0.0f || c <= 0.0f) return diffuse;
    const Wind2 w = unit_wind(in.wind_x, in.wind_y);
    const float specular = water_fresnel(c, in.p1) * water_slope_distribution(h, in.p2, in.p3, w) *
                           water_shadowing(in.wo, in.p2, in.p3, w) * water_shadowing(in.wi, in.p2, in.p3, w) /
                           fmaxf(4.0f * in.wo.z * in.wi.z, 1e-12f);
    return specular + diffuse;
}

// BSDF value of a built-in Surface; 0 for any other id or an invalid closure.
VORN_HD inline float evaluate_builtin_surface(uint32_t surface_id, const BsdfEvalInput& in) {
    switch (surface_closure_kind(surface_id)) {
        case kSurfaceModelLambertian: return evaluate_lambertian(in);
        case kSurfaceModelDiffuseTransmitter: return evaluate_diffuse_transmitter(in);
        case kSurfaceModelRpv: return evaluate_rpv(in);
        case kSurfaceModelWater: return evaluate_water(in);
        default: return 0.0f;
    }
}

// ---- sampling ----------------------------------------------------------------

VORN_HD inline BsdfSample make_bsdf_sample(Vec3 direction, float pdf) {
    BsdfSample s;
    s.direction = direction;
    s.pdf = pdf;
    s.valid = pdf > 0.0f;
    return s;
}

VORN_HD inline BsdfSample sample_cosine_lobe(const BsdfSampleInput& in) {
    const Vec3 d = cosine_hemisphere_sample(in.u1, in.u2);
    return make_bsdf_sample(d, fmaxf(0.0f, d.z) / kPi);
}

VORN_HD inline BsdfSample sample_diffuse_transmitter(const BsdfSampleInput& in) {
    const float rs = in.back_face ? in.p1 : in.p0;
    const float t = in.p2;
    // Nothing scatters: any direction will do, its value is 0.
    if (rs + t < 1e-8f) return make_bsdf_sample({0.0f, 0.0f, 1.0f}, 1.0f);
    const Vec3 d = cosine_hemisphere_sample(in.u2, in.u3);
    const float pr = rs / (rs + t);
    const float cos_pdf = fmaxf(0.0f, d.z) / kPi;
    if (in.u1 < pr) return make_bsdf_sample(d, cos_pdf * pr);
    return make_bsdf_sample({d.x, d.y, -d.z}, cos_pdf * (1.0f - pr));
}

VORN_HD inline BsdfSample sample_water(const BsdfSampleInput& in) {
    if (in.back_face) return make_bsdf_sample({0.0f, 0.0f, 1.0f}, 0.0f);
    const float pd = water_diffuse_probability(in.p0, in.p1);
    if (in.u1 < pd) {
        const Vec3 d = cosine_hemisphere_sample(in.u2, in.u3);
        return make_bsdf_sample(d, water_pdf(in, d));
    }
    const Wind2 w = unit_wind(in.wind_x, in.wind_y);
    const float rho = sqrtf(-logf(fmaxf(1.0f - fminf(fmaxf(in.u2, 0.0f), 0.9999999f), 1e-12f)));
    const float phi = 2.0f * kPi * in.u3;
    const float su = sqrtf(2.0f * in.p2) * rho * cosf(phi);
    const float sc = sqrtf(2.0f * in.p3) * rho * sinf(phi);
    const float sx = su * w.x - sc * w.y;
    const float sy = sc * w.x + su * w.y;
    const Vec3 m = normalize(Vec3{sx, sy, 1.0f});
    const float mo = dot(m, in.wo);
    if (mo <= 0.0f) return make_bsdf_sample({0.0f, 0.0f, 1.0f}, 0.0f);
    Vec3 wi = m * (2.0f * mo) - in.wo;
    if (wi.z <= 0.0f) return make_bsdf_sample(wi, 0.0f);
    wi = normalize(wi);
    return make_bsdf_sample(wi, water_pdf(in, wi));
}

// New direction for a built-in Surface; an invalid closure or another id
// gives (0, 0, 1) with density 0.
VORN_HD inline BsdfSample sample_builtin_surface(uint32_t surface_id, const BsdfSampleInput& in) {
    if (!in.valid) return make_bsdf_sample({0.0f, 0.0f, 1.0f}, 0.0f);
    switch (surface_closure_kind(surface_id)) {
        case kSurfaceModelLambertian:
        case kSurfaceModelRpv: return sample_cosine_lobe(in);
        case kSurfaceModelDiffuseTransmitter: return sample_diffuse_transmitter(in);
        case kSurfaceModelWater: return sample_water(in);
        default: return make_bsdf_sample({0.0f, 0.0f, 1.0f}, 0.0f);
    }
}

// The wind of a water surface in the local frame: the world direction
// (sin a, -cos a, 0) for a wind direction of a degrees, projected on the frame.
VORN_HD inline Wind2 water_wind_in_frame(const ShadingFrame& frame, float wind_direction_degrees) {
    const float a = wind_direction_degrees * (kPi / 180.0f);
    const float s = sinf(a);
    const float c = cosf(a);
    return {s * frame.t.x - c * frame.t.y, s * frame.b.x - c * frame.b.y};
}

}  // namespace vorn::physics
