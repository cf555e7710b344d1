// The Vulkan executors of the element-level plant processes: the leaf
// physiology solver (one call, or a workspace kept over the iterations of a
// closure), static photosynthesis and absorbed PAR. Each validates its
// request, makes every buffer for the call (or the workspace) in host-visible
// memory, records one dispatch and reads the results back from the mapped
// buffers; a failure releases what the call made and propagates.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/processes/process_pipelines.h"
#include "core/processes/plant_requests.h"
#include "core/processes/plant_results.h"

namespace vorn::vulkan {

class VulkanContext;
class VulkanSceneManager;
struct ComputePipelineBundle;

// The 29 storage buffers of physiology.spv for one element count, and the
// one set that binds them. Binding 0 holds the APAR [element, band],
// bindings 1 to 28 one value per element (inputs 1-9 and 15-24, outputs
// 10-14 and 25-28). The first solve uploads the per-element constants
// (bindings 2-9 and 17-24) and fixes the energy-balance mode; later solves
// upload only the APAR, temperature and absorbed shortwave and longwave.
// Binding 29 is the workspace's stop word.
// The pipeline belongs to the scene and outlives the workspace.
class PhysiologyWorkspace {
public:
    // Its buffers; the run's stop word is the binding after them.
    static constexpr std::uint32_t kBindings = 29;

    PhysiologyWorkspace(VulkanContext& context, const ComputePipelineBundle& pipeline, std::uint64_t element_count,
                        std::uint64_t apar_count);
    ~PhysiologyWorkspace();
    PhysiologyWorkspace(const PhysiologyWorkspace&) = delete;
    PhysiologyWorkspace& operator=(const PhysiologyWorkspace&) = delete;

    std::uint64_t element_count() const { return element_count_; }
    std::uint64_t apar_count() const { return apar_count_; }
    bool inputs_uploaded() const { return inputs_uploaded_; }
    const Buffer& buffer(std::uint32_t binding) const { return buffers_[binding]; }

private:
    friend PhysiologyResult& run_physiology_solver(PhysiologyWorkspace&, PhysiologyResult&,
                                                   const PhysiologyRequest&);
    VulkanContext* context_;
    const ComputePipelineBundle* pipeline_;
    std::uint64_t element_count_;
    std::uint64_t apar_count_;
    std::array<Buffer, kBindings> buffers_;
    RunStopWord stop_;
    VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
    VkDescriptorSet descriptor_set_ = VK_NULL_HANDLE;
    bool inputs_uploaded_ = false;
    bool energy_balance_mode_ = false;
};

// The scene's physiology pipeline, made on its first use.
const ComputePipelineBundle& physiology_pipeline(const VulkanSceneManager& scene);

// One solve on `workspace`: fills and returns `result` (vectors not read
// back stay empty). A refused or failed solve leaves the workspace's
// constants as they were.
PhysiologyResult& run_physiology_solver(PhysiologyWorkspace& workspace, PhysiologyResult& result,
                                        const PhysiologyRequest& request);

// Static photosynthesis and absorbed PAR share photosynthesis_process.spv
// and one dispatch (`photosynthesis` null: absorbed PAR only). The scene is
// read for its pipeline and its Field-program gate: absent without the
// scene's compiler requirements, else checked under the entry "turbid" when
// the scene holds an optical turbid medium and "mesh" otherwise, before the
// request is read.
PhotosynthesisProcessResult& dispatch_photosynthesis_process(const VulkanSceneManager& scene,
                                                             PhotosynthesisProcessResult& result,
                                                             const AbsorbedParRequest& absorbed,
                                                             const PhotosynthesisProcessRequest* photosynthesis);

// The module's executors.
PhysiologyResult solve_physiology(const VulkanSceneManager& scene, const PhysiologyRequest& request);
PhotosynthesisProcessResult execute_photosynthesis_process_static(const VulkanSceneManager& scene,
                                                                  const PhotosynthesisProcessRequest& request);
AbsorbedParResult extract_absorbed_par(const VulkanSceneManager& scene, const AbsorbedParRequest& request);

}  // namespace vorn::vulkan
