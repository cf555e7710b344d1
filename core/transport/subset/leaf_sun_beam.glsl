// The sun in the leaf-transfer walk, in the common subset of C++ and GLSL:
// a step of the beam from a point to the sky through media and periodic
// walls, the single-scattered sun at an event and the direct sun on a leaf
// sample. The beam's queries are those of the walk (leaf_rrt_trace of
// leaf_walk.glsl runs both), so a shader holds one copy of each.
// A mesh surface ends the beam, whatever it transmits: the walk scatters
// what a surface transmits diffusely, and gathers that sun at the surface
// (leaf_event_sun with its T), so a beam through it would count it twice.
// Needs subset/leaf_scatter.glsl, subset/periodic_cell.glsl,
// subset/active_medium_list.glsl and subset/leaf_collision_optics.glsl, and
// these of the includer (in C++ members of the class the text is included
// in, forwarding to the media tracer):
//   Vec3 leaf_sun(); float leaf_sun_irradiance(int32_t band) (0 when none);
//   Hit closest(Vec3 o, Vec3 d, float t_near, out bool found): the closest surface from
//     t_near on (kLeafRrtTnear but from a cell wall), past the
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

// A step of the sun beam along s in the media `regions`, the closest surface
// ahead at hit_t (when has_hit; boundary: its medium, or -1 for a mesh
// surface) and the periodic wall ahead: the media's transmittance up to the
// first of them goes into the beam. Above the whole scene and rising, no
// wall is taken: the beam is out.
VORN_FN int32_t leaf_sun_beam_step(VORN_IN(ActiveMediumList) regions, Vec3 s, bool has_hit, float hit_t,
                                   int32_t boundary, PeriodicWall wall, VORN_INOUT(LeafSunBeam) beam) {
    const bool wrap = periodic_wall_first(wall, true, has_hit, hit_t, boundary >= 0);
    float segment = has_hit ? hit_t : kNoHitDistance;
    if (wrap) segment = VORN_FMIN(segment, wall.distance);
    if (regions.count > 0) {
        float sigma = 0.0f;
        VORN_DONT_UNROLL for (int j = 0; j < regions.count; ++j) {
            sigma += region_extinction(regions.medium[j], s);
        }
        beam.tau *= VORN_EXP(-sigma * segment);
        if (beam.tau < kLeafRrtSunFloor) {
            beam.tau = 0.0f;
            return kLeafStepEnd;
        }
    }
    if (wrap) return kLeafStepWrap;
    if (!has_hit) return kLeafStepEnd;
    // A medium's boundary is crossed; a mesh surface stops the beam.
    if (boundary < 0) {
        beam = leaf_sun_beam_lost();
        return kLeafStepEnd;
    }
    return kLeafStepCross;
}

// Whether an event whose facing normal is nf, with reflectance R and
// transmittance T, gathers the sun in band `band`; if so, scale: its
// k / pi E |c|, to be multiplied by the beam's tau.
VORN_FN bool leaf_event_sun_scale(Vec3 nf, float R, float T, int32_t band, VORN_OUT(float) scale) {
    scale = 0.0f;
    const float E = leaf_sun_irradiance(band);
    if (!(E > 0.0f)) return false;
    const Vec3 s = leaf_sun();
    const float c = dot3(nf, s);
    if (c == 0.0f) return false;
    const float weight = c >= 0.0f ? R : T;
    if (!(weight > 0.0f)) return false;
    scale = weight * kInvPi * E * VORN_FABS(c);
    return true;
}

// Whether band `band` has a direct sun.
VORN_FN bool leaf_rrt_has_sun(int32_t band) { return leaf_sun_irradiance(band) > 0.0f; }

// The direct sun in band `band` (leaf_rrt_has_sun) on a sample with unit
// normal n, whose beam from the sample's place in the periodic tile is
// `beam`, added into `absorbed` (the face it falls on; the unshadowed part
// when no surface lies in the beam) with the sunlit probability. Af and Ab:
// the absorptances of the upper and lower face.
VORN_FN void leaf_rrt_direct_of_beam(Vec3 n, int32_t band, LeafSunBeam beam, float Af, float Ab,
                                     VORN_INOUT(LeafRrtBand) absorbed) {
    const float E = leaf_sun_irradiance(band);
    const Vec3 s = leaf_sun();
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
