// Docstrings of the scene methods that every module's scene class shares.
// One text per method, written once: the module's own names for the
// arguments that differ (transform, instance id, camera transform, repetition
// count) are filled in, and a module that words a method's summary itself
// keeps its words first.
#pragma once

#include "core/backend_traits.h"

namespace vorn::binding {

// The docstring of shared scene method `method` for the module whose
// argument rules are `rules`. A method without a shared text is a logic
// error, so that a new shared method cannot go undocumented.
const char* scene_doc(const SceneArgumentRules& rules, const char* method);

// The same for a method whose text no module words differently.
inline const char* scene_doc(const char* method) { return scene_doc(kFlatTransformSceneArguments, method); }

}  // namespace vorn::binding
