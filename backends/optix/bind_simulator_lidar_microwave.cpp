// The LiDAR and microwave run methods of the Python class Simulator:
// simulate_lidar (the LiDAR face every module shares), simulate_microwave
// and simulate_active_microwave (arguments converted into a MicrowaveRequest,
// every table checked against its extents before the run).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "backends/optix/module_body.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/device/optix_context.h"
#include "backends/optix/runs/bathymetric_lidar_run.h"
#include "backends/optix/runs/lidar_run.h"
#include "backends/optix/runs/microwave_run.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/binding/array_readers.h"
#include "core/binding/lidar_run_shell.h"
#include "core/binding/surface_parameter_warning.h"
#include "core/binding/results.h"
#include "core/binding/run_docs.h"
#include "core/binding/water_lidar_dict.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

using binding::CArray;

// Tag that append_rows writes into MicrowaveMaterial::kind, one value per parameter table. The
// slots of params are laid out differently for each kind: slot 6 holds the seventh column of a
// trunk row, but for vegetation it holds the seventh column or, if that is absent, a copy of
// column 0.
constexpr std::int32_t kMicrowaveSoilKind = 1, kMicrowaveVegetationKind = 2, kMicrowaveTrunkKind = 3;

// The scalars are gathered into one settings record, while the pulse arrays go on to the shared
// shell as they came. The shell also receives a callable that starts the device run, the only part
// of the call that is specific to this backend.
py::dict simulate_lidar(Simulator& simulator, SceneManager& scene, const CArray<float>& pulse_origins,
                        const CArray<float>& pulse_directions, const CArray<double>& pulse_times,
                        std::int64_t num_pulses, float beam_half_angle_rad,
                        const binding::Int32Argument& beam_samples_per_dim, float pulse_energy, float sensor_area,
                        float range_resolution, float min_range, float max_range,
                        const binding::Int32Argument& num_wavelengths, float pulse_fwhm_ns, float peak_threshold,
                        const binding::Int32Argument& max_returns_per_pulse, bool direct_mode) {
    // Made before begin_run, so an exception from the conversion of an argument leaves before the
    // run is opened.
    const LidarSettings settings = binding::lidar_settings_of(
        beam_half_angle_rad, beam_samples_per_dim, pulse_energy, sensor_area, range_resolution, min_range, max_range,
        num_wavelengths, pulse_fwhm_ns, peak_threshold, max_returns_per_pulse, direct_mode);
    binding::warn_surface_parameters(scene.content(), "Simulator.simulate_lidar");
    // Kept in a named local so that the returned object lives until the method ends; a discarded
    // result would be destroyed at the end of this statement, before the run below starts.
    const auto run = simulator.begin_run();
    // The lambda captures simulator and scene by reference, so it may only be called while this
    // method is still active.
    return binding::run_simulate_lidar(
        [&](const LidarPulses& pulses, const LidarSettings& s) { return run_lidar(simulator, scene, pulses, s); },
        pulse_origins, pulse_directions, pulse_times, num_pulses, settings);
}

// The first `count` values of a row-major array (which holds at least that many).
std::vector<float> first_values(const CArray<float>& a, std::size_t count) {
    // Nothing is checked here: a count beyond the array's size would read past its buffer.
    // read_mueller_entry therefore compares the sizes first and calls this afterwards.
    return std::vector<float>(a.data(), a.data() + count);
}

// pybind11's shape(axis) throws an index_error when the array has no such axis. An extent is not
// negative, so the cast to an unsigned type keeps its value.
std::size_t extent(const CArray<float>& a, py::ssize_t axis) { return static_cast<std::size_t>(a.shape(axis)); }

// Entry r of a Mueller table list into material m: None gives no table; any
// other entry is a tuple (lookup table, cdf over cos theta_s, cdf over delta
// phi[, specular table of a trunk]). Each member must hold what the first
// one's extents say, else a ValueError names the entry.
void read_mueller_entry(const py::handle& entry, const char* list, std::size_t r, bool trunk, bool active,
                        MicrowaveMaterial& m) {
    // The material stays as append_rows built it, with its table extents and vectors untouched.
    if (entry.is_none()) return;
    // A tuple is borrowed as it is; another object goes through Python's tuple conversion, so a
    // list of three arrays works as well, and an object that cannot be iterated raises the Python
    // error of that conversion.
    const py::tuple t = py::isinstance<py::tuple>(entry) ? py::reinterpret_borrow<py::tuple>(entry)
                                                           : py::tuple(py::reinterpret_borrow<py::object>(entry));
    if (t.size() < 3) throw py::index_error("tuple index out of range");
    const CArray<float> lut(t[0]), cts(t[1]), dphi(t[2]);
    // The active path only asks for three axes, the passive path for exactly five. A table of
    // shape (3, 5, 7, 16) holds 16 values per cell and passes on the active path, but is refused
    // on the passive one.
    if (active) {
        // One extent at a time, so the first missing axis is the one named.
        lut.shape(0), lut.shape(1), lut.shape(2);
    } else if (lut.ndim() != 5) {
        throw std::runtime_error(trunk ? "trunk mueller_lut must be 5-D (cti,cts,dphi,4,4)"
                                       : "mueller_lut must be 5-D (cti,cts,dphi,4,4)");
    }
    // These three extents fix the sizes of all three members. With (3, 5, 7) there are 105 cells,
    // so the lookup table needs 1680 values, the cos theta_s cdf 3 x 5 = 15 and the delta phi cdf
    // 105.
    const std::size_t n_cti = extent(lut, 0), n_cts = extent(lut, 1), n_dphi = extent(lut, 2);
    const std::size_t cells = n_cti * n_cts * n_dphi;
    const std::string name = std::string(list) + "[" + std::to_string(r) + "]";
    // Only a shortfall is an error. A larger table passes, and just its leading cells * 16 values
    // are copied below.
    if (static_cast<std::size_t>(lut.size()) < cells * 16) {
        throw std::invalid_argument(name + ": the lookup table of extents (" + std::to_string(n_cti) + ", " +
                                    std::to_string(n_cts) + ", " + std::to_string(n_dphi) + ") needs " +
                                    std::to_string(cells * 16) + " values (4 x 4 per cell), got " +
                                    std::to_string(lut.size()));
    }
    // One value per pair of the first two extents. The total size is compared, not the shape, so a
    // flat array of 15 values serves as well as a 3 x 5 one.
    if (static_cast<std::size_t>(cts.size()) < n_cti * n_cts) {
        throw std::invalid_argument(name + ": the cos theta_s cdf needs " + std::to_string(n_cti * n_cts) +
                                    " values, got " + std::to_string(cts.size()));
    }
    if (static_cast<std::size_t>(dphi.size()) < cells) {
        throw std::invalid_argument(name + ": the delta phi cdf needs " + std::to_string(cells) + " values, got " +
                                    std::to_string(dphi.size()));
    }
    // Has to come before the casts below: an extent above INT32_MAX would not keep its value as
    // std::int32_t.
    if (n_cti > INT32_MAX || n_cts > INT32_MAX || n_dphi > INT32_MAX) {
        throw std::invalid_argument(name + ": lookup table extents exceed 32-bit indices");
    }
    // The first write to m. The checks of the three required members are all behind us, so a
    // failure in one of them leaves the material without half a table.
    m.n_cti = static_cast<std::int32_t>(n_cti);
    m.n_cts = static_cast<std::int32_t>(n_cts);
    m.n_dphi = static_cast<std::int32_t>(n_dphi);
    // Row-major order puts cell (i, j, k) at ((i * n_cts + j) * n_dphi + k) * 16. With extents (3,
    // 5, 7), cell (1, 2, 3) is number 52 and starts at value 832.
    m.mueller_lut = first_values(lut, cells * 16);
    m.cdf_cts = first_values(cts, n_cti * n_cts);
    m.cdf_dphi = first_values(dphi, cells);
    // The fourth member is optional and read for trunks only; in a vegetation entry it is ignored.
    // If it is missing or None, n_cos and specular_mueller keep their initial state.
    if (trunk && t.size() >= 4 && !t[3].is_none()) {
        const CArray<float> specular(t[3]);
        // The rank is tested first because shape(1) and shape(2) would throw an index error on an
        // array with fewer axes. The last two extents must be exactly 4, so the array holds n_cos
        // * 16 values, 1440 for shape (90, 4, 4), and the copy below takes the whole of it.
        if (specular.ndim() != 3 || specular.shape(1) != 4 || specular.shape(2) != 4 || specular.shape(0) > INT32_MAX) {
            throw std::runtime_error("trunk specular_mueller must be 3-D (n_cos, 4, 4)");
        }
        m.n_cos = static_cast<std::int32_t>(specular.shape(0));
        m.specular_mueller = first_values(specular, extent(specular, 0) * 16);
    }
}

// The rows of a non-empty parameter table, strides honoured: `columns` of
// them copied into params, the rest as `fill` says.
template <class Fill>
void append_rows(const CArray<float>& table, std::int32_t kind, Fill&& fill, std::vector<MicrowaveMaterial>& out) {
    // unchecked<2>() throws if the table is not two-dimensional, but element access through v has
    // no bounds check. The caller must have tested the column count before fill reads a fixed
    // range of columns.
    const auto v = table.unchecked<2>();
    for (py::ssize_t r = 0; r < v.shape(0); ++r) {
        MicrowaveMaterial m;
        m.kind = kind;
        // fill writes just the slots its kind uses; the others stay as the construction of
        // MicrowaveMaterial left them.
        fill(v, r, m.params);
        // Rows are appended in table order, so row r of a table ends up at that table's first
        // index plus r. The pairing with the Mueller lists and the indices in material_map both
        // depend on this.
        out.push_back(std::move(m));
    }
}

// Builds the whole request on the host by joining the three tables in q.materials, always in the
// order soil, vegetation, trunk. With 2 soil, 3 vegetation and 1 trunk rows, vegetation starts at
// index 2 and the trunk is index 5; an empty table takes no index. The active flag changes only
// the rank check of the lookup tables and the text of the trunk column error. An exception
// discards the partly built request.
MicrowaveRequest microwave_request(float frequency, std::int32_t n_channels, std::int32_t spp,
                                   std::int32_t max_depth, float air_temperature, bool include_atmosphere,
                                   float atm_tau, const CArray<float>& soil, const CArray<float>& veg,
                                   const CArray<float>& trunk, const CArray<std::int32_t>& material_map,
                                   const py::list& veg_luts, const py::list& trunk_luts, bool active) {
    MicrowaveRequest q;
    q.frequency = frequency;
    q.n_channels = n_channels;
    q.spp = spp;
    q.max_depth = max_depth;
    q.air_temperature = air_temperature;
    q.atm_tau = atm_tau;
    q.include_atmosphere = include_atmosphere;
    // The size test also covers the default argument, a one-dimensional array of length 0, on
    // which unchecked<2>() would throw.
    if (soil.size() > 0) {
        if (soil.unchecked<2>().shape(1) < 10) throw std::invalid_argument("mw_soil_params must have at least 10 columns");
        // Columns 10 and 11 are optional one by one. A 10-column table gets 0.008 and 0.04, an
        // 11-column table keeps its own column 10 and gets 0.04, and columns after the twelfth are
        // not read.
        append_rows(soil, kMicrowaveSoilKind, [](const auto& v, py::ssize_t r, std::array<float, 16>& p) {
            for (py::ssize_t c = 0; c < 10; ++c) p[c] = v(r, c);
            p[10] = v.shape(1) > 10 ? v(r, 10) : 0.008f;
            p[11] = v.shape(1) > 11 ? v(r, 11) : 0.04f;
        }, q.materials);
    }
    // Equals the number of soil rows, and so is the index of the first vegetation material.
    const std::size_t first_veg = q.materials.size();
    if (veg.size() > 0) {
        if (veg.unchecked<2>().shape(1) < 6) throw std::invalid_argument("mw_veg_params must have at least 6 columns");
        // Slots 6 and 7 fall back to column 0 of the same row. A six-column row that starts with
        // 0.3 therefore has 0.3 in slots 0, 6 and 7, one extinction for every polarisation.
        append_rows(veg, kMicrowaveVegetationKind, [](const auto& v, py::ssize_t r, std::array<float, 16>& p) {
            for (py::ssize_t c = 0; c < 6; ++c) p[c] = v(r, c);
            p[6] = v.shape(1) > 6 ? v(r, 6) : v(r, 0);
            p[7] = v.shape(1) > 7 ? v(r, 7) : v(r, 0);
        }, q.materials);
        // Stops at the shorter of the two: rows beyond the list get no tables, and list entries
        // beyond the last row are not looked at.
        for (std::size_t r = 0; r < q.materials.size() - first_veg && r < veg_luts.size(); ++r) {
            read_mueller_entry(veg_luts[r], "mw_veg_mueller_luts", r, false, active, q.materials[first_veg + r]);
        }
    }
    const std::size_t first_trunk = q.materials.size();
    if (trunk.size() > 0) {
        // Fewer than seven columns is a RuntimeError in Python, while the soil and vegetation
        // checks raise ValueError. A wider table is accepted, and its extra columns are not read.
        if (trunk.unchecked<2>().shape(1) < 7) {
            throw std::runtime_error(active ? "mw_trunk_params must have 7 columns (active path)"
                                            : "mw_trunk_params must have 7 columns (radius, length, moisture, "
                                              "temperature, ax_x, ax_y, ax_z)");
        }
        append_rows(trunk, kMicrowaveTrunkKind, [](const auto& v, py::ssize_t r, std::array<float, 16>& p) {
            for (py::ssize_t c = 0; c < 7; ++c) p[c] = v(r, c);
        }, q.materials);
        for (std::size_t r = 0; r < q.materials.size() - first_trunk && r < trunk_luts.size(); ++r) {
            read_mueller_entry(trunk_luts[r], "mw_trunk_mueller_luts", r, true, active, q.materials[first_trunk + r]);
        }
    }
    // An empty map leaves q.material_map empty. unchecked<1>() refuses an array of another rank,
    // and the entries are copied as given, -1 included.
    if (material_map.size() > 0) {
        const auto v = material_map.unchecked<1>();
        for (py::ssize_t i = 0; i < v.shape(0); ++i) q.material_map.push_back(v(i));
    }
    return q;
}

// The run's image as a (height, width, n_channels) array with the record of
// the workflow.
py::dict microwave_result(SceneManager& scene, std::vector<float>&& image, std::int32_t n_channels, bool active) {
    // Supplies the image's height and width. The run is an argument of this call, so it has
    // already finished by the time the block is built.
    const scene::SceneLaunchBlock block = scene.build_scene_launch_block();
    // The vector is moved, not copied, into the call. Its length has to match the shape, for
    // example 480 x 640 x 2 = 614400 values, so n_channels must be the number the run was given.
    py::array_t<float> payload =
        binding::adopt_array(std::move(image), {block.sensor.height, block.sensor.width, n_channels});
    const ExecutionRecord record(BackendIdentity::optix,
                                 active ? WorkflowIdentity::active_microwave : WorkflowIdentity::passive_microwave,
                                 active ? "optix.cuda.active_microwave" : "optix.cuda.passive_microwave", true);
    return binding::make_payload_result(payload, record);
}

// The last argument is accepted from Python but unnamed here, so its value has no effect on the
// run.
py::dict simulate_microwave(Simulator& simulator, SceneManager& scene, float frequency, std::int32_t n_channels,
                            std::int32_t spp, std::int32_t max_depth, float air_temperature, bool include_atmosphere,
                            float atm_tau, const CArray<float>& mw_soil_params, const CArray<float>& mw_veg_params,
                            const CArray<float>& mw_trunk_params, const CArray<std::int32_t>& material_map,
                            const py::list& mw_veg_mueller_luts, const py::list& mw_trunk_mueller_luts,
                            const py::object& /*_mw_veg_lut_dims*/) {
    // Opened before the tables are converted, unlike the settings in simulate_lidar. If a table is
    // refused, stack unwinding destroys this local.
    const auto run = simulator.begin_run();
    const MicrowaveRequest q =
        microwave_request(frequency, n_channels, spp, max_depth, air_temperature, include_atmosphere, atm_tau,
                          mw_soil_params, mw_veg_params, mw_trunk_params, material_map, mw_veg_mueller_luts,
                          mw_trunk_mueller_luts, false);
    return microwave_result(scene, run_passive_microwave(simulator, scene, q), n_channels, false);
}

// Takes no include_atmosphere argument: the request always has it set to true, which leaves
// atm_tau as the caller's control over the atmosphere.
py::dict simulate_active_microwave(Simulator& simulator, SceneManager& scene, float frequency, std::int32_t n_channels,
                                   std::int32_t spp, std::int32_t max_depth, float air_temperature, float atm_tau,
                                   const CArray<float>& mw_soil_params, const CArray<float>& mw_veg_params,
                                   const CArray<float>& mw_trunk_params, const CArray<std::int32_t>& material_map,
                                   const py::list& mw_veg_mueller_luts, const py::list& mw_trunk_mueller_luts) {
    const auto run = simulator.begin_run();
    const MicrowaveRequest q =
        microwave_request(frequency, n_channels, spp, max_depth, air_temperature, true, atm_tau, mw_soil_params,
                          mw_veg_params, mw_trunk_params, material_map, mw_veg_mueller_luts, mw_trunk_mueller_luts,
                          true);
    return microwave_result(scene, run_active_microwave(simulator, scene, q), n_channels, true);
}

// States limits that microwave_request enforces or creates: the minimum of 10 and 6 columns, the
// fallback for absent columns and the row order behind material_map. A change there needs a change
// here.
constexpr const char* kPassiveDoc =
    "Run passive microwave simulation.\n"
    "\n"
    "Returns numpy array of shape [height, width, n_channels] with brightness temperature (K).\n"
    "n_channels: 1=total, (T_H + T_V) / 2; 2=H+V, T_H and T_V; 4=full Stokes, T_H, T_V, U, V.\n"
    "H is the camera's x axis across each ray, V = H x d (d the ray's direction).\n"
    "atm_tau: nadir atmospheric optical depth (0 = no atmosphere).\n"
    "mw_soil_params: float32[n_soil_mats, 12] (at least 10 columns), the 12 values of\n"
    "_evaluate_microwave_soil's parameters.\n"
    "mw_veg_params: float32[n_veg_mats, 8] (or 6): kappa_H (1/m), albedo, temperature (K), three reserved,\n"
    "kappa_V, kappa of U and V.\n"
    "mw_trunk_params: float32[n_trunk_mats, 7] with MwTrunkParams fields (radius, length, moisture, temperature, "
    "axis_xyz).\n"
    "mw_trunk_mueller_luts: list of trunk Mie Mueller LUT tuples (or None per entry); same shape as "
    "mw_veg_mueller_luts. None \u2192 kernel uses Fresnel fallback.\n"
    "material_map: int32[n_optical_mats] mapping optical \u2192 MW material index (-1 = none): soil rows\n"
    "0 .. S-1, vegetation rows S .. S+V-1, trunk rows from S+V.\n"
    "A path estimate through a scattering medium is heavy-tailed: at few samples a pixel may read above\n"
    "every temperature in the scene. The sensor stands outside every vegetation hull.";

constexpr const char* kActiveDoc =
    "Run active monostatic-SAR sigma0 simulation.\n"
    "\n"
    "Returns numpy array of shape [height, width, n_channels].\n"
    "n_channels: 1=total power, 4=HH/HV/VH/VV (Sinclair scattering matrix powers, NOT Stokes IQUV).\n"
    "Output is linear sigma0 (dimensionless backscatter coefficient); convert to dB via 10*log10().\n"
    "Single bounce off soil and trunk surfaces (max_depth=1); a material_map that gives any optical material a\n"
    "vegetation row is refused before anything is traced (run_microwave_wavefront of _engine_vk gives\n"
    "vegetation's first-order backscatter).";

}  // namespace

// Simulator must already be registered on m, because the lookup of the attribute raises an
// AttributeError otherwise.
void bind_simulator_lidar_microwave(py::module_& m) {
    // Borrows the existing Python class so that def adds methods to it; constructing a new
    // py::class_ for the same C++ type would be rejected by pybind11 as a second registration.
    auto cls = py::reinterpret_borrow<py::class_<Simulator>>(m.attr("Simulator"));
    binding::def_lidar_keywords(cls, "simulate_lidar", &simulate_lidar, binding::lidar_run_doc().c_str());
    // Makes a zero-length array, which microwave_request reads as a table that was not given. The
    // defaults are created once, when the method is bound, and then shared by its calls.
    const auto no_floats = [] { return py::array_t<float>(0); };
    // The py::arg entries are matched to the C++ parameters by position, after the simulator,
    // which is self. A parameter added or moved in simulate_microwave has to be added or moved
    // here and in the list of names too.
    cls.def("simulate_microwave", &simulate_microwave,
            binding::run_doc("microwave",
                             {"scene", "frequency", "n_channels", "spp", "max_depth", "air_temperature",
                              "include_atmosphere", "atm_tau", "mw_soil_params", "mw_veg_params", "mw_trunk_params",
                              "material_map", "mw_veg_mueller_luts", "mw_trunk_mueller_luts", "_mw_veg_lut_dims"},
                             kPassiveDoc)
                .c_str(),
            py::arg("scene"), py::arg("frequency") = 1.4e9f,
            py::arg("n_channels") = 2, py::arg("spp") = 64, py::arg("max_depth") = 8,
            py::arg("air_temperature") = 293.0f, py::arg("include_atmosphere") = true, py::arg("atm_tau") = 0.01f,
            py::arg("mw_soil_params") = no_floats(), py::arg("mw_veg_params") = no_floats(),
            py::arg("mw_trunk_params") = no_floats(), py::arg("material_map") = py::array_t<std::int32_t>(0),
            py::arg("mw_veg_mueller_luts") = py::list(), py::arg("mw_trunk_mueller_luts") = py::list(),
            py::arg("_mw_veg_lut_dims") = py::none());
    // The defaults differ from the passive method: four channels instead of two and a max_depth of
    // 1 instead of 8, in line with the single bounce the docstring describes.
    cls.def("simulate_active_microwave", &simulate_active_microwave,
            binding::run_doc("active_microwave",
                             {"scene", "frequency", "n_channels", "spp", "max_depth", "air_temperature", "atm_tau",
                              "mw_soil_params", "mw_veg_params", "mw_trunk_params", "material_map",
                              "mw_veg_mueller_luts", "mw_trunk_mueller_luts"},
                             kActiveDoc)
                .c_str(),
            py::arg("scene"),
            py::arg("frequency") = 4.35e8f, py::arg("n_channels") = 4, py::arg("spp") = 64, py::arg("max_depth") = 1,
            py::arg("air_temperature") = 293.0f, py::arg("atm_tau") = 0.005f,
            py::arg("mw_soil_params") = no_floats(), py::arg("mw_veg_params") = no_floats(),
            py::arg("mw_trunk_params") = no_floats(), py::arg("material_map") = py::array_t<std::int32_t>(0),
            py::arg("mw_veg_mueller_luts") = py::list(), py::arg("mw_trunk_mueller_luts") = py::list());
}

}  // namespace vorn::optix

namespace vorn::optix {

// Adds a free function to the module, so unlike the methods above it does not need Simulator to be
// registered. The trailing py::pos_only() makes all three arguments positional; their names serve
// the signature only.
void bind_water_lidar_debug(py::module_& m) {
    // Positional: the context whose stream runs the kernel, the path of the
    // device artifact, the parameter dict.
    m.def("_debug_homogeneous_water_lidar_optix",
          [](OptiXContext& context, const std::string& artifact_path, const py::dict& parameters) {
              // Parsed before the run is called, so an error in the dict is raised before the
              // kernel starts.
              const WaterLidarParameters record = binding::parse_water_lidar_parameters(parameters);
              return binding::make_water_lidar_debug_dict(run_bathymetric_lidar(context, artifact_path, record),
                                                          "optix");
          },
          "Run the bathymetric LiDAR debug kernel on a device; for tests.", py::arg("context"),
          py::arg("artifact_path"), py::arg("parameters"), py::pos_only());
}

}  // namespace vorn::optix
