/*
 * Copies the six fields of a LiDAR return timeline summary into a new Python dict, converting each
 * one explicitly so that Python receives plain int and float objects.
 */
#include "core/binding/lidar_timeline_dict.h"

namespace py = pybind11;

namespace vorn::binding {

py::dict make_transient_timeline_summary(const LidarReturnTimelineSummary& s) {
    py::dict d;
    d["num_returns"] = py::int_(s.num_returns);
    d["min_emission_seconds"] = py::float_(s.min_emission_seconds);
    d["max_emission_seconds"] = py::float_(s.max_emission_seconds);
    d["min_arrival_seconds"] = py::float_(s.min_arrival_seconds);
    d["max_arrival_seconds"] = py::float_(s.max_arrival_seconds);
    d["identity_xor"] = py::int_(s.identity_xor);
    return d;
}

}  // namespace vorn::binding
