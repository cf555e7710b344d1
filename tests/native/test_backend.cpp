// The native test binary links the shared binding layer as the CPU module does.
#include "core/binding/module.h"

namespace vorn::binding {
const BackendTraits& module_backend() { return kEmbreeBackend; }
}  // namespace vorn::binding
