// Host formulas on the optical medium records: combined free-path sampling
// over overlapping media, the hotspot-correlated transmittance and the choice
// of the medium that owns a collision. No allocation, no exceptions.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/capabilities/scene/optical_turbid_media.h"

namespace vorn::scene {

struct CombinedFreePath {
    float distance;
    float sigma_total;
    std::int32_t selected_slot;
    std::int32_t medium_id;
};

inline constexpr float kLargestFloat = 3.4028235e38f;
inline constexpr float kBelowOne = 0.99999994f;

// `media` holds the records, `ids` the listed media (each a valid index).
inline CombinedFreePath sample_combined_free_path(const OpticalTurbidMedium* media, const std::int32_t* ids, int n,
                                                  const float d[3], float distance_sample,
                                                  float selection_sample) {
    CombinedFreePath out{kLargestFloat, 0.0f, -1, -1};
    if (n <= 0) return out;
    float sigma[8];
    float total = 0.0f;
    for (int k = 0; k < n; ++k) {
        sigma[k] = projection_lookup(media[ids[k]], d[2]);
        total += sigma[k];
    }
    out.sigma_total = total;
    if (!(total > 0.0f)) return out;
    out.distance = -std::log(std::fmax(1.0f - distance_sample, 1e-7f)) / total;
    float r = std::fmin(std::fmax(selection_sample, 0.0f), kBelowOne) * total;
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
inline float conditional_hotspot_transmittance(const OpticalTurbidMedium& medium, float tau, float initial_distance,
                                               float observation_distance, const float s[3],
                                               const float o[3]) {
    const float c = initial_distance;
    const float x = observation_distance;
    const float leaf_length = medium.leaf_characteristic_length;
    if (x > 0.0f && c > 0.0f && leaf_length > 0.0f) {
        const float dx = s[0] - o[0], dy = s[1] - o[1], dz = s[2] - o[2];
        const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
        const float sigma_s = projection_lookup(medium, s[2]);
        if (d <= 1e-6f) return std::exp(-sigma_s * std::fmax(0.0f, c - x));
        const float length = std::fmin(x, c);
        const float k = d / leaf_length;
        const float sigma_o = projection_lookup(medium, o[2]);
        const float h = std::fmin(std::sqrt(std::fmax(0.0f, sigma_o * sigma_s)) * (-std::expm1(-k * length)) / k,
                                  std::fmin(c * sigma_s, x * sigma_o));
        return std::exp(std::fmin(0.0f, h - tau));
    }
    return std::exp(std::fmin(0.0f, -tau));
}

// Position in the list of the medium that owns a collision: u picks a share
// of the summed extinction; -1 for an empty list or no extinction.
inline int select_interacting_medium(const float* sigma, int n, float total, float u) {
    if (n <= 0 || !(total > 0.0f)) return -1;
    float c = std::fmin(std::fmax(u, 0.0f), kBelowOne) * total;
    for (int k = 0; k < n; ++k) {
        c -= sigma[k];
        if (c <= 0.0f) return k;
    }
    return n - 1;
}

}  // namespace vorn::scene
