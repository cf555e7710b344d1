// Turbid media as transport reads them: the record of one medium (uploaded
// byte for byte to device code), its directional extinction, and free-path
// sampling and the hotspot-correlated transmittance taken from the records
// (the formulas themselves are in medium_free_path.h and hotspot.h). No
// allocation, no exceptions.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/hotspot.h"
#include "core/physics/leaf_angle.h"
#include "core/physics/medium_free_path.h"
#include "core/physics/vec3.h"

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

// `media` holds the records, `ids` the listed media (each a valid index);
// d is the unit direction. More than kMaxOverlappingMedia media give no
// collision.
VORN_HD inline CombinedFreePath sample_combined_free_path(const OpticalTurbidMedium* media, const int32_t* ids, int n,
                                                          const float d[3], float distance_sample,
                                                          float selection_sample) {
    if (n < 1 || n > kMaxOverlappingMedia) return {kLargestFloat, 0.0f, -1, -1};
    float sigma[kMaxOverlappingMedia];
    for (int k = 0; k < n; ++k) sigma[k] = projection_lookup(media[ids[k]], d[2]);
    const MediumFreePath path = sample_medium_free_path(sigma, n, distance_sample, selection_sample);
    return {path.distance, path.sigma_total, path.position, path.position >= 0 ? ids[path.position] : -1};
}

// Transmittance of a path of optical depth `tau` towards the source,
// correlated with an observation path through the same medium (hotspot);
// source and observation directions unnormalised.
VORN_HD inline float conditional_hotspot_transmittance(const OpticalTurbidMedium& medium, float tau,
                                                       float initial_distance, float observation_distance,
                                                       const float s[3], const float o[3]) {
    const Vec3 sv{s[0], s[1], s[2]}, ov{o[0], o[1], o[2]};
    if (!(initial_distance > 0.0f)) return expf(fminf(0.0f, -tau));
    const HotspotRegion region{projection_lookup(medium, s[2]), projection_lookup(medium, o[2]),
                               medium.leaf_characteristic_length, initial_distance, tau, observation_distance};
    return expf(hotspot_region_log_transmittance(region, length(sv - ov)));
}

}  // namespace vorn::physics
