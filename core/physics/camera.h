// Primary rays of the backward camera runs: ray generation for every sensor
// type, the cone receiver's importance weight, terrain following and the ray
// differentials of a pixel, in the common subset of C++ and GLSL
// (subset/camera.glsl). Entry into the periodic scene cell is in
// periodic_cell.h.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/pcg32.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/shading_frame.h"
#include "core/physics/subset.h"
#include "core/physics/transform.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/camera.glsl"

// The cone receiver's weight with its three numbers drawn from rng; draws
// none and weighs 1 for any other sensor.
VORN_HD inline float cone_receiver_weight(const CameraModel& c, Vec3 sun, Pcg32& rng, Vec3& direction) {
    if (c.type != kSensorConeReceiver) return 1.0f;
    float u[3];
    rng.advance3(u);
    return cone_receiver_weight(c, sun, u[0], u[1], u[2], direction);
}

}  // namespace vorn::physics
