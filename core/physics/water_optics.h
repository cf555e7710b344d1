// Optics of a flat air-water interface and of a homogeneous water column, as a
// bathymetric LiDAR sees them: Snell refraction with unpolarised Fresnel
// reflectance, Henyey-Greenstein backscatter, two-way Beer attenuation, round-
// trip times and waveform bins. Single precision except the times, so that the
// CPU evaluation and the device kernels give the same numbers.
#pragma once

#include "core/physics/subset.h"

namespace vorn::physics {

// Shared with the Vulkan shaders.
#include "core/physics/subset/water_optics.glsl"

}  // namespace vorn::physics
