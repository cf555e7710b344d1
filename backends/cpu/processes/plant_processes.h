// The CPU executors of the element-level plant processes: the leaf physiology
// solver, absorbed PAR extraction and static photosynthesis. Each validates
// its request again, solves every element in one statically scheduled OpenMP
// loop whose iterations write disjoint outputs (so results do not depend on
// the thread count) and returns its result by value.
#pragma once

#include "core/processes/field_program.h"
#include "core/processes/plant_requests.h"
#include "core/processes/plant_results.h"

namespace vorn::embree {

class EmbreeSceneManager;

// The Field-program gate of the CPU element processes: absent when the scene
// carries no compiler requirements; otherwise derivation and comparison, the
// coverage under `entry_word` and the artifact check (a Field-program mismatch
// on any difference). The artifact's source identity is the CPU one that the
// transport also reports (cpu_transport_source_identity).
FieldProgramSelection check_cpu_process_field_program(const scene::SceneContent& scene, const char* entry_word);

// The execution record of a CPU process executor (backend "embree", native).
ExecutionRecord cpu_process_record(WorkflowIdentity workflow, const char* executor);

// The scene is not read.
PhysiologyResult run_physiology_solver_cpu(const EmbreeSceneManager& scene, const PhysiologyRequest& request);

// The scene is read only for the Field-program gate.
AbsorbedParResult run_absorbed_par_extraction_cpu(const EmbreeSceneManager& scene, const AbsorbedParRequest& request);
PhotosynthesisProcessResult run_photosynthesis_process_static_cpu(const EmbreeSceneManager& scene,
                                                                  const PhotosynthesisProcessRequest& request);

// Scene-free forms, for callers that hold only the scene content.
PhysiologyResult solve_physiology_elements_cpu(const PhysiologyRequest& request);
AbsorbedParResult run_absorbed_par_extraction_cpu(const scene::SceneContent& scene, const AbsorbedParRequest& request);
PhotosynthesisProcessResult run_photosynthesis_process_static_cpu(const scene::SceneContent& scene,
                                                                  const PhotosynthesisProcessRequest& request);

}  // namespace vorn::embree
