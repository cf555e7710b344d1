/*
 * Converts between native run results and Python objects: an ExecutionRecord becomes the
 * "_execution" dict, requested output names become an OpticalOutputSelection, and a backward
 * result becomes a dict of NumPy arrays. assemble_optical_result looks at the error flags first
 * and leaves through raise_feature_unavailable when one is set, then checks the buffer sizes, and
 * only then copies; the copies depend on that check. The functions share no state, but they work
 * on Python objects and so need the GIL held.
 */
#include "core/binding/results.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace vorn::binding {

py::dict make_execution_metadata(const ExecutionRecord& record) {
    py::dict d;
    d["backend"] = backend_identity_name(record.backend);
    d["workflow"] = workflow_identity_name(record.workflow);
    d["executor"] = py::str(record.executor);
    d["native"] = py::bool_(record.native);
    // The profile decides for all four keys: without one they are absent, not empty, so readers
    // must test for the key.
    if (!record.field_program_profile.empty()) {
        d["field_program_profile"] = py::str(record.field_program_profile);
        d["field_program_key"] = py::str(record.field_program_key);
        d["field_program_requirements"] = py::str(record.field_program_requirements);
        d["field_program_source_sha256"] = py::str(record.field_program_source_sha256);
    }
    // Ordered comparisons: a NaN timing counts as not measured.
    if (record.pipeline_create_jit_seconds >= 0.0 && record.dispatch_seconds >= 0.0) {
        // Both timings or neither: 0.5 s of pipeline creation with a dispatch time of -1 reports
        // none, while 0.0 counts as measured.
        d["pipeline_create_jit_seconds"] = py::float_(record.pipeline_create_jit_seconds);
        d["dispatch_seconds"] = py::float_(record.dispatch_seconds);
    }
    return d;
}

py::dict make_payload_result(py::object payload, const ExecutionRecord& record) {
    py::dict execution = make_execution_metadata(record);
    py::dict d;
    d["payload"] = std::move(payload);
    d["_execution"] = std::move(execution);
    return d;
}

// Iterates over whatever it is given, so a bare string is read character by character: "radiance"
// fails on the name "r". A name given twice just sets its flag again.
OpticalOutputSelection parse_optical_outputs(const py::handle& outputs, std::int32_t max_output_order) {
    OpticalOutputSelection selection;
    for (py::handle item : py::iter(outputs)) {
        const std::string name = py::cast<std::string>(item);
        if (name == "radiance") {
            continue;  // always produced
        } else if (name == "standard_error") {
            selection.standard_error = true;
        } else if (name == "event_aov") {
            selection.event_aov = true;
        } else if (name == "scattering_order") {
            selection.scattering_order = true;
        } else {
            throw py::value_error("unknown optical output name: " + name +
                                  " (accepted: 'radiance', 'standard_error', 'event_aov', 'scattering_order')");
        }
    }
    // A negative order is refused only when the scattering orders are asked for; otherwise it is
    // passed on unchecked.
    if (selection.scattering_order && max_output_order < 0) {
        throw py::value_error("max_output_order must be non-negative");
    }
    selection.max_output_order = max_output_order;
    return selection;
}

namespace {

// Copies into memory the array owns, so the native buffer may go afterwards. `data` must hold the
// product of the extents: {2, 3, 4} reads 24 floats, and a zero extent reads none.
py::array_t<float> copy_array(const float* data, std::vector<py::ssize_t> shape) {
    py::array_t<float> array(shape);
    const py::ssize_t n = array.size();
    std::copy(data, data + n, array.mutable_data());
    return array;
}

}  // namespace

py::object make_feature_unavailable_error(const py::object& error_class, const char* backend_name,
                                          const std::string& message) {
    return error_class(py::str(backend_name), py::str("homogeneous_medium"), py::str(message));
}

void raise_feature_unavailable(const ExecutionRecord& execution, const std::string& message,
                               std::uint32_t native_error_flags) {
    // Imported now, not at module import: the engine modules work without the
    // host package until they have something to report through it.
    py::object error_class =
        py::module_::import("vorn._runtime.backends.interfaces").attr("BackendFeatureUnavailableError");
    py::object error = make_feature_unavailable_error(error_class, backend_identity_name(execution.backend), message);
    error.attr("execution") = make_execution_metadata(execution);
    error.attr("native_error_flags") = py::int_(native_error_flags);
    // Sets the Python error first, because the error_already_set constructor picks up the error
    // that is currently set. If the import above fails, its own exception propagates instead.
    PyErr_SetObject(error_class.ptr(), error.ptr());
    throw py::error_already_set();
}

py::dict assemble_optical_result(const OpticalBackwardResult& result) {
    // Comes before the size check, so an aborted run raises its own error even when its buffers
    // are incomplete.
    if (result.native_error_flags != 0) {
        raise_feature_unavailable(result.execution, transport_abort_message(result.native_error_flags),
                                  result.native_error_flags);
    }
    const py::ssize_t h = result.height, w = result.width, b = result.num_bands;
    const std::size_t plane = static_cast<std::size_t>(h) * static_cast<std::size_t>(w) * static_cast<std::size_t>(b);
    // The runs guarantee these sizes; a broken producer must not make us read past a vector.
    const bool sizes_ok =
        result.radiance.size() == plane &&
        (result.standard_error.empty() || result.standard_error.size() == plane) &&
        (result.event_aov.empty() || result.event_aov.size() == kEventComponentCount * plane) &&
        (result.scattering_order.empty() ||
         (result.scattering_order_slots > 0 &&
          result.scattering_order.size() == static_cast<std::size_t>(result.scattering_order_slots) * plane));
    // The signs are tested as well, since two negative extents can wrap to a plausible product: -2
    // x -3 x 1 gives a plane of 6.
    if (h < 0 || w < 0 || b < 0 || !sizes_ok) throw std::logic_error("backward result sizes are inconsistent");

    py::dict d;
    d["payload"] = copy_array(result.radiance.data(), {h, w, b});
    // An empty vector means the product was not made, and its key is left out.
    if (!result.standard_error.empty()) {
        d["standard_error"] = copy_array(result.standard_error.data(), {h, w, b});
    }
    if (!result.event_aov.empty()) {
        static const char* const kPlanes[kEventComponentCount] = {"surface", "medium", "environment", "emission"};
        py::dict aov;
        for (int i = 0; i < kEventComponentCount; ++i) {
            // The component planes lie one after another: for a 2 x 3 image with 4 bands a plane
            // has 24 values, so "medium" starts at 24 and "emission" at 72.
            aov[kPlanes[i]] = copy_array(result.event_aov.data() + i * plane, {h, w, b});
        }
        d["event_aov"] = aov;
    }
    if (!result.scattering_order.empty()) {
        d["scattering_order"] = copy_array(result.scattering_order.data(), {result.scattering_order_slots, h, w, b});
    }
    d["_execution"] = make_execution_metadata(result.execution);
    return d;
}

}  // namespace vorn::binding
