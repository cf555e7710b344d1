// The microwave runs of the CUDA module on the emulated device, with the
// module's own programs: the active binding table shares the passive miss
// and hit records, which every run rebuilds (freeing the old ones), so an
// active run must rebuild its own table after them. A passive run followed
// by an active run reads no freed record, and a table left on the old
// records is refused by the device rather than read.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "backends/optix/device/optix_context.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/platform/optix_api.h"
#include "backends/optix/programs/microwave_params.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/runs/microwave_run.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/identities.h"
#include "core/capabilities/microwave_soil.h"

namespace platform = vorn::optix::platform;

namespace {

const float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
const float kSoil[12] = {0.3f, 0.2f, 0.25f, 0.3f, 1.0f, 1.0f, 0.1f, 295.0f, 290.0f, 0.0f, 0.02f, 0.04f};

// A soil plane under a nadir orthographic camera of 2 x 2 pixels.
struct SoilPlane {
    std::unique_ptr<vorn::OptiXContext> context = std::make_unique<vorn::OptiXContext>(0, "");
    std::unique_ptr<vorn::SceneManager> scene = std::make_unique<vorn::SceneManager>(*context);
    vorn::Simulator simulator{*context, VORN_TEST_PROGRAM_DIR};
    vorn::MicrowaveRequest request;

    SoilPlane() {
        vorn::SceneManager& s = *scene;
        s.set_num_bands(1);
        s.upload_spectral_params({0.3f});
        s.add_material(14, 0, 0, vorn::builtin_surface_id("surface.lambertian"), {});
        vorn::scene::SceneMesh ground;
        ground.vertices = {{-50, -50, 0}, {50, -50, 0}, {50, 50, 0}, {-50, 50, 0}};
        ground.triangles = {{0, 1, 2}, {0, 2, 3}};
        ground.material = 0;
        s.add_instance_xform(s.add_mesh(ground), kIdentity);
        vorn::scene::SensorBlock sensor{};
        sensor.type = 0;
        sensor.width = 2;
        sensor.height = 2;
        const float xf[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1};
        for (int i = 0; i < 16; ++i) sensor.camera_to_world[i] = xf[i];
        sensor.ortho_width = sensor.ortho_height = 2.0f;
        s.set_sensor(sensor, vorn::scene::SensorTail{}, false);
        s.build();
        request.atm_tau = 0.0f;
        request.spp = 1;
        vorn::MicrowaveMaterial soil;
        soil.kind = 1;
        for (int i = 0; i < 12; ++i) soil.params[i] = kSoil[i];
        request.materials = {soil};
        request.material_map = {0};
    }
};

TEST(CudaMicrowaveRuns, PassiveThenActiveReadsNoFreedRecord) {
    SoilPlane p;
    const std::vector<float> passive = vorn::run_passive_microwave(p.simulator, *p.scene, p.request);
    // The passive run freed the miss and hit records the active table of an
    // earlier build would point at; the active run rebuilds both tables.
    p.request.n_channels = 4;
    const std::vector<float> active = vorn::run_active_microwave(p.simulator, *p.scene, p.request);
    const std::vector<float> again = vorn::run_passive_microwave(p.simulator, *p.scene, {p.request});
    const std::vector<float> active_again = vorn::run_active_microwave(p.simulator, *p.scene, p.request);
    EXPECT_EQ(active, active_again);
    const std::vector<float> sigma =
        vorn::evaluate_microwave_soil(p.request.frequency, std::vector<float>(kSoil, kSoil + 12), {1.0f}, true);
    ASSERT_EQ(active.size(), 16u);
    for (int pixel = 0; pixel < 4; ++pixel)
        for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(active[4 * pixel + c], sigma[c]);
    ASSERT_EQ(passive.size(), 8u);
    EXPECT_GT(passive[0], 200.0f);
    EXPECT_EQ(again.size(), 16u);

    // The hazard itself: a passive table rebuilt alone leaves the active
    // table on freed records, and the device refuses to launch with it.
    p.simulator.build_microwave_sbt(*p.scene);
    const vorn::optix::DeviceBuffer& params = p.simulator.microwave_run_buffers().params;
    EXPECT_NE(platform::optix_api().launch(p.simulator.active_microwave_pipeline(), p.context->stream(),
                                           params.address(), sizeof(vorn::optix::MicrowaveLaunchParams),
                                           &p.simulator.active_microwave_sbt(), 2, 2, 1),
              platform::kOptixSuccess);
    EXPECT_EQ(vorn::run_active_microwave(p.simulator, *p.scene, p.request), active);
}

}  // namespace
