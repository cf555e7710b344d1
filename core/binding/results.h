// Turning native results into Python values: the "_execution" dict, payload
// results, optical output selection and backward result dicts, and the host
// package's BackendFeatureUnavailableError for aborted transport.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/capabilities/execution_record.h"
#include "core/capabilities/optical_result.h"

namespace vorn::binding {

pybind11::dict make_execution_metadata(const ExecutionRecord& record);

// A NumPy array of `shape` that takes over `values` (moved, not copied), so a
// large result is never held twice. The shape must cover the values exactly.
template <class T>
pybind11::array_t<T> adopt_array(std::vector<T>&& values, std::vector<pybind11::ssize_t> shape) {
    std::size_t count = 1;
    for (pybind11::ssize_t extent : shape) count *= static_cast<std::size_t>(extent);
    if (count != values.size()) throw std::logic_error("native result size does not match its shape");
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    pybind11::capsule release(owned.get(), [](void* p) { delete static_cast<std::vector<T>*>(p); });
    std::vector<T>* storage = owned.release();  // the capsule frees it from here on
    return pybind11::array_t<T>(std::move(shape), storage->data(), release);
}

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
