// Capability "surface.microwave".
#include <pybind11/numpy.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/binding/array_readers.h"
#include "core/binding/capabilities/installers.h"
#include "core/capabilities/microwave_soil.h"
#include "core/capabilities/microwave_trunk.h"

namespace py = pybind11;

namespace vorn::binding {
namespace {

std::vector<float> soil_vector(const CArray<float>& a) {
    if (a.ndim() != 1 || a.shape(0) < static_cast<py::ssize_t>(kSoilParameterCount)) {
        throw std::invalid_argument("soil parameters must be a 1D array with 12 values");
    }
    return values_of(a);
}

std::vector<float> trunk_vector(const CArray<float>& a) {
    if (a.ndim() != 1 || a.shape(0) < static_cast<py::ssize_t>(kTrunkParameterCount)) {
        throw std::invalid_argument("trunk parameters must be a 1D array with 7 values");
    }
    return values_of(a);
}

std::vector<float> cosine_vector(const CArray<float>& a) {
    if (a.ndim() != 1) throw std::invalid_argument("cosines must be a 1D array");
    return values_of(a);
}

py::array_t<float> rows(const std::vector<float>& values, py::ssize_t columns) {
    py::array_t<float> out({static_cast<py::ssize_t>(values.size()) / columns, columns});
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace

void install_surface_microwave(py::module_& m) {
    m.def(
        "_evaluate_microwave_soil",
        [](double frequency, const CArray<float>& parameters, const CArray<float>& cosines, bool active) {
            const std::vector<float> soil = soil_vector(parameters);
            const std::vector<float> c = cosine_vector(cosines);
            return rows(evaluate_microwave_soil(static_cast<float>(frequency), soil, c, active), 4);
        },
        "Evaluate the microwave soil model; for tests.", py::arg("frequency"), py::arg("parameters"),
        py::arg("cosines"), py::arg("active") = false);
    m.def(
        "_evaluate_microwave_soil_reflectivity",
        [](double frequency, const CArray<float>& parameters, const CArray<float>& cosines, bool allow_hallikainen) {
            const std::vector<float> soil = soil_vector(parameters);
            const std::vector<float> c = cosine_vector(cosines);
            return rows(
                evaluate_microwave_soil_reflectivity(static_cast<float>(frequency), soil, c, allow_hallikainen), 2);
        },
        "Evaluate the microwave soil reflectivity model; for tests.", py::arg("frequency"), py::arg("parameters"),
        py::arg("cosines"), py::arg("allow_hallikainen") = false);
    m.def(
        "_evaluate_microwave_trunk_ground",
        [](double frequency, const CArray<float>& soil_parameters, const CArray<float>& trunk_parameters,
           const CArray<float>& directions_to_trunk, const CArray<float>& directions_to_ground,
           const CArray<float>& ground_normals) {
            const std::vector<float> soil = soil_vector(soil_parameters);
            const std::vector<float> trunk = trunk_vector(trunk_parameters);
            const auto is_n3 = [](const CArray<float>& a) { return a.ndim() == 2 && a.shape(1) == 3; };
            if (!is_n3(directions_to_trunk) || !is_n3(directions_to_ground) || !is_n3(ground_normals) ||
                directions_to_ground.shape(0) != directions_to_trunk.shape(0) ||
                ground_normals.shape(0) != directions_to_trunk.shape(0)) {
                throw std::invalid_argument("direction and normal arrays must all have shape (N, 3)");
            }
            return rows(evaluate_microwave_trunk_ground(static_cast<float>(frequency), soil, trunk,
                                                        values_of(directions_to_trunk),
                                                        values_of(directions_to_ground), values_of(ground_normals)),
                        2);
        },
        "Evaluate the microwave trunk ground model; for tests.", py::arg("frequency"), py::arg("soil_parameters"),
        py::arg("trunk_parameters"),
        py::arg("directions_to_trunk"), py::arg("directions_to_ground"), py::arg("ground_normals"));
    m.def(
        "_evaluate_microwave_trunk",
        [](double frequency, const CArray<float>& parameters, const CArray<float>& cosines, bool active) {
            const std::vector<float> trunk = trunk_vector(parameters);
            const std::vector<float> c = cosine_vector(cosines);
            const float f = static_cast<float>(frequency);
            return rows(active ? evaluate_microwave_trunk_backscatter(f, trunk, c)
                               : evaluate_microwave_trunk(f, trunk, c),
                        4);
        },
        "Evaluate the microwave trunk model; for tests. active=True: per cosine between a ray and the trunk's\n"
        "axis, [HH, HV, VH, VV], the trunk's radar cross-section over the area it shows the ray (what a ray\n"
        "meeting it adds to sigma0; the Vulkan wavefront's trunk table in active mode).",
        py::arg("frequency"), py::arg("parameters"), py::arg("cosines"), py::arg("active") = false);
}

}  // namespace vorn::binding
