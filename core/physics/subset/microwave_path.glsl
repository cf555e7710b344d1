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

// ---- polarisation ----
// A path carries modified Stokes vectors [T_H, T_V, U, V] (kelvin) in the
// H/V frame of its ray: h across the ray, v = h x d (d the ray's direction
// from the sensor, so that h, v and the light's direction -d are
// right-handed). A 4 x 4 matrix (row-major) maps such vectors from one
// frame or vertex of the path to another.
struct MicrowaveMueller {
    float m[16];
};

VORN_FN MicrowaveMueller microwave_mueller_identity() {
    MicrowaveMueller a;
    for (int32_t k = 0; k < 16; ++k) a.m[k] = (k % 5 == 0) ? 1.0f : 0.0f;
    return a;
}

VORN_FN MicrowaveMueller microwave_mueller_product(VORN_IN(MicrowaveMueller) a, VORN_IN(MicrowaveMueller) b) {
    MicrowaveMueller c;
    for (int32_t r = 0; r < 4; ++r) {
        for (int32_t k = 0; k < 4; ++k) {
            c.m[4 * r + k] =
                a.m[4 * r] * b.m[k] + a.m[4 * r + 1] * b.m[4 + k] + a.m[4 * r + 2] * b.m[8 + k] + a.m[4 * r + 3] * b.m[12 + k];
        }
    }
    return c;
}

// a times the diagonal matrix of s: column k of a scaled by s[k].
VORN_FN MicrowaveMueller microwave_mueller_scaled(VORN_IN(MicrowaveMueller) a, VORN_IN(MicrowaveRow) s) {
    MicrowaveMueller c;
    for (int32_t k = 0; k < 16; ++k) c.m[k] = a.m[k] * s.v[k % 4];
    return c;
}

// The largest magnitude of a's entries.
VORN_FN float microwave_mueller_largest(VORN_IN(MicrowaveMueller) a) {
    float x = 0.0f;
    for (int32_t k = 0; k < 16; ++k) x = VORN_FMAX(x, VORN_FABS(a.m[k]));
    return x;
}

// Adds a times the vector e to `sum`.
VORN_FN void microwave_mueller_add(VORN_INOUT(MicrowaveRow) sum, VORN_IN(MicrowaveMueller) a, VORN_IN(MicrowaveRow) e) {
    for (int32_t r = 0; r < 4; ++r) {
        sum.v[r] = sum.v[r] + (a.m[4 * r] * e.v[0] + a.m[4 * r + 1] * e.v[1] + a.m[4 * r + 2] * e.v[2] +
                               a.m[4 * r + 3] * e.v[3]);
    }
}

// The vertical H/V frame of a ray of unit direction d: h horizontal,
// z x d normalised; straight up or down, h = x.
VORN_FN Vec3 microwave_vertical_h(Vec3 d) {
    const Vec3 h = VORN_VEC3(-d.y, d.x, 0.0f);
    if (length_squared3(h) < 1e-12f) return VORN_VEC3(1.0f, 0.0f, 0.0f);
    return normalize3(h);
}

// Stokes vectors in the frame of h_from (across unit d) expressed in the
// frame of h_to (across d too): a rotation by the angle chi from h_from to
// h_to about d, exactly the identity when they agree.
VORN_FN MicrowaveMueller microwave_frame_rotation(Vec3 h_from, Vec3 h_to, Vec3 d) {
    const float c = dot3(h_to, h_from);
    const float s = dot3(h_to, cross3(h_from, d));
    MicrowaveMueller a = microwave_mueller_identity();
    if (VORN_FABS(s) <= 1e-6f && c > 0.0f) return a;
    const float cc = c * c, ss = s * s, cs = c * s;
    a.m[0] = cc;
    a.m[1] = ss;
    a.m[2] = cs;
    a.m[4] = ss;
    a.m[5] = cc;
    a.m[6] = -cs;
    a.m[8] = -2.0f * cs;
    a.m[9] = 2.0f * cs;
    a.m[10] = cc - ss;
    return a;
}

// ---- vegetation ----
// A vegetation medium as a path reads it (its eight parameters: the
// microwave guide): extinction coefficients (1/m) of H, of V and of the
// coherent U and V terms, single-scattering albedo, temperature (K), and
// its Mueller table's extents (0 without a table) and the key the hooks
// read the table by.
struct MicrowaveVegetation {
    float kappa_h;
    float kappa_v;
    float kappa_x;
    float albedo;
    float kelvin;
    int32_t n_cti;
    int32_t n_cts;
    int32_t n_dphi;
    int32_t key;
};

// The medium of a path outside every hull.
VORN_FN MicrowaveVegetation microwave_no_vegetation() {
    MicrowaveVegetation veg;
    veg.kappa_h = 0.0f;
    veg.kappa_v = 0.0f;
    veg.kappa_x = 0.0f;
    veg.albedo = 0.0f;
    veg.kelvin = 0.0f;
    veg.n_cti = 0;
    veg.n_cts = 0;
    veg.n_dphi = 0;
    veg.key = -1;
    return veg;
}

// Per component [H, V, U, V] of a vegetation medium: its extinction coefficient.
VORN_FN MicrowaveRow microwave_vegetation_extinction(VORN_IN(MicrowaveVegetation) veg) {
    MicrowaveRow k;
    k.v[0] = veg.kappa_h;
    k.v[1] = veg.kappa_v;
    k.v[2] = veg.kappa_x;
    k.v[3] = veg.kappa_x;
    return k;
}

// The bin of x in [lo, lo + n width) of n equal bins, clamped.
VORN_FN int32_t microwave_bin(float x, float lo, float width, int32_t n) {
    const int32_t b = int32_t(VORN_FLOOR((x - lo) / width));
    return b < 0 ? 0 : (b >= n ? n - 1 : b);
}

VORN_CONST float kMicrowaveTwoPiPath = 6.2831853f;

// The azimuth of direction d in [0, 2 pi).
VORN_FN float microwave_azimuth(Vec3 d) {
    float phi = VORN_ATAN2(d.y, d.x);
    if (phi < 0.0f) phi = phi + kMicrowaveTwoPiPath;
    return phi;
}

// Unit direction of vertical cosine mu and azimuth phi.
VORN_FN Vec3 microwave_direction(float mu, float phi) {
    const float s = VORN_SQRT(VORN_FMAX(0.0f, 1.0f - mu * mu));
    return VORN_VEC3(s * VORN_COS(phi), s * VORN_SIN(phi), mu);
}

#endif
