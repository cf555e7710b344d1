#include "backends/cpu/module_body.h"

namespace vorn::embree {

void bind_simulation_functions(pybind11::module_& m) {
    (void)m;  // the CPU simulation shells are added here as the transport is built
}

}  // namespace vorn::embree
