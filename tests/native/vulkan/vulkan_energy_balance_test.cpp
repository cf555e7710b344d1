// The energy-balance dispatch of the Vulkan scene manager in its two modes:
// host mode downloads the results; resident mode binds device temperatures
// and emissivities in place of the scene's and leaves the results on the
// device. The same scene, temperatures and sample streams give the same
// numbers either way; every refused dispatch is refused before any buffer
// of the dispatch exists.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/scene_manager.h"
#include "tests/native/test_support.h"
#include "tests/native/vulkan/device_fixture.h"

using namespace vorn;
using namespace vorn::vulkan;
using vorn::test::message_of;

namespace {

constexpr float kSigma = 5.670374419e-8f;

class VulkanEnergyBalance : public vorn::test::VulkanDeviceTest {
protected:
    void SetUp() override {
        VulkanDeviceTest::SetUp();
        if (!opened()) return;
        scene_ = make_scene(true);
    }

    // A floor at z = 0 and a leaf a quarter of its size 0.2 above it, both
    // facing up: the floor's top sees the leaf's underside, the leaf's
    // underside sees the floor, so each face's longwave depends on the
    // other primitive's temperature and emissivity.
    std::unique_ptr<VulkanSceneManager> make_scene(bool build) {
        auto s = std::make_unique<VulkanSceneManager>(*context_, shader);
        s->add_material(0, 0, 0, 0, {});
        scene::SceneMesh floor;
        floor.vertices = {{-2, -2, 0}, {2, -2, 0}, {0, 2, 0}};
        floor.triangles = {{0, 1, 2}};
        scene::SceneMesh leaf;
        leaf.vertices = {{-1, -1, 0}, {1, -1, 0}, {0, 1, 0}};
        leaf.triangles = {{0, 1, 2}};
        s->add_instance(s->add_mesh(floor), 0, 0, 0, 1);
        s->add_instance(s->add_mesh(leaf), 0, 0, 0.2f, 1);
        if (build) s->build();
        return s;
    }

    // One longwave band under an isotropic sky of radiance 10, first hit only.
    static EnergyBalanceDispatch longwave() {
        EnergyBalanceDispatch d;
        d.band_type = 1;
        d.n_samples = 64;
        d.sun = {0.0f};
        d.sky = {10.0f};
        return d;
    }

    // A storage buffer holding `values`, as a caller's resident inputs.
    std::unique_ptr<Buffer> device_values(const std::vector<float>& values) {
        auto b = std::make_unique<Buffer>(*context_, 4 * values.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        b->upload(values.data(), 4 * values.size(), 0);
        return b;
    }

    static std::vector<float> read(const Buffer* b, std::size_t n) {
        std::vector<float> v(n);
        b->download(v.data(), 4 * n, 0);
        return v;
    }

    // Host-mode sides with the scene's temperatures and emissivities set to these.
    EnergyBalanceSides host_with(const std::vector<float>& temperatures, const std::vector<float>& emissivities) {
        scene_->set_primitive_temperatures(temperatures);
        scene_->set_primitive_emissivities(emissivities);
        return scene_->dispatch_energy_balance(longwave(), nullptr);
    }

    std::unique_ptr<VulkanSceneManager> scene_;
};

// Same streams, same inputs: the device results equal the host ones to
// float rounding (the summation order is the shader's in both modes).
void expect_same(const std::vector<float>& device, const std::vector<float>& host, const char* what) {
    ASSERT_EQ(device.size(), host.size()) << what;
    for (std::size_t i = 0; i < host.size(); ++i) EXPECT_FLOAT_EQ(device[i], host[i]) << what << " " << i;
}

}  // namespace

TEST_F(VulkanEnergyBalance, ResidentModeEqualsHostModeOnTheSameTemperatures) {
    VulkanSceneManager& s = *scene_;
    const std::vector<float> warm = {310.0f, 290.0f}, warm_e = {0.95f, 0.9f};
    const std::vector<float> cold = {260.0f, 275.0f}, cold_e = {0.8f, 0.97f};
    const EnergyBalanceSides host_warm = host_with(warm, warm_e);
    const EnergyBalanceSides host_cold = host_with(cold, cold_e);
    // Physics first: the floor's top sees the leaf below a sky of 10, so its
    // irradiance lies between the sky's and the leaf's emission.
    const float leaf_exitance = 0.97f * kSigma * std::pow(275.0f, 4.0f);
    ASSERT_EQ(host_cold.top.size(), 2u);
    EXPECT_GT(host_cold.top[0], 10.0f * static_cast<float>(M_PI));
    EXPECT_LT(host_cold.top[0], leaf_exitance);
    EXPECT_NE(host_warm.bottom[1], host_cold.bottom[1]);  // the leaf's underside sees the floor

    // The scene keeps the cold values; the caller's device buffers hold the warm ones.
    const std::unique_ptr<Buffer> t = device_values(warm), e = device_values(warm_e);
    ResidentEnergyBalanceOutputs out;
    std::vector<float> sunlit = {7.0f};
    EnergyBalanceDispatch d = longwave();
    d.resident_outputs = &out;
    d.resident_temperatures = t.get();
    d.resident_emissivities = e.get();
    const EnergyBalanceSides none = s.dispatch_energy_balance(d, &sunlit);
    EXPECT_TRUE(none.top.empty());
    EXPECT_TRUE(none.bottom.empty());
    EXPECT_EQ(sunlit, std::vector<float>{7.0f});  // nothing is downloaded in resident mode
    EXPECT_EQ(out.temperatures, t.get());
    EXPECT_EQ(out.emissivities, e.get());
    ASSERT_NE(out.top, nullptr);
    ASSERT_NE(out.bottom, nullptr);
    expect_same(read(out.top, 2), host_warm.top, "top, caller's buffers");
    expect_same(read(out.bottom, 2), host_warm.bottom, "bottom, caller's buffers");
    // The scene's own values were not uploaded over the caller's.
    EXPECT_EQ(read(t.get(), 2), warm);

    // Resident results with the scene's values: the slots the dispatch bound.
    ResidentEnergyBalanceOutputs own;
    EnergyBalanceDispatch scene_values = longwave();
    scene_values.resident_outputs = &own;
    s.dispatch_energy_balance(scene_values, nullptr);
    ASSERT_NE(own.temperatures, nullptr);
    EXPECT_NE(own.temperatures, t.get());
    EXPECT_EQ(read(own.temperatures, 2), cold);
    EXPECT_EQ(read(own.emissivities, 2), cold_e);
    expect_same(read(own.top, 2), host_cold.top, "top, scene values");
    expect_same(read(own.bottom, 2), host_cold.bottom, "bottom, scene values");

    // Values written in place into the bound slots, no upload of the
    // scene's: the dispatch sees what the caller wrote.
    own.temperatures->upload(warm.data(), 8, 0);
    own.emissivities->upload(warm_e.data(), 8, 0);
    ResidentEnergyBalanceOutputs in_place;
    EnergyBalanceDispatch kept = longwave();
    kept.resident_outputs = &in_place;
    kept.upload_scene_state = false;
    s.dispatch_energy_balance(kept, nullptr);
    EXPECT_EQ(in_place.temperatures, own.temperatures);
    EXPECT_EQ(in_place.top, own.top);  // same sizes: the same slots, nothing made again
    EXPECT_EQ(in_place.bottom, own.bottom);
    expect_same(read(in_place.top, 2), host_warm.top, "top, written in place");

    // A host dispatch after the resident ones binds the scene's values again.
    const EnergyBalanceSides again = s.dispatch_energy_balance(longwave(), nullptr);
    expect_same(again.top, host_cold.top, "host after resident");
    expect_same(again.bottom, host_cold.bottom, "host after resident");
}

TEST_F(VulkanEnergyBalance, OneSidedResidentRunEqualsHostMode) {
    VulkanSceneManager& s = *scene_;
    s.set_primitive_temperatures({300.0f, 280.0f});
    EnergyBalanceDispatch one = longwave();
    one.two_sided = false;
    const EnergyBalanceSides host = s.dispatch_energy_balance(one, nullptr);
    ASSERT_EQ(host.top.size(), 2u);
    EXPECT_TRUE(host.bottom.empty());

    const std::unique_ptr<Buffer> t = device_values({300.0f, 280.0f}), e = device_values({0.97f, 0.97f});
    ResidentEnergyBalanceOutputs out;
    one.resident_outputs = &out;
    one.resident_temperatures = t.get();
    one.resident_emissivities = e.get();
    s.dispatch_energy_balance(one, nullptr);
    expect_same(read(out.top, 2), host.top, "one-sided top");
}

TEST_F(VulkanEnergyBalance, RefusedDispatchesNameTheirFaultBeforeAnyBufferExists) {
    VulkanSceneManager& s = *scene_;
    const std::unique_ptr<Buffer> t = device_values({300.0f, 300.0f}), e = device_values({0.97f, 0.97f});
    const std::unique_ptr<Buffer> short_t = device_values({300.0f}), short_e = device_values({0.97f});
    Buffer empty;
    ResidentEnergyBalanceOutputs outputs;
    enum Kind { runtime, invalid };
    struct Case {
        const char* name;
        std::function<void(EnergyBalanceDispatch&)> change;
        Kind kind;
        std::string message;
    };
    const auto resident = [&](EnergyBalanceDispatch& d) { d.resident_outputs = &outputs; };
    const std::vector<Case> cases = {
        {"band type", [](EnergyBalanceDispatch& d) { d.band_type = 2; }, invalid,
         "Vulkan energy balance band_type must be 0 or 1"},
        {"samples", [](EnergyBalanceDispatch& d) { d.n_samples = 0; }, invalid,
         "Vulkan energy balance n_samples must be positive"},
        {"depth", [](EnergyBalanceDispatch& d) { d.max_depth = 0; }, invalid,
         "Vulkan energy balance max_depth must be positive"},
        {"no bands", [](EnergyBalanceDispatch& d) { d.n_bands = 0; d.sun.clear(); d.sky.clear(); }, invalid,
         "Vulkan fused energy balance supports 1 to 32 bands"},
        {"33 bands", [](EnergyBalanceDispatch& d) { d.n_bands = 33; d.sun.assign(33, 0.0f); d.sky.assign(33, 1.0f); },
         invalid, "Vulkan fused energy balance supports 1 to 32 bands"},
        {"longwave partition",
         [](EnergyBalanceDispatch& d) { d.variant = EnergyBalanceVariant::partition; }, invalid,
         "Vulkan absorption partition capture requires host-returned shortwave RadiationField transport"},
        {"resident partition",
         [&](EnergyBalanceDispatch& d) {
             d.variant = EnergyBalanceVariant::partition;
             d.band_type = 0;
             resident(d);
         },
         invalid, "Vulkan absorption partition capture requires host-returned shortwave RadiationField transport"},
        {"sky length", [](EnergyBalanceDispatch& d) { d.sky = {1.0f, 2.0f}; }, invalid,
         "Vulkan energy balance sun and sky arrays must match n_bands"},
        {"directional sky", [](EnergyBalanceDispatch& d) { d.sky_directional_table.assign(511, 0.0f); }, invalid,
         "Vulkan directional sky must have n_bands * 16 * 32 values"},
        {"albedos", [](EnergyBalanceDispatch& d) { d.albedos = {0.1f, 0.2f, 0.3f}; }, invalid,
         "Vulkan energy balance albedos must have bands * n_primitives values"},
        {"sun direction",
         [](EnergyBalanceDispatch& d) { d.sun_direction[0] = d.sun_direction[1] = d.sun_direction[2] = 0.0f; },
         invalid, "Vulkan energy balance sun direction must be non-zero"},
        {"temperatures alone",
         [&](EnergyBalanceDispatch& d) {
             resident(d);
             d.resident_temperatures = t.get();
         },
         invalid, "Vulkan resident primitive temperature and emissivity buffers are given together or not at all"},
        {"emissivities alone", [&](EnergyBalanceDispatch& d) { d.resident_emissivities = e.get(); }, invalid,
         "Vulkan resident primitive temperature and emissivity buffers are given together or not at all"},
        {"short temperatures",
         [&](EnergyBalanceDispatch& d) {
             resident(d);
             d.resident_temperatures = short_t.get();
             d.resident_emissivities = e.get();
         },
         invalid, "Vulkan resident primitive temperature buffer is too small"},
        {"unmade temperatures",
         [&](EnergyBalanceDispatch& d) {
             d.resident_temperatures = &empty;
             d.resident_emissivities = e.get();
         },
         invalid, "Vulkan resident primitive temperature buffer is too small"},
        {"short emissivities",
         [&](EnergyBalanceDispatch& d) {
             resident(d);
             d.resident_temperatures = t.get();
             d.resident_emissivities = short_e.get();
         },
         invalid, "Vulkan resident primitive emissivity buffer is too small"},
    };
    std::vector<float> sunlit = {7.0f};
    for (const Case& c : cases) {
        EnergyBalanceDispatch d = longwave();
        c.change(d);
        const auto call = [&] { s.dispatch_energy_balance(d, &sunlit); };
        const std::string got =
            c.kind == invalid ? message_of<std::invalid_argument>(call) : message_of<std::runtime_error>(call);
        EXPECT_EQ(got, c.message) << c.name;
    }
    // Nothing was made or written: no buffer set, not the caller's record, not its sunlit vector.
    EXPECT_EQ(s.energy_balance_buffers(), nullptr);
    EXPECT_EQ(outputs.top, nullptr);
    EXPECT_EQ(outputs.temperatures, nullptr);
    EXPECT_EQ(sunlit, std::vector<float>{7.0f});

    // Before any of these, the scene must be built.
    std::unique_ptr<VulkanSceneManager> unbuilt = make_scene(false);
    EnergyBalanceDispatch d = longwave();
    d.resident_outputs = &outputs;
    EXPECT_EQ(message_of<std::runtime_error>([&] { unbuilt->dispatch_energy_balance(d, nullptr); }),
              "Vulkan: build the scene before energy-balance transport");

    // A radiation block reads its bands' rows of a scene that holds spectral
    // data: one band from offset 1 of a one-band scene is refused.
    s.set_num_bands(1);
    s.upload_spectral_params({0.5f});
    EnergyBalanceDispatch block = longwave();
    block.variant = EnergyBalanceVariant::radiation;
    block.band_type = 0;
    block.band_offset = 1;
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.dispatch_energy_balance(block, nullptr); }),
              "Vulkan energy balance wavelengths do not cover the process bands");
    EXPECT_EQ(s.energy_balance_buffers(), nullptr);

    // Host mode still runs: the whole sky above the floor's unseen corners
    // and thermal emission of a scene at 0 K (no temperatures set) nowhere.
    const EnergyBalanceSides sides = s.dispatch_energy_balance(longwave(), nullptr);
    ASSERT_EQ(sides.top.size(), 2u);
    EXPECT_NEAR(sides.top[1], 10.0f * static_cast<float>(M_PI), 1e-3f);  // the leaf's top sees only sky
}
