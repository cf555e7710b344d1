// Directional-hemispherical reflectance of the RPV and water surface models
// in the common subset of C++ and GLSL: the share of a beam arriving from
// local direction w that the surface sends back into its hemisphere,
// integral of f(w, w') cos(w') over w'. Both models are reciprocal, so it is
// also the reflectance of a uniform hemisphere of light seen from w. Needs
// vector.glsl, shading_frame.glsl, rpv_bsdf.glsl and water_bsdf.glsl.
//
// Fixed quadratures of 64 and 60 model evaluations: RPV, Gauss-Legendre in
// the cosine (exact where the model is Lambertian) times the midpoint rule in
// the azimuth relative to w (the model is even in it); water, the Lambertian
// body in closed form plus a product rule over the Gaussian facet slopes
// that follows the edge of the facets reflecting into the hemisphere, each
// facet's mirror direction weighted by its Fresnel factor and masking (exact
// for a flat surface). Its loops stay rolled in shaders (VORN_DONT_UNROLL).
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

// Node j of the 10-point Gauss-Legendre rule on [-1, 1], with its weight.
VORN_FN float legendre10_node(int j, VORN_OUT(float) weight) {
    const int k = j < 5 ? 4 - j : j - 5;
    const float s = j < 5 ? -1.0f : 1.0f;
    float x = 0.973906529f;
    weight = 0.0666713443f;
    if (k == 0) {
        x = 0.148874339f;
        weight = 0.295524225f;
    } else if (k == 1) {
        x = 0.433395394f;
        weight = 0.269266719f;
    } else if (k == 2) {
        x = 0.679409568f;
        weight = 0.219086363f;
    } else if (k == 3) {
        x = 0.865063367f;
        weight = 0.149451349f;
    }
    return s * x;
}

// Node j of the 6-point Gauss-Hermite rule (weight e^(-x^2)), with its
// weight divided by sqrt(pi) (the weights of a unit normal variable).
VORN_FN float hermite6_node(int j, VORN_OUT(float) weight) {
    const int k = j < 3 ? 2 - j : j - 3;
    const float s = j < 3 ? -1.0f : 1.0f;
    float x = 2.35060497f;
    weight = 0.00255578440f;
    if (k == 0) {
        x = 0.436077412f;
        weight = 0.408828469f;
    } else if (k == 1) {
        x = 1.33584907f;
        weight = 0.0886157460f;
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
//
// The facets that send w's light into the upper hemisphere are those whose
// slope (p, q), p along w's azimuth and q across it, lies inside the circle
// (p - tan theta)^2 + q^2 = 1 / w.z^2 (the mirror direction's z is 0 on
// it); the integrand falls to 0 there with the masking of the mirror
// direction, and is smooth inside. So the rule follows the circle: the
// slopes' Gaussian is split into q and p given q (the wind axes make them
// correlated), Gauss-Hermite in q, and Gauss-Legendre in p over the chord
// of the circle (within 5 standard deviations of p's mean). A fixed rule
// over the whole slope plane misses the edge at low sun (by 0.024 at an
// arriving cosine of 0.15 in a 12 m/s wind); this one stays within 1e-3 of
// the integral for cosines from 0.15 and winds up to 15 m/s.
VORN_FN float water_directional_reflectance(float albedo, float n, float var_up, float var_cross, float wind_x,
                                            float wind_y, bool back_face, Vec3 w) {
    if (back_face || w.z <= 0.0f) return 0.0f;
    float specular = 0.0f;
    if (var_up > 0.0f && var_cross > 0.0f) {
        const Wind2 u = unit_wind(wind_x, wind_y);
        const float h = VORN_SQRT(w.x * w.x + w.y * w.y);
        float ax = 1.0f;
        float ay = 0.0f;
        if (h > 1e-6f) {
            ax = w.x / h;
            ay = w.y / h;
        }
        // The slopes' covariance on the (p, q) axes.
        const float ca = u.x * ax + u.y * ay;
        const float sa = u.x * ay - u.y * ax;
        const float s_pp = var_up * ca * ca + var_cross * sa * sa;
        const float s_qq = var_up * sa * sa + var_cross * ca * ca;
        const float s_pq = (var_cross - var_up) * ca * sa;
        const float sd_p = VORN_SQRT(VORN_FMAX(s_pp - s_pq * s_pq / s_qq, 1e-12f));
        const float tan_w = h / w.z;
        const float radius2 = 1.0f / (w.z * w.z);
        const float G_o = water_shadowing(w, var_up, var_cross, u);
        const float span = 5.0f;
        VORN_DONT_UNROLL
        for (int i = 0; i < 6; ++i) {
            float wq;
            const float q = VORN_SQRT(2.0f * s_qq) * hermite6_node(i, wq);
            const float chord2 = radius2 - q * q;
            if (chord2 <= 0.0f) continue;
            const float half_chord = VORN_SQRT(chord2);
            // The chord's ends; the near one as (q^2 - 1) / (tan + half_chord), free of cancellation.
            const float mean_p = s_pq / s_qq * q;
            const float lo = VORN_FMAX(((q * q - 1.0f) / (tan_w + half_chord) - mean_p) / sd_p, -span);
            const float hi = VORN_FMIN((tan_w + half_chord - mean_p) / sd_p, span);
            if (hi <= lo) continue;
            float row = 0.0f;
            VORN_DONT_UNROLL
            for (int j = 0; j < 10; ++j) {
                float wp;
                const float t = 0.5f * (lo + hi) + 0.5f * (hi - lo) * legendre10_node(j, wp);
                const float p = mean_p + sd_p * t;
                const Vec3 m = normalize3(VORN_VEC3(p * ax - q * ay, p * ay + q * ax, 1.0f));
                const float c = dot3(m, w);
                if (c <= 0.0f) continue;
                const Vec3 wi = m * (2.0f * c) - w;
                if (wi.z <= 0.0f) continue;
                // Over the slopes: f cos dw' = F G1(w) G1(w') (m.w) / (w.z m.z) p(slopes) d(slopes).
                row += wp * VORN_EXP(-0.5f * t * t) * water_fresnel(c, n) * G_o *
                       water_shadowing(wi, var_up, var_cross, u) * c / (w.z * m.z);
            }
            specular += wq * 0.5f * (hi - lo) * row;
        }
        specular = specular * 0.398942280f;  // 1 / sqrt(2 pi), the density of t
    }
    const float r = VORN_FMAX(albedo, 0.0f) + specular;
    return VORN_FMIN(VORN_FMAX(r, 0.0f), 1.0f);
}

// One RPV or water face in one band, as the radiation field, the photon
// runs and the leaf transfer see it: model code (kModelRpv or kModelWater),
// parameters as the model functions read them (RPV: rho0, k, Theta, rho_c;
// water: albedo, refractive index, upwind and crosswind slope variances),
// the wind in the face's local x-y plane and the face side; `valid` false
// where the closure is invalid (out-of-range parameters): such a face is
// black, it reflects nothing and keeps all the light it receives.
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

// World vector v in the local frame of a face with unit normal n (the frame
// of shading_frame_bitangent, as a surface's shading frame), and back.
VORN_FN Vec3 face_to_local(Vec3 n, Vec3 v) {
    const Vec3 b = shading_frame_bitangent(n);
    const Vec3 t = cross3(b, n);
    return VORN_VEC3(dot3(v, t), dot3(v, b), dot3(v, n));
}

VORN_FN Vec3 face_to_world(Vec3 n, Vec3 v) {
    const Vec3 b = shading_frame_bitangent(n);
    const Vec3 t = cross3(b, n);
    return t * v.x + b * v.y + n * v.z;
}

// BSDF (1/sr) of the face for local directions; 0 for an invalid face.
VORN_FN float directional_face_bsdf(DirectionalFace f, Vec3 wo, Vec3 wi) {
    if (!f.valid) return 0.0f;
    if (f.model == kModelRpv) return rpv_bsdf(f.p0, f.p1, f.p2, f.p3, wo, wi);
    return water_bsdf(f.p0, f.p1, f.p2, f.p3, f.wind_x, f.wind_y, f.back_face, wo, wi);
}

// Directional-hemispherical reflectance of the face for light from local
// direction w; 0 for an invalid face.
VORN_FN float directional_face_reflectance(DirectionalFace f, Vec3 w) {
    if (!f.valid) return 0.0f;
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
