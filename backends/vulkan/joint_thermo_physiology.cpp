#include "backends/vulkan/joint_thermo_physiology.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/transient_compute.h"
#include "backends/vulkan/workflows/frame.h"
#include "backends/vulkan/workflows/turbid_leaf_rrt.h"
#include "backends/vulkan/workflows/turbid_leaf_rrt_resident.h"
#include "core/capabilities/input_checks.h"
#include "core/turbid/registry.h"
#include "core/turbid/state_build.h"
#include "core/turbid/state_token.h"
#include "core/processes/joint_publication.h"

namespace vorn::vulkan {

namespace {

// The Vulkan module's joint state identifiers: 1, 2, ...
std::atomic<std::uint64_t> g_next_state_id{1};

constexpr VkBufferUsageFlags kJointUsage =
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
constexpr VkMemoryPropertyFlags kJointRequired =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// The 26 value rows of the result, row r at r x n.
std::vector<float> joint_value_rows(const JointThermoPhysiologyRequest& q, const JointThermoPhysiologyResult& r) {
    const std::size_t n = q.size();
    const std::vector<float>* rows[kJointValueRows - 1] = {
        &r.temperature,          &r.an,                   &r.gs,
        &r.absorbed_longwave,    &r.net_radiation,        &r.sensible_heat,
        &r.latent_heat,          &r.sunlit_fraction,      &r.temperature_sunlit,
        &r.temperature_shaded,   &r.an_sunlit,            &r.an_shaded,
        &r.gs_sunlit,            &r.gs_shaded,            &r.net_radiation_sunlit,
        &r.net_radiation_shaded, &r.sensible_heat_sunlit, &r.sensible_heat_shaded,
        &r.latent_heat_sunlit,   &r.latent_heat_shaded,   &r.phi_f,
        &r.phi_f_sunlit,         &r.phi_f_shaded,         &r.absorbed_shortwave,
        &r.emitted_longwave};
    std::vector<float> block(kJointValueRows * n, 0.0f);
    for (std::size_t row = 0; row + 1 < kJointValueRows; ++row) {
        const std::vector<float>& v = *rows[row];
        for (std::size_t i = 0; i < n && i < v.size(); ++i) block[row * n + i] = v[i];
    }
    for (std::size_t i = 0; i < n && i < r.formulation.size(); ++i)
        block[(kJointValueRows - 1) * n + i] = static_cast<float>(r.formulation[i]);
    return block;
}

std::shared_ptr<Buffer> upload_values(VulkanContext& context, const std::vector<float>& values) {
    const VkDeviceSize bytes = std::max<VkDeviceSize>(values.size() * sizeof(float), 4);
    check_storage_binding(bytes, context.limits.max_storage_buffer_range, "joint thermo-physiology values");
    auto buffer = std::make_shared<Buffer>(context, bytes, kJointUsage, kJointRequired,
                                           VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | kJointRequired);
    if (!values.empty()) buffer->upload(values.data(), values.size() * sizeof(float));
    return buffer;
}

// The joint shader's push constants: the phase, the element, owner and
// sample counts.
struct JointPhasePush {
    std::uint32_t phase, elements, owners, samples;
};
constexpr std::uint32_t kJointPhaseState = 3, kJointPhaseOwnerSums = 4;

// One phase of joint_thermo_physiology.spv over `items` items, read back by
// the host when it returns.
void run_joint_phase(VulkanSceneManager& scene, const std::array<VkBuffer, kJointShaderBindings>& bound,
                     const JointPhasePush& push, std::uint64_t items) {
    VulkanContext& ctx = scene.context();
    const ComputePipelineBundle& bundle = scene.joint_thermo_physiology_pipeline();
    const PerCallDescriptorSet descriptors(ctx.device, bundle.set_layout, "joint thermo physiology");
    write_storage_descriptors(ctx.device, descriptors.set(), bound.data(), kJointShaderBindings);
    const GroupCount groups = split_dispatch(std::max<std::uint64_t>(1, (items + 127) / 128),
                                             ctx.limits.max_compute_work_group_count, "joint thermo physiology");
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        vkCmdPushConstants(cmd, bundle.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
        record_dispatch(cmd, bundle.pipeline, bundle.pipeline_layout, descriptors.set(), groups);
        barrier_compute_to_host(cmd);
    });
}

// The leaf transfer's per-owner lists for one domain's longwave pass: each
// owner sees its own transport medium alone (as the host tables the shared
// solve builds for other modules), with the pass's leaf optics and sky.
TurbidActiveMediaExpansion joint_domain_expansion(const JointLongwaveTrace& j, const TurbidDomain& domain) {
    const JointThermoPhysiologyRequest& q = *j.request;
    const TurbidSamplePool& pool = domain.sample_pool;
    const std::size_t m = pool.owners.size();
    TurbidActiveMediaExpansion e;
    TurbidOwnerActiveMedia& owners = e.owners;
    const std::vector<std::size_t> elements = joint_turbid_owner_elements(q, j.domain_id, m);
    owners.owner_active_offsets.push_back(0);
    for (std::size_t o = 0; o < m; ++o) {
        const std::size_t element = elements[o];
        const std::int32_t medium = q.transport_medium_ids[element], instance = q.transport_instance_ids[element];
        owners.owner_medium_ids.push_back(medium);
        owners.owner_instance_ids.push_back(instance);
        if (medium >= 0) {
            owners.owner_active_medium_ids.push_back(medium);
            owners.owner_active_instance_ids.push_back(instance);
            owners.expanded_total += pool.owner_offsets[o + 1] - pool.owner_offsets[o];
        }
        owners.owner_active_offsets.push_back(static_cast<std::int32_t>(owners.owner_active_medium_ids.size()));
    }
    e.medium_reflectance = *j.medium_reflectance;
    e.medium_back_reflectance = *j.medium_back_reflectance;
    e.medium_transmittance = *j.medium_transmittance;
    e.medium_optics_given = *j.medium_optics_given;
    e.sky_radiance = {q.sky_lw_radiance};
    return e;
}

std::vector<float> download_floats(const Buffer& buffer, std::size_t n) {
    std::vector<float> v(n);
    if (n > 0) buffer.download(v.data(), 4 * n, 0);
    return v;
}

// The scene as the shared solve reads it. The primitive pass is the
// host-fed leaf transfer over the primitives' centroids; a domain's pass is
// the resident leaf transfer over the domain's samples on the device, with
// the pass's primitive sources uploaded beside them (the solve has passed
// its own Field-program gate).
class VulkanJointBackend final : public JointSolveBackend {
public:
    explicit VulkanJointBackend(VulkanSceneManager& scene) : scene_(scene) {}

    std::uint64_t primitive_count() const override {
        return static_cast<std::uint64_t>(std::max(scene_.n_primitives(), 0));
    }
    std::size_t instance_count() const override {
        return static_cast<std::size_t>(std::max(scene_.num_instances(), 0));
    }
    std::size_t medium_count() const override { return scene_.media().media.size(); }
    std::vector<scene::WorldPrimitive> world_primitives() const override {
        return scene_.build_world_primitive_table();
    }
    const TurbidDomainRegistry& turbid_domains() const override { return scene_.turbid_residency().registry; }
    const TurbidStateRegistry& turbid_states() const override { return scene_.turbid_residency().states; }
    JointLongwaveIrradiance trace_primitive_longwave(const JointLongwaveTrace& j) override {
        const JointThermoPhysiologyRequest& q = *j.request;
        TurbidLeafRrtRequest t;
        attach_leaf_samples(*j.samples, t);
        t.n_bands = 1;
        t.rays_per_sample = q.rays_per_element;
        t.max_depth = q.max_depth;
        t.sun_irradiance = {0.0f};
        t.sky_diffuse_radiance = {q.sky_lw_radiance};
        t.thermal_mode = true;
        t.instance_lw_radiance = *j.instance_radiance;
        t.instance_emissivity = j.sources->instance_emissivity;
        t.primitive_temperatures = j.sources->primitive_temperature;
        t.primitive_emissivities = j.sources->primitive_emissivity;
        t.medium_reflectance = *j.medium_reflectance;
        t.medium_back_reflectance = *j.medium_back_reflectance;
        t.medium_transmittance = *j.medium_transmittance;
        t.medium_optics_given = *j.medium_optics_given;
        TurbidLeafRrtResult traced = scene_.run_turbid_stage_leaf_rrt(t);
        return {std::move(traced.top), std::move(traced.bottom)};
    }
    bool traces_resident_domain_samples() const override { return true; }
    bool stages_turbid_states() const override { return false; }
    bool reduces_domain_longwave() const override { return true; }
    // The pass, then its per-owner sums on the device (phase 4): two doubles
    // per owner come back.
    std::vector<JointOwnerLongwave> trace_domain_owner_longwave(const JointLongwaveTrace& j,
                                                                const std::vector<float>& back) override {
        const TurbidLeafRrtResidentOutputs out = trace_resident_domain(j);
        const auto resident = find_resident_turbid_domain(
            scene_.turbid_residency(), j.domain_id,
            "Vulkan joint_thermo_physiology requires resident Turbid sample buffers. No fallback was performed.");
        const TurbidSamplePool& pool = resident.first->sample_pool;
        const std::size_t m = pool.owners.size();
        if (out.top == nullptr || back.size() != m) return std::vector<JointOwnerLongwave>(m);
        VulkanContext& ctx = scene_.context();
        Buffer backs(ctx, 4 * m, kJointUsage, kJointRequired);
        backs.upload(back.data(), 4 * m);
        Buffer sums(ctx, 16 * m, kJointUsage, kJointRequired);
        std::array<VkBuffer, kJointShaderBindings> bound{};
        bound.fill(backs.handle());
        bound[2] = resident.second->owner_offsets->handle();
        bound[6] = resident.second->samples->handle();
        bound[7] = out.top->handle();
        bound[8] = out.bottom->handle();
        bound[9] = backs.handle();
        bound[10] = sums.handle();
        run_joint_phase(scene_, bound,
                        {kJointPhaseOwnerSums, 0, static_cast<std::uint32_t>(m),
                         static_cast<std::uint32_t>(pool.samples.size())},
                        m);
        std::vector<double> words(2 * m);
        sums.download(words.data(), 16 * m);
        std::vector<JointOwnerLongwave> result(m);
        for (std::size_t o = 0; o < m; ++o) result[o] = {words[2 * o], words[2 * o + 1]};
        return result;
    }
    JointLongwaveIrradiance trace_domain_longwave(const JointLongwaveTrace& j) override {
        const TurbidLeafRrtResidentOutputs out = trace_resident_domain(j);
        if (out.top == nullptr) return {};
        const std::size_t s = find_turbid_domain(scene_.turbid_residency().registry, j.domain_id).sample_pool.samples.size();
        return {download_floats(*out.top, s), download_floats(*out.bottom, s)};
    }

private:
    // The resident leaf transfer over the domain's samples, its outputs left
    // in the scene's radiation set; none for a domain without samples.
    TurbidLeafRrtResidentOutputs trace_resident_domain(const JointLongwaveTrace& j) {
        const auto resident = find_resident_turbid_domain(
            scene_.turbid_residency(), j.domain_id,
            "Vulkan joint_thermo_physiology requires resident Turbid sample buffers. No fallback was performed.");
        const TurbidDomain& domain = *resident.first;
        const std::size_t s = domain.sample_pool.samples.size(), m = domain.sample_pool.owners.size();
        // A domain without samples has nothing to trace (the transfer refuses n = 0).
        TurbidLeafRrtResidentOutputs out;
        if (s == 0 || m == 0) return out;
        check_device_index(s, "joint Turbid sample");
        check_device_index(m, "joint Turbid owner");
        const TurbidActiveMediaExpansion e = joint_domain_expansion(j, domain);
        const JointThermoPhysiologyRequest& q = *j.request;
        upload_sources(primitive_temperatures_, j.sources->primitive_temperature);
        upload_sources(primitive_emissivities_, j.sources->primitive_emissivity);
        TurbidLeafRrtResidentRequest t;
        t.n = static_cast<std::uint32_t>(s);
        t.m = static_cast<std::uint32_t>(m);
        t.sun = {0.0f};
        t.sky = e.sky_radiance;
        t.n_bands = 1;
        t.rays_per_sample = q.rays_per_element;
        t.max_depth = q.max_depth;
        t.seed = 0;  // the host run's streams, which the CPU module draws too
        t.thermal = true;
        t.instance_lw_radiance = j.instance_radiance;
        t.instance_emissivity = &j.sources->instance_emissivity;
        t.resident_primitive_temperatures = primitive_temperatures_.get();
        t.resident_primitive_emissivities = primitive_emissivities_.get();
        scene_.run_turbid_leaf_rrt(out, scene_.turbid_radiation_buffers(), *resident.second->samples,
                                   *resident.second->owner_offsets, e, t);
        return out;
    }

    // One f32 per scene primitive (at least one), written every pass.
    void upload_sources(std::unique_ptr<Buffer>& buffer, const std::vector<float>& values) {
        const VkDeviceSize bytes = std::max<VkDeviceSize>(4 * values.size(), 4);
        if (!buffer) {
            check_storage_binding(bytes, scene_.context().limits.max_storage_buffer_range,
                                  "joint thermo-physiology primitive sources");
            buffer = std::make_unique<Buffer>(scene_.context(), bytes, kJointUsage, kJointRequired,
                                              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | kJointRequired);
        }
        const float zero = 0.0f;
        if (values.empty()) buffer->upload(&zero, 4);
        else buffer->upload(values.data(), 4 * values.size());
    }

    VulkanSceneManager& scene_;
    std::unique_ptr<Buffer> primitive_temperatures_, primitive_emissivities_;
};

}  // namespace

namespace {

// The new static-physiology state of a converged solve's domain, when it
// holds a radiation state: assembled on the device (phase 3) from that
// state's values and the value rows, never through the host.
void stage_joint_turbid_state(VulkanSceneManager& scene, const JointThermoPhysiologyRequest& request,
                              std::uint64_t domain_id, VulkanJointExecution& x) {
    VulkanTurbidResidency& residency = scene.turbid_residency();
    const TurbidState* radiation = joint_radiation_state(residency.states, residency.registry, domain_id);
    if (radiation == nullptr) return;
    const auto source = residency.state_buffers.find(radiation->token.state_id);
    const auto resident = find_resident_turbid_domain(
        residency, domain_id,
        "Vulkan joint_thermo_physiology requires resident Turbid sample buffers. No fallback was performed.");
    if (source == residency.state_buffers.end() || !source->second.values)
        throw std::runtime_error(
            "Vulkan joint Turbid state requires resident radiation device values. No fallback was performed.");
    const TurbidDomain& domain = *resident.first;
    const std::size_t m = domain.descriptor.components.size(), n = domain.sample_pool.samples.size();
    const std::vector<std::size_t> owners = joint_turbid_owner_elements(request, domain_id, m);
    std::vector<std::uint32_t> elements;
    TurbidDeviceStateIdentity identity;
    for (std::size_t j : owners) {
        elements.push_back(static_cast<std::uint32_t>(j));
        identity.owner_formulations.push_back(x.solve.result.formulation.at(j));
    }
    const VulkanTurbidDevice& device = residency.device;
    device.check_binding(4 * std::uint64_t{kTurbidHostPackedRows} * n, "joint Turbid state");
    x.staged_values = device.allocate(4 * std::uint64_t{kTurbidHostPackedRows} * n, "joint Turbid state");
    x.staged_convergence = device.allocate(4 * n, "joint Turbid convergence");
    Buffer rows(scene.context(), 4 * std::max<std::size_t>(1, m), kJointUsage, kJointRequired);
    rows.upload(elements.data(), 4 * elements.size());
    std::array<VkBuffer, kJointShaderBindings> bound{};
    bound.fill(rows.handle());
    bound[0] = x.values->handle();
    bound[1] = source->second.values->handle();
    bound[2] = resident.second->owner_offsets->handle();
    bound[3] = rows.handle();
    bound[4] = x.staged_values->handle();
    bound[5] = x.staged_convergence->handle();
    run_joint_phase(scene, bound,
                    {kJointPhaseState, static_cast<std::uint32_t>(request.size()), static_cast<std::uint32_t>(m),
                     static_cast<std::uint32_t>(n)},
                    n);
    identity.stage = static_cast<std::uint8_t>(TurbidStage::static_physiology);
    identity.workflow_revision = kJointStateWorkflowRevision;
    identity.wavelengths = radiation->spectrum.wavelengths;
    identity.band_widths = radiation->spectrum.band_widths;
    identity.scientific_fingerprint = request.environment_fingerprint;
    TurbidStateRegistry staged = copy_turbid_state_registry(residency.states);
    const TurbidStateToken token = build_device_turbid_state(staged, domain, std::move(identity));
    x.solve.result.turbid_tokens.push_back({domain_id, token});
    // What the pre-commit checks and the test faults read of the staging.
    x.solve.first_token = token;
    x.solve.staged_states = std::move(staged);
}

}  // namespace

VulkanJointExecution solve_joint_thermo_physiology(VulkanSceneManager& scene,
                                                   const JointThermoPhysiologyRequest& request) {
    validate_joint_inputs(request);
    if (!scene.is_built() || scene.top_level_structure() == VK_NULL_HANDLE)
        throw std::runtime_error(kJointUnbuiltMessage);
    const std::uint64_t domain_id = joint_single_turbid_domain(request, "Vulkan");
    const VulkanTurbidResidency& residency = scene.turbid_residency();
    const auto instances = static_cast<std::size_t>(std::max(scene.num_instances(), 0));
    for (std::size_t i = 0; i < request.size(); ++i) {
        if (!joint_element_is(request.elements[i], JointRepresentation::turbid)) continue;
        const std::int32_t k = request.transport_instance_ids[i];
        if (k < 0 || static_cast<std::size_t>(k) >= instances)
            throw std::invalid_argument("Vulkan joint Turbid instance is outside the scene");
    }
    if (domain_id != 0) {
        const TurbidDomain& domain = *find_resident_turbid_domain(
            residency, domain_id,
            "Vulkan joint_thermo_physiology requires resident Turbid sample buffers. No fallback was performed.")
            .first;
        const std::size_t owners = domain.descriptor.components.size();
        std::vector<std::uint8_t> covered(owners, 0);
        for (std::size_t i = 0; i < request.size(); ++i) {
            const JointElement& e = request.elements[i];
            if (joint_element_is(e, JointRepresentation::turbid) && e.local_index < owners) covered[e.local_index] = 1;
        }
        if (std::find(covered.begin(), covered.end(), std::uint8_t{0}) != covered.end())
            throw std::invalid_argument("Vulkan joint request does not cover every resident Turbid owner");
        // A current state must be a radiation state with device values:
        // known now, and not worth a whole solve first.
        const auto current = residency.states.domain_index.find(domain_id);
        if (current != residency.states.domain_index.end()) {
            const auto state = residency.states.states.find(current->second);
            if (state != residency.states.states.end() &&
                state->second.token.stage != static_cast<std::uint8_t>(TurbidStage::radiation))
                throw std::invalid_argument("Vulkan joint Turbid state requires resident radiation");
        }
        if (const TurbidState* radiation = joint_radiation_state(residency.states, residency.registry, domain_id)) {
            const auto entry = residency.state_buffers.find(radiation->token.state_id);
            if (entry == residency.state_buffers.end() || !entry->second.values)
                throw std::runtime_error(
                    "Vulkan joint Turbid state requires resident radiation device values. No fallback was "
                    "performed.");
        }
    }
    VulkanJointExecution x;
    VulkanJointBackend backend(scene);
    x.solve = vorn::solve_joint_thermo_physiology(backend, request, g_next_state_id);
    x.values = upload_values(scene.context(), joint_value_rows(request, x.solve.result));
    if (x.solve.result.iteration.converged && domain_id != 0) stage_joint_turbid_state(scene, request, domain_id, x);
    return x;
}

void commit_joint_thermal_publication(VulkanSceneManager& scene, VulkanJointExecution&& x) {
    VulkanJointResidency& joint = scene.joint_residency();
    if (!x.values) throw std::invalid_argument("invalid staged Vulkan joint thermo-physiology values");
    if (joint.fail_next_generation) {
        joint.fail_next_generation = false;
        throw std::runtime_error(
            "Vulkan joint thermo-physiology generation allocation failed. No fallback was performed.");
    }
    if (joint.joint_generation == ~std::uint64_t{0})
        throw std::overflow_error("Vulkan joint thermo-physiology generation exhausted. No fallback was performed.");
    const bool turbid = x.solve.has_turbid_states();
    // The Turbid commit (all or nothing) is the last step that may refuse
    // before the thermal arrays are installed.
    scene.publish_thermal_state(joint_thermal_state_publication(std::move(x.solve.publication)),
                                [&](const auto&, const auto&) {
                                    if (!turbid) return;
                                    commit_static_physiology_state(scene.turbid_residency(), x.solve.staged_states,
                                                                   x.solve.first_token, x.staged_values,
                                                                   x.staged_convergence);
                                });
    // Nothing below can fail.
    const std::uint64_t generation = joint.joint_generation + 1;
    std::swap(joint.resident, x.solve.result);
    joint.values = std::move(x.values);
    joint.joint_generation = joint.mesh_generation = joint.turbid_generation = generation;
    joint.iteration_dispatches += x.solve.iteration_dispatches;
    joint.scalar_downloads += x.solve.scalar_downloads;
}

}  // namespace vorn::vulkan
