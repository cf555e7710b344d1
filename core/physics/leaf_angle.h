// Leaf-angle distributions of turbid vegetation and the leaf projection
// function G: the mean projection of unit leaf area onto the plane normal to
// a view direction. Pure formulas, usable on host and device.
#pragma once

#include <math.h>

#include "core/physics/constants.h"
#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

// The distribution codes and the row position of a direction, shared with
// the shaders.
#include "core/physics/subset/leaf_projection.glsl"

inline constexpr int kLeafAngleTypeCount = 6;
// G is tabulated at view zenith 0, 1, ..., 90 degrees.
inline constexpr int kProjectionZenithCount = 91;
// Midpoint steps over the leaf inclination [0, pi/2].
inline constexpr int kProjectionIntegrationSteps = 4096;


// Density of the leaf inclination (zenith angle of the leaf normal, radians)
// for a distribution type; each integrates to 1 over [0, pi/2]. 0 for an
// unknown type.
VORN_HD inline double leaf_inclination_density(int type, double theta_l) {
    const double k = 2.0 / kPiDouble;
    switch (type) {
        case kLeafSpherical: return sin(theta_l);
        case kLeafPlanophile: return k * (1.0 + cos(2.0 * theta_l));
        case kLeafErectophile: return k * (1.0 - cos(2.0 * theta_l));
        case kLeafPlagiophile: return k * (1.0 - cos(4.0 * theta_l));
        case kLeafExtremophile: return k * (1.0 + cos(4.0 * theta_l));
        case kLeafUniform: return k;
        default: return 0.0;
    }
}

// Projection of a leaf of inclination theta_l onto the direction of zenith
// theta_v, averaged over the leaf azimuth.
VORN_HD inline double leaf_projection_kernel(double theta_v, double theta_l) {
    const double a = cos(theta_v) * cos(theta_l);
    const double b = sin(theta_v) * sin(theta_l);
    if (a >= b) return a;
    const double ratio = a / b;
    const double d = b * b - a * a;
    return (2.0 / kPiDouble) * (sqrt(d > 0.0 ? d : 0.0) + a * asin(ratio < 1.0 ? ratio : 1.0));
}

// G(theta_v) of a distribution type: the midpoint sum over the leaf inclination.
VORN_HD inline double leaf_projection_g(int type, double theta_v) {
    const double h = (kPiDouble / 2.0) / kProjectionIntegrationSteps;
    double sum = 0.0;
    for (int k = 0; k < kProjectionIntegrationSteps; ++k) {
        const double theta_l = (k + 0.5) * h;
        sum += leaf_projection_kernel(theta_v, theta_l) * leaf_inclination_density(type, theta_l);
    }
    return h * sum;
}

// Directional extinction of turbid vegetation: leaf area density times G at
// the zenith of a direction whose z component is dz, interpolated linearly in
// a 91-entry G row (1-degree steps). Single precision. A NaN dz gives NaN
// rather than reading outside the row.
VORN_HD inline float projection_from_g_row(const float* g_row, float leaf_area_density, float dz) {
    const ProjectionRowPoint p = projection_row_point(dz);
    if (!p.valid) return fabsf(dz);  // NaN
    return ((1.0f - p.fraction) * g_row[p.lower] + p.fraction * g_row[p.upper]) * leaf_area_density;
}

}  // namespace vorn::physics
