#include "backends/optix/processes/joint_thermo_physiology.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/optix/kernels/turbid_stage_kernels.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/runs/element_run_support.h"
#include "backends/optix/runs/leaf_rrt_run.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/input_checks.h"
#include "core/turbid/registry.h"

namespace vorn::optix {

namespace {

std::uint64_t device_address(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// The CUDA module's joint state identifiers: 1, 2, ...
std::atomic<std::uint64_t> g_next_state_id{1};

constexpr std::uint64_t kDeviceIndexLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// The scene as the shared solve reads it. Each publish half stages the
// pass's six thermal arrays on the device (allocated at the first pass,
// overwritten after) and both longwave passes trace the device leaf
// transfer with a launch block that points at them, so the scene's own
// thermal state is never read or written by the solve.
class CudaJointBackend final : public JointSolveBackend {
public:
    CudaJointBackend(Simulator& simulator, SceneManager& scene) : simulator_(simulator), scene_(scene) {}

    std::uint64_t primitive_count() const override { return scene_.n_primitives(); }
    std::size_t instance_count() const override { return static_cast<std::size_t>(scene_.num_instances()); }
    std::size_t medium_count() const override { return scene_.content().media.media.size(); }
    std::vector<scene::WorldPrimitive> world_primitives() const override {
        return scene_.build_world_primitive_table();
    }
    const TurbidDomainRegistry& turbid_domains() const override { return scene_.turbid_residency().registry; }
    const TurbidStateRegistry& turbid_states() const override { return scene_.turbid_residency().states; }
    // The new Turbid state is assembled on the device after the solve.
    bool stages_turbid_states() const override { return false; }
    // Per-element (per-primitive or per-sample) arrays the passes read back.
    std::uint64_t element_downloads() const { return element_downloads_; }
    JointLongwaveIrradiance trace_primitive_longwave(const JointLongwaveTrace& trace) override {
        stage_thermal_state(*trace.publication);
        return this->trace(trace);
    }
    // The domain pass traces the resident samples where they lie and sums
    // them per owner there: only its owner tables go to the device, one sum
    // per owner comes back.
    bool traces_resident_domain_samples() const override { return true; }
    bool reduces_domain_longwave() const override { return true; }
    JointLongwaveIrradiance trace_domain_longwave(const JointLongwaveTrace& trace) override {
        TurbidLeafRrtRequest t = resident_domain_request(trace);
        return download_faces(run(trace, t));
    }
    std::vector<JointOwnerLongwave> trace_domain_owner_longwave(const JointLongwaveTrace& trace,
                                                                const std::vector<float>& back) override {
        TurbidLeafRrtRequest t = resident_domain_request(trace);
        run(trace, t);
        const ResidentDomainView view = resident_turbid_domain_buffers(scene_.turbid_residency(), trace.domain_id);
        const Simulator::LeafOutputs& o = simulator_.leaf_rrt_buffers().published;
        element_downloads_ += 1;
        return reduce_joint_owner_longwave_device(view.samples, view.owner_offsets, back,
                                                  static_cast<const float*>(o.bands[0].get()),
                                                  static_cast<const float*>(o.bands[1].get()));
    }

private:
    // The arrays in staging order; an empty one is neither allocated nor
    // counted. The armed staged-allocation ordinal fails the allocation of
    // that non-empty array, once.
    void stage_thermal_state(const JointThermalPublication& p) {
        const std::array<const std::vector<float>*, 6> arrays = {
            &p.primitive_temperature,       &p.primitive_emissivity,      &p.instance_temperature_sunlit,
            &p.instance_temperature_shaded, &p.instance_sunlit_fraction, &p.instance_emissivity};
        static constexpr const char* kLabels[6] = {
            "joint staged primitive temperature", "joint staged primitive emissivity",
            "joint staged sunlit temperature",    "joint staged shaded temperature",
            "joint staged instance sunlit fraction", "joint staged instance emissivity"};
        for (std::size_t k = 0; k < arrays.size(); ++k) {
            const std::vector<float>& values = *arrays[k];
            if (values.empty()) continue;
            const std::size_t bytes = values.size() * sizeof(float);
            if (staged_[k] && staged_[k].bytes() == bytes) {
                platform::copy_host_to_device(staged_[k].get(), values.data(), bytes, kLabels[k]);
                continue;
            }
            std::uint8_t& armed = scene_.joint_state().armed_stage_allocation;
            if (++staged_count_ == armed) {
                armed = 0;
                throw std::runtime_error("Injected OptiX joint thermal staged allocation failure");
            }
            staged_[k] = DeviceBuffer::upload(values, kLabels[k], kLabels[k]);
        }
    }

    JointLongwaveIrradiance trace(const JointLongwaveTrace& j) {
        // A scene without per-primitive tables has no primitive to trace from.
        if (j.samples->medium_ids.empty()) return {};
        TurbidLeafRrtRequest t = init_turbid_leaf_rrt_request();
        attach_leaf_samples(*j.samples, t);
        return download_faces(run(j, t));
    }

    // Each sample of the domain in its owner's medium alone, when its
    // element names one. The request points at the backend's owner lists.
    TurbidLeafRrtRequest resident_domain_request(const JointLongwaveTrace& trace) {
        const TurbidResidency& residency = scene_.turbid_residency();
        const TurbidDomain& domain = find_turbid_domain(residency.registry, trace.domain_id);
        const ResidentDomainView view = resident_turbid_domain_buffers(residency, trace.domain_id);
        const JointThermoPhysiologyRequest& q = *trace.request;
        const std::vector<std::uint64_t>& offsets = domain.sample_pool.owner_offsets;
        TurbidOwnerActiveMedia& owners = domain_owners_;
        owners = TurbidOwnerActiveMedia{};
        owners.owner_active_offsets.push_back(0);
        const std::vector<std::size_t> elements =
            joint_turbid_owner_elements(q, trace.domain_id, domain.descriptor.components.size());
        for (std::size_t o = 0; o < elements.size(); ++o) {
            const std::int32_t medium = q.transport_medium_ids[elements[o]];
            const std::int32_t instance = q.transport_instance_ids[elements[o]];
            owners.owner_medium_ids.push_back(medium);
            owners.owner_instance_ids.push_back(instance);
            if (medium >= 0) {
                owners.owner_active_medium_ids.push_back(medium);
                owners.owner_active_instance_ids.push_back(instance);
                owners.expanded_total += offsets[o + 1] - offsets[o];
            }
            owners.owner_active_offsets.push_back(static_cast<std::int32_t>(owners.owner_active_medium_ids.size()));
        }
        TurbidLeafRrtRequest t = init_turbid_leaf_rrt_request();
        attach_resident_leaf_samples(device_address(view.samples), device_address(view.owner_offsets),
                                     view.sample_count, owners, t);
        return t;
    }

    // Both faces of every traced sample, read back.
    JointLongwaveIrradiance download_faces(const TurbidLeafRrtDeviceOutputs& out) {
        const Simulator::LeafOutputs& o = simulator_.leaf_rrt_buffers().published;
        JointLongwaveIrradiance irradiance;
        download(irradiance.top, o.bands[0], out.n_samples, "joint longwave top download");
        download(irradiance.bottom, o.bands[1], out.n_samples, "joint longwave bottom download");
        element_downloads_ += 2;
        return irradiance;
    }

    // `t` holds the pass's samples; the rest of the request is the pass's.
    TurbidLeafRrtDeviceOutputs run(const JointLongwaveTrace& j, TurbidLeafRrtRequest& t) {
        const JointThermoPhysiologyRequest& q = *j.request;
        t.n_bands = 1;
        t.rays_per_sample = q.rays_per_element;
        t.max_depth = q.max_depth;
        t.sky_diffuse_radiance = &q.sky_lw_radiance;
        t.thermal_mode = true;
        t.instance_lw_radiance = j.instance_radiance->data();
        t.instance_emissivity = j.sources->instance_emissivity.data();
        t.medium_reflectance = j.medium_reflectance->data();
        t.medium_back_reflectance = j.medium_back_reflectance->data();
        t.medium_transmittance = j.medium_transmittance->data();
        t.medium_optics_given = j.medium_optics_given->data();
        scene::SceneLaunchBlock block = scene_.build_scene_launch_block();
        block.primitive_temperatures = staged_[0].address();
        block.primitive_emissivities = staged_[1].address();
        for (std::size_t k = 0; k < 4; ++k) block.instance_turbid_thermal[k] = staged_[2 + k].address();
        // A scene of mesh and terrain alone has no media: its samples name none.
        return run_turbid_leaf_rrt_impl(simulator_, scene_, t, block, true);
    }

    Simulator& simulator_;
    SceneManager& scene_;
    std::array<DeviceBuffer, 6> staged_;
    std::uint8_t staged_count_ = 0;
    std::uint64_t element_downloads_ = 0;
    TurbidOwnerActiveMedia domain_owners_;  // of the last domain pass
};

// Everything the passes index, checked before the first launch. The
// re-traces start from the per-primitive tables of a build with
// set_populate_primitive_soa(True): without them no primitive would be
// traced and the solve would settle against the sky alone.
void check_joint_scene(const SceneManager& scene, const JointThermoPhysiologyRequest& request) {
    if (!scene.is_built()) throw std::runtime_error(kJointUnbuiltMessage);
    if (scene.instance_table_count() != scene.num_instances())
        throw std::runtime_error(
            "OptiX joint_thermo_physiology requires resident instance lookup tables. Call "
            "set_populate_primitive_soa(True) before build(). No fallback was performed.");
    const std::uint64_t domain_id = joint_single_turbid_domain(request, "OptiX");
    const TurbidResidency& residency = scene.turbid_residency();
    const TurbidDomain* domain = nullptr;
    if (domain_id != 0) {
        domain = &find_turbid_domain(residency.registry, domain_id);
        resident_turbid_domain_buffers(residency, domain_id);
    }
    if (scene.primitive_areas().size() != scene.n_primitives())
        throw std::runtime_error(
            "OptiX joint_thermo_physiology requires resident primitive areas. Call set_populate_primitive_soa(True) "
            "before build(). No fallback was performed.");
    if (scene.n_primitives() > kDeviceIndexLimit) check_device_index(scene.n_primitives(), "joint primitive");
    const auto instances = static_cast<std::size_t>(scene.num_instances());
    for (std::size_t i = 0; i < request.size(); ++i) {
        if (!joint_element_is(request.elements[i], JointRepresentation::turbid)) continue;
        const std::int32_t k = request.transport_instance_ids[i];
        if (k < 0 || static_cast<std::size_t>(k) >= instances)
            throw std::invalid_argument("OptiX joint Turbid instance is outside the scene");
    }
    if (domain != nullptr) {
        // A solve stages its state from the domain's radiation state: any
        // other current state is refused now rather than after the passes.
        const auto current = residency.states.domain_index.find(domain_id);
        if (current != residency.states.domain_index.end()) {
            const auto state = residency.states.states.find(current->second);
            if (state != residency.states.states.end() &&
                state->second.token.stage != static_cast<std::uint8_t>(TurbidStage::radiation))
                throw std::invalid_argument("OptiX joint Turbid state requires resident radiation");
        }
        const std::size_t owner_count = domain->descriptor.components.size();
        std::vector<std::uint8_t> covered(owner_count, 0);
        for (std::size_t i = 0; i < request.size(); ++i) {
            const JointElement& e = request.elements[i];
            if (joint_element_is(e, JointRepresentation::turbid) && request.domain_ids[i] == domain_id &&
                e.local_index < owner_count)
                covered[e.local_index] = 1;
        }
        for (std::uint8_t c : covered) {
            if (c == 0) throw std::invalid_argument("OptiX joint request does not cover every resident Turbid owner");
        }
        const std::vector<std::size_t> owners = joint_turbid_owner_elements(request, domain_id, owner_count);
        std::vector<std::int32_t> owner_media;
        for (std::size_t j : owners) owner_media.push_back(request.transport_medium_ids[j]);
        check_joint_device_counts(domain->sample_pool.owner_offsets, owner_media);
    }
}

// The result's per-element rows in their device order.
std::vector<float> joint_value_rows(const JointThermoPhysiologyResult& r) {
    const std::size_t n = r.temperature.size();
    std::vector<float> formulation(n);
    for (std::size_t i = 0; i < n; ++i) formulation[i] = static_cast<float>(r.formulation[i]);
    const std::array<const std::vector<float>*, kJointValueRows> rows = {
        &r.temperature,          &r.an,
        &r.gs,                   &r.absorbed_longwave,
        &r.net_radiation,        &r.sensible_heat,
        &r.latent_heat,          &r.sunlit_fraction,
        &r.temperature_sunlit,   &r.temperature_shaded,
        &r.an_sunlit,            &r.an_shaded,
        &r.gs_sunlit,            &r.gs_shaded,
        &r.net_radiation_sunlit, &r.net_radiation_shaded,
        &r.sensible_heat_sunlit, &r.sensible_heat_shaded,
        &r.latent_heat_sunlit,   &r.latent_heat_shaded,
        &r.phi_f,                &r.phi_f_sunlit,
        &r.phi_f_shaded,         &r.absorbed_shortwave,
        &r.emitted_longwave,     &formulation};
    std::vector<float> values;
    values.reserve(kJointValueRows * n);
    for (const std::vector<float>* row : rows) values.insert(values.end(), row->begin(), row->end());
    return values;
}

// The new static-physiology state of the solve's domain, when it holds a
// radiation state: assembled on the device from that state's values and the
// value rows, never through the host.
void stage_joint_turbid_state(SceneManager& scene, const JointThermoPhysiologyRequest& request,
                              CudaJointExecution& x) {
    TurbidResidency& residency = scene.turbid_residency();
    for (std::uint64_t domain_id : joint_turbid_domains(request)) {
        const TurbidState* radiation = joint_radiation_state(residency.states, residency.registry, domain_id);
        if (radiation == nullptr) continue;
        if (x.turbid != nullptr)
            throw std::runtime_error(
                "OptiX joint_thermo_physiology currently requires one resident Turbid domain. No fallback was "
                "performed.");
        const TurbidDomain& domain = find_turbid_domain(residency.registry, domain_id);
        const ResidentDomainView view = resident_turbid_domain_buffers(residency, domain_id);
        const ResidentStateView source = resident_turbid_state_buffers(residency, radiation->token);
        if (source.values == nullptr)
            throw std::runtime_error(
                "OptiX joint Turbid state requires resident radiation device values. No fallback was performed.");
        const std::vector<std::size_t> owners =
            joint_turbid_owner_elements(request, domain_id, domain.descriptor.components.size());
        std::vector<std::uint32_t> rows;
        TurbidDeviceStateIdentity identity;
        for (std::size_t j : owners) {
            rows.push_back(static_cast<std::uint32_t>(j));
            identity.owner_formulations.push_back(x.solve.result.formulation.at(j));
        }
        const auto samples = static_cast<std::uint32_t>(view.sample_count);
        auto t = std::make_shared<DeviceStageTransaction>(residency);
        t->allocate(samples, 0, "joint resident physiology values", "joint resident physiology convergence",
                    "joint resident physiology values clear");
        assemble_joint_turbid_state_device(source.values, static_cast<const float*>(x.values.get()),
                                           static_cast<std::uint32_t>(request.size()), view.owner_offsets, rows,
                                           samples, t->values(), t->convergence());
        identity.stage = static_cast<std::uint8_t>(TurbidStage::static_physiology);
        identity.workflow_revision = kJointStateWorkflowRevision;
        identity.wavelengths = radiation->spectrum.wavelengths;
        identity.band_widths = radiation->spectrum.band_widths;
        identity.scientific_fingerprint = request.environment_fingerprint;
        const TurbidStateToken token = t->build(domain, std::move(identity));
        x.solve.result.turbid_tokens.push_back({domain_id, token});
        // What the pre-commit checks and the test faults read of the staging.
        x.solve.first_token = token;
        x.solve.staged_states = t->staged();
        x.turbid = std::move(t);
    }
}

}  // namespace

void check_joint_device_counts(const std::vector<std::uint64_t>& owner_offsets,
                               const std::vector<std::int32_t>& owner_media) {
    const std::uint64_t samples = owner_offsets.empty() ? 0 : owner_offsets.back();
    check_device_index(samples, "joint Turbid sample");
    std::uint64_t expanded = 0;
    for (std::size_t o = 0; o + 1 < owner_offsets.size() && o < owner_media.size(); ++o) {
        if (owner_media[o] >= 0) expanded += owner_offsets[o + 1] - owner_offsets[o];
    }
    if (expanded > kDeviceIndexLimit)
        throw std::overflow_error("OptiX joint expanded active media exceeds device index");
}

std::uint64_t next_joint_generation(JointSceneState& state, const DeviceBuffer& values) {
    if (!values) throw std::invalid_argument("OptiX joint thermo-physiology values are missing");
    if (state.armed_generation_failure) {
        state.armed_generation_failure = false;
        throw std::overflow_error("Injected OptiX joint generation allocation failure. No fallback was performed.");
    }
    if (state.joint_generation == ~std::uint64_t{0})
        throw std::overflow_error("OptiX joint thermo-physiology generation exhausted. No fallback was performed.");
    return state.joint_generation + 1;
}

CudaJointExecution solve_joint_thermo_physiology(Simulator& simulator, SceneManager& scene,
                                                 const JointThermoPhysiologyRequest& request) {
    validate_joint_inputs(request);
    check_joint_scene(scene, request);
    CudaJointBackend backend(simulator, scene);
    CudaJointExecution x;
    x.solve = vorn::solve_joint_thermo_physiology(backend, request, g_next_state_id);
    x.element_downloads = backend.element_downloads();
    x.values = DeviceBuffer::upload(joint_value_rows(x.solve.result), "joint values", "joint values");
    if (x.solve.result.iteration.converged) stage_joint_turbid_state(scene, request, x);
    return x;
}

void commit_joint_thermal_publication(SceneManager& scene, CudaJointExecution& x) {
    JointSceneState& joint = scene.joint_state();
    const std::uint64_t generation = next_joint_generation(joint, x.values);
    TurbidResidency& residency = scene.turbid_residency();
    JointThermoPhysiologyResult resident = x.solve.result;
    const bool turbid = x.turbid != nullptr;
    // The Turbid commit is itself all or nothing and the last step that can
    // fail: after it only swaps remain.
    scene.publish_thermal_state(joint_thermal_state_publication(std::move(x.solve.publication)), [&] {
        check_injected_commit_failure(residency, "joint_before_publish");
        if (turbid) x.turbid->publish(false);
    });
    std::swap(joint.resident, resident);
    std::swap(joint.values, x.values);
    joint.transport_traces += x.solve.transport_traces;
    joint.iteration_dispatches += x.solve.iteration_dispatches;
    joint.scalar_downloads += x.solve.scalar_downloads;
    joint.element_downloads += x.element_downloads;
    joint.joint_generation = joint.mesh_generation = joint.turbid_generation = generation;
}

}  // namespace vorn::optix
