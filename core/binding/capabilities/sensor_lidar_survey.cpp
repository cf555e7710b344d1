// Capability "sensor.lidar_survey".
#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>

#include "core/binding/capabilities/installers.h"
#include "core/binding/dict_fields.h"
#include "core/binding/module.h"
#include "core/capabilities/lidar_survey.h"

namespace py = pybind11;

namespace vorn::binding {
namespace {

// The three nested mappings go through dict() unless they are dicts already,
// the legs through list() unless it is a list already.
LidarSurveyDeclaration parse_declaration(const py::dict& declaration) {
    const DictFields d(declaration, "LiDAR survey declaration");
    // Keys outside this list are refused before any value is read, so a misspelt key is reported
    // as such and not ignored. A new field has to be added here as well as read below.
    d.only({"schema_revision", "scene_width", "scene_depth", "scanner", "platform", "legs"});
    // The revision is checked before the other values are read, so a declaration of another
    // revision is not interpreted by the rules of this one.
    if (d.get<long long>("schema_revision") != 1) {
        throw std::invalid_argument("unsupported native LiDAR survey declaration schema");
    }
    LidarSurveyDeclaration decl;
    decl.scene_width = d.get<double>("scene_width");
    decl.scene_depth = d.get<double>("scene_depth");

    const DictFields scanner(d.nested("scanner"), "LiDAR survey scanner");
    scanner.only({"pulse_rate", "scan_freq", "scan_angle", "optics", "angular_resolution"});
    decl.pulse_rate = scanner.get<double>("pulse_rate");
    decl.scan_freq = scanner.get<double>("scan_freq");
    decl.scan_angle = scanner.get<double>("scan_angle");
    // Any string is accepted here, unlike the platform and leg kinds, which are matched against
    // fixed names.
    decl.optics = scanner.get<std::string>("optics");
    // The key has to be present even when there is no resolution: None is the way to say so, and
    // it leaves both fields of the declaration at their defaults.
    const py::object resolution = scanner.required("angular_resolution", "float or None");
    if (!resolution.is_none()) {
        decl.has_angular_resolution = true;
        decl.angular_resolution = scanner.convert<double>(resolution, "angular_resolution");
    }

    const DictFields platform(d.nested("platform"), "LiDAR survey platform");
    platform.only({"kind", "altitude", "height", "speed"});
    // The match is exact and case-sensitive, so "UAV" is refused.
    const std::string kind = platform.get<std::string>("kind");
    if (kind == "aircraft") {
        decl.platform_kind = LidarPlatformKind::aircraft;
    } else if (kind == "uav") {
        decl.platform_kind = LidarPlatformKind::uav;
    } else if (kind == "tripod") {
        decl.platform_kind = LidarPlatformKind::tripod;
    } else if (kind == "vehicle") {
        decl.platform_kind = LidarPlatformKind::vehicle;
    } else {
        throw std::invalid_argument("unknown LiDAR platform kind: " + kind +
                                    " (accepted: 'aircraft', 'uav', 'tripod', 'vehicle')");
    }
    // All three numbers are required for every platform kind, including those a kind has no use
    // for.
    decl.altitude = platform.get<double>("altitude");
    decl.height = platform.get<double>("height");
    decl.speed = platform.get<double>("speed");

    py::object legs = d.required("legs", "list of dict");
    if (!py::isinstance<py::list>(legs)) legs = py::list(legs);
    std::size_t index = 0;
    for (py::handle leg_handle : legs) {
        // The index counts legs of both kinds from 0, so messages give the position in the
        // caller's list: a scan position after one waypoint is legs[1], although it is stored
        // first in scan_positions.
        const DictFields leg(as_dict(leg_handle), "LiDAR survey legs[" + std::to_string(index++) + "]");
        // The kind is read before the key check because it decides which keys the leg may have.
        const std::string leg_kind = leg.get<std::string>("kind");
        const py::object z = leg.required("z", "float or None");
        const bool has_z = !z.is_none();
        if (leg_kind == "waypoint") {
            leg.only({"kind", "z", "x", "y", "active"});
            SurveyWaypoint w;
            w.has_z = has_z;
            // A missing height is stored as 0.0 with has_z false. Since 0.0 is also a valid
            // height, readers must test has_z before they use z.
            w.z = has_z ? leg.convert<double>(z, "z") : 0.0;
            w.x = leg.get<double>("x");
            w.y = leg.get<double>("y");
            w.active = leg.get<bool>("active");
            // Waypoints and scan positions go to separate lists: the order within each kind is
            // kept, but the order between the two kinds is not recorded.
            decl.waypoints.push_back(w);
        } else if (leg_kind == "scan_position") {
            leg.only({"kind", "z", "x", "y", "azimuth_min", "azimuth_max", "zenith_min", "zenith_max"});
            SurveyScanPosition s;
            s.has_z = has_z;
            s.z = has_z ? leg.convert<double>(z, "z") : 0.0;
            s.x = leg.get<double>("x");
            s.y = leg.get<double>("y");
            s.azimuth_min = leg.get<double>("azimuth_min");
            s.azimuth_max = leg.get<double>("azimuth_max");
            s.zenith_min = leg.get<double>("zenith_min");
            s.zenith_max = leg.get<double>("zenith_max");
            decl.scan_positions.push_back(s);
        } else {
            throw std::invalid_argument("unknown LiDAR survey leg kind: " + leg_kind +
                                        " (accepted: 'waypoint', 'scan_position')");
        }
    }
    return decl;
}

// Works in three steps: parse the dict while holding the GIL, generate the pulses without it, then
// take it again to build the arrays. Parsing must be complete before the release, because it
// touches Python objects.
py::dict compile_survey(const py::dict& declaration) {
    const LidarSurveyDeclaration decl = parse_declaration(declaration);
    // Declared outside the block so that the pulses outlive it. The block's end takes the GIL
    // back, also when the compiler throws, before any Python object is created.
    std::vector<LidarSurveyPulse> pulses;
    {
        // Generation touches only the native declaration.
        py::gil_scoped_release release;
        pulses = compile_lidar_survey(decl);
    }
    const auto n = static_cast<py::ssize_t>(pulses.size());
    // No pulses give arrays of shape (0, 6) and (0,), and the loop does not run.
    py::array_t<float> rows({n, py::ssize_t{6}});
    py::array_t<double> times(n);
    float* r = rows.mutable_data();
    double* t = times.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        const LidarSurveyPulse& p = pulses[static_cast<std::size_t>(i)];
        // The new array is C-contiguous with six floats per pulse, so pulse 2 starts at element
        // 12. Times are kept in a separate double array, as float would lose precision over a long
        // survey.
        float* row = r + i * 6;
        row[0] = p.origin[0];
        row[1] = p.origin[1];
        row[2] = p.origin[2];
        row[3] = p.direction[0];
        row[4] = p.direction[1];
        row[5] = p.direction[2];
        t[i] = p.emission_time;
    }
    py::dict result;
    result["pulses"] = std::move(rows);
    result["times_seconds"] = std::move(times);
    result["compiler_backend"] = py::str(module_backend().word);
    result["native"] = py::bool_(true);
    return result;
}

}  // namespace

// This text is the function's Python help. Its keys and accepted kinds repeat what
// parse_declaration checks, so change the two together.
constexpr const char* kCompileSurveyDoc = R"doc(Turn a LiDAR survey declaration into the pulses a LiDAR run fires.

Parameters
----------
declaration : dict
    "schema_revision" : int, 1.
    "scene_width", "scene_depth" : float, scene extent along x and y, m.
    "scanner" : dict
        "pulse_rate" (pulses per second), "scan_freq" (scan lines per
        second), "scan_angle" (half width of the cross-track sweep,
        degrees), "optics" ("rotating", else oscillating),
        "angular_resolution" (degrees of a static scan, or None).
    "platform" : dict
        "kind" ("aircraft", "uav", "tripod" or "vehicle"), "altitude"
        (default z of aircraft and uav pulses, m), "height" (default z of
        tripod and vehicle pulses, m), "speed" (along waypoint legs, m s-1).
    "legs" : list of dict
        {"kind": "waypoint", "x", "y", "z" (m, or None), "active" (bool)}
        or {"kind": "scan_position", "x", "y", "z", "azimuth_min",
        "azimuth_max", "zenith_min", "zenith_max" (degrees)}.

Returns
-------
dict
    "pulses" : float32 (n, 6)
        Origin x, y, z (m) and unit direction x, y, z of each pulse, in
        firing order (the row is the pulse index).
    "times_seconds" : float64 (n,)
        Emission time of each pulse, s.
    "compiler_backend" : str; "native" : bool.

Raises
------
KeyError, TypeError
    For a missing key or a value of the wrong type.
ValueError
    For an unknown schema, platform or leg kind, a key its dict does not
    take (the message names the nearest accepted key), or invalid values.

Examples
--------
>>> survey = compile_lidar_survey(declaration)
>>> origins = survey["pulses"][:, :3].ravel()  # flat (3N,), as the LiDAR runs take them
>>> directions = survey["pulses"][:, 3:].ravel())doc";

// The declaration itself must be a dict: pybind11 refuses another mapping with a TypeError before
// compile_survey runs, whereas the nested mappings are converted. It can be passed by position
// only.
void install_sensor_lidar_survey(py::module_& m) {
    m.def("compile_lidar_survey", &compile_survey, kCompileSurveyDoc, py::arg("declaration"), py::pos_only());
}

}  // namespace vorn::binding
