// The Vulkan executors of the fluorescence process: finalisation of the
// yield and absorbed energy per element (sif_process.spv, behind the
// scene's compiler Field requirements), the two faces' sources of mesh
// leaves (mesh_sif_source_assembly.spv) and the source fields of leaf
// samples (sif_source_assembly.spv, four phases in one recording). Each
// makes its buffers and set for the call and reads the results back from
// the mapped buffers.
#pragma once

#include "core/processes/sif_requests.h"

namespace vorn::vulkan {

class VulkanSceneManager;

SifProcessResult finalize_sif_process(const VulkanSceneManager& scene, const SifProcessRequest& request);
SifAssemblyResult assemble_sif_source(const VulkanSceneManager& scene, const SifAssemblyRequest& request);
MeshSifResult assemble_mesh_sif_source(const VulkanSceneManager& scene, const MeshSifRequest& request);

}  // namespace vorn::vulkan
