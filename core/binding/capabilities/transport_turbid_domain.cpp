// Capability "transport.turbid_domain".
#include "core/binding/capabilities/installers.h"
#include "core/turbid/limits.h"

namespace py = pybind11;

namespace vorn::binding {

void install_transport_turbid_domain(py::module_& m) {
    // The attribute comes first, before any function of the capability.
    m.attr("TURBID_MAX_SAMPLE_BUDGET") = py::int_(turbid::kTurbidMaxSampleBudget);
}

}  // namespace vorn::binding
