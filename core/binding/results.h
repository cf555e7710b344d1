// Turning native results into Python values: the "_execution" dict, payload
// results, optical output selection and backward result dicts, and the host
// package's BackendFeatureUnavailableError for aborted transport.
#pragma once

#include <pybind11/pybind11.h>

#include "core/capabilities/execution_record.h"
#include "core/capabilities/optical_result.h"

namespace vorn::binding {

pybind11::dict make_execution_metadata(const ExecutionRecord& record);

// {"payload": payload, "_execution": ...}
pybind11::dict make_payload_result(pybind11::object payload, const ExecutionRecord& record);

OpticalOutputSelection parse_optical_outputs(const pybind11::handle& outputs, std::int32_t max_output_order);

// The simulate result dict; raises BackendFeatureUnavailableError (as
// pybind11::error_already_set) when the run reports transport error flags.
pybind11::dict assemble_optical_result(const OpticalBackwardResult& result);

// Calls the class with (backend name, "homogeneous_medium", message).
pybind11::object make_feature_unavailable_error(const pybind11::object& error_class, const char* backend_name,
                                                const std::string& message);

// Imports the host package's error class at raise time, builds it with the
// given execution record and flags as attributes, and throws it.
[[noreturn]] void raise_feature_unavailable(const ExecutionRecord& execution, const std::string& message,
                                            std::uint32_t native_error_flags);

}  // namespace vorn::binding
