/*
 * Builds, on demand, the OptiX pipelines of the optical, energy-balance and microwave launches,
 * along with their shader binding tables and the device buffers sized by path and band counts. The
 * ensure functions go from module to program group to linked pipeline and keep the handles in one
 * Programs struct, where a null handle means not made yet. The table builders then pack record
 * headers from those groups, so a group must exist before its record. New tables and buffers are
 * mostly made in locals and moved into the members at the end, so a failure part way leaves the
 * earlier ones in use.
 */
#include "backends/optix/programs/simulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "backends/optix/programs/hit_group_data.h"
#include "backends/optix/programs/program_source.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/scene/launch_block.h"
#include "core/capabilities/sha256.h"
#include "core/processes/field_program.h"

namespace vorn {

namespace platform = optix::platform;
using optix::DeviceBuffer;

namespace {

// Rows are indexed by the numeric value of BackwardVariant, so their order must follow the
// enumerators. The columns are module file, pipeline label, stack label and binding table label.
// Four rows share "pipeline_backward", so a link error under that label does not say which variant
// failed, while the binding table labels all differ.
constexpr BackwardVariantNames kBackwardNames[kBackwardVariantCount] = {
    {"backward_optical_passive_sampled", "pipeline_backward", "stack_backward", "sbt rg sampled"},
    {"backward_optical_reflected_sampled", "pipeline_backward", "stack_backward", "sbt rg optical sampled"},
    {"backward_optical_reflected_reconstructed", "pipeline_backward", "stack_backward",
     "sbt rg optical reconstructed"},
    {"backward_optical_sif_state", "pipeline_backward_state_sif", "stack_backward_state_sif", "sbt rg state sif"},
    {"backward_optical_thermal", "pipeline_backward_thermal", "stack_backward_thermal", "sbt rg thermal"},
    {"backward_optical_thermal_sampled", "pipeline_backward", "stack_backward", "sbt rg thermal sampled"},
    {"backward_optical", "pipeline_backward_dynamic", "stack_backward_dynamic", "sbt rg dynamic"},
    {"backward_optical_turbid", "pipeline_backward_dynamic_turbid", "stack_backward_dynamic_turbid",
     "sbt rg dynamic turbid"},
    {"backward_optical_turbid_diffuse", "pipeline_backward_dynamic_turbid_diffuse",
     "stack_backward_dynamic_turbid_diffuse", "sbt rg dynamic turbid diffuse"},
    {"backward_optical_diffuse", "pipeline_backward_dynamic_diffuse", "stack_backward_dynamic_diffuse",
     "sbt rg dynamic diffuse"},
};

// Record sizes of the optical tables: raygen and miss 48 bytes, hit 80
// (header, HitGroupData, 8 zero bytes).
constexpr std::size_t kRaygenRecordBytes = 48;
// Leaves 16 bytes of data after the 32-byte OptiX header; the microwave miss record fills 12 of
// them with three floats. OptiX wants record strides in multiples of 16, which 48 and 80 both are.
constexpr std::size_t kMissRecordBytes = 48;
constexpr std::size_t kHitRecordBytes = 80;
// Ties the stride to the real struct: 32 header bytes + 40 of HitGroupData + 8 of padding = 80. A
// field added to HitGroupData stops the build here instead of letting records overlap in the
// table.
static_assert(platform::kOptixSbtRecordHeaderSize + sizeof(HitGroupData) + 8 == kHitRecordBytes);

// Trace depth and traversable graph depth of the optical pipelines: one
// radiance or shadow trace at a time over the two-level scene.
constexpr unsigned kOpticalTraceDepth = 2;
constexpr unsigned kOpticalGraphDepth = 3;
// Device bytes for each path, multiplied by the path count in ensure_path_buffers. They are plain
// numbers rather than a sizeof, so nothing here ties them to the layout the device programs use.
constexpr std::size_t kPathHitBytes = 112;
constexpr std::size_t kPathRngBytes = 16;

// Optical pipelines: one radiance or shadow trace at a time over the
// two-level scene graph (3 declared). Energy-balance pipelines trace no
// further than their first rays, microwave pipelines one level deeper; both
// declare the scene's graph depth of 2.
PipelineLink optical_link(const char* pipeline_label, const char* stack_label) {
    return {kOpticalTraceDepth, kOpticalGraphDepth, pipeline_label, stack_label};
}
constexpr unsigned kEnergyBalanceTraceDepth = 1;
constexpr unsigned kMicrowaveTraceDepth = 2;
constexpr unsigned kSceneGraphDepth = 2;

// The cosmic microwave background, in kelvin: what a microwave ray that
// leaves the scene sees.
constexpr float kCosmicBackgroundKelvin = 2.725f;

// Writes the first kOptixSbtRecordHeaderSize bytes of `record`, which must have room for them; the
// data after the header is the caller's to fill. The header depends on the group alone, so one
// packed header can be copied into many records of the same group.
void pack_header(platform::OptixProgramGroup group, unsigned char* record, const char* label) {
    platform::check_optix(platform::optix_api().sbt_record_pack_header(group, record), label);
}

}  // namespace

// The enum value is the row number, so it must lie below kBackwardVariantCount. The reference is
// to a constant table and stays valid for the whole run.
const BackwardVariantNames& backward_variant_names(BackwardVariant variant) {
    return kBackwardNames[static_cast<int>(variant)];
}

// --- run utilities ------------------------------------------------------------------------

std::pair<std::int64_t, std::int32_t> launch_batch_shape(std::int64_t total, std::int32_t bands) {
    // 2^29 bytes of 8-byte per-band state.
    const std::int64_t by_bands = std::max<std::int64_t>(1, 67108864 / std::max<std::int32_t>(bands, 1));
    // The smallest of the work left, 2^21 items and the band limit, but at least 1, so a total of
    // 0 still gives a 1 by 1 launch. With 100 bands the band limit is 67108864 / 100 = 671088,
    // which is below 2097152 and decides for large totals.
    const std::int64_t items = std::max<std::int64_t>(1, std::min({total, std::int64_t{2097152}, by_bands}));
    const std::int64_t width = std::min<std::int64_t>(items, 1024);
    // Rounds down to whole rows, so the batch can be smaller than `total` and the caller must loop
    // over the rest. A total of 1500 with 10 bands gives width 1024 and height 1, hence a batch of
    // 1024 with 476 items left over.
    const std::int64_t height = std::max<std::int64_t>(1, items / width);
    // The first value is the number of items in the batch, the second the launch width; the height
    // is their quotient. For 5000000 items and 4 bands the result is {2097152, 1024}, a launch of
    // 2048 rows.
    return {width * height, static_cast<std::int32_t>(width)};
}

namespace optix {

ReceiverKernel make_receiver_kernel(float fwhm_ns, float resolution_m) {
    // The qualification is needed: inside this namespace the bare name would find this very
    // function and call it without end.
    return vorn::make_receiver_kernel(fwhm_ns, resolution_m);
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex_of_string(bytes); }

}  // namespace optix

ExecutionRecord radiation_field_execution_record(const FieldProgramCoverage& selected,
                                                 const FieldProgramRequirements& compiler,
                                                 double pipeline_create_seconds, double dispatch_seconds) {
    ExecutionRecord record(BackendIdentity::optix, WorkflowIdentity::radiation_field_process,
                           "optix.cuda.radiation_field_process", true);
    record.field_program_profile = field_kind_name(selected.requirements.profile);
    record.field_program_key = selected.program_key;
    // Two different digests are stored: this one comes from the `compiler` requirements, the next
    // from the requirements of the `selected` program. Both are plain identity strings, so
    // swapping them would compile without complaint.
    record.field_program_requirements = compiler.identity_sha256;
    record.field_program_source_sha256 = selected.requirements.identity_sha256;
    record.pipeline_create_jit_seconds = pipeline_create_seconds;
    record.dispatch_seconds = dispatch_seconds;
    return record;
}

// Makes `buffer` hold at least `requested` bytes and does not shrink it. The old contents are not
// copied, so callers must fill the buffer again after a growth. `capacity` has to travel with its
// buffer, since it alone decides whether to allocate.
void grow_device_buffer(DeviceBuffer& buffer, std::size_t& capacity, std::size_t requested, const char* label) {
    if (requested == 0 || capacity >= requested) return;
    // Grows by at least half to keep slowly rising requests from allocating each time: from 1000,
    // a request for 1100 gives 1500, and a request for 4000 gives 4000. The first allocation is
    // exact.
    const std::size_t grown = capacity == 0 ? requested : std::max(requested, capacity + capacity / 2);
    DeviceBuffer fresh = DeviceBuffer::allocate(grown, label);  // the new buffer first, then the old one goes
    // Reached only once the new allocation has succeeded; if it throws, buffer and capacity still
    // agree. Both buffers exist for a moment, so the device needs room for the two together.
    buffer = std::move(fresh);
    capacity = grown;
}

// --- the simulator -------------------------------------------------------------------------

Simulator::Simulator(OptiXContext& context, std::string program_directory)
    : context_(&context), program_directory_(std::move(program_directory)) {}

// The buffers go first (they are declared after the programs), then the programs.
Simulator::~Simulator() = default;

// Collects the handles from every slot and destroys them kind by kind. Null handles are skipped,
// which covers slots that were not requested and builds that stopped half way. A new slot added to
// Programs must be listed here too, or its objects outlive the simulator.
Simulator::Programs::~Programs() {
    const auto& api = platform::optix_api();
    // Each pipeline before the groups it links, each group before its module.
    // Release statuses are not examined.
    std::vector<RaygenPipeline*> leads = {&four_component,         &energy_balance.lead, &eb_multiband,
                                          &turbid_leaf_rrt,        &passive_microwave.lead, &active_microwave};
    for (RaygenPipeline& b : backward) leads.push_back(&b);
    for (auto* pair : {&forward, &flux, &lidar})
        for (RaygenPipeline& r : *pair) leads.push_back(&r);
    for (ClosedPipeline& c : eb_mesh) leads.push_back(&c.lead);
    for (RaygenPipeline* l : leads)
        if (l->pipeline) api.pipeline_destroy(l->pipeline);
    // Groups that belong to no RaygenPipeline slot are named by hand; the raygen groups are added
    // from `leads` below. A group shared by several pipelines, such as the energy-balance miss and
    // hit, appears once here, so it is destroyed once.
    std::vector<platform::OptixProgramGroup> groups = {miss_radiance, miss_shadow, hit_radiance, hit_shadow,
                                                       forward_turbid, energy_balance.miss, energy_balance.hit,
                                                       passive_microwave.miss, passive_microwave.hit};
    for (const ClosedPipeline& c : eb_mesh) groups.insert(groups.end(), {c.miss, c.hit});
    for (RaygenPipeline* l : leads) groups.push_back(l->raygen);
    for (platform::OptixProgramGroup g : groups)
        if (g) api.program_group_destroy(g);
    std::vector<platform::OptixModule> modules = {optical_hit, optical_miss, microwave_hit, microwave_miss};
    // eb_multiband and turbid_leaf_rrt take their raygen from the energy-balance module and leave
    // their own module field null. Storing the shared handle in those slots as well would destroy
    // it twice.
    for (RaygenPipeline* l : leads) modules.push_back(l->module);
    for (platform::OptixModule m : modules)
        if (m) api.module_destroy(m);
}

std::string Simulator::load_program_source(const std::string& name) const {
    return optix::load_program_source(program_directory_, name);
}

// Returns a module the caller owns. The handle is passed out through `created` as well, because
// compilation can fail after OptiX has already made one; the catch block destroys it and passes
// the error on.
platform::OptixModule Simulator::create_module(const std::string& source, const std::string& name) {
    platform::OptixModule created = nullptr;
    try {
        return optix::create_module(context_->device_context(), source, name, &created);
    } catch (...) {
        // A module that did not compile is of no use to a later call: it goes.
        if (created) platform::optix_api().module_destroy(created);
        throw;
    }
}

// The slot is written only after create_module returns, so a missing file or failed compile leaves
// it null and the next call tries again. With a module in place the program file is not read
// again.
void Simulator::ensure_module(platform::OptixModule& module, const char* name) {
    if (!module) module = create_module(load_program_source(name), name);
}

void Simulator::ensure_group(platform::OptixProgramGroup& group, platform::OptixProgramGroupKind kind,
                             platform::OptixModule module, const char* entry, const char* label,
                             const char* any_hit_entry) {
    // The first call decides: once the group exists, a different module, entry or label passed
    // later has no effect.
    if (!group) group = optix::make_program_group(context_->device_context(), kind, module, entry, label, any_hit_entry);
}

void Simulator::link_pipeline(platform::OptixPipeline& pipeline, const platform::OptixProgramGroup* groups,
                              unsigned count, const PipelineLink& link) {
    const auto& api = platform::optix_api();
    if (pipeline) {
        api.pipeline_destroy(pipeline);
        // Cleared before linking because the link can throw. A stale handle left in the slot would
        // look like a finished pipeline to the ensure functions and be destroyed a second time in
        // ~Programs.
        pipeline = nullptr;
    }
    // A pipeline whose sizing failed is destroyed: a later call finds none
    // and links it again.
    pipeline = optix::link_sized_pipeline(context_->device_context(), groups, count, link.trace_depth,
                                          link.graph_depth, link.pipeline_label, link.stack_label);
}

void Simulator::init() {
    if (initialised_) return;
    // Objects that exist from an earlier, failed call are reused.
    Programs& p = programs_;
    ensure_module(p.optical_hit, "optical_hit");
    ensure_module(p.optical_miss, "optical_miss");
    using Kind = platform::OptixProgramGroupKind;
    ensure_group(p.miss_radiance, Kind::miss, p.optical_miss, "__miss__radiance");
    ensure_group(p.miss_shadow, Kind::miss, p.optical_miss, "__miss__shadow");
    ensure_group(p.hit_radiance, Kind::hitgroup, p.optical_hit, "__closesthit__radiance");
    ensure_group(p.hit_shadow, Kind::hitgroup, p.optical_hit, "__closesthit__shadow");
    // Set last, so a call that threw earlier runs through the steps again and makes just the
    // objects still null.
    initialised_ = true;
}

void Simulator::ensure_backward_variant(BackwardVariant variant, const char* raygen_entry) {
    const auto v = static_cast<std::size_t>(variant);
    const BackwardVariantNames& names = kBackwardNames[v];
    ensure_shared_group_pipeline(programs_.backward[v], names.module, raygen_entry,
                                 optical_link(names.pipeline_label, names.stack_label));
}

// Links one raygen program with the shared radiance and shadow groups. It serves the backward,
// flux, four-component and lidar slots and the constant forward slot, which therefore differ in
// module, entry and labels alone.
void Simulator::ensure_shared_group_pipeline(RaygenPipeline& slot, const char* module, const char* entry,
                                             const PipelineLink& link) {
    // The pipeline is the last object made, so its handle marks the slot as complete. If an
    // earlier step threw, the module and group already made stay in the slot and the next call
    // goes on from there.
    if (slot.pipeline) return;
    // Must come before the group array below is filled, since the four shared handles are copied
    // from Programs by value and would still be null.
    init();
    ensure_module(slot.module, module);
    ensure_group(slot.raygen, platform::OptixProgramGroupKind::raygen, slot.module, entry);
    const Programs& p = programs_;
    const platform::OptixProgramGroup groups[] = {slot.raygen, p.miss_radiance, p.miss_shadow, p.hit_radiance,
                                                  p.hit_shadow};
    link_pipeline(slot.pipeline, groups, 5, link);
}

// Turns the flags into one variant by priority: fluorescence, thermal, sampled thermal, sampled
// reflected, reconstructed reflected, and passive sampled when none is set. With both `thermal`
// and `reflected_sampled` true, the thermal variant is built. The returned value is also the index
// of the variant's raygen record and binding table.
BackwardVariant Simulator::ensure_backward_state_pipeline(bool reflected_sampled, bool reflected_reconstructed,
                                                          bool thermal_sampled, bool fluorescence_state, bool thermal) {
    BackwardVariant v = BackwardVariant::passive_sampled;
    if (fluorescence_state) {
        v = BackwardVariant::fluorescence_state;
    } else if (thermal) {
        v = BackwardVariant::thermal;
    } else if (thermal_sampled) {
        v = BackwardVariant::thermal_sampled;
    } else if (reflected_sampled) {
        v = BackwardVariant::reflected_sampled;
    } else if (reflected_reconstructed) {
        v = BackwardVariant::reflected_reconstructed;
    }
    ensure_backward_variant(v, "__raygen__backward");
    return v;
}

// `diffuse` outranks `turbid_diffuse`, which outranks `turbid`. The entry point is chosen
// separately, from `turbid` alone: turbid and turbid_diffuse together give the turbid_diffuse
// module with the turbid entry. As the slot is built once, the entry used on the first call for a
// variant stays.
BackwardVariant Simulator::ensure_backward_pipeline(bool turbid, bool diffuse, bool turbid_diffuse) {
    BackwardVariant v = BackwardVariant::plain;
    if (diffuse) {
        v = BackwardVariant::diffuse;
    } else if (turbid_diffuse) {
        v = BackwardVariant::turbid_diffuse;
    } else if (turbid) {
        v = BackwardVariant::turbid;
    }
    ensure_backward_variant(v, turbid ? "__raygen__backward_turbid" : "__raygen__backward");
    return v;
}

void Simulator::ensure_forward_pipeline(bool constant) {
    // The flag is the index, 0 for the general pipeline and 1 for the constant one, so both can
    // exist side by side.
    RaygenPipeline& slot = programs_.forward[constant];
    if (constant) {
        ensure_shared_group_pipeline(slot, "forward_optical_constant", "__raygen__forward",
                                     optical_link("pipeline_forward_constant", "stack_forward_constant"));
        return;
    }
    if (slot.pipeline) return;
    init();
    Programs& p = programs_;
    ensure_module(slot.module, "forward_optical");
    ensure_group(slot.raygen, platform::OptixProgramGroupKind::raygen, slot.module, "__raygen__forward");
    // A second raygen program of the same module, linked into the same pipeline; the raygen record
    // of the binding table picks between the two at launch. This extra group is why the general
    // case cannot go through ensure_shared_group_pipeline, which links exactly five.
    ensure_group(p.forward_turbid, platform::OptixProgramGroupKind::raygen, slot.module, "__raygen__forward_turbid");
    const platform::OptixProgramGroup groups[] = {slot.raygen,     p.forward_turbid, p.miss_radiance,
                                                  p.miss_shadow,   p.hit_radiance,   p.hit_shadow};
    link_pipeline(slot.pipeline, groups, 6, optical_link("pipeline_forward", "stack_forward"));
}

namespace optix {

void ensure_flux_pipeline(Simulator& simulator, bool constant) {
    simulator.ensure_shared_group_pipeline(
        simulator.programs_.flux[constant], constant ? "forward_flux_constant" : "forward_flux", "__raygen__flux",
        constant ? optical_link("pipeline_flux_constant", "stack_flux_constant")
                 : optical_link("pipeline_flux", "stack_flux"));
}

void ensure_four_component_pipeline(Simulator& simulator) {
    simulator.ensure_shared_group_pipeline(simulator.programs_.four_component, "four_component",
                                           "__raygen__four_component",
                                           optical_link("pipeline_four_component", "stack_four_component"));
}

void ensure_lidar_pipeline(Simulator& simulator, bool constant) {
    simulator.ensure_shared_group_pipeline(
        simulator.programs_.lidar[constant], constant ? "time_resolved_active_constant" : "time_resolved_active",
        "__raygen__lidar",
        constant ? optical_link("pipeline_lidar_constant", "stack_lidar_constant")
                 : optical_link("pipeline_lidar", "stack_lidar"));
}

}  // namespace optix

void Simulator::ensure_energy_balance_pipeline() {
    ClosedPipeline& eb = programs_.energy_balance;
    if (eb.lead.pipeline) return;
    // Makes the shared optical modules and groups although this pipeline links none of them, so a
    // missing optical program file also raises an error here.
    init();
    using Kind = platform::OptixProgramGroupKind;
    ensure_module(eb.lead.module, "energy_balance_radiation");
    ensure_group(eb.lead.raygen, Kind::raygen, eb.lead.module, "__raygen__eb_rrt", "pg_raygen_eb");
    ensure_group(eb.miss, Kind::miss, eb.lead.module, "__miss__eb_rrt", "pg_miss_eb");
    // The last argument adds the any-hit program to the group. The multiband and leaf pipelines
    // link this same group, so a change to it reaches all three.
    ensure_group(eb.hit, Kind::hitgroup, eb.lead.module, "__closesthit__eb_rrt", "pg_hit_eb", "__anyhit__eb_rrt");
    const platform::OptixProgramGroup groups[] = {eb.lead.raygen, eb.miss, eb.hit};
    link_pipeline(eb.lead.pipeline, groups, 3,
                  {kEnergyBalanceTraceDepth, kSceneGraphDepth, "pipeline_eb", "stack_eb"});
}

void Simulator::ensure_energy_balance_multiband_pipeline() {
    RaygenPipeline& mb = programs_.eb_multiband;
    if (mb.pipeline) return;
    // Needed first because the module, miss and hit groups used below belong to the energy-balance
    // slot. Only the raygen group and the pipeline are new here.
    ensure_energy_balance_pipeline();
    const ClosedPipeline& eb = programs_.energy_balance;
    ensure_group(mb.raygen, platform::OptixProgramGroupKind::raygen, eb.lead.module, "__raygen__eb_rrt_multiband",
                 "pg_raygen_eb_mb");
    const platform::OptixProgramGroup groups[] = {mb.raygen, eb.miss, eb.hit};
    link_pipeline(mb.pipeline, groups, 3, {kEnergyBalanceTraceDepth, kSceneGraphDepth, "pipeline_eb_mb", "stack_eb_mb"});
}

void Simulator::ensure_turbid_leaf_rrt_pipeline() {
    RaygenPipeline& leaf = programs_.turbid_leaf_rrt;
    if (leaf.pipeline) return;
    ensure_energy_balance_pipeline();
    const ClosedPipeline& eb = programs_.energy_balance;
    ensure_group(leaf.raygen, platform::OptixProgramGroupKind::raygen, eb.lead.module, "__raygen__turbid_leaf_rrt",
                 "pg_raygen_tvl");
    const platform::OptixProgramGroup groups[] = {leaf.raygen, eb.miss, eb.hit};
    link_pipeline(leaf.pipeline, groups, 3, {kEnergyBalanceTraceDepth, kSceneGraphDepth, "pipeline_tvl", "stack_tvl"});
}

void Simulator::ensure_energy_balance_multiband_mesh_pipeline(bool constant) {
    ClosedPipeline& mesh = programs_.eb_mesh[constant];
    if (mesh.lead.pipeline) return;
    init();
    using Kind = platform::OptixProgramGroupKind;
    ensure_module(mesh.lead.module, constant ? "energy_balance_radiation_mesh_constant" : "energy_balance_radiation_mesh");
    ensure_group(mesh.lead.raygen, Kind::raygen, mesh.lead.module, "__raygen__eb_rrt_multiband");
    ensure_group(mesh.miss, Kind::miss, mesh.lead.module, "__miss__eb_rrt");
    // Unlike the hit group of the single-band pipeline, this one has no any-hit program. Its
    // groups come from the mesh module itself, so nothing is shared with the other energy-balance
    // pipelines.
    ensure_group(mesh.hit, Kind::hitgroup, mesh.lead.module, "__closesthit__eb_rrt");
    const platform::OptixProgramGroup groups[] = {mesh.lead.raygen, mesh.miss, mesh.hit};
    link_pipeline(mesh.lead.pipeline, groups, 3,
                  constant ? PipelineLink{kEnergyBalanceTraceDepth, kSceneGraphDepth, "pipeline_eb_mb_mesh_constant",
                                          "stack_eb_mb_mesh_constant"}
                           : PipelineLink{kEnergyBalanceTraceDepth, kSceneGraphDepth, "pipeline_eb_mb_mesh",
                                          "stack_eb_mb_mesh"});
}

void Simulator::ensure_passive_microwave_pipeline() {
    Programs& p = programs_;
    ClosedPipeline& mw = p.passive_microwave;
    if (mw.lead.pipeline) return;
    init();
    using Kind = platform::OptixProgramGroupKind;
    ensure_module(mw.lead.module, "passive_microwave");
    // The hit and miss programs live in modules of their own, kept at the level of Programs, while
    // the raygen program has a separate module in the slot.
    ensure_module(p.microwave_hit, "microwave_hit");
    ensure_module(p.microwave_miss, "microwave_miss");
    ensure_group(mw.lead.raygen, Kind::raygen, mw.lead.module, "__raygen__passive_mw", "pg_raygen_mw");
    ensure_group(mw.miss, Kind::miss, p.microwave_miss, "__miss__mw_radiance", "pg_miss_mw");
    ensure_group(mw.hit, Kind::hitgroup, p.microwave_hit, "__closesthit__mw_radiance", "pg_hit_mw",
                 "__anyhit__mw_radiance");
    const platform::OptixProgramGroup groups[] = {mw.lead.raygen, mw.miss, mw.hit};
    link_pipeline(mw.lead.pipeline, groups, 3, {kMicrowaveTraceDepth, kSceneGraphDepth, "pipeline_mw", "stack_mw"});
}

void Simulator::ensure_active_microwave_pipeline() {
    RaygenPipeline& active = programs_.active_microwave;
    if (active.pipeline) return;
    // Supplies the miss and hit groups linked below. Since both pipelines contain the same two
    // groups, record headers packed for the passive table also suit the active one.
    ensure_passive_microwave_pipeline();
    const ClosedPipeline& passive = programs_.passive_microwave;
    ensure_module(active.module, "active_microwave");
    ensure_group(active.raygen, platform::OptixProgramGroupKind::raygen, active.module, "__raygen__active_mw",
                 "pg_raygen_mw_active");
    const platform::OptixProgramGroup groups[] = {active.raygen, passive.miss, passive.hit};
    link_pipeline(active.pipeline, groups, 3,
                  {kMicrowaveTraceDepth, kSceneGraphDepth, "pipeline_mw_active", "stack_mw_active"});
}

// Builds one table for each backward variant; they differ in the raygen record and share the miss
// and hit records. Call it again when the meshes change.
void Simulator::build_optical_sbt(const SceneManager& scene) {
    init();
    // Everything new is made aside; the tables in service change only at the end.
    std::array<DeviceBuffer, kBackwardVariantCount> raygens;
    const Programs& p = programs_;
    for (std::size_t v = 0; v < raygens.size(); ++v) {
        // Variants whose raygen group does not exist yet get no record. A variant ensured after
        // this call therefore needs another build before its table can be launched.
        if (!p.backward[v].raygen) continue;
        unsigned char record[kRaygenRecordBytes] = {};
        pack_header(p.backward[v].raygen, record, kBackwardNames[v].sbt_label);
        raygens[v] = DeviceBuffer::upload(record, sizeof record, kBackwardNames[v].sbt_label, kBackwardNames[v].sbt_label);
    }
    unsigned char misses[2 * kMissRecordBytes] = {};
    pack_header(p.miss_radiance, misses, "sbt miss");
    pack_header(p.miss_shadow, misses + kMissRecordBytes, "sbt miss");
    DeviceBuffer miss_buffer = DeviceBuffer::upload(misses, sizeof misses, "sbt miss", "sbt miss");
    const std::vector<HitGroupData> meshes = scene.collect_hit_group_data();
    std::vector<unsigned char> hits(2 * meshes.size() * kHitRecordBytes, 0);
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        for (int ray_type = 0; ray_type < 2; ++ray_type) {
            // Each mesh has two neighbouring records, radiance then shadow, at index 2 * m + ray
            // type. The shadow record of mesh 3 is number 7 and starts at byte 560. The miss
            // records keep the same order, radiance at 0 and shadow at 48.
            unsigned char* record = hits.data() + (2 * m + static_cast<std::size_t>(ray_type)) * kHitRecordBytes;
            pack_header(ray_type == 0 ? p.hit_radiance : p.hit_shadow, record, "sbt hg");
            std::memcpy(record + platform::kOptixSbtRecordHeaderSize, &meshes[m], sizeof(HitGroupData));
        }
    }
    DeviceBuffer hit_buffer = DeviceBuffer::upload(hits, "sbt hg", "sbt hg");

    platform::OptixShaderBindingTable table;
    table.miss_record_base = miss_buffer.address();
    table.miss_record_stride_in_bytes = kMissRecordBytes;
    table.miss_record_count = 2;
    table.hitgroup_record_base = hit_buffer.address();
    table.hitgroup_record_stride_in_bytes = kHitRecordBytes;
    table.hitgroup_record_count = static_cast<unsigned>(2 * meshes.size());
    // From here on nothing is uploaded or packed. The raygen buffers move into the member first
    // because the loop below reads their addresses from it.
    raygen_records_ = std::move(raygens);
    miss_records_ = std::move(miss_buffer);
    hit_records_ = std::move(hit_buffer);
    optical_sbt_template_ = table;
    for (std::size_t v = 0; v < optical_sbts_.size(); ++v) {
        optical_sbts_[v] = table;
        optical_sbts_[v].raygen_record = raygen_records_[v].address();
    }
}

// --- energy-balance and microwave tables ------------------------------------------------------

struct Simulator::TableLabels {
    // The plain labels name the header packing and the first label of the upload, the `_up` ones
    // the second label of the upload. Callers fill the struct by position, so the order of the
    // fields matters.
    const char* raygen;
    const char* raygen_up;
    const char* miss;
    const char* miss_up;
    const char* hit;
    const char* hit_up;
};

// Builds a self-contained table of one raygen, one miss and two hit records per mesh, and owns all
// three buffers. `miss_data` is either null, which leaves the miss data zero, or points to three
// floats.
void Simulator::build_closed_table(OwnedBindingTable& target, const SceneManager& scene,
                                   platform::OptixProgramGroup raygen, platform::OptixProgramGroup miss,
                                   platform::OptixProgramGroup hit, const float* miss_data,
                                   const TableLabels& labels) {
    // Made aside; the table in service changes only when everything is made.
    OwnedBindingTable fresh;
    unsigned char raygen_record[kRaygenRecordBytes] = {};
    pack_header(raygen, raygen_record, labels.raygen);
    fresh.raygen = DeviceBuffer::upload(raygen_record, sizeof raygen_record, labels.raygen, labels.raygen_up);
    unsigned char miss_record[kMissRecordBytes] = {};
    pack_header(miss, miss_record, labels.miss);
    if (miss_data) std::memcpy(miss_record + platform::kOptixSbtRecordHeaderSize, miss_data, 3 * sizeof(float));
    fresh.miss = DeviceBuffer::upload(miss_record, sizeof miss_record, labels.miss, labels.miss_up);
    // Without meshes, one pair of records with zero data, so the table is never empty.
    std::vector<HitGroupData> meshes = scene.collect_hit_group_data();
    if (meshes.empty()) meshes.push_back(HitGroupData{});
    std::vector<unsigned char> hits(2 * meshes.size() * kHitRecordBytes, 0);
    unsigned char header[platform::kOptixSbtRecordHeaderSize];
    pack_header(hit, header, labels.hit);
    // There is one hit group here, so every record has the same header, yet each mesh still fills
    // two places to keep the index layout of the optical table. With 3 meshes there are 6 records,
    // and numbers 4 and 5 both carry mesh 2.
    for (std::size_t r = 0; r < 2 * meshes.size(); ++r) {
        unsigned char* record = hits.data() + r * kHitRecordBytes;
        std::memcpy(record, header, sizeof header);
        std::memcpy(record + sizeof header, &meshes[r / 2], sizeof(HitGroupData));
    }
    fresh.hit = DeviceBuffer::upload(hits, labels.hit, labels.hit_up);
    fresh.table.raygen_record = fresh.raygen.address();
    fresh.table.miss_record_base = fresh.miss.address();
    fresh.table.miss_record_stride_in_bytes = kMissRecordBytes;
    fresh.table.miss_record_count = 1;
    fresh.table.hitgroup_record_base = fresh.hit.address();
    fresh.table.hitgroup_record_stride_in_bytes = kHitRecordBytes;
    fresh.table.hitgroup_record_count = static_cast<unsigned>(2 * meshes.size());
    // Moves the buffers together with the table that holds their device addresses; the two must
    // stay in one object.
    target = std::move(fresh);
}

void Simulator::build_energy_balance_sbt(const SceneManager& scene) {
    ensure_energy_balance_pipeline();
    const ClosedPipeline& eb = programs_.energy_balance;
    build_closed_table(eb_table_, scene, eb.lead.raygen, eb.miss, eb.hit, nullptr,
                       {"sbt rg eb", "sbt rg eb up", "sbt miss eb", "sbt miss eb up", "sbt hg eb", "sbt hg eb up"});
}

// Derives a table from the energy-balance one: `record` is its own raygen record, while the miss
// and hit addresses point into the buffers of eb_table_. A later rebuild of eb_table_ replaces
// those buffers, so a table derived before it must be built again before use.
void Simulator::build_energy_balance_raygen_table(DeviceBuffer& record, platform::OptixShaderBindingTable& table,
                                                  const SceneManager& scene, platform::OptixProgramGroup raygen,
                                                  const char* label, const char* upload_label) {
    // Clears the old record and table first, because the rebuild below replaces the buffers they
    // point into. If a later step throws, the caller is left with an empty table instead of
    // outdated addresses.
    record.release();
    table = platform::OptixShaderBindingTable{};
    build_energy_balance_sbt(scene);
    unsigned char bytes[kRaygenRecordBytes] = {};
    pack_header(raygen, bytes, label);
    record = DeviceBuffer::upload(bytes, sizeof bytes, label, upload_label);
    table = eb_table_.table;
    table.raygen_record = record.address();
}

void Simulator::build_energy_balance_multiband_sbt(const SceneManager& scene) {
    // Has to run before the next call, which takes the raygen group by value.
    ensure_energy_balance_multiband_pipeline();
    build_energy_balance_raygen_table(eb_multiband_raygen_, eb_multiband_table_, scene, programs_.eb_multiband.raygen,
                                      "sbt rg eb_mb", "sbt rg eb_mb up");
}

void Simulator::build_turbid_leaf_rrt_sbt(const SceneManager& scene) {
    ensure_turbid_leaf_rrt_pipeline();
    build_energy_balance_raygen_table(leaf_raygen_, leaf_table_, scene, programs_.turbid_leaf_rrt.raygen, "sbt rg tvl",
                                      "sbt rg tvl up");
}

void Simulator::build_energy_balance_multiband_mesh_sbt(const SceneManager& scene, bool constant) {
    ensure_energy_balance_multiband_mesh_pipeline(constant);
    // Each value of the flag has its own pipeline and table, so building one leaves the other in
    // place. The labels are the same for both.
    const ClosedPipeline& mesh = programs_.eb_mesh[constant];
    build_closed_table(eb_mesh_tables_[constant], scene, mesh.lead.raygen, mesh.miss, mesh.hit, nullptr,
                       {"sbt rg eb_mb_mesh", "sbt rg eb_mb_mesh up", "sbt miss eb_mb_mesh", "sbt miss eb_mb_mesh up",
                        "sbt hg eb_mb_mesh", "sbt hg eb_mb_mesh up"});
}

void Simulator::build_microwave_sbt(const SceneManager& scene) {
    ensure_passive_microwave_pipeline();
    const ClosedPipeline& mw = programs_.passive_microwave;
    // Copied straight after the header of the miss record, with the same temperature in all three
    // values.
    const float background[3] = {kCosmicBackgroundKelvin, kCosmicBackgroundKelvin, kCosmicBackgroundKelvin};
    build_closed_table(microwave_table_, scene, mw.lead.raygen, mw.miss, mw.hit, background,
                       {"sbt rg mw", "sbt rg mw up", "sbt miss mw", "sbt miss mw up", "sbt hg mw", "sbt hg mw up"});
}

void Simulator::build_active_microwave_sbt(const SceneManager& scene) {
    ensure_active_microwave_pipeline();
    const platform::OptixShaderBindingTable& passive = microwave_table_.table;
    // The hit records are the passive table's: taken with its own count, they
    // cannot be read past their end whatever scene the passive table was built for.
    const std::size_t meshes = std::max<std::size_t>(1, scene.collect_hit_group_data().size());
    // Two records per mesh, and at least one pair, must match what build_closed_table wrote: an
    // empty scene gives 2 on both sides, while a table built for 3 meshes and a scene of 5 compare
    // 6 with 10 and throw. The mesh data stay those of the passive build, so changed meshes need
    // build_microwave_sbt first.
    if (!microwave_table_.hit || passive.hitgroup_record_count != 2 * meshes)
        throw std::runtime_error("build_active_microwave_sbt: build_microwave_sbt must run first for this scene");
    unsigned char record[kRaygenRecordBytes] = {};
    pack_header(programs_.active_microwave.raygen, record, "sbt rg mw active");
    DeviceBuffer raygen = DeviceBuffer::upload(record, sizeof record, "sbt rg mw active", "sbt rg mw active up");
    // Copies addresses, not records: the miss and hit buffers remain owned by microwave_table_,
    // and only the raygen record belongs to the active table. Rebuild this one after each rebuild
    // of the passive table.
    active_microwave_table_.table = passive;
    active_microwave_table_.table.raygen_record = raygen.address();
    active_microwave_table_.raygen = std::move(raygen);
}

// Sizes the per-path buffers for exactly this shape; a smaller shape also reallocates. Contents do
// not survive a change of shape. The parameter buffer does not depend on the shape and is kept
// once made.
void Simulator::ensure_path_buffers(std::int32_t paths, std::int32_t bands) {
    if (paths == path_count_ && bands == path_bands_ && params_) return;
    if (paths < 0 || bands < 0) throw std::invalid_argument("path and band counts must not be negative");
    // Widened before multiplying: 2097152 paths by 1024 bands is 2^31, one more than a 32-bit
    // signed integer can hold.
    const auto p = static_cast<std::size_t>(paths), b = static_cast<std::size_t>(bands);
    if (paths != path_count_ || bands != path_bands_) {
        // All allocations finish before any member changes, so a failure leaves the old buffers
        // and the old counts matching. For 1000 paths and 4 bands this takes 112000 bytes for
        // hits, 16000 for rngs and 16000 each for tp and rad. The old buffers are still held
        // meanwhile.
        DeviceBuffer hits = DeviceBuffer::allocate(p * kPathHitBytes, "hits");
        DeviceBuffer rngs = DeviceBuffer::allocate(p * kPathRngBytes, "rngs");
        DeviceBuffer tp = DeviceBuffer::allocate(p * b * sizeof(float), "tp");
        DeviceBuffer rad = DeviceBuffer::allocate(p * b * sizeof(float), "rad");
        DeviceBuffer params = params_ ? DeviceBuffer() : DeviceBuffer::allocate(sizeof(scene::LaunchParams), "params");
        hits_ = std::move(hits);
        rngs_ = std::move(rngs);
        tp_ = std::move(tp);
        rad_ = std::move(rad);
        if (params) params_ = std::move(params);
        path_count_ = paths;
        path_bands_ = bands;
        return;
    }
    // Reached when the shape already fits and just the parameter buffer is missing.
    params_ = DeviceBuffer::allocate(sizeof(scene::LaunchParams), "params");
}

// Keeps a float throughput buffer and, on request, a double radiance buffer, both with items *
// bands values. Calling it without radiance frees an existing radiance buffer, so its results must
// be read before that.
void Simulator::ensure_dynamic_spectrum_buffers(std::int32_t items, std::int32_t bands, bool with_radiance) {
    if (items < 0 || bands < 0) throw std::invalid_argument("item and band counts must not be negative");
    const bool same_shape = items == dynamic_items_ && bands == dynamic_bands_;
    const auto n = static_cast<std::size_t>(items) * static_cast<std::size_t>(bands);
    // Filled only where a new buffer is needed. With both allocations done in locals, a failure of
    // the second does not leave a new throughput beside an old radiance.
    DeviceBuffer throughput, radiance;
    if (!same_shape || !dynamic_throughput_)
        throughput = DeviceBuffer::allocate(n * sizeof(float), "dynamic spectrum throughput");
    if (with_radiance && (!same_shape || !dynamic_radiance_))
        radiance = DeviceBuffer::allocate(n * sizeof(double), "dynamic spectrum radiance");
    // Repeats the test made before allocating, which still gives the same answer because no member
    // has changed since. Without it, an unchanged shape would move an empty buffer over a good
    // one.
    if (!same_shape || !dynamic_throughput_) dynamic_throughput_ = std::move(throughput);
    if (!with_radiance) {
        dynamic_radiance_.release();
    } else if (!same_shape || !dynamic_radiance_) {
        dynamic_radiance_ = std::move(radiance);
    }
    // Recorded after the buffers are in place, so the stored shape describes buffers that exist.
    dynamic_items_ = items;
    dynamic_bands_ = bands;
}

}  // namespace vorn
