/*
 * Solves the coupled temperature and physiology of a request's elements on the device, then
 * publishes the outcome into the scene as a separate step. The solve checks the request against
 * the scene, then hands a pass object to the shared iteration driver, which calls back into it to
 * publish thermal sources, trace longwave and solve the elements. Those passes share one block of
 * value rows on the device, which the host reads back once the iteration has ended. A converged
 * solve also assembles a new Turbid state from the rows. The scene's resident result, value rows
 * and counters change only in the commit, which takes the execution the solve returned.
 */
#include "backends/optix/processes/joint_thermo_physiology.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/optix/kernels/joint_thermo_physiology.h"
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

// Goes through uintptr_t so that the pointer becomes a plain 64-bit integer, the form in which the
// leaf request takes resident sample tables.
std::uint64_t device_address(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// The CUDA module's joint state identifiers: 1, 2, ...
std::atomic<std::uint64_t> g_next_state_id{1};

// 2^31 - 1 = 2147483647. The comparisons with it below are strict, so a count of exactly this
// value still passes them.
constexpr std::uint64_t kDeviceIndexLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// The solve's passes on the device. The element state lives in the value
// rows on the device from the seed to the commit: each publish half runs
// publish_sources into the solve's staged thermal arrays and traces both
// longwave passes with a launch block that points at them (the primitive
// pass's faces copied aside, the domain pass's left where it traced them);
// each solve half runs solve_elements and reads back its 48-byte status.
// The scene's own thermal state is never read or written.
class CudaJointPasses final : public DeviceJointPasses {
public:
    // The request, simulator and scene are held by reference and must outlive this object. The
    // steps of the body depend on each other: the two counts size the staging and the uploads, and
    // the plan sets domain_id_ and owner_count_, which upload_element_view then copies into the
    // device view.
    CudaJointPasses(Simulator& simulator, SceneManager& scene, const JointThermoPhysiologyRequest& request,
                    JointThermoPhysiologyExecution& execution)
        : DeviceJointPasses(execution), simulator_(simulator), scene_(scene), q_(request) {
        const std::vector<scene::WorldPrimitive> world = scene_.build_world_primitive_table();
        primitives_ = world.size();
        instances_ = static_cast<std::size_t>(scene_.num_instances());
        // Every refusal of the plan comes before the staging, whose arm a
        // refused request leaves for the next solve.
        plan_longwave_passes(world);
        stage_initial_thermal_state();
        upload_element_view(world);
    }

    // The value rows, read back once at the end of the solve.
    std::vector<float> download_values() {
        // Row by row: the value of row r for element i sits at r * n + i, the same layout
        // seed_values writes and the kernels address.
        std::vector<float> rows(kJointValueRows * q_.size());
        platform::copy_device_to_host(rows.data(), values_.get(), rows.size() * sizeof(float),
                                      "joint final values download");
        // Goes up by one per download, whatever the number of rows or elements.
        ++element_downloads_;
        return rows;
    }
    // Hands the rows' ownership to the caller. view_.values still holds the raw address
    // afterwards, so download_values and every pass must have run before this is called.
    DeviceBuffer take_values() { return std::move(values_); }
    std::uint64_t element_downloads() const { return element_downloads_; }

private:
    // The staged pointers are gathered on each call, but the buffers behind them are allocated
    // once in the constructor, so the addresses run() puts into the launch block stay the same
    // from pass to pass.
    void publish_sources() override { launch_joint_publish_sources(view_, staged_view()); }
    // An id of 0 stands for no Turbid domain. The domain's optics and owner tables are then left
    // empty, so trace_domain_pass must not be called.
    bool has_domain_pass() const override { return domain_id_ != 0; }

    // Works on the longwave that the latest traces left behind traced_. The per-element results
    // stay in the value rows on the device; only the maxima and the converged flag come back, for
    // the driver to decide whether to go on.
    JointPassStatus solve_elements(bool update) override {
        auto* status = static_cast<JointStatusDevice*>(status_.get());
        launch_joint_solve_elements(view_, traced_, status, update);
        JointStatusDevice host;
        platform::copy_device_to_host(&host, status, sizeof host, "joint status download");
        JointPassStatus s;
        // memcpy carries the bits over unchanged, with no numeric conversion: the bits 0x3F800000
        // arrive as 1.0f, where a cast from an integer would give 1065353216.
        std::memcpy(&s.max_temperature_change, &host.max_temperature_change, sizeof(float));
        std::memcpy(&s.max_energy_residual, &host.max_energy_residual, sizeof(float));
        std::memcpy(&s.max_physiology_change, &host.max_physiology_change, sizeof(float));
        s.all_converged = host.all_converged != 0;
        return s;
    }

    // The thermal state of the request's initial temperatures, staged in
    // the order primitive temperature, primitive emissivity, instance sunlit
    // temperature, shaded temperature, sunlit fraction, emissivity; an
    // empty array is neither allocated nor counted. The armed
    // staged-allocation ordinal fails the allocation of that non-empty
    // array, once.
    void stage_initial_thermal_state() {
        const JointThermalPublication p = joint_initial_sources(q_, primitives_, instances_);
        const std::array<const std::vector<float>*, 6> arrays = {
            &p.primitive_temperature,       &p.primitive_emissivity,      &p.instance_temperature_sunlit,
            &p.instance_temperature_shaded, &p.instance_sunlit_fraction, &p.instance_emissivity};
        static constexpr const char* kLabels[6] = {
            "joint staged primitive temperature", "joint staged primitive emissivity",
            "joint staged sunlit temperature",    "joint staged shaded temperature",
            "joint staged instance sunlit fraction", "joint staged instance emissivity"};
        std::uint8_t staged = 0;
        for (std::size_t k = 0; k < arrays.size(); ++k) {
            const std::vector<float>& values = *arrays[k];
            // The slot keeps its default DeviceBuffer, so index k means the same array in
            // staged_view and run whether or not others are empty.
            if (values.empty()) continue;
            std::uint8_t& armed = scene_.joint_state().armed_stage_allocation;
            // Ordinals count from 1 over the non-empty arrays. With 2 armed and no primitive
            // emissivities, the primitive temperature is 1 and the instance sunlit temperature is
            // 2, so the latter fails. An arm of 0 never matches, because the count is raised
            // before it is compared.
            if (++staged == armed) {
                // The reference leads into the scene's own state, so the disarming survives this
                // object, whose constructor the throw is about to abandon.
                armed = 0;
                throw std::runtime_error("Injected OptiX joint thermal staged allocation failure");
            }
            staged_[k] = DeviceBuffer::upload(values, kLabels[k], kLabels[k]);
        }
    }

    // Slot 1, the primitive emissivity, is not handed to the publish kernel: the values staged at
    // the start serve every trace of the solve.
    JointStagedThermal staged_view() const {
        JointStagedThermal s;
        s.primitive_temperature = static_cast<float*>(staged_[0].get());
        s.instance_sunlit_temperature = static_cast<float*>(staged_[2].get());
        s.instance_shaded_temperature = static_cast<float*>(staged_[3].get());
        s.instance_sunlit_fraction = static_cast<float*>(staged_[4].get());
        s.instance_emissivity = static_cast<float*>(staged_[5].get());
        return s;
    }

    // What every pass traces with: the primitives' centroids (on the device
    // once), both passes' medium optics and the domain's owner tables, all
    // fixed for the solve.
    void plan_longwave_passes(const std::vector<scene::WorldPrimitive>& world) {
        // Kept on the host as well as on the device: each primitive pass attaches these tables to
        // its request and tests them for emptiness.
        primitive_samples_ = joint_primitive_samples(world);
        if (!world.empty()) primitive_device_samples_ = upload_leaf_sample_tables(primitive_samples_);
        const std::size_t media = scene_.content().media.media.size();
        const std::vector<std::size_t> turbid = joint_turbid_elements(q_);
        // The last argument picks the pass the optics are for: false for rays that start at
        // primitives, true for those that start at the domain's samples.
        primitive_optics_ = joint_medium_optics(q_, media, turbid, false);
        domain_id_ = joint_single_turbid_domain(q_, "OptiX");
        // Without a domain, owner_count_ stays 0 and the domain tables stay empty, and the device
        // view is filled with that count.
        if (domain_id_ == 0) return;
        domain_optics_ = joint_medium_optics(q_, media, turbid, true);
        const TurbidDomain& domain = find_turbid_domain(scene_.turbid_residency().registry, domain_id_);
        domain_owners_ = joint_owner_active_media(q_, domain_id_, domain);
        owner_count_ = static_cast<std::uint32_t>(domain_owners_.owner_medium_ids.size());
    }

    // Every per-element input once, the value rows seeded with the
    // request's initial state, and the pass's own arrays.
    void upload_element_view(const std::vector<scene::WorldPrimitive>& world) {
        const std::size_t n = q_.size();
        std::vector<JointElementParameters> parameters;
        std::vector<JointFaceInputsDevice> faces;
        for (std::size_t i = 0; i < n; ++i) {
            parameters.push_back(joint_element_parameters(q_, i));
            // Filled by position, so the order here must follow the fields of
            // JointFaceInputsDevice: absorbed shortwave sunlit and shaded, then APAR sunlit and
            // shaded.
            faces.push_back({q_.absorbed_shortwave_sunlit[i], q_.absorbed_shortwave_shaded[i], q_.apar_sunlit[i],
                             q_.apar_shaded[i]});
        }
        std::vector<float> areas;
        for (const scene::WorldPrimitive& w : world) areas.push_back(w.area);
        const JointSourceWriters writers = joint_source_writers(q_, primitives_, instances_);
        const std::vector<std::int32_t>& primitive_writers = writers.primitives;
        const std::vector<std::int32_t>& instance_writers = writers.instances;
        // inputs_ owns each upload while view_ holds bare pointers. Each pointer is read from
        // back() straight after its push_back, so the two lines of a pair must stay together. When
        // the vector grows it moves the buffers, and the pointers already taken rely on a moved
        // buffer keeping its device address.
        inputs_.push_back(DeviceBuffer::upload(q_.elements, "joint elements", "joint elements"));
        view_.elements = static_cast<const JointElement*>(inputs_.back().get());
        inputs_.push_back(DeviceBuffer::upload(parameters, "joint parameters", "joint parameters"));
        view_.parameters = static_cast<const JointElementParameters*>(inputs_.back().get());
        inputs_.push_back(DeviceBuffer::upload(faces, "joint face inputs", "joint face inputs"));
        view_.faces = static_cast<const JointFaceInputsDevice*>(inputs_.back().get());
        inputs_.push_back(DeviceBuffer::upload(q_.transport_instance_ids, "joint instances", "joint instances"));
        view_.transport_instance_ids = static_cast<const std::int32_t*>(inputs_.back().get());
        inputs_.push_back(DeviceBuffer::upload(q_.terrain_primitive_indices, "joint terrain", "joint terrain"));
        view_.terrain_primitive_indices = static_cast<const std::uint32_t*>(inputs_.back().get());
        inputs_.push_back(DeviceBuffer::upload(areas, "joint primitive areas", "joint primitive areas"));
        view_.primitive_areas = static_cast<const float*>(inputs_.back().get());
        inputs_.push_back(DeviceBuffer::upload(primitive_writers, "joint primitive writers", "joint primitive writers"));
        view_.primitive_writers = static_cast<const std::int32_t*>(inputs_.back().get());
        inputs_.push_back(DeviceBuffer::upload(instance_writers, "joint instance writers", "joint instance writers"));
        view_.instance_writers = static_cast<const std::int32_t*>(inputs_.back().get());
        seed_values();
        // At least one float is uploaded, so a scene with no instances still has a real address to
        // give the launch. The zeros mean no instance emits until something is written here; run()
        // passes the same buffer to both traces.
        instance_radiance_ = DeviceBuffer::upload(std::vector<float>(std::max<std::size_t>(instances_, 1), 0.0f),
                                                  "joint instance radiance", "joint instance source clear");
        view_.instance_radiance = static_cast<float*>(instance_radiance_.get());
        view_.n_elements = static_cast<std::uint32_t>(n);
        view_.terrain_count = static_cast<std::uint32_t>(q_.terrain_primitive_indices.size());
        view_.n_primitives = static_cast<std::uint32_t>(primitives_);
        view_.n_instances = static_cast<std::uint32_t>(instances_);
        // Right only because plan_longwave_passes has already run; before it the count is still 0.
        view_.owner_count = owner_count_;
        view_.air = joint_microclimate(q_);
        // One record, reused by each solve_elements call.
        status_ = DeviceBuffer::allocate(sizeof(JointStatusDevice), "joint status");
        // One float per primitive and face: 1000 primitives take 4000 bytes in each of the two
        // buffers.
        const std::size_t face_bytes = primitives_ * sizeof(float);
        primitive_top_ = DeviceBuffer::allocate(face_bytes, "joint primitive longwave top");
        primitive_bottom_ = DeviceBuffer::allocate(face_bytes, "joint primitive longwave bottom");
        // These two pointers can be set once because the buffers belong to this object. The domain
        // pass's faces lie in the simulator's buffers, so their pointers are set after each trace
        // instead.
        traced_.primitive_top = static_cast<const float*>(primitive_top_.get());
        traced_.primitive_bottom = static_cast<const float*>(primitive_bottom_.get());
        if (domain_id_ != 0) {
            // The samples and owner offsets are borrowed from the residency, not copied, so the
            // domain has to stay resident until the solve ends.
            const ResidentDomainView domain = resident_turbid_domain_buffers(scene_.turbid_residency(), domain_id_);
            traced_.samples = domain.samples;
            traced_.owner_offsets = domain.owner_offsets;
        }
    }

    // The value rows cleared, with the request's initial state in rows 0, 7, 8 and 9.
    void seed_values() {
        const std::size_t n = q_.size(), row_bytes = n * sizeof(float);
        values_ = DeviceBuffer::allocate(kJointValueRows * row_bytes, "joint values");
        // Clears all rows first, so that those without a seed start at zero rather than at
        // whatever the allocation held.
        platform::device_memset(values_.get(), 0, kJointValueRows * row_bytes, "joint values clear");
        auto* rows = static_cast<float*>(values_.get());
        // A row starts n floats after the one before it: with n = 5, row 7 begins at float 35,
        // which is byte 140.
        platform::copy_host_to_device(rows + kJointRowTemperature * n, q_.initial_temperature.data(), row_bytes,
                                      "joint temperature seed");
        platform::copy_host_to_device(rows + kJointRowSunlitFraction * n, q_.sunlit_fraction.data(), row_bytes,
                                      "joint sunlit fraction seed");
        platform::copy_host_to_device(rows + kJointRowTemperatureSunlit * n, q_.initial_temperature_sunlit.data(),
                                      row_bytes, "joint sunlit temperature seed");
        platform::copy_host_to_device(rows + kJointRowTemperatureShaded * n, q_.initial_temperature_shaded.data(),
                                      row_bytes, "joint shaded temperature seed");
        view_.values = rows;
    }

    // Longwave on both faces of every scene primitive, copied aside: the
    // domain pass reuses the transfer's outputs.
    void trace_primitive_pass() override {
        // A scene without per-primitive tables has no primitive to trace from.
        if (primitive_samples_.medium_ids.empty()) return;
        TurbidLeafRrtRequest t = init_turbid_leaf_rrt_request();
        attach_leaf_samples(primitive_samples_, t);
        t.samples_device = &primitive_device_samples_;
        const TurbidLeafRrtDeviceOutputs out = run(t, primitive_optics_);
        const Simulator::LeafOutputs& o = simulator_.leaf_rrt_buffers().published;
        // Sized by the samples traced, while the destinations were sized by primitives_, so there
        // must be no more samples than primitives.
        const std::size_t bytes = static_cast<std::size_t>(out.n_samples) * sizeof(float);
        // With a single band, output slot 0 holds the top faces and slot 1 the bottom faces; the
        // domain pass reads the slots the same way.
        platform::copy_device_to_device(primitive_top_.get(), o.bands[0].get(), bytes, "joint primitive longwave top copy");
        platform::copy_device_to_device(primitive_bottom_.get(), o.bands[1].get(), bytes,
                                        "joint primitive longwave bottom copy");
    }

    // The domain's resident samples, traced where they lie; the solve reads
    // their faces there.
    void trace_domain_pass() override {
        const ResidentDomainView view = resident_turbid_domain_buffers(scene_.turbid_residency(), domain_id_);
        TurbidLeafRrtRequest t = init_turbid_leaf_rrt_request();
        attach_resident_leaf_samples(device_address(view.samples), device_address(view.owner_offsets),
                                     view.sample_count, domain_owners_, t);
        // The returned outputs are not needed: the faces are found through the simulator's
        // published buffers, and the solve kernel gets their sample layout from the domain's owner
        // offsets.
        run(t, domain_optics_);
        const Simulator::LeafOutputs& o = simulator_.leaf_rrt_buffers().published;
        // Borrowed from the simulator. The next leaf trace writes its outputs to the same place,
        // so solve_elements must use these before another primitive pass runs.
        traced_.turbid_top = static_cast<const float*>(o.bands[0].get());
        traced_.turbid_bottom = static_cast<const float*>(o.bands[1].get());
    }

    // `t` holds the pass's samples; the rest of the request is the pass's:
    // one thermal band from the staged state and the instances' sources on
    // the device.
    TurbidLeafRrtDeviceOutputs run(TurbidLeafRrtRequest& t, const JointMediumOptics& optics) {
        t.n_bands = 1;
        t.rays_per_sample = q_.rays_per_element;
        t.max_depth = q_.max_depth;
        // The request takes pointers here and for the optics below. They lead into q_ and into
        // members of this object, so they stay valid through the launch.
        t.sky_diffuse_radiance = &q_.sky_lw_radiance;
        t.thermal_mode = true;
        t.instance_lw_radiance_device = instance_radiance_.address();
        // The same buffer goes into the last turbid thermal slot of the launch block below, so
        // both routes to the instance emissivity agree.
        t.instance_emissivity_device = staged_[5].address();
        t.medium_reflectance = optics.reflectance.data();
        t.medium_back_reflectance = optics.back_reflectance.data();
        t.medium_transmittance = optics.transmittance.data();
        t.medium_optics_given = optics.given.data();
        // A local copy of the scene's block. Redirecting its thermal addresses below steers this
        // launch alone.
        scene::SceneLaunchBlock block = scene_.build_scene_launch_block();
        block.primitive_temperatures = staged_[0].address();
        block.primitive_emissivities = staged_[1].address();
        // Slots 2 to 5 of staged_ in order: sunlit temperature, shaded temperature, sunlit
        // fraction, emissivity. Reordering the arrays in stage_initial_thermal_state would shift
        // what the launch reads here.
        for (std::size_t k = 0; k < 4; ++k) block.instance_turbid_thermal[k] = staged_[2 + k].address();
        // A scene of mesh and terrain alone has no media: its samples name none.
        return run_turbid_leaf_rrt_impl(simulator_, scene_, t, block, true);
    }

    Simulator& simulator_;
    SceneManager& scene_;
    const JointThermoPhysiologyRequest& q_;
    std::size_t primitives_ = 0, instances_ = 0;
    // Indexed by the order fixed in stage_initial_thermal_state; staged_view and run use the bare
    // numbers.
    std::array<DeviceBuffer, 6> staged_;
    // Keeps the uploads alive that view_ points into; the passes never go through it.
    std::vector<DeviceBuffer> inputs_;
    DeviceBuffer values_, instance_radiance_, status_, primitive_top_, primitive_bottom_;
    JointDeviceView view_;
    // A mix of pointers into this object's buffers, the resident domain and the simulator's
    // outputs; it owns none of them.
    JointTracedLongwave traced_;
    TurbidLeafSampleTables primitive_samples_;
    LeafSampleDeviceTables primitive_device_samples_;  // uploaded once, traced every pass
    JointMediumOptics primitive_optics_, domain_optics_;
    std::uint64_t domain_id_ = 0;
    std::uint32_t owner_count_ = 0;
    TurbidOwnerActiveMedia domain_owners_;
    std::uint64_t element_downloads_ = 0;
};

// Everything the passes index, checked before the first launch. The
// re-traces start from the per-primitive tables of a build with
// set_populate_primitive_soa(True): without them no primitive would be
// traced and the solve would settle against the sky alone.
void check_joint_scene(const SceneManager& scene, const JointThermoPhysiologyRequest& request) {
    scene.require_runnable();
    if (!scene.is_built()) throw std::runtime_error(kJointUnbuiltMessage);
    // The two counts are compared with each other rather than with zero, so a scene without
    // instances, 0 against 0, passes.
    if (scene.instance_table_count() != scene.num_instances())
        throw std::runtime_error(
            "OptiX joint_thermo_physiology requires resident instance lookup tables. Call "
            "set_populate_primitive_soa(True) before build(). No fallback was performed.");
    const std::uint64_t domain_id = joint_single_turbid_domain(request, "OptiX");
    const TurbidResidency& residency = scene.turbid_residency();
    const TurbidDomain* domain = nullptr;
    if (domain_id != 0) {
        domain = &find_turbid_domain(residency.registry, domain_id);
        // The returned view is dropped. The call is made for its own refusal, so that a domain
        // without resident buffers stops the request before any launch.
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
        // With three instances, 0 to 2 pass while -1 and 3 are refused. Elements of other
        // representations were skipped above, so their ids are not checked here.
        if (k < 0 || static_cast<std::size_t>(k) >= instances)
            throw std::invalid_argument("OptiX joint Turbid instance is outside the scene");
    }
    if (domain != nullptr) {
        // A solve stages its state from the domain's radiation state: any
        // other current state is refused now rather than after the passes.
        const auto current = residency.states.domain_index.find(domain_id);
        // Two lookups: the domain gives the key of its current state, and the key gives the state.
        // If either finds nothing the request passes, and stage_joint_turbid_state later skips a
        // domain that has no radiation state.
        if (current != residency.states.domain_index.end()) {
            const auto state = residency.states.states.find(current->second);
            if (state != residency.states.states.end() &&
                state->second.token.stage != static_cast<std::uint8_t>(TurbidStage::radiation))
                throw std::invalid_argument("OptiX joint Turbid state requires resident radiation");
        }
        const std::size_t owner_count = domain->descriptor.components.size();
        // One flag per owner. With three owners and elements for local indices 0 and 2, the flags
        // end as 1, 0, 1 and the request is refused for owner 1. Two elements of one owner set the
        // same flag, and an index past the last owner is passed over, since it would write outside
        // the vector.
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
        // Comes after the coverage check, so that each owner has an element to look up. The media
        // are collected in owner order, to line up with the domain's owner offsets.
        const std::vector<std::size_t> owners = joint_turbid_owner_elements(request, domain_id, owner_count);
        std::vector<std::int32_t> owner_media;
        for (std::size_t j : owners) owner_media.push_back(request.transport_medium_ids[j]);
        check_joint_device_counts(domain->sample_pool.owner_offsets, owner_media);
    }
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
        // Only domains with a radiation state get this far, so the refusal falls on the second
        // such domain, not on the second domain of the request.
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
            // The element index of each owner, which is its column in the value rows. The assembly
            // gets these together with request.size(), the length of a row, to find an owner's
            // values.
            rows.push_back(static_cast<std::uint32_t>(j));
            identity.owner_formulations.push_back(x.solve.result.formulation.at(j));
        }
        const auto samples = static_cast<std::uint32_t>(view.sample_count);
        // Kept local until the last line of the loop body, so a throw on the way leaves x.turbid
        // null. The order is fixed: allocate provides the buffers, the assembly fills them, and
        // build turns them into a state with a token.
        auto t = std::make_shared<DeviceStageTransaction>(residency);
        t->allocate(samples, 0, "joint resident physiology values", "joint resident physiology convergence",
                    "joint resident physiology values clear");
        assemble_joint_turbid_state_device(source.values, static_cast<const float*>(x.values.get()),
                                           static_cast<std::uint32_t>(request.size()), view.owner_offsets, rows,
                                           samples, t->values(), t->convergence());
        identity.stage = static_cast<std::uint8_t>(TurbidStage::static_physiology);
        identity.workflow_revision = kJointStateWorkflowRevision;
        // The spectrum is taken over from the radiation state the values came from, while the
        // fingerprint is that of the request's environment.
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
    // The offsets are cumulative, so the last one is the sample total: {0, 4, 10} means 10
    // samples. An empty table counts as none.
    const std::uint64_t samples = owner_offsets.empty() ? 0 : owner_offsets.back();
    check_device_index(samples, "joint Turbid sample");
    std::uint64_t expanded = 0;
    // Written as o + 1 < size because size - 1 would wrap around on an empty table. If the two
    // lists differ in length, the shorter one ends the loop.
    for (std::size_t o = 0; o + 1 < owner_offsets.size() && o < owner_media.size(); ++o) {
        // A negative medium means none, while 0 is a valid one. Offsets {0, 4, 10, 15} with media
        // {2, -1, 0} add 4 and 5 to give 9, leaving out the six samples of the middle owner.
        if (owner_media[o] >= 0) expanded += owner_offsets[o + 1] - owner_offsets[o];
    }
    if (expanded > kDeviceIndexLimit)
        throw std::overflow_error("OptiX joint expanded active media exceeds device index");
}

std::uint64_t next_joint_generation(JointSceneState& state, const DeviceBuffer& values) {
    // Tested before the armed failure, so a call without values does not use up the arm.
    if (!values) throw std::invalid_argument("OptiX joint thermo-physiology values are missing");
    if (state.armed_generation_failure) {
        state.armed_generation_failure = false;
        throw std::overflow_error("Injected OptiX joint generation allocation failure. No fallback was performed.");
    }
    // At the largest 64-bit value the increment below would wrap to 0 and generations would stop
    // growing.
    if (state.joint_generation == ~std::uint64_t{0})
        throw std::overflow_error("OptiX joint thermo-physiology generation exhausted. No fallback was performed.");
    // The number is returned, not stored. The commit stores it at its very end, so a commit that
    // fails in between leaves the counter alone and the next attempt gets the same number.
    return state.joint_generation + 1;
}

CudaJointExecution solve_joint_thermo_physiology(Simulator& simulator, SceneManager& scene,
                                                 const JointThermoPhysiologyRequest& request) {
    // Goes first because check_joint_scene indexes the request's arrays by element.
    validate_joint_inputs(request);
    check_joint_scene(scene, request);
    CudaJointExecution x;
    JointThermoPhysiologyExecution& solve = x.solve;
    JointThermoPhysiologyResult& r = solve.result;
    {
        // The inner scope ends the life of the staged, input and status buffers before the Turbid
        // state is allocated; only the value rows are moved out.
        CudaJointPasses passes(simulator, scene, request, solve);
        r.iteration = run_joint_iterations(request, passes);
        read_joint_value_rows(request, passes.download_values(), r);
        x.element_downloads = passes.element_downloads();
        x.values = passes.take_values();
    }
    // Runs for an unconverged solve too, so the caller gets a finished result either way.
    finish_device_joint_result(request, scene.n_primitives(), static_cast<std::size_t>(scene.num_instances()),
                               g_next_state_id, solve);
    // An unconverged solve leaves x.turbid null, and a commit of it would publish no Turbid state.
    if (r.iteration.converged) stage_joint_turbid_state(scene, request, x);
    return x;
}

// The publication is moved out of the execution on the way, so an execution is good for one commit
// attempt, even a failed one.
void commit_joint_thermal_publication(SceneManager& scene, CudaJointExecution& x) {
    JointSceneState& joint = scene.joint_state();
    // Taken before anything is changed, because it can throw.
    const std::uint64_t generation = next_joint_generation(joint, x.values);
    TurbidResidency& residency = scene.turbid_residency();
    // Copied up front: a copy can fail for lack of memory, which must not happen once the scene
    // has been published. What remains afterwards is a swap.
    JointThermoPhysiologyResult resident = x.solve.result;
    const bool turbid = x.turbid != nullptr;
    // The Turbid commit is itself all or nothing and the last step that can
    // fail: after it only swaps remain.
    scene.publish_thermal_state(joint_thermal_state_publication(std::move(x.solve.publication)), [&] {
        // Stands ahead of the Turbid publish, so an injected failure strikes while no part of the
        // new state has been made current.
        check_injected_commit_failure(residency, "joint_before_publish");
        if (turbid) x.turbid->publish(false);
    });
    // The scene's previous result ends up in the local and goes away on return, while its previous
    // value rows pass to the caller's execution and live as long as that does.
    std::swap(joint.resident, resident);
    std::swap(joint.values, x.values);
    // Running totals over committed solves; a solve that is never committed adds nothing to them.
    joint.transport_traces += x.solve.transport_traces;
    joint.iteration_dispatches += x.solve.iteration_dispatches;
    joint.scalar_downloads += x.solve.scalar_downloads;
    joint.element_downloads += x.element_downloads;
    // All three take the same number, the Turbid one too when this solve staged no Turbid state.
    joint.joint_generation = joint.mesh_generation = joint.turbid_generation = generation;
}

}  // namespace vorn::optix
