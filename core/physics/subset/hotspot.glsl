// Hotspot correction of the sun transmittance seen from a camera path in
// leaf media, in the common subset of C++ and GLSL. Inside a canopy the path
// towards the sun and the path back to the camera run through the same
// leaves for a while: looking along the sun (backscatter) a point the camera
// sees is sunlit, and the correlation fades as the two directions separate by
// more than a leaf's size allows. Needs vector.glsl and medium_free_path.glsl.
#ifndef VORN_SUBSET_HOTSPOT_GLSL
#define VORN_SUBSET_HOTSPOT_GLSL

// What the sun walk and the camera path know of one leaf region they share.
struct HotspotRegion {
    float sigma_sun;    // extinction along the sun direction
    float sigma_view;   // extinction along the reversed camera direction
    float leaf_length;  // leaf characteristic length, <= 0 for no correlation
    float sun_length;   // sun path length inside the region
    float sun_tau;      // sun optical depth inside the region
    float view_length;  // camera path length inside the region
};

// Log of the region's share of the sun transmittance, for directions that
// differ by `separation` = |s - v|. Without correlation it is the plain
// -sun_tau. Exactly backwards only the sun path beyond the camera path's
// length attenuates. Otherwise the shared optical depth
// sqrt(sigma_sun sigma_view) (1 - e^(-x m)) / x, x = separation / leaf length,
// m the shorter path, is taken off, never more than either path holds.
VORN_FN float hotspot_region_log_transmittance(VORN_IN(HotspotRegion) r, float separation) {
    if (!(r.view_length > 0.0f) || !(r.leaf_length > 0.0f)) return VORN_FMIN(0.0f, -r.sun_tau);
    if (separation <= 1e-6f) return -r.sigma_sun * VORN_FMAX(0.0f, r.sun_length - r.view_length);
    const float x = separation / r.leaf_length;
    const float m = VORN_FMIN(r.view_length, r.sun_length);
    const float common_tau =
        VORN_FMIN(VORN_FMIN(VORN_SQRT(VORN_FMAX(0.0f, r.sigma_sun * r.sigma_view)) * -VORN_EXPM1(-x * m) / x,
                            r.sigma_sun * r.sun_length),
                  r.sigma_view * r.view_length);
    return VORN_FMIN(0.0f, common_tau - r.sun_tau);
}

// The leaf regions a sun walk shares with the camera path.
struct HotspotRegions {
    HotspotRegion region[kMaxOverlappingMedia];
    int32_t count;
};

// Sun transmittance of a sun walk of total optical depth `tau` (0 when the
// walk was blocked) corrected over the regions it shares with the camera
// path; s is the unit sun direction, v the unit reversed camera direction.
// Regions the sun walk does not cross (no length or no depth) are left out.
VORN_FN float hotspot_sun_transmittance_of(float tau, bool blocked, VORN_IN(HotspotRegions) regions, Vec3 s, Vec3 v) {
    if (blocked) return 0.0f;
    const Vec3 gap = s - v;
    const float separation = VORN_SQRT(dot3(gap, gap));
    float product = 1.0f;
    float shared_tau = 0.0f;
    for (int32_t i = 0; i < regions.count; ++i) {
        if (!(regions.region[i].sun_length > 0.0f) || !(regions.region[i].sun_tau > 0.0f)) continue;
        product *= VORN_EXP(hotspot_region_log_transmittance(regions.region[i], separation));
        shared_tau += regions.region[i].sun_tau;
    }
    return VORN_EXP(-VORN_FMAX(0.0f, tau - shared_tau)) * product;
}

#endif
