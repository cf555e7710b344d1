// Docstrings of the Turbid canopy functions a user calls (batch domain
// build, the three stages, the state aggregation, the thermal and SIF
// sources) and of the joint thermo-physiology solve, written once for the
// three modules. The CUDA module's simulator and the GPU samplers' context
// and artifact are added where each function is bound.
#pragma once

#include <string>

namespace vorn::binding {

extern const char* const kTurbidDomainsDoc;
extern const char* const kTurbidRadiationDoc;
extern const char* const kTurbidEnergyBalanceDoc;
extern const char* const kTurbidStaticPhysiologyDoc;
extern const char* const kTurbidAggregationDoc;
extern const char* const kTurbidThermalSourceDoc;
extern const char* const kTurbidSifSourceDoc;

// `doc` of a function that samples on a device, bound as (context, scene,
// artifact, ...): a "context" entry before its "scene" entry and an
// "artifact" entry, `artifact_note`, after it; a docstring without a
// Parameters section gets the note as its last paragraph.
std::string turbid_device_sampling_doc(const char* doc, const char* artifact_note);

// The joint solve's docstring; `result_note` is the module's own paragraph
// under Returns (its "residency" key, or none), `scene_note` what its scene
// must hold.
std::string joint_thermo_physiology_doc(const char* scene_note, const char* result_note);

}  // namespace vorn::binding
