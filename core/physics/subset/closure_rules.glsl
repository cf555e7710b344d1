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

// Temperatures (K) finite and positive, emissivity in [0, 1].
VORN_FN bool thermal_closure_rule(float temperature, float sunlit, float shaded, float emissivity) {
    return VORN_ISFINITE(temperature) && temperature > 0.0f && VORN_ISFINITE(sunlit) && sunlit > 0.0f &&
           VORN_ISFINITE(shaded) && shaded > 0.0f && closure_unit_interval(emissivity);
}

#endif
