// The leaf-transfer walk's scattering, in the common subset of C++ and GLSL
// (see core/physics/subset.h): its step lengths, the records of a sun beam
// and of a sample's band, the cosine-weighted draw of a new direction, and
// the choice between absorption, reflection and transmission at an event
// (at an RPV or water face: between absorption and a direction drawn from
// its BRDF).
// The random stream is the caller's (state, increment). Needs
// subset/vector.glsl, subset/pcg32.glsl, subset/element_sampling.glsl and
// subset/directional_reflectance.glsl.
#ifndef VORN_SUBSET_LEAF_SCATTER_GLSL
#define VORN_SUBSET_LEAF_SCATTER_GLSL

VORN_CONST float kLeafRrtStep = 2e-4f;        // ray and sun origins, along their directions
VORN_CONST float kLeafRrtTnear = 1e-4f;       // near limit of a query, but from a cell wall
VORN_CONST float kLeafRrtEmissivity = 0.98f;  // when none is given
VORN_CONST int kLeafRrtSunSteps = 128;
VORN_CONST float kLeafRrtSunFloor = 1e-6f;

// What a step of a walk or of a sun beam does once its surface and wall
// ahead are known (leaf_sun_beam_step).
VORN_CONST int32_t kLeafStepWrap = 0;   // through the periodic wall ahead
VORN_CONST int32_t kLeafStepCross = 1;  // across the medium boundaries of the surface ahead
VORN_CONST int32_t kLeafStepEnd = 2;    // the beam is out, spent or lost: its record is final

// A sample's walks (leaf_rrt_sample_walk): its rays into the upper and lower
// hemisphere, and the direct sun's beam.
VORN_CONST int32_t kLeafWalkTop = 0;
VORN_CONST int32_t kLeafWalkBottom = 1;
VORN_CONST int32_t kLeafWalkSun = 2;

// The sun beam from a point: transmittance of the media (tau), and whether
// it was stopped (by a mesh surface, or lost), so that no direct sun arrives.
struct LeafSunBeam {
    float tau;
    bool blocked;
};

// Absorbed radiation of one sample in one band.
struct LeafRrtBand {
    float top VORN_DEFAULT_ZERO;
    float bottom VORN_DEFAULT_ZERO;
    float direct_top VORN_DEFAULT_ZERO;
    float direct_bottom VORN_DEFAULT_ZERO;
    float sunlit VORN_DEFAULT_ZERO;  // the sun's transmittance to the sample, set in band 0 only
};

// A beam that meets a surface, a failure or a dead end: nothing comes through.
VORN_FN LeafSunBeam leaf_sun_beam_lost() {
    LeafSunBeam beam;
    beam.tau = 0.0f;
    beam.blocked = true;
    return beam;
}

// Cosine-weighted direction about unit n: azimuth drawn first, then radius.
VORN_FN Vec3 cosine_direction_about(Vec3 n, VORN_INOUT(uint64_t) rng_state, uint64_t rng_increment) {
    const float u_phi = pcg32_next_float(rng_state, rng_increment);
    const float u_r = pcg32_next_float(rng_state, rng_increment);
    return cosine_hemisphere_direction(n, u_phi, u_r);
}

// The next direction after an event whose facing normal is nf: absorbed
// (false) when u < A, transmitted about -nf when u >= R + A (or the optics
// are NaN), else reflected about nf.
VORN_FN bool leaf_scatter(Vec3 nf, float R, float A, VORN_INOUT(uint64_t) rng_state, uint64_t rng_increment,
                          VORN_INOUT(Vec3) d) {
    const float u = pcg32_next_float(rng_state, rng_increment);
    if (u < A) return false;
    const bool transmitted = !(u < R + A);  // NaN optics transmit
    d = transmitted ? cosine_direction_about(-nf, rng_state, rng_increment)
                    : cosine_direction_about(nf, rng_state, rng_increment);
    return true;
}

// The walk's fate at an RPV or water face (seen from wo, local to the face)
// whose reflectance for wo is R: absorbed (false) when u >= R; else a local
// direction wi drawn from the face's BRDF with its density pdf. From there
// the walk carries its weight times f cos / (pdf R), so that its estimate
// stays that of the BRDF (f cos / pdf averages R over the draws). False too
// when nothing can be drawn.
VORN_FN bool directional_draw(DirectionalFace face, Vec3 wo, float R, VORN_INOUT(uint64_t) rng_state,
                              uint64_t rng_increment, VORN_OUT(Vec3) wi, VORN_OUT(float) pdf) {
    wi = VORN_VEC3(0.0f, 0.0f, 1.0f);
    pdf = 0.0f;
    const float u = pcg32_next_float(rng_state, rng_increment);
    if (!(u < R)) return false;
    const float u1 = pcg32_next_float(rng_state, rng_increment);
    const float u2 = pcg32_next_float(rng_state, rng_increment);
    const float u3 = pcg32_next_float(rng_state, rng_increment);
    pdf = directional_face_sample(face, wo, u1, u2, u3, wi);
    return pdf > 0.0f && wi.z > 0.0f;
}

#endif
