/*
 * Converts between Python dicts and the joint workflow's C++ structs. On the way in,
 * parse_joint_request refuses unknown keys, takes the element count n from stable_ids, reads the
 * per-element arrays against that count and validates the filled request last. Identifier arrays
 * keep their source dtype until exact_identifiers has checked each value, while the other numeric
 * arrays go straight through NumPy's cast. On the way out, the packaging functions copy the
 * result's vectors into new arrays, so the returned dicts do not depend on the lifetime of the
 * result.
 */
#include "core/binding/joint_binding.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/binding/array_readers.h"
#include "core/binding/field_program_binding.h"
#include "core/binding/turbid_state_binding.h"

namespace py = pybind11;

namespace vorn::binding {

namespace {

// Both reading paths of read_joint_array end here, so a wrong shape gives the same message whether
// or not the array holds identifiers. pybind11 turns std::invalid_argument into ValueError.
[[noreturn]] void malformed(const char* key) {
    throw std::invalid_argument(std::string(key) + " must be a contiguous one-dimensional array");
}

// One message serves a wrong dtype, a fraction and a value out of range; it does not name the key.
[[noreturn]] void inexact_identifier() {
    throw std::invalid_argument("joint identifiers must be exact non-negative integers");
}

// How an identifier array may be written. The conversion must not change a
// value: a wrapped or rounded identifier would name another element, domain
// or primitive without a word.
enum class Identifier {
    none,          // not an identifier: NumPy's cast, whatever it does
    non_negative,  // 0 .. the target type's maximum
    model_row,     // -1 or 4294967295 (no row), else 0 .. 2^31 - 1
    signed32,      // any int32 (transport ids: -1 names nothing and is refused later)
};

// The array as NumPy gives it, one-dimensional with `expected` entries (any
// number when 0); anything else is malformed.
py::array shaped(const py::object& value, const char* key, std::size_t expected) {
    // A failed conversion gives an empty object instead of throwing, so it must be tested before
    // the dimensions are read. No Python error may stay set, because the C++ exception becomes the
    // one the caller sees.
    py::array a = py::array::ensure(value);
    if (!a) {
        PyErr_Clear();
        malformed(key);
    }
    if (a.ndim() != 1 || (expected != 0 && static_cast<std::size_t>(a.size()) != expected)) malformed(key);
    return a;
}

// Takes long double so that unsigned, signed and floating sources share one test. A NaN never gets
// this far: the float branch of exact_identifiers refuses it first.
bool identifier_in_range(long double v, Identifier rule, long double max) {
    switch (rule) {
        case Identifier::non_negative: return v >= 0 && v <= max;
        // Both spellings of "no row" become the same uint32: -1 is stored as 4294967295. A value
        // such as 2147483648 lies between the valid rows and that marker and is refused.
        case Identifier::model_row: return v == -1 || v == 4294967295.0L || (v >= 0 && v <= 2147483647.0L);
        case Identifier::signed32: return v >= -2147483648.0L && v <= 2147483647.0L;
        case Identifier::none: break;
    }
    return true;
}

// The exact integer values of an identifier array: integers of any width,
// booleans, and floats that are whole numbers small enough (|v| <= 2^53) to
// be exact.
template <class T>
std::vector<T> exact_identifiers(const py::array& a, Identifier rule) {
    // The non_negative rule alone uses this bound. For uint32 it is 4294967295, so 4294967296 is
    // refused where a plain cast would wrap it to 0.
    const long double max = static_cast<long double>(std::numeric_limits<T>::max());
    // The kind is that of the source array, looked at before any cast: once converted to an
    // integer type, 3.5 could no longer be told from 3.
    const char kind = a.dtype().kind();
    const auto n = static_cast<std::size_t>(a.size());
    std::vector<T> out(n);
    const auto store = [&](std::size_t i, long double v) {
        // The range is tested before the conversion below, since converting a floating value that
        // the integer type cannot hold is undefined behaviour.
        if (!identifier_in_range(v, rule, max)) inexact_identifier();
        // A negative value goes through int64, because a direct floating to unsigned conversion is
        // undefined for it: -1 becomes int64 -1 and then 4294967295 as uint32. Other values go
        // through uint64, which also holds identifiers above 2^63 - 1.
        out[i] = v < 0 ? static_cast<T>(static_cast<std::int64_t>(v)) : static_cast<T>(static_cast<std::uint64_t>(v));
    };
    if (kind == 'u') {
        // Read as uint64, since int64 would turn the upper half of the unsigned range negative.
        const auto values = CArray<std::uint64_t>::ensure(a);
        for (std::size_t i = 0; i < n; ++i) store(i, static_cast<long double>(values.data()[i]));
    } else if (kind == 'i' || kind == 'b') {
        // Read as int64 so that a negative entry stays negative and meets the range test; through
        // uint64, -5 would look like a huge positive identifier. Booleans arrive as 0 and 1.
        const auto values = CArray<std::int64_t>::ensure(a);
        for (std::size_t i = 0; i < n; ++i) store(i, static_cast<long double>(values.data()[i]));
    } else if (kind == 'f') {
        const auto values = CArray<double>::ensure(a);
        for (std::size_t i = 0; i < n; ++i) {
            const double v = values.data()[i];
            // Above 2^53 neighbouring doubles are more than 1 apart, so a whole number there may
            // already be a rounded identifier. 9007199254740992 passes, the next double,
            // 9007199254740994, does not, and 3.5 fails the floor test.
            if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 9007199254740992.0) inexact_identifier();
            store(i, static_cast<long double>(v));
        }
    } else {
        // Complex, text and object arrays are refused whatever they hold; a list with an integer
        // too wide for 64 bits becomes an object array and ends here. An empty list passes,
        // because NumPy makes it float64.
        inexact_identifier();
    }
    return out;
}

// One typed reader for every element type: NumPy's unsafe cast into a new
// host vector, or the exact identifier values.
template <class T>
std::vector<T> read_joint_array(const DictFields& request, const char* key, std::size_t expected,
                                Identifier rule = Identifier::none) {
    const py::object value = request.required(key, "one-dimensional array");
    // Identifiers must leave before the typed conversion below, which can change values without an
    // error.
    if (rule != Identifier::none) return exact_identifiers<T>(shaped(value, key, expected), rule);
    auto a = CArray<T>::ensure(value);
    if (!a) {
        PyErr_Clear();
        malformed(key);
    }
    if (a.ndim() != 1 || (expected != 0 && static_cast<std::size_t>(a.size()) != expected)) malformed(key);
    // The vector owns its copy, so it stays valid after the converted array is released on return.
    return std::vector<T>(a.data(), a.data() + a.size());
}

// Stricter than read_joint_array: nothing is converted, so a list or an int64 array is refused
// even when its values would fit a byte. The length must equal n also when n is 0.
std::vector<std::uint8_t> require_joint_formulation_array(const py::object& value, std::size_t n) {
    const char* message = "formulation must be a contiguous one-dimensional uint8 array";
    if (!py::isinstance<py::array>(value)) throw std::invalid_argument(message);
    const py::array a = py::reinterpret_borrow<py::array>(value);
    // The dtype is compared by object identity, which works because NumPy shares one descriptor
    // for native uint8. The contiguity flag is what permits the plain pointer copy below: a view
    // such as x[::2] over several entries steps over bytes and is refused.
    if (!a.dtype().is(py::dtype::of<std::uint8_t>()) || a.ndim() != 1 ||
        (a.flags() & py::array::c_style) == 0 || static_cast<std::size_t>(a.size()) != n)
        throw std::invalid_argument(message);
    const auto* data = static_cast<const std::uint8_t*>(a.data());
    return std::vector<std::uint8_t>(data, data + a.size());
}

}  // namespace

// The order of the steps matters: keys are checked before values, stable_ids is read before the
// arrays measured against it, and validation needs the complete request. An exception at any step
// leaves the caller without a request.
JointThermoPhysiologyRequest parse_joint_request(const py::dict& request) {
    const DictFields d(request, "joint thermo-physiology request");
    std::vector<std::string_view> accepted = {
        "stable_ids", "representation_codes", "mode_codes", "local_indices", "farquhar_indices", "areas",
        "dynamic", "domain_ids", "owner_ids", "transport_medium_ids", "transport_instance_ids",
        "terrain_primitive_indices", "formulation", "max_iterations", "convergence_tolerance", "energy_tolerance",
        "physiology_tolerance", "damping", "microclimate", "vapor_pressure", "sky_lw_radiance", "rays_per_element",
        "max_depth", "environment_fingerprint"};
    // The float arrays' keys come from the table that also drives their reading below, so a new
    // entry there is both accepted and read. A key read by hand must be added to the list above as
    // well.
    for (const JointFloatArray& a : kJointFloatArrays) accepted.push_back(a.key);
    // Done before the first read, so that a misspelt required key is reported with its likely
    // spelling and not as a missing key.
    refuse_unknown_keys(d.dict(), accepted, d.name());
    JointThermoPhysiologyRequest r;
    // This array sets n, so its own length is left open with an expected length of 0.
    const std::vector<std::uint64_t> stable_ids = read_joint_array<std::uint64_t>(d, "stable_ids", 0, Identifier::non_negative);
    const std::size_t n = stable_ids.size();
    const auto representation = read_joint_array<std::uint8_t>(d, "representation_codes", n);
    const auto mode = read_joint_array<std::uint8_t>(d, "mode_codes", n);
    const auto local = read_joint_array<std::uint32_t>(d, "local_indices", n, Identifier::non_negative);
    const auto rows = read_joint_array<std::uint32_t>(d, "farquhar_indices", n, Identifier::model_row);
    const auto areas = read_joint_array<float>(d, "areas", n);
    const auto dynamic = read_joint_array<std::uint8_t>(d, "dynamic", n);
    r.elements.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        JointElement& e = r.elements[i];
        e.stable_id = stable_ids[i];
        e.representation_code = representation[i];
        e.mode_code = mode[i];
        e.local_index = local[i];
        e.farquhar_index = rows[i];
        e.area = areas[i];
        // Any non-zero byte counts as true and is stored as exactly 1; the test sees the value
        // after the cast to uint8.
        e.dynamic = dynamic[i] != 0 ? 1 : 0;
    }
    r.domain_ids = read_joint_array<std::uint64_t>(d, "domain_ids", n, Identifier::non_negative);
    r.owner_ids = read_joint_array<std::uint64_t>(d, "owner_ids", n, Identifier::non_negative);
    r.transport_medium_ids = read_joint_array<std::int32_t>(d, "transport_medium_ids", n, Identifier::signed32);
    r.transport_instance_ids = read_joint_array<std::int32_t>(d, "transport_instance_ids", n, Identifier::signed32);
    // The length is independent of n, hence the expected length of 0.
    r.terrain_primitive_indices =
        read_joint_array<std::uint32_t>(d, "terrain_primitive_indices", 0, Identifier::non_negative);

    // Each table entry pairs a key with a pointer to a member of the request, through which the
    // vector is stored.
    for (const JointFloatArray& a : kJointFloatArrays) r.*a.values = read_joint_array<float>(d, a.key, n);
    r.formulation = require_joint_formulation_array(d.required("formulation", "array of uint8"), n);

    r.max_iterations = d.get<std::int32_t>("max_iterations");
    r.convergence_tolerance = d.get<float>("convergence_tolerance");
    r.energy_tolerance = d.get<float>("energy_tolerance");
    r.physiology_tolerance = d.get<float>("physiology_tolerance");
    r.damping = d.get<float>("damping");
    // The nested dict has its own list of keys, and its values land flat in the request.
    // vapor_pressure is not among them: it is read from the outer dict.
    const DictFields climate(d.nested("microclimate"), "joint thermo-physiology microclimate");
    climate.only({"air_temperature", "co2", "relative_humidity", "pressure", "oxygen", "wind_speed"});
    r.air_temperature = climate.get<float>("air_temperature");
    r.co2 = climate.get<float>("co2");
    r.relative_humidity = climate.get<float>("relative_humidity");
    r.pressure = climate.get<float>("pressure");
    r.oxygen = climate.get<float>("oxygen");
    r.wind_speed = climate.get<float>("wind_speed");
    r.vapor_pressure = d.get<float>("vapor_pressure");
    r.sky_lw_radiance = d.get<float>("sky_lw_radiance");
    r.rays_per_element = d.get<std::int32_t>("rays_per_element");
    r.max_depth = d.get<std::int32_t>("max_depth");
    r.environment_fingerprint = d.get<std::uint64_t>("environment_fingerprint");
    validate_joint_inputs(r);
    return r;
}

py::array_t<float> joint_values_to_array(const std::vector<float>& values) {
    py::array_t<float> a(static_cast<py::ssize_t>(values.size()));
    // The data pointer of an empty vector may be null, which memcpy does not permit even for zero
    // bytes.
    if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), values.size() * sizeof(float));
    return a;
}

namespace {

// Mean of `values` over the elements of one representation, 0 for none.
double representation_mean(const JointThermoPhysiologyRequest& request, const std::vector<float>& values,
                           JointRepresentation kind) {
    // Summed in double, so that adding up many floats loses less precision.
    double sum = 0.0;
    std::size_t count = 0;
    // The shorter of the two sequences ends the loop, so a values vector with fewer entries than
    // the request is not read past its end.
    for (std::size_t i = 0; i < request.size() && i < values.size(); ++i) {
        if (request.elements[i].representation_code != static_cast<std::uint8_t>(kind)) continue;
        sum += values[i];
        ++count;
    }
    // Each element counts equally, whatever its area: values 300 and 500 for the chosen kind and
    // 100 for another give 400. Without a match the division would be 0 / 0, so 0.0 is returned.
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

py::dict longwave_mean(double mean) {
    py::dict d;
    d["absorbed_longwave_mean"] = py::float_(mean);
    return d;
}

}  // namespace

// Python dicts keep insertion order, so the order of the statements and of the two tables below is
// the key order the caller sees. Moving a line changes it.
py::dict package_joint_thermo_physiology_result(const JointThermoPhysiologyRequest& request,
                                                const JointThermoPhysiologyResult& r, const char* backend_word,
                                                const char* executor, const FieldProgramSelection& selection) {
    constexpr const char* kWorkflow = "joint_thermo_physiology";
    py::dict d;
    d["backend"] = py::str(backend_word);
    d["workflow"] = py::str(kWorkflow);
    d["executor"] = py::str(executor);
    d["native"] = py::bool_(true);
    publish_field_program(d, selection);
    py::dict tokens;
    // Tokens are keyed by domain id as a Python int, so a later entry with the same id would
    // replace an earlier one. Without tokens the key still appears, with an empty dict.
    for (const JointTurbidTokenEntry& entry : r.turbid_tokens) {
        tokens[py::int_(entry.domain_id)] = turbid_stage_token_dict(entry.token, backend_word, kWorkflow, executor);
    }
    d["turbid_state_tokens"] = tokens;
    // The table holds pointers into the result, which must outlive the loop below; the vectors are
    // copied there.
    const std::pair<const char*, const std::vector<float>*> leading[] = {
        {"temperature", &r.temperature}, {"sunlit_fraction", &r.sunlit_fraction},
        {"temperature_sunlit", &r.temperature_sunlit}, {"temperature_shaded", &r.temperature_shaded},
        {"an", &r.an}, {"an_sunlit", &r.an_sunlit}, {"an_shaded", &r.an_shaded}, {"gs", &r.gs},
        {"gs_sunlit", &r.gs_sunlit}, {"gs_shaded", &r.gs_shaded}, {"phi_f", &r.phi_f},
        {"phi_f_sunlit", &r.phi_f_sunlit}, {"phi_f_shaded", &r.phi_f_shaded}};
    for (const auto& [key, values] : leading) d[key] = joint_values_to_array(*values);
    // Built by hand because joint_values_to_array makes float32 arrays and these are bytes.
    py::array_t<std::uint8_t> formulation(static_cast<py::ssize_t>(r.formulation.size()));
    if (!r.formulation.empty()) std::memcpy(formulation.mutable_data(), r.formulation.data(), r.formulation.size());
    d["formulation"] = formulation;
    d["environment_fingerprint"] = py::int_(r.environment_fingerprint);
    d["fingerprint_schema_version"] = py::int_(kJointFingerprintSchema);
    const std::pair<const char*, const std::vector<float>*> fluxes[] = {
        {"absorbed_shortwave", &r.absorbed_shortwave}, {"absorbed_longwave", &r.absorbed_longwave},
        {"emitted_longwave", &r.emitted_longwave}, {"net_radiation", &r.net_radiation},
        {"net_radiation_sunlit", &r.net_radiation_sunlit}, {"net_radiation_shaded", &r.net_radiation_shaded},
        {"sensible_heat", &r.sensible_heat}, {"sensible_heat_sunlit", &r.sensible_heat_sunlit},
        {"sensible_heat_shaded", &r.sensible_heat_shaded}, {"latent_heat", &r.latent_heat},
        {"latent_heat_sunlit", &r.latent_heat_sunlit}, {"latent_heat_shaded", &r.latent_heat_shaded}};
    for (const auto& [key, values] : fluxes) d[key] = joint_values_to_array(*values);
    const JointIterationRecord& it = r.iteration;
    d["iterations"] = py::int_(it.iterations);
    d["converged"] = py::bool_(it.converged);
    d["max_temperature_change"] = py::float_(it.max_temperature_change);
    d["max_energy_residual"] = py::float_(it.max_energy_residual);
    d["max_physiology_change"] = py::float_(it.max_physiology_change);
    // The representation codes live in the request and the fluxes in the result, so both must list
    // the elements in the same order.
    d["mesh"] = longwave_mean(representation_mean(request, r.absorbed_longwave, JointRepresentation::mesh));
    d["turbid"] = longwave_mean(representation_mean(request, r.absorbed_longwave, JointRepresentation::turbid));
    return d;
}

py::dict joint_thermal_publication_dict(const JointThermalPublication& p) {
    py::dict d;
    d["primitive_temperature"] = joint_values_to_array(p.primitive_temperature);
    d["primitive_emissivity"] = joint_values_to_array(p.primitive_emissivity);
    d["instance_temperature_sunlit"] = joint_values_to_array(p.instance_temperature_sunlit);
    d["instance_temperature_shaded"] = joint_values_to_array(p.instance_temperature_shaded);
    d["instance_sunlit_fraction"] = joint_values_to_array(p.instance_sunlit_fraction);
    d["instance_emissivity"] = joint_values_to_array(p.instance_emissivity);
    return d;
}

// A const object at namespace scope is local to its source file by default; the extern declaration
// in the header gives this one the external linkage that the hook template needs.
const char* const kJointValidationFaultDoc =
    "Arms a one-shot corruption (fault code 0 to 254; 255 disarms) of the next joint result, applied after its "
    "solve; for tests.";

}  // namespace vorn::binding
