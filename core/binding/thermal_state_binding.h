// The thermal and fluorescence state methods of every scene class: thermal
// mode and band wavelengths, per-primitive emissivities, temperatures and
// fluorescence spectra, per-instance Turbid thermal state, SIF spectra and
// source fields, and the fluorescence-only mode. Host tables only.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/backend_traits.h"
#include "core/binding/array_readers.h"
#include "core/binding/bool_argument.h"
#include "core/binding/module.h"
#include "core/binding/scene_change.h"
#include "core/binding/scene_docs.h"

namespace vorn::binding {

namespace detail {

// Allocates without filling: the elements hold whatever was in memory, so the caller must write
// each of the n before handing the array to Python. The size is cast because NumPy lengths are
// signed; n = 0 gives an empty array.
inline pybind11::array_t<float> float_array(std::size_t n) {
    return pybind11::array_t<float>(static_cast<pybind11::ssize_t>(n));
}

// An array that must have one dimension; the backend decides the error type.
template <class T>
void require_one_dimension(const CArray<T>& a, SceneArgumentRules::Error error, const char* message) {
    // Only the number of dimensions counts, so an empty 1-D array passes, while a scalar or a (3,
    // 1) array is refused. pybind11 turns the first exception into RuntimeError and the second
    // into ValueError; an error kind other than runtime_error takes the second.
    if (a.ndim() == 1) return;
    if (error == SceneArgumentRules::Error::runtime_error) throw std::runtime_error(message);
    throw std::invalid_argument(message);
}

}  // namespace detail

// Registers the methods on a scene class that is already declared. Setters whose lambda captures
// nothing go through changing as plain function pointers, which is what the unary + makes of them;
// the two that need rules capture it, cannot become pointers, and call lock_scene_for_change
// themselves. The const getters use neither. Each py::arg list must follow the order of its
// lambda's parameters, because pybind11 pairs them by position and checks only their number.
template <class Scene, class... Options>
void def_thermal_state_methods(pybind11::class_<Scene, Options...>& cls,
                               const BackendTraits& backend = module_backend()) {
    namespace py = pybind11;
    // The module's own record, which outlives the module.
    const SceneArgumentRules* rules = &backend.scene_arguments;
    // Captures the pointer by value, as the two setters below do: those run long after this
    // function has returned, when a reference to the local variable would dangle.
    const auto doc = [rules](const char* method) { return scene_doc(*rules, method); };
    // A list only (not any sequence); each element goes through the float
    // conversion, so one that does not convert is a cast error.
    cls.def("set_thermal_mode", changing(+[](Scene& s, const BoolArgument& enabled, const py::list& wavelengths) {
                const bool on = enabled.get("enabled");
                // Converting into a local vector first means that a bad element, say the third of
                // five, throws before set_thermal_mode is reached, so the scene keeps its mode and
                // bands.
                std::vector<float> values;
                values.reserve(wavelengths.size());
                for (py::handle w : wavelengths) values.push_back(py::cast<float>(w));
                s.set_thermal_mode(on, std::move(values));
            }),
            doc("set_thermal_mode"), py::arg("enabled"), py::arg("wavelengths"));
    cls.def("thermal_mode", [](const Scene& s) { return s.thermal_mode(); }, doc("thermal_mode"));
    cls.def("band_wavelengths", [](const Scene& s) { return py::cast(s.band_wavelengths()); }, doc("band_wavelengths"));
    // --- per-primitive and per-instance state ---
    cls.def("set_primitive_emissivities",
            [rules](Scene& s, const CArray<float>& emissivities) {
                // The guard is never read; it works by living to the end of the lambda, so the
                // shape check and the store both run under it, and an exception from either
                // destroys it on the way out.
                [[maybe_unused]] auto guard = lock_scene_for_change(s);
                detail::require_one_dimension(emissivities, rules->one_dimension_error, "emissivities must be 1D");
                s.set_primitive_emissivities(values_of(emissivities));
            },
            doc("set_primitive_emissivities"), py::arg("emissivities"));
    cls.def("get_primitive_emissivities", [](const Scene& s) {
        // The table is copied into a new array, so Python code that edits the result does not
        // alter the scene. An empty table gives an array of length 0 rather than None.
        const auto& v = s.primitive_emissivities();
        auto out = detail::float_array(v.size());
        std::copy(v.begin(), v.end(), out.mutable_data());
        return out;
    }, doc("get_primitive_emissivities"));
    cls.def("set_primitive_temperatures",
            [rules](Scene& s, const CArray<float>& temperatures) {
                [[maybe_unused]] auto guard = lock_scene_for_change(s);
                detail::require_one_dimension(temperatures, rules->one_dimension_error, "temperatures must be 1D");
                s.set_primitive_temperatures(values_of(temperatures));
            },
            doc("set_primitive_temperatures"), py::arg("temperatures"));
    cls.def("clear_primitive_temperatures", changing(+[](Scene& s) { s.clear_primitive_temperatures(); }),
            doc("clear_primitive_temperatures"));
    cls.def(
        "get_primitive_temperatures",
        [](const Scene& s) {
            const auto& v = s.primitive_temperatures();
            auto out = detail::float_array(v.size());
            std::copy(v.begin(), v.end(), out.mutable_data());
            return out;
        },
        doc("get_primitive_temperatures"));
    // The band count is a separate argument because a number of values alone is ambiguous: 12
    // values are 3 spectra of 4 bands or 4 spectra of 3.
    cls.def("set_primitive_sif_spectra", changing(+[](Scene& s, const CArray<float>& spectra, std::int32_t bands) {
                s.set_primitive_sif_spectra(values_of(spectra), bands);
            }),
            doc("set_primitive_sif_spectra"), py::arg("spectra"), py::arg("n_sif_bands"));
    // Both faces share one band count. The arrays have the same type, so exchanging them here or
    // in the py::arg list still compiles and silently swaps the sides.
    cls.def("set_primitive_sif_spectra_sided",
            changing(+[](Scene& s, const CArray<float>& normal_face, const CArray<float>& reverse_face,
                        std::int32_t bands) {
                s.set_primitive_sif_spectra_sided(values_of(normal_face), values_of(reverse_face), bands);
            }),
            doc("set_primitive_sif_spectra_sided"), py::arg("normal_face"), py::arg("reverse_face"),
            py::arg("n_sif_bands"));
    cls.def("set_primitive_fluorescence_state_sided",
            changing(+[](Scene& s, const CArray<float>& normal_face, const CArray<float>& reverse_face,
                         std::int32_t n_sif_bands, const CArray<float>& apar, std::int32_t n_apar_bands,
                         const CArray<float>& absorption_partition, const CArray<float>& fluorescence_yield,
                         std::int32_t matrix_set_id) {
                // Eight arguments go by position: n_sif_bands belongs to the two face arrays
                // before it, and n_apar_bands to apar. Five are float arrays and three are 32-bit
                // integers, so a changed order within either group goes unnoticed by the type
                // system.
                s.set_primitive_fluorescence_state_sided(values_of(normal_face), values_of(reverse_face), n_sif_bands,
                                                         values_of(apar), n_apar_bands, values_of(absorption_partition),
                                                         values_of(fluorescence_yield), matrix_set_id);
            }),
            doc("set_primitive_fluorescence_state_sided"), py::arg("normal_face"), py::arg("reverse_face"),
            py::arg("n_sif_bands"), py::arg("apar"),
            py::arg("n_apar_bands"), py::arg("absorption_partition"), py::arg("fluorescence_yield"),
            py::arg("matrix_set_id"));
    cls.def("clear_primitive_sif_spectra", changing(+[](Scene& s) { s.clear_primitive_sif_spectra(); }),
            doc("clear_primitive_sif_spectra"));
    cls.def("set_instance_turbid_thermal_state",
            changing(+[](Scene& s, const CArray<float>& sunlit, const CArray<float>& shaded,
                         const CArray<float>& fraction, const CArray<float>& emissivity) {
                // Python callers use the longer names temperature_sunlit, temperature_shaded and
                // sunlit_fraction for the first three arrays; only the order links them to the
                // parameters here.
                s.set_instance_turbid_thermal_state(values_of(sunlit), values_of(shaded), values_of(fraction),
                                                    values_of(emissivity));
            }),
            doc("set_instance_turbid_thermal_state"), py::arg("temperature_sunlit"), py::arg("temperature_shaded"),
            py::arg("sunlit_fraction"),
            py::arg("emissivity"));
    cls.def("clear_instance_turbid_thermal_state", changing(+[](Scene& s) { s.clear_instance_turbid_thermal_state(); }), doc("clear_instance_turbid_thermal_state"));
    cls.def("set_instance_sif_spectra", changing(+[](Scene& s, const CArray<float>& spectra, std::int32_t bands) {
                s.set_instance_sif_spectra(values_of(spectra), bands);
            }),
            doc("set_instance_sif_spectra"), py::arg("spectra"), py::arg("n_sif_bands"));
    cls.def("clear_instance_sif_spectra", changing(+[](Scene& s) { s.clear_instance_sif_spectra(); }), doc("clear_instance_sif_spectra"));
    cls.def("set_instance_sif_source_fields",
            changing(+[](Scene& s, const CArray<float>& spatial, const CArray<float>& orientation,
                        const CArray<float>& joint, const CArray<float>& direct_joint, const CArray<float>& bounds_min,
                        const CArray<float>& bounds_max, const CArray<std::int32_t>& grid_dims, std::int32_t bands,
                        std::int32_t stride, std::int32_t theta_bins, std::int32_t phi_bins) {
                // The braces fill the fields by position, so this list must follow the order in
                // InstanceSifSourceFields. The first six are float tables and a swap among them
                // would compile; grid_dims alone holds integers.
                typename Scene::InstanceSifSourceFields f{values_of(spatial),    values_of(orientation),
                                                 values_of(joint),      values_of(direct_joint),
                                                 values_of(bounds_min), values_of(bounds_max),
                                                 values_of(grid_dims)};
                s.set_instance_sif_source_fields(std::move(f), bands, stride, theta_bins, phi_bins);
            }),
            doc("set_instance_sif_source_fields"), py::arg("spatial_spectra"), py::arg("orientation_spectra"), py::arg("joint_spectra"),
            py::arg("direct_joint_spectra"), py::arg("bounds_min"), py::arg("bounds_max"), py::arg("grid_dims"),
            py::arg("n_sif_bands"), py::arg("spatial_cell_stride"), py::arg("orientation_theta_bins"),
            py::arg("orientation_phi_bins"));
    cls.def("clear_instance_sif_source_fields", changing(+[](Scene& s) { s.clear_instance_sif_source_fields(); }), doc("clear_instance_sif_source_fields"));
    // Takes pybind11's own bool conversion, which also accepts objects with a truth value such as
    // 1 or None, whereas set_thermal_mode reads its flag through BoolArgument.
    cls.def("set_sif_only_mode", changing(+[](Scene& s, bool enabled) { s.set_sif_only_mode(enabled); }),
            doc("set_sif_only_mode"), py::arg("enabled"));
}

}  // namespace vorn::binding
