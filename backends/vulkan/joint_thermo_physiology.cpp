/*
 * Solves temperature, energy balance and physiology together for the elements of a scene on the
 * Vulkan device, and installs the outcome in a separate step. solve_joint_thermo_physiology checks
 * the request, builds a VulkanJointPasses that uploads the inputs once, and lets
 * run_joint_iterations drive its longwave and element passes. The passes share one array of
 * bindings and one value buffer, which carries the state from pass to pass. A converged solve may
 * also stage a new Turbid state in fresh buffers and a copied registry.
 * commit_joint_thermal_publication then takes the returned execution and makes it the scene's
 * resident result.
 */
#include "backends/vulkan/joint_thermo_physiology.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/processes/process_pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/transient_compute.h"
#include "backends/vulkan/workflows/frame.h"
#include "backends/vulkan/workflows/turbid_leaf_rrt.h"
#include "backends/vulkan/workflows/turbid_leaf_rrt_resident.h"
#include "core/capabilities/input_checks.h"
#include "core/turbid/registry.h"
#include "core/turbid/state_build.h"
#include "core/turbid/state_token.h"
#include "core/processes/joint_element.h"
#include "core/processes/joint_publication.h"
#include "core/processes/turbid_radiation_stage.h"

namespace vorn::vulkan {

namespace {

// The Vulkan module's joint state identifiers: 1, 2, ...
std::atomic<std::uint64_t> g_next_state_id{1};

// Storage use is for the shader; the transfer bits allow fills and copies, such as the
// vkCmdFillBuffer that clears the value block.
constexpr VkBufferUsageFlags kJointUsage =
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
constexpr VkMemoryPropertyFlags kJointRequired =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// Bindings of joint_thermo_physiology.spv.
enum JointBinding : std::uint32_t {
    // These numbers must match the shader. The gaps (1 to 15, 34 to 37, 43 and 44) are the float
    // inputs listed in kJointFloatInputs, so a new binding must avoid both lists.
    kBindElements = 0,
    kBindValues = 16,
    kBindPrimitiveTop = 17,
    kBindPrimitiveBottom = 18,
    kBindTurbidTop = 19,
    kBindTurbidBottom = 20,
    kBindSamples = 21,
    kBindOwnerOffsets = 22,
    kBindTerrain = 23,
    kBindAreas = 24,
    kBindTransportInstances = 25,
    kBindPrimitiveTemperature = 26,
    kBindPrimitiveEmissivity = 27,
    kBindInstanceRadiance = 28,
    kBindInstanceEmissivity = 29,
    kBindInstanceSunlit = 30,
    kBindInstanceShaded = 31,
    kBindInstanceFraction = 32,
    kBindStatus = 33,
    kBindRadiation = 38,
    kBindOwnerElements = 39,
    kBindState = 40,
    kBindConvergence = 41,
    kBindFormulation = 42,
    kBindPrimitiveWriters = 45,
    kBindInstanceWriters = 46,
    kBindRunStop = 47,
};
// Ties the last binding to the array size used for descriptors. Adding a binding after
// kBindRunStop without raising kJointShaderBindings stops the build here.
static_assert(kBindRunStop + 1 == kJointShaderBindings);

// The per-element float inputs, by binding.
using JointRequestRow = const std::vector<float> JointThermoPhysiologyRequest::*;
// Pairs a binding with a request member, so one loop uploads them all. A new per-element float
// input needs a row here and a matching binding in the shader.
constexpr std::pair<std::uint32_t, JointRequestRow> kJointFloatInputs[] = {
    {1, &JointThermoPhysiologyRequest::emissivity},
    {2, &JointThermoPhysiologyRequest::sidedness},
    {3, &JointThermoPhysiologyRequest::sensible_derivative},
    {4, &JointThermoPhysiologyRequest::latent_coefficient},
    {5, &JointThermoPhysiologyRequest::ground_heat},
    {6, &JointThermoPhysiologyRequest::absorbed_shortwave},
    {7, &JointThermoPhysiologyRequest::apar},
    {8, &JointThermoPhysiologyRequest::leaf_width},
    {9, &JointThermoPhysiologyRequest::stomata_sides},
    {10, &JointThermoPhysiologyRequest::vcmax25},
    {11, &JointThermoPhysiologyRequest::jmax25},
    {12, &JointThermoPhysiologyRequest::rd25},
    {13, &JointThermoPhysiologyRequest::ball_berry_slope},
    {14, &JointThermoPhysiologyRequest::ball_berry_intercept},
    {15, &JointThermoPhysiologyRequest::quantum_yield},
    {34, &JointThermoPhysiologyRequest::absorbed_shortwave_sunlit},
    {35, &JointThermoPhysiologyRequest::absorbed_shortwave_shaded},
    {36, &JointThermoPhysiologyRequest::apar_sunlit},
    {37, &JointThermoPhysiologyRequest::apar_shaded},
    {43, &JointThermoPhysiologyRequest::ground_heat_fraction},
    {44, &JointThermoPhysiologyRequest::aerodynamic_resistance},
};

using JointPush = JointThermoPhysiologyPush;
// Phase 0 writes the longwave sources, 1 advances the elements, 2 evaluates them without an
// update, and 3 assembles the Turbid state. The shader receives the number in its push constants.
constexpr std::uint32_t kPhaseSources = 0, kPhaseStep = 1, kPhaseEvaluate = 2, kPhaseState = 3;

// The 16-byte status a phase-1 or phase-2 dispatch folds.
struct JointStatusRecord {
    // The defaults are the starting values of the fold: the maxima start at zero and valid at one.
    // solve_elements uploads such a record before each dispatch.
    float max_temperature_change = 0.0f, max_energy_residual = 0.0f, max_physiology_change = 0.0f;
    std::uint32_t valid = 1;
};
static_assert(sizeof(JointStatusRecord) == 16);

std::unique_ptr<Buffer> joint_buffer(VulkanContext& context, VkDeviceSize bytes, const char* what) {
    // Vulkan does not allow a buffer of size zero, so an empty input still gets one word. The
    // floor is applied before the range check, which therefore sees the size really allocated.
    bytes = std::max<VkDeviceSize>(bytes, 4);
    check_storage_binding(bytes, context.limits.max_storage_buffer_range, what);
    return std::make_unique<Buffer>(context, bytes, kJointUsage, kJointRequired,
                                    VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | kJointRequired);
}

// A buffer holding `values` (an empty array: one zero word).
template <typename T>
std::unique_ptr<Buffer> joint_upload(VulkanContext& context, const std::vector<T>& values, const char* what) {
    // The byte counts below are written as 4 times the element count, which holds only for 4-byte
    // types such as float and int32.
    static_assert(sizeof(T) == 4);
    std::unique_ptr<Buffer> b = joint_buffer(context, 4 * values.size(), what);
    const std::uint32_t zero = 0;
    if (values.empty()) b->upload(&zero, 4);
    else b->upload(values.data(), 4 * values.size());
    return b;
}

// The solve's passes on the device. The element state lives in the value
// block from the seed to the commit: each publish half runs phase 0 into
// the solve's longwave sources and re-traces both passes from them (the
// primitive pass into the solve's own face buffers, the domain pass left in
// the scene's radiation set); each solve half runs phase 1 or 2 and reads
// back the 16-byte status alone. The scene's thermal state is never read
// or written.
class VulkanJointPasses final : public DeviceJointPasses {
public:
    // The order of the steps matters. The counts come first because the later steps size their
    // buffers with them, the plan sets the domain that make_pass_buffers looks at, and
    // make_pass_buffers runs last because it puts a dummy in every binding still empty. The
    // request is kept by reference and must outlive this object.
    VulkanJointPasses(VulkanSceneManager& scene, const JointThermoPhysiologyRequest& request, std::uint64_t domain_id,
                      JointThermoPhysiologyExecution& execution)
        : DeviceJointPasses(execution), scene_(scene), ctx_(scene.context()), q_(request), domain_id_(domain_id) {
        primitives_ = static_cast<std::size_t>(std::max(scene_.n_primitives(), 0));
        instances_ = static_cast<std::size_t>(std::max(scene_.num_instances(), 0));
        const std::vector<scene::WorldPrimitive> world = scene_.build_world_primitive_table();
        plan_longwave_passes(world);
        stage_initial_sources();
        upload_element_inputs(world);
        make_pass_buffers();
    }

    // The value block, read back once at the end of the solve.
    std::vector<float> download_values() const {
        // The rows lie one after another, each with one float per element, so row r of element i
        // is at index r * size + i.
        std::vector<float> rows(kJointValueRows * q_.size());
        values_->download(rows.data(), 4 * rows.size(), 0);
        return rows;
    }
    // Hands over ownership and leaves values_ empty, so download_values must come first. No pass
    // may run afterwards either, as bound_ keeps only the raw handle.
    std::shared_ptr<Buffer> take_values() { return std::move(values_); }

private:
    void publish_sources() override { dispatch(kPhaseSources, q_.size()); }
    bool has_domain_pass() const override { return domain_ != nullptr; }

    // One half of an iteration: with update the elements take a step (phase 1), without it they
    // are only evaluated (phase 2). The dispatch waits for the device, so the status can be read
    // straight after it.
    JointPassStatus solve_elements(bool update) override {
        const JointStatusRecord seed;
        // Without a fresh seed the maxima of the previous dispatch would stay in the record, and
        // the solve could never appear to settle.
        status_->upload(&seed, sizeof seed);
        dispatch(update ? kPhaseStep : kPhaseEvaluate, q_.size());
        JointStatusRecord s;
        status_->download(&s, sizeof s, 0);
        JointPassStatus out;
        out.max_temperature_change = s.max_temperature_change;
        out.max_energy_residual = s.max_energy_residual;
        out.max_physiology_change = s.max_physiology_change;
        out.all_converged = s.valid != 0;
        return out;
    }

    // What every pass traces with: the primitives' centroids, both passes'
    // medium optics and the domain's owner lists, all fixed for the solve.
    void plan_longwave_passes(const std::vector<scene::WorldPrimitive>& world) {
        primitive_samples_ = joint_primitive_samples(world);
        // With no primitives the sample buffers stay empty, and trace_primitive_pass returns
        // before it would use them.
        if (!world.empty()) {
            // On the device once, traced every pass.
            TurbidLeafRrtRequest t;
            attach_leaf_samples(primitive_samples_, t);
            primitive_device_samples_ = upload_turbid_leaf_rrt_samples(ctx_, t);
        }
        const std::size_t media = scene_.media().media.size();
        const std::vector<std::size_t> turbid = joint_turbid_elements(q_);
        primitive_optics_ = joint_medium_optics(q_, media, turbid, false);
        // Domain id 0 means that the request has no Turbid domain. domain_ then stays null,
        // has_domain_pass reports false, and the owner and sample counts stay zero.
        if (domain_id_ == 0) return;
        // Gives the domain together with its device buffers, or fails with this message. Both are
        // kept as pointers into the scene's residency, so the domain must stay resident while the
        // passes exist.
        const auto resident = find_resident_turbid_domain(
            scene_.turbid_residency(), domain_id_,
            "Vulkan joint_thermo_physiology requires resident Turbid sample buffers. No fallback was performed.");
        domain_ = resident.first;
        domain_buffers_ = resident.second;
        const JointMediumOptics optics = joint_medium_optics(q_, media, turbid, true);
        const TurbidSamplePool& pool = domain_->sample_pool;
        owners_ = pool.owners.size();
        samples_ = pool.samples.size();
        // Both counts are later narrowed to 32 bits for the push constants and the trace request,
        // so they are checked here first.
        check_device_index(samples_, "joint Turbid sample");
        check_device_index(owners_, "joint Turbid owner");
        expansion_.owners = joint_owner_active_media(q_, domain_id_, *domain_);
        expansion_.medium_reflectance = optics.reflectance;
        expansion_.medium_back_reflectance = optics.back_reflectance;
        expansion_.medium_transmittance = optics.transmittance;
        expansion_.medium_optics_given = optics.given;
        // A single entry, since the longwave trace runs with one band. trace_domain_pass copies it
        // into its request as the sky.
        expansion_.sky_radiance = {q_.sky_lw_radiance};
    }

    // Every per-element input once, and the value block seeded with the
    // request's initial state.
    void upload_element_inputs(const std::vector<scene::WorldPrimitive>& world) {
        const std::size_t n = q_.size();
        std::vector<std::int32_t> records(4 * n), formulation(n);
        for (std::size_t i = 0; i < n; ++i) {
            const JointElement& e = q_.elements[i];
            // Four words per element: element 2 fills words 8 to 11. The dynamic flag is reduced
            // to 0 or 1, so the shader sees no other value.
            records[4 * i + 0] = e.representation_code;
            records[4 * i + 1] = e.mode_code;
            records[4 * i + 2] = static_cast<std::int32_t>(e.local_index);
            records[4 * i + 3] = e.dynamic != 0 ? 1 : 0;
            formulation[i] = q_.formulation[i];
        }
        hold(kBindElements, joint_upload(ctx_, records, "joint elements"));
        hold(kBindFormulation, joint_upload(ctx_, formulation, "joint formulation"));
        for (const auto& [binding, row] : kJointFloatInputs) hold(binding, joint_upload(ctx_, q_.*row, "joint inputs"));
        std::vector<std::int32_t> terrain(q_.terrain_primitive_indices.begin(), q_.terrain_primitive_indices.end());
        hold(kBindTerrain, joint_upload(ctx_, terrain, "joint terrain primitives"));
        // One area per world primitive, in table order, so a primitive index also finds its area.
        std::vector<float> areas;
        for (const scene::WorldPrimitive& w : world) areas.push_back(w.area);
        hold(kBindAreas, joint_upload(ctx_, areas, "joint primitive areas"));
        hold(kBindTransportInstances, joint_upload(ctx_, q_.transport_instance_ids, "joint transport instances"));
        const JointSourceWriters writers = joint_source_writers(q_, primitives_, instances_);
        hold(kBindPrimitiveWriters, joint_upload(ctx_, writers.primitives, "joint primitive writers"));
        hold(kBindInstanceWriters, joint_upload(ctx_, writers.instances, "joint instance writers"));
        seed_values();
    }

    // The value block cleared on the device, with the request's initial
    // state in rows 0, 7, 8 and 9.
    void seed_values() {
        const std::size_t n = q_.size();
        // With 100 elements a row takes 400 bytes, so row 7 starts at byte 2800.
        const VkDeviceSize row_bytes = 4 * n, bytes = kJointValueRows * row_bytes;
        values_ = joint_buffer(ctx_, bytes, "joint thermo-physiology values");
        // The clear covers the whole block and must be finished before the seeds are written, or
        // it would wipe them. submit_immediate returns only after the device is done.
        ctx_.submit_immediate([&](VkCommandBuffer cmd) {
            vkCmdFillBuffer(cmd, values_->handle(), 0, bytes, 0u);
            barrier_b4(cmd);
        });
        const std::pair<std::size_t, const std::vector<float>*> seeds[] = {
            {0, &q_.initial_temperature},
            {7, &q_.sunlit_fraction},
            {8, &q_.initial_temperature_sunlit},
            {9, &q_.initial_temperature_shaded}};
        // Each seed is read for a full row, so these vectors must hold one value per element.
        for (const auto& [row, values] : seeds) values_->upload(values->data(), row_bytes, row * row_bytes);
        bound_[kBindValues] = values_->handle();
    }

    // The longwave sources of the request's initial state, as the host
    // stages them (every primitive and instance no element names keeps the
    // air temperature and the uncovered emissivity); phase 0 rewrites the
    // named ones before every re-trace.
    void stage_initial_sources() {
        const JointThermalPublication p = joint_initial_sources(q_, primitives_, instances_);
        const std::pair<std::uint32_t, const std::vector<float>*> arrays[] = {
            {kBindPrimitiveTemperature, &p.primitive_temperature},
            {kBindPrimitiveEmissivity, &p.primitive_emissivity},
            {kBindInstanceEmissivity, &p.instance_emissivity},
            {kBindInstanceSunlit, &p.instance_temperature_sunlit},
            {kBindInstanceShaded, &p.instance_temperature_shaded},
            {kBindInstanceFraction, &p.instance_sunlit_fraction}};
        // The buffers are owned through hold, and the trace passes later fetch the same ones with
        // input(). What phase 0 writes is thus what the next trace reads, with no copy between.
        for (const auto& [binding, values] : arrays) hold(binding, joint_upload(ctx_, *values, "joint longwave sources"));
        // Instances that hold no Turbid element emit nothing at leaf collisions.
        hold(kBindInstanceRadiance, joint_upload(ctx_, std::vector<float>(instances_, 0.0f), "joint instance radiance"));
    }

    // The status word, the primitive pass's outputs and the dummies of
    // what this solve does not use.
    void make_pass_buffers() {
        status_ = joint_buffer(ctx_, sizeof(JointStatusRecord), "joint status");
        bound_[kBindStatus] = status_->handle();
        // Five outputs of one float per primitive. Only the first two, top and bottom, are bound
        // for the element phases; the others exist because the trace writes them.
        for (std::unique_ptr<Buffer>& face : faces_) face = joint_buffer(ctx_, 4 * primitives_, "joint primitive longwave");
        bound_[kBindPrimitiveTop] = faces_[0]->handle();
        bound_[kBindPrimitiveBottom] = faces_[1]->handle();
        dummy_ = joint_upload(ctx_, std::vector<std::uint32_t>(2, 0u), "joint dummy");
        // Every binding is written into the descriptor set, and a null handle is not a valid
        // storage buffer there. The dummy also stands in for the run stop word, which
        // dispatch_joint_phase replaces, and for the Turbid faces until the first domain trace.
        for (VkBuffer& b : bound_)
            if (b == VK_NULL_HANDLE) b = dummy_->handle();
        if (domain_ != nullptr) {
            // Overrides the dummies just set. These buffers belong to the residency, so only their
            // handles are stored here.
            bound_[kBindSamples] = domain_buffers_->samples->handle();
            bound_[kBindOwnerOffsets] = domain_buffers_->owner_offsets->handle();
        }
    }

    // The handle is read before the move, as the pointer is empty afterwards. Holding a binding
    // again frees its earlier buffer, which is fine only when no work still uses it.
    void hold(std::uint32_t binding, std::unique_ptr<Buffer> buffer) {
        bound_[binding] = buffer->handle();
        inputs_[binding] = std::move(buffer);
    }
    const Buffer* input(std::uint32_t binding) const { return inputs_[binding].get(); }

    // Items only sets how many groups are started; the shader gets its element, owner and sample
    // counts from the push constants. They are filled anew for each dispatch, from members and
    // request fields that stay fixed during the solve.
    void dispatch(std::uint32_t phase, std::uint64_t items) {
        JointPush push{};
        push.phase = phase;
        push.elements = static_cast<std::uint32_t>(q_.size());
        push.owners = static_cast<std::uint32_t>(owners_);
        push.terrain_count = static_cast<std::uint32_t>(q_.terrain_primitive_indices.size());
        push.primitives = static_cast<std::int32_t>(primitives_);
        push.instances = static_cast<std::int32_t>(instances_);
        push.face_iterations = physics::kJointFaceIterations;
        push.samples = static_cast<std::uint32_t>(samples_);
        push.air_temperature = q_.air_temperature;
        push.co2 = q_.co2;
        push.relative_humidity = q_.relative_humidity;
        push.vapor_pressure = q_.vapor_pressure;
        push.pressure = q_.pressure;
        push.wind_speed = q_.wind_speed;
        push.damping = q_.damping;
        push.oxygen = q_.oxygen;
        dispatch_joint_phase(scene_, bound_, push, items);
    }

    // Longwave on both faces of every scene primitive, from its centroid
    // along its normal (the CPU solve's pass), into the solve's buffers.
    void trace_primitive_pass() override {
        // Without primitives there are neither samples nor sources to trace, and the face buffers
        // keep only their minimum size.
        if (primitives_ == 0) return;
        TurbidLeafRrtRequest t;
        attach_leaf_samples(primitive_samples_, t);
        t.n_bands = 1;
        t.rays_per_sample = q_.rays_per_element;
        t.max_depth = q_.max_depth;
        // The sun is zero and the sky carries the longwave radiance, so all the light in this run
        // comes from the sky and from thermal emission.
        t.sun_irradiance = {0.0f};
        t.sky_diffuse_radiance = {q_.sky_lw_radiance};
        t.thermal_mode = true;
        t.medium_reflectance = primitive_optics_.reflectance;
        t.medium_back_reflectance = primitive_optics_.back_reflectance;
        t.medium_transmittance = primitive_optics_.transmittance;
        t.medium_optics_given = primitive_optics_.given;
        TurbidLeafRrtDeviceIo io;
        // These are the buffers phase 0 rewrites. Passing them directly lets each trace see the
        // latest temperatures without a trip through the host.
        io.instance_lw_radiance = input(kBindInstanceRadiance);
        io.instance_emissivity = input(kBindInstanceEmissivity);
        io.primitive_temperatures = input(kBindPrimitiveTemperature);
        io.primitive_emissivities = input(kBindPrimitiveEmissivity);
        for (std::size_t k = 0; k < faces_.size(); ++k) io.outputs[k] = faces_[k].get();
        // Points at the tables uploaded by plan_longwave_passes, so the samples are not sent again
        // for each trace.
        io.samples = &primitive_device_samples_;
        scene_.run_turbid_stage_leaf_rrt(t, io);
    }

    // The domain's resident samples, traced where they lie; phase 1 reads
    // the transfer's faces from the scene's radiation set.
    void trace_domain_pass() override {
        // A domain without samples has nothing to trace (the transfer refuses n = 0).
        if (samples_ == 0 || owners_ == 0) return;
        // Uses the same band, ray count, depth and source buffers as the primitive pass, so both
        // passes see one thermal state. The samples and owner offsets come from the resident
        // domain.
        TurbidLeafRrtResidentRequest t;
        t.n = static_cast<std::uint32_t>(samples_);
        t.m = static_cast<std::uint32_t>(owners_);
        t.sun = {0.0f};
        t.sky = expansion_.sky_radiance;
        t.n_bands = 1;
        t.rays_per_sample = q_.rays_per_element;
        t.max_depth = q_.max_depth;
        t.seed = 0;  // the host run's streams, which the CPU module draws too
        t.thermal = true;
        t.resident_instance_lw_radiance = input(kBindInstanceRadiance);
        t.resident_instance_emissivity = input(kBindInstanceEmissivity);
        t.resident_primitive_temperatures = input(kBindPrimitiveTemperature);
        t.resident_primitive_emissivities = input(kBindPrimitiveEmissivity);
        TurbidLeafRrtResidentOutputs out;
        scene_.run_turbid_leaf_rrt(out, scene_.turbid_radiation_buffers(), *domain_buffers_->samples,
                                   *domain_buffers_->owner_offsets, expansion_, t);
        // Bound again after each trace, because the run names its output buffers itself. The next
        // element dispatch then reads the faces of this trace, where the first one would otherwise
        // find the dummy.
        bound_[kBindTurbidTop] = out.top->handle();
        bound_[kBindTurbidBottom] = out.bottom->handle();
    }

    VulkanSceneManager& scene_;
    VulkanContext& ctx_;
    const JointThermoPhysiologyRequest& q_;
    std::uint64_t domain_id_ = 0;
    const TurbidDomain* domain_ = nullptr;
    const ResidentTurbidDomainBuffers<VulkanTurbidDevice::Buffer>* domain_buffers_ = nullptr;
    std::size_t primitives_ = 0, instances_ = 0, owners_ = 0, samples_ = 0;
    TurbidLeafSampleTables primitive_samples_;
    TurbidLeafRrtSampleBuffers primitive_device_samples_;
    JointMediumOptics primitive_optics_;
    TurbidActiveMediaExpansion expansion_;
    // Raw handles without ownership. The buffers behind them are held by inputs_, values_,
    // status_, dummy_ and faces_, or by the scene, and must live as long as a dispatch may use
    // them.
    std::array<VkBuffer, kJointShaderBindings> bound_{};
    std::array<std::unique_ptr<Buffer>, kJointShaderBindings> inputs_;
    // Shared and not unique because it outlives this object: take_values passes it to the
    // execution, and the commit passes it on to the scene.
    std::shared_ptr<Buffer> values_;
    std::unique_ptr<Buffer> status_, dummy_;
    // The primitive pass's top, bottom, direct top, direct bottom and sunlit probability.
    std::array<std::unique_ptr<Buffer>, 5> faces_;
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
    // Without a radiation state there is nothing to build on. The solve stays valid, with no
    // Turbid token and no staged registry.
    if (radiation == nullptr) return;
    const auto source = residency.state_buffers.find(radiation->token.state_id);
    const auto resident = find_resident_turbid_domain(
        residency, domain_id,
        "Vulkan joint_thermo_physiology requires resident Turbid sample buffers. No fallback was performed.");
    // Checked again here although the solve already did so at its start, because source is
    // dereferenced below.
    if (source == residency.state_buffers.end() || !source->second.values)
        throw std::runtime_error(
            "Vulkan joint Turbid state requires resident radiation device values. No fallback was performed.");
    const TurbidDomain& domain = *resident.first;
    // Here m counts the owners of the domain and n its samples. The state is stored per sample,
    // while the joint values are stored per element.
    const std::size_t m = domain.descriptor.components.size(), n = domain.sample_pool.samples.size();
    const std::vector<std::size_t> owners = joint_turbid_owner_elements(request, domain_id, m);
    std::vector<std::uint32_t> elements;
    TurbidDeviceStateIdentity identity;
    for (std::size_t j : owners) {
        elements.push_back(static_cast<std::uint32_t>(j));
        // The owner's formulation is taken from the result by element index, in the same order as
        // the uploaded element list. The at() throws if an index lies outside the result.
        identity.owner_formulations.push_back(x.solve.result.formulation.at(j));
    }
    const VulkanTurbidDevice& device = residency.device;
    device.check_binding(4 * std::uint64_t{kTurbidHostPackedRows} * n, "joint Turbid state");
    // Fresh buffers, so the resident radiation values are only read and stay usable if the commit
    // is refused or never comes. With 1000 samples each row takes 4000 bytes.
    x.staged_values = device.allocate(4 * std::uint64_t{kTurbidHostPackedRows} * n, "joint Turbid state");
    x.staged_convergence = device.allocate(4 * n, "joint Turbid convergence");
    VulkanContext& ctx = scene.context();
    const std::unique_ptr<Buffer> rows = joint_upload(ctx, elements, "joint owner elements");
    std::array<VkBuffer, kJointShaderBindings> bound{};
    // Every descriptor must name a real buffer, so the array is filled first and the bindings in
    // use are set over it.
    bound.fill(rows->handle());  // not read by phase 3
    bound[kBindValues] = x.values->handle();
    bound[kBindRadiation] = source->second.values->handle();
    bound[kBindOwnerOffsets] = resident.second->owner_offsets->handle();
    bound[kBindOwnerElements] = rows->handle();
    bound[kBindState] = x.staged_values->handle();
    bound[kBindConvergence] = x.staged_convergence->handle();
    JointPush push{};
    push.phase = kPhaseState;
    push.elements = static_cast<std::uint32_t>(request.size());
    push.owners = static_cast<std::uint32_t>(m);
    push.samples = static_cast<std::uint32_t>(n);
    // One item per sample. The call returns after the device has finished, so the temporary
    // element buffer can be freed at the end of this function.
    dispatch_joint_phase(scene, bound, push, n);
    identity.stage = static_cast<std::uint8_t>(TurbidStage::static_physiology);
    identity.workflow_revision = kJointStateWorkflowRevision;
    identity.wavelengths = radiation->spectrum.wavelengths;
    identity.band_widths = radiation->spectrum.band_widths;
    identity.scientific_fingerprint = request.environment_fingerprint;
    // The new state is registered in a copy. The scene's own registry stays as it was until the
    // commit, and a failure while building leaves it untouched.
    TurbidStateRegistry staged = copy_turbid_state_registry(residency.states);
    const TurbidStateToken token = build_device_turbid_state(staged, domain, std::move(identity));
    // The token goes into the result for the caller, and is kept again below for the commit step.
    x.solve.result.turbid_tokens.push_back({domain_id, token});
    // What the pre-commit checks and the test faults read of the staging.
    x.solve.first_token = token;
    x.solve.staged_states = std::move(staged);
}

}  // namespace

// Runs one phase to completion. The descriptor set and the stop word are made for this call alone,
// and both outlive the work because submit_watched waits for the device before it returns or
// throws for an interrupt.
void dispatch_joint_phase(VulkanSceneManager& scene, const std::array<VkBuffer, kJointShaderBindings>& bound,
                          const JointPush& push, std::uint64_t items) {
    VulkanContext& ctx = scene.context();
    const ComputePipelineBundle& bundle = scene.joint_thermo_physiology_pipeline();
    const PerCallDescriptorSet descriptors(ctx.device, bundle.set_layout, "joint thermo physiology");
    RunStopWord stop(ctx);
    // The caller's array stays unchanged. Only this copy gets the stop word, in place of the dummy
    // that the caller put in that binding.
    std::array<VkBuffer, kJointShaderBindings> with_stop = bound;
    with_stop[kBindRunStop] = stop.buffer().handle();
    write_storage_descriptors(ctx.device, descriptors.set(), with_stop.data(), kJointShaderBindings);
    // One group per 128 items, rounded up: 300 items give (300 + 127) / 128 = 3 groups. Zero items
    // still give one group, and the split keeps the total within the device's limits.
    const GroupCount groups = split_dispatch(std::max<std::uint64_t>(1, (items + 127) / 128),
                                             ctx.limits.max_compute_work_group_count, "joint thermo physiology");
    ctx.submit_watched(
        [&](VkCommandBuffer cmd) {
            vkCmdPushConstants(cmd, bundle.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
            record_dispatch(cmd, bundle.pipeline, bundle.pipeline_layout, descriptors.set(), groups);
            barrier_b6(cmd);
        },
        [&stop]() { stop.raise(); });
}

// Does all the checks it can before the costly solve, then iterates, reads the values back, and
// stages a Turbid state. Installing the result is left to the commit, so a caller may drop the
// returned execution.
VulkanJointExecution solve_joint_thermo_physiology(VulkanSceneManager& scene,
                                                   const JointThermoPhysiologyRequest& request) {
    validate_joint_inputs(request);
    scene.require_runnable();
    if (!scene.is_built() || scene.top_level_structure() == VK_NULL_HANDLE)
        throw std::runtime_error(kJointUnbuiltMessage);
    const std::uint64_t domain_id = joint_single_turbid_domain(request, "Vulkan");
    const VulkanTurbidResidency& residency = scene.turbid_residency();
    const auto instances = static_cast<std::size_t>(std::max(scene.num_instances(), 0));
    for (std::size_t i = 0; i < request.size(); ++i) {
        if (!joint_element_is(request.elements[i], JointRepresentation::turbid)) continue;
        const std::int32_t k = request.transport_instance_ids[i];
        // The sign is tested first: cast to an unsigned type, a negative id would become a huge
        // number, and the message covers both cases.
        if (k < 0 || static_cast<std::size_t>(k) >= instances)
            throw std::invalid_argument("Vulkan joint Turbid instance is outside the scene");
    }
    if (domain_id != 0) {
        const TurbidDomain& domain = *find_resident_turbid_domain(
            residency, domain_id,
            "Vulkan joint_thermo_physiology requires resident Turbid sample buffers. No fallback was performed.")
            .first;
        const std::size_t owners = domain.descriptor.components.size();
        // One flag per owner. With three owners and elements for owners 0 and 2 the flags are 1,
        // 0, 1, and the request is refused. Several elements may name the same owner, and an index
        // past the end marks nothing.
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
        // A domain without a current state passes. The solve then runs as usual but has no
        // radiation state from which to stage a new one.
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
    JointThermoPhysiologyExecution& solve = x.solve;
    JointThermoPhysiologyResult& r = solve.result;
    {
        // The block ends the life of the passes, and with it their input and face buffers, before
        // the Turbid state is staged. Only the value buffer survives, moved into x.
        VulkanJointPasses passes(scene, request, domain_id, solve);
        r.iteration = run_joint_iterations(request, passes);
        // The rows must be downloaded before take_values empties the pointer on the next line.
        read_joint_value_rows(request, passes.download_values(), r);
        x.values = passes.take_values();
    }
    finish_device_joint_result(request, static_cast<std::uint64_t>(std::max(scene.n_primitives(), 0)), instances,
                               g_next_state_id, solve);
    // A solve that did not converge still returns its result, but stages no Turbid state, so no
    // later step can take its values for a settled one.
    if (r.iteration.converged && domain_id != 0) stage_joint_turbid_state(scene, request, domain_id, x);
    return x;
}

// Installs a finished solve in the scene. Every refusal comes before the joint residency's result,
// values and generations change, so a failed commit leaves those as they were. The execution is
// consumed and must not be committed twice.
void commit_joint_thermal_publication(VulkanSceneManager& scene, VulkanJointExecution&& x) {
    VulkanJointResidency& joint = scene.joint_residency();
    if (!x.values) throw std::invalid_argument("invalid staged Vulkan joint thermo-physiology values");
    // The flag is cleared before the throw, so it fails one commit only and the next one goes
    // through.
    if (joint.fail_next_generation) {
        joint.fail_next_generation = false;
        throw std::runtime_error(
            "Vulkan joint thermo-physiology generation allocation failed. No fallback was performed.");
    }
    // The largest 64-bit value has no successor: adding one would wrap to 0 and make the newest
    // generation look like the oldest.
    if (joint.joint_generation == ~std::uint64_t{0})
        throw std::overflow_error("Vulkan joint thermo-physiology generation exhausted. No fallback was performed.");
    // Asked before the publication is moved out of x, and then used inside the callback.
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
    // The previous result moves into x and is released with it, which avoids a copy that could
    // fail at this point.
    std::swap(joint.resident, x.solve.result);
    joint.values = std::move(x.values);
    // All three generations take the same new number, so the mesh and Turbid parts are marked as
    // coming from one commit.
    joint.joint_generation = joint.mesh_generation = joint.turbid_generation = generation;
    // These counters add up over all commits, while the result and the values above are replaced.
    joint.iteration_dispatches += x.solve.iteration_dispatches;
    joint.scalar_downloads += x.solve.scalar_downloads;
}

}  // namespace vorn::vulkan
