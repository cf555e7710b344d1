/*
 * Keeps the module's registry in a function-local static, so registrations run by static
 * initialisers in other source files find it already constructed.
 */
#include "core/binding/capability_registry.h"

namespace vorn::binding {

ModuleBindingRegistry& native_model_binding_registry() {
    static ModuleBindingRegistry registry;
    return registry;
}

const void* register_native_model_binding(const void* token, const char* name,
                                          ModuleBindingRegistry::InstallFn install) {
    return native_model_binding_registry().add(token, name, install);
}

}  // namespace vorn::binding
