// Reflectance, transmittance and absorptance of the leaf at a collision in
// turbid vegetation (or of a surface met by the leaf-transfer walk), in the
// common subset of C++ and GLSL: made consistent (each in [0, 1], summing to
// 1) from what the closure reports, and all NaN where there is no valid
// closure. NaN optics neither absorb nor reflect: a walk passes through them.
#ifndef VORN_SUBSET_LEAF_COLLISION_OPTICS_GLSL
#define VORN_SUBSET_LEAF_COLLISION_OPTICS_GLSL

struct LeafCollisionOptics {
    float R;
    float T;
    float A;
};

// `reflectance` is the closure's reflectance of the side that was hit; the
// transmittance is capped by what the reflectance leaves.
VORN_FN LeafCollisionOptics leaf_collision_optics(bool valid, float reflectance, float transmittance) {
    LeafCollisionOptics o;
    if (!valid) {
        const float none = VORN_BITS_FLOAT(int32_t(0x7fc00000));
        o.R = none;
        o.T = none;
        o.A = none;
        return o;
    }
    o.R = VORN_FMIN(VORN_FMAX(reflectance, 0.0f), 1.0f);
    o.T = VORN_FMIN(VORN_FMAX(transmittance, 0.0f), 1.0f - o.R);
    o.A = VORN_FMAX(0.0f, 1.0f - o.R - o.T);
    return o;
}

#endif
