// The Python side of the Field-program contract: the scene-manager method
// through which the host compiler hands over its requirements, and the
// publication of a run's selection in result dicts. Written once; each
// module's scene class binds the method with def_set_field_program_requirements.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "core/binding/scene_change.h"
#include "core/binding/scene_docs.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/processes/field_program.h"

namespace vorn::binding {

// Sets "field_program_profile", "field_program_key", "field_program_requirements"
// and "field_program_source_sha256", in this order, for a present selection;
// an absent selection adds nothing.
void publish_field_program(pybind11::dict& result, const FieldProgramSelection& selection);

// Binds set_field_program_requirements(workflow, profile, value_types,
// representations, mappings, filters, wraps, quantities, models, domains,
// requires_footprint, semantic_version, identity_sha256) on a scene class.
// `content_of(scene)` gives the scene's shared scene::SceneContent; the
// change runs under the scene's change guard (scene_change.h). The masks convert as
// unsigned 64-bit and the version as unsigned 32-bit integers; floats and
// out-of-range values are refused by the argument conversion (TypeError).
template <class Scene, class... Options, class ContentOf>
void def_set_field_program_requirements(pybind11::class_<Scene, Options...>& cls, ContentOf content_of) {
    namespace py = pybind11;
    cls.def(
        "set_field_program_requirements",
        [content_of](Scene& scene, const std::string& workflow, const std::string& profile, std::uint64_t value_types,
                  std::uint64_t representations, std::uint64_t mappings, std::uint64_t filters, std::uint64_t wraps,
                  std::uint64_t quantities, std::uint64_t models, std::uint64_t domains, bool requires_footprint,
                  std::uint32_t semantic_version, const std::string& identity_sha256) {
            [[maybe_unused]] auto guard = lock_scene_for_change(scene);
            set_field_program_requirements(content_of(scene), workflow, profile, value_types, representations, mappings, filters,
                                           wraps, quantities, models, domains, requires_footprint, semantic_version,
                                           identity_sha256);
        },
        scene_doc("set_field_program_requirements"), py::arg("workflow"), py::arg("profile"), py::arg("value_types"), py::arg("representations"),
        py::arg("mappings"), py::arg("filters"), py::arg("wraps"), py::arg("quantities"), py::arg("models"),
        py::arg("domains"), py::arg("requires_footprint"), py::arg("semantic_version"), py::arg("identity_sha256"));
}

}  // namespace vorn::binding
