/*
 * Converts the request dicts of the plant processes into native requests, and the native results
 * back into dicts of NumPy arrays. A reader refuses unknown keys, converts the arrays, tests their
 * shapes, points the request's fields into the array buffers and ends with the native validation.
 * The pointers stay good only while the arrays live, so request and arrays travel together in one
 * HeldRequest, which must outlast the run. Each packager fills a payload dict and hands it with
 * the execution record to make_payload_result. Readers and packagers create and release Python
 * objects, so the calling thread must hold the GIL throughout.
 */
#include "core/binding/plant_process_binding.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/binding/request_arrays.h"

namespace vorn::binding {

namespace py = pybind11;

namespace {

using namespace request_arrays;

// Python floats are doubles while the requests store 32-bit floats, so the value is read in full
// and then rounded once to the nearest float: a tolerance of 0.1 reaches the native code as about
// 0.1000000015.
float read_float(const DictFields& d, const char* key) { return static_cast<float>(d.get<double>(key)); }
std::int32_t read_int(const DictFields& d, const char* key) { return d.get<std::int32_t>(key); }

// Raises Python's ValueError. Callers rely on it not returning: the lines after a failed shape
// test index dimensions that the test has just found to be absent.
[[noreturn]] void value_error(const char* message) { throw py::value_error(message); }

// The conversion of the entry under `key`, which must have one dimension.
template <class Array>
Array require_rank_one(const DictFields& d, const char* key) {
    // Conversion comes first, so the rank is judged on the converted array; a 0-d value or an (n,
    // 1) column is refused with the key's name in the message. Length is not compared here, since
    // the helper knows only one key.
    Array a = convert<Array>(d, key);
    if (a.ndim() != 1) throw py::value_error(std::string(key) + " must be rank one");
    return a;
}

// Copies the first `count` values into a new one-dimensional array that owns its memory, so the
// result may be destroyed afterwards. The array's dtype follows the vector's element type. With
// five values and a count of three, the array has the first three; a count of zero gives an empty
// array.
template <class T>
py::array_t<T> values_to_array(const std::vector<T>& values, std::size_t count) {
    // Must precede the copy, which reads `count` values without looking at the vector's end. A
    // short vector is a broken promise of the native run and not a user mistake, hence logic_error
    // instead of ValueError.
    if (values.size() < count) throw std::logic_error("native plant process result is shorter than its element count");
    py::array_t<T> a(static_cast<py::ssize_t>(count));
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count), a.mutable_data());
    return a;
}

// As values_to_array, taking the values over instead of copying them: a large
// result is never written twice, so the call returns (and answers Ctrl-C)
// right after its run.
template <class T>
py::array_t<T> adopt_values(std::vector<T>&& values, std::size_t count) {
    // Must precede the resize: growing a short vector would pad it with zeros, and missing results
    // would pass for real ones.
    if (values.size() < count) throw std::logic_error("native plant process result is shorter than its element count");
    // Can only shrink at this point, which keeps the vector's buffer where it is; nothing is
    // reallocated or copied before the array takes it over.
    values.resize(count);
    return adopt_array(std::move(values), {static_cast<py::ssize_t>(count)});
}

// The masks and the iteration's outcome, common to the scene-coupled results.
template <class Result>
void put_closure_outcome(py::dict& payload, const Result& r, std::size_t n) {
    // Works for any result type with these five members. The two masks have one entry per element
    // and go through the length test of values_to_array, while the other three are single values
    // for the whole iteration and become plain Python scalars.
    payload["active_mask"] = values_to_array(r.active_mask, n);
    payload["element_converged"] = values_to_array(r.element_converged, n);
    payload["iterations"] = py::int_(r.iterations);
    payload["converged"] = py::bool_(r.converged);
    payload["final_max_temperature_change"] = py::float_(r.final_max_temperature_change);
}

// --- shared spectra and selection -----------------------------------------------------

// The keys that read_spectra takes, in every request that carries spectra.
#define SPECTRA_KEYS                                                                                              \
    "absorbed_top", "absorbed_bottom", "absorbed_direct", "wavelengths", "sunlit_fraction", "material_ids",       \
        "material_active", "absorption_driver_fraction", "selected_absorbed_top", "selected_absorbed_bottom",     \
        "selected_absorbed_direct", "absorption_partition_valid"

// Owns the converted spectra between reading and filling. The intended order is read_spectra,
// check_spectra_shapes, fill_spectra: the first sets the arrays, the second judges them together,
// the third points a request at them. For a request without photosynthesis, material_fluorescent
// and formulation stay the empty arrays they are constructed as.
struct SpectraArrays {
    FloatArray top, bottom, direct, wavelengths, sunlit_fraction;
    Int32Array material_ids;
    ByteArray material_active;
    ByteArray material_fluorescent;  // static photosynthesis only
    py::array formulation;           // static photosynthesis only
    FloatArray driver;
    FloatArray selected_top, selected_bottom, selected_direct;
    ByteArray partition_valid;
    // Set by check_spectra_shapes and read by fill_spectra. Filling before checking would leave it
    // false and silently drop a selection that the caller gave.
    bool selection_in_use = false;
};

// An absent key becomes a 0 x 0 array, so later code always has an array to ask for its rank and
// size. Its size of zero is what check_spectra_shapes takes as "not given"; an empty array passed
// by the caller is treated the same way.
FloatArray optional_spectrum(const DictFields& d, const char* key) {
    if (d.has(key)) return convert<FloatArray>(d, key);
    return FloatArray(std::vector<py::ssize_t>{0, 0});
}

// Converts the shared keys in order (with the static photosynthesis keys in
// between when `photosynthesis`).
SpectraArrays read_spectra(const DictFields& d, bool photosynthesis) {
    SpectraArrays s;
    s.top = convert<FloatArray>(d, "absorbed_top");
    s.bottom = convert<FloatArray>(d, "absorbed_bottom");
    s.direct = convert<FloatArray>(d, "absorbed_direct");
    s.wavelengths = convert<FloatArray>(d, "wavelengths");
    s.sunlit_fraction = convert<FloatArray>(d, "sunlit_fraction");
    s.material_ids = convert<Int32Array>(d, "material_ids");
    s.material_active = convert<ByteArray>(d, "material_active");
    // These two keys belong to the static photosynthesis request alone. material_active has to be
    // converted before them, because its size is the number of formulation codes demanded.
    if (photosynthesis) {
        s.material_fluorescent = convert<ByteArray>(d, "material_fluorescent");
        // Goes through its own reader, which leaves the element type as given: codes of another
        // dtype are refused where an ordinary conversion could have changed them to uint8.
        s.formulation = require_formulation_array(d.required("formulation", "array of uint8"),
                                                  static_cast<std::uint64_t>(s.material_active.size()));
    }
    s.driver = convert<FloatArray>(d, "absorption_driver_fraction");
    s.selected_top = optional_spectrum(d, "selected_absorbed_top");
    s.selected_bottom = optional_spectrum(d, "selected_absorbed_bottom");
    s.selected_direct = optional_spectrum(d, "selected_absorbed_direct");
    s.partition_valid = d.has("absorption_partition_valid")
                            ? convert<ByteArray>(d, "absorption_partition_valid")
                            : ByteArray(std::vector<py::ssize_t>{0});
    return s;
}

// The three shape tests; decides whether the selection is in use.
void check_spectra_shapes(SpectraArrays& s) {
    // The rank tests stand first in the chain because && stops at the first failure, and shape(0)
    // and shape(1) exist only for arrays that passed them. For 100 elements and 5 bands all three
    // arrays must be (100, 5); broadcasting a (1, 5) array is not offered.
    const bool spectra_ok = s.top.ndim() == 2 && s.bottom.ndim() == 2 && s.direct.ndim() == 2 &&
                            s.bottom.shape(0) == s.top.shape(0) && s.bottom.shape(1) == s.top.shape(1) &&
                            s.direct.shape(0) == s.top.shape(0) && s.direct.shape(1) == s.top.shape(1);
    if (!spectra_ok) value_error("absorbed spectra must share shape [element, band]");
    const py::ssize_t n = s.top.shape(0), b = s.top.shape(1);
    // The driver table is per material and not per element: with 3 materials and 5 bands it must
    // be (3, 5), however many elements there are. The material count is taken from
    // material_active, as it is in fill_spectra.
    if (s.driver.ndim() != 2 || s.driver.shape(0) != s.material_active.size() || s.driver.shape(1) != b) {
        value_error("absorption_driver_fraction must have shape [material, band]");
    }
    // An empty array of one or more dimensions means "not given"; a 0-d
    // array holds one value and so turns the selection on.
    auto given = [](const py::array& a) { return a.ndim() == 0 || a.size() != 0; };
    // One given array is enough to turn the selection on, and the test below then demands all
    // four. Passing only selected_absorbed_top therefore fails, because the absent arrays are
    // still 0 x 0 or empty.
    s.selection_in_use =
        given(s.selected_top) || given(s.selected_bottom) || given(s.selected_direct) || given(s.partition_valid);
    if (s.selection_in_use) {
        auto element_band = [n, b](const FloatArray& a) { return a.ndim() == 2 && a.shape(0) == n && a.shape(1) == b; };
        // As above, rank is tested before any dimension is read. The mask carries one flag per
        // element, not per band, so for spectra of shape (100, 5) it has shape (100,).
        if (!element_band(s.selected_top) || !element_band(s.selected_bottom) || !element_band(s.selected_direct) ||
            s.partition_valid.ndim() != 1 || s.partition_valid.shape(0) != n) {
            value_error("selected absorbed spectra must share [element, band] shape and absorption_partition_valid "
                        "must have [element] shape");
        }
    }
}

// Points the request's counts and shared fields into the arrays and holds them.
template <class Request>
void fill_spectra(Request& r, std::vector<py::array>& held, const SpectraArrays& s) {
    // The counts come from array shapes and are not keys of the request, so they cannot disagree
    // with the spectra. They rely on check_spectra_shapes having run: shape(1) needs a
    // two-dimensional array, and n_bands stands for all three spectra only once their shapes are
    // known to match.
    r.n_elements = static_cast<std::int32_t>(s.top.shape(0));
    r.n_bands = static_cast<std::int32_t>(s.top.shape(1));
    r.n_materials = static_cast<std::int32_t>(s.material_active.size());
    AbsorbedSpectraInputs& v = r.spectra;
    // Each hold both fills the field and keeps a reference to the array in `held`. When the
    // conversion made a new array, that reference is what keeps its buffer alive after the
    // SpectraArrays is gone.
    v.absorbed_top = hold(held, s.top);
    v.absorbed_bottom = hold(held, s.bottom);
    v.absorbed_direct = hold(held, s.direct);
    v.wavelengths = hold(held, s.wavelengths);
    v.sunlit_fraction = hold(held, s.sunlit_fraction);
    v.material_ids = hold(held, s.material_ids);
    v.material_active = hold(held, s.material_active);
    v.absorption_driver_fraction = hold(held, s.driver);
    if (s.selection_in_use) {
        v.selected_absorbed_top = hold(held, s.selected_top);
        v.selected_absorbed_bottom = hold(held, s.selected_bottom);
        v.selected_absorbed_direct = hold(held, s.selected_direct);
        v.absorption_partition_valid = hold(held, s.partition_valid);
    }
}

}  // namespace

// Accepts a value only if it already is, without any change of type or layout, a row of `count`
// uint8 codes. A Python list of integers is refused because NumPy gives it a wider integer type,
// and so is a slice such as codes[::2] of a longer array, whose elements are not adjacent in
// memory. The same message covers each of these cases, a wrong length included.
py::array require_formulation_array(const py::handle& value, std::uint64_t count) {
    static const char* const kMessage = "formulation must be a contiguous one-dimensional uint8 array";
    py::array a = py::array::ensure(value);  // keeps the element type; a failed conversion is cleared
    // The null test has to come first, since a failed conversion leaves no array to ask for a rank
    // or dtype. The layout test matters because the caller passes on only a pointer and a count:
    // with a stride, the native code would read the bytes in between.
    if (!a || a.ndim() != 1 || !a.dtype().is(py::dtype::of<std::uint8_t>()) ||
        !(a.flags() & py::array::c_style) || static_cast<std::uint64_t>(a.size()) != count) {
        throw py::value_error(kMessage);
    }
    // The returned object owns the memory behind the pointer that the caller will take from it, so
    // it has to be kept for as long as that pointer is used.
    return a;
}

// Reads the per-element physiology request in a fixed order: unknown keys, conversion of the
// arrays needed in every case, their shapes, scalars, the optional energy-balance arrays, native
// validation. The element and band counts both come from apar; a (100, 5) apar means 100 elements,
// and temperature must then be (100,).
HeldRequest<PhysiologyRequest> read_physiology_request(const py::dict& request) {
    const DictFields d(request, "physiology request");
    // Lists the energy-balance keys whether or not the balance is switched on, so a caller can
    // keep one dict and toggle the flag. While the flag is false or absent, those arrays are
    // accepted but neither converted nor checked.
    d.only({"apar", "temperature", "co2", "relative_humidity", "vpd", "pressure", "wind", "vcmax25", "jmax25",
            "rd25", "ball_berry_slope", "ball_berry_intercept", "quantum_yield", "max_iterations", "tolerance",
            "dynamic_energy_balance", "absorbed_shortwave", "absorbed_longwave", "air_temperature",
            "vapor_pressure", "emissivity", "sidedness", "leaf_width", "stomata_sides"});
    // The order is tied to element_fields further down, where the k-th key is stored in the k-th
    // field. A key inserted in only one of the two lists would shift the later inputs into the
    // wrong fields, and since they share one type the compiler would not notice.
    static const char* const kElementKeys[] = {"co2",     "relative_humidity", "vpd",
                                               "pressure", "wind",             "vcmax25",
                                               "jmax25",  "rd25",              "ball_berry_slope",
                                               "ball_berry_intercept", "quantum_yield"};
    // Paired by position with energy_fields below, in the same way as the element keys.
    static const char* const kEnergyKeys[] = {"absorbed_shortwave", "absorbed_longwave", "air_temperature",
                                              "vapor_pressure",     "emissivity",        "sidedness",
                                              "leaf_width",         "stomata_sides"};
    const FloatArray apar = convert<FloatArray>(d, "apar");
    const FloatArray temperature = convert<FloatArray>(d, "temperature");
    std::vector<FloatArray> element;
    for (const char* key : kElementKeys) element.push_back(convert<FloatArray>(d, key));

    // Has to precede the reads of shape(0) and shape(1), which a one-dimensional apar could not
    // answer. A single band still needs two dimensions, as (n, 1).
    if (apar.ndim() != 2) value_error("apar must have shape [element, band]");
    if (temperature.ndim() != 1 || temperature.shape(0) != apar.shape(0)) {
        value_error("temperature must have shape [element] matching apar");
    }
    for (const FloatArray& a : element) {
        if (a.ndim() != 1) value_error("physiology element inputs must be rank one");
    }

    HeldRequest<PhysiologyRequest> call;
    PhysiologyRequest& r = call.request;
    auto& held = call.held;
    r.n_elements = static_cast<std::int32_t>(apar.shape(0));
    r.n_bands = static_cast<std::int32_t>(apar.shape(1));
    // Both are fixed for calls from Python: the dict has no key for them, and passing one would be
    // refused as unknown.
    r.iterate_temperature = 1;
    r.fill_outputs = 1;
    r.apar = hold(held, apar);
    r.temperature = hold(held, temperature);
    FloatRequestArray* element_fields[] = {&r.co2,     &r.relative_humidity, &r.vpd,
                                           &r.pressure, &r.wind,             &r.vcmax25,
                                           &r.jmax25,  &r.rd25,              &r.ball_berry_slope,
                                           &r.ball_berry_intercept, &r.quantum_yield};
    // Stores each array in the field at the same position: k = 2 takes "vpd" into r.vpd, k = 5
    // takes "vcmax25" into r.vcmax25.
    for (std::size_t k = 0; k < element.size(); ++k) *element_fields[k] = hold(held, element[k]);

    r.max_iterations = read_int(d, "max_iterations");
    r.tolerance = read_float(d, "tolerance");
    // The key is optional and absence means false. The has test shields the get, which is reached
    // only when there is a value to read.
    r.dynamic_energy_balance = d.has("dynamic_energy_balance") && d.get<bool>("dynamic_energy_balance");
    if (r.dynamic_energy_balance) {
        std::vector<FloatArray> energy;
        for (const char* key : kEnergyKeys) energy.push_back(convert<FloatArray>(d, key));
        for (const FloatArray& a : energy) {
            if (a.ndim() != 1) value_error("physiology element inputs must be rank one");
        }
        FloatRequestArray* energy_fields[] = {&r.absorbed_shortwave, &r.absorbed_longwave, &r.air_temperature,
                                              &r.vapor_pressure,     &r.emissivity,        &r.sidedness,
                                              &r.leaf_width,         &r.stomata_sides};
        for (std::size_t k = 0; k < energy.size(); ++k) *energy_fields[k] = hold(held, energy[k]);
    }
    // Runs last because it needs the finished request. If it or the capacity check throws, `call`
    // is destroyed on the way out and releases the arrays, so a refused request leaves nothing
    // behind.
    validate_physiology_request(r);
    require_physiology_capacity(r);
    // The request's pointers lead into the NumPy buffers and not into `call`, so they remain right
    // when the struct is moved to the caller, provided that `held` moves along with it.
    return call;
}

// Reads the static process, where spectra and temperatures are per element but the physiological
// parameters are per material. All keys are converted before the joint shape tests of the spectra,
// so a missing temperature is reported ahead of mismatched spectra. The formulation codes are the
// exception: their layout and length are tested as soon as they are read.
HeldRequest<PhotosynthesisProcessRequest> read_photosynthesis_request(const py::dict& request) {
    const DictFields d(request, "photosynthesis process request");
    // SPECTRA_KEYS expands to bare string literals and so splices into this list. Keys that
    // read_spectra takes belong in that macro; keys read only here belong in this list. A key read
    // but not listed could never be passed.
    d.only({SPECTRA_KEYS, "material_fluorescent", "formulation", "temperature_sunlit", "temperature_shaded",
            "vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept", "quantum_yield", "co2",
            "relative_humidity", "pressure", "oxygen", "vapor_pressure", "max_iterations", "tolerance"});
    // Paired by position with material_fields below; both lists have to change together.
    static const char* const kMaterialKeys[] = {"vcmax25",          "jmax25",               "rd25",
                                                "ball_berry_slope", "ball_berry_intercept", "quantum_yield"};
    // Every conversion comes before the shape tests.
    SpectraArrays spectra = read_spectra(d, true);
    const FloatArray temperature_sunlit = convert<FloatArray>(d, "temperature_sunlit");
    const FloatArray temperature_shaded = convert<FloatArray>(d, "temperature_shaded");
    std::vector<FloatArray> material;
    for (const char* key : kMaterialKeys) material.push_back(convert<FloatArray>(d, key));
    check_spectra_shapes(spectra);

    HeldRequest<PhotosynthesisProcessRequest> call;
    PhotosynthesisProcessRequest& r = call.request;
    auto& held = call.held;
    fill_spectra(r, held, spectra);
    r.material_fluorescent = hold(held, spectra.material_fluorescent);
    // Done by hand because formulation is an untyped py::array. Copying the handle adds a
    // reference and not a second buffer, so the pointer taken on the next line is the memory that
    // `held` now keeps alive.
    held.push_back(spectra.formulation);
    r.formulation = {static_cast<const std::uint8_t*>(spectra.formulation.data()),
                     static_cast<std::uint64_t>(spectra.formulation.size())};
    // The field without a suffix takes the sunlit temperature; only the shaded one is marked in
    // its name. Swapping the two would compile and pass unnoticed here.
    r.element_temperature = hold(held, temperature_sunlit);
    r.element_temperature_shaded = hold(held, temperature_shaded);
    FloatRequestArray* material_fields[] = {&r.vcmax25,          &r.jmax25,               &r.rd25,
                                            &r.ball_berry_slope, &r.ball_berry_intercept, &r.quantum_yield};
    for (std::size_t k = 0; k < material.size(); ++k) *material_fields[k] = hold(held, material[k]);

    // In this request co2, humidity and pressure are single values for all elements, whereas the
    // physiology request takes an array of each under the same keys.
    r.co2 = read_float(d, "co2");
    r.relative_humidity = read_float(d, "relative_humidity");
    r.pressure = read_float(d, "pressure");
    r.oxygen = read_float(d, "oxygen");
    r.vapor_pressure = read_float(d, "vapor_pressure");
    r.max_iterations = read_int(d, "max_iterations");
    r.tolerance = read_float(d, "tolerance");
    validate_photosynthesis_request(r);
    return call;
}

// The spectra alone make up this request, so the shared helpers do nearly all the work. The order
// read, check, fill, validate matters: the check settles whether the selection is used, and the
// fill acts on that.
HeldRequest<AbsorbedParRequest> read_absorbed_par_request(const py::dict& request) {
    const DictFields d(request, "absorbed PAR request");
    // No keys beyond the shared ones, so "formulation" or "material_fluorescent" left over from a
    // photosynthesis request is refused here.
    d.only({SPECTRA_KEYS});
    SpectraArrays spectra = read_spectra(d, false);
    check_spectra_shapes(spectra);
    HeldRequest<AbsorbedParRequest> call;
    fill_spectra(call.request, call.held, spectra);
    validate_absorbed_par_request(call.request);
    return call;
}

// Reads the scene-coupled request, in which each array has one value per element. Unlike the other
// readers it converts and stores one array after the other, so the first bad key in reading order
// is the one reported, and no array is converted after it. Here apar is already summed over bands:
// one dimension, not the (n, band) of the physiology request.
HeldRequest<DynamicPhotosynthesisRequest> read_dynamic_photosynthesis_request(const py::dict& request) {
    const DictFields d(request, "dynamic photosynthesis request");
    d.only({"active", "fluorescent", "apar", "absorbed_shortwave", "initial_temperature", "emissivity", "sidedness",
            "leaf_width", "stomata_sides", "vcmax25", "jmax25", "rd25", "ball_berry_slope",
            "ball_berry_intercept", "quantum_yield", "sunlit_fraction", "apar_sunlit", "apar_shaded",
            "shortwave_sunlit", "shortwave_shaded", "conditional", "co2", "relative_humidity", "air_temperature",
            "vapor_pressure", "pressure", "wind", "sky_lw_radiance", "n_samples", "max_iterations",
            "convergence_tolerance", "damping", "physiology_max_iterations", "physiology_tolerance"});
    // Paired by position with `fields` below: index 3 is "emissivity" here and &r.emissivity
    // there. The loop takes its length from this list, so an extra key without a matching field
    // would write through a pointer past the end of the other.
    static const char* const kArrayKeys[] = {
        "apar",          "absorbed_shortwave", "initial_temperature",  "emissivity",    "sidedness",
        "leaf_width",    "stomata_sides",      "vcmax25",              "jmax25",        "rd25",
        "ball_berry_slope", "ball_berry_intercept", "quantum_yield",   "sunlit_fraction", "apar_sunlit",
        "apar_shaded",   "shortwave_sunlit",   "shortwave_shaded"};
    HeldRequest<DynamicPhotosynthesisRequest> call;
    DynamicPhotosynthesisRequest& r = call.request;
    auto& held = call.held;
    const ByteArray active = require_rank_one<ByteArray>(d, "active");
    r.active = hold(held, active);
    // The converted array is a temporary; the reference that hold keeps is what lets its buffer
    // outlive this statement.
    r.fluorescent = hold(held, require_rank_one<ByteArray>(d, "fluorescent"));
    FloatRequestArray* fields[] = {&r.apar,          &r.absorbed_shortwave, &r.initial_temperature,
                                   &r.emissivity,    &r.sidedness,          &r.leaf_width,
                                   &r.stomata_sides, &r.vcmax25,            &r.jmax25,
                                   &r.rd25,          &r.ball_berry_slope,   &r.ball_berry_intercept,
                                   &r.quantum_yield, &r.sunlit_fraction,    &r.apar_sunlit,
                                   &r.apar_shaded,   &r.shortwave_sunlit,   &r.shortwave_shaded};
    for (std::size_t k = 0; k < std::size(kArrayKeys); ++k) {
        *fields[k] = hold(held, require_rank_one<FloatArray>(d, kArrayKeys[k]));
    }
    // The length of "active" defines the element count, as no other key states it. The final
    // validation comes after it because it works on the whole request, count included.
    r.n_elements = static_cast<std::int32_t>(active.size());
    // The request stores the flag as an integer, so the Python bool is turned into exactly 1 or 0.
    r.conditional = d.get<bool>("conditional") ? 1 : 0;
    r.co2 = read_float(d, "co2");
    r.relative_humidity = read_float(d, "relative_humidity");
    r.air_temperature = read_float(d, "air_temperature");
    r.vapor_pressure = read_float(d, "vapor_pressure");
    r.pressure = read_float(d, "pressure");
    r.wind = read_float(d, "wind");
    r.sky_lw_radiance = read_float(d, "sky_lw_radiance");
    r.n_samples = read_int(d, "n_samples");
    r.max_iterations = read_int(d, "max_iterations");
    r.convergence_tolerance = read_float(d, "convergence_tolerance");
    r.damping = read_float(d, "damping");
    r.physiology_max_iterations = read_int(d, "physiology_max_iterations");
    r.physiology_tolerance = read_float(d, "physiology_tolerance");
    // Validation first, then capacity: a request with wrong values is reported as such before its
    // size is considered.
    validate_dynamic_photosynthesis_request(r);
    require_dynamic_photosynthesis_capacity(r);
    return call;
}

// Takes surfaces as material tables plus one material id per primitive and expands them here, so
// the native request holds plain per-element arrays and no longer knows about materials. With ids
// {2, 0} and emissivities {0.95, 0.97, 0.90}, the request gets {0.90, 0.95}.
HeldRequest<EnergyBalanceProcessRequest> read_energy_balance_request(const py::dict& request) {
    const DictFields d(request, "energy-balance process request");
    d.only({"primitive_material_ids", "material_active", "material_initial_temperature", "material_emissivity",
            "material_sidedness", "material_sensible_derivative", "material_latent_coefficient",
            "material_ground_heat", "material_sw_albedo", "absorbed_shortwave_top", "absorbed_shortwave_bottom",
            "precomputed_shortwave", "air_temperature", "vapor_pressure", "sky_lw_radiance", "sw_direct",
            "sw_diffuse_radiance", "sun_dir_x", "sun_dir_y", "sun_dir_z", "n_samples", "max_iterations",
            "convergence_tolerance", "damping", "newton_max_iterations", "newton_tolerance"});
    // Fixes the order of `tables`, of `expanded` and of the `fields` list near the end; all three
    // are matched by position only.
    static const char* const kTableKeys[] = {"material_initial_temperature", "material_emissivity",
                                             "material_sidedness",           "material_sensible_derivative",
                                             "material_latent_coefficient",  "material_ground_heat",
                                             "material_sw_albedo"};
    const Int32Array ids = convert<Int32Array>(d, "primitive_material_ids");
    const ByteArray material_active = convert<ByteArray>(d, "material_active");
    // At least one material is required, but the id array may be empty, in which case the
    // expansion below does nothing and the element count is zero.
    if (ids.ndim() != 1 || material_active.ndim() != 1 || material_active.size() < 1) {
        value_error("energy-balance material tables must be nonempty rank one arrays");
    }
    std::vector<FloatArray> tables;
    for (const char* key : kTableKeys) tables.push_back(require_rank_one<FloatArray>(d, key));
    const py::ssize_t materials = material_active.size();
    for (const FloatArray& t : tables) {
        // One common length means that an id tested once against `materials` is a valid index into
        // every table, so the expansion loop needs a single range test per primitive.
        if (t.size() != materials) value_error("energy-balance material tables must have equal length");
    }

    // One value per primitive from its material's entry.
    const py::ssize_t n = ids.size();
    // The new array's memory is not initialised; the loop below writes each of its n entries, or
    // throws before anything reads them.
    ByteArray active(n);
    std::vector<FloatArray> expanded;
    // Each table gets an array constructed on its own. Filling the vector with copies of one array
    // would copy only the handle, and all the tables would then write to the same buffer.
    for (std::size_t k = 0; k < tables.size(); ++k) expanded.emplace_back(n);
    const std::int32_t* id = ids.data();
    for (py::ssize_t j = 0; j < n; ++j) {
        // Must come before the id is used as an index, as the raw pointers below check nothing.
        // Ids start at 0: with 3 materials, 0 to 2 are valid and both -1 and 3 are refused. The
        // whole request fails at the first bad id.
        if (id[j] < 0 || id[j] >= materials) value_error("primitive material id is outside material tables");
        active.mutable_data()[j] = material_active.data()[id[j]];
        for (std::size_t k = 0; k < tables.size(); ++k) expanded[k].mutable_data()[j] = tables[k].data()[id[j]];
    }
    // Converted and rank-checked whatever precomputed_shortwave says. These two are given per
    // primitive and so skip the material expansion.
    const FloatArray shortwave_top = require_rank_one<FloatArray>(d, "absorbed_shortwave_top");
    const FloatArray shortwave_bottom = require_rank_one<FloatArray>(d, "absorbed_shortwave_bottom");

    HeldRequest<EnergyBalanceProcessRequest> call;
    EnergyBalanceProcessRequest& r = call.request;
    auto& held = call.held;
    r.precomputed_shortwave = d.get<bool>("precomputed_shortwave") ? 1 : 0;
    r.air_temperature = read_float(d, "air_temperature");
    r.vapor_pressure = read_float(d, "vapor_pressure");
    r.sky_lw_radiance = read_float(d, "sky_lw_radiance");
    r.sw_direct = read_float(d, "sw_direct");
    r.sw_diffuse_radiance = read_float(d, "sw_diffuse_radiance");
    r.sun_dir_x = read_float(d, "sun_dir_x");
    r.sun_dir_y = read_float(d, "sun_dir_y");
    r.sun_dir_z = read_float(d, "sun_dir_z");
    r.n_samples = read_int(d, "n_samples");
    r.max_iterations = read_int(d, "max_iterations");
    r.convergence_tolerance = read_float(d, "convergence_tolerance");
    r.damping = read_float(d, "damping");
    r.newton_max_iterations = read_int(d, "newton_max_iterations");
    r.newton_tolerance = read_float(d, "newton_tolerance");

    // The element count is the number of primitives and not of materials: 1000 ids over 3
    // materials make 1000 elements.
    r.n_elements = static_cast<std::int32_t>(n);
    r.active = hold(held, active);
    FloatRequestArray* fields[] = {&r.initial_temperature, &r.emissivity,         &r.sidedness,
                                   &r.sensible_derivative, &r.latent_coefficient, &r.ground_heat,
                                   &r.sw_albedo};
    // Holds the expanded arrays; the material tables are no longer needed and are released when
    // the function returns.
    for (std::size_t k = 0; k < expanded.size(); ++k) *fields[k] = hold(held, expanded[k]);
    r.absorbed_shortwave_top = hold(held, shortwave_top);
    r.absorbed_shortwave_bottom = hold(held, shortwave_bottom);
    validate_energy_balance_elements(r);
    return call;
}

// Takes the element count from `an` itself, so the other vectors must be at least as long. The
// flag should be the request's dynamic_energy_balance: if it is true and the run left the four
// balance vectors shorter than `an`, values_to_array throws.
py::dict package_physiology_result(const PhysiologyResult& r, bool energy_balance) {
    const std::size_t n = r.an.size();
    py::dict payload;
    payload["an"] = values_to_array(r.an, n);
    payload["gs"] = values_to_array(r.gs, n);
    payload["ci"] = values_to_array(r.ci, n);
    payload["phi_f"] = values_to_array(r.phi_f, n);
    payload["converged"] = values_to_array(r.converged, n);
    if (energy_balance) {
        payload["temperature"] = values_to_array(r.temperature, n);
        payload["net_radiation"] = values_to_array(r.net_radiation, n);
        payload["sensible_heat"] = values_to_array(r.sensible_heat, n);
        payload["latent_heat"] = values_to_array(r.latent_heat, n);
    }
    return make_payload_result(payload, r.execution);
}

// Copies the result vectors into the payload, cut to the element count that the caller passes in
// from the request. A vector shorter than that count raises an error, so a partly filled result is
// not handed out.
py::dict package_photosynthesis_result(const PhotosynthesisProcessResult& r, std::int32_t n_elements) {
    const std::size_t n = static_cast<std::size_t>(n_elements);
    py::dict payload;
    // Pairs each key with a pointer to its vector, so no vector is copied to build the table. The
    // pointers lead into `r`, which the caller keeps alive during the call. A new float output
    // needs only a line here, and the dict keeps the order of the table.
    const std::pair<const char*, const std::vector<float>*> floats[] = {
        {"temperature", &r.temperature},
        {"an", &r.an},
        {"gs", &r.gs},
        {"phi_f", &r.phi_f},
        {"apar", &r.apar},
        {"apar_total", &r.apar_total},
        {"temperature_sunlit", &r.temperature_sunlit},
        {"temperature_shaded", &r.temperature_shaded},
        {"sunlit_fraction", &r.sunlit_fraction},
        {"apar_sunlit", &r.apar_sunlit},
        {"apar_shaded", &r.apar_shaded},
        {"apar_total_sunlit", &r.apar_total_sunlit},
        {"apar_total_shaded", &r.apar_total_shaded},
        {"an_sunlit", &r.an_sunlit},
        {"an_shaded", &r.an_shaded},
    };
    for (const auto& [key, values] : floats) payload[key] = values_to_array(*values, n);
    payload["active_mask"] = values_to_array(r.active_mask, n);
    payload["converged"] = values_to_array(r.converged, n);
    payload["formulation"] = values_to_array(r.formulation, n);
    // Stricter than values_to_array, which would accept a longer vector and cut it. For 4
    // elements, 5 temperatures would pass as the first 4, but 5 fingerprints are an error.
    if (r.environment_fingerprint.size() != n) {
        throw std::runtime_error("native static photosynthesis fingerprint length mismatch");
    }
    payload["environment_fingerprint"] = values_to_array(r.environment_fingerprint, n);
    payload["fingerprint_schema_version"] = py::int_(r.fingerprint_schema_version);
    return make_payload_result(payload, r.execution);
}

// Consumes the result: its vectors become the arrays' storage, so the caller must not read them
// afterwards. The execution record is not moved and can still be read for the return value.
py::dict package_absorbed_par_result(AbsorbedParResult&& r, std::int32_t n_elements) {
    const std::size_t n = static_cast<std::size_t>(n_elements);
    py::dict payload;
    payload["apar"] = adopt_values(std::move(r.apar), n);
    payload["apar_total"] = adopt_values(std::move(r.apar_total), n);
    payload["apar_sunlit"] = adopt_values(std::move(r.apar_sunlit), n);
    payload["apar_shaded"] = adopt_values(std::move(r.apar_shaded), n);
    payload["apar_total_sunlit"] = adopt_values(std::move(r.apar_total_sunlit), n);
    payload["apar_total_shaded"] = adopt_values(std::move(r.apar_total_shaded), n);
    return make_payload_result(payload, r.execution);
}

// Uses the same key table as the static packager, then adds the masks and the outcome of the
// temperature iteration through put_closure_outcome.
py::dict package_dynamic_photosynthesis_result(const DynamicPhotosynthesisResult& r, std::int32_t n_elements) {
    const std::size_t n = static_cast<std::size_t>(n_elements);
    py::dict payload;
    const std::pair<const char*, const std::vector<float>*> floats[] = {
        {"temperature", &r.temperature},
        {"an", &r.an},
        {"gs", &r.gs},
        {"ci", &r.ci},
        {"phi_f", &r.phi_f},
        {"apar", &r.apar},
        {"temperature_sunlit", &r.temperature_sunlit},
        {"temperature_shaded", &r.temperature_shaded},
        {"sunlit_fraction", &r.sunlit_fraction},
        {"apar_sunlit", &r.apar_sunlit},
        {"apar_shaded", &r.apar_shaded},
        {"an_sunlit", &r.an_sunlit},
        {"an_shaded", &r.an_shaded},
        {"absorbed_longwave_top", &r.absorbed_longwave_top},
        {"absorbed_longwave_bottom", &r.absorbed_longwave_bottom},
        {"absorbed_longwave", &r.absorbed_longwave},
        {"emitted_longwave", &r.emitted_longwave},
        {"net_radiation", &r.net_radiation},
        {"sensible_heat", &r.sensible_heat},
        {"latent_heat", &r.latent_heat},
    };
    for (const auto& [key, values] : floats) payload[key] = values_to_array(*values, n);
    put_closure_outcome(payload, r, n);
    return make_payload_result(payload, r.execution);
}

// Differs from the dynamic photosynthesis packager in its history, whose length is the number of
// recorded iterations and has nothing to do with the element count.
py::dict package_energy_balance_result(const EnergyBalanceProcessResult& r, std::int32_t n_elements) {
    const std::size_t n = static_cast<std::size_t>(n_elements);
    py::dict payload;
    const std::pair<const char*, const std::vector<float>*> floats[] = {
        {"temperature", &r.temperature},
        {"absorbed_shortwave_top", &r.absorbed_shortwave_top},
        {"absorbed_shortwave_bottom", &r.absorbed_shortwave_bottom},
        {"absorbed_shortwave", &r.absorbed_shortwave},
        {"absorbed_longwave_top", &r.absorbed_longwave_top},
        {"absorbed_longwave_bottom", &r.absorbed_longwave_bottom},
        {"absorbed_longwave", &r.absorbed_longwave},
        {"emitted_longwave", &r.emitted_longwave},
        {"net_radiation", &r.net_radiation},
        {"sensible_heat", &r.sensible_heat},
        {"latent_heat", &r.latent_heat},
        {"ground_heat", &r.ground_heat},
    };
    for (const auto& [key, values] : floats) payload[key] = values_to_array(*values, n);
    put_closure_outcome(payload, r, n);
    py::list history;
    for (std::size_t k = 0; k < r.history.size(); ++k) {
        py::dict entry;
        // Iterations are numbered from 1 for the reader in Python: a history of {0.8, 0.05}
        // becomes {"iteration": 1, "max_dT": 0.8} and {"iteration": 2, "max_dT": 0.05}.
        entry["iteration"] = py::int_(k + 1);
        entry["max_dT"] = py::float_(r.history[k]);
        history.append(entry);
    }
    payload["history"] = history;
    return make_payload_result(payload, r.execution);
}

// The physical bounds every plant process refuses past, as its docstring
// states them after its other refusals.
#define VORN_PLANT_BOUNDS_DOC                                                   \
    "\n    Values no leaf, soil or sky has are refused too, naming the value and" \
    "\n    its bound: temperatures of leaves, soil and air outside [150, 400] K"  \
    "\n    (degrees Celsius given by mistake), light above 1e6 (W m-2 or"        \
    "\n    umol m-2 s-1), Vcmax25, Jmax25 or Rd25 above 1e4 umol m-2 s-1, a"     \
    "\n    Ball-Berry slope above 1e3 or intercept above 100 mol m-2 s-1."

// The bounds text is joined on by the compiler, which merges adjacent literals. The raw string
// ends without a newline since the macro brings its own, and the macro's indentation keeps the
// text inside the Raises entry. The space before the macro name is required: written directly
// against the quote, the name would be parsed as a literal suffix.
const char* const kSolvePhysiologyDoc = R"doc(Photosynthesis, stomatal conductance and fluorescence yield of elements
at given temperatures (optionally with their leaf energy balance).

Parameters
----------
scene : scene manager of this module
    The scene the elements belong to.
request : dict
    "apar" : float32 (n, bands), absorbed PAR, umol m-2 s-1.
    "temperature" : float32 (n,), leaf temperature, K.
    "co2" (ppm), "relative_humidity" (0-1), "vpd" (Pa), "pressure" (Pa),
    "wind" (m s-1), "vcmax25", "jmax25", "rd25" (umol m-2 s-1),
    "ball_berry_slope", "ball_berry_intercept", "quantum_yield" : float32
    (n,) each.
    "max_iterations" : int, "tolerance" : float.
    "dynamic_energy_balance" : bool, optional; when True also
    "absorbed_shortwave", "absorbed_longwave" (W m-2), "air_temperature"
    (K), "vapor_pressure" (Pa), "emissivity", "sidedness", "leaf_width"
    (m), "stomata_sides" : float32 (n,) each.

Returns
-------
dict
    "payload" : dict of float32 (n,) arrays "an" (net assimilation,
    umol m-2 s-1), "gs" (stomatal conductance, mol m-2 s-1), "ci"
    (intercellular CO2, ppm), "phi_f" (fluorescence yield), "converged";
    with the energy balance also "temperature" (K), "net_radiation",
    "sensible_heat", "latent_heat" (W m-2).
    "_execution" : dict, how the run was executed.

Raises
------
KeyError, ValueError
    For a missing key, a key the request does not take (the message
    names the nearest accepted key) or an array of the wrong shape or value.)doc" VORN_PLANT_BOUNDS_DOC;

// The keys described here have to follow SPECTRA_KEYS and the list in read_photosynthesis_request.
// The optional selected spectra and their validity mask go together: check_spectra_shapes refuses
// some of them without the rest, and counts empty arrays as not given.
const char* const kStaticPhotosynthesisDoc = R"doc(Photosynthesis of every element from absorbed spectra at
given sunlit and shaded temperatures (the static, decoupled process).

Parameters
----------
scene : scene manager of this module
    The scene the elements belong to.
request : dict
    "absorbed_top", "absorbed_bottom", "absorbed_direct" : float32
    (n, bands), absorbed irradiance per band of each element's faces and
    its direct part, W m-2.
    "wavelengths" : float32 (bands,), band centres, nm.
    "sunlit_fraction" : float32 (n,).
    "material_ids" : int32 (n,); "material_active", "material_fluorescent"
    : uint8 (L,); "formulation" : uint8 (L,) contiguous, one photosynthesis
    formulation code per material.
    "absorption_driver_fraction" : float32.
    "selected_absorbed_top", "selected_absorbed_bottom",
    "selected_absorbed_direct" : float32 (n, bands), optional, and
    "absorption_partition_valid" : uint8, optional.
    "temperature_sunlit", "temperature_shaded" : float32 (n,), K.
    "vcmax25", "jmax25", "rd25" (umol m-2 s-1), "ball_berry_slope",
    "ball_berry_intercept", "quantum_yield" : float32 (L,) per material.
    "co2" (ppm), "relative_humidity" (0-1), "pressure" (Pa), "oxygen"
    (mmol mol-1), "vapor_pressure" (Pa), "tolerance" : float;
    "max_iterations" : int.

Returns
-------
dict
    "payload" : dict of (n,) arrays: float32 "temperature" (K), "an"
    (umol m-2 s-1), "gs" (mol m-2 s-1), "phi_f", "apar", "apar_total"
    (umol m-2 s-1) and their "_sunlit"/"_shaded" parts, "sunlit_fraction",
    "temperature_sunlit", "temperature_shaded", "an_sunlit", "an_shaded";
    "active_mask", "converged", "formulation"; "environment_fingerprint"
    and the int "fingerprint_schema_version".
    "_execution" : dict, how the run was executed.

Raises
------
KeyError, ValueError
    For a missing key, a key the request does not take (the message
    names the nearest accepted key) or an array of the wrong shape or value.)doc" VORN_PLANT_BOUNDS_DOC;

// Describes the keys of SPECTRA_KEYS and nothing else, matching what read_absorbed_par_request
// accepts, so a change to the macro has to be carried into this text as well as the static
// photosynthesis one.
const char* const kAbsorbedParDoc = R"doc(Absorbed PAR of every element from its absorbed spectra.

Parameters
----------
scene : scene manager of this module
    The scene the elements belong to.
request : dict
    "absorbed_top", "absorbed_bottom", "absorbed_direct" : float32
    (n, bands), absorbed irradiance per band, W m-2; "wavelengths" :
    float32 (bands,), nm; "sunlit_fraction" : float32 (n,);
    "material_ids" : int32 (n,); "material_active" : uint8 (L,);
    "absorption_driver_fraction" : float32; optional
    "selected_absorbed_top", "selected_absorbed_bottom",
    "selected_absorbed_direct" (float32 (n, bands)) and
    "absorption_partition_valid" (uint8).

Returns
-------
dict
    "payload" : dict of float32 (n,) arrays "apar", "apar_total",
    "apar_sunlit", "apar_shaded", "apar_total_sunlit", "apar_total_shaded"
    (umol m-2 s-1).
    "_execution" : dict, how the run was executed.

Raises
------
KeyError, ValueError
    For a missing key, a key the request does not take (the message
    names the nearest accepted key) or an array of the wrong shape or value.)doc" VORN_PLANT_BOUNDS_DOC;

// Built from three literals: the text up to Raises, the shared bounds and the Notes. The last one
// starts with two newlines because the bounds end without any; together they leave the blank line
// that separates the Notes section.
const char* const kDynamicPhotosynthesisDoc = R"doc(Leaf temperature and photosynthesis of every scene primitive, coupled
with the longwave radiation the scene's surfaces exchange.

Each primitive is one element (instance order, then triangle order). The
element temperatures are iterated with a damped fixed point: the scene's
longwave exchange is traced at the current temperatures (which become the
scene's primitive temperatures), each active element's leaf energy balance is
solved together with its photosynthesis (capacity formulation), and the
temperatures move towards the solution until the next step would be below
"convergence_tolerance".

Parameters
----------
scene : scene manager of this module
    The built scene; its primitive temperatures and emissivities change.
request : dict
    One-dimensional arrays over the n elements: "active", "fluorescent"
    (uint8 flags), "apar" (umol m-2 s-1), "absorbed_shortwave" (W m-2),
    "initial_temperature" (K), "emissivity", "sidedness" (1 or 2 faces),
    "leaf_width" (m), "stomata_sides", "vcmax25", "jmax25" (> 0 for active
    elements), "rd25", "ball_berry_slope", "ball_berry_intercept",
    "quantum_yield", and the sunlit/shaded split "sunlit_fraction",
    "apar_sunlit", "apar_shaded", "shortwave_sunlit", "shortwave_shaded"
    (used when "conditional" is True); scalars "co2" (ppm),
    "relative_humidity", "air_temperature" (K), "vapor_pressure",
    "pressure" (Pa), "wind" (m s-1), "sky_lw_radiance" (W m-2 sr-1),
    "n_samples" (rays per element), "max_iterations",
    "convergence_tolerance" (K), "damping" (0, 1],
    "physiology_max_iterations", "physiology_tolerance".

Returns
-------
dict
    "payload" : dict of float32 arrays (n,) ("temperature" K, "an", "gs",
    "ci", "phi_f", "apar", sunlit/shaded parts, longwave and heat fluxes in
    W m-2) and the scalars "iterations", "converged",
    "final_max_temperature_change"; elements that are not active report 0
    assimilation and fluxes.
    "_execution" : dict, how the run was executed.

Raises
------
KeyError, ValueError
    For a missing key, a key the request does not take (the message
    names the nearest accepted key) or an array of the wrong shape or value.)doc" VORN_PLANT_BOUNDS_DOC R"doc(

Notes
-----
On success the scene's primitive emissivities are the request's and its
primitive temperatures the final ones; a call that fails (Ctrl-C included)
leaves the scene unchanged.)doc";

// Joined like the docstring above it. The range [0, L) stated for the material ids is enforced in
// read_energy_balance_request while it expands the tables, so the text and that test have to
// change together.
const char* const kEnergyBalanceProcessDoc = R"doc(Energy-balance temperatures of every scene primitive, coupled with the
longwave radiation the scene's surfaces exchange.

The surfaces are described by material tables of L entries and one material
per primitive. The temperatures are iterated with a damped fixed point: the
longwave exchange is traced at the current temperatures (which become the
scene's primitive temperatures), each active element's balance
Rn - H - LE - G = 0 is solved by Newton's method, and the temperatures move
towards the solution until the next step would be below
"convergence_tolerance".

Parameters
----------
scene : scene manager of this module
    The built scene; its primitive temperatures and emissivities change.
request : dict
    "primitive_material_ids" (int32 [n], each in [0, L)),
    "material_active" (uint8 [L]), "material_initial_temperature" (K),
    "material_emissivity", "material_sidedness" (1 or 2 faces),
    "material_sensible_derivative" (W m-2 K-1),
    "material_latent_coefficient" (W m-2 Pa-1), "material_ground_heat"
    (W m-2), "material_sw_albedo" (float32 [L] each);
    "precomputed_shortwave" (bool) with "absorbed_shortwave_top" and
    "absorbed_shortwave_bottom" (W m-2, [n]; else the shortwave is traced
    from "sw_direct" (W m-2 normal to the beam), "sw_diffuse_radiance"
    (W m-2 sr-1) and the sun direction "sun_dir_x", "sun_dir_y",
    "sun_dir_z"); "air_temperature" (K), "vapor_pressure" (Pa),
    "sky_lw_radiance" (W m-2 sr-1), "n_samples" (rays per element),
    "max_iterations", "convergence_tolerance" (K), "damping" (0, 1],
    "newton_max_iterations", "newton_tolerance" (K).

Returns
-------
dict
    "payload" : dict of float32 arrays [n] (temperatures in K, fluxes in
    W m-2), "history" (one {"iteration", "max_dT"} per iteration) and the
    scalars "iterations", "converged", "final_max_temperature_change".
    "_execution" : dict, how the run was executed.

Raises
------
KeyError, ValueError
    For a missing key, a key the request does not take (the message
    names the nearest accepted key) or an array of the wrong shape or value.)doc" VORN_PLANT_BOUNDS_DOC R"doc(

Notes
-----
On success the scene's primitive emissivities are the expanded ones and
its primitive temperatures the final ones; a call that fails (Ctrl-C
included) leaves the scene unchanged.)doc";

}  // namespace vorn::binding
