// The per-element and per-sample arithmetic of the fluorescence (SIF)
// process, shared by every backend's executors and written once for the
// host, the CUDA kernels and the shaders in subset/sif_assembly.glsl; here
// the mesh face sources over an element's excitation rows.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/box_photons.h"
#include "core/physics/hd.h"
#include "core/physics/instance_sif_source.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/sif_assembly.glsl"

// `forward` and `backward` are the material's matrix rows of one emission
// band over the X excitation bands, `apar_top` and `apar_bottom` the
// element's absorbed energy per excitation band.
VORN_HD inline MeshSifFaceSources mesh_sif_face_sources(const float* forward, const float* backward,
                                                         const float* apar_top, const float* apar_bottom,
                                                         int32_t X, float phi_f) {
    MeshSifFaceSources sums = zero_mesh_sif_face_sources();
    for (int32_t k = 0; k < X; ++k) add_mesh_sif_excitation(sums, forward[k], backward[k], apar_top[k], apar_bottom[k]);
    return scale_mesh_sif_face_sources(sums, phi_f);
}

}  // namespace vorn::physics
