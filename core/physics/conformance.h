// The conformance row of the shared formulas for C++ (host and CUDA); the
// Vulkan side is backends/vulkan/shaders/physics_conformance.comp.
#pragma once

#include "core/physics/bsdf.h"
#include "core/physics/camera.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/planck.h"
#include "core/physics/ray_offset.h"
#include "core/physics/pcg32.h"
#include "core/physics/sky.h"
#include "core/physics/subset.h"

namespace vorn::physics {

#include "core/physics/subset/conformance.glsl"

static_assert(sizeof(ConformanceInput) == 304 && sizeof(ConformanceOutput) == 288,
              "conformance rows are 32-bit scalars, laid out as std430 lays them out");

}  // namespace vorn::physics
