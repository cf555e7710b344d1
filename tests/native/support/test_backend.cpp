// Each native test binary links the shared binding layer as its backend's
// module does, so it names that module's backend (VORN_TEST_BACKEND).
#include "backends/cpu/backend_record.h"
#include "backends/optix/backend_record.h"
#include "backends/vulkan/backend_record.h"
#include "core/binding/backend_operations.h"
#include "core/binding/module.h"

namespace vorn::binding {
const BackendTraits& module_backend() { return VORN_TEST_BACKEND; }
const BackendOperations& module_operations() {
    static const BackendOperations operations{};
    return operations;
}
}  // namespace vorn::binding
