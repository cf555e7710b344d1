/*
 * Installs a converged joint solve into the scene in two phases. The Turbid state commit and a
 * copy of the result are prepared first, then the thermal state is published with a last check
 * that may still throw, and finally the prepared pieces are moved and swapped in. The order is
 * what keeps a failure from leaving the scene half updated.
 */
#include "backends/cpu/joint_publication.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "backends/cpu/scene/scene_manager.h"
#include "core/processes/joint_publication.h"

namespace vorn::embree {

void commit_joint_thermal_publication(EmbreeSceneManager& scene, const JointThermoPhysiologyResult& result,
                                      JointThermalPublication&& publication, TurbidStateRegistry& staged,
                                      bool has_turbid) {
    TurbidResidency& residency = scene.turbid_residency();
    std::optional<StagedTurbidStateCommit> states;
    if (has_turbid) states = stage_turbid_state_commit(residency, staged);
    const scene::SceneContent& content = scene.content();
    if (content.closures.property_fields.size() < content.material_property_field_count)
        throw std::logic_error("Embree joint StateField descriptor base is invalid");
    // Copied before anything is published, because the copy allocates and may throw.
    JointThermoPhysiologyResult resident = result;
    // The last check runs on the staged StateField set and PropertyField
    // list, just before they are installed.
    scene.publish_thermal_state(joint_thermal_state_publication(std::move(publication)), [&residency](const ProcessStateFieldSet&,
                                                                 const std::vector<scene::PropertyField>&) {
        check_injected_commit_failure(residency, "joint_before_publish");
    });
    // Nothing below can fail.
    if (states) install_turbid_state_commit(residency, staged, std::move(*states));
    // The previous resident result moves into the local and is freed on return.
    std::swap(scene.joint_residency().resident, resident);
}

}  // namespace vorn::embree
