// The conformance rows of the shared formulas for C++ (host and CUDA); the
// Vulkan side is backends/vulkan/shaders/physics_conformance.comp and
// process_conformance.comp.
#pragma once

#include "core/physics/absorbed_par.h"
#include "core/physics/box_photons.h"
#include "core/physics/bsdf.h"
#include "core/physics/camera.h"
#include "core/physics/leaf_physiology.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/planck.h"
#include "core/physics/ray_offset.h"
#include "core/physics/pcg32.h"
#include "core/physics/sif_assembly.h"
#include "core/physics/sky.h"
#include "core/physics/static_photosynthesis.h"
#include "core/physics/subset.h"
#include "core/physics/turbid_candidate.h"
#include "core/physics/turbid_field_octree.h"
#include "core/physics/turbid_reduction.h"

namespace vorn::physics {

#include "core/physics/subset/conformance.glsl"

// That is 76 scalars in and 74 out, at four bytes each. Adding one to a row changes its size by 4,
// and the number here must follow.
static_assert(sizeof(ConformanceInput) == 304 && sizeof(ConformanceOutput) == 296,
              "conformance rows are 32-bit scalars, laid out as std430 lays them out");
// No total is fixed for these rows, so they can gain 32-bit scalars without a change here. The
// alignment of 4 keeps out members that need 8, such as a double on common 64-bit platforms, which
// could bring padding into the row.
static_assert(sizeof(ProcessConformanceInput) % 4 == 0 && sizeof(ProcessConformanceOutput) % 4 == 0 &&
                  alignof(ProcessConformanceInput) == 4 && alignof(ProcessConformanceOutput) == 4,
              "process conformance rows are 32-bit scalars, laid out as std430 lays them out");

}  // namespace vorn::physics
