// A microwave ray's path through the scene, in the common subset of C++ and
// GLSL: one text for the Vulkan shader and the CUDA programs. Needs
// subset/vector.glsl, subset/ray_offset.glsl, subset/pcg32.glsl,
// subset/microwave_path.glsl and subset/microwave_path_records.glsl, and
// these of the includer (in C++ members of the class the text is included
// in: the run's hooks):
//   bool microwave_path_trace(Vec3 o, Vec3 d, out MicrowavePathHit hit): the
//     closest surface along o + t d, t in [kMicrowaveRayTnear,
//     kMicrowaveRayTfar]; false on a miss. Where a vegetation hull's face
//     lies on another surface (a canopy standing on the ground), the other
//     surface;
//   float microwave_path_background(): the brightness temperature (K) behind
//     the atmosphere;
//   int32_t microwave_path_emission(MicrowavePathHit hit, float c, out MicrowaveRow row):
//     one of kMicrowaveSurface*; for kMicrowaveSurfaceResponds the surface's
//     [emitted H, emitted V, reflectivity H, reflectivity V] at the cosine c
//     between the ray and the surface's normal;
//   bool microwave_path_backscatter(MicrowavePathHit hit, float c, out MicrowaveRow row):
//     the surface's [sigma HH, HV, VH, VV] at cosine c; false when it has none;
//   bool microwave_path_coherent_reflectivity(MicrowavePathHit hit, float c, out MicrowaveRow gamma):
//     a soil's coherent reflectivity [H, V] (gamma.v[0], gamma.v[1]) at
//     cosine c, the specular reflection of an active path; false for a
//     surface an active path does not follow off;
//   bool microwave_path_vegetation(int32_t surface, out MicrowaveVegetation veg):
//     the vegetation medium whose hull face `surface` is; false when none;
//   bool microwave_path_reflection(MicrowavePathHit hit, float c, out MicrowaveMueller m):
//     the surface's full specular reflection matrix in its plane of
//     incidence's frame; false for the default (its two reflectivities,
//     the coherent terms with their geometric mean);
//   bool microwave_path_surface_table(MicrowavePathHit hit, out MicrowaveVegetation table):
//     a surface's Mueller table of diffuse scattering (extents, key) and its
//     temperature (K) in `kelvin`; false for a surface without one;
//   float microwave_path_lut(int32_t key, int32_t table, int32_t index):
//     value `index` of a vegetation medium's Mueller table (table 0), cosine
//     CDF (1) or azimuth CDF (2).
#ifndef VORN_SUBSET_MICROWAVE_PATH_LOOP_GLSL
#define VORN_SUBSET_MICROWAVE_PATH_LOOP_GLSL

#ifndef VORN_DONT_UNROLL
#define VORN_DONT_UNROLL
#endif

VORN_FN float microwave_random(VORN_INOUT(MicrowaveRng) rng) {
    // Below 1: a log of 1 - u stays finite.
    return VORN_FMIN(pcg32_next_float(rng.state, rng.increment), 0.99999994f);
}

// A vegetation medium's Mueller table: cosines of the incident (rows) and
// scattered (columns) directions of propagation in equal bins over [-1, 1],
// azimuth differences (scattered minus incident) in equal bins over
// [0, 2 pi); a 4 x 4 phase matrix per cell, normalised so that unpolarised
// light keeps its power on average over the sphere, in the vertical H/V
// frames of the two directions. Without a table: the identity (isotropic,
// each polarisation scattering into itself). The first value of the cell
// that holds the directions (-1 without a table).
VORN_FN int32_t microwave_phase_cell(VORN_IN(MicrowaveVegetation) veg, float mu_in, float mu_out, float dphi) {
    if (veg.n_cti <= 0) return -1;
    const int32_t i = microwave_bin(mu_in, -1.0f, 2.0f / float(veg.n_cti), veg.n_cti);
    const int32_t j = microwave_bin(mu_out, -1.0f, 2.0f / float(veg.n_cts), veg.n_cts);
    const int32_t k = microwave_bin(dphi, 0.0f, kMicrowaveTwoPiPath / float(veg.n_dphi), veg.n_dphi);
    return ((i * veg.n_cts + j) * veg.n_dphi + k) * 16;
}

// Entry e (row-major) of the phase matrix of cell `cell`.
VORN_FN float microwave_phase_value(VORN_IN(MicrowaveVegetation) veg, int32_t cell, int32_t e) {
    if (cell < 0) return e % 5 == 0 ? 1.0f : 0.0f;
    return microwave_path_lut(veg.key, 0, cell + e);
}

VORN_FN MicrowaveMueller microwave_phase_matrix(VORN_IN(MicrowaveVegetation) veg, float mu_in, float mu_out,
                                                float dphi) {
    const int32_t cell = microwave_phase_cell(veg, mu_in, mu_out, dphi);
    MicrowaveMueller p;
    for (int32_t e = 0; e < 16; ++e) p.m[e] = microwave_phase_value(veg, cell, e);
    return p;
}

// A bin drawn from the n CDF values of `table` from `first` on (read as
// cumulative weights, the last the total): its index, and its probability
// (0 when the CDF holds no weight).
VORN_FN float microwave_cdf_draw(int32_t key, int32_t table, int32_t first, int32_t n, float u,
                                 VORN_OUT(int32_t) bin) {
    bin = n - 1;
    const float total = microwave_path_lut(key, table, first + n - 1);
    if (!(total > 0.0f)) return 0.0f;
    const float x = u * total;
    float below = 0.0f;
    VORN_DONT_UNROLL for (int32_t j = 0; j < n; ++j) {
        const float c = microwave_path_lut(key, table, first + j);
        if (x < c || j == n - 1) {
            bin = j;
            return VORN_FMAX(c - below, 0.0f) / total;
        }
        below = c;
    }
    return 0.0f;
}

// The direction a backward path goes on in after scattering in `veg`, drawn
// from the medium's CDFs (row: the cosine of the path's direction d, by
// reciprocity), or uniformly without a table; `scatter` gets the phase
// matrix of the light's actual directions (from -next to -d) over the
// density of the draw: P / (4 pi pdf), so that the estimate stays unbiased.
VORN_FN Vec3 microwave_scatter_direction(VORN_IN(MicrowaveVegetation) veg, Vec3 d, VORN_INOUT(MicrowaveRng) rng,
                                         VORN_OUT(MicrowaveMueller) scatter) {
    const float u1 = microwave_random(rng), u2 = microwave_random(rng);
    const float u3 = microwave_random(rng), u4 = microwave_random(rng);
    const float phi = microwave_azimuth(d);
    if (veg.n_cti > 0) {
        const float dmu = 2.0f / float(veg.n_cts), dphi_bin = kMicrowaveTwoPiPath / float(veg.n_dphi);
        const int32_t row = microwave_bin(d.z, -1.0f, 2.0f / float(veg.n_cti), veg.n_cti);
        int32_t j = 0, k = 0;
        const float pj = microwave_cdf_draw(veg.key, 1, row * veg.n_cts, veg.n_cts, u1, j);
        const float pk = microwave_cdf_draw(veg.key, 2, (row * veg.n_cts + j) * veg.n_dphi, veg.n_dphi, u2, k);
        if (pj > 0.0f && pk > 0.0f) {
            const float mu = VORN_FMIN(VORN_FMAX(-1.0f + (float(j) + u3) * dmu, -1.0f), 1.0f);
            const float dphi = (float(k) + u4) * dphi_bin;
            const Vec3 next = microwave_direction(mu, phi + dphi);
            const float pdf = pj * pk / (dmu * dphi_bin);
            float back = kMicrowaveTwoPiPath - dphi;
            if (back >= kMicrowaveTwoPiPath) back = back - kMicrowaveTwoPiPath;
            scatter = microwave_phase_matrix(veg, -next.z, -d.z, back);
            const float w = 1.0f / (2.0f * kMicrowaveTwoPiPath * pdf);
            for (int32_t e = 0; e < 16; ++e) scatter.m[e] = scatter.m[e] * w;
            return next;
        }
    }
    // Uniform over the sphere: P / (4 pi pdf) = P.
    const Vec3 next = microwave_direction(1.0f - 2.0f * u1, kMicrowaveTwoPiPath * u2);
    float back = microwave_azimuth(d) - microwave_azimuth(next);
    if (back < 0.0f) back = back + kMicrowaveTwoPiPath;
    scatter = microwave_phase_matrix(veg, -next.z, -d.z, back);
    return next;
}

// A ray meeting a vegetation hull's face goes on through it, into the
// medium (`inside` its surface, `veg` its record) or out of it; where two
// hulls share the face (hit.other), out of the one it is in into the other.
// The origin moves just past the face, the segment's start onto it. False
// for any other surface. Hulls do not nest: a face of another medium met
// inside one leads into that one.
VORN_FN bool microwave_cross_hull(VORN_IN(MicrowavePathHit) hit, Vec3 d, float c, VORN_INOUT(int32_t) inside,
                                  VORN_INOUT(MicrowaveVegetation) veg, VORN_INOUT(Vec3) o, VORN_INOUT(Vec3) start) {
    // The medium past the face: out of the one it is in, into the other.
    const bool leaving = inside == hit.surface;
    const int32_t next = leaving && hit.other >= 0 ? hit.other : hit.surface;
    MicrowaveVegetation face;
    if (!microwave_path_vegetation(next, face)) return false;
    if (leaving && hit.other < 0) {
        inside = -1;
    } else {
        inside = next;
        veg = face;
    }
    o = offset_ray_origin(hit.position, c < 0.0f ? hit.normal * -1.0f : hit.normal, d);
    start = hit.position;
    return true;
}

// A surface's table in the frame of its facing normal n: the table's
// vertical is n, its azimuths run from t1 towards t2.
struct MicrowaveSurfaceFrame {
    Vec3 t1;
    Vec3 t2;
    Vec3 n;
};

VORN_FN MicrowaveSurfaceFrame microwave_surface_frame(Vec3 n) {
    MicrowaveSurfaceFrame f;
    f.n = n;
    f.t1 = normalize3(cross3(n, VORN_FABS(n.x) < 0.9f ? VORN_VEC3(1.0f, 0.0f, 0.0f) : VORN_VEC3(0.0f, 1.0f, 0.0f)));
    f.t2 = cross3(f.n, f.t1);
    return f;
}

VORN_FN Vec3 microwave_to_local(VORN_IN(MicrowaveSurfaceFrame) f, Vec3 v) {
    return VORN_VEC3(dot3(v, f.t1), dot3(v, f.t2), dot3(v, f.n));
}

VORN_FN Vec3 microwave_to_world(VORN_IN(MicrowaveSurfaceFrame) f, Vec3 v) {
    return f.t1 * v.x + f.t2 * v.y + f.n * v.z;
}

// The share of unpolarised light a surface's table scatters into the
// outgoing direction of local cosine mu_out from every direction above the
// surface, per polarisation: (1 / 4 pi) times the integral over incident
// directions of P_pH + P_pV (the cells whose incident cosine is below 0).
VORN_FN MicrowaveRow microwave_surface_albedo(VORN_IN(MicrowaveVegetation) table, float mu_out) {
    MicrowaveRow a;
    for (int32_t k = 0; k < 4; ++k) a.v[k] = 0.0f;
    const float dmu = 2.0f / float(table.n_cti), dphi = kMicrowaveTwoPiPath / float(table.n_dphi);
    const int32_t j = microwave_bin(mu_out, -1.0f, 2.0f / float(table.n_cts), table.n_cts);
    VORN_DONT_UNROLL for (int32_t i = 0; i < table.n_cti; ++i) {
        if (-1.0f + (float(i) + 0.5f) * dmu >= 0.0f) break;
        VORN_DONT_UNROLL for (int32_t k = 0; k < table.n_dphi; ++k) {
            const int32_t base = ((i * table.n_cts + j) * table.n_dphi + k) * 16;
            for (int32_t p = 0; p < 2; ++p) {
                a.v[p] = a.v[p] + microwave_path_lut(table.key, 0, base + 4 * p) +
                         microwave_path_lut(table.key, 0, base + 4 * p + 1);
            }
        }
    }
    for (int32_t p = 0; p < 2; ++p) a.v[p] = a.v[p] * dmu * dphi / (2.0f * kMicrowaveTwoPiPath);
    return a;
}

// A passive path between its steps: the Stokes vector gathered so far, the
// path's matrix and its H axis, the ray (o from the segment's start, offset
// off its surface), the medium it is in and the vertices and hull crossings
// it has met.
struct MicrowavePassiveState {
    MicrowaveRow total;
    MicrowaveMueller w;
    Vec3 h;
    Vec3 o;
    Vec3 d;
    Vec3 start;
    int32_t inside;
    MicrowaveVegetation veg;
    int32_t depth;
    int32_t crossings;
};

VORN_FN MicrowavePassiveState microwave_passive_start(Vec3 o, Vec3 d, Vec3 h0) {
    MicrowavePassiveState path;
    for (int32_t k = 0; k < 4; ++k) path.total.v[k] = 0.0f;
    path.w = microwave_mueller_identity();
    path.h = h0;
    path.o = o;
    path.d = d;
    // Where the current segment starts (the ray's origin is offset from it).
    path.start = o;
    path.inside = -1;
    path.veg = microwave_no_vegetation();
    path.depth = 0;
    path.crossings = 0;
    return path;
}

// Whether the path traces on from path.o along path.d.
VORN_FN bool microwave_passive_going(VORN_IN(MicrowavePassiveState) path, int32_t max_depth) {
    return path.depth < max_depth && path.crossings < kMicrowaveMaxCrossings;
}

// One step of a passive path, on what its ray met (met, hit); false when the
// path ends.
VORN_FN bool microwave_passive_step(VORN_INOUT(MicrowavePassiveState) path, bool met, VORN_IN(MicrowavePathHit) hit,
                                    float air_temperature, float atmosphere_tau, VORN_INOUT(MicrowaveRng) rng) {
    // The medium's frame: its vertical is z.
    MicrowaveSurfaceFrame upright;
    upright.t1 = VORN_VEC3(1.0f, 0.0f, 0.0f);
    upright.t2 = VORN_VEC3(0.0f, 1.0f, 0.0f);
    upright.n = VORN_VEC3(0.0f, 0.0f, 1.0f);
    // A scattering event, in a medium or off a surface with a table: the
    // table, its frame, the factors of the scattered components, where
    // it happens and (off a surface) the normal on the ray's side.
    bool scatter = false;
    MicrowaveVegetation table = path.veg;
    MicrowaveSurfaceFrame frame = upright;
    MicrowaveRow rows;
    Vec3 point = path.o;
    Vec3 facing = VORN_VEC3(0.0f, 0.0f, 0.0f);
    if (path.inside >= 0) {
        // The segment through the medium, in its vertical frame.
        const Vec3 hv = microwave_vertical_h(path.d);
        path.w = microwave_mueller_product(path.w, microwave_frame_rotation(hv, path.h, path.d));
        path.h = hv;
        const float s = met ? VORN_SQRT(length_squared3(hit.position - path.start)) : kMicrowaveRayTfar;
        const MicrowaveRow kappa = microwave_vegetation_extinction(path.veg);
        MicrowaveRow emitted;
        for (int32_t p = 0; p < 4; ++p) emitted.v[p] = 0.0f;
        for (int32_t p = 0; p < 2; ++p)
            emitted.v[p] = (1.0f - path.veg.albedo) * path.veg.kelvin * (1.0f - VORN_EXP(-kappa.v[p] * s));
        microwave_mueller_add(path.total, path.w, emitted);
        // Scattering at a distance drawn from the mean of the H and V
        // extinctions; what each component keeps is corrected by the
        // ratio of its own transmission (and scattering) to that draw's.
        const float kbar = 0.5f * (path.veg.kappa_h + path.veg.kappa_v);
        if (path.veg.albedo > 0.0f && kbar > 0.0f) {
            const float free_path = -VORN_LOG(1.0f - microwave_random(rng)) / kbar;
            if (free_path < s) {
                scatter = true;
                for (int32_t p = 0; p < 4; ++p)
                    rows.v[p] = path.veg.albedo * kappa.v[p] / kbar * VORN_EXP(-(kappa.v[p] - kbar) * free_path);
                point = path.start + path.d * free_path;
            } else {
                MicrowaveRow pass;
                for (int32_t p = 0; p < 4; ++p) pass.v[p] = VORN_EXP(-(kappa.v[p] - kbar) * s);
                path.w = microwave_mueller_scaled(path.w, pass);
            }
        } else {
            MicrowaveRow pass;
            for (int32_t p = 0; p < 4; ++p) pass.v[p] = VORN_EXP(-kappa.v[p] * s);
            path.w = microwave_mueller_scaled(path.w, pass);
        }
    }
    if (!scatter) {
        if (!met) {
            MicrowaveRow sky;
            sky.v[0] =
                microwave_sky_brightness(microwave_path_background(), air_temperature, atmosphere_tau, path.d.z);
            sky.v[1] = sky.v[0];
            sky.v[2] = 0.0f;
            sky.v[3] = 0.0f;
            microwave_mueller_add(path.total, path.w, sky);
            return false;
        }
        const float c = dot3(path.d, hit.normal);
        if (microwave_cross_hull(hit, path.d, c, path.inside, path.veg, path.o, path.start)) {
            ++path.crossings;
            return true;
        }
        MicrowaveRow surface;
        const int32_t kind = microwave_path_emission(hit, c, surface);
        if (kind == kMicrowaveSurfaceUnmodelled) return false;
        if (kind == kMicrowaveSurfaceBlack) {
            surface.v[0] = air_temperature;
            surface.v[1] = air_temperature;
            surface.v[2] = 0.0f;
            surface.v[3] = 0.0f;
        }
        // The surface's own frame: h across the plane of incidence (at
        // normal incidence any frame; the path's is kept).
        Vec3 hs = cross3(path.d, hit.normal);
        if (length_squared3(hs) > 1e-12f) {
            hs = normalize3(hs);
            if (dot3(hs, path.h) < 0.0f) hs = hs * -1.0f;
            path.w = microwave_mueller_product(path.w, microwave_frame_rotation(hs, path.h, path.d));
            path.h = hs;
        }
        facing = c < 0.0f ? hit.normal : hit.normal * -1.0f;
        // A surface with a table of diffuse scattering emits what it
        // neither reflects nor scatters, and a path goes on either way
        // (each drawn with probability 1/2, weighted 2).
        const bool diffuse = kind == kMicrowaveSurfaceResponds && microwave_path_surface_table(hit, table);
        if (diffuse) {
            frame = microwave_surface_frame(facing);
            const MicrowaveRow albedo = microwave_surface_albedo(table, -dot3(path.d, facing));
            for (int32_t p = 0; p < 2; ++p) surface.v[p] = surface.v[p] - table.kelvin * albedo.v[p];
        }
        MicrowaveRow emitted;
        emitted.v[0] = surface.v[0];
        emitted.v[1] = surface.v[1];
        emitted.v[2] = 0.0f;
        emitted.v[3] = 0.0f;
        microwave_mueller_add(path.total, path.w, emitted);
        if (diffuse && microwave_random(rng) >= 0.5f) {
            scatter = true;
            for (int32_t p = 0; p < 4; ++p) rows.v[p] = 2.0f;
            point = hit.position;
        } else {
            if (diffuse) {
                for (int32_t e = 0; e < 16; ++e) path.w.m[e] = path.w.m[e] * 2.0f;
            }
            // Specular reflection: the surface's own matrix, else its two
            // reflectivities and the coherent terms with their geometric mean.
            MicrowaveMueller full;
            if (kind == kMicrowaveSurfaceResponds && microwave_path_reflection(hit, c, full)) {
                path.w = microwave_mueller_product(path.w, full);
            } else {
                MicrowaveRow reflect;
                reflect.v[0] = surface.v[2];
                reflect.v[1] = surface.v[3];
                reflect.v[2] = VORN_SQRT(VORN_FMAX(surface.v[2] * surface.v[3], 0.0f));
                reflect.v[3] = reflect.v[2];
                path.w = microwave_mueller_scaled(path.w, reflect);
            }
            ++path.depth;
            // Nothing beyond can add to the path any more (exact, and it
            // ends paths trapped between surfaces long before a large max_depth).
            if (microwave_mueller_largest(path.w) == 0.0f) return false;
            path.d = microwave_mirror(path.d, facing);
            path.o = offset_ray_origin(hit.position, facing, path.d);
            path.start = hit.position;
        }
    }
    if (scatter) {
        // The table in its frame (a surface's: about its facing normal).
        const Vec3 dl = microwave_to_local(frame, path.d);
        path.w = microwave_mueller_product(
            path.w, microwave_frame_rotation(microwave_to_world(frame, microwave_vertical_h(dl)), path.h, path.d));
        MicrowaveMueller m;
        const Vec3 next = microwave_scatter_direction(table, dl, rng, m);
        ++path.depth;
        // Light from below a surface does not reach it.
        const bool off_surface = length_squared3(facing) > 0.0f;
        if (off_surface && !(next.z > 0.0f)) return false;
        // rows scale the scattered light's components.
        for (int32_t e = 0; e < 16; ++e) m.m[e] = m.m[e] * rows.v[e / 4];
        path.w = microwave_mueller_product(path.w, m);
        path.d = microwave_to_world(frame, next);
        path.h = microwave_to_world(frame, microwave_vertical_h(next));
        path.o = off_surface ? offset_ray_origin(point, facing, path.d) : point;
        path.start = point;
        // Russian roulette once the path carries little.
        const float most = microwave_mueller_largest(path.w);
        if (most < 0.5f) {
            if (microwave_random(rng) >= most * 2.0f) return false;
            for (int32_t e = 0; e < 16; ++e) path.w.m[e] = path.w.m[e] / (most * 2.0f);
        }
    }
    return true;
}

// The Stokes vector [T_H, T_V, U, V] (K) seen along a ray from the sensor,
// in the frame of h0 (across d). The path meets up to max_depth vertices
// (surfaces and scattering events): soil and trunk surfaces add their
// emission through the path's matrix so far and reflect specularly, in the
// plane of incidence's frame; a surface without a medium is a black body at
// the air temperature; inside a vegetation hull the ray is attenuated by the
// medium's extinction, gathers its emission (1 - albedo of the extinction,
// at its temperature) integrated exactly along each segment, and scatters at
// a distance drawn from the extinction (the path's matrix corrected so the
// estimate stays unbiased); a ray that leaves the scene sees the background
// through an atmosphere of nadir optical depth atmosphere_tau at
// air_temperature. Paths whose matrix falls below 1 go on by Russian
// roulette, unbiased.
VORN_FN MicrowaveRow microwave_passive_path(Vec3 o, Vec3 d, Vec3 h0, int32_t max_depth, float air_temperature,
                                           float atmosphere_tau, VORN_INOUT(MicrowaveRng) rng) {
    MicrowavePassiveState path = microwave_passive_start(o, d, h0);
    VORN_DONT_UNROLL while (microwave_passive_going(path, max_depth)) {
        MicrowavePathHit hit;
        const bool met = microwave_path_trace(path.o, path.d, hit);
        if (!microwave_passive_step(path, met, hit, air_temperature, atmosphere_tau, rng)) break;
    }
    return path.total;
}

// A backscatter path between its steps. The path runs down the ray and, off
// a soil that reflects specularly, on along the mirror ray: one line
// through the media, which the wave follows out and back. `sigma` is
// [sigma HH, HV, VH, VV] gathered so far (first index received, second
// sent): the first-order backscatter of the media back along the path (the
// volume term, and on the mirror ray the ground-volume-ground term) and a
// surface's own backscatter; `forward` holds the first-order terms that
// scatter out along the path's continuation (volume-ground on the ray,
// ground-volume on the mirror ray), carried to the current point; `t` the
// transmissivities H, V from the sensor to the current point (the ground's
// reflectivity included); mu0 the cosine of the ray to the vertical; the ray
// (o from the segment's start, offset off its face), the medium it is in,
// the faces it has crossed, and whether it is on the mirror ray.
struct MicrowaveBackscatterState {
    MicrowaveRow sigma;
    MicrowaveRow forward;
    float t[2];
    float mu0;
    Vec3 o;
    Vec3 d;
    Vec3 start;
    int32_t inside;
    MicrowaveVegetation veg;
    int32_t crossings;
    bool mirrored;
};

VORN_FN MicrowaveBackscatterState microwave_backscatter_start(Vec3 o, Vec3 d) {
    MicrowaveBackscatterState state;
    for (int32_t k = 0; k < 4; ++k) {
        state.sigma.v[k] = 0.0f;
        state.forward.v[k] = 0.0f;
    }
    state.t[0] = 1.0f;
    state.t[1] = 1.0f;
    state.mu0 = VORN_FABS(d.z);
    state.o = o;
    state.d = d;
    state.start = o;
    state.inside = -1;
    state.veg = microwave_no_vegetation();
    state.crossings = 0;
    state.mirrored = false;
    return state;
}

// The integral over a segment of length s of exp(-ka u - kb (s - u)) du,
// from the segment's transmissivities ta = exp(-ka s) and tb = exp(-kb s).
VORN_FN float microwave_two_way_integral(float ka, float kb, float ta, float tb, float s) {
    const float gap = kb - ka;
    if (VORN_FABS(gap) * s < 1e-4f) return s * VORN_SQRT(ta * tb);
    return (ta - tb) / gap;
}

// The first-order backscatter of a segment of length s through a
// vegetation medium, entered with the path's transmissivities. The medium
// scatters with one coefficient for every polarisation, albedo times the
// mean of its H and V extinctions (the one the passive path draws its
// scattering distance from), so the terms are reciprocal: the sent
// polarisation b is attenuated on the way in, the received a on the way
// out. Back along the path: P at the backscatter direction of the segment;
// on along it: P from the segment's direction into its mirror image in the
// vertical (the medium's frame is vertical: the ground is taken as level).
VORN_FN void microwave_backscatter_segment(VORN_INOUT(MicrowaveBackscatterState) state, float s) {
    const MicrowaveVegetation veg = state.veg;
    const Vec3 d = state.d;
    const int32_t back = microwave_phase_cell(veg, d.z, -d.z, 0.5f * kMicrowaveTwoPiPath);
    const int32_t on = microwave_phase_cell(veg, d.z, d.z, 0.5f * kMicrowaveTwoPiPath);
    const float scattering = veg.albedo * 0.5f * (veg.kappa_h + veg.kappa_v);
    float kappa[2], through[2];
    kappa[0] = veg.kappa_h;
    kappa[1] = veg.kappa_v;
    for (int32_t p = 0; p < 2; ++p) through[p] = VORN_EXP(-kappa[p] * s);
    VORN_DONT_UNROLL for (int32_t k = 0; k < 4; ++k) {
        const int32_t a = k / 2, b = k % 2;
        const float both = kappa[a] + kappa[b];
        const float there_and_back = both > 0.0f ? (1.0f - through[a] * through[b]) / both : s;
        const float source = state.mu0 * scattering * state.t[b];
        state.sigma.v[k] = state.sigma.v[k] + source * microwave_phase_value(veg, back, 4 * a + b) * state.t[a] *
                                                  there_and_back;
        state.forward.v[k] = state.forward.v[k] * through[a] +
                             source * microwave_phase_value(veg, on, 4 * a + b) *
                                 microwave_two_way_integral(kappa[b], kappa[a], through[b], through[a], s);
    }
    for (int32_t p = 0; p < 2; ++p) state.t[p] = state.t[p] * through[p];
}

// One step of a backscatter path, on what its ray met (met, hit): the
// segment through the medium it is in, then the face it crosses or the
// surface it ends on. On the mirror ray a surface ends the path, and what
// leaves the scene carries the forward terms back to the sensor.
VORN_FN int32_t microwave_backscatter_step(VORN_INOUT(MicrowaveBackscatterState) state, bool met,
                                           VORN_IN(MicrowavePathHit) hit, VORN_OUT(float) c) {
    c = 0.0f;
    if (state.inside >= 0) {
        microwave_backscatter_segment(
            state, met ? VORN_SQRT(length_squared3(hit.position - state.start)) : kMicrowaveRayTfar);
    }
    if (!met) {
        if (state.mirrored) {
            for (int32_t k = 0; k < 4; ++k) state.sigma.v[k] = state.sigma.v[k] + state.forward.v[k];
        }
        return kMicrowaveBackscatterEnd;
    }
    c = dot3(state.d, hit.normal);
    if (microwave_cross_hull(hit, state.d, c, state.inside, state.veg, state.o, state.start)) {
        ++state.crossings;
        return kMicrowaveBackscatterOn;
    }
    return state.mirrored ? kMicrowaveBackscatterEnd : kMicrowaveBackscatterSurface;
}

// The backscatter of the surface a path ends on, seen through the media on
// its way two ways.
VORN_FN void microwave_backscatter_add(VORN_INOUT(MicrowaveBackscatterState) state, VORN_IN(MicrowaveRow) surface) {
    for (int32_t k = 0; k < 4; ++k)
        state.sigma.v[k] = state.sigma.v[k] + surface.v[k] * state.t[k / 2] * state.t[k % 2];
}

// Off a soil of coherent reflectivity [H, V] (gamma.v[0], gamma.v[1]) met
// at hit (c the cosine of the ray to its normal) the path goes on along the
// mirror ray, its transmissivities and the forward terms (by their received
// polarisation) reflected.
VORN_FN void microwave_backscatter_mirror(VORN_INOUT(MicrowaveBackscatterState) state, VORN_IN(MicrowavePathHit) hit,
                                          float c, VORN_IN(MicrowaveRow) gamma) {
    for (int32_t k = 0; k < 4; ++k) state.forward.v[k] = state.forward.v[k] * gamma.v[k / 2];
    for (int32_t k = 0; k < 2; ++k) state.t[k] = state.t[k] * gamma.v[k];
    const Vec3 facing = c < 0.0f ? hit.normal : hit.normal * -1.0f;
    state.d = microwave_mirror(state.d, facing);
    state.o = offset_ray_origin(hit.position, facing, state.d);
    state.start = hit.position;
    state.mirrored = true;
}

// The monostatic backscatter [sigma HH, HV, VH, VV] along a ray, first
// order: the first soil or trunk surface's own backscatter, and the
// first-order backscatter of every vegetation medium the ray crosses
// (microwave_backscatter_segment), the surface's seen through the media two
// ways. From max_depth 2, off a soil whose coherent reflectivity the hook
// gives, the path follows the mirror ray: the ground-volume,
// volume-ground and ground-volume-ground terms of the media on both. 0 on
// a miss, on a surface without an active response, and when max_depth
// allows no surface.
VORN_FN MicrowaveRow microwave_backscatter_path(Vec3 o, Vec3 d, int32_t max_depth) {
    MicrowaveBackscatterState state = microwave_backscatter_start(o, d);
    if (max_depth < 1) return state.sigma;
    VORN_DONT_UNROLL while (state.crossings < kMicrowaveMaxCrossings) {
        MicrowavePathHit hit;
        const bool met = microwave_path_trace(state.o, state.d, hit);
        float c = 0.0f;
        const int32_t next = microwave_backscatter_step(state, met, hit, c);
        if (next == kMicrowaveBackscatterOn) continue;
        if (next == kMicrowaveBackscatterSurface) {
            MicrowaveRow surface;
            if (microwave_path_backscatter(hit, c, surface)) microwave_backscatter_add(state, surface);
            MicrowaveRow gamma;
            if (max_depth >= 2 && microwave_path_coherent_reflectivity(hit, c, gamma)) {
                microwave_backscatter_mirror(state, hit, c, gamma);
                continue;
            }
        }
        break;
    }
    return state.sigma;
}

#endif
