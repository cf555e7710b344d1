// The leaf-transfer walk, in the common subset of C++ and GLSL: the radiance
// a reverse ray brings back to a leaf sample through leaf collisions, mesh
// surfaces, medium boundaries and periodic walls (the sun gathered at every
// scattering event, the sky on escape, in thermal mode the emission of leaves
// and surfaces), a sample's pair of hemisphere rays, and the absorptance of
// its two faces. The walk and the sun beams it gathers go through one loop
// (leaf_rrt_trace), which also serves the direct sun's beam: every query of a
// kind (closest surface, containing media, boundary crossing) is made at one
// place of the text, since lavapipe compiles a whole traversal at each.
// An RPV or water surface (out of thermal mode) reflects by its BRDF: the
// walk goes on with the probability R(w) of its directional-hemispherical
// reflectance for the walk's direction w, in a direction drawn from the
// model, and from there carries a weight (directional_draw, made at the
// event so that the BRDF is evaluated at one place of the text for the
// sun's direction and the drawn one); the sun it gathers there is the
// BRDF's for the two directions.
// Needs subset/leaf_scatter.glsl, subset/leaf_sun_beam.glsl (and what it
// needs), subset/leaf_collision_optics.glsl, subset/leaf_normal_sampling.glsl,
// subset/turbid_event.glsl and subset/directional_reflectance.glsl, and these
// of the includer besides the hooks
// of leaf_sun_beam.glsl (in C++ members of the class the text is included in):
//   int32_t leaf_max_depth(); bool leaf_thermal();
//   bool pass_boundaries_on_surface(inout ActiveMediumList, Hit, Vec3 d_in, Vec3 d_out);
//   LeafCollisionOptics leaf_event_optics(bool leaf, int32_t medium, Vec3 at, Hit hit, bool back,
//     int32_t band, int32_t key, Vec3 nf, out DirectionalFace face): the optics at a scattering
//     event: with `leaf` those of leaf_optics_of(medium, at, band, back, key), else of the mesh
//     surface of `hit`, of its back side when `back` (one call for both, so a shader holds one
//     copy of the optics); for an RPV or water surface also its face in the frame about the
//     facing normal nf (face.model kModelNone for anything else);
//   float leaf_sky(Vec3 d, int32_t band): the sky radiance arriving along -d;
//   int32_t leaf_angle_type(int32_t medium);
//   LeafCollisionOptics leaf_optics_of(int32_t medium, Vec3 p, int32_t band, bool flipped, int32_t key);
//   float instance_emissivity_of(int32_t instance): in [0, 1], the default where none is given;
//   bool instance_emission_of(int32_t instance, out float radiance): thermal mode, where given;
//   bool primitive_temperature_of(int32_t g, out float kelvin), bool primitive_emissivity_of(int32_t g, out float e):
//     the per-primitive thermal state, where the primitive has one;
//   a Hit with normal (the shading normal, on the side the ray came from),
//   instance and global_primitive; the constant kStefanBoltzmann.
#ifndef VORN_SUBSET_LEAF_WALK_GLSL
#define VORN_SUBSET_LEAF_WALK_GLSL

// A reverse walk from p along d in band `band`, starting in the media
// `regions` and drawing from (rng_state, rng_increment): the radiance it
// brings back. Each scattering event that gathers the sun hands the loop to
// that event's beam, which takes the walk's queries until it ends, then the
// walk scatters on. With beam_only the loop follows the sun's beam from p
// alone (d: the sun), draws nothing and returns 0; `beam` is its record.
VORN_FN float leaf_rrt_trace(Vec3 p, Vec3 d, ActiveMediumList regions, int32_t band, bool beam_only,
                             VORN_INOUT(uint64_t) rng_state, uint64_t rng_increment,
                             VORN_INOUT(uint32_t) failure, VORN_OUT(LeafSunBeam) beam) {
    beam.tau = 1.0f;
    beam.blocked = false;
    float result = 0.0f;
    float weight = 1.0f;  // what the walk's light counts for: 1 but past RPV and water surfaces
    int depth = 0;
    int crossings = 0;
    bool from_wall = false;  // the walk (or beam) has just come through a cell wall onto it
    bool in_beam = beam_only;
    int beam_steps = 0;
    // The walk's event while its beam runs: where, the facing normal, the
    // optics, its kind, the surface met, and the walk's direction, media and
    // wall crossings to go on with.
    Vec3 at = p;
    Vec3 nf = d;
    float event_R = 0.0f;
    float event_A = 0.0f;
    DirectionalFace event_face VORN_DEFAULT_ZEROS;  // model kModelNone but at an RPV or water surface
    bool event_drawn = false;                       // there: the walk goes on, towards event_wi (local),
    Vec3 event_wi = d;                              // its weight times event_gain
    float event_gain = 0.0f;
    bool leaf_event = false;
    Hit event_hit VORN_DEFAULT_ZEROS;  // read only after an event sets it
    float sun_scale = 0.0f;
    Vec3 walk_d = d;
    ActiveMediumList walk_regions = regions;
    int walk_crossings = 0;
    for (;;) {
        // The event's sun is known (sun: what it adds): the walk scatters.
        bool scatter = false;
        float sun = 0.0f;
        if (in_beam && beam_steps >= kLeafRrtSunSteps) {
            beam = leaf_sun_beam_lost();
            scatter = true;
        } else if (!in_beam && depth >= leaf_max_depth()) {
            return result;
        }
        if (!scatter) {
            // From a wall the walk goes on from the wall itself (periodic_cell.glsl).
            bool has_hit;
            Hit hit;
            float near = wall_query_near(from_wall, kLeafRrtTnear);
            for (int32_t pass = 0;; ++pass) {
                hit = closest(p, d, near, has_hit);
                if (!query_again_past_wall(from_wall, pass, has_hit, hit.t,
                                           has_hit && medium_of_material(hit.material) >= 0)) {
                    break;
                }
                near = wall_query_near_past(hit.t);
            }
            from_wall = false;
            const int32_t boundary = has_hit ? medium_of_material(hit.material) : -1;
            const PeriodicWall wall = wall_ahead(p, d, crossings);
            int32_t step = kLeafStepEnd;
            if (in_beam) {
                ++beam_steps;
                step = leaf_sun_beam_step(regions, d, has_hit, hit.t, boundary, wall, beam);
            } else {
                MediumExtinctions sigma;
                sigma.count = regions.count;
                VORN_DONT_UNROLL for (int j = 0; j < regions.count; ++j) {
                    sigma.sigma[j] = region_extinction(regions.medium[j], d);
                }
                const TurbidEventChoice ev = classify_turbid_event_of(sigma, has_hit, hit.t, boundary >= 0, wall,
                                                                      true, rng_state, rng_increment);
                if (ev.kind == kTurbidEscape) return result + weight * leaf_sky(d, band);
                if (ev.kind == kTurbidPeriodicWall) {
                    step = kLeafStepWrap;
                } else if (ev.kind == kTurbidMediumBoundary) {
                    step = kLeafStepCross;
                } else {
                    // A scattering event: a leaf met in a medium, or an opaque
                    // surface, whose shading normal is turned against the
                    // ray; its optics are those of the side that normal then
                    // shows.
                    leaf_event = ev.kind == kTurbidCollision;
                    at = hit.position;
                    int32_t emitter;
                    int32_t medium = -1;
                    bool back_side;
                    if (leaf_event) {
                        medium = regions.medium[ev.position];
                        emitter = regions.instance[ev.position];
                        at = p + d * ev.distance;
                        const ProjectedLeafNormal leaf =
                            sample_projected_leaf_normal_from(leaf_angle_type(medium), d, rng_state, rng_increment);
                        nf = leaf.facing_normal;
                        back_side = leaf.flipped;
                    } else {
                        nf = hit.normal;
                        back_side = dot3(nf, d) > 0.0f;
                        if (back_side) nf = -nf;
                        emitter = hit.instance;
                    }
                    LeafCollisionOptics o =
                        leaf_event_optics(leaf_event, medium, at, hit, back_side, band, emitter, nf, event_face);
                    // The reflectance towards the sun: the optics', or pi f of a face.
                    float sun_R = o.R;
                    if (leaf_thermal()) {
                        event_face.model = kModelNone;
                        // A leaf emits its instance's radiance; a surface its
                        // instance's when positive, else that of its
                        // primitive's temperature.
                        float eps = instance_emissivity_of(emitter);
                        float given;
                        const bool has_given = instance_emission_of(emitter, given);
                        if (leaf_event) {
                            if (has_given) result += weight * given;
                        } else {
                            float emission = 0.0f;
                            float kelvin;
                            if (has_given && given > 0.0f) {
                                emission = given;
                            } else if (primitive_temperature_of(hit.global_primitive, kelvin)) {
                                float e;
                                if (primitive_emissivity_of(hit.global_primitive, e)) eps = e;
                                emission = eps * kStefanBoltzmann * kelvin * kelvin * kelvin * kelvin * kInvPi;
                            }
                            result += weight * emission;
                        }
                        o.A = VORN_FMIN(VORN_FMAX(eps, 0.0f), 1.0f);
                        o.T = 0.0f;
                        o.R = 1.0f - o.A;
                        sun_R = o.R;
                    } else if (event_face.model != kModelNone) {
                        const Vec3 wo = face_to_local(nf, -d);
                        o.R = directional_face_reflectance(event_face, wo);
                        o.T = 0.0f;
                        o.A = 1.0f - o.R;
                        float pdf;
                        event_drawn = directional_draw(event_face, wo, o.R, rng_state, rng_increment, event_wi, pdf);
                        VORN_DONT_UNROLL for (int j = 0; j < (event_drawn ? 2 : 1); ++j) {
                            const float f =
                                directional_face_bsdf(event_face, wo, j == 0 ? face_to_local(nf, leaf_sun()) : event_wi);
                            if (j == 0) {
                                sun_R = kPi * f;
                            } else {
                                event_gain = f * event_wi.z / (pdf * o.R);
                            }
                        }
                    }
                    event_R = o.R;
                    event_A = o.A;
                    event_hit = hit;
                    if (leaf_event_sun_scale(nf, sun_R, o.T, band, sun_scale)) {
                        // The sun beam from the event, in the walk's media.
                        walk_d = d;
                        walk_regions = regions;
                        walk_crossings = crossings;
                        in_beam = true;
                        beam.tau = 1.0f;
                        beam.blocked = false;
                        beam_steps = 0;
                        d = leaf_sun();
                        p = at + d * kLeafRrtStep;
                        crossings = 0;
                        from_wall = false;
                        continue;
                    }
                    scatter = true;
                }
            }
            if (step == kLeafStepWrap) {
                p = periodic_wall_start(p, d, wall, media_cell_x(), media_cell_y());
                ++crossings;
                from_wall = true;
                const uint32_t bits = containing_media(p + d * kWallRegionStep, d, 0.0f, regions);
                failure |= bits;
                if (bits == 0u) continue;
                if (!in_beam) return result;
                beam = leaf_sun_beam_lost();
            } else if (step == kLeafStepCross) {
                if (cross_medium_boundaries(regions, hit, boundary, d)) {
                    p = hit.position + d * kLeafRrtStep;
                    if (!in_beam) ++depth;
                    continue;
                }
                if (!in_beam) return result;
                beam = leaf_sun_beam_lost();
            }
        }
        if (in_beam) {
            // The beam has ended: back to the walk's event.
            if (beam_only) return 0.0f;
            in_beam = false;
            d = walk_d;
            regions = walk_regions;
            crossings = walk_crossings;
            sun = sun_scale * beam.tau;
        }
        result += weight * sun;
        if (failure != 0u) return result;
        const Vec3 d_in = d;
        if (event_face.model != kModelNone) {
            weight *= event_gain;
            if (!event_drawn || !(weight > 0.0f)) return result;
            d = normalize3(face_to_world(nf, event_wi));
        } else if (!leaf_scatter(nf, event_R, event_A, rng_state, rng_increment, d)) {
            return result;
        }
        if (!leaf_event && !pass_boundaries_on_surface(regions, event_hit, d_in, d)) return result;
        p = at + d * kLeafRrtStep;
        from_wall = false;
        ++depth;
    }
    return result;
}

// Radiance arriving at p against direction d in band `band`, the walk
// starting in the media `regions` and drawing from (rng_state, rng_increment).
VORN_FN float leaf_rrt_radiance(Vec3 p, Vec3 d, ActiveMediumList regions, int32_t band,
                                VORN_INOUT(uint64_t) rng_state, uint64_t rng_increment,
                                VORN_INOUT(uint32_t) failure) {
    LeafSunBeam beam;
    return leaf_rrt_trace(p, d, regions, band, false, rng_state, rng_increment, failure, beam);
}

// The sun beam from `origin`, starting in the media `regions`.
VORN_FN LeafSunBeam leaf_sun_beam(Vec3 origin, ActiveMediumList regions, VORN_INOUT(uint32_t) failure) {
    uint64_t no_state = uint64_t(0);  // the beam draws nothing
    LeafSunBeam beam;
    leaf_rrt_trace(origin, leaf_sun(), regions, 0, true, no_state, uint64_t(0), failure, beam);
    return beam;
}

// Single-scattered sun at an event at `at` whose facing normal is nf, with
// reflectance R and transmittance T: k / pi E |c| tau.
VORN_FN float leaf_event_sun(Vec3 at, Vec3 nf, VORN_IN(ActiveMediumList) regions, float R, float T, int32_t band,
                             VORN_INOUT(uint32_t) failure) {
    float scale;
    if (!leaf_event_sun_scale(nf, R, T, band, scale)) return 0.0f;
    const LeafSunBeam beam = leaf_sun_beam(at + leaf_sun() * kLeafRrtStep, regions, failure);
    return scale * beam.tau;
}

// The walks of a sample at `position` with unit normal n in the media
// `regions`, all from the sample's place in the periodic tile (point_in_tile
// of leaf_sun_beam.glsl's hooks): kLeafWalkTop and kLeafWalkBottom, its rays
// into the upper and lower hemisphere (the radiance they bring back), and
// kLeafWalkSun, the direct sun's beam (into `beam`; 0 returned). A caller
// that runs all of a sample's walks through one call of this holds one copy
// of the walk.
VORN_FN float leaf_rrt_sample_walk(int32_t walk, Vec3 position, Vec3 n, VORN_IN(ActiveMediumList) regions,
                                   int32_t band, VORN_INOUT(uint64_t) rng_state, uint64_t rng_increment,
                                   VORN_INOUT(uint32_t) failure, VORN_OUT(LeafSunBeam) beam) {
    const Vec3 from = point_in_tile(position);
    const Vec3 dir = walk == kLeafWalkSun ? leaf_sun()
                                          : cosine_direction_about(walk == kLeafWalkTop ? n : -n, rng_state,
                                                                   rng_increment);
    return leaf_rrt_trace(from + dir * kLeafRrtStep, dir, regions, band, walk == kLeafWalkSun, rng_state,
                          rng_increment, failure, beam);
}

// One ray pair of a sample at `position` with unit normal n in the media
// `regions`: the radiance its walk into the upper hemisphere brings back
// (top), then that of its walk into the lower one (bottom), both from one
// stream.
VORN_FN void leaf_rrt_ray_pair(Vec3 position, Vec3 n, VORN_IN(ActiveMediumList) regions, int32_t band,
                               VORN_INOUT(uint64_t) rng_state, uint64_t rng_increment, VORN_OUT(float) top,
                               VORN_OUT(float) bottom, VORN_INOUT(uint32_t) failure) {
    top = 0.0f;
    bottom = 0.0f;
    VORN_DONT_UNROLL for (int side = 0; side < 2; ++side) {
        LeafSunBeam beam;
        const float value =
            leaf_rrt_sample_walk(side, position, n, regions, band, rng_state, rng_increment, failure, beam);
        if (side == 0) {
            top = value;
        } else {
            bottom = value;
        }
    }
}

// The direct sun in band `band` on a sample at `position` with unit normal n
// in the media `regions`, added into `absorbed` (leaf_rrt_direct_of_beam).
VORN_FN void leaf_rrt_direct(Vec3 position, Vec3 n, VORN_IN(ActiveMediumList) regions, int32_t band, float Af,
                             float Ab, VORN_INOUT(LeafRrtBand) absorbed, VORN_INOUT(uint32_t) failure) {
    if (!leaf_rrt_has_sun(band)) return;
    uint64_t no_state = uint64_t(0);  // the beam draws nothing
    LeafSunBeam beam;
    leaf_rrt_sample_walk(kLeafWalkSun, position, n, regions, band, no_state, uint64_t(0), failure, beam);
    leaf_rrt_direct_of_beam(n, band, beam, Af, Ab, absorbed);
}

// The absorptance in band `band` of the upper (front) and lower (back) face
// of a sample's leaf of medium `medium` (key: its instance) at `position`;
// 1 outside a medium.
VORN_FN void leaf_sample_absorptance(int32_t medium, int32_t key, Vec3 position, int32_t band,
                                     VORN_OUT(float) front, VORN_OUT(float) back) {
    front = 1.0f;
    back = 1.0f;
    if (medium < 0) return;
    // Both faces through one call (a shader holds one copy of the optics).
    VORN_DONT_UNROLL for (int side = 0; side < 2; ++side) {
        const float a = leaf_optics_of(medium, position, band, side == 1, key).A;
        if (side == 0) {
            front = a;
        } else {
            back = a;
        }
    }
}

#endif
