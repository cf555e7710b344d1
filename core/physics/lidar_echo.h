// The LiDAR equation for the echoes a beam sample records: what a receiver of
// area A at range r collects from a reflecting surface and from a slab of
// backscattering volume. Single precision, in the order every backend
// evaluates them.
#pragma once

#include <math.h>

#include <stdint.h>

#include "core/physics/constants.h"
#include "core/physics/hd.h"

namespace vorn::physics {

// Energy received from a surface hit: the beam sample's energy (weight x pulse
// energy) times the surface's backscatter factor `response` (for a Lambertian
// surface rho / pi x |cos|, per steradian) times the solid angle A / r^2 of the
// receiver seen from the surface, times the transmittance of the path.
VORN_HD inline float lidar_surface_echo(float sensor_area, float range, float weight, float pulse_energy,
                                        float response, float transmittance) {
    return sensor_area / (range * range) * (weight * pulse_energy) * response * transmittance;
}

// Receiver factor of a volume slab one bin deep whose centre lies `range`
// metres away: multiplied by the slab's backscatter coefficient (per metre and
// steradian) it gives the energy received from the slab. Ranges below 1 um are
// held at 1 um so that a slab at the origin stays finite.
VORN_HD inline float lidar_volume_echo_factor(float transmittance, float weight, float pulse_energy,
                                              float sensor_area, float range_resolution, float range) {
    const float r = fmaxf(1e-6f, range);
    return transmittance * weight * pulse_energy * sensor_area * range_resolution / (r * r);
}

// How strongly a leaf canopy sends a beam back along itself, by leaf angle
// distribution (0 spherical, 1 planophile, 2 erectophile, 3..5 the rest),
// for a beam with |d.z| = abs_dz. NaN for an unknown distribution, so that a
// bad medium record shows in the waveform instead of passing as a value.
VORN_HD inline float lidar_leaf_backscatter_phase(int32_t leaf_angle_type, float abs_dz) {
    const float t = fminf(abs_dz, 1.0f);
    switch (leaf_angle_type) {
        case 0: return 1.0f / 3.0f;
        case 1: return 0.125f + 0.625f * t * t;
        case 2: return 0.375f - 0.125f * t * t;
        case 3:
        case 4:
        case 5: return 0.25f + 0.25f * t * t;
        default: return NAN;
    }
}

// Volume backscatter coefficient (per metre and steradian) of leaves of area
// density `leaf_area_density` whose two faces reflect `front` and `back`:
// the phase factor times the leaf area per volume times the mean leaf
// reflectance, spread Lambertian-like over pi.
VORN_HD inline float lidar_leaf_backscatter_coefficient(float phase, float leaf_area_density, float front,
                                                        float back) {
    return phase * leaf_area_density * 0.5f * (front + back) / kPi;
}

}  // namespace vorn::physics
