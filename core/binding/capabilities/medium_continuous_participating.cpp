// Capability "medium.continuous_participating".
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <vector>

#include "core/binding/capabilities/installers.h"
#include "core/capabilities/homogeneous_spectrum.h"

namespace py = pybind11;

namespace vorn::binding {

// The lists arrive as vectors copied from Python sequences, with each number narrowed to float;
// only the temperature stays a double.
void install_medium_continuous_participating(py::module_& m) {
    m.def("_compile_homogeneous_spectrum",
          [](const std::vector<float>& grid, const std::vector<float>& absorption,
             const std::vector<float>& scattering, const std::vector<float>& asymmetry,
             const std::vector<float>& requested, double temperature) {
              const HomogeneousSpectrum spectrum =
                  compile_homogeneous_spectrum(grid, absorption, scattering, asymmetry, requested, temperature);
              // The table goes back as a flat one-dimensional array in the order
              // compile_homogeneous_spectrum wrote it, so a caller that wants rows has to reshape
              // it. The array owns a copy, since the spectrum dies with this call.
              py::array_t<float> table(static_cast<py::ssize_t>(spectrum.table.size()));
              std::copy(spectrum.table.begin(), spectrum.table.end(), table.mutable_data());
              // Widening to double is exact, so Python sees the float value itself: 0.1f would
              // show as 0.10000000149011612.
              return py::make_tuple(table, static_cast<double>(spectrum.max_extinction),
                                    static_cast<double>(spectrum.max_scattering));
          }, "Compile a homogeneous medium spectrum onto requested wavelengths; for tests.",
              py::arg("wavelength_grid"), py::arg("absorption"), py::arg("scattering"), py::arg("asymmetry"),
              py::arg("requested_wavelengths"), py::arg("temperature"), py::pos_only());
}

}  // namespace vorn::binding
