// The LiDAR equation for the echoes a beam sample records: what a receiver of
// area A at range r collects from a reflecting surface and from a slab of
// backscattering volume. Single precision, in the order every backend
// evaluates them.
#pragma once

#include <math.h>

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

}  // namespace vorn::physics
