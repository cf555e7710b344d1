// The Python surface of Turbid fields, written once: field token and channel
// dicts, the result, residency and diagnostic dicts, and the staged build,
// source and lookup shells. A module supplies its scene access, commit,
// residency summary and resident lookup through TurbidFieldOperations.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/binding/array_readers.h"
#include "core/binding/progress.h"
#include "core/binding/turbid_docs.h"
#include "core/turbid/field.h"
#include "core/turbid/field_lookup.h"
#include "core/turbid/field_residency.h"

namespace vorn::binding {

namespace py = pybind11;

// --- dicts ------------------------------------------------------------------------
// All fifteen keys are required (a missing one is Python's KeyError); other
// keys, such as those of a result dict, are ignored.
TurbidFieldToken parse_turbid_field_token(const py::dict& d);
TurbidFieldChannels parse_turbid_field_channels(const py::dict& d);

struct TurbidFieldTexts {
    const char* backend;          // "embree"
    const char* executor_prefix;  // "embree.cpp."
};

// The token's dict form (a valid field token dict) with the orientation
// layout, "backend", "workflow" ("turbid_field_assembly"), the executor and
// "native".
py::dict package_turbid_field_result(const TurbidFieldToken& token, const TurbidFieldTexts& texts,
                                     const char* executor);

py::dict turbid_field_residency_dict(const TurbidFieldResidencySummary& summary);
// The field's topology, summary values and spectral source with the scene's
// residency counters and the field's buffer generation.
py::dict turbid_field_debug_dict(const TurbidField& field, const TurbidFieldResidencySummary& summary);

// --- shells -----------------------------------------------------------------------
// What a shell needs of one scene: its live registries (only read or
// copied), the one-shot armed-failure check and the field commit; for a
// module whose commit assembles the octrees on the device, the topology
// source its builds leave pending (no host plan is made).
struct TurbidFieldScene {
    const TurbidDomainRegistry& domains;
    const TurbidStateRegistry& states;
    const TurbidFieldRegistry& fields;
    std::function<void(const std::string& stage)> check_injected_failure;
    std::function<void(TurbidFieldRegistry& staged)> commit;
    const char* device_topology = nullptr;
};

py::dict build_turbid_field_shell(const TurbidFieldScene& scene, const TurbidFieldTexts& texts,
                                  const py::dict& state_token, const py::dict& channels, std::uint64_t memory_budget);
py::dict build_turbid_thermal_source_shell(const TurbidFieldScene& scene, const TurbidFieldTexts& texts,
                                           const py::dict& state_token, const CArray<float>& wavelengths,
                                           const CArray<float>& emissivity, std::uint64_t memory_budget);
py::dict build_turbid_sif_source_shell(const TurbidFieldScene& scene, const TurbidFieldTexts& texts,
                                       const py::dict& state_token, const CArray<float>& emission_wavelengths,
                                       const CArray<float>& excitation_wavelengths, const CArray<float>& first_matrix,
                                       const CArray<float>& second_matrix, float static_yield_override,
                                       std::uint64_t memory_budget);

// One point of a resident lookup; the selector is null when none is used.
using TurbidFieldPointLookup = std::function<TurbidFieldLookup(
    const TurbidFieldToken& token, const float position[3], const float normal[3], TurbidFieldChannel channel,
    const TurbidFieldSelector* selector)>;

py::dict lookup_turbid_field_shell(const TurbidFieldTexts& texts, const TurbidFieldPointLookup& lookup,
                                   const py::dict& token, const CArray<float>& positions, const CArray<float>& normals,
                                   const std::string& kind, const py::object& owner_ids, const py::object& medium_ids,
                                   const py::object& resolved_alias_medium_ids);

template <class Scene>
struct TurbidFieldOperations {
    const char* suffix;  // "_embree"
    TurbidFieldTexts texts;
    TurbidFieldScene (*scene)(Scene&);
    TurbidFieldResidencySummary (*residency)(const Scene&);
    // The resident lookup of one point in the scene's field store (which may
    // count it).
    TurbidFieldLookup (*lookup)(Scene&, const TurbidFieldToken&, const float position[3], const float normal[3],
                                TurbidFieldChannel, const TurbidFieldSelector*);
    // The field a token names (the stale-field error otherwise) as its
    // diagnostic reports it: a device module reads the integrated source and
    // the spectral sources back from its resident copies.
    TurbidField (*describe)(const Scene&, const TurbidFieldToken&);
};

// The six module functions of transport.turbid_field, in their fixed order;
// only the lookup takes keywords.
template <class Scene>
void def_turbid_field_functions(py::module_& m, const TurbidFieldOperations<Scene>& ops) {
    const std::string s = ops.suffix;
    m.def(("_build_turbid_field" + s).c_str(),
          [ops](Scene& scene, const py::dict& state_token, const py::dict& channels, std::uint64_t memory_budget) {
              // A commit frees what a run may still read: refused from its progress callback.
              refuse_change_during_progress(&scene);
              return build_turbid_field_shell(ops.scene(scene), ops.texts, state_token, channels, memory_budget);
          }, "Build a Turbid field from a state token; for tests. channels names the \"source\", \"direct\" "
          "and \"diffuse\" state fields; other keys, of channels and of the token, are ignored.",
          py::arg("scene"), py::arg("state_token"), py::arg("channels"), py::arg("memory_budget"), py::pos_only());
    m.def(("_lookup_turbid_field" + s).c_str(),
          [ops](Scene& scene, const py::dict& token, const CArray<float>& positions, const CArray<float>& normals,
                const std::string& kind, const py::object& owner_ids, const py::object& medium_ids,
                const py::object& resolved_alias_medium_ids) {
              const TurbidFieldPointLookup lookup = [&scene, ops](const TurbidFieldToken& t, const float p[3],
                                                                 const float n[3], TurbidFieldChannel c,
                                                                 const TurbidFieldSelector* selector) {
                  return ops.lookup(scene, t, p, n, c, selector);
              };
              return lookup_turbid_field_shell(ops.texts, lookup, token, positions, normals, kind, owner_ids,
                                               medium_ids, resolved_alias_medium_ids);
          },
          "Look up a Turbid field at points; for tests.", py::arg("manager"), py::arg("token"), py::arg("positions"),
          py::arg("normals"), py::arg("kind"),
          py::arg("owner_ids") = py::none(), py::arg("medium_ids") = py::none(),
          py::arg("resolved_alias_medium_ids") = py::none());
    m.def(("_debug_turbid_field" + s).c_str(), [ops](const Scene& scene, const py::dict& token) {
        const TurbidField field = ops.describe(scene, parse_turbid_field_token(token));
        return turbid_field_debug_dict(field, ops.residency(scene));
    }, "Describe a Turbid field; for tests.", py::arg("scene"), py::arg("token"), py::pos_only());
    m.def(("_debug_turbid_field_residency" + s).c_str(),
          [ops](const Scene& scene) { return turbid_field_residency_dict(ops.residency(scene)); },
          "The Turbid field residency of the scene; for tests.", py::arg("scene"), py::pos_only());
    m.def(("_build_turbid_thermal_source" + s).c_str(),
          [ops](Scene& scene, const py::dict& state_token, const CArray<float>& wavelengths,
                const CArray<float>& emissivity, std::uint64_t memory_budget) {
              refuse_change_during_progress(&scene);
              return build_turbid_thermal_source_shell(ops.scene(scene), ops.texts, state_token, wavelengths,
                                                       emissivity, memory_budget);
          }, kTurbidThermalSourceDoc, py::arg("scene"), py::arg("state_token"),
              py::arg("wavelengths"), py::arg("emissivity"), py::arg("memory_budget"), py::pos_only());
    m.def(("_build_turbid_sif_source" + s).c_str(),
          [ops](Scene& scene, const py::dict& state_token, const CArray<float>& emission_wavelengths,
                const CArray<float>& excitation_wavelengths, const CArray<float>& first_matrix,
                const CArray<float>& second_matrix, float static_yield_override, std::uint64_t memory_budget) {
              refuse_change_during_progress(&scene);
              return build_turbid_sif_source_shell(ops.scene(scene), ops.texts, state_token, emission_wavelengths,
                                                   excitation_wavelengths, first_matrix, second_matrix,
                                                   static_yield_override, memory_budget);
          }, kTurbidSifSourceDoc, py::arg("scene"), py::arg("state_token"),
              py::arg("emission_wavelengths"), py::arg("excitation_wavelengths"), py::arg("first_matrix"),
              py::arg("second_matrix"), py::arg("static_yield_override"), py::arg("memory_budget"), py::pos_only());
}

}  // namespace vorn::binding
