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

// The models' formulas, shared with the shaders.
#include "core/physics/subset/diffuse_bsdf.glsl"
#include "core/physics/subset/rpv_bsdf.glsl"
#include "core/physics/subset/water_bsdf.glsl"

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

// The identifiers and model codes as the shaders spell them.
#include "core/physics/subset/surface_model.glsl"
static_assert(kLambertianSurfaceWord == kLambertianSurfaceId && kDiffuseTransmitterSurfaceWord == kDiffuseTransmitterSurfaceId &&
                  kRpvSurfaceWord == kRpvSurfaceId && kWaterSurfaceWord == kWaterSurfaceId,
              "the shaders' surface identifiers are the FNV-1a of the names");
static_assert(kModelNone == kSurfaceModelNone && kModelLambertian == kSurfaceModelLambertian &&
                  kModelDiffuseTransmitter == kSurfaceModelDiffuseTransmitter && kModelRpv == kSurfaceModelRpv &&
                  kModelWater == kSurfaceModelWater,
              "the shaders' model codes are the host's");

// Directional-hemispherical reflectance of the RPV and water models.
#include "core/physics/subset/directional_reflectance.glsl"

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
    return rpv_bsdf(in.p0, in.p1, in.p2, in.p3, in.wo, in.wi);
}

VORN_HD inline float evaluate_water(const BsdfEvalInput& in) {
    if (!in.valid) return 0.0f;
    return water_bsdf(in.p0, in.p1, in.p2, in.p3, in.wind_x, in.wind_y, in.back_face, in.wo, in.wi);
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
    Vec3 d;
    const float pdf = cosine_lobe_sample(in.u1, in.u2, d);
    return make_bsdf_sample(d, pdf);
}

VORN_HD inline BsdfSample sample_diffuse_transmitter(const BsdfSampleInput& in) {
    Vec3 d;
    const float pdf = diffuse_transmitter_sample(in.back_face ? in.p1 : in.p0, in.p2, in.u1, in.u2, in.u3, d);
    return make_bsdf_sample(d, pdf);
}

VORN_HD inline BsdfSample sample_water(const BsdfSampleInput& in) {
    Vec3 wi;
    const float pdf =
        water_sample(in.p0, in.p1, in.p2, in.p3, in.wind_x, in.wind_y, in.back_face, in.wo, in.u1, in.u2, in.u3, wi);
    return make_bsdf_sample(wi, pdf);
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

VORN_HD inline Wind2 water_wind_in_frame(const ShadingFrame& frame, float wind_direction_degrees) {
    return water_wind_in_frame(frame.t, frame.b, wind_direction_degrees);
}

}  // namespace vorn::physics
