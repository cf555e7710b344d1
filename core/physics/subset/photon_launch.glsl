// Where photons from the sun and the sky enter a scene, in the common subset
// of C++ and GLSL: launch points on the faces of the scene's bounding box or
// over the measurement plane of a periodic tile, the source a photon comes
// from, and the regular-grid cell rule of the photon tallies. Needs
// vector.glsl, shading_frame.glsl and pcg32.glsl.
#ifndef VORN_SUBSET_PHOTON_LAUNCH_GLSL
#define VORN_SUBSET_PHOTON_LAUNCH_GLSL

struct BoxPhoton {
    Vec3 position;
    Vec3 direction;
    float area_ratio;  // area the photons enter through over the top area
};

// Start of a photon that crosses a face at `at` travelling along d, whose
// inward normal is n: kPhotonStartOffset outside the face, on the photon's
// line, so it meets the face exactly at `at`. (Started straight out from
// `at`, it would cross the face's plane elsewhere and miss near the edges.)
// Grazing directions back off at most 1000 offsets.
VORN_CONST float kPhotonStartOffset = 0.1f;

VORN_FN Vec3 face_photon_start(Vec3 at, Vec3 n, Vec3 d) {
    const float c = VORN_FMAX(VORN_FABS(dot3(d, n)), 1e-3f);
    return at - d * (kPhotonStartOffset / c);
}

// Diffuse-sky photon entering through the top or one of the four sides, with a
// cosine-weighted direction about the face's inward normal.
VORN_FN BoxPhoton sample_box_surface_photon(Vec3 lo, Vec3 hi, float u_face, float u_a, float u_b, float u_r,
                                            float u_phi) {
    const float dx = hi.x - lo.x;
    const float dy = hi.y - lo.y;
    const float dz = hi.z - lo.z;
    const float top = dx * dy;
    const float o = top + 2.0f * dz * dy;
    const float total = o + 2.0f * dz * dx;
    BoxPhoton p;
    p.area_ratio = top > 0.0f ? total / top : 0.0f;
    const float a = u_face * total;
    const float x_t = lo.x + dx * u_a;
    Vec3 at = VORN_VEC3(0.0f, 0.0f, 0.0f);
    Vec3 inward = VORN_VEC3(0.0f, 0.0f, -1.0f);
    if (a < top || total <= 0.0f) {
        at = VORN_VEC3(x_t, lo.y + dy * u_b, hi.z);
    } else {
        const float y_s = lo.y + dy * u_a;
        const float z_s = lo.z + dz * u_b;
        if (a < top + dz * dy) {
            at = VORN_VEC3(lo.x, y_s, z_s);
            inward = VORN_VEC3(1.0f, 0.0f, 0.0f);
        } else if (a < o) {
            at = VORN_VEC3(hi.x, y_s, z_s);
            inward = VORN_VEC3(-1.0f, 0.0f, 0.0f);
        } else if (a < o + dz * dx) {
            at = VORN_VEC3(x_t, lo.y, z_s);
            inward = VORN_VEC3(0.0f, 1.0f, 0.0f);
        } else {
            at = VORN_VEC3(x_t, hi.y, z_s);
            inward = VORN_VEC3(0.0f, -1.0f, 0.0f);
        }
    }
    const float r = VORN_SQRT(u_r);
    const float phi = 2.0f * kPi * u_phi;
    const float lx = r * VORN_COS(phi);
    const float ly = r * VORN_SIN(phi);
    const float lz = VORN_SQRT(VORN_FMAX(0.0f, 1.0f - r * r));
    // The shading frame about the inward normal, its local +z along it.
    const Vec3 b = shading_frame_bitangent(inward);
    const Vec3 t = cross3(b, inward);
    p.direction = normalize3(t * lx + b * ly + inward * lz);
    p.position = face_photon_start(at, inward, p.direction);
    return p;
}

// Photon of the fixed travel direction d entering the box through a face it
// can reach, chosen in proportion to the faces' projected areas; the
// crossing point is uniform over the face.
VORN_FN BoxPhoton sun_photon_launch_point(Vec3 lo, Vec3 hi, Vec3 d, float u_face, float u_a, float u_b) {
    const float dx = hi.x - lo.x;
    const float dy = hi.y - lo.y;
    const float dz = hi.z - lo.z;
    const float p_top = dx * dy * VORN_FABS(d.z);
    const float p_x = p_top + dy * dz * VORN_FABS(d.x);
    const float total = p_x + dx * dz * VORN_FABS(d.y);
    BoxPhoton p;
    p.area_ratio = dx * dy > 0.0f ? total / (dx * dy) : 0.0f;
    p.direction = d;
    const float a = u_face * total;
    const float x_t = lo.x + dx * u_a;
    if (a < p_top || total <= 0.0f) {
        p.position = face_photon_start(VORN_VEC3(x_t, lo.y + dy * u_b, hi.z), VORN_VEC3(0.0f, 0.0f, -1.0f), d);
        return p;
    }
    const float z = lo.z + dz * u_b;
    if (a < p_x) {
        const bool east = d.x < 0.0f;
        p.position = face_photon_start(VORN_VEC3(east ? hi.x : lo.x, lo.y + dy * u_a, z),
                                       VORN_VEC3(east ? -1.0f : 1.0f, 0.0f, 0.0f), d);
    } else {
        const bool north = d.y < 0.0f;
        p.position = face_photon_start(VORN_VEC3(x_t, north ? hi.y : lo.y, z),
                                       VORN_VEC3(0.0f, north ? -1.0f : 1.0f, 0.0f), d);
    }
    return p;
}

// Cell of coordinate a among n equal cells of [0, extent]; a boundary belongs
// to the upper cell and the last boundary to the last cell. -1 when a lies
// outside the range (beyond a relative tolerance of 2^-20) or the grid is void.
VORN_FN int32_t grid_cell_index(float a, float extent, int32_t n) {
    // The smallest normal and the largest finite float.
    if (n <= 0 || !(extent >= 1.17549435e-38f) || !(extent <= 3.40282347e+38f) || !VORN_ISFINITE(a)) return -1;
    const float tol = extent * 9.5367431640625e-7f;  // 2^-20
    if (a < -tol || a > extent + tol) return -1;
    const float d = VORN_FMIN(VORN_FMAX(a, 0.0f), extent);
    int32_t g = int32_t(d / extent * float(n));
    if (g > n - 1) g = n - 1;
    if (g > 0 && d < float(g) * extent / float(n)) return g - 1 > 0 ? g - 1 : 0;
    if (g < n - 1 && d == float(g + 1) * extent / float(n)) return g + 1;
    return g > 0 ? g : 0;
}

// Cell of the flux maps holding (x, y): nx cells of width cell_w along x,
// ny of height cell_h along y, by grid_cell_index; -1 outside the maps.
VORN_FN int32_t flux_map_cell_index(float x, float y, int32_t nx, int32_t ny, float cell_w, float cell_h) {
    const int32_t ix = grid_cell_index(x, float(nx) * cell_w, nx);
    const int32_t iy = grid_cell_index(y, float(ny) * cell_h, ny);
    if (ix < 0 || iy < 0) return -1;
    return ix + nx * iy;
}

// Column of a layered grid holding coordinate f (in cells): truncated and
// clamped into [0, n - 1]; NaN and everything below 1 give 0.
VORN_FN int32_t clamped_cell_index(float f, int32_t n) {
    if (!(f >= 1.0f)) return 0;
    if (!(f < float(n))) return n - 1;
    return int32_t(f);
}

// Cell of a layered grid holding (x, y) in layer `layer`: nx by ny columns of
// cell_w by cell_h, the point's column truncated and clamped into the grid.
VORN_FN int64_t layered_grid_cell_index(float x, float y, int32_t layer, int32_t nx, int32_t ny, float cell_w,
                                        float cell_h) {
    const int32_t ix = clamped_cell_index(x / cell_w, nx);
    const int32_t iy = clamped_cell_index(y / cell_h, ny);
    return int64_t(ix) + int64_t(nx) * (int64_t(iy) + int64_t(ny) * int64_t(layer));
}

// The same point of a periodic axis of length `period`, in [0, period).
VORN_FN float wrap_into_period(float a, float period) {
    float r = VORN_FMOD(a, period);
    if (r < 0.0f) r += period;
    // -tiny + period rounds to period, which is the tile's origin again.
    return r >= period ? 0.0f : r;
}

// Distance along a ray to the tile wall it travels towards on one axis.
VORN_FN float distance_to_wall_ahead(float a, float d, float period) {
    if (d < 0.0f) return a / -d;
    if (d > 0.0f) return (period - a) / d;
    return 1e30f;
}

// What photon emission reads of a scene: the sun, whether any sky is set,
// the periodic tile (repetitions > 0 with both sizes > 0) and its
// measurement plane, or the world bounds of a bounded scene.
struct PhotonLaunchScene {
    Vec3 sun_direction;  // towards the sun, as the scene stores it (need not be a unit vector)
    Vec3 box_lo;
    Vec3 box_hi;
    float cell_x;
    float cell_y;
    float measurement_plane;
    int32_t repetitions;
    bool sky;
};

VORN_FN bool photon_launch_repetitive(VORN_IN(PhotonLaunchScene) s) {
    return s.repetitions > 0 && s.cell_x > 0.0f && s.cell_y > 0.0f;
}

// Start of a photon that crosses the measurement plane P of the periodic
// tile at (x, y) travelling along d (d.z < 0): on the line through that point,
// kPhotonStartOffset above the plane, moved by whole tiles into the tile,
// where the run's periodic walls take it back to (x, y). Started outside the
// tile, it would meet the tile's walls from outside and be wrapped away.
// Walls nearer than 1e-4 along a ray are not taken, so a start that close to
// the wall ahead moves a little further back along its line.
VORN_FN Vec3 periodic_plane_launch(VORN_IN(PhotonLaunchScene) s, float x, float y, Vec3 d) {
    const float dz = VORN_FMAX(VORN_FABS(d.z), 1e-3f);  // grazing draws stay near
    float back = kPhotonStartOffset / dz;
    Vec3 o = VORN_VEC3(0.0f, 0.0f, 0.0f);
    for (int attempt = 0; attempt < 2; ++attempt) {
        o = VORN_VEC3(wrap_into_period(x - d.x * back, s.cell_x), wrap_into_period(y - d.y * back, s.cell_y),
                      s.measurement_plane + back * dz);
        if (VORN_FMIN(distance_to_wall_ahead(o.x, d.x, s.cell_x), distance_to_wall_ahead(o.y, d.y, s.cell_y)) >=
            2e-4f) {
            break;
        }
        back += 5e-4f;
    }
    return o;
}

// Where and which way photon `index` starts. Each photon's generator is
// seeded from its index, so a photon is the same whatever thread or chunk
// emits it; the caller keeps drawing from it along the path. `factor` times
// the source's value of a band (sun irradiance, or sky radiance along
// -direction) is the photon's band weight; the chosen source's probability
// is p_sun or 1 - p_sun. False when nothing is emitted.
struct PhotonLaunchGeometry {
    Vec3 origin;
    Vec3 direction;  // unit
    float factor;
    float p_sun;
    bool from_sun;
    bool repetitive;
};

VORN_FN bool photon_launch(VORN_IN(PhotonLaunchScene) s, uint64_t index, float prob_sun, int32_t num_bands,
                           VORN_OUT(uint64_t) rng_state, VORN_OUT(uint64_t) rng_increment,
                           VORN_OUT(PhotonLaunchGeometry) g) {
    pcg32_seed(rng_state, rng_increment, index + 1000003ul, 7919ul * index + 1ul);
    g.origin = VORN_VEC3(0.0f, 0.0f, 0.0f);
    g.direction = VORN_VEC3(0.0f, 0.0f, -1.0f);
    g.factor = 0.0f;
    g.p_sun = 1.0f;
    g.from_sun = false;
    g.repetitive = false;
    const Vec3 to_sun = normalize3(s.sun_direction);
    if (!(VORN_FABS(to_sun.z) >= 0.01f) || num_bands <= 0) return false;
    g.repetitive = photon_launch_repetitive(s);
    // A probability outside [0, 1] means always or never; the draw may round
    // to 1, which must not pick the sky when the sun is certain.
    g.p_sun = s.sky ? VORN_FMIN(VORN_FMAX(prob_sun, 0.0f), 1.0f) : 1.0f;
    const float u_source = s.sky ? pcg32_next_float(rng_state, rng_increment) : 0.0f;
    g.from_sun = !s.sky || g.p_sun >= 1.0f || g.p_sun > u_source;

    if (g.from_sun) {
        if (!(to_sun.z > 0.0f) || !(prob_sun > 0.0f)) return false;
        const Vec3 d = -to_sun;
        g.direction = d;
        if (g.repetitive) {
            const float u1 = pcg32_next_float(rng_state, rng_increment);
            const float u2 = pcg32_next_float(rng_state, rng_increment);
            g.origin = periodic_plane_launch(s, u1 * s.cell_x, u2 * s.cell_y, d);
            g.factor = to_sun.z;
        } else {
            const float u_face = pcg32_next_float(rng_state, rng_increment);
            const float u_a = pcg32_next_float(rng_state, rng_increment);
            const float u_b = pcg32_next_float(rng_state, rng_increment);
            const BoxPhoton launch = sun_photon_launch_point(s.box_lo, s.box_hi, d, u_face, u_a, u_b);
            g.origin = launch.position;
            g.factor = launch.area_ratio;
        }
        return true;
    }

    if (g.repetitive) {
        const float u_a = pcg32_next_float(rng_state, rng_increment);
        const float u_b = pcg32_next_float(rng_state, rng_increment);
        const Vec3 d = -cosine_hemisphere_sample(u_a, u_b);
        const float u3 = pcg32_next_float(rng_state, rng_increment);
        const float u4 = pcg32_next_float(rng_state, rng_increment);
        g.origin = periodic_plane_launch(s, u3 * s.cell_x, u4 * s.cell_y, d);
        g.direction = d;
        g.factor = kPi;
    } else {
        const float u0 = pcg32_next_float(rng_state, rng_increment);
        const float u1 = pcg32_next_float(rng_state, rng_increment);
        const float u2 = pcg32_next_float(rng_state, rng_increment);
        const float u3 = pcg32_next_float(rng_state, rng_increment);
        const float u4 = pcg32_next_float(rng_state, rng_increment);
        const BoxPhoton launch = sample_box_surface_photon(s.box_lo, s.box_hi, u0, u1, u2, u3, u4);
        g.origin = launch.position;
        g.direction = launch.direction;
        g.factor = kPi * launch.area_ratio;
    }
    return true;
}

#endif
