// Free paths in optical media, in the common subset of C++ and GLSL: the
// overlap limit of a point's media, the medium that owns a collision, the
// free path through their summed extinction and whether it ends inside a
// segment, that of one band through scattering homogeneous media and the
// band such a path carries.
#ifndef VORN_SUBSET_MEDIUM_FREE_PATH_GLSL
#define VORN_SUBSET_MEDIUM_FREE_PATH_GLSL

// Overlapping media a point can lie in at once.
VORN_CONST int32_t kMaxOverlappingMedia = 8;
// The free path when the media do not extinguish.
VORN_CONST float kLargestFloat = 3.4028235e38f;
// Largest float below 1: keeps a rounded-up uniform number inside [0, 1).
VORN_CONST float kBelowOne = 0.99999994f;

// The extinction coefficients of the media at a point, along a ray.
struct MediumExtinctions {
    float sigma[kMaxOverlappingMedia];
    int32_t count;
};

// Position in the list of the medium that owns a collision: u picks a share
// of the summed extinction `total`. -1 for an empty list or no extinction;
// the last position when rounding leaves a remainder.
VORN_FN int32_t select_interacting_medium_of(VORN_IN(MediumExtinctions) m, float total, float u) {
    if (m.count <= 0 || !(total > 0.0f)) return -1;
    float c = VORN_FMIN(VORN_FMAX(u, 0.0f), kBelowOne) * total;
    for (int32_t k = 0; k < m.count; ++k) {
        c -= m.sigma[k];
        if (c <= 0.0f) return k;
    }
    return m.count - 1;
}

// Free path through media of summed extinction total > 0: -ln(1 - u) / total
// with 1 - u kept above 1e-7, so a drawn 1.0 gives a long but finite path.
VORN_FN float media_free_path(float total, float u) {
    return -VORN_LOG(VORN_FMAX(1.0f - u, 1e-7f)) / total;
}

// A sampled free path ends inside a segment of length `limit`.
VORN_FN bool is_valid_free_path(float free_path, float limit) {
    return VORN_ISFINITE(free_path) && VORN_ISFINITE(limit) && free_path >= 0.0f && limit >= 0.0f &&
           free_path < limit;
}

// Free path in a scattering homogeneous medium of extinction sigma_t for one
// band: 1e30 (no collision) without extinction.
VORN_FN float homogeneous_free_path(float sigma_t, float u) {
    if (!(sigma_t > 0.0f)) return 1e30f;
    return -VORN_LOG(1.0f - VORN_FMIN(u, kBelowOne)) / sigma_t;
}

// The single band a path through a scattering homogeneous medium carries from
// its first collision on (its throughput then scaled by the band count).
VORN_FN int32_t choose_hero_band(float u, int32_t band_count) {
    const int32_t h = int32_t(u * float(band_count));
    return h < band_count - 1 ? h : band_count - 1;
}

#endif
