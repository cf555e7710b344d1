// Directional-hemispherical reflectance of the RPV and water surface models
// in the common subset of C++ and GLSL: the share of a beam arriving from
// local direction w that the surface sends back into its hemisphere,
// integral of f(w, w') cos(w') over w'. Both models are reciprocal, so it is
// also the reflectance of a uniform hemisphere of light seen from w. Needs
// vector.glsl, shading_frame.glsl, rpv_bsdf.glsl and water_bsdf.glsl.
//
// Fixed quadratures of 64 model evaluations, chosen for smooth integrands:
// RPV, Gauss-Legendre in the cosine (exact where the model is Lambertian)
// times the midpoint rule in the azimuth relative to w (the model is even in
// it); water, the Lambertian body in closed form plus Gauss-Hermite over the
// Gaussian facet slopes, each facet's mirror direction weighted by its
// Fresnel factor and masking (exact for a flat surface). Its loops stay
// rolled in shaders (VORN_DONT_UNROLL).
#ifndef VORN_SUBSET_DIRECTIONAL_REFLECTANCE_GLSL
#define VORN_SUBSET_DIRECTIONAL_REFLECTANCE_GLSL

VORN_CONST int kDirectionalQuadratureNodes = 8;  // per dimension

// Node j of the 8-point Gauss-Legendre rule on [0, 1], with its weight.
VORN_FN float legendre8_node(int j, VORN_OUT(float) weight) {
    const int k = j < 4 ? 3 - j : j - 4;
    const float s = j < 4 ? -1.0f : 1.0f;
    float x = 0.960289856f;
    weight = 0.101228536f;
    if (k == 0) {
        x = 0.183434642f;
        weight = 0.362683783f;
    } else if (k == 1) {
        x = 0.52553241f;
        weight = 0.313706646f;
    } else if (k == 2) {
        x = 0.796666477f;
        weight = 0.222381034f;
    }
    weight = weight * 0.5f;
    return 0.5f + 0.5f * s * x;
}

// Node j of the 8-point Gauss-Hermite rule (weight e^(-x^2)), with its
// weight.
VORN_FN float hermite8_node(int j, VORN_OUT(float) weight) {
    const int k = j < 4 ? 3 - j : j - 4;
    const float s = j < 4 ? -1.0f : 1.0f;
    float x = 2.93063742f;
    weight = 0.000199604072f;
    if (k == 0) {
        x = 0.38118699f;
        weight = 0.661147013f;
    } else if (k == 1) {
        x = 1.15719371f;
        weight = 0.207802326f;
    } else if (k == 2) {
        x = 1.98165676f;
        weight = 0.017077983f;
    }
    return s * x;
}

// RPV reflectance for light from local direction w (w.z > 0), in [0, 1].
VORN_FN float rpv_directional_reflectance(float rho0, float k, float theta, float rho_c, Vec3 w) {
    if (w.z <= 0.0f) return 0.0f;
    // The model only sees the azimuth relative to w's: turn w to azimuth 0.
    const Vec3 wo = VORN_VEC3(sin_theta(w), 0.0f, w.z);
    const float dphi = kPi / float(kDirectionalQuadratureNodes);
    float sum = 0.0f;
    VORN_DONT_UNROLL
    for (int i = 0; i < kDirectionalQuadratureNodes; ++i) {
        float weight;
        const float mu = legendre8_node(i, weight);
        const float s = VORN_SQRT(VORN_FMAX(0.0f, 1.0f - mu * mu));
        float row = 0.0f;
        VORN_DONT_UNROLL
        for (int j = 0; j < kDirectionalQuadratureNodes; ++j) {
            const float phi = (float(j) + 0.5f) * dphi;
            const Vec3 wi = VORN_VEC3(s * VORN_COS(phi), s * VORN_SIN(phi), mu);
            row += rpv_bsdf(rho0, k, theta, rho_c, wo, wi);
        }
        sum += weight * mu * row;
    }
    // Both halves of the azimuth circle.
    const float r = 2.0f * dphi * sum;
    return VORN_FMIN(VORN_FMAX(r, 0.0f), 1.0f);
}

// Water reflectance for light from local direction w, in [0, 1]; 0 on the
// back face, where the model reflects nothing. The wind is a direction in
// the local x-y plane.
VORN_FN float water_directional_reflectance(float albedo, float n, float var_up, float var_cross, float wind_x,
                                            float wind_y, bool back_face, Vec3 w) {
    if (back_face || w.z <= 0.0f) return 0.0f;
    float specular = 0.0f;
    if (var_up > 0.0f && var_cross > 0.0f) {
        const Wind2 u = unit_wind(wind_x, wind_y);
        const float scale_up = VORN_SQRT(2.0f * var_up);
        const float scale_cross = VORN_SQRT(2.0f * var_cross);
        const float G_o = water_shadowing(w, var_up, var_cross, u);
        // Over the slopes: f cos dw' = F G1(w) G1(w') (m.w) / (w.z m.z) p(slopes) d(slopes).
        VORN_DONT_UNROLL
        for (int i = 0; i < kDirectionalQuadratureNodes; ++i) {
            float wu;
            const float su = scale_up * hermite8_node(i, wu);
            VORN_DONT_UNROLL
            for (int j = 0; j < kDirectionalQuadratureNodes; ++j) {
                float wc;
                const float sc = scale_cross * hermite8_node(j, wc);
                const Vec3 m = normalize3(VORN_VEC3(su * u.x - sc * u.y, sc * u.x + su * u.y, 1.0f));
                const float c = dot3(m, w);
                if (c <= 0.0f) continue;
                const Vec3 wi = m * (2.0f * c) - w;
                if (wi.z <= 0.0f) continue;
                specular += wu * wc * water_fresnel(c, n) * G_o * water_shadowing(wi, var_up, var_cross, u) * c /
                            (w.z * m.z);
            }
        }
        specular = specular / kPi;
    }
    const float r = VORN_FMAX(albedo, 0.0f) + specular;
    return VORN_FMIN(VORN_FMAX(r, 0.0f), 1.0f);
}

// One RPV or water face in one band, as the radiation field sees it: model
// code (kModelRpv or kModelWater), parameters as the model functions read
// them (RPV: rho0, k, Theta, rho_c; water: albedo, refractive index, upwind
// and crosswind slope variances), the wind in the face's local x-y plane and
// the face side; `valid` false where the closure cannot be resolved.
struct DirectionalFace {
    int model;
    float p0;
    float p1;
    float p2;
    float p3;
    float wind_x;
    float wind_y;
    bool back_face;
    bool valid;
};

// BSDF (1/sr) of the face for local directions; NaN for an invalid face.
VORN_FN float directional_face_bsdf(DirectionalFace f, Vec3 wo, Vec3 wi) {
    if (!f.valid) return VORN_NAN;
    if (f.model == kModelRpv) return rpv_bsdf(f.p0, f.p1, f.p2, f.p3, wo, wi);
    return water_bsdf(f.p0, f.p1, f.p2, f.p3, f.wind_x, f.wind_y, f.back_face, wo, wi);
}

// Directional-hemispherical reflectance of the face for light from local
// direction w; NaN for an invalid face.
VORN_FN float directional_face_reflectance(DirectionalFace f, Vec3 w) {
    if (!f.valid) return VORN_NAN;
    if (f.model == kModelRpv) return rpv_directional_reflectance(f.p0, f.p1, f.p2, f.p3, w);
    return water_directional_reflectance(f.p0, f.p1, f.p2, f.p3, f.wind_x, f.wind_y, f.back_face, w);
}

// A local direction leaving the face for wo, drawn from the model's own
// sampler (RPV: the cosine lobe from u1, u2; water: its facet and body
// mixture); returns the density of wi, 0 when none was drawn.
VORN_FN float directional_face_sample(DirectionalFace f, Vec3 wo, float u1, float u2, float u3,
                                      VORN_OUT(Vec3) wi) {
    wi = VORN_VEC3(0.0f, 0.0f, 1.0f);
    if (!f.valid) return 0.0f;
    if (f.model == kModelRpv) {
        wi = cosine_hemisphere_sample(u1, u2);
        return VORN_FMAX(0.0f, wi.z) / kPi;
    }
    const float pdf = water_sample(f.p0, f.p1, f.p2, f.p3, f.wind_x, f.wind_y, f.back_face, wo, u1, u2, u3, wi);
    return pdf > 0.0f ? pdf : 0.0f;
}

#endif
