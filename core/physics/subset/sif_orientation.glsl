// The orientation bin of a leaf normal for fluorescence sources, in the
// common subset of C++ and GLSL: the bin the transport looks an instance's
// source up in and the source assembly bins a sample into.
#ifndef VORN_SUBSET_SIF_ORIENTATION_GLSL
#define VORN_SUBSET_SIF_ORIENTATION_GLSL

// Orientation bin of a leaf normal: both faces of a leaf share one bin (the
// normal is taken on the upper side); zenith over [0, pi/2] in theta_bins,
// azimuth atan2(y, x) over [0, 2 pi) in phi_bins. -1 without bins.
VORN_FN int32_t sif_orientation_bin(Vec3 n, int32_t theta_bins, int32_t phi_bins) {
    if (theta_bins <= 0 || phi_bins <= 0) return -1;
    if (n.z < 0.0f) n = VORN_VEC3(-n.x, -n.y, -n.z);
    const float theta = VORN_ACOS(VORN_FMIN(VORN_FMAX(n.z, 0.0f), 1.0f));
    float phi = VORN_AZIMUTH(n.y, n.x);
    if (phi < 0.0f) phi += 2.0f * kPi;
    const int32_t it = int32_t(VORN_FMIN(theta / (0.5f * kPi) * float(theta_bins), float(theta_bins - 1)));
    const int32_t ip = int32_t(VORN_FMIN(phi / (2.0f * kPi) * float(phi_bins), float(phi_bins - 1)));
    return it * phi_bins + ip;
}

#endif
