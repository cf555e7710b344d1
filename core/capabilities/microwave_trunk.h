// Microwave models of tree trunks: wood permittivity, trunk emission and the
// trunk-ground double-bounce term of a dielectric cylinder over rough soil.
#pragma once

#include <cstddef>
#include <vector>

#include "core/capabilities/microwave_soil.h"

namespace vorn {

enum TrunkParameter : std::size_t {
    kTrunkRadius = 0,    // m
    kTrunkLength = 1,    // m
    kTrunkMoisture = 2,  // gravimetric wood moisture, fraction
    kTrunkKelvin = 3,
    kTrunkAxisX = 4,     // axis direction x, y, z
    kTrunkParameterCount = 7,
};

using physics::wood_permittivity;

// Per cosine [emitted H, emitted V, reflectivity H, reflectivity V] of the
// smooth trunk surface. Row-major N x 4.
std::vector<float> evaluate_microwave_trunk(float frequency, const std::vector<float>& trunk,
                                            const std::vector<float>& cosines);

// Per cosine c between a ray and the trunk's axis, [HH, HV, VH, VV]: the
// trunk's monostatic radar cross-section 4 pi |f|^2 (the finite-cylinder
// amplitudes at the backscatter direction, co-polarised) over the area
// the trunk shows the ray, 2 r L sqrt(1 - c^2) + pi r^2 c: what a ray that
// meets the trunk adds to sigma0, so that the rays over a pixel add up to
// the cross-section over the pixel's area. Directions in the vertical plane
// through the axis (exact for a vertical trunk). Row-major N x 4.
std::vector<float> evaluate_microwave_trunk_backscatter(float frequency, const std::vector<float>& trunk,
                                                        const std::vector<float>& cosines);

// Per row [HH, VV] of the trunk-ground double bounce. The three direction
// arrays are row-major N x 3.
std::vector<float> evaluate_microwave_trunk_ground(float frequency, const std::vector<float>& soil,
                                                   const std::vector<float>& trunk,
                                                   const std::vector<float>& directions_to_trunk,
                                                   const std::vector<float>& directions_to_ground,
                                                   const std::vector<float>& ground_normals);

}  // namespace vorn
