/*
 * Copies the sensor settings of a scene's content into a new Python dict, value by value and
 * without converting units.
 */
#include "core/binding/sensor_report.h"

#include <pybind11/numpy.h>

#include <algorithm>

namespace py = pybind11;

namespace vorn::binding {

py::dict sensor_config(const scene::SceneContent& content) {
    const scene::SensorBlock& b = content.sensor;
    py::array_t<float> camera(16);
    // The array owns its 16 floats, so later scene changes do not reach it.
    std::copy(b.camera_to_world, b.camera_to_world + 16, camera.mutable_data());
    py::dict d;
    d["type"] = b.type;
    d["width"] = b.width;
    d["height"] = b.height;
    d["ortho_width"] = b.ortho_width;
    d["ortho_height"] = b.ortho_height;
    d["fov"] = b.fov;
    d["projection_type"] = content.sensor_tail.projection_type;
    d["camera_to_world"] = camera;
    return d;
}

}  // namespace vorn::binding
