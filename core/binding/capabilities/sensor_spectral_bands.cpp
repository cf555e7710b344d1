// Capability "sensor.spectral_bands".
#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/binding/array_readers.h"
#include "core/binding/capabilities/installers.h"
#include "core/capabilities/spectral_bands.h"

namespace py = pybind11;

namespace vorn::binding {
namespace {

// Each entry as a float32 vector; entries must be one-dimensional.
std::vector<std::vector<float>> read_band_entries(const py::sequence& entries, const char* label) {
    std::vector<std::vector<float>> out;
    out.reserve(entries.size());
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(entries.size()); ++i) {
        // Own the entry: a sequence may create it on access (rows of an array).
        const py::object entry = entries[i];
        // An entry of another dtype is converted to float32, and a strided one is copied. A bare
        // number becomes a zero-dimensional array, which the next check refuses.
        const CArray<float> a(entry);
        if (a.ndim() != 1) throw std::invalid_argument(std::string(label) + " entries must be one-dimensional");
        out.push_back(values_of(a));
    }
    return out;
}

// Replaces the last axis, simulation wavelengths, by one of bands and keeps the leading axes:
// values of shape (4, 5, 100) with 3 bands are read as 20 rows of 100 and give (4, 5, 3).
py::array_t<float> integrate_srf(const CArray<float>& values, const CArray<float>& simulation_wavelengths,
                                 const py::sequence& band_srf_wavelengths, const py::sequence& band_srf_responses) {
    // A scalar is refused first because the check below reads the last axis, which it does not
    // have.
    if (values.ndim() == 0) throw std::invalid_argument("SRF input must have at least one dimension");
    if (simulation_wavelengths.ndim() != 1) {
        throw std::invalid_argument("simulation wavelengths must be one-dimensional");
    }
    const py::ssize_t m = simulation_wavelengths.shape(0);
    if (values.shape(values.ndim() - 1) != m) {
        throw std::invalid_argument("SRF input's last dimension must match simulation wavelengths");
    }
    const std::vector<std::vector<float>> wavelengths = read_band_entries(band_srf_wavelengths, "SRF wavelength");
    const std::vector<std::vector<float>> responses = read_band_entries(band_srf_responses, "SRF response");
    const SrfTable table = compile_srf_table(values_of(simulation_wavelengths), wavelengths, responses);

    std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
    shape.back() = table.band_count;
    py::array_t<float> out(shape);
    const std::uint64_t rows = static_cast<std::uint64_t>(values.size() / m);
    // A leading axis of length 0 leaves no rows, and the empty array is returned without calling
    // the kernel.
    if (rows > 0) {
        // Both pointers are taken while the GIL is held; the kernel then works on raw memory and
        // the native table alone. The GIL is back at the end of this block, before the array is
        // returned.
        const float* in = values.data();
        float* dst = out.mutable_data();
        py::gil_scoped_release unlocked;
        integrate_srf_table(in, rows, table, dst);
    }
    return out;
}

}  // namespace

// The band arguments may be any Python sequence, such as a list of arrays or a two-dimensional
// array whose rows are the bands.
void install_sensor_spectral_bands(py::module_& m) {
    m.def("_integrate_srf", &integrate_srf, "Integrate values over band spectral response functions; for tests.",
        py::arg("values"), py::arg("simulation_wavelengths"),
          py::arg("band_srf_wavelengths"), py::arg("band_srf_responses"));
}

}  // namespace vorn::binding
