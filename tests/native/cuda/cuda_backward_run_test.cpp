// The backward optical run: which ray-generation variant a scene gets, how
// the image is cut into tiles, and that the transport status word reaches
// the device programs in every run, whatever the scene holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "backends/optix/device/optix_context.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/runs/backward_run.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/identities.h"
#include "core/processes/field_program.h"
#include "tests/native/cuda/simulator_programs.h"

namespace platform = vorn::optix::platform;
using V = vorn::BackwardVariant;

namespace {

TEST(CudaBackwardRun, VariantFollowsTheSceneAndTheCompilerProfile) {
    // turbid, homogeneous, textured, state fields, mode, profile, bands, all diffuse
    const struct {
        vorn::BackwardSceneFacts facts;
        V variant;
        bool fixed;
        int artifact_profile;
        int count;
    } cases[] = {
        {{false, false, true, false, 0, 1, 129, false}, V::plain, false, 1, 129},
        {{false, false, true, false, 0, 1, 128, false}, V::reflected_sampled, true, 1, 128},
        {{false, false, true, false, 0, 2, 4, false}, V::reflected_reconstructed, true, 2, 128},
        {{true, false, false, false, 0, 0, 4, true}, V::turbid_diffuse, false, 2, 4},
        {{true, true, false, false, 0, 0, 4, true}, V::turbid, false, 2, 4},
        {{false, false, false, false, 1, 0, 3, true}, V::thermal, true, 0, 128},
        {{false, false, true, false, 1, 1, 3, false}, V::thermal_sampled, true, 1, 128},
        {{false, false, true, false, 1, 0, 3, false}, V::plain, false, 2, 3},
        {{false, false, true, false, 2, 1, 3, false}, V::passive_sampled, true, 1, 128},
        {{false, false, false, true, 2, 3, 3, false}, V::fluorescence_state, true, 3, 128},
        {{false, false, false, false, 0, 0, 2, true}, V::diffuse, false, 0, 2},
        {{false, false, false, false, 0, 0, 2, false}, V::plain, false, 0, 2},
        {{false, false, false, true, 0, 3, 2, true}, V::plain, false, 3, 2},
        {{false, false, false, false, 1, 0, 200, true}, V::plain, false, 0, 200},
    };
    for (const auto& c : cases) {
        const vorn::BackwardVariantChoice got = vorn::choose_backward_variant(c.facts);
        const int row = static_cast<int>(&c - cases);
        EXPECT_EQ(got.variant, c.variant) << "case " << row;
        EXPECT_EQ(got.fixed_spectrum, c.fixed) << "case " << row;
        EXPECT_EQ(got.artifact_profile, c.artifact_profile) << "case " << row;
        EXPECT_EQ(got.program_count, c.count) << "case " << row;
    }
}

TEST(CudaBackwardRun, WorkIsCutIntoWholeRowsWithinThePathBudget) {
    // A launch holds at most 2^22 paths; the dynamic-spectrum family also at
    // most 2^29 bytes of path state, and never less than one path.
    const auto budget = [](int bands, bool fixed, unsigned state_bytes) {
        if (fixed) return std::uint64_t{1} << 22;
        const std::uint64_t per_path = static_cast<std::uint64_t>(bands) * state_bytes;
        return std::clamp<std::uint64_t>((std::uint64_t{1} << 29) / per_path, 1, std::uint64_t{1} << 22);
    };
    const struct {
        int width, height, bands;
        bool fixed;
        unsigned state_bytes;
    } shapes[] = {
        {4000, 3000, 100, false, 12}, {4000, 3000, 100, false, 24},  // through media: twice the state
        {6, 6, 1, false, 12},         {4096, 4096, 1, true, 12},
        {1000, 4097, 1, true, 12},    {3000, 2001, 7, false, 24},
    };
    for (const auto& c : shapes) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " + std::to_string(c.bands));
        const vorn::BackwardWorkShape s = vorn::size_backward_work(c.width, c.height, c.bands, c.fixed, c.state_bytes);
        const std::uint64_t rows = static_cast<std::uint64_t>(s.rows_per_tile);
        const std::uint64_t width = static_cast<std::uint64_t>(c.width);
        EXPECT_GE(s.rows_per_tile, 1);
        EXPECT_EQ(s.paths_per_launch, s.rows_per_tile * c.width);
        EXPECT_LE(rows * width, budget(c.bands, c.fixed, c.state_bytes));
        // As many rows as the budget takes, and just enough tiles to cover the image.
        EXPECT_TRUE(s.rows_per_tile == c.height || (rows + 1) * width > budget(c.bands, c.fixed, c.state_bytes));
        EXPECT_GE(s.tiles * s.rows_per_tile, c.height);
        EXPECT_LT((s.tiles - 1) * s.rows_per_tile, c.height);
    }
    const struct {
        int width, height, bands;
        bool fixed;
        int rows, paths, tiles;
    } edges[] = {
        {5000000, 2, 1, true, 1, 5000000, 2},  // a row longer than the budget is still launched whole
        {0, 7, 3, false, 7, 0, 1},
        {8, 0, 3, false, 1, 8, 0},
        {10, 10, 1 << 26, false, 1, 10, 10},   // a path's state beyond the budget: one row per tile
    };
    for (const auto& c : edges) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " + std::to_string(c.bands));
        const vorn::BackwardWorkShape s = vorn::size_backward_work(c.width, c.height, c.bands, c.fixed, 12);
        EXPECT_EQ(s.rows_per_tile, c.rows);
        EXPECT_EQ(s.paths_per_launch, c.paths);
        EXPECT_EQ(s.tiles, c.tiles);
    }
}

// The shared programs with the status stand-in under every backward module name.
struct StatusProgramDirectory : vorn::test::ProgramDirectory {
    StatusProgramDirectory() {
        for (int v = 0; v < vorn::kBackwardVariantCount; ++v)
            install(vorn::backward_variant_names(static_cast<V>(v)).module, "vorn_test_status");
    }
};

// A Lambertian plane without any medium: a scene in which no device program
// of the mesh path sets a status bit, but a program that does must be heard.
TEST(CudaBackwardRun, TheStatusWordIsTrackedInEveryRun) {
    platform::reset_emulated_platform();
    StatusProgramDirectory programs;
    vorn::OptiXContext context(0, "");
    vorn::SceneManager scene(context);
    scene.set_num_bands(1);
    scene.upload_spectral_params({0.5f, 1.0f});
    scene.add_material(14, 0, 0, vorn::builtin_surface_id("surface.lambertian"), {});
    vorn::scene::SceneMesh quad;
    quad.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    quad.triangles = {{0, 1, 2}, {0, 2, 3}};
    quad.material = 0;
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    scene.add_instance_xform(scene.add_mesh(quad), identity);
    scene.set_emitter(0, {0.0f, 0.0f, 1.0f}, 1);
    vorn::scene::SensorBlock sensor{};
    sensor.width = 4;
    sensor.height = 3;
    sensor.ortho_width = sensor.ortho_height = 1.0f;
    const float xf[16] = {1, 0, 0, 0.5f, 0, 1, 0, 0.5f, 0, 0, 1, 5, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) sensor.camera_to_world[i] = xf[i];
    scene.set_sensor(sensor, {}, false);
    scene.build();
    vorn::set_field_program_requirements(scene.content_for_requirements(), "optical_surface", "constant", 0, 0, 0, 0,
                                         0, 0, 1, 1, false, 1, std::string(64, '0'));
    vorn::Simulator simulator(context, programs.path());
    vorn::OpticalOutputSelection outputs;
    outputs.standard_error = true;
    const vorn::OpticalBackwardResult r = vorn::run_backward_optical(simulator, scene, 2, 4, {}, outputs);
    EXPECT_EQ(r.native_error_flags, static_cast<std::uint32_t>(vorn::kActiveRegionCapacity));
    EXPECT_TRUE(r.radiance.empty());
    EXPECT_TRUE(r.standard_error.empty());
    EXPECT_EQ(r.width, 4);
    EXPECT_EQ(r.height, 3);
}

}  // namespace
