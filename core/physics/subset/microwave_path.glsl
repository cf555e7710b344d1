// The steps of a microwave ray path through soil and trunk surfaces, in the
// common subset of C++ and GLSL: the sky a ray sees when it leaves the
// scene, the response tables read at the cosine a ray meets a surface, and
// the brightness a passive path gathers surface by surface (the path itself:
// core/transport/subset/microwave_path_loop.glsl). Needs vector.glsl.
#ifndef VORN_SUBSET_MICROWAVE_PATH_GLSL
#define VORN_SUBSET_MICROWAVE_PATH_GLSL

// Four values of a surface or a path: passive [emitted H, emitted V,
// reflectivity H, reflectivity V] in kelvin and as fractions, or active
// [sigma HH, HV, VH, VV].
struct MicrowaveRow {
    float v[4];
};

// The cosmic microwave background, in kelvin.
VORN_CONST float kCosmicBackgroundKelvin = 2.725f;

// Brightness temperature (K) of the sky seen along a direction of vertical
// cosine mu: the background through an atmosphere of nadir optical depth tau
// at the air temperature (slant path 1 / |mu|, |mu| at least 0.01).
VORN_FN float microwave_sky_brightness(float background, float air_temperature, float tau, float mu) {
    if (!(tau > 0.0f)) return background;
    const float t = VORN_EXP(-tau / VORN_FMAX(VORN_FABS(mu), 0.01f));
    return background * t + air_temperature * (1.0f - t);
}

// A response table holds R entries per medium at the cosines r / (R - 1),
// r = 0 .. R - 1 (R at least 2), and is read linearly between them. The
// entry below |c| (clamped to [0, 1]) and the weight of the one above it.
VORN_FN int32_t microwave_table_entry(float c, int32_t entries, VORN_OUT(float) weight) {
    const float x = VORN_FMIN(VORN_FMAX(VORN_FABS(c), 0.0f), 1.0f) * float(entries - 1);
    const int32_t lower = int32_t(VORN_FMIN(VORN_FLOOR(x), float(entries - 2)));
    weight = x - float(lower);
    return lower;
}

VORN_FN float microwave_table_blend(float lower, float upper, float weight) { return lower + (upper - lower) * weight; }

// One surface of a passive path, one polarisation: the surface's emission
// is seen through the reflectivities met so far (`weight`), and what lies
// beyond the surface is seen through its reflectivity too.
VORN_FN void microwave_passive_surface(VORN_INOUT(float) kelvin, VORN_INOUT(float) weight, float emitted,
                                       float reflectivity) {
    kelvin = kelvin + weight * emitted;
    weight = weight * reflectivity;
}

// The specular direction of unit d off a surface of unit normal n (either side).
VORN_FN Vec3 microwave_mirror(Vec3 d, Vec3 n) { return normalize3(d - n * (2.0f * dot3(d, n))); }

#endif
