// What the shared binding layer needs of the module's own backend. Each module
// defines module_operations(); an operation a module does not offer (yet) is
// left null, and the capability that needs it then adds no function for it.
#pragma once

namespace vorn::binding {

struct BackendOperations {
    // Operations are added here as the shared shells that call them are built.
    int reserved = 0;
};

const BackendOperations& module_operations();

}  // namespace vorn::binding
