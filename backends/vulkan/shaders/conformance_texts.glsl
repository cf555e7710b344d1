// The shared texts the conformance tables evaluate beyond the surface and
// camera models, then the tables themselves; after common_subset.glsl and
// the texts physics_conformance.comp includes first.
#ifndef VORN_CONFORMANCE_TEXTS_GLSL
#define VORN_CONFORMANCE_TEXTS_GLSL

#include "../../../core/physics/subset/photon_launch.glsl"
#include "../../../core/physics/subset/leaf_physiology.glsl"
#include "../../../core/physics/subset/absorbed_par.glsl"
#include "../../../core/physics/subset/static_photosynthesis.glsl"
#include "../../../core/physics/subset/sif_orientation.glsl"
#include "../../../core/physics/subset/sif_assembly.glsl"
#include "../../../core/physics/subset/turbid_candidate.glsl"
#include "../../../core/physics/subset/turbid_field_octree.glsl"
#include "../../../core/physics/subset/turbid_reduction.glsl"
#include "../../../core/physics/subset/conformance.glsl"

#endif
