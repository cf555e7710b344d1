// A wind-roughened water surface in the common subset of C++ and GLSL:
// Fresnel reflection on an anisotropic Gaussian distribution of facet slopes
// (upwind and crosswind variances) over a Lambertian body of albedo `albedo`,
// its sampling and the sampler's density. Needs vector.glsl and
// shading_frame.glsl. Directions are local and point away from the surface;
// the wind is a direction in the local x-y plane.
#ifndef VORN_SUBSET_WATER_BSDF_GLSL
#define VORN_SUBSET_WATER_BSDF_GLSL

// Unpolarised Fresnel reflectance from air into a medium of index n at the
// incidence cosine c.
VORN_FN float water_fresnel(float c, float n) {
    const float np = VORN_FMAX(n, 1.000001f);
    const float cc = VORN_FMIN(VORN_FMAX(VORN_FABS(c), 0.0f), 1.0f);
    const float cos_t = VORN_SQRT(VORN_FMAX(0.0f, 1.0f - VORN_FMAX(0.0f, 1.0f - cc * cc) / (np * np)));
    const float rp = (np * cc - cos_t) / VORN_FMAX(VORN_FABS(np * cc + cos_t), 1e-12f);
    const float rs = (cc - np * cos_t) / VORN_FMAX(VORN_FABS(np * cos_t + cc), 1e-12f);
    return (rp * rp + rs * rs) / 2.0f;
}

struct Wind2 {
    float x;
    float y;
};

VORN_FN Wind2 wind2(float x, float y) {
    Wind2 w;
    w.x = x;
    w.y = y;
    return w;
}

VORN_FN Wind2 unit_wind(float wx, float wy) {
    const float l2 = wx * wx + wy * wy;
    if (l2 <= 1e-12f) return wind2(1.0f, 0.0f);
    const float inv = 1.0f / VORN_SQRT(l2);
    return wind2(wx * inv, wy * inv);
}

// The wind in the local frame with tangent t and bitangent b: the world
// direction (sin a, -cos a, 0) for a wind direction of a degrees, projected
// on the frame.
VORN_FN Wind2 water_wind_in_frame(Vec3 t, Vec3 b, float wind_direction_degrees) {
    const float a = wind_direction_degrees * (kPi / 180.0f);
    const float s = VORN_SIN(a);
    const float c = VORN_COS(a);
    return wind2(s * t.x - c * t.y, s * b.x - c * b.y);
}

// Anisotropic Gaussian slope distribution of the microfacet normal m.
VORN_FN float water_slope_distribution(Vec3 m, float var_up, float var_cross, Wind2 w) {
    if (m.z <= 0.0f || var_up <= 0.0f || var_cross <= 0.0f) return 0.0f;
    const float sx = m.x / m.z;
    const float sy = m.y / m.z;
    const float su = sx * w.x + sy * w.y;
    const float sc = sy * w.x - sx * w.y;
    const float z2 = m.z * m.z;
    const float e = VORN_EXP(-(sc * sc / var_cross + su * su / var_up) / 2.0f);
    return e / VORN_FMAX(2.0f * kPi * VORN_SQRT(var_up * var_cross) * (z2 * z2), 1e-20f);
}

// Masking of one direction by the slope distribution: Smith's masking term for
// a Gaussian (Beckmann) slope distribution, G1 = 2 / (1 + erf(a) + e^(-a^2) /
// (a sqrt(pi))), in the rational approximation of Walter, Marschner, Li and
// Torrance, "Microfacet models for refraction through rough surfaces" (EGSR
// 2007): within 0.4% of it for every a, and 1 from a = 1.6 on.
VORN_FN float water_shadowing(Vec3 v, float var_up, float var_cross, Wind2 w) {
    if (v.z <= 0.0f) return 0.0f;
    const float r2 = v.x * v.x + v.y * v.y;
    if (r2 <= 1e-14f) return 1.0f;
    const float r = VORN_SQRT(r2);
    const float cx = v.x / r;
    const float cy = v.y / r;
    const float pu = w.x * cx + w.y * cy;
    const float pc = w.x * cy - w.y * cx;
    const float var = pc * pc * var_cross + pu * pu * var_up;
    const float tan_t = r / v.z;
    const float a = 1.0f / VORN_FMAX(tan_t * VORN_SQRT(2.0f * var), 1e-12f);
    if (a >= 1.6f) return 1.0f;
    return (3.535f * a + 2.181f * a * a) / (1.0f + 2.276f * a + 2.577f * a * a);
}

// Probability that the water sampler takes its diffuse branch.
VORN_FN float water_diffuse_probability(float albedo, float n) {
    if (albedo <= 0.0f) return 0.0f;
    const float p = albedo / VORN_FMAX(albedo + water_fresnel(1.0f, n), 1e-8f);
    return VORN_FMIN(VORN_FMAX(p, 0.05f), 0.95f);
}

// Density of the water sampler for the pair (wo, wi).
VORN_FN float water_pdf(float albedo, float n, float var_up, float var_cross, float wind_x, float wind_y, Vec3 wo,
                        Vec3 wi) {
    if (wi.z <= 0.0f) return 0.0f;
    const float pd = water_diffuse_probability(albedo, n);
    float specular = 0.0f;
    const Vec3 s = wi + wo;
    if (wo.z > 0.0f && length_squared3(s) > 1e-16f) {
        const Vec3 h = normalize3(s);
        const float hi = dot3(h, wi);
        if (h.z > 0.0f && VORN_FABS(hi) > 1e-12f && dot3(wo, h) > 0.0f) {
            const Wind2 w = unit_wind(wind_x, wind_y);
            specular = water_slope_distribution(h, var_up, var_cross, w) * h.z / (4.0f * VORN_FABS(hi));
        }
    }
    return (1.0f - pd) * specular + pd * VORN_FMAX(0.0f, wi.z) / kPi;
}

// BSDF (1/sr); zero seen from the back face.
VORN_FN float water_bsdf(float albedo, float n, float var_up, float var_cross, float wind_x, float wind_y,
                         bool back_face, Vec3 wo, Vec3 wi) {
    if (back_face || wo.z <= 0.0f || wi.z <= 0.0f) return 0.0f;
    const float diffuse = VORN_FMAX(albedo, 0.0f) / kPi;
    const Vec3 s = wo + wi;
    if (length_squared3(s) <= 1e-16f) return diffuse;
    const Vec3 h = normalize3(s);
    const float c = dot3(h, wo);
    if (h.z <= 0.0f || c <= 0.0f) return diffuse;
    const Wind2 w = unit_wind(wind_x, wind_y);
    const float specular = water_fresnel(c, n) * water_slope_distribution(h, var_up, var_cross, w) *
                           water_shadowing(wo, var_up, var_cross, w) * water_shadowing(wi, var_up, var_cross, w) /
                           VORN_FMAX(4.0f * wo.z * wi.z, 1e-12f);
    return specular + diffuse;
}

// A direction for wo from three uniform numbers: the diffuse branch with
// probability water_diffuse_probability, else the mirror direction of a facet
// drawn from the slope distribution. Returns the density of the direction
// written to wi (water_pdf); 0 when none was drawn.
VORN_FN float water_sample(float albedo, float n, float var_up, float var_cross, float wind_x, float wind_y,
                           bool back_face, Vec3 wo, float u1, float u2, float u3, VORN_OUT(Vec3) wi) {
    wi = VORN_VEC3(0.0f, 0.0f, 1.0f);
    if (back_face) return 0.0f;
    const float pd = water_diffuse_probability(albedo, n);
    if (u1 < pd) {
        wi = cosine_hemisphere_sample(u2, u3);
        return water_pdf(albedo, n, var_up, var_cross, wind_x, wind_y, wo, wi);
    }
    const Wind2 w = unit_wind(wind_x, wind_y);
    const float rho = VORN_SQRT(-VORN_LOG(VORN_FMAX(1.0f - VORN_FMIN(VORN_FMAX(u2, 0.0f), 0.9999999f), 1e-12f)));
    const float phi = 2.0f * kPi * u3;
    const float su = VORN_SQRT(2.0f * var_up) * rho * VORN_COS(phi);
    const float sc = VORN_SQRT(2.0f * var_cross) * rho * VORN_SIN(phi);
    const float sx = su * w.x - sc * w.y;
    const float sy = sc * w.x + su * w.y;
    const Vec3 m = normalize3(VORN_VEC3(sx, sy, 1.0f));
    const float mo = dot3(m, wo);
    if (mo <= 0.0f) return 0.0f;
    wi = m * (2.0f * mo) - wo;
    if (wi.z <= 0.0f) return 0.0f;
    wi = normalize3(wi);
    return water_pdf(albedo, n, var_up, var_cross, wind_x, wind_y, wo, wi);
}

#endif
