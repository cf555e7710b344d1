// The native test binary links the shared binding layer as the CPU module does.
#include "core/binding/backend_operations.h"
#include "core/binding/module.h"

namespace vorn::binding {
const BackendTraits& module_backend() { return kEmbreeBackend; }
const BackendOperations& module_operations() {
    static const BackendOperations operations{};
    return operations;
}
}  // namespace vorn::binding
