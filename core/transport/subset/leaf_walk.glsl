// The leaf-transfer walk, in the common subset of C++ and GLSL: the radiance
// a reverse ray brings back to a leaf sample through leaf collisions, mesh
// surfaces, medium boundaries and periodic walls (the sun gathered at every
// scattering event, the sky on escape, in thermal mode the emission of leaves
// and surfaces), a sample's pair of hemisphere rays, and the absorptance of
// its two faces. Each event of the walk ends in one place of the text, where
// the sun is gathered and the walk scatters, so a shader compiled from it
// holds one copy of the sun beam and of the containing-media steps.
// Needs subset/leaf_scatter.glsl, subset/leaf_sun_beam.glsl (and what it
// needs), subset/leaf_collision_optics.glsl, subset/leaf_normal_sampling.glsl
// and subset/turbid_event.glsl, and these of the includer besides the hooks
// of leaf_sun_beam.glsl (in C++ members of the class the text is included in):
//   int32_t leaf_max_depth(); bool leaf_thermal();
//   bool pass_boundaries_on_surface(inout ActiveMediumList, Hit, Vec3 d_in, Vec3 d_out);
//   LeafCollisionOptics leaf_event_optics(bool leaf, int32_t medium, Vec3 at, Hit hit, bool back,
//     int32_t band, int32_t key): the optics at a scattering event: with `leaf` those of
//     leaf_optics_of(medium, at, band, back, key), else of the mesh surface of `hit`, of its
//     back side when `back` (one call for both, so a shader holds one copy of the optics);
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

// Radiance arriving at p against direction d in band `band`, the walk
// starting in the media `regions` and drawing from (rng_state, rng_increment).
VORN_FN float leaf_rrt_radiance(Vec3 p, Vec3 d, ActiveMediumList regions, int32_t band,
                                VORN_INOUT(uint64_t) rng_state, uint64_t rng_increment,
                                VORN_INOUT(uint32_t) failure) {
    float result = 0.0f;
    int depth = 0;
    int crossings = 0;
    while (depth < leaf_max_depth()) {
        bool has_hit;
        const Hit hit = closest(p, d, has_hit);
        const int32_t boundary = has_hit ? medium_of_material(hit.material) : -1;
        const PeriodicWall wall = wall_ahead(p, d, crossings);
        MediumExtinctions sigma;
        sigma.count = regions.count;
        VORN_DONT_UNROLL for (int j = 0; j < regions.count; ++j) {
            sigma.sigma[j] = region_extinction(regions.medium[j], d);
        }
        const TurbidEventChoice ev = classify_turbid_event_of(sigma, has_hit, hit.t, boundary >= 0, wall, true,
                                                              rng_state, rng_increment);

        if (ev.kind == kTurbidEscape) return result + leaf_sky(d, band);
        if (ev.kind == kTurbidPeriodicWall) {
            p = wrap_at_periodic_wall(p, d, wall, media_cell_x(), media_cell_y()) + d * kLeafRrtStep;
            ++crossings;
            const uint32_t bits = containing_media(p, d, 0.0f, regions);
            failure |= bits;
            if (bits != 0u) return result;
            continue;
        }
        if (ev.kind == kTurbidMediumBoundary) {
            if (!cross_medium_boundaries(regions, hit, boundary, d)) return result;
            p = hit.position + d * kLeafRrtStep;
            ++depth;
            continue;
        }
        // A scattering event: a leaf met in a medium, or an opaque surface,
        // whose shading normal is turned against the ray; its optics are
        // those of the side that normal then shows.
        const bool leaf_event = ev.kind == kTurbidCollision;
        Vec3 at = hit.position;
        Vec3 nf;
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
        LeafCollisionOptics o = leaf_event_optics(leaf_event, medium, at, hit, back_side, band, emitter);
        if (leaf_thermal()) {
            // A leaf emits its instance's radiance; a surface its instance's
            // when positive, else that of its primitive's temperature.
            float eps = instance_emissivity_of(emitter);
            float given;
            const bool has_given = instance_emission_of(emitter, given);
            if (leaf_event) {
                if (has_given) result += given;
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
                result += emission;
            }
            o.A = VORN_FMIN(VORN_FMAX(eps, 0.0f), 1.0f);
            o.T = 0.0f;
            o.R = 1.0f - o.A;
        }
        result += leaf_event_sun(at, nf, regions, o.R, o.T, band, failure);
        if (failure != 0u) return result;
        const Vec3 d_in = d;
        if (!leaf_scatter(nf, o.R, o.A, rng_state, rng_increment, d)) return result;
        if (!leaf_event && !pass_boundaries_on_surface(regions, hit, d_in, d)) return result;
        p = at + d * kLeafRrtStep;
        ++depth;
    }
    return result;
}

// One ray pair of a sample at `position` with unit normal n in the media
// `regions`: the radiance its walk into the upper hemisphere brings back
// (top), then that of its walk into the lower one (bottom), both from one
// stream. One call of the walk serves both. The rays leave from the
// sample's place in the periodic tile (point_in_tile of leaf_sun_beam.glsl's
// hooks).
VORN_FN void leaf_rrt_ray_pair(Vec3 position, Vec3 n, VORN_IN(ActiveMediumList) regions, int32_t band,
                               VORN_INOUT(uint64_t) rng_state, uint64_t rng_increment, VORN_OUT(float) top,
                               VORN_OUT(float) bottom, VORN_INOUT(uint32_t) failure) {
    top = 0.0f;
    bottom = 0.0f;
    const Vec3 from = point_in_tile(position);
    VORN_DONT_UNROLL for (int side = 0; side < 2; ++side) {
        const Vec3 dir = cosine_direction_about(side == 0 ? n : -n, rng_state, rng_increment);
        const float value =
            leaf_rrt_radiance(from + dir * kLeafRrtStep, dir, regions, band, rng_state, rng_increment, failure);
        if (side == 0) {
            top = value;
        } else {
            bottom = value;
        }
    }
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
