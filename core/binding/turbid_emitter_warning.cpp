#include "core/binding/turbid_emitter_warning.h"

#include <pybind11/pybind11.h>

#include <set>

#include "core/binding/python_warning.h"
#include "core/capabilities/scene/materials.h"
#include "core/turbid/observation_fields.h"

namespace vorn::binding {

namespace {

// Whether the leaf material gives its leaves a temperature, as the thermal
// closure of the image's shading resolves it: the material's own values on
// the flat path (compiler requirements with the constant profile), else the
// compiled closure's temperature field. A module may compile its closures
// only when the image starts: until then a material with a temperature of
// its own, or any texture binding, is taken to give one (no false alarm).
bool material_gives_temperature(const scene::SceneContent& content, std::int32_t material) {
    const auto& materials = content.materials.materials;
    if (material < 0 || static_cast<std::size_t>(material) >= materials.size()) return false;
    const scene::SceneMaterial& m = materials[static_cast<std::size_t>(material)];
    const bool own = m.scalar_params[2] > 0.0f || (m.scalar_params[3] > 0.0f && m.scalar_params[4] > 0.0f);
    const bool flat = content.field_requirements_present && content.field_requirements.profile == 0 &&
                      scene::builtin_surface_material(m);
    if (flat) return own;
    const auto& closures = content.closures.thermal_closures;
    if (m.closure_index < 0 || static_cast<std::size_t>(m.closure_index) >= closures.size())
        return own || !content.textures.bindings.empty();
    return closures[static_cast<std::size_t>(m.closure_index)].temperature >= 0;
}

}  // namespace

std::vector<std::string> turbid_media_without_thermal_source(const scene::SceneContent& content,
                                                             const TurbidFieldRegistry& fields,
                                                             const TurbidDomainRegistry& domains,
                                                             const std::vector<float>& instance_temperature_sunlit,
                                                             const std::string& backend_suffix) {
    std::vector<std::string> texts;
    if (content.radiance_mode != scene::kRadianceThermal) return texts;
    const auto& instances = content.geometry.instances;
    const auto& meshes = content.geometry.meshes;
    std::set<std::int32_t> cold;  // media with at least one instance whose leaves get no temperature
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const std::int32_t mesh = instances[i].mesh;
        if (mesh < 0 || static_cast<std::size_t>(mesh) >= meshes.size()) continue;
        const std::int32_t medium = content.media.medium_of_material(meshes[static_cast<std::size_t>(mesh)].material);
        if (medium < 0 || static_cast<std::size_t>(medium) >= content.media.media.size()) continue;
        const scene::OpticalTurbidMedium& record = content.media.media[static_cast<std::size_t>(medium)];
        if (record.medium_kind != scene::kMediumVegetation || !(record.leaf_area_density > 0.0f)) continue;
        const std::int32_t instance = static_cast<std::int32_t>(i);
        if (find_resident_turbid_field_for_medium(fields, domains, instance,
                                                  static_cast<std::uint8_t>(TurbidFieldSourceKind::thermal)) != nullptr)
            continue;
        if (i < instance_temperature_sunlit.size()) continue;  // the instance Turbid thermal state holds it
        if (material_gives_temperature(content, record.material_id)) continue;
        cold.insert(medium);
    }
    for (const std::int32_t medium : cold) {
        texts.push_back("thermal image: the leaves of Turbid medium " + std::to_string(medium) +
                        " have no resident thermal source and no temperature (their material " +
                        std::to_string(content.media.media[static_cast<std::size_t>(medium)].material_id) +
                        " gives none), so they emit nothing, as if at 0 K; build the source with "
                        "_build_turbid_thermal_source" + backend_suffix +
                        " on a static-physiology state of the medium's domain, or set_instance_turbid_thermal_state");
    }
    return texts;
}

void warn_turbid_media_without_thermal_source(const scene::SceneContent& content, const TurbidFieldRegistry& fields,
                                              const TurbidDomainRegistry& domains,
                                              const std::vector<float>& instance_temperature_sunlit,
                                              const std::string& backend_suffix) {
    for (const std::string& text :
         turbid_media_without_thermal_source(content, fields, domains, instance_temperature_sunlit, backend_suffix))
        warn_at_caller(PyExc_RuntimeWarning, text);
}

}  // namespace vorn::binding
