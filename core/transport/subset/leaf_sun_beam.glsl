// The sun in the leaf-transfer walk, in the common subset of C++ and GLSL:
// the beam from a point to the sky through media and periodic walls, the
// single-scattered sun at an event, and the direct sun on a leaf sample.
// A mesh surface ends the beam, whatever it transmits: the walk scatters
// what a surface transmits diffusely, and gathers that sun at the surface
// (leaf_event_sun with its T), so a beam through it would count it twice.
// Needs subset/leaf_scatter.glsl, subset/periodic_cell.glsl,
// subset/active_medium_list.glsl and subset/leaf_collision_optics.glsl, and
// these of the includer (in C++ members of the class the text is included
// in, forwarding to the media tracer):
//   Vec3 leaf_sun(); float leaf_sun_irradiance(int32_t band) (0 when none);
//   Hit closest(Vec3 o, Vec3 d, out bool found): the closest surface, past the
//     boundaries lying on it; int32_t medium_of_material(int32_t material);
//   PeriodicWall wall_ahead(Vec3 o, Vec3 d, int crossings);
//   float media_cell_x(), media_cell_y(); float region_extinction(int32_t medium, Vec3 d);
//   Vec3 point_in_tile(Vec3 p): where p lies in the periodic tile (p itself in a scene
//     that does not repeat);
//   uint32_t containing_media(Vec3 p, Vec3 d, float t_near, out ActiveMediumList list);
//   bool cross_medium_boundaries(inout ActiveMediumList, Hit, int32_t boundary, Vec3 d);
//   the record Hit (t, position, normal, material) and the constants
//   kNoHitDistance and kInvPi.
#ifndef VORN_SUBSET_LEAF_SUN_BEAM_GLSL
#define VORN_SUBSET_LEAF_SUN_BEAM_GLSL

// The sun beam from `origin`, starting in the media `regions`.
VORN_FN LeafSunBeam leaf_sun_beam(Vec3 origin, ActiveMediumList regions, VORN_INOUT(uint32_t) failure) {
    LeafSunBeam beam;
    beam.tau = 1.0f;
    beam.blocked = false;
    const Vec3 s = leaf_sun();
    int crossings = 0;
    for (int step = 0; step < kLeafRrtSunSteps; ++step) {
        bool has_hit;
        const Hit hit = closest(origin, s, has_hit);
        const int32_t boundary = has_hit ? medium_of_material(hit.material) : -1;
        // Above the whole scene and rising, no wall is taken: the beam is out.
        const PeriodicWall wall = wall_ahead(origin, s, crossings);
        const bool wrap = periodic_wall_first(wall, true, has_hit, hit.t, boundary >= 0);
        float segment = has_hit ? hit.t : kNoHitDistance;
        if (wrap) segment = VORN_FMIN(segment, wall.distance);
        if (regions.count > 0) {
            float sigma = 0.0f;
            VORN_DONT_UNROLL for (int j = 0; j < regions.count; ++j) {
                sigma += region_extinction(regions.medium[j], s);
            }
            beam.tau *= VORN_EXP(-sigma * segment);
            if (beam.tau < kLeafRrtSunFloor) {
                beam.tau = 0.0f;
                return beam;
            }
        }
        if (wrap) {
            origin = wrap_at_periodic_wall(origin, s, wall, media_cell_x(), media_cell_y()) + s * kLeafRrtStep;
            ++crossings;
            const uint32_t bits = containing_media(origin, s, 0.0f, regions);
            failure |= bits;
            if (bits != 0u) return leaf_sun_beam_lost();
            continue;
        }
        if (!has_hit) return beam;
        // A medium's boundary is crossed; a mesh surface stops the beam.
        if (boundary < 0 || !cross_medium_boundaries(regions, hit, boundary, s)) return leaf_sun_beam_lost();
        origin = hit.position + s * kLeafRrtStep;
    }
    return leaf_sun_beam_lost();
}

// Single-scattered sun at an event at `at` whose facing normal is nf, with
// reflectance R and transmittance T: k / pi E |c| tau.
VORN_FN float leaf_event_sun(Vec3 at, Vec3 nf, VORN_IN(ActiveMediumList) regions, float R, float T, int32_t band,
                             VORN_INOUT(uint32_t) failure) {
    const float E = leaf_sun_irradiance(band);
    if (!(E > 0.0f)) return 0.0f;
    const Vec3 s = leaf_sun();
    const float c = dot3(nf, s);
    if (c == 0.0f) return 0.0f;
    const float weight = c >= 0.0f ? R : T;
    if (!(weight > 0.0f)) return 0.0f;
    const LeafSunBeam beam = leaf_sun_beam(at + s * kLeafRrtStep, regions, failure);
    return weight * kInvPi * E * VORN_FABS(c) * beam.tau;
}

// The direct sun in band `band` on a sample at `position` with unit normal n
// in the media `regions`, added into `absorbed` (the face it falls on; the
// unshadowed part when no surface lies in the beam) with the sunlit
// probability. Af and Ab: the absorptances of the upper and lower face. The
// beam leaves from the sample's place in the periodic tile.
VORN_FN void leaf_rrt_direct(Vec3 position, Vec3 n, VORN_IN(ActiveMediumList) regions, int32_t band, float Af,
                             float Ab, VORN_INOUT(LeafRrtBand) absorbed, VORN_INOUT(uint32_t) failure) {
    const float E = leaf_sun_irradiance(band);
    if (!(E > 0.0f)) return;
    const Vec3 s = leaf_sun();
    const LeafSunBeam beam = leaf_sun_beam(point_in_tile(position) + s * kLeafRrtStep, regions, failure);
    const float c = dot3(n, s);
    const float q = VORN_FABS(c) * E;
    if (c >= 0.0f) {
        absorbed.top += q * beam.tau * Af;
        if (!beam.blocked) absorbed.direct_top = q * Af;
    } else {
        absorbed.bottom += q * beam.tau * Ab;
        if (!beam.blocked) absorbed.direct_bottom = q * Ab;
    }
    absorbed.sunlit = beam.blocked ? 0.0f : beam.tau;
}

#endif
