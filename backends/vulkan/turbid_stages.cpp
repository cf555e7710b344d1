/*
 * Runs the radiation, static-physiology and energy-balance stages of a Turbid domain on the
 * device, from resident samples or a resident source state to a new state. Each run function
 * checks its request, copies the state registry into a transaction, fills the scene's scratch
 * buffers, records the shader passes, reads back per-owner groups, and places the checked state in
 * the copied registry. The resident tables change only in commit_device_stage, so a run that
 * throws leaves them as they were. The scratch sets belong to the scene and are shared between
 * runs; the energy balance also overwrites the radiation set, because it traces its longwave
 * through it.
 */
#include "backends/vulkan/turbid_stages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/processes/process_pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/transient_compute.h"
#include "backends/vulkan/turbid_stage_records.h"
#include "backends/vulkan/turbid_state.h"
#include "backends/vulkan/workflows/frame.h"
#include "backends/vulkan/workflows/turbid_leaf_rrt.h"
#include "core/capabilities/input_checks.h"
#include "core/capabilities/scene_band_count.h"
#include "core/processes/turbid_energy_balance_sample.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::vulkan {

namespace {

std::int32_t scene_media(const VulkanSceneManager& scene) { return clamp_device_index(scene.content().media.media.size()); }

// What every stage needs of the scene and the domain, checked before any
// device work.
void require_resident_stage(const VulkanSceneManager& scene, const TurbidDomain& domain, const char* unbuilt) {
    scene.require_runnable();
    // The state of the scene is tested before the domain lookup, so an unbuilt scene is reported
    // with the stage's own message even when the domain is not resident either.
    if (!scene.is_built() || scene.content().media.media.empty()) throw std::runtime_error(unbuilt);
    // Called for its refusal alone; the stage looks the buffers up again when it needs them.
    find_resident_turbid_domain(scene.turbid_residency(), domain.domain_id,
                                "Resident Vulkan TurbidDomain has no device buffers. No fallback was performed.");
}

// The transfer's seed is 32 bits: both halves of the request's fold into it
// (a seed below 2^32 is the CPU stage's own, so both trace the same streams).
std::uint32_t transfer_seed(std::uint64_t seed) { return static_cast<std::uint32_t>(seed ^ (seed >> 32)); }

// One pass of a Turbid stage shader over `items` items, groups of 128 split
// over y beyond the device's limit, then a barrier to the next pass.
void record_stage_pass(VkCommandBuffer cmd, const ComputePipelineBundle& bundle, VkDescriptorSet set, const void* push,
                       std::uint32_t push_bytes, std::uint64_t items, const VulkanContext& ctx, const char* what) {
    // Rounds up to groups of 128 and records at least one: 300 items give 3 groups, 0 items give
    // 1.
    const GroupCount groups =
        split_dispatch(std::max<std::uint64_t>(1, (items + 127) / 128), ctx.limits.max_compute_work_group_count, what);
    // The values are copied into the command buffer as it is recorded, so a caller may record
    // several passes with a different block for each and let the block go afterwards.
    vkCmdPushConstants(cmd, bundle.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
    record_dispatch(cmd, bundle.pipeline, bundle.pipeline_layout, set, groups);
    barrier_b5(cmd);
}

// The values a stage leaves in its transaction's buffers, refused on the
// host build's terms before its state is placed: for a radiation state
// (`bands` above 0) its spectra first, then the sunlit and the shaded fields
// (naming the first field that is not finite), then the sunlit fraction.
void check_stage_values(VulkanSceneManager& scene, const DeviceStageTransaction& t, std::uint32_t n,
                        std::uint32_t bands) {
    // The shader scans the whole state on the device and leaves three words of fault bits, so the
    // host reads 12 bytes instead of the state. Word 0 has a bit per sunlit field, word 1 a bit
    // per shaded field, and word 2 has bit 1 for the spectra and bit 0 for the sunlit fraction.
    VulkanContext& ctx = scene.context();
    const ComputePipelineBundle& bundle = scene.turbid_state_check_pipeline();
    const PerCallDescriptorSet descriptors(ctx.device, bundle.set_layout, "turbid state check");
    Buffer faults(ctx, 12, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    // Cleared by the host first: a new buffer's contents are undefined, and a stray bit would
    // refuse a good state.
    const std::uint32_t zeros[3] = {0, 0, 0};
    faults.upload(zeros, sizeof zeros);
    // A state without bands has no spectra. The state buffer stands in at bindings 1 and 2 so that
    // the descriptors are valid, and a band count of 0 tells the shader so.
    const VkBuffer bound[4] = {t.state->handle(), bands > 0 ? t.direct_spectrum->handle() : t.state->handle(),
                               bands > 0 ? t.diffuse_spectrum->handle() : t.state->handle(), faults.handle()};
    write_storage_descriptors(ctx.device, descriptors.set(), bound, 4);
    const std::uint32_t push[2] = {n, bands};
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        record_stage_pass(cmd, bundle, descriptors.set(), push, sizeof push, n, ctx, "turbid state check");
        barrier_compute_to_host(cmd);
    });
    std::uint32_t found[3];
    faults.download(found, sizeof found);
    if ((found[2] & 2u) != 0) throw std::invalid_argument("Turbid radiation branch flux must be finite and non-negative");
    // The lowest set bit is reported, the sunlit side first. With found[0] = 10, bits 1 and 3,
    // field 1 is named; with a sunlit bit 5 and a shaded bit 2, field 5 is named.
    for (std::uint32_t side : {found[0], found[1]}) {
        for (std::uint8_t f = 0; f < kTurbidStateFieldCount; ++f) {
            if ((side >> f) & 1u)
                throw std::invalid_argument(std::string("non-finite Turbid state field: ") + turbid_state_field_name(f));
        }
    }
    // Tested last, so a state that also has a non-finite field is reported by that field's name.
    if ((found[2] & 1u) != 0) throw std::invalid_argument("p_sun must be within [0, 1]");
}

// Checks the stage's values, then places its state as the domain's next
// revision with `identity`.
void place_stage_state(VulkanSceneManager& scene, DeviceStageTransaction& t, const TurbidDomain& domain,
                       std::uint32_t n, std::uint32_t bands, TurbidDeviceStateIdentity&& identity) {
    // The check comes before the registry entry: a refused state gets no token and no revision in
    // the staged registry. Both the state and, with bands, the spectra must already be complete on
    // the device.
    check_stage_values(scene, t, n, bands);
    t.token = build_device_turbid_state(t.staged, domain, std::move(identity));
}

// A state made from `source` keeps its bands, whose spectra stay resident.
TurbidDeviceStateIdentity identity_from(const TurbidState& source, TurbidStage stage, std::uint64_t workflow_revision,
                                        std::vector<std::uint8_t> formulations, std::uint64_t fingerprint) {
    // Formulations and fingerprint are arguments because the callers differ: physiology passes the
    // codes it read back and its environment's fingerprint, the energy balance hands on those of
    // its source.
    TurbidDeviceStateIdentity identity;
    identity.stage = static_cast<std::uint8_t>(stage);
    identity.workflow_revision = workflow_revision;
    identity.wavelengths = source.spectrum.wavelengths;
    identity.band_widths = source.spectrum.band_widths;
    identity.owner_formulations = std::move(formulations);
    identity.scientific_fingerprint = fingerprint;
    return identity;
}

// The transaction's state and convergence buffers for n samples, checked
// against one binding first.
void make_state_buffers(const VulkanTurbidResidency& r, DeviceStageTransaction& t, std::uint64_t n, const char* what) {
    // One 4-byte value per row and sample, stored row after row, so row r starts at byte 4 * r *
    // n. The convergence buffer is as long as one such row and needs no check of its own.
    const std::uint64_t state = 4 * std::uint64_t{kTurbidHostPackedRows} * n;
    r.device.check_binding(state, what);
    t.state = r.device.allocate(state, what);
    t.convergence = r.device.allocate(4 * n, what);
}

// One float per owner into `slot`, read from each request owner.
void upload_owner_floats(VulkanContext& ctx, std::unique_ptr<Buffer>& slot, const std::vector<float>& values) {
    // At least 4 bytes, so that a request without owners still has a buffer to bind; the upload is
    // then empty.
    ensure_buffer_capacity(slot, ctx, 4 * std::max<std::size_t>(1, values.size()))
        .upload(values.data(), 4 * values.size());
}

std::vector<TurbidPhysiologyOwnerRecord> physiology_owner_records(const StaticPhysiologyRequest& r) {
    std::vector<TurbidPhysiologyOwnerRecord> records;
    for (const StaticPhysiologyOwner& o : r.owners) {
        // Filled by position in the field order that turbid_stage_records.h pins, one record per
        // owner in request order. The two flags are reduced to 0 or 1, so an `active` of 5 is
        // stored as 1.
        records.push_back({o.vcmax25, o.jmax25, o.rd25, o.ball_berry_slope, o.ball_berry_intercept, o.quantum_yield,
                           o.active != 0 ? 1u : 0u, o.fluorescent != 0 ? 1u : 0u, o.temperature_sunlit,
                           o.temperature_shaded, o.formulation});
    }
    return records;
}

// The one pass of the physiology assembly over the samples (and owners).
// A leaf that never settles iterates up to max_iterations inside the pass:
// Ctrl-C raises the stop word that ends every solve at once, and the run is
// discarded.
void record_physiology_assemble(VulkanSceneManager& scene, TurbidPhysiologyBufferSet& set, const Buffer& source,
                                const Buffer& owner_offsets, const DeviceStageTransaction& t,
                                const TurbidPhysiologyPushConstants& push) {
    VulkanContext& ctx = scene.context();
    const ComputePipelineBundle& bundle = scene.turbid_physiology_assemble_pipeline();
    const PerCallDescriptorSet descriptors(ctx.device, bundle.set_layout, "turbid physiology assemble");
    std::array<VkBuffer, kTurbidPhysiologyAssembleBindings> bound{};
    bound[0] = source.handle();
    bound[1] = owner_offsets.handle();
    // Slots 0 to 5, the inputs, become bindings 2 to 7. Slot 6 is written by the shader and is
    // bound apart from them, at 10, after the state and its convergence.
    for (std::size_t i = 0; i < 6; ++i) bound[2 + i] = set.slots[i]->handle();
    bound[8] = t.state->handle();
    bound[9] = t.convergence->handle();
    bound[10] = set.slots[6]->handle();
    // The shader reads this word while it runs and the watcher below writes it, so it has to
    // outlive the submission.
    RunStopWord stop(ctx);
    bound[11] = stop.buffer().handle();
    write_storage_descriptors(ctx.device, descriptors.set(), bound.data(), kTurbidPhysiologyAssembleBindings);
    // Takes an interrupt that is already pending before the device starts on a pass that may be
    // long.
    runtime::check_interrupt();
    ctx.submit_watched(
        [&](VkCommandBuffer cmd) {
            // The buffer is new and its contents undefined; zeros give a defined value to the rows
            // this pass does not write. The barrier after it orders the fill before the shader's
            // own writes.
            vkCmdFillBuffer(cmd, t.state->handle(), 0, VK_WHOLE_SIZE, 0u);
            barrier_b4(cmd);
            // One dispatch serves samples and owners together, so it has to reach the larger
            // count: 50 samples and 200 owners give 200 items, or 2 groups.
            record_stage_pass(cmd, bundle, descriptors.set(), &push, sizeof push, std::max(push.n, push.m), ctx,
                              "turbid physiology assemble");
            barrier_compute_to_host(cmd);
        },
        [&stop]() { stop.raise(); });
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
    // The spectrum takes 12 bytes per sample and band, so 1000 samples in 5 bands need 60,000
    // bytes in each of the two buffers. Three factors are multiplied here, hence the checked
    // product.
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
    // At least one record, so that the slot can be bound even when there is nothing to aggregate.
    const std::uint64_t aggregates = sizeof(TurbidRadiationAggregate) * std::max<std::uint64_t>(1, m * bands);
    // Also covers the owner tables below: they hold 4 bytes per owner and band, an aggregate
    // record 48.
    check_storage_binding(aggregates, ctx.limits.max_storage_buffer_range, "Turbid radiation aggregates");
    const std::pair<std::size_t, const std::vector<float>*> tables[] = {
        {kOwnerReflectance, &r.reflectance},
        {kOwnerBackReflectance, &r.back_reflectance},
        {kOwnerTransmittance, &r.transmittance},
        {kDriverFraction, &r.absorption_driver_fraction}};
    // Copies m * bands floats from each table without looking at its length; the request must have
    // been validated against the domain before this.
    for (const auto& [slot, values] : tables) ensure_buffer_capacity(set.slots[slot], ctx, optics).upload(values->data(), optics);
    ensure_buffer_capacity(set.slots[kWavelengths], ctx, 4 * bands).upload(r.wavelengths.data(), 4 * bands);
    // Grown but not filled: the last assembly pass writes the records and radiation_groups reads
    // them.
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
    // The 29 bindings are covered by the lines below without a gap: 0 to 1 the domain, 2 to 6 the
    // transfer's outputs, 7 to 10 optics and wavelengths, 11 to 15 what the passes produce, 16 to
    // 20 the expansion, 21 to 27 the transfer's first seven slots, 28 the driver fractions.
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
    // Written after the slots have been grown, since growing a slot can replace its buffer and the
    // handles collected above would then be stale.
    write_storage_descriptors(ctx.device, descriptors.set(), bound.data(), kTurbidRadiationAssembleBindings);
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        // The new state starts from zeros: the passes write only its own fields.
        vkCmdFillBuffer(cmd, t.state->handle(), 0, VK_WHOLE_SIZE, 0u);
        barrier_b4(cmd);
        // Items of modes 0, 1 and 2: the first two run over the samples, the third over owner and
        // band pairs. Three owners in 5 bands give 15 items, one group.
        const std::uint64_t items[3] = {n, n, std::uint64_t{m} * bands};
        // The order matters: each pass reads what the one before it wrote, and record_stage_pass
        // ends with the barrier that makes those writes visible.
        for (std::uint32_t mode = 0; mode < 3; ++mode) {
            const TurbidRadiationPushConstants push{n, m, bands, mode};
            record_stage_pass(cmd, bundle, descriptors.set(), &push, sizeof push, items[mode], ctx,
                              "turbid radiation assemble");
        }
        // The host reads the aggregates right after this submission.
        barrier_compute_to_host(cmd);
    });
}

// The owners' groups from their band records.
std::vector<TurbidRadiationGroup> radiation_groups(const Buffer& aggregates, const TurbidSamplePool& pool,
                                                   std::uint64_t bands) {
    // Records are owner-major: with 5 bands, owner 2 has records 10 to 14. The download takes
    // exactly m * bands of them, since a slot grown by an earlier run may be longer.
    const std::uint64_t m = pool.owners.size();
    std::vector<TurbidRadiationAggregate> records(static_cast<std::size_t>(m * bands));
    aggregates.download(records.data(), records.size() * sizeof(TurbidRadiationAggregate));
    std::vector<TurbidRadiationGroup> groups(static_cast<std::size_t>(m));
    for (std::uint64_t o = 0; o < m; ++o) {
        TurbidRadiationGroup& g = groups[o];
        // Leaf area, sunlit fraction and support do not depend on the band, so they are taken from
        // the owner's band 0 record. This needs at least one band.
        const TurbidRadiationAggregate& first = records[o * bands];
        // The shader's records carry no ids; owner o of the pool and record block o belong
        // together by position.
        g.instance_id = pool.owners[o].instance_id;
        g.model_id = pool.owners[o].model_id;
        g.leaf_area = first.leaf_area;
        g.p_sun = first.p_sun;
        g.support = first.support;
        for (std::uint64_t b = 0; b < bands; ++b) {
            const TurbidRadiationAggregate& r = records[o * bands + b];
            // Appended in band order, so entry b of the three lists belongs to wavelength b of the
            // request.
            g.absorbed_sw_direct.push_back(r.absorbed_sw_direct);
            g.absorbed_sw_diffuse.push_back(r.absorbed_sw_diffuse);
            g.absorbed_sw_expected.push_back(r.absorbed_sw_expected);
        }
    }
    return groups;
}

}  // namespace

DeviceStageTransaction run_turbid_radiation_device(VulkanSceneManager& scene, const TurbidDomain& domain,
                                                   const TurbidRadiationRequest& r) {
    // Host checks come first, from the request to the scene to the band limit, so that a refused
    // request costs no tracing and allocates no device memory.
    validate_turbid_radiation_request(r, domain.descriptor.view());
    require_resident_stage(scene, domain,
                           "Vulkan Turbid radiation requires a built optical scene. No fallback was performed.");
    check_device_turbid_radiation(domain, r, scene_band_limit(scene.content()));
    const TurbidSamplePool& pool = domain.sample_pool;
    const std::uint64_t n = pool.samples.size(), bands = r.band_count(), m = pool.owners.size();
    // Only the overflow test is wanted here; the product is formed again, with its byte size, when
    // the spectra are made.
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
    // `out` is not used afterwards: the assembly finds the same outputs in slots 7 to 11 of `set`.
    // The call therefore has to come before the assembly, and nothing in between may touch these
    // slots.
    scene.run_turbid_leaf_rrt(out, set, *resident.second->samples, *resident.second->owner_offsets, e, t);

    DeviceStageTransaction transaction;
    // The new state is entered in a copy of the registry. The resident one is replaced at commit,
    // so dropping the transaction undoes the run.
    transaction.staged = copy_turbid_state_registry(residency.states);
    make_radiation_buffers(residency, transaction, n, bands);
    // Fills slots 17 to 21 and grows slot 29, none of which hold transfer outputs, so it may run
    // after the transfer.
    grow_radiation_tables(scene.context(), set, r, m);
    record_radiation_assemble_passes(scene, set, *resident.second->samples, *resident.second->owner_offsets,
                                     transaction, t.n, t.m, static_cast<std::uint32_t>(bands));
    transaction.radiation_groups = radiation_groups(*set.slots[kAggregates], pool, bands);
    // Built here and not by identity_from, because a radiation state has no source state to take
    // its bands from.
    TurbidDeviceStateIdentity identity;
    identity.stage = static_cast<std::uint8_t>(TurbidStage::radiation);
    identity.workflow_revision = r.workflow_revision;
    identity.wavelengths = r.wavelengths;
    identity.band_widths = r.band_widths;
    // The last step, since it scans the finished state and spectra. The band count above 0 is what
    // makes the check include the spectra.
    place_stage_state(scene, transaction, domain, t.n, static_cast<std::uint32_t>(bands), std::move(identity));
    return transaction;
}

void commit_device_stage(VulkanTurbidResidency& residency, DeviceStageTransaction& t) {
    // The spectrum buffer tells the kinds of transaction apart: only the radiation run sets it.
    // Physiology and energy-balance states have the same two buffers and share the other commit.
    if (t.direct_spectrum)
        commit_turbid_radiation_state(residency, t.staged, t.token, t.state, t.convergence, t.direct_spectrum,
                                      t.diffuse_spectrum, t.band_count);
    else
        commit_static_physiology_state(residency, t.staged, t.token, t.state, t.convergence);
    // Counted after the commit has returned, so a commit that throws is not counted.
    residency.state_counters.aggregate_download_count += 1;
}

DeviceStageTransaction run_turbid_static_physiology_device(VulkanSceneManager& scene, const TurbidDomain& domain,
                                                           const StaticPhysiologyRequest& r) {
    // The domain is not looked up together with the scene here, as the radiation stage does it: a
    // missing radiation state is to be reported before a missing domain.
    scene.require_runnable();
    if (!scene.is_built() || scene.content().media.media.empty())
        throw std::runtime_error(
            "Vulkan Turbid static physiology requires a built optical scene. No fallback was performed.");
    validate_static_physiology_request(r, domain.descriptor.view());
    // The physiology shader reads the rows that a radiation state fills, so a token of another
    // stage is refused even if its state is resident.
    if (r.radiation_token.stage != static_cast<std::uint8_t>(TurbidStage::radiation))
        throw std::invalid_argument("Vulkan StaticPhysiology requires a compatible radiation token");
    VulkanTurbidResidency& residency = scene.turbid_residency();
    const auto source_buffers = find_resident_turbid_state(
        residency, r.radiation_token,
        "Vulkan StaticPhysiology requires resident radiation device buffers. No fallback was performed.");
    const TurbidState& source = *source_buffers.first;
    // Samples and owner offsets are matched by position, so a state from another domain would be
    // read with the wrong owners.
    if (source.domain_id != domain.domain_id) raise_stale_turbid_state();
    const auto resident = find_resident_turbid_domain(
        residency, domain.domain_id, "Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    const TurbidSamplePool& pool = domain.sample_pool;
    const std::uint64_t n = pool.samples.size(), m = pool.owners.size();
    // The count is narrowed to 32 bits for the push constants and the reduction below.
    check_device_index(n, "Turbid static-physiology sample");
    TurbidPhysiologyBufferSet& set = scene.turbid_physiology_buffers();
    VulkanContext& ctx = scene.context();

    DeviceStageTransaction t;
    t.staged = copy_turbid_state_registry(residency.states);
    make_state_buffers(residency, t, n, "Turbid static-physiology state");
    const std::vector<TurbidPhysiologyOwnerRecord> owners = physiology_owner_records(r);
    ensure_buffer_capacity(set.slots[0], ctx, sizeof(TurbidPhysiologyOwnerRecord) * std::max<std::uint64_t>(1, m))
        .upload(owners.data(), sizeof(TurbidPhysiologyOwnerRecord) * owners.size());
    // The order is fixed by the shader: entry k goes to slot 1 + k, which is bound at 3 + k, so
    // oxygen, k = 3, is read at binding 6.
    const std::vector<float>* environment[5] = {&r.co2, &r.relative_humidity, &r.pressure, &r.oxygen,
                                                &r.vapor_pressure};
    for (std::size_t k = 0; k < 5; ++k) upload_owner_floats(ctx, set.slots[1 + k], *environment[k]);
    // A marker that is no formulation code. An owner whose solve did not report keeps it and is
    // caught by the comparison after the run, even though the slot may hold codes of an earlier
    // run.
    const std::vector<std::uint32_t> unsolved(static_cast<std::size_t>(std::max<std::uint64_t>(1, m)), 0xFFFFFFFFu);
    ensure_buffer_capacity(set.slots[6], ctx, 4 * unsolved.size()).upload(unsolved.data(), 4 * unsolved.size());
    const TurbidPhysiologyPushConstants push{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m),
                                             clamp_device_index(r.max_iterations), r.tolerance};
    record_physiology_assemble(scene, set, *source_buffers.second->values, *resident.second->owner_offsets, t, push);

    // Reduces the state just assembled, so it must follow the pass above. It runs before the state
    // has a token and therefore takes the buffers themselves and not a resident entry.
    t.groups = run_turbid_state_reduction(
        ctx, scene.shader_path("turbid_state.spv"), *t.state, *t.convergence, *resident.second->owner_offsets,
        static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m),
        {static_cast<std::uint8_t>(TurbidStateField::an), static_cast<std::uint8_t>(TurbidStateField::gs),
         static_cast<std::uint8_t>(TurbidStateField::ci), static_cast<std::uint8_t>(TurbidStateField::phi_f)},
        scene.turbid_state_bundle());
    // The groups come back in the pool's owner order, and the ids are added by position.
    for (std::size_t o = 0; o < t.groups.size(); ++o) {
        t.groups[o].instance_id = pool.owners[o].instance_id;
        t.groups[o].model_id = pool.owners[o].model_id;
    }
    std::vector<std::uint32_t> codes(static_cast<std::size_t>(m));
    set.slots[6]->download(codes.data(), 4 * m);
    for (std::size_t o = 0; o < codes.size(); ++o) {
        // The codes 0 and 1 are the accepted ones, and the device must have used the one
        // requested: a request for 1 answered with 0 throws, and so does the marker 4294967295.
        // After this test the narrowing to 8 bits is exact.
        if (codes[o] > 1 || codes[o] != r.owners[o].formulation)
            throw std::runtime_error(
                "Vulkan static physiology native formulation identity mismatch. No fallback was performed.");
        t.formulations.push_back(static_cast<std::uint8_t>(codes[o]));
    }

    // Zero bands: the state has no new spectra to check. The formulations are passed as a copy,
    // because the transaction keeps its own list for the caller.
    place_stage_state(scene, t, domain, static_cast<std::uint32_t>(n), 0,
                      identity_from(source, TurbidStage::static_physiology, r.workflow_revision, t.formulations,
                                    r.environment_fingerprint));
    return t;
}

namespace {

// Slots of the energy-balance set (turbid_stage_buffers.h).
enum EnergyBalanceSlot : std::size_t {
    kEbOwners = 0,
    kEbLongwave = 1,
    kEbTop = 2,
    kEbBottom = 3,
    kEbChange = 4,
    // Not bound by the stage shader: the transfer takes this buffer directly as the emissivity of
    // the instances.
    kEbInstanceEmissivity = 5,
    kEbSunlitTemperature = 6,
    kEbShadedTemperature = 7,
    kEbInstanceRadiance = 8,
    kEbStepFlags = 9,
    kEbResidual = 10,
    kEbAllConverged = 11,
};

// kEbFinish + 1 finishes a loop that did not meet its test.
enum EnergyBalanceMode : std::uint32_t {
    // One iteration runs radiate, absorb, step, report, in that order. Finishing takes two values,
    // 4 when converged and 5 when not, which is why the coldest-leaf pass is 6.
    kEbStep = 0, kEbRadiate = 1, kEbAbsorb = 2, kEbReport = 3, kEbFinish = 4, kEbColdest = 6
};

// The pieces of one energy-balance run the passes share.
struct EnergyBalanceRun {
    // The struct owns none of what it refers to, so the scene, the resident buffers, the slots,
    // the descriptor set and the stop word must outlive the last pass.
    VulkanSceneManager& scene;
    const TurbidDomain& domain;
    const ResidentTurbidDomainBuffers<VulkanTurbidDevice::Buffer>& resident;
    TurbidEnergyBalanceBufferSet& set;
    TurbidActiveMediaExpansion expansion;  // every owner in its own medium alone
    TurbidLeafRrtResidentRequest transfer;
    // One block for the whole run; between passes just its mode changes.
    TurbidEnergyBalancePushConstants push{};
    // This pointer, the descriptor set and the stop word are filled in after construction; a pass
    // run earlier would use null handles.
    const ComputePipelineBundle* bundle = nullptr;
    VkDescriptorSet descriptors = VK_NULL_HANDLE;
    // What the leaf solves ask: raised on Ctrl-C, it ends a pass of leaves
    // that iterate up to newton_max_iterations at once; the run is discarded.
    RunStopWord* stop = nullptr;
};

std::vector<TurbidEnergyBalanceOwnerRecord> energy_balance_owner_records(const TurbidEnergyBalanceRequest& r,
                                                                         std::int32_t instances) {
    std::vector<TurbidEnergyBalanceOwnerRecord> records;
    for (const TurbidEnergyBalanceOwnerParameters& o : r.owners) {
        // Owners outside the scene's instances radiate into none.
        const std::int32_t instance =
            o.transport_instance_id >= 0 && o.transport_instance_id < instances ? o.transport_instance_id : -1;
        records.push_back({o.transport_medium_id, instance, o.active != 0 ? 1u : 0u, o.emissivity, o.sidedness,
                           o.leaf_width, o.stomata_sides, o.sensible_derivative, o.latent_coefficient, o.ground_heat,
                           o.ground_heat_fraction});
    }
    return records;
}

// The longwave transfer's owner lists and optics: each owner in its own
// medium alone, optics of zero reflectance and transmittance for the owners'
// media (each face reports its whole irradiance; mode 2 applies the
// emissivity), the isotropic sky.
TurbidActiveMediaExpansion longwave_expansion(const TurbidLongwavePass& pass, std::uint64_t n) {
    TurbidActiveMediaExpansion e;
    e.owners.owner_medium_ids = pass.owner_medium_ids;
    e.owners.owner_instance_ids = pass.owner_instance_ids;
    // The active lists equal the owner lists, because each owner has exactly one active entry:
    // itself.
    e.owners.owner_active_medium_ids = pass.owner_medium_ids;
    e.owners.owner_active_instance_ids = pass.owner_instance_ids;
    // One offset more than there are owners. Three owners give 0, 1, 2, 3, so owner o's list is
    // the single entry from o up to o + 1.
    for (std::size_t o = 0; o <= pass.owner_medium_ids.size(); ++o)
        e.owners.owner_active_offsets.push_back(static_cast<std::int32_t>(o));
    // Each sample is traced for one medium, so the expansion is no longer than the samples
    // themselves.
    e.owners.expanded_total = n;
    e.medium_reflectance = pass.zero_optics;
    e.medium_back_reflectance = pass.zero_optics;
    e.medium_transmittance = pass.zero_optics;
    e.medium_optics_given = pass.optics_given;
    e.sky_radiance = {pass.sky};
    return e;
}

// One pass of the energy-balance shader, its own submission, watched for
// Ctrl-C while the device works.
void run_energy_balance_assemble_pass(EnergyBalanceRun& run, std::uint32_t mode, std::uint64_t items) {
    VulkanContext& ctx = run.scene.context();
    // Written into the shared block, which is copied when the commands are recorded; passes
    // therefore run one after another and not from several threads on one run.
    run.push.mode = mode;
    RunStopWord& stop = *run.stop;
    ctx.submit_watched(
        [&](VkCommandBuffer cmd) {
            record_stage_pass(cmd, *run.bundle, run.descriptors, &run.push, sizeof run.push, items, ctx,
                              "turbid energy balance assemble");
        },
        [&stop]() { stop.raise(); });
}

// Mode 1 over the owners, the transfer over the resident samples at the
// leaves' current radiance, the faces' irradiance copied in, mode 2.
void run_energy_balance_longwave_pass(EnergyBalanceRun& run) {
    // Reached once per iteration, so an interrupt is also noticed between the passes and not just
    // inside a leaf solve.
    runtime::check_interrupt();
    const std::uint64_t n = run.transfer.n;
    // Has to come before the transfer, which takes the instances' radiance from the slot this pass
    // updates from the current temperatures.
    run_energy_balance_assemble_pass(run, kEbRadiate, run.transfer.m);
    TurbidLeafRrtResidentOutputs out;
    // Works in the radiation stage's buffer set, so outputs left there by an earlier radiation run
    // are overwritten.
    run.scene.run_turbid_leaf_rrt(out, run.scene.turbid_radiation_buffers(), *run.resident.samples,
                                  *run.resident.owner_offsets, run.expansion, run.transfer);
    run.scene.context().submit_immediate([&](VkCommandBuffer cmd) {
        // One thermal band, so one float per sample and face. The copy is needed because the
        // descriptor set was written once, with the energy-balance slots, and does not follow the
        // transfer's output buffers.
        const VkBufferCopy copy{0, 0, 4 * n};
        vkCmdCopyBuffer(cmd, out.top->handle(), run.set.slots[kEbTop]->handle(), 1, &copy);
        vkCmdCopyBuffer(cmd, out.bottom->handle(), run.set.slots[kEbBottom]->handle(), 1, &copy);
        // The absorbing pass reads both slots in the next submission and must see the finished
        // copies.
        barrier_b4(cmd);
    });
    run_energy_balance_assemble_pass(run, kEbAbsorb, n);
}

struct EnergyBalanceLoop {
    bool converged = false;
    // Counts the steps that ran, the converging one included: a loop that passes its test on the
    // third step reports 3.
    std::uint32_t iterations = 0;
};

// Steps until every active sample's solves converge and no leaf moves more
// than the tolerance, or max_iterations; then the longwave at the
// temperatures reached and the new state.
EnergyBalanceLoop run_energy_balance_iterations(EnergyBalanceRun& run, std::uint32_t max_iterations,
                                                float tolerance) {
    const std::uint64_t n = run.transfer.n;
    Buffer& residual = *run.set.slots[kEbResidual];
    Buffer& all_converged = *run.set.slots[kEbAllConverged];
    EnergyBalanceLoop loop;
    // With max_iterations of 0 no step runs; the longwave and the finishing pass after the loop
    // still produce a state, marked as not converged.
    while (loop.iterations < max_iterations) {
        run_energy_balance_longwave_pass(run);
        run_energy_balance_assemble_pass(run, kEbStep, n);
        const std::uint32_t zero = 0, one = 1;
        // Both words are reset before every report pass, because the shader folds into them: the
        // largest change starts at 0 and the convergence flag at 1. Without the reset the values
        // of the previous step would carry over.
        residual.upload(&zero, 4);
        all_converged.upload(&one, 4);
        run_energy_balance_assemble_pass(run, kEbReport, n);
        std::uint32_t r = 0, f = 0;
        residual.download(&r, 4);
        all_converged.download(&f, 4);
        ++loop.iterations;
        float largest;
        // The word holds the bits of a float, so they are copied and not converted: 0x3F800000 is
        // 1.0 and not 1065353216.
        std::memcpy(&largest, &r, 4);
        // Both conditions are needed. With a tolerance of 0.01, a largest change of 0.004 does not
        // end the loop while some solve has not converged. A NaN change compares false and the
        // loop goes on.
        if (f != 0 && largest <= tolerance) {
            loop.converged = true;
            break;
        }
    }
    // The last step moved the leaves after their irradiance was traced, so the longwave is traced
    // once more to match the temperatures that go into the state.
    run_energy_balance_longwave_pass(run);
    // Writes the new state, with mode 4 after convergence and mode 5 otherwise.
    run_energy_balance_assemble_pass(run, kEbFinish + (loop.converged ? 0u : 1u), n);
    return loop;
}

// The lowest starting temperature of a leaf of an active owner in a
// static-physiology source, folded by the shader into the residual word:
// one word read back.
float coldest_start(EnergyBalanceRun& run) {
    // The residual slot is free at this point, since the loop resets it before its own use. The
    // word must start from the fold's starting key, because the shader lowers it sample by sample.
    Buffer& coldest = *run.set.slots[kEbResidual];
    const std::uint32_t start = turbid_coldest_key_start();
    coldest.upload(&start, 4);
    run_energy_balance_assemble_pass(run, kEbColdest, run.transfer.n);
    std::uint32_t key = 0;
    coldest.download(&key, 4);
    return turbid_key_temperature(key);
}

// The set's slots for n samples, m owners and k instances, filled with what
// the first pass reads.
void fill_energy_balance_slots(VulkanContext& ctx, TurbidEnergyBalanceBufferSet& set,
                               const TurbidEnergyBalanceRequest& r, const TurbidLongwavePass& pass, std::uint64_t n,
                               std::int32_t instances) {
    // At least one instance entry, so that the two instance slots can be bound in a scene without
    // instances.
    const std::uint64_t m = r.owners.size(), k = static_cast<std::uint64_t>(std::max(instances, 1));
    const std::vector<TurbidEnergyBalanceOwnerRecord> owners = energy_balance_owner_records(r, instances);
    const std::uint64_t owner_bytes = sizeof(TurbidEnergyBalanceOwnerRecord) * std::max<std::uint64_t>(1, m);
    // One check serves the seven per-sample slots, which have the same size.
    check_storage_binding(4 * n, ctx.limits.max_storage_buffer_range, "Turbid energy-balance sample slot");
    ensure_buffer_capacity(set.slots[kEbOwners], ctx, owner_bytes).upload(owners.data(), sizeof(owners[0]) * m);
    // Capacity without contents: the caller copies the two temperature slots in from the source
    // state, and the passes write the others before reading them.
    for (std::size_t slot : {kEbLongwave, kEbTop, kEbBottom, kEbChange, kEbSunlitTemperature, kEbShadedTemperature,
                             kEbStepFlags})
        ensure_buffer_capacity(set.slots[slot], ctx, 4 * n);
    // Instances no owner names radiate as leaves at air temperature, with
    // the default emissivity; owners set their own.
    ensure_buffer_capacity(set.slots[kEbInstanceRadiance], ctx, 4 * k)
        .upload(pass.instance_radiance.data(), 4 * pass.instance_radiance.size());
    ensure_buffer_capacity(set.slots[kEbInstanceEmissivity], ctx, 4 * k)
        .upload(pass.instance_emissivity.data(), 4 * pass.instance_emissivity.size());
    // Single words, written by the host before each pass that folds into them.
    ensure_buffer_capacity(set.slots[kEbResidual], ctx, 4);
    ensure_buffer_capacity(set.slots[kEbAllConverged], ctx, 4);
}

}  // namespace

DeviceStageTransaction run_turbid_energy_balance_device(VulkanSceneManager& scene, const TurbidDomain& domain,
                                                        const TurbidEnergyBalanceRequest& r) {
    validate_turbid_energy_balance_request(r, domain.descriptor.view());
    scene.require_runnable();
    if (!scene.is_built() || scene.content().media.media.empty())
        throw std::runtime_error("Vulkan Turbid energy balance requires a built optical scene. No fallback was performed.");
    const TurbidSamplePool& pool = domain.sample_pool;
    const std::uint64_t n = pool.samples.size(), m = pool.owners.size();
    check_device_index(n, "Turbid energy-balance sample");
    check_device_index(r.owners.size(), "Turbid energy-balance owner");
    VulkanTurbidResidency& residency = scene.turbid_residency();
    // Finds the buffers by state id alone. That the token itself is still current is checked
    // further down, against the staged registry.
    const auto source_entry = residency.state_buffers.find(r.source_token.state_id);
    if (source_entry == residency.state_buffers.end() || !source_entry->second.values ||
        !source_entry->second.convergence)
        throw std::runtime_error(
            "Vulkan Turbid energy balance requires resident source device buffers. No fallback was performed.");
    // A reference into the resident tables, used until the temperatures and the bindings have been
    // read, so the entry must stay in place for the whole run.
    const Buffer& source_values = *source_entry->second.values;
    const auto resident = find_resident_turbid_domain(
        residency, domain.domain_id, "Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    TurbidEnergyBalanceBufferSet& set = scene.turbid_energy_balance_buffers();
    VulkanContext& ctx = scene.context();
    const std::int32_t instances = std::max(scene.num_instances(), 0);
    // The host plans the longwave here: the media and optics lists, the sky and the starting
    // values of the instances. Both the slots and the transfer request below are filled from it.
    const TurbidLongwavePass pass = turbid_longwave_pass(domain, r, scene_media(scene), instances, false);

    DeviceStageTransaction t;
    t.staged = copy_turbid_state_registry(residency.states);
    // Looked up in the copy that this run will extend; `source` is used again at the end for the
    // identity of the new state.
    const TurbidState& source = find_turbid_state(t.staged, r.source_token, residency.registry);
    if (source.domain_id != domain.domain_id) raise_stale_turbid_state();
    // A radiation state holds no leaf temperatures: its leaves start at 0 K.
    const bool from_radiation = source.token.stage == static_cast<std::uint8_t>(TurbidStage::radiation);
    // With a known start of 0 K the warm-up can be checked here, before any buffer is made. Other
    // sources have to wait until the shader has found their coldest leaf.
    if (from_radiation) check_turbid_energy_balance_warm_up(r, 0.0f);
    make_state_buffers(residency, t, n, "Turbid energy-balance state");
    fill_energy_balance_slots(ctx, set, r, pass, n, instances);
    // The leaves start at the source's temperatures (field 6 of each side).
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        // State rows are 4 * n bytes long. Row 7 is one leading row plus field 6 of the sunlit
        // side, row 22 the same field of the shaded side, fifteen rows on. For 1000 samples the
        // copies read 4000 bytes from offsets 28,000 and 88,000.
        const VkBufferCopy sunlit{4 * 7 * n, 0, 4 * n}, shaded{4 * 22 * n, 0, 4 * n};
        vkCmdCopyBuffer(cmd, source_values.handle(), set.slots[kEbSunlitTemperature]->handle(), 1, &sunlit);
        vkCmdCopyBuffer(cmd, source_values.handle(), set.slots[kEbShadedTemperature]->handle(), 1, &shaded);
        // The finishing pass need not write every row; the zeros define the rest.
        vkCmdFillBuffer(cmd, t.state->handle(), 0, VK_WHOLE_SIZE, 0u);
        barrier_b4(cmd);
    });

    EnergyBalanceRun run{scene, domain, *resident.second, set, longwave_expansion(pass, n), {}, {}, nullptr,
                         VK_NULL_HANDLE};
    run.transfer.n = static_cast<std::uint32_t>(n);
    run.transfer.m = static_cast<std::uint32_t>(m);
    // Longwave has no direct beam. The zero sun, the single band and the thermal flag let the
    // radiation stage's transfer serve here.
    run.transfer.sun = {0.0f};
    run.transfer.sky = {pass.sky};
    run.transfer.n_bands = 1;
    run.transfer.rays_per_sample = pass.rays_per_sample;
    run.transfer.max_depth = pass.max_depth;
    run.transfer.thermal = true;
    // Plain pointers into the slots, taken after fill_energy_balance_slots, because growing a slot
    // can replace the buffer it owns.
    run.transfer.resident_instance_lw_radiance = set.slots[kEbInstanceRadiance].get();
    run.transfer.resident_instance_emissivity = set.slots[kEbInstanceEmissivity].get();
    // The mode is 0 for now; each pass sets its own before recording.
    run.push = {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m), 0u, r.air_temperature, r.vapor_pressure,
                r.newton_max_iterations, r.newton_tolerance, r.damping, r.convergence_tolerance};
    run.bundle = &scene.turbid_energy_balance_assemble_pipeline();
    const PerCallDescriptorSet descriptors(ctx.device, run.bundle->set_layout, "turbid energy balance");
    std::array<VkBuffer, kTurbidEnergyBalanceAssembleBindings> bound{};
    bound[0] = source_values.handle();
    bound[1] = resident.second->owner_offsets->handle();
    bound[2] = set.slots[kEbOwners]->handle();
    bound[3] = set.slots[kEbLongwave]->handle();
    bound[4] = set.slots[kEbTop]->handle();
    bound[5] = set.slots[kEbBottom]->handle();
    // The source state is bound a second time, as at binding 0; the starting temperatures have
    // their own copies at 7 and 8, which the steps may change.
    bound[6] = source_values.handle();
    bound[7] = set.slots[kEbSunlitTemperature]->handle();
    bound[8] = set.slots[kEbShadedTemperature]->handle();
    bound[9] = set.slots[kEbInstanceRadiance]->handle();
    bound[10] = t.state->handle();
    bound[11] = t.convergence->handle();
    bound[12] = set.slots[kEbStepFlags]->handle();
    bound[13] = set.slots[kEbResidual]->handle();
    bound[14] = set.slots[kEbAllConverged]->handle();
    bound[15] = set.slots[kEbChange]->handle();
    // Lives to the end of the function, so it covers the passes that reach it through run.stop and
    // the bound descriptor.
    RunStopWord stop(ctx);
    bound[16] = stop.buffer().handle();
    write_storage_descriptors(ctx.device, descriptors.set(), bound.data(), kTurbidEnergyBalanceAssembleBindings);
    run.descriptors = descriptors.set();
    run.stop = &stop;
    // Runs a device pass, so it must follow the descriptor writes and the stop word, and it comes
    // before the loop so that an unsuitable warm-up is refused without iterating.
    if (!from_radiation) check_turbid_energy_balance_warm_up(r, coldest_start(run));
    const EnergyBalanceLoop loop = run_energy_balance_iterations(run, r.max_iterations, r.convergence_tolerance);

    t.groups = run_turbid_state_reduction(
        ctx, scene.shader_path("turbid_state.spv"), *t.state, *t.convergence, *resident.second->owner_offsets,
        static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m),
        {static_cast<std::uint8_t>(TurbidStateField::temperature),
         static_cast<std::uint8_t>(TurbidStateField::absorbed_lw_top),
         static_cast<std::uint8_t>(TurbidStateField::sensible_heat),
         static_cast<std::uint8_t>(TurbidStateField::latent_heat),
         static_cast<std::uint8_t>(TurbidStateField::emitted_longwave)},
        scene.turbid_state_bundle());
    bool every_sample = true;
    for (std::size_t o = 0; o < t.groups.size(); ++o) {
        t.groups[o].instance_id = pool.owners[o].instance_id;
        t.groups[o].model_id = pool.owners[o].model_id;
        // An owner counts as converged when its converged samples equal its support: 39 of 40
        // fails, and an owner with 0 of 0 passes.
        every_sample = every_sample && t.groups[o].converged == t.groups[o].support;
    }
    // The loop's test concerns the last step, the groups' test the finished state; the run is
    // reported as converged when both hold.
    t.converged = loop.converged && every_sample;
    t.iterations = loop.iterations;

    // The identity is built from `source` while the arguments are evaluated, before the new
    // revision goes into the staged registry that holds `source`. Formulations and fingerprint
    // stay those of the source.
    place_stage_state(scene, t, domain, static_cast<std::uint32_t>(n), 0,
                      identity_from(source, TurbidStage::energy_balance, r.workflow_revision,
                                    source.owner_formulations, source.token.scientific_fingerprint));
    return t;
}

}  // namespace vorn::vulkan
