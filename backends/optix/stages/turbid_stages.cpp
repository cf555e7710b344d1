/*
 * Runs the radiation, static-physiology and energy-balance stages of a turbid domain on the
 * device. A stage checks its request and the resident tables first, allocates a
 * DeviceStageTransaction, lets device kernels fill its buffers, reduces them to one group per
 * owner and builds the new state into the transaction's staged registry. None of the stages
 * publishes: the scene's states change when the holder of the returned stage calls publish().
 * Physiology reads a resident radiation state, and the energy balance starts from a radiation or
 * static-physiology state, so those must already be committed.
 */
#include "backends/optix/stages/turbid_stages.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/optix/kernels/turbid_radiation_state.h"
#include "backends/optix/kernels/turbid_stage_kernels.h"
#include "backends/optix/kernels/turbid_state.h"
#include "backends/optix/runs/element_run_support.h"
#include "backends/optix/runs/leaf_rrt_run.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/input_checks.h"
#include "core/capabilities/scene_band_count.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::optix {

namespace {

std::int32_t scene_media(const SceneManager& scene) { return clamp_device_index(scene.content().media.media.size()); }

// What every stage needs of the scene and the domain, checked before any
// device work: a built optical scene whose device instance tables cover
// every instance (the leaf transfer and the stages index them by the
// owners' instance ids), and the domain's device buffers.
ResidentDomainView require_resident_stage(const SceneManager& scene, const TurbidDomain& domain, const char* unbuilt,
                                          const char* no_instance_tables) {
    scene.require_runnable();
    if (!scene.is_built() || scene.content().media.media.empty()) throw std::runtime_error(unbuilt);
    // Equality is asked for, not merely enough entries, so tables left from a scene with more
    // instances are refused as well.
    if (scene.instance_table_count() != scene.num_instances()) throw std::runtime_error(no_instance_tables);
    // The view borrows the domain's buffers, so no domain commit may happen while a stage still
    // uses it.
    return resident_turbid_domain_buffers(scene.turbid_residency(), domain.domain_id);
}

// An owner naming a scene instance the device tables do not hold would
// index past them; -1 names none.
void check_owner_instances(const SceneManager& scene, const std::vector<std::int32_t>& instance_ids,
                           const char* no_instance_tables) {
    for (const std::int32_t id : instance_ids) {
        // With 4 table entries the ids -1 to 3 pass, while -2 and 4 throw.
        if (id < -1 || id >= scene.instance_table_count()) throw std::runtime_error(no_instance_tables);
    }
}

// The transfer request carries device pointers as 64-bit integers; the value is an address for the
// device and must not be dereferenced on the host.
std::uint64_t device_address(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Used for two refusals: a table count that differs from the scene's, and an owner id outside the
// tables.
constexpr const char* kRadiationTables =
    "OptiX Turbid radiation requires resident instance lookup tables prepared by the process scene build. No "
    "fallback was performed.";
constexpr const char* kPhysiologyTables =
    "OptiX Turbid static physiology requires resident instance lookup tables prepared by the process scene build. "
    "No fallback was performed.";
constexpr const char* kEnergyBalanceTables =
    "OptiX Turbid energy balance requires resident instance lookup tables prepared by the process scene build. No "
    "fallback was performed.";

std::vector<std::uint8_t> state_field_codes(std::initializer_list<TurbidStateField> fields) {
    std::vector<std::uint8_t> codes;
    for (TurbidStateField f : fields) codes.push_back(static_cast<std::uint8_t>(f));
    return codes;
}

// Each group's instance and model ids, from the domain's owners.
template <class Group>
void name_owner_groups(const TurbidDomain& domain, std::vector<Group>& groups) {
    const std::vector<TurbidSampleOwner>& owners = domain.sample_pool.owners;
    // Group g belongs to owner g, so the reductions must keep owner order. The loop ends with the
    // shorter list, and a group beyond the owners keeps the ids it had.
    for (std::size_t g = 0; g < groups.size() && g < owners.size(); ++g) {
        groups[g].instance_id = owners[g].instance_id;
        groups[g].model_id = owners[g].model_id;
    }
}

// Each sample's active list in an energy-balance pass: its owner's medium alone.
TurbidOwnerActiveMedia own_medium_lists(const TurbidLongwavePass& pass, std::uint64_t samples) {
    TurbidOwnerActiveMedia lists;
    lists.owner_medium_ids = pass.owner_medium_ids;
    lists.owner_instance_ids = pass.owner_instance_ids;
    // The active lists are the owner lists themselves, because an owner has exactly one active
    // medium here.
    lists.owner_active_medium_ids = pass.owner_medium_ids;
    lists.owner_active_instance_ids = pass.owner_instance_ids;
    // One offset more than there are owners: three owners give 0, 1, 2, 3, so owner j's range [j,
    // j + 1) holds its single entry.
    for (std::size_t j = 0; j <= pass.owner_medium_ids.size(); ++j)
        lists.owner_active_offsets.push_back(static_cast<std::int32_t>(j));
    // One active medium per sample makes the expanded total equal the sample count.
    lists.expanded_total = samples;
    return lists;
}

// One longwave pass of the energy balance: the owners' emission at their
// current temperatures, the device leaf transfer in thermal mode over one
// band from the resident samples (the instances radiating what the solver
// left in its device table), and each sample's absorbed longwave.
void trace_turbid_longwave(Simulator& simulator, SceneManager& scene, const ResidentDomainView& view,
                           const TurbidLongwavePass& pass, const TurbidOwnerActiveMedia& lists,
                           DeviceEnergyBalance& solver) {
    // Asked at the start of a pass, so a long iteration can be interrupted between device runs.
    runtime::check_interrupt();
    // Must precede the transfer, which reads the instance radiance on the device; otherwise the
    // pass would trace the emission of earlier temperatures.
    solver.emit();
    TurbidLeafRrtRequest t = init_turbid_leaf_rrt_request();
    attach_resident_leaf_samples(device_address(view.samples), device_address(view.owner_offsets), view.sample_count,
                                 lists, t);
    t.n_bands = 1;
    t.rays_per_sample = pass.rays_per_sample;
    t.max_depth = pass.max_depth;
    // A pointer to a single float is enough because the pass has one band. The request borrows
    // this and the arrays below, so `pass` must outlive the run.
    t.sky_diffuse_radiance = &pass.sky;
    t.thermal_mode = true;
    t.instance_lw_radiance_device = device_address(solver.instance_radiance());
    t.instance_emissivity = pass.instance_emissivity.data();
    // The same array serves front reflectance, back reflectance and transmittance.
    t.medium_reflectance = pass.zero_optics.data();
    t.medium_back_reflectance = pass.zero_optics.data();
    t.medium_transmittance = pass.zero_optics.data();
    t.medium_optics_given = pass.optics_given.data();
    run_turbid_leaf_rrt_impl(simulator, scene, t);
    // The outputs stay in the simulator's buffers, so absorb() has to take them before the next
    // pass runs the transfer again.
    const Simulator::LeafOutputs& o = simulator.leaf_rrt_buffers().published;
    solver.absorb(static_cast<const float*>(o.bands[0].get()), static_cast<const float*>(o.bands[1].get()));
}

// The lowest starting temperature of a leaf of an active owner: 0 K in a
// radiation state, which holds no temperatures; in a static-physiology
// state, folded on the device (one word read back).
float coldest_start(const ResidentDomainView& view, const TurbidEnergyBalanceRequest& request, TurbidStage stage,
                    const float* values) {
    // Returns before touching `values`, since a radiation image has no temperatures to fold.
    if (stage == TurbidStage::radiation) return 0.0f;
    return coldest_active_temperature_device(values, view.owner_offsets, static_cast<std::uint32_t>(view.sample_count),
                                             static_cast<std::uint32_t>(view.owner_count), request);
}

}  // namespace

// Runs the leaf transfer over the resident samples and turns its device outputs into a radiation
// state with both spectra. The sample results are not copied to the host; the stage returns
// per-owner groups beside the unpublished transaction.
DeviceRadiationStage run_turbid_radiation_device(Simulator& simulator, SceneManager& scene, const TurbidDomain& domain,
                                                 const TurbidRadiationRequest& r) {
    // The request is validated before it is used to size or index anything, and all refusals up to
    // the owner check come before the transfer starts.
    validate_turbid_radiation_request(r, domain.descriptor.view());
    const ResidentDomainView domain_view = require_resident_stage(
        scene, domain, "OptiX Turbid radiation requires a built optical scene. No fallback was performed.",
        kRadiationTables);
    check_device_turbid_radiation(domain, r, scene_band_limit(scene.content()));
    const std::uint64_t n = r.band_count();
    // The owner lists only: the device expands them over the resident samples.
    const TurbidActiveMediaExpansion e = expand_turbid_active_media(domain, r, scene_media(scene), false);
    check_owner_instances(scene, e.owners.owner_instance_ids, kRadiationTables);

    TurbidLeafRrtRequest t = init_turbid_leaf_rrt_request();
    attach_resident_leaf_samples(device_address(domain_view.samples), device_address(domain_view.owner_offsets),
                                 domain_view.sample_count, e.owners, t);
    t.n_bands = static_cast<std::int32_t>(n);
    // Both budgets are positive; beyond the transfer's index they mean "as many as it takes".
    t.rays_per_sample = clamp_device_index(r.rays_per_sample);
    // Clamping matters because a plain cast to a 32-bit index could turn a very large budget
    // negative.
    t.max_depth = clamp_device_index(r.max_depth);
    t.seed = r.seed;
    t.sun_dir_x = r.sun_direction[0];
    t.sun_dir_y = r.sun_direction[1];
    t.sun_dir_z = r.sun_direction[2];
    // The request stores bare pointers into `r` and `e`; both must stay alive and unresized until
    // the transfer returns.
    t.sun_irradiance = r.direct_irradiance.data();
    t.sky_diffuse_radiance = e.sky_radiance.data();
    t.medium_reflectance = e.medium_reflectance.data();
    t.medium_back_reflectance = e.medium_back_reflectance.data();
    t.medium_transmittance = e.medium_transmittance.data();
    t.medium_optics_given = e.medium_optics_given.data();
    // `run` is held to the end of the function, past the last read of the simulator's published
    // buffers.
    const auto run = simulator.begin_run();
    run_turbid_leaf_rrt_impl(simulator, scene, t);

    // The state and its spectra stay where the transfer left its outputs.
    const std::uint32_t samples = static_cast<std::uint32_t>(domain_view.sample_count);
    const std::uint32_t owners = static_cast<std::uint32_t>(domain_view.owner_count);
    DeviceRadiationStage stage;
    stage.transaction = std::make_shared<DeviceStageTransaction>(scene.turbid_residency());
    DeviceStageTransaction& x = *stage.transaction;
    // A positive band count allocates the two spectra and later makes publish() take the radiation
    // commit.
    x.allocate(samples, n, "state allocation", "convergence allocation", "state clear");
    const Simulator::LeafOutputs& o = simulator.leaf_rrt_buffers().published;
    const DeviceLeafTransferOutputs transfer{
        static_cast<const float*>(o.bands[0].get()), static_cast<const float*>(o.bands[1].get()),
        static_cast<const float*>(o.bands[2].get()), static_cast<const float*>(o.bands[3].get()),
        static_cast<const float*>(o.sunlit.get())};
    // One call fills all four transaction buffers and returns the owner groups, so it must follow
    // both the transfer and the allocation.
    stage.groups = assemble_turbid_radiation_state_device(
        transfer, domain_view.samples, domain_view.owner_offsets, samples, owners, r.wavelengths,
        r.absorption_driver_fraction, {x.values(), x.convergence(), x.direct_spectrum(), x.diffuse_spectrum()});
    name_owner_groups(domain, stage.groups);

    TurbidDeviceStateIdentity identity;
    identity.stage = static_cast<std::uint8_t>(TurbidStage::radiation);
    identity.workflow_revision = r.workflow_revision;
    identity.wavelengths = r.wavelengths;
    identity.band_widths = r.band_widths;
    // Built after the device work, so a failed assembly leaves no half-made state in the staged
    // registry. The scene still holds its old states when this returns.
    x.build(domain, std::move(identity));
    return stage;
}

// Solves leaf physiology from a resident radiation state and leaves the result in a new,
// unpublished state. It needs no Simulator, as no rays are traced.
DeviceOwnerStage run_turbid_static_physiology_device(SceneManager& scene, const TurbidDomain& domain,
                                                     const StaticPhysiologyRequest& request) {
    TurbidResidency& residency = scene.turbid_residency();
    // Points into the scene's registry and is read again when the identity is filled, so the
    // states must not be replaced during the stage.
    const TurbidState* radiation = &find_turbid_state(residency.states, request.radiation_token, residency.registry);
    // A token can be current and still belong to another domain, whose samples would not line up
    // with this one's offsets.
    if (radiation->domain_id != domain.domain_id) raise_stale_turbid_state();
    validate_static_physiology_request(request, domain.descriptor.view());
    const ResidentDomainView domain_view = require_resident_stage(
        scene, domain, "OptiX Turbid static physiology requires a built optical scene. No fallback was performed.",
        kPhysiologyTables);
    const auto buffers = find_resident_turbid_state(
        residency, request.radiation_token,
        "OptiX StaticPhysiology requires resident radiation device buffers. No fallback was performed.").second;
    if (radiation->token.stage != static_cast<std::uint8_t>(TurbidStage::radiation))
        throw std::invalid_argument("StaticPhysiology requires a compatible radiation-state token");
    const std::uint32_t samples = static_cast<std::uint32_t>(domain_view.sample_count);
    const std::uint32_t owners = static_cast<std::uint32_t>(domain_view.owner_count);

    DeviceOwnerStage stage;
    stage.transaction = std::make_shared<DeviceStageTransaction>(residency);
    DeviceStageTransaction& x = *stage.transaction;
    // Zero bands means no spectra are allocated; the physiology commit carries those of the
    // current entry over instead.
    x.allocate(samples, 0, "state allocation", "convergence allocation", "state clear");
    std::vector<std::uint8_t> seen;
    assemble_turbid_static_physiology_device({static_cast<const float*>(buffers->values.get()),
                                              domain_view.owner_offsets, samples, owners, x.values(),
                                              x.convergence()},
                                             request, seen, &runtime::check_interrupt);
    // Checked before the reduction and the build, so a faulty value image yields neither groups
    // nor a state.
    raise_turbid_state_value_fault(check_turbid_state_values_device(x.values(), samples, nullptr, nullptr, 0), false);
    // Each owner's first sample reports the formulation the device solved with.
    const std::vector<std::uint64_t>& offsets = domain.sample_pool.owner_offsets;
    for (std::size_t o = 0; o < request.owners.size(); ++o) {
        const std::uint8_t asked = request.owners[o].formulation;
        stage.formulations.push_back(asked);
        // An owner without samples has nothing to report and is skipped: with offsets 0, 3, 3
        // owner 0 is compared and owner 1 is not, though its requested formulation is still
        // recorded.
        if (offsets[o] < offsets[o + 1] && seen[o] != asked)
            throw std::runtime_error(
                "OptiX static physiology native formulation identity mismatch. No fallback was performed.");
    }
    stage.groups = reduce_turbid_state_device(
        x.values(), x.convergence(), domain_view.owner_offsets, samples, owners,
        state_field_codes({TurbidStateField::an, TurbidStateField::gs, TurbidStateField::ci, TurbidStateField::phi_f}));
    // (An owner none of whose leaves converged is refused by the stage shell.)
    name_owner_groups(domain, stage.groups);

    TurbidDeviceStateIdentity identity;
    identity.stage = static_cast<std::uint8_t>(TurbidStage::static_physiology);
    identity.workflow_revision = request.workflow_revision;
    // Copied from the radiation state, since the spectra carried over at the commit are still on
    // its bands.
    identity.wavelengths = radiation->spectrum.wavelengths;
    identity.band_widths = radiation->spectrum.band_widths;
    identity.owner_formulations = stage.formulations;
    identity.scientific_fingerprint = request.environment_fingerprint;
    // staged() returns a reference, so the check sees the registry with the new state in it
    // whichever argument is evaluated first.
    check_static_physiology_identity(x.staged(), x.build(domain, std::move(identity)), residency.registry);
    return stage;
}

// Alternates longwave passes and solver steps until temperatures settle or the iteration budget
// ends, then closes with one more pass. Running out of iterations does not throw; it is reported
// through the stage's `converged`.
DeviceOwnerStage run_resident_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                    const TurbidDomain& domain,
                                                    const TurbidEnergyBalanceRequest& request) {
    TurbidResidency& residency = scene.turbid_residency();
    const TurbidState* source = &find_turbid_state(residency.states, request.source_token, residency.registry);
    if (source->domain_id != domain.domain_id) raise_stale_turbid_state();
    validate_turbid_energy_balance_request(request, domain.descriptor.view());
    const ResidentDomainView view = require_resident_stage(
        scene, domain, "OptiX Turbid energy balance requires a built optical scene. No fallback was performed.",
        kEnergyBalanceTables);
    // Sample and owner counts are checked before they are narrowed to 32 bits below.
    check_device_index(domain.sample_pool.samples.size(), "Turbid energy-balance sample");
    check_device_index(request.owners.size(), "Turbid energy-balance owner");
    std::vector<std::int32_t> owner_instances;
    for (const TurbidEnergyBalanceOwnerParameters& o : request.owners) owner_instances.push_back(o.transport_instance_id);
    // The owners' transport instances index the device tables, so they are checked before the
    // transfer uses them.
    check_owner_instances(scene, owner_instances, kEnergyBalanceTables);
    const auto source_buffers = find_resident_turbid_state(
        residency, request.source_token,
        "OptiX Turbid energy balance requires resident source device buffers. No fallback was performed.").second;
    const TurbidStage source_stage = static_cast<TurbidStage>(source->token.stage);
    // An energy-balance state is refused as a source, so a further run must start again from a
    // radiation or physiology state.
    if (source_stage != TurbidStage::radiation && source_stage != TurbidStage::static_physiology)
        throw std::invalid_argument("EnergyBalance requires a static-physiology- or radiation-stage token");
    // A radiation source counts as starting from 0 K, a physiology source from its coldest active
    // leaf. The check runs before any state buffers are allocated.
    check_turbid_energy_balance_warm_up(
        request, coldest_start(view, request, source_stage, static_cast<const float*>(source_buffers->values.get())));
    // The lower bound of 0 comes before the unsigned cast: -1 would otherwise become the largest
    // 64-bit value and clamp to a huge instance count.
    const std::int32_t instances =
        clamp_device_index(static_cast<std::uint64_t>(std::max<std::int64_t>(scene.num_instances(), 0)));
    const TurbidLongwavePass pass = turbid_longwave_pass(domain, request, scene_media(scene), instances, false);
    const std::uint32_t samples = static_cast<std::uint32_t>(view.sample_count);
    const std::uint32_t owners = static_cast<std::uint32_t>(view.owner_count);

    DeviceOwnerStage stage;
    stage.transaction = std::make_shared<DeviceStageTransaction>(residency);
    DeviceStageTransaction& x = *stage.transaction;
    x.allocate(samples, 0, "energy-balance state alloc", "energy-balance convergence alloc",
               "energy-balance state clear");
    // The solver reads the source image and writes the transaction's buffers, so the committed
    // source state is not its output.
    DeviceEnergyBalance solver({static_cast<const float*>(source_buffers->values.get()), view.owner_offsets, samples,
                                owners, x.values(), x.convergence()},
                               request, pass.instance_radiance);
    const auto run = simulator.begin_run();
    // Built once, outside the loop, because the owners' media do not change between passes;
    // temperatures do.
    const TurbidOwnerActiveMedia lists = own_medium_lists(pass, samples);
    const auto longwave = [&] { trace_turbid_longwave(simulator, scene, view, pass, lists, solver); };
    bool loop_converged = false;
    // If the seventh step converges, `iterations` is 7 and eight longwave passes are traced,
    // counting the one after the loop. A budget of 0 skips the loop and leaves `loop_converged`
    // false.
    while (stage.iterations < request.max_iterations) {
        longwave();
        const DeviceEnergyBalance::Status status = solver.step();
        ++stage.iterations;
        // Both conditions are needed: small changes do not help while a leaf is unsolved, and
        // solved leaves may still be moving from step to step.
        if (status.all_converged && status.max_change <= request.convergence_tolerance) {
            loop_converged = true;
            break;
        }
    }
    // The last step moved the temperatures after its longwave was traced, so one more pass brings
    // the absorbed longwave up to them before finish().
    longwave();
    // finish() has to come before the value check and the reduction, which read the image it
    // completes.
    solver.finish(loop_converged);
    raise_turbid_state_value_fault(check_turbid_state_values_device(x.values(), samples, nullptr, nullptr, 0), false);
    stage.groups = reduce_turbid_state_device(
        x.values(), x.convergence(), view.owner_offsets, samples, owners,
        state_field_codes({TurbidStateField::temperature, TurbidStateField::absorbed_lw_top,
                           TurbidStateField::sensible_heat, TurbidStateField::latent_heat,
                           TurbidStateField::emitted_longwave}));
    // The final pass re-solves every leaf at the longwave of the temperatures
    // reached; a leaf that fails there leaves the stage unconverged too.
    std::uint64_t converged = 0;
    for (const TurbidOwnerGroup& g : stage.groups) converged += g.converged;
    // Both must hold: with 1000 samples, a settled loop and 999 converged leaves still report
    // false.
    stage.converged = loop_converged && converged == samples;
    name_owner_groups(domain, stage.groups);

    TurbidDeviceStateIdentity identity;
    // publish() tests this stage code to release the source's spectra, which is also why no
    // wavelengths or band widths are set here.
    identity.stage = static_cast<std::uint8_t>(TurbidStage::energy_balance);
    identity.workflow_revision = request.workflow_revision;
    // Formulations and fingerprint come from the source state, not from the request, so the new
    // state keeps the physiology identity it was computed from.
    identity.owner_formulations = source->owner_formulations;
    identity.scientific_fingerprint = source->token.scientific_fingerprint;
    x.build(domain, std::move(identity));
    return stage;
}

}  // namespace vorn::optix
