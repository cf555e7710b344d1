// Optics of a flat air-water interface and of a homogeneous water column, as a
// bathymetric LiDAR sees them: Snell refraction with unpolarised Fresnel
// reflectance, Henyey-Greenstein backscatter, two-way Beer attenuation, round-
// trip times and waveform bins. Single precision except the times, so that the
// CPU evaluation and the device kernels give the same numbers.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/physics/constants.h"
#include "core/physics/hd.h"

namespace vorn::physics {

struct FlatInterfaceRefraction {
    float reflectance;         // unpolarised Fresnel reflectance R (1 on total internal reflection)
    float transmitted_cosine;  // cosine of the refracted direction, 0 on total internal reflection
    bool total_internal_reflection;
};

// Light arriving with direction cosine `cosine` (sign ignored) from the side of
// index n_i onto the side of index n_t.
VORN_HD inline FlatInterfaceRefraction refract_at_flat_interface(float n_i, float n_t, float cosine) {
    float mu_i = std::fabs(cosine);
    mu_i = mu_i < 0.0f ? 0.0f : (mu_i > 1.0f ? 1.0f : mu_i);
    const float ratio = n_i / n_t;
    // Snell: sin^2 of the refracted angle.
    const float sin2_t = (1.0f - mu_i * mu_i) * (ratio * ratio);
    FlatInterfaceRefraction out{1.0f, 0.0f, true};
    if (sin2_t >= 1.0f) return out;
    const float ct = std::sqrt(1.0f - sin2_t);
    const float rs = (n_i * mu_i - n_t * ct) / std::fmax(std::fabs(n_t * ct + n_i * mu_i), 1e-20f);
    const float rp = (n_t * mu_i - n_i * ct) / std::fmax(std::fabs(n_t * mu_i + n_i * ct), 1e-20f);
    out.reflectance = (rs * rs + rp * rp) / 2.0f;
    out.transmitted_cosine = ct;
    out.total_internal_reflection = false;
    return out;
}

// Henyey-Greenstein phase function at a scattering angle of 180 degrees, per
// steradian.
VORN_HD inline float hg_backscatter_phase(float g) {
    const float d = std::fmax(g * g + 1.0f + 2.0f * g, 1e-20f);
    return (1.0f - g * g) / (std::sqrt(d) * d * 4.0f * kPi);
}

// Beer attenuation over a path travelled down and back up.
VORN_HD inline float two_way_beer_attenuation(float extinction, float path) {
    return std::exp(-2.0f * extinction * std::fmax(path, 0.0f));
}

// Round trip through `air` metres of air and `water` metres of water with group
// index n_group, in seconds.
VORN_HD inline double water_round_trip_seconds(float air, float water, float n_group) {
    const double a = air > 0.0f ? static_cast<double>(air) : 0.0;
    const double w = water > 0.0f ? static_cast<double>(water) : 0.0;
    return (a + w * static_cast<double>(n_group)) * 2.0 / kSpeedOfLightMetresPerSecond;
}

// Waveform bin of an echo arriving `t` seconds after emission: its one-way
// distance t c / 2 falls into bin floor((r - r0) / width) of `bins`. Echoes
// before the first bin, after the last one, or with no defined time get -1;
// the quotient is range-checked before it becomes an integer.
VORN_HD inline std::int32_t waveform_bin_of_time(double t, float minimum_range, float resolution,
                                                 std::int32_t bins) {
    if (!(t >= 0.0) || !(resolution > 0.0f) || bins <= 0) return -1;
    const float one_way = static_cast<float>(t * 0.5 * kSpeedOfLightMetresPerSecond);
    const float q = (one_way - minimum_range) / resolution;
    if (!(q >= 0.0f) || !(static_cast<double>(q) < static_cast<double>(bins))) return -1;
    return static_cast<std::int32_t>(q);
}

}  // namespace vorn::physics
