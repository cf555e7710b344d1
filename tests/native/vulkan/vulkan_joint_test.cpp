// The joint solve's element program, joint_thermo_physiology.spv, against
// the host's run of the shared element text on the same inputs: a step
// (phase 1) gives each face the host's values and folds the host's maxima
// into the 16-byte status, a NaN residual winning; an evaluation (phase 2)
// keeps the temperatures; the source phase (phase 0) writes each primitive
// from the element the host loop leaves, and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/joint_thermo_physiology.h"
#include "backends/vulkan/scene_manager.h"
#include "core/processes/joint_element.h"
#include "tests/native/vulkan/device_fixture.h"

using namespace vorn;
using namespace vorn::vulkan;

namespace {

// Runs the joint element shader on four hand-built elements and compares its buffers with what the
// host physics functions give for the same numbers. The fixture puts each input in a host-visible
// buffer under its binding number, and results are read back through the same numbers. The three
// dispatches depend on their order: phase 1 solves the value rows at binding 16 in place, phase 2
// evaluates those solved rows, and phase 0 derives the primitive temperatures from them.
constexpr VkMemoryPropertyFlags kHost = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// Value rows the checks read.
constexpr std::size_t kRowTemperature = 0, kRowAbsorbedLongwave = 3, kRowLatentHeat = 6, kRowSunlitFraction = 7,
                      kRowTemperatureSunlit = 8, kRowTemperatureShaded = 9, kRowAnSunlit = 10, kRowFormulation = 25;

// Within float rounding of the host: the device's exp and pow are its own.
void expect_close(float got, float want, const std::string& what) {
    // The tolerance is relative with a floor: a wanted 300 allows 0.003, a wanted 0.2 allows
    // 0.00001. A NaN on either side fails, so callers leave out the NaN element.
    EXPECT_NEAR(got, want, 1e-5f * std::max(1.0f, std::fabs(want))) << what;
}

class VulkanJointElements : public vorn::test::VulkanDeviceTest {
protected:
    void SetUp() override {
        VulkanDeviceTest::SetUp();
        if (!opened()) return;
        scene_ = std::make_unique<VulkanSceneManager>(*context_, shader);
        dummy_ = buffer(std::vector<float>(2, 0.0f));
        // Every binding starts on the dummy buffer, so slots the test does not fill, such as 6 and
        // 7, still carry a valid handle.
        bound.fill(dummy_->handle());
    }

    template <typename T>
    std::unique_ptr<Buffer> buffer(const std::vector<T>& values) {
        // The size is counted in four-byte words with a floor of one, because Vulkan does not
        // allow a buffer of size zero. An empty vector gets four bytes and no upload.
        auto b = std::make_unique<Buffer>(*context_, 4 * std::max<std::size_t>(values.size() * sizeof(T) / 4, 1),
                                          VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHost);
        if (!values.empty()) b->upload(values.data(), values.size() * sizeof(T));
        return b;
    }
    template <typename T>
    void bind(std::uint32_t binding, const std::vector<T>& values) {
        // Binding a number again makes a new buffer and leaves the old one in held_, so a rebind
        // starts from fresh contents and no handle is reused while the fixture lives.
        held_.push_back(buffer(values));
        bound[binding] = held_.back()->handle();
    }
    template <typename T>
    std::vector<T> read(std::uint32_t binding, std::size_t n) const {
        // Finds the buffer by the handle now in the slot, so after a rebind the newest one is
        // read. A slot still on the dummy matches nothing and gives an empty vector, which the
        // caller must not index; n must fit what was bound.
        for (const auto& b : held_) {
            if (b->handle() != bound[binding]) continue;
            std::vector<T> v(n);
            b->download(v.data(), n * sizeof(T), 0);
            return v;
        }
        return {};
    }

    std::unique_ptr<VulkanSceneManager> scene_;
    std::unique_ptr<Buffer> dummy_;
    std::vector<std::unique_ptr<Buffer>> held_;
    // Raw handles indexed by binding number; the buffers are owned by held_ and dummy_.
    std::array<VkBuffer, kJointShaderBindings> bound{};
};

TEST_F(VulkanJointElements, TheElementProgramTakesTheHostStepsAndANaNReachesTheStatus) {
    // Four mesh elements on four primitives: a leaf, a photosynthesising
    // leaf, a held surface and a leaf whose sunlit shortwave is NaN.
    const std::size_t n = 4;
    std::vector<JointElementParameters> p(n);
    std::vector<std::int32_t> records, formulation(n, 1), instances(n, -1), writers = {0, 1, 2, 3};
    for (std::size_t i = 0; i < n; ++i) {
        const bool farquhar = i == 1;
        p[i] = JointElementParameters{0.96f, 2.0f, 20.0f, 0.02f, 0.0f, 0.0f, 0.05f, 1.0f, 0.0f,
                                      60.0f, 120.0f, 1.0f, 9.0f, 0.01f, 0.01f, 1, farquhar};
        // Four integers per element: the second is 3 for the photosynthesising leaf and 1 for the
        // others, the third is the element's index, and the fourth is 0 only for the held surface.
        records.insert(records.end(), {0, farquhar ? 3 : 1, static_cast<std::int32_t>(i), i == 2 ? 0 : 1});
    }
    std::vector<float> sw_sunlit(n, 400.0f), sw_shaded(n, 100.0f), apar_sunlit(n, 1200.0f), apar_shaded(n, 300.0f);
    sw_sunlit[3] = std::nanf("");
    const std::vector<float> top = {350.0f, 360.0f, 370.0f, 380.0f}, bottom = {420.0f, 410.0f, 400.0f, 390.0f};
    // Rows lie one after another, n values each: row r of element i is at r * n + i, so the sunlit
    // temperature (row 8) of element 2 is at 34.
    std::vector<float> rows(kJointValueRows * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        rows[kRowTemperature * n + i] = 300.0f;
        rows[kRowSunlitFraction * n + i] = 0.6f;
        // Each element starts from its own temperature, 303 to 306, so results landing on the
        // wrong element show up.
        rows[kRowTemperatureSunlit * n + i] = 303.0f + static_cast<float>(i);
        rows[kRowTemperatureShaded * n + i] = 297.0f;
    }
    const JointMicroclimate air{298.0f, 400.0f, 0.6f, 1500.0f, 101325.0f, 209.0f, 1.0f, 0.5f};
    // The shader takes one buffer per parameter, so this pulls a single member out of the array of
    // structs.
    const auto field = [&](float JointElementParameters::*f) {
        std::vector<float> v;
        for (const JointElementParameters& e : p) v.push_back(e.*f);
        return v;
    };
    bind(0, records);
    const std::pair<std::uint32_t, float JointElementParameters::*> fields[] = {
        {1, &JointElementParameters::emissivity},         {2, &JointElementParameters::sidedness},
        {3, &JointElementParameters::sensible_derivative}, {4, &JointElementParameters::latent_coefficient},
        {5, &JointElementParameters::ground_heat},        {8, &JointElementParameters::leaf_width},
        {9, &JointElementParameters::stomata_sides},      {10, &JointElementParameters::vcmax25},
        {11, &JointElementParameters::jmax25},            {12, &JointElementParameters::rd25},
        {13, &JointElementParameters::ball_berry_slope},  {14, &JointElementParameters::ball_berry_intercept},
        {15, &JointElementParameters::quantum_yield},     {43, &JointElementParameters::ground_heat_fraction},
        {44, &JointElementParameters::aerodynamic_resistance}};
    for (const auto& [binding, f] : fields) bind(binding, field(f));
    bind(16, rows);
    bind(17, top);
    bind(18, bottom);
    bind(24, std::vector<float>(n, 1.0f));
    bind(25, instances);
    bind(26, std::vector<float>(n, 1.0f));  // primitive temperatures, rewritten by phase 0
    bind(27, std::vector<float>(n, 0.5f));
    // The maxima start at zero, whose float and integer bits are the same, and the converged flag
    // in the fourth word starts at 1.
    bind(33, std::vector<std::uint32_t>{0u, 0u, 0u, 1u});
    bind(34, sw_sunlit);
    bind(35, sw_shaded);
    bind(36, apar_sunlit);
    bind(37, apar_shaded);
    bind(42, formulation);
    bind(45, writers);
    JointThermoPhysiologyPush push{};
    push.phase = 1;
    push.elements = static_cast<std::uint32_t>(n);
    push.primitives = static_cast<std::int32_t>(n);
    push.face_iterations = 20;
    push.air_temperature = air.air_temperature;
    push.co2 = air.co2;
    push.relative_humidity = air.relative_humidity;
    push.vapor_pressure = air.vapor_pressure;
    push.pressure = air.pressure;
    push.wind_speed = air.wind_speed;
    push.damping = air.damping;
    push.oxygen = air.oxygen;
    dispatch_joint_phase(*scene_, bound, push, n);
    // These copies must be taken before the next dispatch, which works on the same value buffer;
    // solved is the reference for the phase 2 checks.
    const std::vector<float> solved = read<float>(16, rows.size());
    const std::vector<std::uint32_t> status = read<std::uint32_t>(33, 4);

    float largest_change = 0.0f, largest_residual = 0.0f;
    bool converged = true;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string at = "element " + std::to_string(i);
        // 0.96 and 2.0 repeat the first two parameters given to every element above, and must
        // change with them.
        const float lw = physics::joint_surface_absorbed_longwave(0.96f, 2.0f, top[i], bottom[i]);
        expect_close(solved[kRowAbsorbedLongwave * n + i], lw, at);
        EXPECT_EQ(solved[kRowFormulation * n + i], i == 1 ? 1.0f : 255.0f) << at;
        // Skipping here also keeps the held element out of the host's maxima and its converged
        // flag, as the status comparison expects.
        if (i == 2) {  // held: nothing of it moves
            EXPECT_EQ(solved[kRowTemperatureSunlit * n + i], rows[kRowTemperatureSunlit * n + i]);
            EXPECT_EQ(solved[kRowLatentHeat * n + i], 0.0f);
            continue;
        }
        const JointFaceSolution sunlit = physics::joint_solve_face(
            p[i], air, rows[kRowTemperatureSunlit * n + i], sw_sunlit[i], apar_sunlit[i], lw, 0.0f, 0.0f, true);
        const JointFaceSolution shaded = physics::joint_solve_face(
            p[i], air, rows[kRowTemperatureShaded * n + i], sw_shaded[i], apar_shaded[i], lw, 0.0f, 0.0f, true);
        const JointElementResiduals r = physics::joint_element_residuals(sunlit, shaded);
        largest_change = physics::joint_nan_max(r.temperature_change, largest_change);
        largest_residual = physics::joint_nan_max(r.energy_residual, largest_residual);
        converged = converged && r.converged;
        // The skip comes after the folds on purpose: the NaN has already entered largest_residual,
        // and only the value comparisons, which a NaN would fail, are left out.
        if (i == 3) continue;  // its sunlit face is NaN
        const JointElementValues blend = physics::joint_element_values(0.6f, sunlit, shaded);
        expect_close(solved[kRowTemperatureSunlit * n + i], sunlit.temperature, at);
        expect_close(solved[kRowTemperatureShaded * n + i], shaded.temperature, at);
        expect_close(solved[kRowAnSunlit * n + i], sunlit.an, at);
        expect_close(solved[kRowTemperature * n + i], blend.temperature, at);
        expect_close(solved[kRowLatentHeat * n + i], blend.latent_heat, at);
    }
    EXPECT_GT(solved[1 * n + 1], 0.0f);  // the Farquhar leaf photosynthesises
    // Rules out a zero or NaN maximum, so the comparison below cannot pass merely because nothing
    // moved on either side.
    ASSERT_GT(largest_change, 0.0f);
    float change = 0.0f, residual = 0.0f;
    // The status words are read as integers but the first two hold float bits, so they are copied
    // bit for bit, not converted.
    std::memcpy(&change, &status[0], 4);
    std::memcpy(&residual, &status[1], 4);
    expect_close(change, largest_change, "max temperature change");
    EXPECT_EQ(status[3], converged ? 1u : 0u);
    // A NaN residual must never pass a tolerance: it wins every maximum it enters.
    ASSERT_TRUE(std::isnan(largest_residual));
    EXPECT_TRUE(std::isnan(residual));

    // Phase 2 evaluates in place: no temperature moves.
    bind(33, std::vector<std::uint32_t>{0u, 0u, 0u, 1u});
    // The other push values stay as they were, and binding 16 still holds the rows phase 1 solved.
    // Only the status was bound afresh, so the old maxima cannot leak into this check.
    push.phase = 2;
    dispatch_joint_phase(*scene_, bound, push, n);
    const std::vector<float> evaluated = read<float>(16, rows.size());
    // Element 3 is left out because a NaN never equals itself.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(evaluated[kRowTemperatureSunlit * n + i], solved[kRowTemperatureSunlit * n + i]) << i;
        EXPECT_EQ(evaluated[kRowTemperatureShaded * n + i], solved[kRowTemperatureShaded * n + i]) << i;
    }
    EXPECT_EQ(read<std::uint32_t>(33, 4)[0], 0u);  // no temperature change

    // Phase 0: element i publishes primitive i (its writer) at its
    // effective temperature and emissivity; a primitive whose writer is
    // another element keeps what it held.
    bind(45, std::vector<std::int32_t>{0, 1, 2, -1});
    // Both outputs are refilled with known values, so primitive 3, whose writer is now -1, must
    // still show 1.0 and 0.5 after the dispatch.
    bind(26, std::vector<float>(n, 1.0f));
    bind(27, std::vector<float>(n, 0.5f));
    push.phase = 0;
    dispatch_joint_phase(*scene_, bound, push, n);
    const std::vector<float> temperatures = read<float>(26, n), emissivities = read<float>(27, n);
    for (std::size_t i = 0; i < 3; ++i) {
        // The expected value blends the phase 2 face temperatures with the sunlit fraction of 0.6
        // set in the rows, since phase 0 reads the rows as phase 2 left them.
        expect_close(temperatures[i],
                     physics::joint_effective_temperature(0.6f, evaluated[kRowTemperatureSunlit * n + i],
                                                          evaluated[kRowTemperatureShaded * n + i]),
                     "source " + std::to_string(i));
        // Compared exactly, unlike the temperature: the emissivity must arrive as the same float
        // that was bound.
        EXPECT_EQ(emissivities[i], 0.96f) << i;
    }
    EXPECT_EQ(temperatures[3], 1.0f);
    EXPECT_EQ(emissivities[3], 0.5f);
}

}  // namespace
