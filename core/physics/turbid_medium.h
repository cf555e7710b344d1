// Turbid media as transport reads them: the record of one medium (uploaded
// byte for byte to device code), its directional extinction, free-path
// sampling over overlapping media, the hotspot-correlated transmittance and
// the choice of the medium that owns a collision. No allocation, no exceptions.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/leaf_angle.h"

namespace vorn::physics {

enum MediumKind : int32_t { kMediumVegetation = 0, kMediumHomogeneous = 1 };

// One medium, 101 words (404 bytes).
struct OpticalTurbidMedium {
    float leaf_area_density;            // finite, >= 0; 0 for a homogeneous medium
    float leaf_characteristic_length;   // finite, >= 0; 0 for a homogeneous medium
    int32_t leaf_angle_type;            // LeafAngleDistribution 0..5
    int32_t orientation;                // 1 or -1: which side of the boundary normals is inside
    int32_t material_id;                // highest material mapped to this medium, -1 none
    float projection_g[kProjectionZenithCount];  // G at view zenith 0..90 degrees
    int32_t medium_kind;                // MediumKind
    int32_t homogeneous_spectral_offset;
    float homogeneous_temperature;
    float extinction_majorant;
    float maximum_scattering;
};
static_assert(sizeof(OpticalTurbidMedium) == 404, "optical turbid medium is 101 words");
static_assert(offsetof(OpticalTurbidMedium, material_id) == 16 && offsetof(OpticalTurbidMedium, projection_g) == 20);
static_assert(offsetof(OpticalTurbidMedium, medium_kind) == 384);
static_assert(offsetof(OpticalTurbidMedium, homogeneous_spectral_offset) == 388);
static_assert(offsetof(OpticalTurbidMedium, homogeneous_temperature) == 392);
static_assert(offsetof(OpticalTurbidMedium, extinction_majorant) == 396);
static_assert(offsetof(OpticalTurbidMedium, maximum_scattering) == 400);

// Directional extinction of a medium for a direction with z component dz:
// the majorant of a homogeneous medium, else leaf area density times G.
VORN_HD inline float projection_lookup(const OpticalTurbidMedium& m, float dz) {
    if (m.medium_kind == kMediumHomogeneous) return m.extinction_majorant;
    return projection_from_g_row(m.projection_g, m.leaf_area_density, dz);
}

struct CombinedFreePath {
    float distance;
    float sigma_total;
    int32_t selected_slot;
    int32_t medium_id;
};

inline constexpr float kLargestFloat = 3.4028235e38f;
inline constexpr float kBelowOne = 0.99999994f;
// Overlapping media a point can lie in at once.
inline constexpr int kMaxOverlappingMedia = 8;

// `media` holds the records, `ids` the listed media (each a valid index, at
// most kMaxOverlappingMedia of them); d is the unit direction.
VORN_HD inline CombinedFreePath sample_combined_free_path(const OpticalTurbidMedium* media, const int32_t* ids, int n,
                                                          const float d[3], float distance_sample,
                                                          float selection_sample) {
    CombinedFreePath out{kLargestFloat, 0.0f, -1, -1};
    if (n <= 0) return out;
    float sigma[kMaxOverlappingMedia];
    float total = 0.0f;
    for (int k = 0; k < n; ++k) {
        sigma[k] = projection_lookup(media[ids[k]], d[2]);
        total += sigma[k];
    }
    out.sigma_total = total;
    if (!(total > 0.0f)) return out;
    out.distance = -logf(fmaxf(1.0f - distance_sample, 1e-7f)) / total;
    float r = fminf(fmaxf(selection_sample, 0.0f), kBelowOne) * total;
    int slot = n - 1;
    for (int k = 0; k < n; ++k) {
        r -= sigma[k];
        if (r <= 0.0f) {
            slot = k;
            break;
        }
    }
    out.selected_slot = slot;
    out.medium_id = ids[slot];
    return out;
}

// Transmittance of a path of optical depth `tau` correlated with the path
// towards the source (hotspot); source and observation directions unnormalised.
VORN_HD inline float conditional_hotspot_transmittance(const OpticalTurbidMedium& medium, float tau,
                                                       float initial_distance, float observation_distance,
                                                       const float s[3], const float o[3]) {
    const float c = initial_distance;
    const float x = observation_distance;
    const float leaf_length = medium.leaf_characteristic_length;
    if (x > 0.0f && c > 0.0f && leaf_length > 0.0f) {
        const float dx = s[0] - o[0], dy = s[1] - o[1], dz = s[2] - o[2];
        const float d = sqrtf(dx * dx + dy * dy + dz * dz);
        const float sigma_s = projection_lookup(medium, s[2]);
        if (d <= 1e-6f) return expf(-sigma_s * fmaxf(0.0f, c - x));
        const float length = fminf(x, c);
        const float k = d / leaf_length;
        const float sigma_o = projection_lookup(medium, o[2]);
        const float h = fminf(sqrtf(fmaxf(0.0f, sigma_o * sigma_s)) * (-expm1f(-k * length)) / k,
                              fminf(c * sigma_s, x * sigma_o));
        return expf(fminf(0.0f, h - tau));
    }
    return expf(fminf(0.0f, -tau));
}

// Position in the list of the medium that owns a collision: u picks a share
// of the summed extinction; -1 for an empty list or no extinction.
VORN_HD inline int select_interacting_medium(const float* sigma, int n, float total, float u) {
    if (n <= 0 || !(total > 0.0f)) return -1;
    float c = fminf(fmaxf(u, 0.0f), kBelowOne) * total;
    for (int k = 0; k < n; ++k) {
        c -= sigma[k];
        if (c <= 0.0f) return k;
    }
    return n - 1;
}

}  // namespace vorn::physics
