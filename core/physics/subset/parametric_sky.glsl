// The parametric sky in the common subset of C++ and GLSL: nine shape
// parameters A..I and the zenith radiance L of one band.
#ifndef VORN_SUBSET_PARAMETRIC_SKY_GLSL
#define VORN_SUBSET_PARAMETRIC_SKY_GLSL

// Shape of the sky for the scattering angle gamma and view cosine mu.
VORN_FN float parametric_sky_shape_of(float a, float b, float c, float d, float e, float f, float g, float h, float i,
                                      float gamma, float mu) {
    const float cg = VORN_COS(gamma);
    return (1.0f + a * VORN_EXP(b / mu)) *
           (1.0f + c * VORN_EXP(d * gamma) + e * cg * cg + f * VORN_EXP(g * gamma * gamma) + h * VORN_SQRT(mu) + i);
}

// Radiance along a unit view direction whose cosine with the sun is cos_g and
// whose z is view_z, for a sun at height sun_z: L times the shape normalised
// to the zenith's; never negative.
VORN_FN float parametric_sky_value(float a, float b, float c, float d, float e, float f, float g, float h, float i,
                                   float zenith_radiance, float cos_g, float sun_z, float view_z) {
    if (!(zenith_radiance > 0.0f)) return 0.0f;
    const float gamma = cos_g >= 1.0f ? 0.0f : VORN_ACOS(VORN_FMAX(cos_g, -1.0f));
    const float theta_s = VORN_ACOS(VORN_FMIN(VORN_FMAX(sun_z, 0.0f), 1.0f));
    const float mu = VORN_FMAX(0.001f, view_z);
    const float shape = parametric_sky_shape_of(a, b, c, d, e, f, g, h, i, gamma, mu);
    const float zenith_shape = parametric_sky_shape_of(a, b, c, d, e, f, g, h, i, theta_s, 1.0f);
    return VORN_FMAX(0.0f, zenith_radiance * shape / VORN_FMAX(0.001f, zenith_shape));
}

#endif
