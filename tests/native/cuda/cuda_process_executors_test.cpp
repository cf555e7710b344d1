// The CUDA plant and fluorescence process executors on the emulated device:
// the physiology workspace's rules, the launch grid in 64 bits, and that a
// failure at any device step of any executor frees everything it made.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/processes/plant_processes.h"
#include "backends/optix/processes/sif_processes.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/platform/launch.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/processes/physiology_elements.h"
#include "tests/native/plant_request_fixtures.h"
#include "tests/native/sif_request_fixtures.h"
#include "tests/native/test_support.h"

namespace platform = vorn::optix::platform;

namespace vorn {
namespace {

using test::message_of;

struct CudaProcesses : ::testing::Test {
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override { platform::reset_emulated_platform(); }
};

TEST_F(CudaProcesses, WorkspaceKeepsItsFirstConstantsAndMode) {
    test::PhysiologyFixture f(5, 2);
    optix::PhysiologyWorkspace w(5, 10);
    PhysiologyResult first;
    optix::solve_physiology_workspace(w, first, f.r);
    ASSERT_EQ(first.an.size(), 5u);
    EXPECT_TRUE(first.temperature.empty() && first.net_radiation.empty() && first.latent_heat.empty());

    // The constants of the first call stay: new CO2 changes nothing.
    for (float& c : f.co2) c *= 2.0f;
    PhysiologyResult second;
    optix::solve_physiology_workspace(w, second, f.r);
    EXPECT_EQ(second.an, first.an);
    EXPECT_EQ(second.ci, first.ci);

    f.energy_balance();
    PhysiologyResult r;
    EXPECT_EQ(message_of([&] { optix::solve_physiology_workspace(w, r, f.r); }),
              "physiology workspace cannot change energy-balance mode");
    optix::PhysiologyWorkspace other(4, 8);
    EXPECT_EQ(message_of([&] { optix::solve_physiology_workspace(other, r, f.r); }),
              "physiology workspace shape does not match request");
}

TEST_F(CudaProcesses, EnergyBalanceSolvesOnAWorkspaceMatchTheElementText) {
    test::PhysiologyFixture f(6, 1);
    f.energy_balance();
    optix::PhysiologyWorkspace w(6, 6);
    for (std::uint8_t solve : {1, 0}) {
        // An iterating caller downloads only the flags and the temperature.
        f.r.iterate_temperature = solve;
        f.r.fill_outputs = 0;
        PhysiologyResult slim;
        optix::solve_physiology_workspace(w, slim, f.r);
        EXPECT_EQ(slim.converged.size(), 6u);
        EXPECT_EQ(slim.temperature.size(), 6u);
        EXPECT_TRUE(slim.an.empty() && slim.net_radiation.empty());

        f.r.fill_outputs = 1;
        PhysiologyResult full;
        optix::solve_physiology_workspace(w, full, f.r);
        const PhysiologyArrays host = request_physiology_arrays(f.r);
        for (int i = 0; i < 6; ++i) {
            const PhysiologyElementOutputs e = solve_physiology_element(host, i);
            EXPECT_EQ(full.an[i], e.an);
            EXPECT_EQ(full.temperature[i], e.temperature);
            EXPECT_EQ(full.net_radiation[i], e.net_radiation);
            EXPECT_EQ(full.latent_heat[i], e.latent_heat);
            EXPECT_EQ(full.converged[i], e.converged);
            if (solve == 0) {
                EXPECT_EQ(full.temperature[i], f.temperature[i]);
            }
        }
    }
}

TEST(CudaProcessLaunch, GridsAreCountedIn64BitsAndRefusedBeyondTheGridLimit) {
    // (n + 127) / 128 in 32-bit signed arithmetic wraps for n near 2^31.
    EXPECT_EQ(platform::launch_blocks(2147483647u, 128), 16777216u);
    EXPECT_EQ(platform::launch_blocks(2147483648u, 128), 16777216u);
    EXPECT_EQ(platform::launch_blocks(129, 128), 2u);
    EXPECT_NO_THROW(platform::check_launch_blocks(2147483647ull * 128, 128, "k"));
    EXPECT_THROW(platform::check_launch_blocks(2147483647ull * 128 + 1, 128, "k"), std::length_error);
}

// Fails every platform call of `run` in turn (the k-th call for k = 0, 1,
// ...) until the run passes; after each failure no device memory is left.
void fail_each_step(const std::function<void()>& run, int minimum_steps) {
    int k = 0;
    for (;; ++k) {
        platform::inject_failure("", 0, k);
        bool failed = false;
        try {
            run();
        } catch (const std::runtime_error& e) {
            failed = true;
            EXPECT_EQ(platform::live_device_bytes(), 0u) << "step " << k << ": " << e.what();
        }
        if (!failed) break;
    }
    platform::reset_emulated_platform();
    EXPECT_GE(k, minimum_steps);
    run();
    EXPECT_EQ(platform::live_device_bytes(), 0u);
}

TEST_F(CudaProcesses, AFailureAtAnyDeviceStepLeavesNoDeviceMemory) {
    test::PhysiologyFixture physiology(4, 2);
    fail_each_step([&] { optix::solve_physiology(physiology.r); }, 40);
    test::PhotosynthesisFixture photosynthesis(5);
    scene::SceneContent content;
    fail_each_step([&] { optix::execute_photosynthesis_process_static(&content, photosynthesis.r); }, 40);
    AbsorbedParRequest par;
    par.n_elements = photosynthesis.r.n_elements;
    par.n_bands = photosynthesis.r.n_bands;
    par.n_materials = photosynthesis.r.n_materials;
    par.spectra = photosynthesis.r.spectra;
    fail_each_step([&] { optix::extract_absorbed_par(&content, par); }, 25);
    // The finalisation runs only on a scene with the compiler's record (no
    // materials: the models mask "none").
    set_field_program_requirements(content, "sif", "constant", 0, 0, 0, 0, 0, 0, 8, 1, false, 1,
                                   std::string(64, '0'));
    test::SifProcessFixture sif(7, 4);
    fail_each_step([&] { optix::finalize_sif_process(content, sif.r); }, 25);
    test::SifAssemblyFixture samples(2, 30, 3);
    fail_each_step([&] { optix::assemble_sif_source(samples.r); }, 30);
    test::MeshSifFixture mesh(6, 3, 2);
    fail_each_step([&] { optix::assemble_mesh_sif_source(mesh.r); }, 15);
}

}  // namespace
}  // namespace vorn
