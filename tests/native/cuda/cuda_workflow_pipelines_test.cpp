// The Simulator's workflow pipelines (forward, flux, four-component, LiDAR,
// energy balance, microwave) built from stand-in program files: modules,
// groups, order, depths and failure labels, a failed build finished by the
// next call; their binding tables record by record and traced end to end;
// the execution record of the radiation-field runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/optix/device/optix_context.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/emulated/optix_objects.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/programs/hit_group_data.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/scene/launch_block.h"
#include "core/processes/field_program.h"
#include "tests/native/cuda/simulator_programs.h"
#include "tests/support/trace_test_records.h"

namespace platform = vorn::optix::platform;
using vorn::Simulator;
using vorn::test::ProgramDirectory;

namespace {

// Resets the emulated platform on both sides of a test, since its live-object counts and injected
// failures are global state that other tests would see. GoogleTest constructs the members before
// SetUp and destroys them after TearDown, so the context exists across both resets; simulators and
// scenes are locals of the test bodies and are gone before the context is.
struct CudaWorkflowPipelines : ::testing::Test {
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override { platform::reset_emulated_platform(); }
    std::unique_ptr<vorn::OptiXContext> context = std::make_unique<vorn::OptiXContext>(0, "");
    // Holds the program files that simulators load by path; a test may remove one and restore it,
    // so later simulators in the same test find the full set again.
    ProgramDirectory programs;
};

// A program of a linked group: entry and the (manifest) name of its module.
struct Program {
    // Compared as text with the entry name stored in the linked group, so the `__raygen__`,
    // `__miss__` or `__closesthit__` prefix is part of it.
    std::string entry;
    std::string module;
};
struct Group {
    Program program;      // raygen/miss entry, or the closest-hit of a hit group
    std::string any_hit;  // empty: none
};

// Flattens a pipeline's groups into comparable values, keeping link order so that callers can
// compare index by index. The module of an any-hit program is not reported, just its entry name.
std::vector<Group> linked_groups(platform::OptixPipeline pipeline) {
    std::vector<Group> groups;
    for (platform::OptixProgramGroup g : pipeline->groups) {
        // A hit group keeps its entry and module in the closest-hit fields, the other kinds in the
        // plain ones, so the kind must be tested before either is read.
        if (g->kind == platform::OptixProgramGroupKind::hitgroup)
            groups.push_back({{g->closest_hit_entry, g->closest_hit_module->name}, g->any_hit_entry});
        else
            groups.push_back({{g->entry, g->module->name}, ""});
    }
    return groups;
}

// These four groups, from two modules, are the shared programs that initialisation makes. They are
// the 2 and 4 added to the live module and group counts in the builder tests. The optical
// pipelines link them after their raygens, in this order.
const Group kMissRadiance{{"__miss__radiance", "optical_miss"}, ""};
const Group kMissShadow{{"__miss__shadow", "optical_miss"}, ""};
const Group kHitRadiance{{"__closesthit__radiance", "optical_hit"}, "__anyhit__medium_boundary"};
const Group kHitShadow{{"__closesthit__shadow", "optical_hit"}, ""};

// Describes a group with a single program and no any-hit entry. The builder cases use it for miss
// groups as well as raygens, because both have the same shape.
Group raygen(const char* entry, const char* module) { return {{entry, module}, ""}; }

// One pipeline builder: how to call it and read its pipeline, what it links,
// and the names its steps carry in the order a fresh, initialised simulator
// makes them.
struct BuilderCase {
    const char* name;
    std::function<void(Simulator&)> build;
    // Reads the pipeline through a const simulator, so the lookup can't build it: a null result
    // means that `build` did not make it.
    std::function<platform::OptixPipeline(const Simulator&)> pipeline;
    // What the final pipeline links, shared groups included. This differs from `group_labels`,
    // which lists what the builder creates beyond the shared groups: "forward" links six groups
    // but creates two.
    std::vector<Group> groups;
    unsigned trace_depth, graph_depth;
    // File names without the `.ptx` ending. They are not the module names in `groups`: the file
    // `forward_optical` holds the module `vorn_test_optical_raygens`.
    std::vector<const char*> modules;        // files loaded, in order
    std::vector<const char*> group_labels;   // groups made, in order
    // Matched by index: entry i of both lists belongs to the same pipeline. Pipelines made on the
    // way are listed too, so the one under test comes last, as in `pipeline_eb`, then
    // `pipeline_eb_mb`. Neither list may be empty, because the failure test subtracts one from its
    // unsigned size.
    std::vector<const char*> pipeline_labels, stack_labels;  // pipelines linked, in order
};

// Lists the expectations that both builder tests run through. The order inside the label lists
// matters: the failure test turns an index into the number of calls to let through, so the label
// at index 2 must belong to the third group created. A new pipeline needs its labels in true
// creation order.
std::vector<BuilderCase> builder_cases() {
    const char* raygens = "vorn_test_optical_raygens";
    const char* eb = "vorn_test_energy_balance";
    const char* mw = "vorn_test_microwave_raygen";
    // The mesh variants link this hit group without an any-hit program; the other energy-balance
    // pipelines link the one below.
    const Group eb_miss = raygen("__miss__eb_rrt", eb), eb_hit{{"__closesthit__eb_rrt", eb}, ""};
    // The energy-balance module's own hit group lists medium boundaries too.
    const Group eb_media_hit{{"__closesthit__eb_rrt", eb}, "__anyhit__eb_rrt"};
    const Group mw_miss = raygen("__miss__mw_radiance", "vorn_test_microwave_miss");
    // The microwave hit group looks past vegetation hulls' faces when asked.
    const Group mw_hit{{"__closesthit__mw_radiance", "vorn_test_microwave_hit"}, "__anyhit__mw_radiance"};
    // Optical cases expect trace depth 2 and graph depth 3, energy balance 1 and 2, microwave 2
    // and 2. The multiband, leaf and active microwave builders first make the base pipeline of
    // their family and then add one raygen and one pipeline, which is why their label lists begin
    // with the base labels. The mesh variants load a file of their own and stand alone.
    return {
        {"forward", [](Simulator& s) { s.ensure_forward_pipeline(false); },
         [](const Simulator& s) { return s.forward_pipeline(false); },
         {raygen("__raygen__forward", raygens), raygen("__raygen__forward_turbid", raygens), kMissRadiance,
          kMissShadow, kHitRadiance, kHitShadow},
         2, 3, {"forward_optical"}, {"__raygen__forward", "__raygen__forward_turbid"}, {"pipeline_forward"},
         {"stack_forward"}},
        {"forward constant", [](Simulator& s) { s.ensure_forward_pipeline(true); },
         [](const Simulator& s) { return s.forward_pipeline(true); },
         {raygen("__raygen__forward", raygens), kMissRadiance, kMissShadow, kHitRadiance, kHitShadow}, 2, 3,
         {"forward_optical_constant"}, {"__raygen__forward"}, {"pipeline_forward_constant"},
         {"stack_forward_constant"}},
        {"flux", [](Simulator& s) { vorn::optix::ensure_flux_pipeline(s, false); },
         [](const Simulator& s) { return s.flux_pipeline(false); },
         {raygen("__raygen__flux", raygens), kMissRadiance, kMissShadow, kHitRadiance, kHitShadow}, 2, 3,
         {"forward_flux"}, {"__raygen__flux"}, {"pipeline_flux"}, {"stack_flux"}},
        {"flux constant", [](Simulator& s) { vorn::optix::ensure_flux_pipeline(s, true); },
         [](const Simulator& s) { return s.flux_pipeline(true); },
         {raygen("__raygen__flux", raygens), kMissRadiance, kMissShadow, kHitRadiance, kHitShadow}, 2, 3,
         {"forward_flux_constant"}, {"__raygen__flux"}, {"pipeline_flux_constant"}, {"stack_flux_constant"}},
        {"four-component", [](Simulator& s) { vorn::optix::ensure_four_component_pipeline(s); },
         [](const Simulator& s) { return s.four_component_pipeline(); },
         {raygen("__raygen__four_component", raygens), kMissRadiance, kMissShadow, kHitRadiance, kHitShadow}, 2, 3,
         {"four_component"}, {"__raygen__four_component"}, {"pipeline_four_component"}, {"stack_four_component"}},
        {"lidar", [](Simulator& s) { vorn::optix::ensure_lidar_pipeline(s, false); },
         [](const Simulator& s) { return s.lidar_pipeline(false); },
         {raygen("__raygen__lidar", raygens), kMissRadiance, kMissShadow, kHitRadiance, kHitShadow}, 2, 3,
         {"time_resolved_active"}, {"__raygen__lidar"}, {"pipeline_lidar"}, {"stack_lidar"}},
        {"lidar constant", [](Simulator& s) { vorn::optix::ensure_lidar_pipeline(s, true); },
         [](const Simulator& s) { return s.lidar_pipeline(true); },
         {raygen("__raygen__lidar", raygens), kMissRadiance, kMissShadow, kHitRadiance, kHitShadow}, 2, 3,
         {"time_resolved_active_constant"}, {"__raygen__lidar"}, {"pipeline_lidar_constant"},
         {"stack_lidar_constant"}},
        {"energy balance", [](Simulator& s) { s.ensure_energy_balance_pipeline(); },
         [](const Simulator& s) { return s.energy_balance_pipeline(); },
         {raygen("__raygen__eb_rrt", eb), eb_miss, eb_media_hit}, 1, 2, {"energy_balance_radiation"},
         {"pg_raygen_eb", "pg_miss_eb", "pg_hit_eb"}, {"pipeline_eb"}, {"stack_eb"}},
        {"energy balance multiband", [](Simulator& s) { s.ensure_energy_balance_multiband_pipeline(); },
         [](const Simulator& s) { return s.energy_balance_multiband_pipeline(); },
         {raygen("__raygen__eb_rrt_multiband", eb), eb_miss, eb_media_hit}, 1, 2, {"energy_balance_radiation"},
         {"pg_raygen_eb", "pg_miss_eb", "pg_hit_eb", "pg_raygen_eb_mb"}, {"pipeline_eb", "pipeline_eb_mb"},
         {"stack_eb", "stack_eb_mb"}},
        {"leaf radiative transfer", [](Simulator& s) { s.ensure_turbid_leaf_rrt_pipeline(); },
         [](const Simulator& s) { return s.turbid_leaf_rrt_pipeline(); },
         {raygen("__raygen__turbid_leaf_rrt", eb), eb_miss, eb_media_hit}, 1, 2, {"energy_balance_radiation"},
         {"pg_raygen_eb", "pg_miss_eb", "pg_hit_eb", "pg_raygen_tvl"}, {"pipeline_eb", "pipeline_tvl"},
         {"stack_eb", "stack_tvl"}},
        {"energy balance multiband mesh", [](Simulator& s) { s.ensure_energy_balance_multiband_mesh_pipeline(false); },
         [](const Simulator& s) { return s.energy_balance_multiband_mesh_pipeline(false); },
         {raygen("__raygen__eb_rrt_multiband", eb), eb_miss, eb_hit}, 1, 2, {"energy_balance_radiation_mesh"},
         {"__raygen__eb_rrt_multiband", "__miss__eb_rrt", "__closesthit__eb_rrt"}, {"pipeline_eb_mb_mesh"},
         {"stack_eb_mb_mesh"}},
        {"energy balance multiband mesh constant",
         [](Simulator& s) { s.ensure_energy_balance_multiband_mesh_pipeline(true); },
         [](const Simulator& s) { return s.energy_balance_multiband_mesh_pipeline(true); },
         {raygen("__raygen__eb_rrt_multiband", eb), eb_miss, eb_hit}, 1, 2,
         {"energy_balance_radiation_mesh_constant"},
         {"__raygen__eb_rrt_multiband", "__miss__eb_rrt", "__closesthit__eb_rrt"}, {"pipeline_eb_mb_mesh_constant"},
         {"stack_eb_mb_mesh_constant"}},
        {"passive microwave", [](Simulator& s) { s.ensure_passive_microwave_pipeline(); },
         [](const Simulator& s) { return s.passive_microwave_pipeline(); },
         {raygen("__raygen__passive_mw", mw), mw_miss, mw_hit}, 2, 2,
         {"passive_microwave", "microwave_hit", "microwave_miss"}, {"pg_raygen_mw", "pg_miss_mw", "pg_hit_mw"},
         {"pipeline_mw"}, {"stack_mw"}},
        {"active microwave", [](Simulator& s) { s.ensure_active_microwave_pipeline(); },
         [](const Simulator& s) { return s.active_microwave_pipeline(); },
         {raygen("__raygen__active_mw", mw), mw_miss, mw_hit}, 2, 2,
         {"passive_microwave", "microwave_hit", "microwave_miss", "active_microwave"},
         {"pg_raygen_mw", "pg_miss_mw", "pg_hit_mw", "pg_raygen_mw_active"}, {"pipeline_mw", "pipeline_mw_active"},
         {"stack_mw", "stack_mw_active"}},
    };
}

// Turns an exception into its message so that failures can be compared as text. A call that
// succeeds gives "no failure", which matches no expected message, so a missing failure is reported
// too. Exceptions not derived from `std::exception` pass through.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// Gives each case a fresh simulator, so the counts belong to one builder plus the shared programs.
// The inner scope destroys the simulator before the final count, which must be zero.
TEST_F(CudaWorkflowPipelines, EachBuilderLinksItsProgramsOnceWithItsDepths) {
    for (const BuilderCase& c : builder_cases()) {
        SCOPED_TRACE(c.name);
        {
            Simulator simulator(*context, programs.path());
            // Called without `init()`, so the builder has to initialise the simulator itself.
            c.build(simulator);
            EXPECT_TRUE(simulator.initialised()) << "a builder makes the shared programs first";
            const platform::OptixPipeline pipeline = c.pipeline(simulator);
            ASSERT_NE(pipeline, nullptr);
            const std::vector<Group> groups = linked_groups(pipeline);
            // Fatal on purpose: the loop below indexes both lists with the same counter.
            ASSERT_EQ(groups.size(), c.groups.size());
            for (std::size_t i = 0; i < groups.size(); ++i) {
                EXPECT_EQ(groups[i].program.entry, c.groups[i].program.entry) << "group " << i;
                EXPECT_EQ(groups[i].program.module, c.groups[i].program.module) << "group " << i;
                EXPECT_EQ(groups[i].any_hit, c.groups[i].any_hit) << "group " << i;
            }
            EXPECT_EQ(pipeline->max_trace_depth, c.trace_depth);
            EXPECT_EQ(pipeline->max_graph_depth, c.graph_depth);
            // The stack size and the launch-parameter name are the same for every builder, so they
            // are checked here rather than listed in the cases.
            EXPECT_EQ(pipeline->continuation_stack, 4096u);
            EXPECT_EQ(pipeline->launch_params_name, "params");
            // The shared programs, then what the builder made; nothing twice.
            const platform::EmulatedPlatformState once = platform::emulated_platform_state();
            // For active microwave this gives 2 + 4 = 6 modules, 4 + 4 = 8 groups and 2 pipelines.
            // A base pipeline made twice, or a file loaded twice, would raise these numbers even
            // if the final pipeline looked right.
            EXPECT_EQ(once.live_modules, 2 + c.modules.size());
            EXPECT_EQ(once.live_program_groups, 4 + c.group_labels.size());
            EXPECT_EQ(once.live_pipelines, c.pipeline_labels.size());
            // A second call must return the same pipeline object and leave the counts alone.
            // Comparing the pointer catches a rebuild that frees the old pipeline, which the
            // counts would not show.
            c.build(simulator);
            EXPECT_EQ(c.pipeline(simulator), pipeline);
            const platform::EmulatedPlatformState again = platform::emulated_platform_state();
            EXPECT_EQ(again.live_modules, once.live_modules);
            EXPECT_EQ(again.live_program_groups, once.live_program_groups);
            EXPECT_EQ(again.live_pipelines, once.live_pipelines);
        }
        const platform::EmulatedPlatformState gone = platform::emulated_platform_state();
        EXPECT_EQ(gone.live_modules + gone.live_program_groups + gone.live_pipelines, 0u);
    }
}

// A failure at each step names it; the next call makes only what is missing
// (the counts match a build that never failed) and the destructor frees all.
TEST_F(CudaWorkflowPipelines, AFailedBuilderNamesItsStepAndTheNextCallFinishesIt) {
    // One way to make a builder fail, with the exact message expected. The steps are generated
    // from the case's lists, so active microwave gets 4 files + 4 groups + 2 × 2 pipeline calls +
    // 1 compile task = 13.
    struct Step {
        std::string call;  // injected call, or "file" for a missing program file
        // How many calls of that name succeed before one fails; 0 fails the first.
        int skip;
        std::string message;
        // Empty for injected failures, which remove no file; `restore` is still called with it.
        std::string module;  // the file removed
    };
    for (const BuilderCase& c : builder_cases()) {
        std::vector<Step> steps;
        for (std::size_t i = 0; i < c.modules.size(); ++i)
            steps.push_back({"file", 0, "Cannot open PTX file: " + programs.path() + c.modules[i] + ".ptx", c.modules[i]});
        // Index i doubles as the skip count. For energy balance, i = 1 lets `pg_raygen_eb` through
        // and fails on `pg_miss_eb`, so the message shows that the right call was hit.
        for (std::size_t i = 0; i < c.group_labels.size(); ++i)
            steps.push_back({"optixProgramGroupCreate", static_cast<int>(i),
                             std::string("OptiX: ") + c.group_labels[i] + " (7999)", ""});
        // Creating a pipeline and setting its stack size fail separately. A stack failure comes
        // when the pipeline object already exists, so the builder has to discard it rather than
        // keep it half configured.
        for (std::size_t i = 0; i < c.pipeline_labels.size(); ++i) {
            steps.push_back({"optixPipelineCreate", static_cast<int>(i),
                             std::string("OptiX: ") + c.pipeline_labels[i] + " (7999)", ""});
            steps.push_back({"optixPipelineSetStackSize", static_cast<int>(i),
                             std::string("OptiX: ") + c.stack_labels[i] + " (7999)", ""});
        }
        // Fails the first compile task, so the message must name the first module in the list.
        // Later modules of a case are covered by the missing-file steps alone.
        steps.push_back({"optixTaskExecute", 0, std::string("Module create failed: ") + c.modules[0], ""});
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(c.name) + ": " + step.message);
            {
                Simulator simulator(*context, programs.path());
                // The shared programs are made before the failure is armed. Otherwise their own
                // group and task calls would use up the skip count and the failure would land on a
                // shared step instead of the builder's.
                simulator.init();
                if (step.call == "file") {
                    programs.remove(step.module);
                } else {
                    platform::inject_failure(step.call, 0, step.skip);
                }
                // Keeps the expected error output out of the test log; the captured text is
                // dropped. GoogleTest allows one stderr capture at a time, so it has to be ended
                // before the next step starts another.
                testing::internal::CaptureStderr();
                EXPECT_EQ(failure_of([&] { c.build(simulator); }), step.message);
                testing::internal::GetCapturedStderr();
                programs.restore(step.module);
                // Clears the injection state before the retry. Objects already made stay alive and
                // counted: the totals below still include the two shared modules made by `init()`.
                platform::reset_emulated_platform();
                // The pipeline whose step failed must be gone, while earlier ones may remain. With
                // one pipeline the limit is 0; for multiband it is 1, reached when `pipeline_eb`
                // is complete and `pipeline_eb_mb` fails.
                EXPECT_LE(platform::emulated_platform_state().live_pipelines, c.pipeline_labels.size() - 1)
                    << "no pipeline of the failed step is left";
                // The retry runs on the same simulator, so it meets whatever the failed call left
                // behind. If it remade a surviving module or group without freeing the first, the
                // totals below would be too high.
                c.build(simulator);
                ASSERT_NE(c.pipeline(simulator), nullptr);
                EXPECT_EQ(linked_groups(c.pipeline(simulator)).size(), c.groups.size());
                const platform::EmulatedPlatformState done = platform::emulated_platform_state();
                EXPECT_EQ(done.live_modules, 2 + c.modules.size());
                EXPECT_EQ(done.live_program_groups, 4 + c.group_labels.size());
                EXPECT_EQ(done.live_pipelines, c.pipeline_labels.size());
            }
            // Checked after the simulator is destroyed, so objects from both the failed and the
            // finishing call must have been released.
            const platform::EmulatedPlatformState gone = platform::emulated_platform_state();
            EXPECT_EQ(gone.live_modules + gone.live_program_groups + gone.live_pipelines, 0u);
        }
    }
}

// Two quads side by side (mesh 0 carries material 1, mesh 1 material 0).
void two_quads(vorn::SceneManager& scene) {
    // Material numbers run opposite to mesh numbers, so hit records in the wrong order are
    // visible: the left quad must report 1 and the right 0.
    vorn::test::add_quad_pair(scene, {1, 0}, {{-2, 0, 0}, {2, 0, 0}});
    scene.build();
}

// Copies a range of emulated device memory to the host. The table stores addresses as integers,
// hence the cast; the caller must pass a size that lies within the buffer.
std::vector<unsigned char> device_bytes(std::uint64_t address, std::size_t bytes) {
    std::vector<unsigned char> out(bytes);
    platform::copy_device_to_host(out.data(), reinterpret_cast<const void*>(address), bytes, "test read");
    return out;
}

// Used on the unused tails of records, so that stray bytes behind the payload are caught. An empty
// range counts as zero.
bool all_zero(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The records of a table with one raygen, one miss and two hit records per
// mesh (one zero pair without meshes); `miss_floats` is what the miss
// record carries behind its header (zeros when null).
void expect_closed_table(const platform::OptixShaderBindingTable& t, const std::vector<vorn::optix::HitGroupData>& meshes,
                         const float* miss_floats) {
    EXPECT_NE(t.raygen_record, 0u);
    EXPECT_EQ(t.exception_record, 0u);
    EXPECT_EQ(t.callables_record_base, 0u);
    // A record starts with OptiX's 32-byte header. The miss payload of three floats takes 12 more
    // bytes and 4 bytes of padding bring it to 48, a multiple of the 16-byte alignment OptiX
    // demands. Hit records take 80 for the same reason: header, data up to byte 72, then 8 bytes
    // of padding.
    EXPECT_EQ(t.miss_record_stride_in_bytes, 48u);
    EXPECT_EQ(t.miss_record_count, 1u);
    EXPECT_EQ(t.hitgroup_record_stride_in_bytes, 80u);
    // A scene without meshes still gets one pair, so the table has at least two hit records. Two
    // meshes give four.
    const std::size_t pairs = std::max<std::size_t>(1, meshes.size());
    // Fatal because the sizes read from the device below are worked out from this count; a shorter
    // table would be read past its end.
    ASSERT_EQ(t.hitgroup_record_count, 2 * pairs);
    const std::vector<unsigned char> rg = device_bytes(t.raygen_record, 48);
    // The raygen record carries no data, so everything behind its header must be zero.
    EXPECT_TRUE(all_zero(rg.data() + 32, 16));
    const std::vector<unsigned char> miss = device_bytes(t.miss_record_base, 48);
    if (miss_floats) {
        float carried[3];
        // Copied out rather than read through a cast pointer, since the byte buffer holds no float
        // objects.
        std::memcpy(carried, miss.data() + 32, sizeof carried);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(carried[i], miss_floats[i]);
        EXPECT_TRUE(all_zero(miss.data() + 44, 4));
    } else {
        EXPECT_TRUE(all_zero(miss.data() + 32, 16));
    }
    const std::vector<unsigned char> hits = device_bytes(t.hitgroup_record_base, 80 * 2 * pairs);
    for (std::size_t r = 0; r < 2 * pairs; ++r) {
        const unsigned char* record = hits.data() + 80 * r;
        // The header identifies the program group. All records must match the first one, so both
        // ray types of every mesh run the same hit programs.
        EXPECT_EQ(std::memcmp(record, hits.data(), 32), 0) << "one hit group for every record";
        vorn::optix::HitGroupData data;
        std::memcpy(&data, record + 32, sizeof data);
        // Two neighbouring records share a mesh: r = 0 and 1 map to mesh 0, r = 2 and 3 to mesh 1.
        // Without meshes the expected data is a zeroed `HitGroupData`.
        const vorn::optix::HitGroupData want = meshes.empty() ? vorn::optix::HitGroupData{} : meshes[r / 2];
        EXPECT_EQ(std::memcmp(&data, &want, sizeof data), 0) << "record " << r;
        EXPECT_TRUE(all_zero(record + 72, 8));
    }
}

// Rays down onto the left quad, the right quad and beside both, through
// `pipeline` and `table`; the stand-in programs report what each record holds.
std::vector<vorn::test::ClosedTableProbe> probe(vorn::OptiXContext& context, Simulator& simulator,
                                                const vorn::SceneManager& scene, platform::OptixPipeline pipeline,
                                                const platform::OptixShaderBindingTable& table) {
    // Three origins as x, y, z triples, all at height 1: over the left quad at x = -2, over the
    // right at x = 2, and at (0, 5), clear of both.
    const std::vector<float> origins = {-2.0f, 0.1f, 1.0f, 2.0f, 0.1f, 1.0f, 0.0f, 5.0f, 1.0f};
    // Prefilled with -1 so that a ray whose result was never written differs from a miss, which
    // reports `hit` 0.
    std::vector<vorn::test::ClosedTableProbe> out(3, vorn::test::ClosedTableProbe{-1, -1, {-1, -1, -1}});
    // A failed launch is recorded but doesn't stop the function, since fatal assertions need a
    // void return type. The caller then sees the -1 values.
    EXPECT_EQ(vorn::test::launch_stand_in(context, simulator, scene, pipeline, table, origins, out),
              platform::kOptixSuccess)
        << platform::emulated_last_launch_failure();
    return out;
}

// Checks the tables twice: first the bytes of their records, then by tracing, which shows that the
// headers belong to the groups of the matching pipeline. No pipeline is requested explicitly, so
// building a table has to make the pipeline it serves.
TEST_F(CudaWorkflowPipelines, EnergyBalanceAndMicrowaveTablesCarryTheirRecords) {
    vorn::SceneManager scene(*context);
    two_quads(scene);
    const std::vector<vorn::optix::HitGroupData> meshes = scene.collect_hit_group_data();
    ASSERT_EQ(meshes.size(), 2u);
    Simulator simulator(*context, programs.path());
    const float zeros[3] = {0, 0, 0};
    const float background[3] = {2.725f, 2.725f, 2.725f};

    simulator.build_energy_balance_sbt(scene);
    expect_closed_table(simulator.energy_balance_sbt(), meshes, nullptr);
    simulator.build_energy_balance_multiband_mesh_sbt(scene, false);
    // Both variants are built before either is checked, so a second build that overwrote or freed
    // the first variant's records would show.
    simulator.build_energy_balance_multiband_mesh_sbt(scene, true);
    for (bool constant : {false, true}) expect_closed_table(simulator.energy_balance_multiband_mesh_sbt(constant), meshes, nullptr);
    EXPECT_THROW(simulator.build_active_microwave_sbt(scene), std::runtime_error) << "the passive table comes first";
    simulator.build_microwave_sbt(scene);
    expect_closed_table(simulator.microwave_sbt(), meshes, background);
    simulator.build_active_microwave_sbt(scene);
    // The active table has a raygen record of its own but points to the passive table's miss and
    // hit records. That sharing is why the passive table must exist first, and why rebuilding or
    // freeing those records affects both.
    const platform::OptixShaderBindingTable& active = simulator.active_microwave_sbt();
    const platform::OptixShaderBindingTable& passive = simulator.microwave_sbt();
    EXPECT_NE(active.raygen_record, passive.raygen_record);
    EXPECT_EQ(active.miss_record_base, passive.miss_record_base);
    EXPECT_EQ(active.hitgroup_record_base, passive.hitgroup_record_base);
    expect_closed_table(active, meshes, background);

    // Traced: the hit record of each mesh holds its data, the miss record its own.
    const struct {
        const char* name;
        platform::OptixPipeline pipeline;
        const platform::OptixShaderBindingTable* table;
        // What a missing ray should read from the miss record: zeros for energy balance, whose
        // records carry no floats, and the background values for microwave.
        const float* miss;
    } launches[] = {
        {"energy balance", simulator.energy_balance_pipeline(), &simulator.energy_balance_sbt(), zeros},
        {"mesh", simulator.energy_balance_multiband_mesh_pipeline(false),
         &simulator.energy_balance_multiband_mesh_sbt(false), zeros},
        {"mesh constant", simulator.energy_balance_multiband_mesh_pipeline(true),
         &simulator.energy_balance_multiband_mesh_sbt(true), zeros},
        {"passive microwave", simulator.passive_microwave_pipeline(), &simulator.microwave_sbt(), background},
        {"active microwave", simulator.active_microwave_pipeline(), &simulator.active_microwave_sbt(), background},
    };
    for (const auto& l : launches) {
        SCOPED_TRACE(l.name);
        const std::vector<vorn::test::ClosedTableProbe> out = probe(*context, simulator, scene, l.pipeline, *l.table);
        // The first ray must report mesh 0's material and the second mesh 1's, which proves that
        // the hit records are picked by mesh. The third misses, so it reads the miss record
        // instead.
        EXPECT_EQ(out[0].hit, 1);
        EXPECT_EQ(out[0].material, 1);
        EXPECT_EQ(out[1].hit, 1);
        EXPECT_EQ(out[1].material, 0);
        EXPECT_EQ(out[2].hit, 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(out[2].miss_data[i], l.miss[i]);
    }
}

// The scene stays empty and is never built, so table building must cope without geometry. The
// optical table behaves differently from the others: it has no hit records at all, but keeps its
// two miss records, for radiance and shadow.
TEST_F(CudaWorkflowPipelines, WithoutMeshesTheClosedTablesHoldOneZeroPair) {
    vorn::SceneManager scene(*context);
    Simulator simulator(*context, programs.path());
    simulator.build_energy_balance_sbt(scene);
    expect_closed_table(simulator.energy_balance_sbt(), {}, nullptr);
    simulator.build_microwave_sbt(scene);
    simulator.build_active_microwave_sbt(scene);
    const float background[3] = {2.725f, 2.725f, 2.725f};
    expect_closed_table(simulator.active_microwave_sbt(), {}, background);
    simulator.build_optical_sbt(scene);
    EXPECT_EQ(simulator.optical_sbt_template().hitgroup_record_count, 0u);
    EXPECT_EQ(simulator.optical_sbt_template().miss_record_count, 2u);
}

// Each table is made aside: a failure at any of its steps leaves the table
// in service and the device memory as they were.
TEST_F(CudaWorkflowPipelines, AFailedTableBuildKeepsTheTableInService) {
    vorn::SceneManager scene(*context);
    two_quads(scene);
    Simulator simulator(*context, programs.path());
    // Each entry pairs a table with the labels of the steps that build it, in order; for every
    // record kind there is a plain label and one ending in "up". The active microwave entry has
    // just the raygen steps because it borrows the other records, and it must follow the passive
    // entry, whose table it needs.
    const struct {
        std::function<void()> build;
        // Returns the table by value, so a saved result is a snapshot that a later build can't
        // change.
        std::function<platform::OptixShaderBindingTable()> table;
        std::vector<const char*> steps;
    } cases[] = {
        {[&] { simulator.build_energy_balance_sbt(scene); }, [&] { return simulator.energy_balance_sbt(); },
         {"sbt rg eb", "sbt rg eb up", "sbt miss eb", "sbt miss eb up", "sbt hg eb", "sbt hg eb up"}},
        {[&] { simulator.build_energy_balance_multiband_mesh_sbt(scene, true); },
         [&] { return simulator.energy_balance_multiband_mesh_sbt(true); },
         {"sbt rg eb_mb_mesh", "sbt rg eb_mb_mesh up", "sbt miss eb_mb_mesh", "sbt miss eb_mb_mesh up",
          "sbt hg eb_mb_mesh", "sbt hg eb_mb_mesh up"}},
        {[&] { simulator.build_microwave_sbt(scene); }, [&] { return simulator.microwave_sbt(); },
         {"sbt rg mw", "sbt rg mw up", "sbt miss mw", "sbt miss mw up", "sbt hg mw", "sbt hg mw up"}},
        {[&] { simulator.build_active_microwave_sbt(scene); }, [&] { return simulator.active_microwave_sbt(); },
         {"sbt rg mw active", "sbt rg mw active up"}},
    };
    for (const auto& c : cases) {
        // The first build succeeds and puts a table in service. No later build in the loop does,
        // so this same table has to survive every failing step in turn.
        c.build();
        const platform::OptixShaderBindingTable before = c.table();
        for (const char* step : c.steps) {
            SCOPED_TRACE(step);
            // Taken before the failure is armed. A failure at "sbt hg eb up" comes after earlier
            // buffers of the new table were allocated, and all of them must be freed for the count
            // to match again.
            const std::size_t allocations = platform::emulated_platform_state().live_allocations;
            platform::inject_failure(step);
            const std::string message = failure_of(c.build);
            EXPECT_EQ(message.rfind("CUDA: ", 0), 0u) << message;
            EXPECT_NE(message.find(step), std::string::npos) << message;
            // Proves that the failure was consumed by this build; one left pending would strike
            // during the next step and blame the wrong label.
            EXPECT_FALSE(platform::injected_failure_pending());
            const platform::OptixShaderBindingTable after = c.table();
            // Compares addresses, strides and counts in one go, so even a single record pointer
            // switched to the new table would be noticed.
            EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
            EXPECT_EQ(platform::emulated_platform_state().live_allocations, allocations);
        }
    }
}

// Fills one simulator with pipelines, tables and work buffers together, then checks that its
// destructor releases them all, including records shared between the two microwave tables.
TEST_F(CudaWorkflowPipelines, DestructionReleasesEveryBufferAndProgram) {
    vorn::SceneManager scene(*context);
    two_quads(scene);
    // Measured once the scene is built. The scene outlives the simulator, so its own buffers must
    // still be there at the end and form the baseline.
    const std::size_t scene_allocations = platform::emulated_platform_state().live_allocations;
    {
        Simulator simulator(*context, programs.path());
        simulator.ensure_forward_pipeline(false);
        vorn::optix::ensure_flux_pipeline(simulator, true);
        vorn::optix::ensure_lidar_pipeline(simulator, false);
        vorn::optix::ensure_four_component_pipeline(simulator);
        simulator.ensure_backward_pipeline(true, false, false);
        simulator.ensure_energy_balance_multiband_pipeline();
        simulator.build_optical_sbt(scene);
        simulator.build_energy_balance_sbt(scene);
        simulator.build_energy_balance_multiband_mesh_sbt(scene, false);
        simulator.build_microwave_sbt(scene);
        simulator.build_active_microwave_sbt(scene);
        simulator.ensure_path_buffers(8, 2);
        simulator.ensure_dynamic_spectrum_buffers(8, 2, true);
        // Four optical pipelines, one backward, two for energy balance multiband (base and
        // multiband), one mesh variant and two microwave make 10. The table builds for energy
        // balance reuse the existing base pipeline and add none.
        EXPECT_EQ(platform::emulated_platform_state().live_pipelines, 10u);
    }
    const platform::EmulatedPlatformState gone = platform::emulated_platform_state();
    EXPECT_EQ(gone.live_allocations, scene_allocations);
    EXPECT_EQ(gone.live_modules + gone.live_program_groups + gone.live_pipelines, 0u);
}

// Needs no fixture, since it fills plain records and touches no device. It pins down which of the
// two inputs each field of the execution record comes from.
TEST(CudaRunRecords, RadiationFieldRecordNamesTheSelectedArtifact) {
    vorn::FieldProgramCoverage selected;
    selected.program_key = "mesh/sampled";
    // The two digests are 64 characters of different letters, as long as a SHA-256 in hex, so a
    // field filled from the wrong input can't pass.
    selected.requirements.identity_sha256 = std::string(64, 'a');
    vorn::FieldProgramRequirements compiler;
    compiler.identity_sha256 = std::string(64, 'b');
    const struct {
        std::uint8_t profile;
        const char* name;
    } profiles[] = {{0, "constant"}, {1, "sampled"}, {2, "reconstructed"}, {3, "state"}, {4, "unknown"}, {255, "unknown"}};
    for (const auto& p : profiles) {
        selected.requirements.profile = p.profile;
        const vorn::ExecutionRecord r = vorn::radiation_field_execution_record(selected, compiler, 0.25, -1.0);
        EXPECT_EQ(r.field_program_profile, p.name);
        EXPECT_EQ(r.backend, static_cast<std::uint8_t>(vorn::BackendIdentity::optix));
        EXPECT_EQ(r.workflow, static_cast<std::uint8_t>(vorn::WorkflowIdentity::radiation_field_process));
        EXPECT_EQ(r.executor, "optix.cuda.radiation_field_process");
        EXPECT_TRUE(r.native);
        EXPECT_EQ(r.field_program_key, "mesh/sampled");
        // The two digests go to different fields: the requirements field takes the one from
        // `compiler`, the source field the one from `selected`. Swapping them would still look
        // plausible in a record.
        EXPECT_EQ(r.field_program_requirements, compiler.identity_sha256);
        EXPECT_EQ(r.field_program_source_sha256, selected.requirements.identity_sha256);
        EXPECT_EQ(r.pipeline_create_jit_seconds, 0.25);
        // The negative duration must come through unchanged, neither clamped to zero nor replaced.
        EXPECT_EQ(r.dispatch_seconds, -1.0);
    }
}

// The comparison is on text, so it also fixes the format: 64 lower-case hex digits without a
// prefix or separators.
TEST(CudaRunRecords, ProgramSourceDigestIsSha256) {
    // The two short examples published with the SHA-256 standard.
    EXPECT_EQ(vorn::optix::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(vorn::optix::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
