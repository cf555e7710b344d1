#include "backends/vulkan/processes/plant_processes.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/processes/process_pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/vk_result.h"

namespace vorn::vulkan {

namespace {

constexpr std::uint64_t kProcessGroupSize = 128;

// Bindings of physiology.spv.
enum PhysiologyBinding : std::uint32_t {
    kApar = 0,
    kTemperature = 1,
    kCo2 = 2,  // through 9: the leaf constants, in request order
    kAn = 10,
    kGs = 11,
    kCi = 12,
    kPhiF = 13,
    kConverged = 14,
    kAbsorbedShortwave = 15,
    kAbsorbedLongwave = 16,
    kAirTemperature = 17,  // through 24: the energy-balance constants
    kSolvedTemperature = 25,
    kNetRadiation = 26,
    kSensibleHeat = 27,
    kLatentHeat = 28,
};

struct PhysiologyPushConstants {
    std::int32_t n_elements;
    std::int32_t n_bands;
    std::int32_t max_iterations;
    float tolerance;
    std::uint32_t dynamic_energy_balance;
    std::uint32_t solve_leaf_temperature;
};
static_assert(sizeof(PhysiologyPushConstants) == 24, "physiology.spv's 24-byte push record");

ExecutionRecord process_record(WorkflowIdentity workflow, const char* executor) {
    return ExecutionRecord(BackendIdentity::vulkan, workflow, executor, true);
}

std::uint64_t process_groups(std::uint64_t n) { return (n + kProcessGroupSize - 1) / kProcessGroupSize; }

void upload_floats(Buffer& b, const float* values, std::uint64_t n) {
    b.upload(values, n * sizeof(float), 0);
}

void upload_zeros(Buffer& b, const std::vector<float>& zeros) { b.upload(zeros.data(), zeros.size() * sizeof(float), 0); }

std::vector<float> download_floats(const Buffer& b, std::uint64_t n) {
    std::vector<float> out(n);
    b.download(out.data(), n * sizeof(float), 0);
    return out;
}

std::vector<std::uint8_t> download_flags(const Buffer& b, std::uint64_t n) {
    std::vector<std::uint32_t> words(n);
    b.download(words.data(), n * sizeof(std::uint32_t), 0);
    std::vector<std::uint8_t> out(n);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = words[i] != 0 ? 1 : 0;
    return out;
}

}  // namespace

// --- leaf physiology --------------------------------------------------------------------

const ComputePipelineBundle& physiology_pipeline(const VulkanSceneManager& scene) {
    ComputePipelineBundle& b = scene.process_pipelines().physiology;
    ensure_storage_pipeline(scene.context(), b, scene.shader_path("physiology.spv"), PhysiologyWorkspace::kBindings,
                            sizeof(PhysiologyPushConstants), "physiology");
    return b;
}

PhysiologyWorkspace::PhysiologyWorkspace(VulkanContext& context, const ComputePipelineBundle& pipeline,
                                         std::uint64_t element_count, std::uint64_t apar_count)
    : context_(&context), pipeline_(&pipeline), element_count_(element_count), apar_count_(apar_count) {
    buffers_[kApar] = make_process_buffer(context, apar_count * sizeof(float));
    for (std::uint32_t i = 1; i < kBindings; ++i) buffers_[i] = make_process_buffer(context, element_count * 4);
    VkDevice device = context.device;
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kBindings};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    check_vk_result(vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool_),
                    "vkCreateDescriptorPool(physiology workspace)");
    try {
        VkDescriptorSetAllocateInfo set_info{};
        set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        set_info.descriptorPool = descriptor_pool_;
        set_info.descriptorSetCount = 1;
        set_info.pSetLayouts = &pipeline.set_layout;
        check_vk_result(vkAllocateDescriptorSets(device, &set_info, &descriptor_set_),
                        "vkAllocateDescriptorSets(physiology workspace)");
        std::vector<const Buffer*> bound;
        for (const Buffer& b : buffers_) bound.push_back(&b);
        write_storage_descriptors(device, descriptor_set_, bound);
    } catch (...) {
        vkDestroyDescriptorPool(device, descriptor_pool_, nullptr);
        throw;
    }
}

PhysiologyWorkspace::~PhysiologyWorkspace() {
    vkDestroyDescriptorPool(context_->device, descriptor_pool_, nullptr);
}

PhysiologyResult& run_physiology_solver(PhysiologyWorkspace& w, PhysiologyResult& result,
                                        const PhysiologyRequest& request) {
    validate_physiology_request(request);
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    if (static_cast<std::uint64_t>(request.n_elements) != w.element_count_ ||
        physiology_apar_size(request) != w.apar_count_) {
        throw std::invalid_argument("physiology workspace shape does not match request");
    }
    const std::uint64_t n = w.element_count_;
    const bool energy = request.dynamic_energy_balance != 0;
    auto& buffer = w.buffers_;
    upload_floats(buffer[kApar], request.apar.data, w.apar_count_);
    upload_floats(buffer[kTemperature], request.temperature.data, n);
    const std::vector<float> zeros(n, 0.0f);
    if (!w.inputs_uploaded_) {
        const FloatRequestArray* constants[] = {&request.co2,    &request.relative_humidity,
                                                &request.vcmax25, &request.jmax25,
                                                &request.rd25,   &request.ball_berry_slope,
                                                &request.ball_berry_intercept, &request.quantum_yield};
        for (std::uint32_t k = 0; k < 8; ++k) upload_floats(buffer[kCo2 + k], constants[k]->data, n);
        const FloatRequestArray* environment[] = {&request.air_temperature, &request.vapor_pressure,
                                                  &request.pressure,        &request.wind,
                                                  &request.emissivity,      &request.sidedness,
                                                  &request.leaf_width,      &request.stomata_sides};
        for (std::uint32_t k = 0; k < 8; ++k) {
            if (energy)
                upload_floats(buffer[kAirTemperature + k], environment[k]->data, n);
            else
                upload_zeros(buffer[kAirTemperature + k], zeros);
        }
        w.energy_balance_mode_ = energy;
        w.inputs_uploaded_ = true;
    } else if (energy != w.energy_balance_mode_) {
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");
    }
    if (energy) {
        upload_floats(buffer[kAbsorbedShortwave], request.absorbed_shortwave.data, n);
        upload_floats(buffer[kAbsorbedLongwave], request.absorbed_longwave.data, n);
    } else {
        upload_zeros(buffer[kAbsorbedShortwave], zeros);
        upload_zeros(buffer[kAbsorbedLongwave], zeros);
    }
    for (std::uint32_t b : {kAn, kGs, kCi, kPhiF, kConverged, kSolvedTemperature, kNetRadiation, kSensibleHeat,
                            kLatentHeat}) {
        upload_zeros(buffer[b], zeros);  // 0.0f and the u32 0 share their bits
    }

    const PhysiologyPushConstants push{request.n_elements,
                                       request.n_bands,
                                       request.max_iterations,
                                       request.tolerance,
                                       energy ? 1u : 0u,
                                       request.iterate_temperature != 0 ? 1u : 0u};
    submit_process_dispatch(*w.context_, *w.pipeline_, w.descriptor_set_, &push, sizeof push, process_groups(n),
                            "Vulkan physiology solver dispatch");

    result = PhysiologyResult{};
    result.converged = download_flags(buffer[kConverged], n);
    if (energy) result.temperature = download_floats(buffer[kSolvedTemperature], n);
    if (request.fill_outputs != 0) {
        result.an = download_floats(buffer[kAn], n);
        result.gs = download_floats(buffer[kGs], n);
        result.ci = download_floats(buffer[kCi], n);
        result.phi_f = download_floats(buffer[kPhiF], n);
        if (energy) {
            result.net_radiation = download_floats(buffer[kNetRadiation], n);
            result.sensible_heat = download_floats(buffer[kSensibleHeat], n);
            result.latent_heat = download_floats(buffer[kLatentHeat], n);
        }
    }
    result.execution = process_record(WorkflowIdentity::physiology_solver, "vulkan.slang.physiology_solver");
    return result;
}

PhysiologyResult solve_physiology(const VulkanSceneManager& scene, const PhysiologyRequest& request) {
    validate_physiology_request(request);
    const ComputePipelineBundle& pipeline = physiology_pipeline(scene);
    const std::uint64_t apar_count = physiology_apar_size(request);
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    PhysiologyWorkspace workspace(scene.context(), pipeline, static_cast<std::uint64_t>(request.n_elements),
                                  apar_count);
    PhysiologyResult result;
    run_physiology_solver(workspace, result, request);
    return result;
}

}  // namespace vorn::vulkan
