// Capability "integrator.time_resolved_active".
#include <pybind11/numpy.h>

#include <cstring>
#include <stdexcept>

#include "core/binding/array_readers.h"
#include "core/binding/capabilities/installers.h"
#include "core/binding/lidar_timeline_dict.h"
#include "core/capabilities/lidar_timeline.h"

namespace py = pybind11;

namespace vorn::binding {
namespace {

// Copies the values into a new NumPy array that owns its data, so the result outlives the native
// timeline. An empty vector gives an array of length 0 and skips memcpy, which must not be given a
// null pointer even for zero bytes.
py::array_t<double> to_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
    return out;
}

// Both arguments have already been cast to their element type by CArray, so another dtype is
// converted and only a wrong shape is refused here.
py::dict compile_lidar_return_timeline(const CArray<float>& points, const CArray<double>& pulse_times) {
    // The dimension count is tested first because shape(1) itself throws on a one-dimensional
    // array. Zero rows pass this check, while pulse_times needs at least one entry.
    if (points.ndim() != 2 || points.shape(1) != static_cast<py::ssize_t>(kLidarPointColumns)) {
        throw std::invalid_argument("points must be a contiguous float32 [N, 8] array");
    }
    if (pulse_times.ndim() != 1 || pulse_times.size() < 1) {
        throw std::invalid_argument("pulse_times must be a non-empty float64 [N] array");
    }
    // The points become one flat row-major buffer, and the length passed on counts floats, not
    // points: 3 points give 3 * kLidarPointColumns.
    const std::vector<float> rows(points.data(), points.data() + points.size());
    const auto count = static_cast<std::int64_t>(pulse_times.size());
    const LidarReturnTimeline timeline = build_lidar_return_timeline(rows.data(), rows.size(), pulse_times.data(), count);
    // The summary is computed from the raw rows again, not from the timeline above, so both calls
    // must get the same arguments to describe the same data.
    const LidarReturnTimelineSummary summary =
        summarize_lidar_return_timeline(rows.data(), rows.size(), pulse_times.data(), count);
    py::dict d;
    d["emission_times"] = to_array(timeline.emission_times);
    d["arrival_times"] = to_array(timeline.arrival_times);
    d["summary"] = make_transient_timeline_summary(summary);
    return d;
}

}  // namespace

void install_integrator_time_resolved_active(py::module_& m) {
    m.def(
        "_classify_lidar_trace_event",
        [](bool hit, bool hit_is_medium_boundary) { return classify_lidar_trace_event(hit, hit_is_medium_boundary); },
        "Event code of a LiDAR trace step; for tests.", py::arg("hit"), py::arg("hit_is_medium_boundary"));
    // Python floats are doubles; the cosine is narrowed to float before it is classified, so a
    // test value close to a threshold may round onto it. The volume classifier below narrows its
    // two numbers the same way.
    m.def(
        "_classify_lidar_surface_event",
        [](bool range_accepted, float absolute_incidence_cosine) {
            return classify_lidar_surface_event(range_accepted, absolute_incidence_cosine);
        },
        "Event code of a LiDAR surface hit; for tests.", py::arg("range_accepted"),
        py::arg("absolute_incidence_cosine"));
    m.def(
        "_classify_lidar_volume_event",
        [](bool has_active_medium, float directional_extinction, float contribution) {
            return classify_lidar_volume_event(has_active_medium, directional_extinction, contribution);
        },
        "Event code of a LiDAR volume collision; for tests.", py::arg("has_active_medium"),
        py::arg("directional_extinction"), py::arg("contribution"));
    m.def("_compile_lidar_return_timeline", &compile_lidar_return_timeline,
        "Emission and arrival times of LiDAR return rows; for tests.", py::arg("points"),
          py::arg("pulse_times"));
}

}  // namespace vorn::binding
