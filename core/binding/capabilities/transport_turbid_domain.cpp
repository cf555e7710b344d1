// Capability "transport.turbid_domain".
#include "core/binding/backend_operations.h"
#include "core/binding/capabilities/installers.h"
#include "core/turbid/identifiers.h"
#include "core/turbid/limits.h"

namespace py = pybind11;

namespace vorn::binding {

void install_transport_turbid_domain(py::module_& m) {
    // The attribute comes first, before any function of the capability.
    m.attr("TURBID_MAX_SAMPLE_BUDGET") = py::int_(turbid::kTurbidMaxSampleBudget);

    // Same name in every module: it touches no scene and no process-wide counter.
    m.def("_test_turbid_domain_id_exhaustion", [] {
        const TurbidIdExhaustionReport report = turbid_domain_id_exhaustion_report();
        py::dict result;
        result["last_id"] = py::int_(report.last_id);
        result["first_exhausted"] = py::bool_(report.first_exhausted);
        result["second_exhausted"] = py::bool_(report.second_exhausted);
        result["reused"] = py::bool_(report.reused);
        return result;
    }, "What happens when Turbid domain ids run out; for tests.");

    if (const auto install = module_operations().install_turbid_domain_functions) install(m);
}

}  // namespace vorn::binding
