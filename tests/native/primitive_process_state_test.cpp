// The shared per-primitive process state under the two backends' policies:
// when bindings appear, which changes raise the revision, how an empty scene's
// temperatures are taken, what instance SIF source fields touch, and the
// refusal of non-finite values.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/cpu/backend_record.h"
#include "backends/optix/backend_record.h"
#include "backends/vulkan/backend_record.h"
#include "core/processes/primitive_process_state.h"
#include "tests/native/test_support.h"

using namespace vorn;

namespace {

using vorn::test::message_of;

// Runs one sequence of calls against PrimitiveProcessState under each backend's real policy and
// compares the outcome with a row of expected values. The first test is a single chain:
// publications, clears, an empty scene and then instance SIF data act on the same state, so a step
// moved or added shifts the revisions and band counts checked after it. The second test loads a
// valid thermal state, makes calls that must be refused, and then checks that the loaded values
// are still there.
struct PolicyCase {
    // Also the prefix of two expected messages below, so it has to match the backend's own
    // spelling exactly.
    const char* name;
    ProcessStatePolicy policy;
    bool bound_at_publication;            // a binding exists right after a publication
    std::uint64_t revision_after_clears;  // after two publications and two clears
    bool empty_temperatures_accepted;
    std::int32_t band_count_after_source_fields;  // source fields of 3 bands after instance spectra of 2
};

// Embree and OptiX expect the same in every column; Vulkan differs from them in each one.
const PolicyCase kCases[] = {
    {"Embree", kEmbreeBackend.process_state, true, 2, false, 2},
    {"Vulkan", kVulkanBackend.process_state, false, 4, true, 3},
    {"OptiX", kOptixBackend.process_state, true, 2, false, 2},
};

// The array lengths are the backend's layout check to judge, not the shared state's.
InstanceSifSourceFields three_band_fields() {
    InstanceSifSourceFields f;
    f.n_sif_bands = 3;
    // One is the smallest value that passes the positive-dimension check, which lets a test spoil
    // a single field at a time.
    f.spatial_cell_stride = f.orientation_theta_bins = f.orientation_phi_bins = 1;
    return f;
}

}  // namespace

TEST(PrimitiveProcessState, PolicyDecidesBindingRevisionAndEmptyScenes) {
    for (const PolicyCase& c : kCases) {
        SCOPED_TRACE(c.name);
        PrimitiveProcessState state(c.policy);
        scene::SceneContent content;
        state.set_primitive_temperatures({280, 281}, 2, content);
        EXPECT_EQ(state.revision(), 1u);
        // A negative index means that slot 0, the temperatures, has no binding yet.
        EXPECT_EQ(state.fields().binding_indices[0] >= 0, c.bound_at_publication);
        EXPECT_EQ(content.closures.property_fields.size(), c.bound_at_publication ? 1u : 0u);
        if (!c.bound_at_publication) {
            // Under the deferred policy the tables are bound on request. The list is still empty
            // here, so the temperatures get index 0.
            EXPECT_EQ(state.bind_prepared_tables(content.closures.property_fields)[0], 0);
        }
        state.set_primitive_sif_spectra_sided({1, 2}, {3, 4}, 1, 2, content);
        EXPECT_TRUE(state.sif_spectra_given_directly());
        state.clear_primitive_temperatures(content);
        state.clear_primitive_sif_spectra(content);
        // The revision stood at 1 after the first publication, so the steps since then add three
        // under the Vulkan policy and one under the other two.
        EXPECT_EQ(state.revision(), c.revision_after_clears);
        EXPECT_FALSE(state.fields().set->slots[0].present || state.fields().set->slots[4].present);

        // A scene without primitives.
        const std::uint64_t before = state.revision();
        // Where an empty scene is accepted it still counts as a change and raises the revision by
        // one; where it is refused the revision must stay put.
        if (c.empty_temperatures_accepted) {
            state.set_primitive_temperatures({}, 0, content);
            EXPECT_EQ(state.revision(), before + 1);
        } else {
            EXPECT_EQ(message_of<std::invalid_argument>([&] { state.set_primitive_temperatures({}, 0, content); }),
                      "StateField quantity and dimensions must be defined");
            EXPECT_EQ(state.revision(), before);
        }
        // One value for two primitives. Unlike the refusal of an empty scene above, this message
        // carries the backend's name.
        EXPECT_EQ(message_of<std::invalid_argument>([&] { state.set_primitive_temperatures({1}, 2, content); }),
                  std::string(c.name) + " primitive temperature count must equal n_primitives()");

        // Two bands for one instance, the starting point for the band count checked after the
        // source fields are set.
        state.set_instance_sif_spectra({1, 1}, 2, 1);
        int layout_checks = 0;
        state.set_instance_sif_source_fields(three_band_fields(), 1,
                                             [&](const InstanceSifSourceFields&, std::uint64_t) { ++layout_checks; });
        // The backend's layout check has to run exactly once per accepted call.
        EXPECT_EQ(layout_checks, 1);
        EXPECT_EQ(state.sif_band_count(), c.band_count_after_source_fields);
        InstanceSifSourceFields no_bins = three_band_fields();
        no_bins.orientation_phi_bins = 0;
        // The layout check passed here does nothing, so the refusal must come from the shared
        // state itself.
        EXPECT_EQ(message_of<std::invalid_argument>([&] {
                      state.set_instance_sif_source_fields(no_bins, 1,
                                                           [&](const InstanceSifSourceFields&, std::uint64_t) {});
                  }),
                  std::string(c.name) + " instance SIF source fields: dimensions must be positive");
    }
}

TEST(PrimitiveProcessState, NonFiniteValuesAreRefusedAndNothingChanges) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const PolicyCase& c : kCases) {
        SCOPED_TRACE(c.name);
        PrimitiveProcessState state(c.policy);
        // The baseline that the checks after the loop compare against.
        state.set_instance_turbid_thermal_state({300, 301}, {290, 291}, {0.5f, 0.5f}, {0.97f, 0.97f}, 2);
        const struct {
            // The lambdas capture state, nan and inf by reference, which a plain function pointer
            // could not hold. They run within the same pass of the loop, while those are alive.
            std::function<void()> call;
            const char* message;
        } cases[] = {
            {[&] { state.set_instance_turbid_thermal_state({nan, 301}, {290, 291}, {0.5f, 0.5f}, {1, 1}, 2); },
             "instance temperature_sunlit contains a non-finite value"},
            {[&] { state.set_instance_turbid_thermal_state({300, 301}, {290, inf}, {0.5f, 0.5f}, {1, 1}, 2); },
             "instance temperature_shaded contains a non-finite value"},
            {[&] { state.set_instance_turbid_thermal_state({300, 301}, {290, 291}, {nan, 0.5f}, {1, 1}, 2); },
             "instance sunlit_fraction contains a non-finite value"},
            {[&] { state.set_instance_turbid_thermal_state({300, 301}, {290, 291}, {0.5f, 0.5f}, {1, -inf}, 2); },
             "instance emissivity contains a non-finite value"},
            {[&] { state.set_primitive_emissivities({0.9f, nan}, 2); }, "primitive emissivities contains a non-finite value"},
            {[&] { state.set_instance_sif_spectra({1, inf}, 1, 2); }, "instance SIF spectra contains a non-finite value"},
            {[&] {
                 // The dimensions are valid and the layout check does nothing, which leaves the
                 // NaN in bounds_max as the reason for refusal.
                 InstanceSifSourceFields f = three_band_fields();
                 f.bounds_max = {1, nan, 1};
                 state.set_instance_sif_source_fields(f, 1, [](const InstanceSifSourceFields&, std::uint64_t) {});
             },
             "instance SIF bounds_max contains a non-finite value"},
        };
        // The calls share one state, so a partial write by any of them would still be visible
        // after the loop unless a later call undid it.
        for (const auto& k : cases) EXPECT_EQ(message_of<std::invalid_argument>(k.call), k.message);
        EXPECT_EQ(state.instance_temperature_sunlit(), (std::vector<float>{300, 301}));
        EXPECT_EQ(state.instance_emissivity(), (std::vector<float>{0.97f, 0.97f}));
        // Emissivities were never set before the refused call, so unchanged means empty here.
        EXPECT_TRUE(state.primitive_emissivities().empty());
        // Both SIF calls were refused, so neither the one band of the spectra nor the three of the
        // source fields may have been taken over.
        EXPECT_EQ(state.sif_band_count(), 0);
    }
}
