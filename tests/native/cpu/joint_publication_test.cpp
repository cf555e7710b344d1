// The joint publication installs primitive temperatures (as process
// StateField slot 0 at the next revision), emissivities, the instance
// thermal state, the Turbid states and the resident result all at once, or,
// when an armed commit failure strikes, nothing.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "backends/cpu/joint_publication.h"
#include "backends/cpu/scene/scene_manager.h"
#include "tests/native/cpu/scene_fixtures.h"

namespace {

using namespace vorn;
using vorn::embree::EmbreeSceneManager;
using vorn::test::leaf_over_ground;

// Sized for leaf_over_ground(): 3 primitives (one leaf triangle, two of the ground) and 2
// instances. The temperatures differ from the 280, 281 and 282 uploaded in the test, so a partial
// install can be told from the old state.
JointThermalPublication publication() {
    JointThermalPublication p;
    p.primitive_temperature = {301.0f, 293.0f, 293.0f};
    p.primitive_emissivity = {0.97f, 0.96f, 0.96f};
    p.instance_temperature_sunlit = {293.0f, 293.0f};
    p.instance_temperature_shaded = {293.0f, 293.0f};
    p.instance_sunlit_fraction = {1.0f, 1.0f};
    p.instance_emissivity = {0.98f, 0.98f};
    return p;
}

// Holds at least one witness for each part that the commit installs, so a part published on its
// own before a failure shows up as a difference.
struct Observed {
    std::vector<float> temperatures, emissivities, instance_sunlit, slot_values;
    bool slot_present;
    // The scene counter and the revision stamped on slot 0 are kept apart because a commit has to
    // move both together.
    std::uint64_t revision, slot_revision, state_id;
    std::size_t property_fields;
    std::uint64_t state_commits;
};

Observed observe(const EmbreeSceneManager& s) {
    // The reference points into the live scene, but the returned struct copies the values, so an
    // earlier observation does not follow later commits.
    const ProcessStateFieldSlot& slot = s.process_state_fields().set->slots[0];
    return {s.primitive_temperatures(), s.primitive_emissivities(), s.instance_temperature_sunlit(), slot.values,
            slot.present, s.process_state_revision(), slot.descriptor.state_revision,
            s.joint_residency().resident.state_id, s.content().closures.property_fields.size(),
            s.turbid_residency().state_counters.commit_count};
}

void expect_same(const Observed& a, const Observed& b) {
    EXPECT_EQ(a.temperatures, b.temperatures);
    EXPECT_EQ(a.emissivities, b.emissivities);
    EXPECT_EQ(a.instance_sunlit, b.instance_sunlit);
    EXPECT_EQ(a.slot_values, b.slot_values);
    EXPECT_EQ(a.slot_present, b.slot_present);
    EXPECT_EQ(a.revision, b.revision);
    EXPECT_EQ(a.slot_revision, b.slot_revision);
    EXPECT_EQ(a.state_id, b.state_id);
    EXPECT_EQ(a.property_fields, b.property_fields);
    EXPECT_EQ(a.state_commits, b.state_commits);
}

TEST(JointPublication, ArmedCommitFailuresLeaveTheSceneAsItWas) {
    EmbreeSceneManager s;
    leaf_over_ground(s);
    // Gives the scene a state of its own first; without it, "unchanged" could not be told from
    // "cleared".
    s.set_primitive_temperatures({280.0f, 281.0f, 282.0f});
    JointThermoPhysiologyResult result;
    result.state_id = 17;
    result.temperature = {301.0f};
    const Observed before = observe(s);
    // Both labels strike the same scene in turn and are compared with the same earlier
    // observation, which works because the first failure must leave no trace.
    for (const char* label : {"derived_prune_stage", "joint_before_publish"}) {
        TurbidStateRegistry staged;
        // A label is used up when it strikes, as the empty string checked below shows, so each
        // pass arms it again.
        s.turbid_residency().armed_failure = label;
        try {
            embree::commit_joint_thermal_publication(s, result, publication(), staged, true);
            // Does not end the test: the checks after the try block still run and show what the
            // commit changed.
            ADD_FAILURE() << label << " did not strike";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Injected Embree Turbid commit failure: ") + label);
        }
        EXPECT_TRUE(s.turbid_residency().armed_failure.empty());
        expect_same(observe(s), before);
    }

    // Without Turbid states the prune stage is not reached: the label waits.
    TurbidStateRegistry none;
    // This label struck in the loop, where the last argument was true. With false the commit
    // completes and the label is still armed afterwards.
    s.turbid_residency().armed_failure = "derived_prune_stage";
    embree::commit_joint_thermal_publication(s, result, publication(), none, false);
    EXPECT_EQ(s.turbid_residency().armed_failure, "derived_prune_stage");
    const Observed after = observe(s);
    // publication() builds a new value on each call, so the comparison does not depend on what the
    // commit did with its argument.
    EXPECT_EQ(after.temperatures, publication().primitive_temperature);
    EXPECT_EQ(after.emissivities, publication().primitive_emissivity);
    EXPECT_EQ(after.instance_sunlit, publication().instance_temperature_sunlit);
    EXPECT_TRUE(after.slot_present);
    EXPECT_EQ(after.slot_values, publication().primitive_temperature);
    // One commit is one revision step, however many parts it installs, and slot 0 has to carry the
    // same number.
    EXPECT_EQ(after.revision, before.revision + 1);
    EXPECT_EQ(after.slot_revision, after.revision);
    EXPECT_EQ(after.state_id, 17u);
    // No Turbid states took part, so their commit counter must stand still.
    EXPECT_EQ(after.state_commits, before.state_commits);
}

}  // namespace
