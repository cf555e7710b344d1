// Planck's law in single precision, in the common subset of C++ and GLSL:
// shaders have no double-precision exp or log. The host's double form is in
// planck.h; this one follows it within float rounding.
#ifndef VORN_SUBSET_PLANCK_GLSL
#define VORN_SUBSET_PLANCK_GLSL

// The Taylor series of e^x - 1 to x^8 / 8!: for |x| < 1/2 the next term is
// below 1.1e-8 of the sum.
VORN_FN float expm1_taylor(float x) {
    float series = 1.0f + x / 8.0f;
    series = 1.0f + x / 7.0f * series;
    series = 1.0f + x / 6.0f * series;
    series = 1.0f + x / 5.0f * series;
    series = 1.0f + x / 4.0f * series;
    series = 1.0f + x / 3.0f * series;
    series = 1.0f + x / 2.0f * series;
    return x * series;
}

// e^x - 1 for 0 < x <= 20 without the cancellation of exp(x) - 1 at small
// x: below 1/2 the series, from 1/2 on exp(x) - 1, which then loses at most
// a factor e^x / (e^x - 1) <= 2.6 of exp's precision. No log: shading
// languages may evaluate it near 1 to an absolute, not relative, precision.
VORN_FN float planck_expm1(float x) {
    if (x < 0.5f) return expm1_taylor(x);
    return VORN_EXP(x) - 1.0f;
}

// Spectral radiance of a black body, W m^-2 sr^-1 nm^-1, at wavelength
// lambda_nm (nm) and temperature kelvin (K); zero for a non-positive
// temperature or wavelength. With the wavelength in micrometres, l^5 and
// 2 h c^2 stay well inside the float range from ultraviolet to radio
// wavelengths. Past x = 20 the radiance is 2 h c^2 l^-5 e^-x within 2.1e-9,
// with e^-x taken in two halves so that it stays a normal float as long as
// the radiance itself does.
VORN_FN float planck_radiance_nm_float(float lambda_nm, float kelvin) {
    if (!(lambda_nm > 0.0f) || !(kelvin > 0.0f)) return 0.0f;
    // 2 h c^2 in W m^-2 sr^-1 nm^-1 um^5, as the double form's exp(46.226532) nm^5.
    const float c1 = 119104.39f;
    const float l = lambda_nm * 1e-3f;
    const float l5 = (l * l) * (l * l) * l;
    // Second radiation constant h c / k, 14387769 nm K.
    const float x = 14387769.0f / (lambda_nm * kelvin);
    if (x > 20.0f) {
        const float half_decay = VORN_EXP(-0.5f * x);
        return ((c1 / l5) * half_decay) * half_decay;
    }
    return c1 / (l5 * planck_expm1(x));
}

#endif
