// The physical-range rules of resolved closures, in the common subset of C++
// and GLSL.
#ifndef VORN_SUBSET_CLOSURE_RULES_GLSL
#define VORN_SUBSET_CLOSURE_RULES_GLSL

VORN_FN bool closure_unit_interval(float v) { return v >= 0.0f && v <= 1.0f; }  // false for NaN

// Reflectance r, back reflectance rb and transmittance t, each in [0, 1].
// When r + t or rb + t exceeds 1, energy policy 1 rescales all three by the
// larger sum; any other policy rejects them (false).
VORN_FN bool diffuse_closure_rule(VORN_INOUT(float) r, VORN_INOUT(float) rb, VORN_INOUT(float) t,
                                  int32_t energy_policy) {
    if (!closure_unit_interval(r) || !closure_unit_interval(rb) || !closure_unit_interval(t)) return false;
    if (r + t > 1.0f || rb + t > 1.0f) {
        if (energy_policy != 1) return false;
        const float scale = 1.0f / VORN_FMAX(r + t, rb + t);
        r *= scale;
        rb *= scale;
        t *= scale;
    }
    return true;
}

// RPV: amplitude and hot-spot parameter in [0, 1], Minnaert exponent in
// [0, 2], Henyey-Greenstein asymmetry in (-1, 1).
VORN_FN bool rpv_closure_rule(float rho0, float k, float theta, float rho_c) {
    return closure_unit_interval(rho0) && VORN_ISFINITE(k) && k >= 0.0f && k <= 2.0f && VORN_ISFINITE(theta) &&
           theta > -1.0f && theta < 1.0f && closure_unit_interval(rho_c);
}

// Water: albedo in [0, 1], positive slope variances, a wind direction in
// [0, 360) degrees and a refractive index in (1, 2).
VORN_FN bool water_closure_rule(float albedo, float slope_upwind, float slope_crosswind, float wind_direction,
                                float refractive_index) {
    return closure_unit_interval(albedo) && VORN_ISFINITE(slope_upwind) && slope_upwind > 0.0f &&
           VORN_ISFINITE(slope_crosswind) && slope_crosswind > 0.0f && VORN_ISFINITE(wind_direction) &&
           wind_direction >= 0.0f && wind_direction < 360.0f && VORN_ISFINITE(refractive_index) &&
           refractive_index > 1.0f && refractive_index < 2.0f;
}

// Temperatures (K) finite and positive, emissivity in [0, 1].
VORN_FN bool thermal_closure_rule(float temperature, float sunlit, float shaded, float emissivity) {
    return VORN_ISFINITE(temperature) && temperature > 0.0f && VORN_ISFINITE(sunlit) && sunlit > 0.0f &&
           VORN_ISFINITE(shaded) && shaded > 0.0f && closure_unit_interval(emissivity);
}

#endif
