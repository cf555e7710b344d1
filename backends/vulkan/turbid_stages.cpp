#include "backends/vulkan/turbid_stages.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/transient_compute.h"
#include "backends/vulkan/turbid_stage_records.h"
#include "backends/vulkan/turbid_state.h"
#include "backends/vulkan/workflows/frame.h"
#include "backends/vulkan/workflows/turbid_leaf_rrt.h"
#include "core/capabilities/input_checks.h"
#include "core/capabilities/scene_band_count.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::vulkan {

namespace {

std::int32_t scene_media(const VulkanSceneManager& scene) { return clamp_device_index(scene.content().media.media.size()); }

// What every stage needs of the scene and the domain, checked before any
// device work.
void require_resident_stage(const VulkanSceneManager& scene, const TurbidDomain& domain, const char* unbuilt) {
    if (!scene.is_built() || scene.content().media.media.empty()) throw std::runtime_error(unbuilt);
    find_resident_turbid_domain(scene.turbid_residency(), domain.domain_id,
                                "Resident Vulkan TurbidDomain has no device buffers. No fallback was performed.");
}

// The transfer's seed is 32 bits: both halves of the request's fold into it
// (a seed below 2^32 is the CPU stage's own, so both trace the same streams).
std::uint32_t transfer_seed(std::uint64_t seed) { return static_cast<std::uint32_t>(seed ^ (seed >> 32)); }

std::vector<float> download_floats(const Buffer& buffer, std::uint64_t n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    buffer.download(v.data(), 4 * n, 0);
    return v;
}

// One pass of a Turbid stage shader over `items` items, groups of 128 split
// over y beyond the device's limit, then a barrier to the next pass.
void record_stage_pass(VkCommandBuffer cmd, const ComputePipelineBundle& bundle, VkDescriptorSet set, const void* push,
                       std::uint32_t push_bytes, std::uint64_t items, const VulkanContext& ctx, const char* what) {
    const GroupCount groups =
        split_dispatch(std::max<std::uint64_t>(1, (items + 127) / 128), ctx.limits.max_compute_work_group_count, what);
    vkCmdPushConstants(cmd, bundle.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
    record_dispatch(cmd, bundle.pipeline, bundle.pipeline_layout, set, groups);
    barrier_b5(cmd);
}

// Host values of a state the device assembled: the image's 32 blocks, the
// convergence words and the stage's identity. The spectrum is left to the
// caller.
TurbidStateValues downloaded_state_values(const DeviceStageTransaction& t, std::uint64_t n, std::uint8_t stage,
                                          std::uint64_t workflow_revision) {
    const std::vector<float> image = download_floats(*t.state, kTurbidHostPackedRows * n);
    std::vector<std::uint32_t> words(static_cast<std::size_t>(n));
    t.convergence->download(words.data(), 4 * n);
    TurbidStateValues v;
    v.stage = stage;
    v.workflow_revision = workflow_revision;
    v.p_sun.assign(image.begin(), image.begin() + n);
    for (std::size_t f = 0; f < kTurbidStateFieldCount; ++f) {
        v.sunlit.fields[f].assign(image.begin() + (1 + f) * n, image.begin() + (2 + f) * n);
        v.shaded.fields[f].assign(image.begin() + (16 + f) * n, image.begin() + (17 + f) * n);
    }
    for (std::uint32_t w : words) {
        v.sunlit.converged.push_back((w & 1u) != 0 ? 1 : 0);
        v.shaded.converged.push_back((w & 2u) != 0 ? 1 : 0);
    }
    return v;
}

// The transaction's state and convergence buffers for n samples, checked
// against one binding first.
void make_state_buffers(const VulkanTurbidResidency& r, DeviceStageTransaction& t, std::uint64_t n, const char* what) {
    const std::uint64_t state = 4 * std::uint64_t{kTurbidHostPackedRows} * n;
    r.device.check_binding(state, what);
    t.state = r.device.allocate(state, what);
    t.convergence = r.device.allocate(4 * n, what);
}

// One float per owner into `slot`, read from each request owner.
void upload_owner_floats(VulkanContext& ctx, std::unique_ptr<Buffer>& slot, const std::vector<float>& values) {
    ensure_buffer_capacity(slot, ctx, 4 * std::max<std::size_t>(1, values.size()))
        .upload(values.data(), 4 * values.size());
}

std::vector<TurbidPhysiologyOwnerRecord> physiology_owner_records(const StaticPhysiologyRequest& r) {
    std::vector<TurbidPhysiologyOwnerRecord> records;
    for (const StaticPhysiologyOwner& o : r.owners) {
        records.push_back({o.vcmax25, o.jmax25, o.rd25, o.ball_berry_slope, o.ball_berry_intercept, o.quantum_yield,
                           o.active != 0 ? 1u : 0u, o.fluorescent != 0 ? 1u : 0u, o.temperature_sunlit,
                           o.temperature_shaded, o.formulation});
    }
    return records;
}

// The one pass of the physiology assembly over the samples (and owners).
void record_physiology_assemble(VulkanSceneManager& scene, TurbidPhysiologyBufferSet& set, const Buffer& source,
                                const Buffer& owner_offsets, const DeviceStageTransaction& t,
                                const TurbidPhysiologyPushConstants& push) {
    VulkanContext& ctx = scene.context();
    const ComputePipelineBundle& bundle = scene.turbid_physiology_assemble_pipeline();
    const PerCallDescriptorSet descriptors(ctx.device, bundle.set_layout, "turbid physiology assemble");
    std::array<VkBuffer, kTurbidPhysiologyAssembleBindings> bound{};
    bound[0] = source.handle();
    bound[1] = owner_offsets.handle();
    for (std::size_t i = 0; i < 6; ++i) bound[2 + i] = set.slots[i]->handle();
    bound[8] = t.state->handle();
    bound[9] = t.convergence->handle();
    bound[10] = set.slots[6]->handle();
    write_storage_descriptors(ctx.device, descriptors.set(), bound.data(), kTurbidPhysiologyAssembleBindings);
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        vkCmdFillBuffer(cmd, t.state->handle(), 0, VK_WHOLE_SIZE, 0u);
        barrier_b4(cmd);
        record_stage_pass(cmd, bundle, descriptors.set(), &push, sizeof push, std::max(push.n, push.m), ctx,
                          "turbid physiology assemble");
        barrier_compute_to_host(cmd);
    });
}

// Slots of the radiation set that the assembly fills beside the transfer's
// (turbid_leaf_rrt_resident.h).
enum RadiationAssemblySlot : std::size_t {
    kTransferOutputs = 7,  // 7 to 11
    kExpansion = 12,       // 12 to 16
    kOwnerReflectance = 17,
    kOwnerBackReflectance = 18,
    kOwnerTransmittance = 19,
    kDriverFraction = 20,
    kWavelengths = 21,
    kAggregates = 29,
};

// The four new buffers of the stage's state, each checked against one
// binding before the first is made.
void make_radiation_buffers(const VulkanTurbidResidency& r, DeviceStageTransaction& t, std::uint64_t n,
                            std::uint64_t bands) {
    const std::uint64_t state = 4 * std::uint64_t{kTurbidHostPackedRows} * n, convergence = 4 * n,
                        spectrum = checked_extent_product({12, n, bands}, "Vulkan resident radiation spectrum");
    r.device.check_binding(state, "Turbid radiation state");
    r.device.check_binding(spectrum, "Turbid radiation spectrum");
    t.state = r.device.allocate(state, "Turbid radiation state");
    t.convergence = r.device.allocate(convergence, "Turbid radiation convergence");
    t.direct_spectrum = r.device.allocate(spectrum, "Turbid radiation direct spectrum");
    t.diffuse_spectrum = r.device.allocate(spectrum, "Turbid radiation diffuse spectrum");
    t.band_count = static_cast<std::int32_t>(bands);
}

// The owners' optics and absorption drivers (owner-major, as the request
// holds them), the wavelengths and the aggregates' slot.
void grow_radiation_tables(VulkanContext& ctx, TurbidRadiationBufferSet& set, const TurbidRadiationRequest& r,
                           std::uint64_t m) {
    const std::uint64_t bands = r.band_count(), optics = 4 * m * bands;
    const std::uint64_t aggregates = sizeof(TurbidRadiationAggregate) * std::max<std::uint64_t>(1, m * bands);
    check_storage_binding(aggregates, ctx.limits.max_storage_buffer_range, "Turbid radiation aggregates");
    const std::pair<std::size_t, const std::vector<float>*> tables[] = {
        {kOwnerReflectance, &r.reflectance},
        {kOwnerBackReflectance, &r.back_reflectance},
        {kOwnerTransmittance, &r.transmittance},
        {kDriverFraction, &r.absorption_driver_fraction}};
    for (const auto& [slot, values] : tables) ensure_buffer_capacity(set.slots[slot], ctx, optics).upload(values->data(), optics);
    ensure_buffer_capacity(set.slots[kWavelengths], ctx, 4 * bands).upload(r.wavelengths.data(), 4 * bands);
    ensure_buffer_capacity(set.slots[kAggregates], ctx, aggregates);
}

// The unpack, the samples' assembly and the owners' band means, in one
// submission, over the transfer's outputs in `set`.
void record_radiation_assemble_passes(VulkanSceneManager& scene, TurbidRadiationBufferSet& set, const Buffer& samples,
                                      const Buffer& owner_offsets, DeviceStageTransaction& t, std::uint32_t n,
                                      std::uint32_t m, std::uint32_t bands) {
    VulkanContext& ctx = scene.context();
    const ComputePipelineBundle& bundle = scene.turbid_radiation_assemble_pipeline();
    const PerCallDescriptorSet descriptors(ctx.device, bundle.set_layout, "turbid radiation assemble");
    std::array<VkBuffer, kTurbidRadiationAssembleBindings> bound{};
    bound[0] = samples.handle();
    bound[1] = owner_offsets.handle();
    for (std::size_t i = 0; i < 5; ++i) bound[2 + i] = set.slots[kTransferOutputs + i]->handle();
    bound[7] = set.slots[kOwnerReflectance]->handle();
    bound[8] = set.slots[kOwnerBackReflectance]->handle();
    bound[9] = set.slots[kOwnerTransmittance]->handle();
    bound[10] = set.slots[kWavelengths]->handle();
    bound[11] = t.state->handle();
    bound[12] = t.convergence->handle();
    bound[13] = t.direct_spectrum->handle();
    bound[14] = t.diffuse_spectrum->handle();
    bound[15] = set.slots[kAggregates]->handle();
    for (std::size_t i = 0; i < 5; ++i) bound[16 + i] = set.slots[kExpansion + i]->handle();
    for (std::size_t i = 0; i < 7; ++i) bound[21 + i] = set.slots[i]->handle();
    bound[28] = set.slots[kDriverFraction]->handle();
    write_storage_descriptors(ctx.device, descriptors.set(), bound.data(), kTurbidRadiationAssembleBindings);
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        // The new state starts from zeros: the passes write only its own fields.
        vkCmdFillBuffer(cmd, t.state->handle(), 0, VK_WHOLE_SIZE, 0u);
        barrier_b4(cmd);
        const std::uint64_t items[3] = {n, n, std::uint64_t{m} * bands};
        for (std::uint32_t mode = 0; mode < 3; ++mode) {
            const TurbidRadiationPushConstants push{n, m, bands, mode};
            record_stage_pass(cmd, bundle, descriptors.set(), &push, sizeof push, items[mode], ctx,
                              "turbid radiation assemble");
        }
        barrier_compute_to_host(cmd);
    });
}

// The owners' groups from their band records.
std::vector<TurbidRadiationGroup> radiation_groups(const Buffer& aggregates, const TurbidSamplePool& pool,
                                                   std::uint64_t bands) {
    const std::uint64_t m = pool.owners.size();
    std::vector<TurbidRadiationAggregate> records(static_cast<std::size_t>(m * bands));
    aggregates.download(records.data(), records.size() * sizeof(TurbidRadiationAggregate));
    std::vector<TurbidRadiationGroup> groups(static_cast<std::size_t>(m));
    for (std::uint64_t o = 0; o < m; ++o) {
        TurbidRadiationGroup& g = groups[o];
        const TurbidRadiationAggregate& first = records[o * bands];
        g.instance_id = pool.owners[o].instance_id;
        g.model_id = pool.owners[o].model_id;
        g.leaf_area = first.leaf_area;
        g.p_sun = first.p_sun;
        g.support = first.support;
        for (std::uint64_t b = 0; b < bands; ++b) {
            const TurbidRadiationAggregate& r = records[o * bands + b];
            g.absorbed_sw_direct.push_back(r.absorbed_sw_direct);
            g.absorbed_sw_diffuse.push_back(r.absorbed_sw_diffuse);
            g.absorbed_sw_expected.push_back(r.absorbed_sw_expected);
        }
    }
    return groups;
}

// The host values of a state the device assembled, placed into the
// transaction's copy of the scene's states (the current token when they
// repeat the current state).
void stage_assembled_radiation(const VulkanTurbidResidency& r, const TurbidDomain& domain,
                               const TurbidRadiationRequest& request, DeviceStageTransaction& t) {
    const std::uint64_t n = domain.sample_pool.samples.size(), bands = request.band_count();
    TurbidStateValues v = downloaded_state_values(t, n, static_cast<std::uint8_t>(TurbidStage::radiation),
                                                  request.workflow_revision);
    v.spectrum.wavelengths = request.wavelengths;
    v.spectrum.band_widths = request.band_widths;
    const std::uint64_t plane = n * bands;
    const std::vector<float> direct = download_floats(*t.direct_spectrum, 3 * plane);
    const std::vector<float> diffuse = download_floats(*t.diffuse_spectrum, 3 * plane);
    const TurbidRadiationBranch branches[2][3] = {{kSunlitTotal, kSunlitTop, kSunlitBottom},
                                                  {kShadedTotal, kShadedTop, kShadedBottom}};
    for (std::size_t k = 0; k < 3; ++k) {
        v.spectrum.branch_fluxes[branches[0][k]].assign(direct.begin() + k * plane, direct.begin() + (k + 1) * plane);
        v.spectrum.branch_fluxes[branches[1][k]].assign(diffuse.begin() + k * plane, diffuse.begin() + (k + 1) * plane);
    }
    validate_turbid_radiation_spectrum(v.spectrum, n);
    t.token = build_turbid_state(t.staged, domain, std::move(v), TurbidStateReuse::never);
    const auto live = r.state_buffers.find(t.token.state_id);
    t.current = live != r.state_buffers.end() && live->second.state_revision == t.token.state_revision;
}

}  // namespace

DeviceStageTransaction run_turbid_radiation_device(VulkanSceneManager& scene, const TurbidDomain& domain,
                                                   const TurbidRadiationRequest& r) {
    validate_turbid_radiation_request(r, domain.descriptor.view());
    require_resident_stage(scene, domain,
                           "Vulkan Turbid radiation requires a built optical scene. No fallback was performed.");
    check_device_turbid_radiation(domain, r, scene_band_limit(scene.content()));
    const TurbidSamplePool& pool = domain.sample_pool;
    const std::uint64_t n = pool.samples.size(), bands = r.band_count(), m = pool.owners.size();
    checked_extent_product({n, bands}, "Vulkan resident radiation spectrum");
    const TurbidActiveMediaExpansion e = expand_turbid_active_media(domain, r, scene_media(scene), false);
    VulkanTurbidResidency& residency = scene.turbid_residency();
    TurbidRadiationBufferSet& set = scene.turbid_radiation_buffers();
    const auto resident = find_resident_turbid_domain(
        residency, domain.domain_id, "Resident Vulkan TurbidDomain has no device buffers. No fallback was performed.");

    // The transfer over the domain's resident samples, its outputs left in
    // the scene's radiation set.
    TurbidLeafRrtResidentRequest t;
    t.n = static_cast<std::uint32_t>(n);  // within the device index: checked above
    t.m = static_cast<std::uint32_t>(m);
    t.sun = r.direct_irradiance;
    t.sky = e.sky_radiance;
    t.n_bands = static_cast<std::int32_t>(bands);
    // Both budgets are positive; beyond the transfer's index they mean "as many as it takes".
    t.rays_per_sample = clamp_device_index(r.rays_per_sample);
    t.max_depth = clamp_device_index(r.max_depth);
    std::copy(r.sun_direction, r.sun_direction + 3, t.sun_direction);
    t.seed = transfer_seed(r.seed);
    TurbidLeafRrtResidentOutputs out;
    scene.run_turbid_leaf_rrt(out, set, *resident.second->samples, *resident.second->owner_offsets, e, t);

    DeviceStageTransaction transaction;
    transaction.staged = copy_turbid_state_registry(residency.states);
    make_radiation_buffers(residency, transaction, n, bands);
    grow_radiation_tables(scene.context(), set, r, m);
    record_radiation_assemble_passes(scene, set, *resident.second->samples, *resident.second->owner_offsets,
                                     transaction, t.n, t.m, static_cast<std::uint32_t>(bands));
    transaction.radiation_groups = radiation_groups(*set.slots[kAggregates], pool, bands);
    stage_assembled_radiation(residency, domain, r, transaction);
    return transaction;
}

void commit_device_stage(VulkanTurbidResidency& residency, DeviceStageTransaction& t) {
    if (t.current) {
        commit_turbid_states(residency, t.staged);
    } else {
        std::unordered_map<std::uint64_t, ResidentTurbidStateBuffers<VulkanTurbidDevice::Buffer>> made;
        ResidentTurbidStateBuffers<VulkanTurbidDevice::Buffer>& entry = made[t.token.state_id];
        entry.values = t.state;
        entry.convergence = t.convergence;
        entry.direct_spectrum = t.direct_spectrum;
        entry.diffuse_spectrum = t.diffuse_spectrum;
        entry.band_count = t.band_count;
        commit_turbid_states(residency, t.staged, made);
    }
    residency.state_counters.aggregate_download_count += 1;
}

DeviceStageTransaction run_turbid_static_physiology_device(VulkanSceneManager& scene, const TurbidDomain& domain,
                                                           const StaticPhysiologyRequest& r) {
    if (!scene.is_built() || scene.content().media.media.empty())
        throw std::runtime_error(
            "Vulkan Turbid static physiology requires a built optical scene. No fallback was performed.");
    validate_static_physiology_request(r, domain.descriptor.view());
    if (r.radiation_token.stage != static_cast<std::uint8_t>(TurbidStage::radiation))
        throw std::invalid_argument("Vulkan StaticPhysiology requires a compatible radiation token");
    VulkanTurbidResidency& residency = scene.turbid_residency();
    const auto source_buffers = find_resident_turbid_state(
        residency, r.radiation_token,
        "Vulkan StaticPhysiology requires resident radiation device buffers. No fallback was performed.");
    const TurbidState& source = *source_buffers.first;
    if (source.domain_id != domain.domain_id) raise_stale_turbid_state();
    const auto resident = find_resident_turbid_domain(
        residency, domain.domain_id, "Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    const TurbidSamplePool& pool = domain.sample_pool;
    const std::uint64_t n = pool.samples.size(), m = pool.owners.size();
    check_device_index(n, "Turbid static-physiology sample");
    TurbidPhysiologyBufferSet& set = scene.turbid_physiology_buffers();
    VulkanContext& ctx = scene.context();

    DeviceStageTransaction t;
    t.staged = copy_turbid_state_registry(residency.states);
    make_state_buffers(residency, t, n, "Turbid static-physiology state");
    const std::vector<TurbidPhysiologyOwnerRecord> owners = physiology_owner_records(r);
    ensure_buffer_capacity(set.slots[0], ctx, sizeof(TurbidPhysiologyOwnerRecord) * std::max<std::uint64_t>(1, m))
        .upload(owners.data(), sizeof(TurbidPhysiologyOwnerRecord) * owners.size());
    const std::vector<float>* environment[5] = {&r.co2, &r.relative_humidity, &r.pressure, &r.oxygen,
                                                &r.vapor_pressure};
    for (std::size_t k = 0; k < 5; ++k) upload_owner_floats(ctx, set.slots[1 + k], *environment[k]);
    const std::vector<std::uint32_t> unsolved(static_cast<std::size_t>(std::max<std::uint64_t>(1, m)), 0xFFFFFFFFu);
    ensure_buffer_capacity(set.slots[6], ctx, 4 * unsolved.size()).upload(unsolved.data(), 4 * unsolved.size());
    const TurbidPhysiologyPushConstants push{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m),
                                             clamp_device_index(r.max_iterations), r.tolerance};
    record_physiology_assemble(scene, set, *source_buffers.second->values, *resident.second->owner_offsets, t, push);

    t.groups = run_turbid_state_reduction(
        ctx, scene.shader_path("turbid_state.spv"), *t.state, *t.convergence, *resident.second->owner_offsets,
        static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m),
        {static_cast<std::uint8_t>(TurbidStateField::an), static_cast<std::uint8_t>(TurbidStateField::gs),
         static_cast<std::uint8_t>(TurbidStateField::ci), static_cast<std::uint8_t>(TurbidStateField::phi_f)},
        scene.turbid_state_bundle());
    for (std::size_t o = 0; o < t.groups.size(); ++o) {
        t.groups[o].instance_id = pool.owners[o].instance_id;
        t.groups[o].model_id = pool.owners[o].model_id;
    }
    std::vector<std::uint32_t> codes(static_cast<std::size_t>(m));
    set.slots[6]->download(codes.data(), 4 * m);
    for (std::size_t o = 0; o < codes.size(); ++o) {
        if (codes[o] > 1 || codes[o] != r.owners[o].formulation)
            throw std::runtime_error(
                "Vulkan static physiology native formulation identity mismatch. No fallback was performed.");
        t.formulations.push_back(static_cast<std::uint8_t>(codes[o]));
    }

    TurbidStateValues v =
        downloaded_state_values(t, n, static_cast<std::uint8_t>(TurbidStage::static_physiology), r.workflow_revision);
    v.scientific_fingerprint = r.environment_fingerprint;
    v.owner_formulations = t.formulations;
    v.spectrum = source.spectrum;
    validate_turbid_state_fields(v.sunlit, n);
    validate_turbid_state_fields(v.shaded, n);
    t.token = build_turbid_state(t.staged, domain, std::move(v), TurbidStateReuse::never);
    const auto live = residency.state_buffers.find(t.token.state_id);
    t.current = live != residency.state_buffers.end() && live->second.state_revision == t.token.state_revision;
    return t;
}

TurbidEnergyBalanceOutcome run_turbid_energy_balance_vulkan(VulkanSceneManager& scene, const TurbidDomain& domain,
                                                            const TurbidEnergyBalanceRequest& request,
                                                            const TurbidState& source) {
    validate_turbid_energy_balance_request(request, domain.descriptor.view());
    require_resident_stage(scene, domain,
                           "Vulkan Turbid energy balance requires a built optical scene. No fallback was performed.");
    check_device_index(domain.sample_pool.samples.size(), "Turbid energy-balance sample");
    check_device_index(request.owners.size(), "Turbid energy-balance owner");
    const std::int32_t instances = clamp_device_index(static_cast<std::uint64_t>(std::max<std::int64_t>(scene.num_instances(), 0)));
    // One longwave pass: the leaf transfer in thermal mode over one band.
    const TurbidLongwaveTrace trace = [&scene](const TurbidLongwavePass& pass) {
        runtime::check_interrupt();
        TurbidLeafRrtRequest t;
        attach_leaf_samples(pass.samples, t);
        t.n_bands = 1;
        t.rays_per_sample = pass.rays_per_sample;
        t.max_depth = pass.max_depth;
        t.sun_irradiance = {0.0f};
        t.sky_diffuse_radiance = {pass.sky};
        t.thermal_mode = true;
        t.instance_lw_radiance = pass.instance_radiance;
        t.instance_emissivity = pass.instance_emissivity;
        t.medium_reflectance = pass.zero_optics;
        t.medium_back_reflectance = pass.zero_optics;
        t.medium_transmittance = pass.zero_optics;
        t.medium_optics_given = pass.optics_given;
        TurbidLeafRrtResult out = scene.run_turbid_stage_leaf_rrt(t);
        return TurbidFaceIrradiance{std::move(out.top), std::move(out.bottom)};
    };
    return run_turbid_energy_balance_stage(domain, request, source, scene_media(scene), instances, trace);
}

}  // namespace vorn::vulkan
