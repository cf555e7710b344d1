// The CUDA joint solve's rules that Python cannot reach: the next joint
// generation (missing values, the one-shot injected failure, the all-ones
// generation), the 32-bit check of a domain's longwave pass before any
// launch, and the element kernel against the shared element text on inputs
// a request never carries (a NaN that must reach the status).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/kernels/joint_thermo_physiology.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/processes/joint_thermo_physiology.h"
#include "backends/optix/scene/joint_state.h"

namespace {

using namespace vorn;
using namespace vorn::optix;

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
// The limit is 2147483647, the largest signed 32-bit index; it is widened to 64 bits so that the
// tests can add to it without overflow.
constexpr std::uint64_t kIndexLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Returns the message of the expected exception, so one comparison checks both its type and its
// text. An exception of another type passes through and fails the test, and a call that throws
// nothing gives a text that matches none of the expected messages.
template <class E, class F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// The emulated platform is shared by the whole process, so it is reset on both sides of a test:
// nothing left by an earlier test gets in, and nothing armed here gets out.
struct CudaJoint : ::testing::Test {
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override { platform::reset_emulated_platform(); }
};

TEST_F(CudaJoint, TheNextGenerationNeedsValuesFiresItsArmOnceAndNeverWraps) {
    JointSceneState state;
    // A buffer that was never allocated stands for the missing values.
    DeviceBuffer none;
    EXPECT_EQ(refusal<std::invalid_argument>([&] { next_joint_generation(state, none); }),
              "OptiX joint thermo-physiology values are missing");
    DeviceBuffer values = DeviceBuffer::allocate(4, "joint values");
    state.joint_generation = 6;
    // The armed flag must turn one call into a failure and be cleared by it. The call after the
    // check uses the same state and gets 6 + 1 = 7.
    state.armed_generation_failure = true;
    EXPECT_EQ(refusal<std::overflow_error>([&] { next_joint_generation(state, values); }),
              "Injected OptiX joint generation allocation failure. No fallback was performed.");
    EXPECT_FALSE(state.armed_generation_failure);
    // Reading the next generation changes nothing: the commit installs it.
    EXPECT_EQ(next_joint_generation(state, values), 7u);
    EXPECT_EQ(state.joint_generation, 6u);
    // The all-ones value may still be handed out as a generation. Only the step beyond it, which
    // would wrap to 0 and look like a new start, is refused.
    state.joint_generation = kAllOnes - 1;
    EXPECT_EQ(next_joint_generation(state, values), kAllOnes);
    state.joint_generation = kAllOnes;
    EXPECT_EQ(refusal<std::overflow_error>([&] { next_joint_generation(state, values); }),
              "OptiX joint thermo-physiology generation exhausted. No fallback was performed.");
}

// Neighbouring offsets bound the samples of one owner, and the second list gives each owner's
// medium, with -1 for none. The total is tested at the limit and just beyond it, with offsets
// alone, so no large arrays are needed.
TEST_F(CudaJoint, ADomainPassBeyondTheDevicesIndicesIsRefused) {
    // Owner offsets alone size the pass: no samples need to exist.
    EXPECT_NO_THROW(check_joint_device_counts({0, kIndexLimit}, {0}));
    EXPECT_NO_THROW(check_joint_device_counts({0}, {}));
    // One sample too many is refused even though the only owner has no medium: the sample count
    // has a limit of its own.
    EXPECT_EQ(refusal<std::invalid_argument>([] { check_joint_device_counts({0, kIndexLimit + 1}, {-1}); }),
              "joint Turbid sample exceeds native device indexing");
    // The first owner stays well below the limit, so it is the final offset, the total of the
    // pass, that causes the refusal.
    EXPECT_EQ(refusal<std::invalid_argument>(
                  [] { check_joint_device_counts({0, kIndexLimit / 2, kIndexLimit + 7}, {0, 0}); }),
              "joint Turbid sample exceeds native device indexing");
    // Owners without a medium add no active entries.
    EXPECT_NO_THROW(check_joint_device_counts({0, 5, kIndexLimit}, {-1, 0}));
}

// The status keeps its floats as 32-bit words. Copying the bytes gives back the same float, NaN
// included, where a numeric conversion would not.
float word_float(std::uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

template <class T>
DeviceBuffer upload(const std::vector<T>& host) {
    return DeviceBuffer::upload(host, "test upload", "test upload");
}

// The kernel solves all four elements on the device, then the host repeats the work with the
// shared physics functions and folds the residuals itself. Results are compared exactly, so the
// two sides must take the same steps in the same order.
TEST_F(CudaJoint, TheSolveKernelTakesTheSharedStepsAndANaNReachesTheStatus) {
    // Four mesh elements on four primitives: a leaf, a photosynthesising
    // leaf, a held surface and a leaf whose shortwave is NaN.
    const std::size_t n = 4;
    std::vector<JointElement> elements(n);
    std::vector<JointElementParameters> parameters(n);
    std::vector<JointFaceInputsDevice> faces(n);
    for (std::size_t i = 0; i < n; ++i) {
        elements[i].stable_id = 10 + i;
        elements[i].representation_code = 0;
        elements[i].mode_code = i == 1 ? kJointModeFarquhar : 1;
        elements[i].local_index = static_cast<std::uint32_t>(i);
        elements[i].dynamic = i == 2 ? 0 : 1;
        parameters[i] = JointElementParameters{0.96f, 2.0f, 20.0f, 0.02f, 0.0f, 0.0f, 0.05f, 1.0f, 0.0f,
                                               60.0f, 120.0f, 1.0f, 9.0f, 0.01f, 0.01f, 1, i == 1};
        faces[i] = {400.0f, 100.0f, 1200.0f, 300.0f};
    }
    // Only the sunlit face gets the NaN. The shaded face of element 3 stays ordinary, so the NaN
    // must survive being combined with sound numbers.
    faces[3].shortwave_sunlit = std::nanf("");
    const std::vector<float> top = {350.0f, 360.0f, 370.0f, 380.0f}, bottom = {420.0f, 410.0f, 400.0f, 390.0f};
    // The values are stored row by row: row r of element i is at r * n + i, so with four elements
    // row 2 of element 3 is at index 11.
    std::vector<float> rows(kJointValueRows * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        rows[kJointRowTemperature * n + i] = 300.0f;
        rows[kJointRowSunlitFraction * n + i] = 0.6f;
        // Each element starts from its own sunlit temperature, 303 to 306, so a value read from a
        // neighbour's column would show.
        rows[kJointRowTemperatureSunlit * n + i] = 303.0f + static_cast<float>(i);
        rows[kJointRowTemperatureShaded * n + i] = 297.0f;
    }
    // Primitive i is written by element i, so the traced fluxes of index i can be used directly
    // for element i in the host's fold.
    const std::vector<std::int32_t> instances(n, -1), writers = {0, 1, 2, 3};
    const std::vector<float> areas(n, 1.0f);
    // These buffers own the device memory, while the view below holds bare pointers into it. They
    // must therefore stay alive until the results have been copied back.
    DeviceBuffer d_elements = upload(elements), d_parameters = upload(parameters), d_faces = upload(faces),
                 d_instances = upload(instances), d_writers = upload(writers), d_areas = upload(areas),
                 d_values = upload(rows), d_top = upload(top), d_bottom = upload(bottom),
                 d_radiance = upload(std::vector<float>(1, 0.0f)),
                 d_status = DeviceBuffer::allocate(sizeof(JointStatusDevice), "test status");
    JointDeviceView view;
    view.elements = static_cast<const JointElement*>(d_elements.get());
    view.parameters = static_cast<const JointElementParameters*>(d_parameters.get());
    view.faces = static_cast<const JointFaceInputsDevice*>(d_faces.get());
    view.transport_instance_ids = static_cast<const std::int32_t*>(d_instances.get());
    view.primitive_areas = static_cast<const float*>(d_areas.get());
    view.primitive_writers = static_cast<const std::int32_t*>(d_writers.get());
    view.values = static_cast<float*>(d_values.get());
    view.instance_radiance = static_cast<float*>(d_radiance.get());
    view.n_elements = view.n_primitives = static_cast<std::uint32_t>(n);
    view.air = {298.0f, 400.0f, 0.6f, 1500.0f, 101325.0f, 209.0f, 1.0f, 0.5f};
    JointTracedLongwave traced;
    traced.primitive_top = static_cast<const float*>(d_top.get());
    traced.primitive_bottom = static_cast<const float*>(d_bottom.get());
    auto* status = static_cast<JointStatusDevice*>(d_status.get());
    launch_joint_solve_elements(view, traced, status, true);
    std::vector<float> solved(rows.size());
    // The kernel writes its results over the starting values on the device. The host's `rows`
    // still holds the state before the solve, which the repeat below needs as its starting point.
    platform::copy_device_to_host(solved.data(), d_values.get(), solved.size() * sizeof(float), "test download");
    JointStatusDevice folded;
    platform::copy_device_to_host(&folded, status, sizeof folded, "test status download");

    // The host's fold of the same faces: the status must hold it.
    float largest_change = 0.0f, largest_residual = 0.0f;
    bool converged = true;
    for (std::size_t i = 0; i < n; ++i) {
        // 0.96 and 2.0 repeat the first two parameters given to every element above; changing them
        // there means changing them here.
        const float lw = physics::joint_surface_absorbed_longwave(0.96f, 2.0f, top[i], bottom[i]);
        EXPECT_EQ(solved[kJointRowAbsorbedLongwave * n + i], lw) << i;
        EXPECT_EQ(solved[kJointRowFormulation * n + i], i == 1 ? 1.0f : 255.0f) << i;
        // A held surface still gets its absorbed longwave, but its temperature must stay as it was
        // and its net radiation zero. It takes no part in the maxima or in convergence.
        if (elements[i].dynamic == 0) {
            EXPECT_EQ(solved[kJointRowTemperatureSunlit * n + i], rows[kJointRowTemperatureSunlit * n + i]);
            EXPECT_EQ(solved[kJointRowNetRadiation * n + i], 0.0f);
            continue;
        }
        const JointFaceSolution sunlit = physics::joint_solve_face(
            parameters[i], view.air, rows[kJointRowTemperatureSunlit * n + i], faces[i].shortwave_sunlit,
            faces[i].apar_sunlit, lw, 0.0f, 0.0f, true);
        const JointFaceSolution shaded = physics::joint_solve_face(
            parameters[i], view.air, rows[kJointRowTemperatureShaded * n + i], faces[i].shortwave_shaded,
            faces[i].apar_shaded, lw, 0.0f, 0.0f, true);
        const JointElementResiduals r = physics::joint_element_residuals(sunlit, shaded);
        // The NaN element is folded like the others: leaving it out here would make the host
        // disagree with the status it is meant to confirm.
        largest_change = physics::joint_nan_max(r.temperature_change, largest_change);
        largest_residual = physics::joint_nan_max(r.energy_residual, largest_residual);
        converged = converged && r.converged;
        // A NaN is unequal even to itself, so the exact comparisons below could not hold for this
        // element. The skip stands after the fold, so its residuals are already counted.
        if (i == 3) continue;  // its sunlit face is NaN
        // 0.6 is the sunlit fraction written into the rows above, by which the two faces are
        // blended into one element value.
        const JointElementValues blend = physics::joint_element_values(0.6f, sunlit, shaded);
        EXPECT_EQ(solved[kJointRowTemperatureSunlit * n + i], sunlit.temperature) << i;
        EXPECT_EQ(solved[kJointRowTemperatureShaded * n + i], shaded.temperature) << i;
        EXPECT_EQ(solved[kJointRowAnSunlit * n + i], sunlit.an) << i;
        EXPECT_EQ(solved[kJointRowTemperature * n + i], blend.temperature) << i;
        EXPECT_EQ(solved[kJointRowLatentHeat * n + i], blend.latent_heat) << i;
    }
    EXPECT_GT(solved[kJointRowAn * n + 1], 0.0f);  // the Farquhar leaf photosynthesises
    // A change of zero on both sides would agree without proving anything. This also requires the
    // temperature change to stay a number, as a NaN is not greater than zero.
    EXPECT_GT(largest_change, 0.0f);
    EXPECT_EQ(word_float(folded.max_temperature_change), largest_change);
    EXPECT_EQ(folded.all_converged, converged ? 1u : 0u);
    // A NaN residual must never pass a tolerance: it wins every maximum it enters.
    ASSERT_TRUE(std::isnan(largest_residual));
    EXPECT_TRUE(std::isnan(word_float(folded.max_energy_residual)));
}

}  // namespace
