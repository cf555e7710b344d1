// The CUDA executors of the fluorescence (SIF) process: finalisation of the
// absorbed spectra into yields and excitation-band absorption (gated on the
// scene's Field-program requirements, which must be present), assembly of
// per-instance source fields from leaf samples, and the two face sources of
// mesh leaves. Each validates its request and checks its launches before
// any device work, keeps its device arrays for the call only and waits for
// its kernels; a failure frees everything the call allocated.
#pragma once

#include <string>

#include "core/processes/sif_requests.h"

namespace vorn {
class Simulator;
class SceneManager;
namespace scene {
struct SceneContent;
}
}  // namespace vorn

namespace vorn::optix {

SifProcessResult finalize_sif_process(const scene::SceneContent& scene, const SifProcessRequest& request);
SifAssemblyResult assemble_sif_source(const SifAssemblyRequest& request);
MeshSifResult assemble_mesh_sif_source(const MeshSifRequest& request);

// The identity the SIF process artifact publishes.
const std::string& sif_process_source_identity();

// The module's executors: the finalisation takes (simulator, scene, request)
// and reads the scene only for its gate; the assemblies take (simulator,
// request). The simulator is not read.
SifProcessResult run_sif_process_finalization_optix(Simulator& simulator, const SceneManager& scene,
                                                    const SifProcessRequest& request);
SifAssemblyResult run_sif_source_assembly_optix(Simulator& simulator, const SifAssemblyRequest& request);
MeshSifResult run_mesh_sif_source_assembly_optix(Simulator& simulator, const MeshSifRequest& request);

}  // namespace vorn::optix
