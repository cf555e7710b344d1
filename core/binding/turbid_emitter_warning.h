// A thermal image draws a Turbid canopy's leaves from the medium's resident
// thermal source, else from the temperature its leaf material or the scene's
// instance Turbid thermal state gives them. With none of these the leaves
// emit nothing, as if at 0 K, and the image is silently too cold: the run
// warns (RuntimeWarning) once per such medium, naming it and the call that
// builds its source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/capabilities/scene/scene_content.h"
#include "core/turbid/field.h"
#include "core/turbid/registry.h"

namespace vorn::binding {

// The warning texts, one per vegetation medium (with leaves) that some scene
// instance bounds and whose leaves get no temperature from anywhere; empty
// outside thermal mode. `backend_suffix` completes the name of the module's
// source call, e.g. "_embree".
std::vector<std::string> turbid_media_without_thermal_source(const scene::SceneContent& content,
                                                             const TurbidFieldRegistry& fields,
                                                             const TurbidDomainRegistry& domains,
                                                             const std::vector<float>& instance_temperature_sunlit,
                                                             const std::string& backend_suffix);

// Issues those warnings as Python RuntimeWarnings (an error when the
// warnings filter turns them into one).
void warn_turbid_media_without_thermal_source(const scene::SceneContent& content, const TurbidFieldRegistry& fields,
                                              const TurbidDomainRegistry& domains,
                                              const std::vector<float>& instance_temperature_sunlit,
                                              const std::string& backend_suffix);

// The same for the scene of any module, before its thermal image.
template <class Scene>
void warn_turbid_media_without_thermal_source(const Scene& scene, const std::string& backend_suffix) {
    warn_turbid_media_without_thermal_source(scene.content(), scene.turbid_residency().fields,
                                             scene.turbid_residency().registry, scene.instance_temperature_sunlit(),
                                             backend_suffix);
}

}  // namespace vorn::binding
