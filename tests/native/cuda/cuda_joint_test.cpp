// The CUDA joint solve's rules that Python cannot reach: the next joint
// generation (missing values, the one-shot injected failure, the all-ones
// generation) and the 32-bit check of a domain's longwave pass before any
// launch.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/platform/emulation.h"
#include "backends/optix/processes/joint_thermo_physiology.h"
#include "backends/optix/scene/joint_state.h"

namespace {

using namespace vorn::optix;

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr std::uint64_t kIndexLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

template <class E, class F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

struct CudaJoint : ::testing::Test {
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override { platform::reset_emulated_platform(); }
};

TEST_F(CudaJoint, TheNextGenerationNeedsValuesFiresItsArmOnceAndNeverWraps) {
    JointSceneState state;
    DeviceBuffer none;
    EXPECT_EQ(refusal<std::invalid_argument>([&] { next_joint_generation(state, none); }),
              "OptiX joint thermo-physiology values are missing");
    DeviceBuffer values = DeviceBuffer::allocate(4, "joint values");
    state.joint_generation = 6;
    state.armed_generation_failure = true;
    EXPECT_EQ(refusal<std::overflow_error>([&] { next_joint_generation(state, values); }),
              "Injected OptiX joint generation allocation failure. No fallback was performed.");
    EXPECT_FALSE(state.armed_generation_failure);
    // Reading the next generation changes nothing: the commit installs it.
    EXPECT_EQ(next_joint_generation(state, values), 7u);
    EXPECT_EQ(state.joint_generation, 6u);
    state.joint_generation = kAllOnes - 1;
    EXPECT_EQ(next_joint_generation(state, values), kAllOnes);
    state.joint_generation = kAllOnes;
    EXPECT_EQ(refusal<std::overflow_error>([&] { next_joint_generation(state, values); }),
              "OptiX joint thermo-physiology generation exhausted. No fallback was performed.");
}

TEST_F(CudaJoint, ADomainPassBeyondTheDevicesIndicesIsRefused) {
    // Owner offsets alone size the pass: no samples need to exist.
    EXPECT_NO_THROW(check_joint_device_counts({0, kIndexLimit}, {0}));
    EXPECT_NO_THROW(check_joint_device_counts({0}, {}));
    EXPECT_EQ(refusal<std::invalid_argument>([] { check_joint_device_counts({0, kIndexLimit + 1}, {-1}); }),
              "joint Turbid sample exceeds native device indexing");
    EXPECT_EQ(refusal<std::invalid_argument>(
                  [] { check_joint_device_counts({0, kIndexLimit / 2, kIndexLimit + 7}, {0, 0}); }),
              "joint Turbid sample exceeds native device indexing");
    // Owners without a medium add no active entries.
    EXPECT_NO_THROW(check_joint_device_counts({0, 5, kIndexLimit}, {-1, 0}));
}

}  // namespace
