// Leaf normals of turbid vegetation: drawn from a leaf-angle distribution,
// and the normal of the leaf a ray actually meets, which is weighted by the
// leaf's area projected along the ray. The normal is in the medium's frame,
// whose z axis is the world vertical.
#pragma once

#include <math.h>

#include "core/physics/hd.h"
#include "core/physics/leaf_angle.h"
#include "core/physics/pcg32.h"
#include "core/physics/shading_frame.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

// The samplers, shared with the shaders.
#include "core/physics/subset/leaf_normal_sampling.glsl"

VORN_HD inline Vec3 sample_leaf_inclination(int type, Pcg32& rng) {
    return sample_leaf_inclination_from(type, rng.state, rng.increment);
}

VORN_HD inline ProjectedLeafNormal sample_projected_leaf_normal(int type, Vec3 d, Pcg32& rng) {
    return sample_projected_leaf_normal_from(type, d, rng.state, rng.increment);
}

}  // namespace vorn::physics
