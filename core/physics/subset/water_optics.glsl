// Optics of a flat air-water interface and of a homogeneous water column, as a
// bathymetric LiDAR sees them, in the common subset of C++ and GLSL: Snell
// refraction with unpolarised Fresnel reflectance, Henyey-Greenstein
// backscatter, two-way Beer attenuation, round-trip times and waveform bins.
// Single precision except the times (double), so that the CPU evaluation and
// the device kernels give the same numbers.
#ifndef VORN_SUBSET_WATER_OPTICS_GLSL
#define VORN_SUBSET_WATER_OPTICS_GLSL

struct FlatInterfaceRefraction {
    float reflectance;         // unpolarised Fresnel reflectance R (1 on total internal reflection)
    float transmitted_cosine;  // cosine of the refracted direction, 0 on total internal reflection
    bool total_internal_reflection;
};

// Light arriving with direction cosine `cosine` (sign ignored) from the side of
// index n_i onto the side of index n_t.
VORN_FN FlatInterfaceRefraction refract_at_flat_interface(float n_i, float n_t, float cosine) {
    float mu_i = VORN_FABS(cosine);
    mu_i = mu_i < 0.0f ? 0.0f : (mu_i > 1.0f ? 1.0f : mu_i);
    const float ratio = n_i / n_t;
    // Snell: sin^2 of the refracted angle.
    const float sin2_t = (1.0f - mu_i * mu_i) * (ratio * ratio);
    FlatInterfaceRefraction r;
    r.reflectance = 1.0f;
    r.transmitted_cosine = 0.0f;
    r.total_internal_reflection = true;
    if (sin2_t >= 1.0f) return r;
    const float ct = VORN_SQRT(1.0f - sin2_t);
    const float rs = (n_i * mu_i - n_t * ct) / VORN_FMAX(VORN_FABS(n_t * ct + n_i * mu_i), 1e-20f);
    const float rp = (n_t * mu_i - n_i * ct) / VORN_FMAX(VORN_FABS(n_t * mu_i + n_i * ct), 1e-20f);
    r.reflectance = (rs * rs + rp * rp) / 2.0f;
    r.transmitted_cosine = ct;
    r.total_internal_reflection = false;
    return r;
}

// Henyey-Greenstein phase function at a scattering angle of 180 degrees, per
// steradian.
VORN_FN float hg_backscatter_phase(float g) {
    const float d = VORN_FMAX(g * g + 1.0f + 2.0f * g, 1e-20f);
    return (1.0f - g * g) / (VORN_SQRT(d) * d * 4.0f * kPi);
}

// Beer attenuation over a path travelled down and back up.
VORN_FN float two_way_beer_attenuation(float extinction, float path) {
    return VORN_EXP(-2.0f * extinction * VORN_FMAX(path, 0.0f));
}

// Round trip through `air` metres of air and `water` metres of water with group
// index n_group, in seconds.
VORN_FN double water_round_trip_seconds(float air, float water, float n_group) {
    const double a = air > 0.0f ? double(air) : double(0);
    const double w = water > 0.0f ? double(water) : double(0);
    return (a + w * double(n_group)) * double(2) / kSpeedOfLightMetresPerSecond;
}

// Waveform bin of an echo arriving `t` seconds after emission: its one-way
// distance t c / 2 falls into bin floor((r - r0) / width) of `bins`. Echoes
// before the first bin, after the last one, or with no defined time get -1;
// the quotient is range-checked before it becomes an integer.
VORN_FN int32_t waveform_bin_of_time(double t, float minimum_range, float resolution, int32_t bins) {
    if (!(t >= double(0)) || !(resolution > 0.0f) || bins <= 0) return -1;
    const float one_way = float(t * (double(1) / double(2)) * kSpeedOfLightMetresPerSecond);
    const float q = (one_way - minimum_range) / resolution;
    if (!(q >= 0.0f) || !(double(q) < double(bins))) return -1;
    return int32_t(q);
}

#endif
