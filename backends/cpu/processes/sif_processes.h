// The CPU executors of the fluorescence (SIF) process: finalisation of the
// absorbed spectra into yields and excitation-band absorption, assembly of
// per-instance source fields from leaf samples, and the face sources of
// mesh leaves. Each validates its request again and runs one statically
// scheduled OpenMP loop whose iterations write disjoint outputs, so results
// do not depend on the thread count.
#pragma once

#include "core/processes/sif_requests.h"

namespace vorn::scene {
struct SceneContent;
}

namespace vorn::embree {

class EmbreeSceneManager;

// Gated on the scene's Field-program requirements, which must be present;
// the scene is read for nothing else.
SifProcessResult run_sif_process_finalization_cpu(const EmbreeSceneManager& scene, const SifProcessRequest& request);
SifProcessResult run_sif_process_finalization_cpu(const scene::SceneContent& scene, const SifProcessRequest& request);

// The scene is not read. Refused with MemoryLimitExceeded before anything is
// allocated when the fields and accumulators would need more than the
// machine's physical memory.
SifAssemblyResult run_sif_source_assembly_cpu(const EmbreeSceneManager& scene, const SifAssemblyRequest& request);
SifAssemblyResult assemble_sif_source_fields_cpu(const SifAssemblyRequest& request);

// The scene is not read.
MeshSifResult run_mesh_sif_source_assembly_cpu(const EmbreeSceneManager& scene, const MeshSifRequest& request);
MeshSifResult assemble_mesh_sif_sources_cpu(const MeshSifRequest& request);

}  // namespace vorn::embree
