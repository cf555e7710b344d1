/*
 * Carries water LiDAR data across the Python boundary in both directions. On the way in, the
 * dict's keys are checked against a fixed list, then each value goes through one template that
 * either takes a default or converts what was given, raising an error tied to the key. On the way
 * out, the output and execution records are copied into a new flat dict. No state is kept between
 * calls, and no numeric range is tested in this code.
 */
#include "core/binding/water_lidar_dict.h"

#include <string>

#include "core/binding/dict_fields.h"

namespace py = pybind11;

namespace vorn::binding {
namespace {

// Only leaving a key out selects its default: None is a bad value for every
// key, flags included (the host's bool conversion would read it as False).
template <class T>
T read_optional(const DictFields& d, const char* key, T fallback) {
    // Presence decides, not truth: an explicit 0 or False is the caller's value and does not bring
    // the default back.
    if (!d.has(key)) return fallback;
    const py::object value = d.dict()[key];
    // Must come before the conversion, which for a flag would succeed on None and never report it.
    if (value.is_none()) throw py::cast_error(d.cast_message(value, key, expected_type_name<T>()));
    return d.convert<T>(value, key);
}

// T is deduced from the fallback, so that argument's type picks both the conversion and the type
// named in the error. These wrappers pin it: a bare 1.0 passed straight to the template would
// select double.
float read_float(const DictFields& d, const char* key, float fallback) { return read_optional(d, key, fallback); }
std::int32_t read_int(const DictFields& d, const char* key, std::int32_t fallback) {
    return read_optional(d, key, fallback);
}
bool read_flag(const DictFields& d, const char* key) { return read_optional(d, key, false); }

}  // namespace

WaterLidarParameters parse_water_lidar_parameters(const py::dict& parameters) {
    const DictFields d(parameters, "water LiDAR parameters");
    // Every key is optional, so a misspelt one would silently run the default.
    d.only({"exterior_refractive_index", "interior_refractive_index", "exterior_region_id", "interior_region_id",
            "absorption", "scattering", "density_scale", "majorant", "phase_function_id", "medium_provenance_id",
            "group_refractive_index", "phase_asymmetry", "phase_provenance_id", "deep_water_leaving",
            "macro_wave_mesh", "cox_munk_micro_roughness", "mesh_contains_micro_roughness", "air_path_m",
            "water_depth_m", "sample_depth_m", "sample_thickness_m", "incident_cosine_air", "pulse_energy",
            "receiver_geometric_factor", "bottom_projected_response", "waveform_minimum_range_m",
            "waveform_range_resolution_m", "waveform_num_bins"});
    // Value-initialised, so a member that gets no assignment below does not hold stray bytes.
    WaterLidarParameters p{};
    p.exterior_refractive_index = read_float(d, "exterior_refractive_index", 1.0f);
    p.interior_refractive_index = read_float(d, "interior_refractive_index", 1.333f);
    p.exterior_region_id = read_int(d, "exterior_region_id", -1);
    p.interior_region_id = read_int(d, "interior_region_id", 0);
    p.absorption = read_float(d, "absorption", 0.0f);
    // Has to be read before phase_function_id, whose default looks at it: scattering 0.2 gives a
    // default of 0, while 0 or a missing key gives -1. An id present in the dict is used whatever
    // the scattering.
    p.scattering = read_float(d, "scattering", 0.0f);
    p.density_scale = read_float(d, "density_scale", 1.0f);
    p.majorant = read_float(d, "majorant", 0.0f);
    // A scattering medium needs a phase function; the default follows.
    p.phase_function_id = read_int(d, "phase_function_id", p.scattering > 0.0f ? 0 : -1);
    p.medium_provenance_id = read_int(d, "medium_provenance_id", -1);
    p.group_refractive_index = read_float(d, "group_refractive_index", 1.34f);
    p.phase_asymmetry = read_float(d, "phase_asymmetry", 0.0f);
    p.phase_provenance_id = read_int(d, "phase_provenance_id", -1);
    // A plain assignment, so it must stay ahead of the ORs below or it would erase their bits.
    // With no flag keys in the dict, this bit alone is set. The four flags are read independently,
    // and no combination is refused here.
    p.flags = kWaterLidarFlagEvaluate;
    if (read_flag(d, "deep_water_leaving")) p.flags |= kWaterLidarFlagDeepWaterLeaving;
    if (read_flag(d, "macro_wave_mesh")) p.flags |= kWaterLidarFlagMacroWaveMesh;
    if (read_flag(d, "cox_munk_micro_roughness")) p.flags |= kWaterLidarFlagCoxMunkMicroRoughness;
    if (read_flag(d, "mesh_contains_micro_roughness")) p.flags |= kWaterLidarFlagMeshContainsMicroRoughness;
    p.air_path_m = read_float(d, "air_path_m", 0.0f);
    p.water_depth_m = read_float(d, "water_depth_m", 0.0f);
    p.sample_depth_m = read_float(d, "sample_depth_m", 0.0f);
    p.sample_thickness_m = read_float(d, "sample_thickness_m", 0.0f);
    p.incident_cosine_air = read_float(d, "incident_cosine_air", 1.0f);
    p.pulse_energy = read_float(d, "pulse_energy", 1.0f);
    p.receiver_geometric_factor = read_float(d, "receiver_geometric_factor", 1.0f);
    p.bottom_projected_response = read_float(d, "bottom_projected_response", 0.0f);
    p.waveform_minimum_range_m = read_float(d, "waveform_minimum_range_m", 0.0f);
    // With both defaults the bins span 100000 x 0.1 m = 10000 m; overriding just one of resolution
    // and count changes that span.
    p.waveform_range_resolution_m = read_float(d, "waveform_range_resolution_m", 0.1f);
    p.waveform_num_bins = read_int(d, "waveform_num_bins", 100000);
    return p;
}

// Values are copied into new Python objects, so backend_word need only live through the call, but
// it must be a non-null, terminated UTF-8 string.
py::dict make_water_lidar_debug_dict(const WaterLidarDebugResult& result, const char* backend_word) {
    const WaterLidarOutput& o = result.output;
    const ExecutionRecord& e = result.execution;
    py::dict d;
    d["interface_reflectance"] = py::float_(o.interface_reflectance);
    d["interface_transmission_product"] = py::float_(o.interface_transmission_product);
    d["volume_backscatter"] = py::float_(o.volume_backscatter);
    d["bottom_echo"] = py::float_(o.bottom_echo);
    d["interface_arrival_time_seconds"] = py::float_(o.interface_arrival_time_seconds);
    d["volume_arrival_time_seconds"] = py::float_(o.volume_arrival_time_seconds);
    d["bottom_arrival_time_seconds"] = py::float_(o.bottom_arrival_time_seconds);
    d["status"] = py::int_(o.status);
    // Any nonzero value becomes True, whereas status above keeps its number.
    d["valid"] = py::bool_(o.valid != 0);
    d["interface_bin"] = py::int_(o.interface_bin);
    d["volume_bin"] = py::int_(o.volume_bin);
    d["bottom_bin"] = py::int_(o.bottom_bin);
    d["backend"] = py::str(backend_word);
    // The same for every backend; only the backend and executor entries tell callers which one
    // ran.
    d["workflow"] = py::str("_homogeneous_water_lidar_debug");
    d["executor"] = py::str(e.executor);
    d["native"] = py::bool_(e.native);
    d["pipeline_create_jit_seconds"] = py::float_(e.pipeline_create_jit_seconds);
    d["dispatch_seconds"] = py::float_(e.dispatch_seconds);
    return d;
}

}  // namespace vorn::binding
