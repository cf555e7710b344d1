// The capability registry of one engine module (each module links its own copy).
#pragma once

#include <pybind11/pybind11.h>

#include "core/capabilities/binding_registry.h"

namespace vorn::binding {

using ModuleBindingRegistry = NativeModelBindingRegistry<pybind11::module_>;

// Created on first use, destroyed at process exit.
ModuleBindingRegistry& native_model_binding_registry();

// Called only from static initialisers; returns `token` unchanged.
const void* register_native_model_binding(const void* token, const char* name,
                                          ModuleBindingRegistry::InstallFn install);

}  // namespace vorn::binding
