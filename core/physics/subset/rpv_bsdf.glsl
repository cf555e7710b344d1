// The RPV surface model (Rahman, Pinty and Verstraete) in the common subset
// of C++ and GLSL; needs vector.glsl and shading_frame.glsl. Directions are
// local and point away from the surface. Its directions are drawn from the
// cosine lobe (cosine_hemisphere_sample).
#ifndef VORN_SUBSET_RPV_BSDF_GLSL
#define VORN_SUBSET_RPV_BSDF_GLSL

// BRDF (1/sr) with amplitude rho0, Minnaert exponent k, Henyey-Greenstein
// asymmetry theta and hot-spot parameter rho_c: the reflectance factor
// (1 + (1 - rho_c) / (1 + G)) rho0 mu_o^(k-1) mu_i^(k-1) F divided by pi, so
// that rho0 is a reflectance (k = 1, theta = 0, rho_c = 1: the Lambertian
// surface of reflectance rho0). Theta > 0 scatters forwards, < 0 backwards
// (towards the light); the only cosine terms are the two powers.
VORN_FN float rpv_bsdf(float rho0, float k, float theta, float rho_c, Vec3 wo, Vec3 wi) {
    const float mu_o = wo.z;
    const float mu_i = wi.z;
    if (mu_o <= 0.0f || mu_i <= 0.0f) return 0.0f;
    const float d = 1.0f + theta * theta + 2.0f * theta * dot3(wo, wi);
    const float f = (1.0f - theta * theta) / (VORN_SQRT(VORN_FMAX(d, 1e-6f)) * d);
    const float to = tan_theta(wo);
    const float ti = tan_theta(wi);
    float cos_dphi = 0.0f;
    if (sin_theta(wo) > 1e-6f && sin_theta(wi) > 1e-6f) {
        cos_dphi = cos_phi(wo) * cos_phi(wi) + sin_phi(wo) * sin_phi(wi);
        cos_dphi = VORN_FMIN(VORN_FMAX(cos_dphi, -1.0f), 1.0f);
    }
    const float g = VORN_SQRT(VORN_FMAX(0.0f, to * to + ti * ti - 2.0f * to * ti * cos_dphi));
    const float factor =
        (1.0f + (1.0f - rho_c) / (1.0f + g)) * rho0 * VORN_POW(mu_o, k - 1.0f) * VORN_POW(mu_i, k - 1.0f) * f;
    return VORN_FMAX(0.0f, factor / kPi);
}

#endif
