// The steps of one LiDAR beam sample through surfaces and optical media, in
// the common subset of C++ and GLSL: the trace of the sample (its surface hit
// and, per range bin, the media it crossed), the echoes it leaves in the
// pulse's raw waveform, and the first-hit return of direct mode. No random
// numbers: every pulse is a fixed function of the scene and its beam samples.
// The CPU module and the CUDA programs run this text inside
// core/transport/lidar_trace.h, the Vulkan shaders inside
// time_resolved_active_body.glsl.
//
// The includer defines first, besides `Hit` (t, position, normal, material,
// back_face), kLidarBoundaryStep and kMaxLidarBeamSteps, these hooks:
// - the run's range axis: lidar_min_range(), lidar_max_range(),
//   lidar_range_resolution(), lidar_num_bins(), lidar_num_wavelengths();
// - bool closest_surface(Vec3 o, Vec3 d, float t_near, out Hit h): the
//   closest surface along o + t d, t from t_near to the LiDAR ray's far end,
//   an opaque surface lying on a medium boundary met in place of the
//   boundary; false on a miss;
// - int32_t medium_of_material(int32_t material): -1 for no medium;
// - the periodic tile of a repetitive scene (repetitions 0 when the scene
//   does not repeat): media_repetitions(), media_cell_x(), media_cell_y(),
//   media_top_z(), and PeriodicWall wall_ahead(Vec3 o, Vec3 d, int crossings),
//   the nearest wall ahead while crossings are left;
// - float surface_response(Hit h, int32_t band, float cosine): the backscatter
//   factor (lidar_closure_response) of the closure met at h, 0 for a material
//   that is unknown or no built-in surface;
// - the pulse's raw waveform: add_waveform(bin, band, v);
// and where VORN_LIDAR_MEDIA is defined, the walk through media:
// - bool lidar_any_media(): false traces the run as if without media;
// - uint32_t containing_media(Vec3 point, Vec3 d, float t_near,
//   out ActiveMediumList list) and bool cross_medium_boundaries(inout
//   ActiveMediumList list, Hit h, int32_t boundary, Vec3 d) of the tracer;
// - the medium records: float medium_extinction(medium, dz) (0 for an
//   unknown medium), and of a known one is_homogeneous(medium),
//   medium_leaf_material(medium) (-1 when that material is unknown),
//   medium_leaf_angle_type(medium) and medium_leaf_area_density(medium);
// - float leaf_reflectance(int32_t material, bool back_face, int32_t band);
// - the sample's per-bin scratch: bin_extinction(bin),
//   add_bin_extinction(bin, v), bin_backscatter(bin, band),
//   add_bin_backscatter(bin, band, v), clear_bin(bin) (both back to zero),
//   and the span of bins touched, bins_first(), bins_end() and
//   set_bins_span(first, end).
//
// The scratch, per range bin of one beam sample, zero on entry: the echo
// extinction is the echo optical depth of the media inside the bin per metre
// of range (the bin's depth over its width), where an echo's depth counts out
// and back: leaves once, since the return retraces the gaps it went out
// through; a homogeneous medium (fog, water) twice. Each medium adds in
// proportion to the part of the bin it fills, so the depth summed up to a bin
// edge is exact wherever the medium boundaries fall. The backscatter is the
// volume backscatter coefficient per wavelength, averaged over the bin the
// same way. [bins_first(), bins_end()) bounds the bins a trace touched.
//
// In a repetitive scene a pulse goes on through the tile's walls as every
// periodic walk does: it enters the tile where it reaches the canopy, meets
// what lies beyond a wall in the next tile, where the scene's wrapped copies
// place it, and its range runs on across the walls, so returns lie where the
// endless canopy puts them.
#ifndef VORN_TRANSPORT_SUBSET_LIDAR_STEPS_GLSL
#define VORN_TRANSPORT_SUBSET_LIDAR_STEPS_GLSL

// Where a LiDAR ray is on its way: `p`, where its next query starts, at path
// length `range`; `line`, the start of the straight stretch it is on (its
// origin, the point where it entered the tile or where it came through a
// wall), at path length `line_range`; the walls crossed; and whether that
// stretch lies off the ray's own line (moved by whole tiles). Where the ray
// entered the tile or came through a wall, `wall` is that point (at path
// length `wall_range`) and `blind` the length past it that the query from p
// does not see (the step past the wall and the query's near limit), 0 once
// the stretch's first event is found.
struct LidarRay {
    Vec3 p;
    float range;
    Vec3 line;
    float line_range;
    int32_t crossings;
    bool moved;
    Vec3 wall;
    float wall_range;
    float blind;
};

// The ray from o along unit d, moved into the tile of a repetitive scene.
VORN_FN LidarRay lidar_ray_start(Vec3 o, Vec3 d) {
    LidarRay r;
    r.p = o;
    r.range = 0.0f;
    r.crossings = 0;
    r.moved = false;
    r.blind = 0.0f;
    if (media_repetitions() > 0 && media_cell_x() > 0.0f && media_cell_y() > 0.0f) {
        float along;
        // On the pulse's line: a sideways nudge would move its returns.
        const Vec3 entry = periodic_entry_along(o, d, media_top_z(), media_cell_x(), media_cell_y(), 0.0f, along);
        r.moved = entry.x != o.x || entry.y != o.y || entry.z != o.z;
        if (r.moved) {
            r.p = entry;
            r.range = along;
            r.blind = kLidarRayTnear;
        }
    }
    r.line = r.p;
    r.line_range = r.range;
    r.wall = r.p;
    r.wall_range = r.range;
    return r;
}

// The next event of the ray from r.p: the closest surface `h` (an opaque
// surface lying on a medium boundary met in its place), or the tile's wall
// (`at_wall`), which comes first when it is nearer (a boundary just beyond it
// is the wall itself). False when neither lies ahead; `length` the distance
// to the event.
//
// First from the wall or tile entry the stretch began at, with no near
// limit: an opaque surface within the blind length past it (a ground just
// beyond a wall, a plate standing just past it in a medium) is met there,
// and the stretch then starts on the wall; medium boundaries that close are
// the wall itself and are passed over, as the query from p does (queried
// past, at most kWallBoundaryPasses of them). Then, when nothing is met there, from just before
// the same point of the tile the ray comes from: a surface on the seam
// itself (a ground hit on the wall) lies on an edge of either tile, and
// rounding may put it a float step into the tile the ray leaves, or miss
// both edges: that query starts a hundredth of a millimetre inside the tile.
VORN_FN bool next_lidar_event(VORN_INOUT(LidarRay) r, Vec3 d, VORN_OUT(Hit) h, VORN_OUT(PeriodicWall) wall,
                              VORN_OUT(bool) at_wall, VORN_OUT(float) length) {
    bool met = false;
    bool seam = false;
    // The first query's near limit, past the medium boundaries it has met
    // within the blind length (a hull face on the wall lies before a surface
    // just past it).
    float near = 0.0f;
    int32_t skips = 0;
    // One call site of the query: the shader compiler inlines each one.
    for (int32_t pass = 0; pass < 3; ++pass) {
        const bool blind = r.blind > 0.0f && pass < 2;
        Vec3 from = r.p;
        if (blind && pass == 1) {
            const Vec3 behind = periodic_point_behind_wall(r.wall, d, media_cell_x(), media_cell_y());
            if (behind.x == r.wall.x && behind.y == r.wall.y) continue;
            // A little into that tile, off the seam both tiles' edges share
            // (a ray through it may miss either edge by a rounding).
            const float inset = 0.1f * kLidarRayTnear;
            const Vec3 aside = VORN_VEC3(behind.x == r.wall.x ? 0.0f : (d.x > 0.0f ? -inset : inset),
                                         behind.y == r.wall.y ? 0.0f : (d.y > 0.0f ? -inset : inset), 0.0f);
            VORN_PRECISE const Vec3 back = behind + aside - d * kLidarRayTnear;
            from = back;
        } else if (blind) {
            from = r.wall;
        }
        met = closest_surface(from, d, blind ? (pass == 0 ? near : 0.0f) : kLidarRayTnear, h);
        if (!blind) break;
        const float reach = pass == 0 ? r.blind : 2.0f * kLidarRayTnear;
        if (met && h.t < reach && medium_of_material(h.material) < 0) {
            seam = pass == 1;
            r.p = from;
            r.range = seam ? r.wall_range - kLidarRayTnear : r.wall_range;
            r.line = r.p;
            r.line_range = r.range;
            break;
        }
        if (pass == 0 && met && h.t < reach && skips < kWallBoundaryPasses) {
            ++skips;
            near = wall_query_near_past(h.t);
            pass = -1;
        }
    }
    r.blind = 0.0f;
    if (seam) {
        wall.distance = kNoWallDistance;
        wall.axis = -1;
    } else {
        wall = wall_ahead(r.p, d, r.crossings);
    }
    at_wall = periodic_wall_first(wall, true, met, h.t, met && medium_of_material(h.material) >= 0);
    length = at_wall ? wall.distance : met ? h.t : 0.0f;
    return at_wall || met;
}

// Through the wall next_lidar_event found ahead: onto the opposite wall and
// a step on, where a new straight stretch starts. Its first query starts a
// hair before the wall (periodic_wall_start), so that it meets a surface on
// the wall itself (a plate standing on it) that a query from the wall may
// pass by a rounding.
VORN_FN void cross_lidar_wall(VORN_INOUT(LidarRay) r, Vec3 d, PeriodicWall wall) {
    VORN_PRECISE const Vec3 on_wall = wrap_at_periodic_wall(r.p, d, wall, media_cell_x(), media_cell_y());
    VORN_PRECISE const Vec3 p = on_wall + d * kLidarBoundaryStep;
    const float hair = periodic_wall_hair(media_cell_x(), media_cell_y());
    VORN_PRECISE const Vec3 start = on_wall - d * hair;
    r.wall = start;
    r.wall_range = r.range + wall.distance - hair;
    r.blind = kLidarBoundaryStep + kLidarRayTnear + hair;
    r.p = p;
    r.range = r.range + wall.distance + kLidarBoundaryStep;
    r.line = r.p;
    r.line_range = r.range;
    r.crossings = r.crossings + 1;
    r.moved = true;
}

// The path length from the ray's origin to a point of its current stretch.
VORN_FN float lidar_range_to(VORN_IN(LidarRay) r, Vec3 at) {
    return r.line_range + lidar_distance(r.line, at);
}

#ifdef VORN_LIDAR_MEDIA
// Adds the active media over path lengths [a, b) (clipped to the range
// window) to the bins, each bin by the share of it that [a, b) covers.
VORN_FN void accumulate_lidar_media(VORN_IN(ActiveMediumList) regions, Vec3 d, float a, float b) {
    a = VORN_FMAX(a, lidar_min_range());
    b = VORN_FMIN(b, lidar_max_range());
    if (!(a < b) || regions.count == 0) return;
    const float u0 = lidar_bin_coordinate(a, lidar_min_range(), lidar_range_resolution());
    const float u1 = lidar_bin_coordinate(b, lidar_min_range(), lidar_range_resolution());
    const int32_t k0 = lidar_bin_span_first(u0, lidar_num_bins());
    const int32_t k1 = lidar_bin_span_end(u1, lidar_num_bins());
    if (k0 >= k1) return;
    for (int32_t j = 0; j < regions.count; ++j) {
        const int32_t medium = regions.medium[j];
        const float sigma = medium_extinction(medium, d.z);
        if (!(sigma > 0.0f)) continue;
        const bool homogeneous = is_homogeneous(medium);
        const float echo = homogeneous ? sigma + sigma : sigma;
        for (int32_t bin = k0; bin < k1; ++bin) add_bin_extinction(bin, echo * lidar_bin_overlap_fraction(bin, u0, u1));
        set_bins_span(k0 < bins_first() ? k0 : bins_first(), k1 > bins_end() ? k1 : bins_end());
        // A homogeneous medium holds no leaves: it only attenuates.
        const int32_t leaf = homogeneous ? -1 : medium_leaf_material(medium);
        if (leaf < 0) continue;
        const float phase = lidar_leaf_backscatter_phase(medium_leaf_angle_type(medium), VORN_FABS(d.z));
        for (int32_t i = 0; i < lidar_num_wavelengths(); ++i) {
            // One call site per hook: the shader compiler inlines each one.
            float r[2];
            for (int32_t face = 0; face < 2; ++face) r[face] = leaf_reflectance(leaf, face == 1, i);
            const float gamma = lidar_leaf_backscatter_coefficient(phase, medium_leaf_area_density(medium), r[0], r[1]);
            if (gamma == 0.0f) continue;
            for (int32_t bin = k0; bin < k1; ++bin)
                add_bin_backscatter(bin, i, gamma * lidar_bin_overlap_fraction(bin, u0, u1));
        }
    }
}
#endif

// Walks a LiDAR ray from o along unit d to the first surface that is not a
// medium boundary, through the tile's walls. With `media` (a waveform
// through the run's media) it goes from boundary to boundary, adding the
// media it is inside to the bins, the regions looked up where it starts and
// past each wall and crossed at each boundary, and stops at the end of the
// range window; without (direct mode, or a run without media) it steps past
// the boundaries, and stops at a wall beyond the range window. True when a
// surface was reached, `h` then holding it, `range` the path length to it in
// metres and `moved` whether its stretch lies off the ray's own line; false
// for nothing more ahead, the end of the window, a ninth overlapping medium
// or the step limit. `failure` holds the transport error bits of a
// containing-media query that failed, else 0. Every query of every walk is
// made from this one loop: the shader compiler inlines each call site.
VORN_FN bool lidar_walk(Vec3 o, Vec3 d, bool media, VORN_OUT(Hit) h, VORN_OUT(float) range, VORN_OUT(bool) moved,
                        VORN_OUT(uint32_t) failure) {
    failure = 0u;
    range = 0.0f;
    LidarRay r = lidar_ray_start(o, d);
    moved = r.moved;
#ifdef VORN_LIDAR_MEDIA
    ActiveMediumList regions;
    // Looked up at the top of the step where the ray starts and past each wall.
    bool stale = media;
    // The media are counted from the last boundary on, not from p, so the
    // short step past a boundary is not left out of the depth.
    float counted = r.range;
#endif
    // Walls cost no step; wall_ahead stops offering them after the scene's
    // repetitions.
    for (int32_t step = 0; step < kMaxLidarBeamSteps;) {
#ifdef VORN_LIDAR_MEDIA
        if (stale) {
            failure = containing_media(r.p, d, 0.0f, regions);
            if (failure != 0u) return false;
            stale = false;
        }
#endif
        PeriodicWall wall;
        bool at_wall;
        float length;
        if (!next_lidar_event(r, d, h, wall, at_wall, length)) return false;
        const float w = r.range + length;
#ifdef VORN_LIDAR_MEDIA
        if (media) {
            const bool beyond = w > lidar_max_range();
            accumulate_lidar_media(regions, d, counted, beyond ? lidar_max_range() : w);
            if (beyond) return false;
            counted = w;
        }
#endif
        if (at_wall) {
            // Nothing past the range window can echo.
            if (w > lidar_max_range()) return false;
            cross_lidar_wall(r, d, wall);
#ifdef VORN_LIDAR_MEDIA
            stale = media;
#endif
            continue;
        }
        const int32_t boundary = medium_of_material(h.material);
        if (boundary < 0) {
            range = media ? w : lidar_range_to(r, h.position);
            moved = r.moved;
            return true;
        }
#ifdef VORN_LIDAR_MEDIA
        if (media && !cross_medium_boundaries(regions, h, boundary, d)) return false;
#endif
        VORN_PRECISE const Vec3 past = h.position + d * kLidarBoundaryStep;
        r.p = past;
        r.range = w + kLidarBoundaryStep;
        ++step;
    }
    return false;
}

// What one traced beam sample of weight `weight` leaves. Waveform mode:
// its echoes in the pulse's raw waveform (num_bins x num_wavelengths), the
// surface echo, attenuated by the echo optical depth of everything the
// sample crossed (the trace stops at the surface, so its own bin holds only
// media in front of it), and the volume echoes of the bins the sample
// crossed, each attenuated by the depth to the middle of the media in its
// bin; false. Direct mode: true for a surface in the range window, with the
// return's `intensity` in band 0. The surface's response is resolved at one
// place for both modes: the shader compiler inlines each call site.
VORN_FN bool add_lidar_beam_echoes(bool direct, bool hit, VORN_IN(Hit) h, float range, Vec3 d, float weight,
                                   float pulse_energy, float sensor_area, VORN_OUT(float) intensity) {
    const float res = lidar_range_resolution();
    int32_t n = -1;
    int32_t bands = 0;
    float cosine = 0.0f;
    float transmittance = 1.0f;
    if (hit) {
        cosine = VORN_FABS(dot3(d, h.normal));
        if (direct) {
            if (range >= lidar_min_range() && range <= lidar_max_range()) bands = 1;
        } else {
            n = lidar_range_bin(range, lidar_min_range(), lidar_max_range(), res, lidar_num_bins());
            if (n >= 0 && cosine >= kLidarGrazingCosine) {
                bands = lidar_num_wavelengths();
#ifdef VORN_LIDAR_MEDIA
                if (lidar_any_media()) {
                    // Bins outside [first, end) hold zero and would add nothing.
                    float tau = 0.0f;
                    const int32_t last = n < bins_end() ? n + 1 : bins_end();
                    for (int32_t j = bins_first(); j < last; ++j) tau += res * bin_extinction(j);
                    transmittance = VORN_EXP(-VORN_FMAX(0.0f, tau));
                }
#endif
            }
        }
    }
    for (int32_t i = 0; i < bands; ++i) {
        const float q = surface_response(h, i, cosine);
        if (direct) {
            intensity = lidar_first_return_intensity(q, pulse_energy, sensor_area, range);
        } else {
            const float value = lidar_surface_echo(sensor_area, range, weight, pulse_energy, q, transmittance);
            if (value > 0.0f) add_waveform(n, i, value);
        }
    }
    if (direct) return bands > 0;
#ifdef VORN_LIDAR_MEDIA
    if (!lidar_any_media()) return false;
    float tau = 0.0f;
    for (int32_t bin = bins_first(); bin < bins_end(); ++bin) {
        const float e = bin_extinction(bin);
        if (e > 0.0f) {
            const float t = VORN_EXP(-(tau + 0.5f * e * res));
            const float factor = lidar_volume_echo_factor(t, weight, pulse_energy, sensor_area, res,
                                                          lidar_bin_centre_range(bin, lidar_min_range(), res));
            if (factor > 0.0f) {
                for (int32_t i = 0; i < lidar_num_wavelengths(); ++i) {
                    const float v = factor * bin_backscatter(bin, i);
                    if (v > 0.0f) add_waveform(bin, i, v);
                }
            }
        }
        tau += e * res;
    }
#endif
    return false;
}

#ifdef VORN_LIDAR_MEDIA
// Sets the bins a trace touched back to zero.
VORN_FN void clear_lidar_beam_bins() {
    for (int32_t bin = bins_first(); bin < bins_end(); ++bin) clear_bin(bin);
    set_bins_span(lidar_num_bins(), 0);
}
#endif

// One trace of a pulse from o along unit d, either mode (one call site of
// the walk for both: the shader compiler inlines each). Direct mode: the
// pulse's first surface along its axis, media ignored (their boundaries are
// passed through and they do not attenuate), band 0 only; every surface in
// the range window gives a return, also of intensity 0: `returned`, with
// its position, intensity and range. A return met through the walls of a
// repetitive scene lies where the endless canopy puts it, on the pulse's own
// line, as the waveform mode's returns do. Waveform mode: a beam sample of
// weight `weight`, traced, its echoes added to the raw waveform, the bins
// cleared. The transport error bits when the sample could not be traced
// (nothing is added then), else 0.
VORN_FN uint32_t trace_lidar_beam(bool direct, Vec3 o, Vec3 d, float weight, float pulse_energy, float sensor_area,
                                  VORN_OUT(bool) returned, VORN_OUT(Vec3) position, VORN_OUT(float) intensity,
                                  VORN_OUT(float) range) {
    returned = false;
#ifdef VORN_LIDAR_MEDIA
    const bool media = !direct && lidar_any_media();
#else
    const bool media = false;
#endif
    Hit h;
    bool moved;
    uint32_t failure;
    const bool met = lidar_walk(o, d, media, h, range, moved, failure);
    // A direct trace never fails.
    if (failure == 0u)
        returned = add_lidar_beam_echoes(direct, met, h, range, d, weight, pulse_energy, sensor_area, intensity);
    if (direct) {
        if (returned) {
            VORN_PRECISE const Vec3 along = o + d * range;
            position = moved ? along : h.position;
        }
        return 0u;
    }
#ifdef VORN_LIDAR_MEDIA
    clear_lidar_beam_bins();
#endif
    return failure;
}

// One beam sample of a waveform-mode pulse from o along unit d: traced, its
// echoes added to the raw waveform, the bins cleared. The transport error
// bits when it could not be traced (nothing is added then), else 0.
VORN_FN uint32_t trace_lidar_beam_echoes(Vec3 o, Vec3 d, float weight, float pulse_energy, float sensor_area) {
    bool returned;
    Vec3 position;
    float intensity, range;
    return trace_lidar_beam(false, o, d, weight, pulse_energy, sensor_area, returned, position, intensity, range);
}

// Direct mode: the first return of a pulse from o along unit d (see
// trace_lidar_beam): true, with its position, intensity and range.
VORN_FN bool lidar_first_return(Vec3 o, Vec3 d, float pulse_energy, float sensor_area, VORN_OUT(Vec3) position,
                                VORN_OUT(float) intensity, VORN_OUT(float) range) {
    bool returned;
    trace_lidar_beam(true, o, d, 1.0f, pulse_energy, sensor_area, returned, position, intensity, range);
    return returned;
}

#endif
