// The radiation field's steps, in the common subset of C++ and GLSL: the
// path estimator of one ray (radiance per band arriving against it: sky
// light on escape and single-scattered sun at every surface, weighted by the
// path throughput, through multiple scattering between surfaces and the
// periodic cell's walls) and one sample of an element's faces (its sky and
// scattered paths, then the sun beam it faces). The estimator walks the
// face's own sun beam, from the path's origin, and each surface's in its own
// loop, so that a shader compiled from the text holds one copy of each ray
// query and of the containing-media query (its driver compiles a whole
// traversal at each). With VORN_RADIATION_FIELD_MEDIA (always in C++) the
// paths and the sun beams pass through the scene's optical media, attenuated
// by each region's directional extinction. The band loops stay rolled
// (VORN_DONT_UNROLL): a shader's per-band arrays are sized for the largest
// band count, and unrolled to it they multiply the code its driver compiles.
//
// An RPV or water face has no reflectance of its own: light arriving from a
// direction w is reflected by its directional-hemispherical reflectance R(w)
// (subset/directional_reflectance.glsl) and transmits nothing, so the face
// absorbs 1 - R(w) of it (the light the water model sends into its column
// stays in the water element). Its share of the sun at a path's surface is
// the BSDF's for the sun and the path's directions, and the path goes on in
// a direction drawn from the model's sampler, weighted by f cos / pdf.
// Needs subset/radiation_field_records.glsl, subset/periodic_cell.glsl,
// subset/pcg32.glsl, subset/element_sampling.glsl and
// subset/directional_reflectance.glsl (and with the media
// subset/optical_depth_records.glsl), and these of the includer (in C++ members of
// the class the text is included in):
//   int32_t field_bands(); int32_t field_samples(); int32_t field_max_depth(); bool field_two_sided();
//   Vec3 field_sun(); bool field_has_sun(); float field_sun_irradiance(int32_t b);
//   float field_sky(Vec3 d, int32_t b): the sky radiance arriving along -d in band b;
//   bool field_sun_occluded(Vec3 origin): a surface lies in the sun's direction;
//   Hit field_closest(Vec3 x, Vec3 d, float t_near, out bool found): the closest surface
//     from t_near on (kRadiationFieldTnear but from a cell wall), past the boundaries lying
//     on it; int32_t medium_of_material(int32_t material) (-1: none);
//   PeriodicWall wall_ahead(Vec3 o, Vec3 d, int crossings); float media_cell_x(), media_cell_y();
//   Vec3 point_in_tile(Vec3 p): where p lies in the periodic tile (p itself in a scene
//     that does not repeat);
//   bool field_element(int32_t p, out FieldElement e): element p, false when there is none;
//   Vec3 field_element_normal(FieldElement e); Vec3 field_element_point(FieldElement e, float u1, float u2);
//   FieldQuery field_element_query(FieldElement e, int32_t u, Vec3 point, float u1, float u2, bool back);
//   FieldQuery field_hit_query(Hit hit, FieldElement e, int32_t p, bool back);
//   bool field_directional(FieldElement e): the element is an RPV or water surface;
//   void field_face(FieldElement e, int32_t p, inout FieldQuery q, int32_t b, Vec3 n, bool directional,
//     out FaceOptics op, out DirectionalFace face): band b of the face, with `directional`
//     its model and parameters into face (the wind in the frame about the face normal n),
//     else its optics into op;
//   void field_sample_partition(FieldElement e, FieldQuery front): the element's
//     absorption partition per band, for the sums;
//   void add_sample_absorbed(bool back, int32_t b, float radiance, float weight, float absorptance,
//                            bool partitioned);
//   void add_sample_direct(bool back, int32_t b, float irradiance, float weight, float cosine,
//                          float absorptance, float transmittance, bool partitioned);
//   void add_sample_sunlit(float transmittance, float weight);
//   the per-band arrays L (radiance) and Q (throughput); the records Hit (t,
//   position, material, global_primitive), FieldElement and FieldQuery, and
//   the constants kInvPi and kElementRayOffset;
//   with the media: bool field_media(); bool media_any_homogeneous(); bool is_homogeneous(int32_t medium);
//   bool refresh_active_media(Vec3 x, Vec3 d, float t_near, out ActiveMediumList regions,
//     inout uint32_t failure): false, with the failure bits set, when the lookup fails;
//   float region_extinction(int32_t medium, Vec3 d);
//   bool cross_medium_boundaries(inout ActiveMediumList, Hit, int32_t boundary, Vec3 d), which
//     steps kRadiationFieldStep past the boundary; the constants kClosestHitTnear,
//     kNoHitDistance and kBoundaryTraversalLimit.
#ifndef VORN_SUBSET_RADIATION_FIELD_GLSL
#define VORN_SUBSET_RADIATION_FIELD_GLSL

// Radiance arriving at `o` against direction d, per band into L (Q is the
// path throughput): sky light on escape and the sun single-scattered at
// every surface met. With `direct`, first the sun's transmittance from o
// itself, which is returned (the face's own beam; 0 otherwise).
//
// The sun beams are walked by the path's own loop, one step an iteration,
// while the path waits at its origin or at the surface it met: one place of
// the text looks the regions up, one finds the closest surface and one
// crosses medium boundaries, for the path and the beams alike (a shader
// compiled from the text holds one copy of each query). A beam's
// transmittance is 0 or 1 in a scene without media; through media it is
// exp(-optical depth) of the band-less walk of subset/optical_depth.glsl,
// step for step (the regions looked up at its start, past a cell wall and
// past a homogeneous medium's boundary, a leaf medium's boundaries crossed),
// 0 behind an opaque surface or below kRadiationFieldSunFloor. A beam that
// leaves the scene inside a medium (one open at the top) keeps the
// transmittance it has so far; walks through the repeated cells stop above
// the scene.
VORN_FN float trace_radiation_field_ray(Vec3 o, Vec3 d, bool direct, VORN_INOUT(uint64_t) rng_state,
                                        uint64_t rng_increment, VORN_INOUT(uint32_t) failure) {
    const int32_t bands = field_bands();
    VORN_DONT_UNROLL for (int32_t b = 0; b < bands; ++b) {
        L[b] = 0.0f;
        Q[b] = 1.0f;
    }
    float origin_sun = 0.0f;
    Vec3 x = o;
#ifdef VORN_RADIATION_FIELD_MEDIA
    // The regions around the walker: the path's, looked up at the top of a
    // step after the start, a cell wall or a surface, and once more after the
    // last step; a beam's, from its start.
    ActiveMediumList regions;
    regions.count = 0;
    bool regions_stale = true;
    float regions_near = 0.0f;  // t_near of the lookup (a beam's past a homogeneous boundary)
    float regions_ahead = 0.0f;  // how far along its direction from the walker (a step past a wall)
#endif
    bool from_wall = false;  // the walker has just come through a cell wall onto it
    const bool sun = field_has_sun();
    const Vec3 s = field_sun();
    int steps = 0;
    int shaded = 0;
    int wraps = 0;           // cell walls crossed since the last surface (a beam's since its start)
    bool at_origin = true;   // the first pass only takes the origin's beam
    bool beam = false;       // a sun beam is walked; the path waits
    Vec3 beam_x = o;
    int beam_steps = 0;
    float beam_tau = 0.0f;
    // The surface the path met, kept while its sun beam is walked.
    Vec3 hit_at = o;
    int32_t p = -1;
    FieldElement e;
    FieldQuery q;
    Vec3 nh = VORN_VEC3(0.0f, 0.0f, 1.0f);
    bool back = false;
    float cs = 0.0f;
    for (;;) {
        bool sun_known = false;  // the beam's transmittance tau is known
        float tau = 0.0f;
        if (beam || !at_origin) {
            const Vec3 from = beam ? beam_x : x;
            const Vec3 along = beam ? s : d;
#ifdef VORN_RADIATION_FIELD_MEDIA
            if (regions_stale) {
                if (!refresh_active_media(from + along * regions_ahead, along, beam ? regions_near : 0.0f, regions,
                                          failure)) {
                    return origin_sun;
                }
                regions_stale = false;
            }
            if (beam && beam_steps == kMaxOpticalDepthSteps) {
                // Out of steps: blocked, or a failure with a homogeneous medium.
                if (media_any_homogeneous()) {
                    failure |= kBoundaryTraversalLimit;
                    return origin_sun;
                }
                sun_known = true;
            }
#endif
            if (beam) {
                ++beam_steps;
            } else {
                if (steps == kRadiationFieldIterations) break;
                ++steps;
                if (field_max_depth() < 0) return origin_sun;
            }
            if (!sun_known) {
                // The walker steps past the boundaries it crosses; a surface
                // lying on one is met first. From a wall it goes on from the
                // wall itself (periodic_cell.glsl).
                bool has_hit;
                Hit h;
                float near = wall_query_near(from_wall, kRadiationFieldTnear);
                for (int32_t pass = 0;; ++pass) {
                    h = field_closest(from, along, near, has_hit);
                    if (!query_again_past_wall(from_wall, pass, has_hit, h.t,
                                               has_hit && medium_of_material(h.material) >= 0)) {
                        break;
                    }
                    near = wall_query_near_past(h.t);
                }
                from_wall = false;
                const int32_t boundary = has_hit ? medium_of_material(h.material) : -1;
                const PeriodicWall wall = wall_ahead(from, along, wraps);
                const bool wrap = periodic_wall_first(wall, true, has_hit, h.t, boundary >= 0);
#ifdef VORN_RADIATION_FIELD_MEDIA
                // The regions the stretch runs through.
                float sigma = 0.0f;
                VORN_DONT_UNROLL for (int j = 0; j < regions.count; ++j) {
                    sigma += region_extinction(regions.medium[j], along);
                }
                if (beam) {
                    const float length = wrap ? wall.distance : has_hit ? h.t : kNoHitDistance;
                    if (!has_hit && !wrap && sigma > 0.0f) {
                        sun_known = true;  // left the scene inside a medium: the depth so far
                    } else {
                        beam_tau += sigma * length;
                        // Escaped, or blocked by an opaque surface.
                        sun_known = !wrap && (!has_hit || boundary < 0);
                    }
                    if (sun_known && !(has_hit && boundary < 0)) {
                        const float t = VORN_EXP(-beam_tau);
                        tau = t < kRadiationFieldSunFloor ? 0.0f : t;
                    }
                }
#endif
                if (!beam) {
                    float D = has_hit ? h.t : kRadiationFieldNoHit;
                    if (wrap) D = VORN_FMIN(D, wall.distance);
#ifdef VORN_RADIATION_FIELD_MEDIA
                    // Every band alike.
                    if (regions.count > 0 && D < 1e8f) {
                        const float att = VORN_EXP(-D * sigma);
                        VORN_DONT_UNROLL for (int32_t b = 0; b < bands; ++b) Q[b] *= att;
                    }
#endif
                    if (!wrap && !has_hit) {
                        VORN_DONT_UNROLL for (int32_t b = 0; b < bands; ++b) L[b] += field_sky(d, b) * Q[b];
                        return origin_sun;
                    }
                }
                if (!sun_known && wrap) {
                    const Vec3 next = periodic_wall_start(from, along, wall, media_cell_x(), media_cell_y());
                    if (beam) {
                        beam_x = next;
                    } else {
                        x = next;
                    }
                    ++wraps;
                    from_wall = true;
#ifdef VORN_RADIATION_FIELD_MEDIA
                    regions_stale = true;
                    regions_near = 0.0f;
                    regions_ahead = kWallRegionStep;
#endif
                    continue;
                }
#ifdef VORN_RADIATION_FIELD_MEDIA
                if (!sun_known && boundary >= 0) {
                    if (beam && is_homogeneous(boundary)) {
                        // Past a homogeneous medium's boundary a beam looks its regions up afresh.
                        beam_x = h.position;
                        regions_stale = true;
                        regions_near = kClosestHitTnear;
                        regions_ahead = 0.0f;
                        continue;
                    }
                    // A ninth medium ends the path, and blocks a beam.
                    if (cross_medium_boundaries(regions, h, boundary, along)) {
                        const Vec3 next = h.position + along * kRadiationFieldStep;
                        if (beam) {
                            beam_x = next;
                        } else {
                            x = next;
                        }
                        continue;
                    }
                    if (!beam) return origin_sun;
                    sun_known = true;
                }
#endif
                if (!sun_known) {
                    if (shaded >= field_max_depth()) return origin_sun;
                    ++shaded;
                    hit_at = h.position;
                    p = h.global_primitive;
                    if (!field_element(p, e)) return origin_sun;
                    nh = field_element_normal(e);
                    back = dot3(d, nh) > 0.0f;
                    if (back) nh = -nh;
                    cs = VORN_FABS(dot3(s, nh));
                    q = field_hit_query(h, e, p, back);
                }
            }
        }
        if (!beam && !sun_known) {
            // The path stands at its origin or at the surface it just met:
            // the sun beam from there.
            if (at_origin ? direct : sun && cs > 0.0f) {
                const Vec3 sun_from = at_origin ? o : hit_at + s * kRadiationFieldStep;
#ifdef VORN_RADIATION_FIELD_MEDIA
                if (field_media()) {
                    beam = true;
                    beam_x = sun_from;
                    beam_steps = 0;
                    beam_tau = 0.0f;
                    wraps = 0;
                    regions_stale = true;
                    regions_near = 0.0f;
                    regions_ahead = 0.0f;
                    continue;
                }
#endif
                tau = field_sun_occluded(sun_from) ? 0.0f : 1.0f;
                if (failure != 0u) return origin_sun;
            }
        } else if (beam) {
            // The beam is done; the path goes on where it waited.
            beam = false;
            wraps = 0;
#ifdef VORN_RADIATION_FIELD_MEDIA
            regions_stale = true;
            regions_near = 0.0f;
            regions_ahead = 0.0f;
#endif
            if (failure != 0u) return origin_sun;
        }
        if (at_origin) {
            origin_sun = tau;
            at_origin = false;
            continue;
        }
        const bool near_side = dot3(s, nh) >= 0.0f;
        // A directional face gathers the sun by its BSDF for the path's
        // direction, per band, and its first band draws the direction the
        // path goes on in, weighted f cos / pdf in every band. A diffuse face
        // gathers the sun by its optics (pass 0), chooses reflection or
        // transmission by the bands' largest, and weights the throughput by
        // the chosen one (pass 1). Each band's face is resolved at one place
        // of the text and a directional one's BSDF evaluated at one, so that
        // a shader holds one copy of each.
        const bool directional = field_directional(e);
        Vec3 wo = d;
        Vec3 ws = s;
        if (directional) {
            wo = face_to_local(nh, -d);
            ws = face_to_local(nh, s);
        }
        const bool sun_seen = tau > 0.0f && near_side;
        Vec3 dn = d;
        Vec3 wi = wo;
        float pdf = 0.0f;
        float dq_max = 0.0f;
        float r_max = 0.0f;
        float t_max = 0.0f;
        bool reflect = true;
        float chosen = 1.0f;
        float q_max = 0.0f;
        VORN_DONT_UNROLL for (int pass = 0; pass < (directional ? 1 : 2); ++pass) {
            if (pass == 1) {
                if (r_max + t_max <= kRadiationFieldTiny) return origin_sun;
                const float reflect_p = r_max / (r_max + t_max);
                if (t_max > kRadiationFieldTiny) {
                    reflect = r_max > kRadiationFieldTiny && pcg32_next_float(rng_state, rng_increment) < reflect_p;
                }
                chosen = reflect ? reflect_p : 1.0f - reflect_p;
                if (chosen <= kRadiationFieldTiny) return origin_sun;
            }
            VORN_DONT_UNROLL for (int32_t b = 0; b < bands; ++b) {
                FaceOptics op;
                DirectionalFace face;
                field_face(e, p, q, b, nh, directional, op, face);
                if (directional) {
                    if (b == 0) {
                        const float u_phi = pcg32_next_float(rng_state, rng_increment);
                        const float u_r = pcg32_next_float(rng_state, rng_increment);
                        if (face.model == kModelRpv) {
                            // RPV's own lobe, drawn as at a diffuse surface.
                            dn = cosine_hemisphere_direction(nh, u_phi, u_r);
                            wi = face_to_local(nh, dn);
                            pdf = wi.z * kInvPi;
                        } else {
                            const float u3 = pcg32_next_float(rng_state, rng_increment);
                            pdf = directional_face_sample(face, wo, u_phi, u_r, u3, wi);
                            dn = normalize3(face_to_world(nh, wi));
                        }
                        if (wi.z <= 0.0f) pdf = 0.0f;
                    }
                    VORN_DONT_UNROLL
                    for (int j = sun_seen ? 0 : 1; j < (pdf > 0.0f ? 2 : 1); ++j) {
                        const float f = directional_face_bsdf(face, wo, j == 0 ? ws : wi);
                        if (j == 0) {
                            L[b] += f * Q[b] * field_sun_irradiance(b) * cs * tau;
                        } else {
                            Q[b] *= f * wi.z / pdf;
                            if (Q[b] > dq_max) dq_max = Q[b];
                        }
                    }
                } else if (pass == 0) {
                    if (op.R > r_max) r_max = op.R;  // NaN never compares greater
                    if (op.T > t_max) t_max = op.T;
                    if (tau > 0.0f) {
                        L[b] += (near_side ? op.R : op.T) * Q[b] * kInvPi * field_sun_irradiance(b) * cs * tau;
                    }
                } else {
                    Q[b] *= (reflect ? op.R : op.T) / chosen;
                    if (Q[b] > q_max) q_max = Q[b];
                }
            }
        }
        if (directional) {
            if (!(pdf > 0.0f) || dq_max <= kRadiationFieldThroughputFloor) return origin_sun;
            d = dn;
        } else {
            if (q_max <= kRadiationFieldThroughputFloor) return origin_sun;
            const float u_phi = pcg32_next_float(rng_state, rng_increment);
            const float u_r = pcg32_next_float(rng_state, rng_increment);
            d = cosine_hemisphere_direction(reflect ? nh : -nh, u_phi, u_r);
        }
        x = hit_at + d * kRadiationFieldStep;
        wraps = 0;
#ifdef VORN_RADIATION_FIELD_MEDIA
        regions_stale = true;
        regions_ahead = 0.0f;
#endif
    }
    return origin_sun;
}

// Sample i of element e (number u), added into the sums: each face's sky
// and scattered paths, then the sun beam it faces (taken from the path's
// origin, 1e-4 off the face, as the path is). The paths leave from the
// point's place in the periodic tile (on the wrapped copy of an element that
// crosses a wall); its optics are the point's own. The sample's generator is
// seeded from the element and the sample index alone, so the sums do not
// depend on which thread, or which launch index, runs it. With
// `partitioned` the element's absorption partition weights a second set of
// sums.
VORN_FN void radiation_element_sample(FieldElement e, int32_t u, int32_t i, bool partitioned,
                                      VORN_INOUT(uint32_t) failure) {
    const int32_t bands = field_bands();
    const float w = 3.1415927f / float(field_samples());
    const float v = 1.0f / float(field_samples());
    const Vec3 n = field_element_normal(e);
    const bool sun = field_has_sun();
    uint64_t rng_state;
    uint64_t rng_increment;
    pcg32_seed(rng_state, rng_increment, element_sample_seed(int64_t(u), i), 1ul);
    float u1 = pcg32_next_float(rng_state, rng_increment);
    float u2 = pcg32_next_float(rng_state, rng_increment);
    if (u1 + u2 > 1.0f) {
        u1 = 1.0f - u1;
        u2 = 1.0f - u2;
    }
    const Vec3 P = field_element_point(e, u1, u2);
    const Vec3 at = point_in_tile(P);
    FieldQuery front = field_element_query(e, u, P, u1, u2, false);
    FieldQuery back = field_element_query(e, u, P, u1, u2, true);
    if (partitioned) field_sample_partition(e, front);
    VORN_DONT_UNROLL for (int face = 0; face < (field_two_sided() ? 2 : 1); ++face) {
        const bool is_back = face == 1;
        const Vec3 nf = is_back ? -n : n;
        FieldQuery q = is_back ? back : front;
        const float u_phi = pcg32_next_float(rng_state, rng_increment);
        const float u_r = pcg32_next_float(rng_state, rng_increment);
        const Vec3 d = cosine_hemisphere_direction(nf, u_phi, u_r);
        const float c = dot3(field_sun(), nf);
        const bool beam_on_face = sun && c > 0.0f;
        const float tau =
            trace_radiation_field_ray(at + nf * kElementRayOffset, d, beam_on_face, rng_state, rng_increment, failure);
        if (failure != 0u) return;
        // Pass 0 the rays' light, pass 1 the beam the face meets; each
        // band's optics at one place of the text (a shader holds one copy).
        const bool directional = field_directional(e);
        VORN_DONT_UNROLL
        for (int pass = 0; pass < (beam_on_face ? 2 : 1); ++pass) {
            if (pass == 1 && tau > 0.0f) add_sample_sunlit(tau, v);
            VORN_DONT_UNROLL for (int32_t b = 0; b < bands; ++b) {
                FaceOptics op;
                DirectionalFace face;
                field_face(e, u, q, b, nf, directional, op, face);
                float absorptance;
                if (directional) {
                    const Vec3 from = face_to_local(nf, pass == 0 ? d : field_sun());
                    absorptance = 1.0f - directional_face_reflectance(face, from);
                } else {
                    absorptance = 1.0f - op.R - op.T;
                }
                if (pass == 0) {
                    add_sample_absorbed(is_back, b, L[b], w, absorptance, partitioned);
                } else {
                    add_sample_direct(is_back, b, field_sun_irradiance(b), v, c, absorptance, tau, partitioned);
                }
            }
        }
    }
}

#endif
