// Capability "surface.microwave".
#include <pybind11/numpy.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/binding/array_readers.h"
#include "core/binding/capabilities/installers.h"
#include "core/capabilities/microwave_soil.h"
#include "core/capabilities/microwave_trunk.h"

namespace py = pybind11;

namespace vorn::binding {
namespace {

// Tests only the shape before copying the values out, so code that indexes up to
// kSoilParameterCount - 1 can rely on those entries being present. The values themselves are not
// examined here.
std::vector<float> soil_vector(const CArray<float>& a) {
    // The ndim test has to come first: on a 0-d array shape(0) would raise pybind11's IndexError
    // instead of the message below. The length is a lower bound, so shape (13,) passes while (11,)
    // and (1, 12) are refused. The count is cast to ssize_t to keep the comparison signed.
    if (a.ndim() != 1 || a.shape(0) < static_cast<py::ssize_t>(kSoilParameterCount)) {
        // pybind11 translates std::invalid_argument into a Python ValueError, the exception kind
        // that the docstrings below promise.
        throw std::invalid_argument("soil parameters must be a 1D array with 12 values");
    }
    return values_of(a);
}

// Same contract as soil_vector, with the trunk's own count: 7 values or more pass, 6 are refused.
std::vector<float> trunk_vector(const CArray<float>& a) {
    if (a.ndim() != 1 || a.shape(0) < static_cast<py::ssize_t>(kTrunkParameterCount)) {
        throw std::invalid_argument("trunk parameters must be a 1D array with 7 values");
    }
    return values_of(a);
}

// Unlike the parameter vectors there is no minimum length, so shape (0,) passes and gives an empty
// vector. The range [-1, 1] named in the docstrings is not tested at this point.
std::vector<float> cosine_vector(const CArray<float>& a) {
    if (a.ndim() != 1) throw std::invalid_argument("cosines must be a 1D array");
    return values_of(a);
}

// Copies a flat result, stored row after row, into a 2D NumPy array that owns its memory.
// values.size() must be a multiple of columns: the division drops a remainder, while the copy
// writes every value.
py::array_t<float> rows(const std::vector<float>& values, py::ssize_t columns) {
    // Twelve values with 4 columns give shape (3, 4); an empty vector gives (0, 4), which keeps
    // the column count for the caller.
    py::array_t<float> out({static_cast<py::ssize_t>(values.size()) / columns, columns});
    // An array_t built from a shape alone is C-contiguous, so one linear copy is enough: flat
    // value i * columns + j lands in row i, column j. With 4 columns, value 6 goes to row 1,
    // column 2.
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}


// The helpers' docstrings: the public way to fill the response tables of
// the Vulkan module's run_microwave_wavefront (and to see what the CUDA
// runs evaluate on the device).
constexpr const char* kSoilVector = R"doc(A soil: float32, 12 values (more are ignored): 0 sand and 1 clay
    fractions (0 to 1), 2 volumetric moisture (m3 m-3, 0 to 1), 3
    roughness H_r, 4 and 5 roughness exponents N_V and N_H, 6 polarisation
    mixing Q, 7 surface and 8 deep temperature (K, 150 to 400), 9 the
    permittivity model (truncated: 0 Mironov-type, 2 Hallikainen-type
    where allowed, else Dobson-type), 10 RMS height (m), 11 unused)doc";

// Must go through with_soil before it reaches m.def; passed directly, help() would show the raw
// %SOIL% marker.
constexpr const char* kSoilDoc = R"doc(
The soil model at each cosine, for a radiometer (passive) or a radar
(active): what run_microwave_wavefront's passive_soil_table and
active_soil_table hold per soil, filled at numpy.linspace(0, 1, R).

Parameters
----------
frequency : float
    Hz (1e7 to 1e12: 1.4 GHz is 1.4e9).
parameters : array_like of float32, shape (12,)
    %SOIL%.
cosines : array_like of float32, shape (N,)
    Cosines of the angle between a ray and the soil's normal (|c| is
    used, at least 0.001).
active : bool, optional
    False (default): the emission model; True: the backscatter model.

Returns
-------
numpy.ndarray of float32, shape (N, 4)
    Passive: [T_H, T_V, Gamma_H, Gamma_V] per cosine, the brightness
    temperatures the rough soil emits (K, at its effective temperature)
    and its rough reflectivities. Active: [sigma_HH, sigma_HV, sigma_VH,
    sigma_VV], linear backscatter coefficients.

Raises
------
ValueError
    parameters not 1-D with 12 values, cosines not 1-D or outside [-1, 1],
    a value the model reads not finite, a frequency that is not finite and
    positive, or an input outside its physical domain, named with its
    value and range ("microwave input is outside its physical domain:
    parameters[7] = 22 (must be in [150, 400] K: temperatures are in K,
    not degrees Celsius)").
)doc";

// The text after the %SOIL% marker continues the sentence that kSoilVector leaves open, so
// kSoilVector must keep ending without a full stop.
constexpr const char* kSoilReflectivityDoc = R"doc(
The smooth soil surface's Fresnel reflectivity at each cosine. Times the
coherent loss of the soil's roughness, exp(-(2 k0 s c)^2) with k0 = 2 pi
frequency / 2.998e8 and s the RMS height (parameters[10]), it is the soil's
coherent (specular) reflectivity: what run_microwave_wavefront's
smooth_soil_table (at the radar's frequency) and, with
allow_hallikainen=True, its dihedral_ground_table hold.

Parameters
----------
frequency : float
    Hz (1e7 to 1e12).
parameters : array_like of float32, shape (12,)
    %SOIL%. Reads 0, 1, 2, 7 and 9.
cosines : array_like of float32, shape (N,)
    Cosines of incidence (|c| is used, at least 0.001).
allow_hallikainen : bool, optional
    Model 2 selects the Hallikainen-type permittivity (else Dobson-type,
    as by default).

Returns
-------
numpy.ndarray of float32, shape (N, 2)
    [Gamma_H, Gamma_V] per cosine.

Raises
------
ValueError
    As _evaluate_microwave_soil.
)doc";

// Holds no %SOIL% marker, so it is handed to m.def as it is.
constexpr const char* kTrunkGroundDoc = R"doc(
The trunk-ground double bounce of a finite dielectric cylinder standing
over a rough soil, per geometry: the wave going to the trunk along
directions_to_trunk, scattered by it along directions_to_ground onto a
ground of normal ground_normals, and reflected back. Divided by the soil's
coherent reflectivity at the cosine it meets the ground, it fills
run_microwave_wavefront's trunk_dihedral_scattering (the guide's recipe).

Parameters
----------
frequency : float
    Hz (1e7 to 1e12).
soil_parameters : array_like of float32, shape (12,)
    The soil below (_evaluate_microwave_soil's parameters; reads 0, 1, 2,
    7, 9 and the RMS height 10).
trunk_parameters : array_like of float32, shape (7,)
    0 radius and 1 length (m, positive), 2 gravimetric wood moisture, 3
    temperature (K, 150 to 400), 4, 5, 6 the axis direction.
directions_to_trunk, directions_to_ground, ground_normals : array_like of float32, shape (N, 3)
    Unit directions of travel (the incident wave, the wave towards the
    ground) and the ground's normal, per row.

Returns
-------
numpy.ndarray of float32, shape (N, 2)
    [HH, VV] of the double bounce per row (linear, per unit area like sigma0).

Raises
------
ValueError
    Arrays of other shapes, values that are not finite, a trunk without
    radius or length, a trunk too thick in wavelengths for the cylinder
    series, or an input outside its physical domain, named with its value
    and range.
)doc";

constexpr const char* kTrunkDoc = R"doc(
The trunk model at each cosine: the smooth wood surface's emission and
reflectivity (passive), or the trunk's backscatter per ray (active): what
run_microwave_wavefront's trunk_response_table holds per trunk.

Parameters
----------
frequency : float
    Hz (1e7 to 1e12).
parameters : array_like of float32, shape (7,)
    0 radius and 1 length (m), 2 gravimetric wood moisture (fraction), 3
    temperature (K, 150 to 400), 4, 5, 6 the axis direction (need not be
    unit). Passive reads 2 and 3; active all seven (radius and length
    positive).
cosines : array_like of float32, shape (N,)
    Passive: cosines of the angle between a ray and the wood surface's
    normal. Active: cosines of the angle between a ray and the trunk's axis.
active : bool, optional
    False (default) or True, as above.

Returns
-------
numpy.ndarray of float32, shape (N, 4)
    Passive: [T_H, T_V, Gamma_H, Gamma_V], the brightness temperatures
    the wood emits (K) and its Fresnel reflectivities. Active: [HH, HV,
    VH, VV], the trunk's radar cross-section 4 pi |f|^2 (finite-cylinder
    amplitudes at the backscatter direction) over the area it shows the
    ray, 2 r L sin(psi) + pi r^2 cos(psi): what a ray that meets the trunk
    adds to sigma0, so that the rays over a pixel add up to the
    cross-section over the pixel's area.

Raises
------
ValueError
    parameters not 1-D with 7 values, cosines not 1-D or outside [-1, 1],
    values read that are not finite, a frequency that is not finite and
    positive, in active mode a trunk without radius, length or axis, or an
    input outside its physical domain, named with its value and range.
)doc";

// Expands the %SOIL% marker so that both soil docstrings share one parameter list. Text without
// the marker comes back unchanged.
std::string with_soil(const char* doc) {
    std::string text = doc;
    const std::string key = "%SOIL%";
    // Each pass searches again from the start of the text, so the loop ends only because
    // kSoilVector does not itself contain the marker. Both soil docstrings hold it once: one
    // replacement, then find returns npos.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), kSoilVector);
    return text;
}

}  // namespace

// Binds four functions that share one path: check the shapes, copy the NumPy inputs into vectors,
// call the evaluator, and shape its flat result with rows. The column count given to rows must
// match what the evaluator writes per row, 4 for the soil and trunk models and 2 for reflectivity
// and double bounce. No call guard releases the GIL, which rows needs to create its array.
void install_surface_microwave(py::module_& m) {
    m.def(
        "_evaluate_microwave_soil",
        [](double frequency, const CArray<float>& parameters, const CArray<float>& cosines, bool active) {
            // Parameters are checked before cosines, so when both have a wrong shape the caller
            // sees the parameter error.
            const std::vector<float> soil = soil_vector(parameters);
            const std::vector<float> c = cosine_vector(cosines);
            // The frequency arrives as a double and is narrowed to float here. Between 2^30 and
            // 2^31 Hz floats lie 128 Hz apart, so 1.4e9 is kept exactly but 1400000100 becomes
            // 1400000128.
            return rows(evaluate_microwave_soil(static_cast<float>(frequency), soil, c, active), 4);
        },
        with_soil(kSoilDoc).c_str(), py::arg("frequency"), py::arg("parameters"), py::arg("cosines"),
        py::arg("active") = false);
    // The string from with_soil is a temporary that lives until the end of this statement. That is
    // long enough, because pybind11 copies the docstring while it creates the function.
    m.def(
        "_evaluate_microwave_soil_reflectivity",
        [](double frequency, const CArray<float>& parameters, const CArray<float>& cosines, bool allow_hallikainen) {
            const std::vector<float> soil = soil_vector(parameters);
            const std::vector<float> c = cosine_vector(cosines);
            // Two columns here, not four: this evaluator yields only the H and V reflectivities
            // for each cosine.
            return rows(
                evaluate_microwave_soil_reflectivity(static_cast<float>(frequency), soil, c, allow_hallikainen), 2);
        },
        with_soil(kSoilReflectivityDoc).c_str(), py::arg("frequency"), py::arg("parameters"), py::arg("cosines"),
        py::arg("allow_hallikainen") = false);
    m.def(
        "_evaluate_microwave_trunk_ground",
        [](double frequency, const CArray<float>& soil_parameters, const CArray<float>& trunk_parameters,
           const CArray<float>& directions_to_trunk, const CArray<float>& directions_to_ground,
           const CArray<float>& ground_normals) {
            // Soil and trunk have different minimum lengths, so each goes through its own check,
            // soil first.
            const std::vector<float> soil = soil_vector(soil_parameters);
            const std::vector<float> trunk = trunk_vector(trunk_parameters);
            // Testing ndim before shape(1) keeps a 1D array from raising IndexError, so it gets
            // the ValueError below.
            const auto is_n3 = [](const CArray<float>& a) { return a.ndim() == 2 && a.shape(1) == 3; };
            // The row counts are compared only once all three arrays are known to be 2D. They must
            // be equal because nothing is broadcast: with 100 directions, a single ground normal
            // of shape (1, 3) is refused and has to be repeated 100 times. Three arrays of shape
            // (0, 3) pass.
            if (!is_n3(directions_to_trunk) || !is_n3(directions_to_ground) || !is_n3(ground_normals) ||
                directions_to_ground.shape(0) != directions_to_trunk.shape(0) ||
                ground_normals.shape(0) != directions_to_trunk.shape(0)) {
                throw std::invalid_argument("direction and normal arrays must all have shape (N, 3)");
            }
            // The evaluator takes the directions as flat vectors, 3N floats each, and the result
            // goes back as one [HH, VV] row per geometry.
            return rows(evaluate_microwave_trunk_ground(static_cast<float>(frequency), soil, trunk,
                                                        values_of(directions_to_trunk),
                                                        values_of(directions_to_ground), values_of(ground_normals)),
                        2);
        },
        kTrunkGroundDoc, py::arg("frequency"), py::arg("soil_parameters"),
        py::arg("trunk_parameters"),
        py::arg("directions_to_trunk"), py::arg("directions_to_ground"), py::arg("ground_normals"));
    // The active flag has a default of False, so a call without it runs the passive model.
    m.def(
        "_evaluate_microwave_trunk",
        [](double frequency, const CArray<float>& parameters, const CArray<float>& cosines, bool active) {
            const std::vector<float> trunk = trunk_vector(parameters);
            const std::vector<float> c = cosine_vector(cosines);
            const float f = static_cast<float>(frequency);
            // The soil evaluator takes active as an argument, but the trunk has two separate
            // functions, so the choice is made here. Both branches must fill four values per
            // cosine for the shared column count to hold, although the columns mean different
            // things in each mode.
            return rows(active ? evaluate_microwave_trunk_backscatter(f, trunk, c)
                               : evaluate_microwave_trunk(f, trunk, c),
                        4);
        },
        kTrunkDoc, py::arg("frequency"), py::arg("parameters"), py::arg("cosines"), py::arg("active") = false);
}

}  // namespace vorn::binding
