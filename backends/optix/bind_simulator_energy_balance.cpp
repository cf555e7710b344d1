// The energy-balance run methods of the Python class Simulator:
// run_energy_balance, run_energy_balance_multiband, run_turbid_leaf_rrt.
// Shapes are checked here, before any device work; the runs borrow the
// converted arrays for the call.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/module_body.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/runs/energy_balance_run.h"
#include "backends/optix/runs/leaf_rrt_run.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/binding/array_readers.h"
#include "core/binding/interrupts.h"
#include "core/binding/payload_arrays.h"
#include "core/binding/results.h"
#include "core/binding/run_docs.h"
#include "core/binding/surface_parameter_warning.h"
#include "core/capabilities/energy_balance_light.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

using binding::CArray;

// pybind11 raises the exception as a Python RuntimeError. The condition is computed before the
// call, so a test that reads shape(i) must check ndim first, joined by &&: pybind11 throws its own
// index error for a dimension the array lacks, and the message given here would be lost.
void require(bool ok, const char* message) {
    if (!ok) throw std::runtime_error(message);
}

// An object argument as a C-contiguous float32 array (NumPy's own error when
// it cannot be converted); the runs read the values in row-major order.
CArray<float> float_array(const py::object& obj) {
    // The result may be a new converted array or a reference to the caller's own. Either way the
    // callers below must keep it in a variable for as long as a request points into its data.
    CArray<float> a = CArray<float>::ensure(obj);
    if (!a) throw py::error_already_set();
    return a;
}

// A band-major (bands, n) result, or (0, 0) when the run left it empty.
py::array_t<float> band_rows(std::vector<float>&& v, std::int64_t bands, std::int64_t n) {
    // Read before the vector is moved from. Inside the call it would be unreliable, because C++
    // does not fix the order in which arguments are evaluated. A scene without primitives also
    // yields an empty vector, and so (0, 0) instead of (bands, 0).
    const bool produced = !v.empty();
    return binding::band_rows(std::move(v), bands, n, produced);
}

// Copies the scalars into a request, lends it the optional albedos, has the run fill two host
// vectors and hands these to NumPy. The two arrays take their lengths from the vectors, so a
// bottom the run left empty becomes an array of length 0.
py::tuple energy_balance_method(Simulator& simulator, SceneManager& scene, std::int32_t band_type, std::int32_t n_samples,
                             float sun_irradiance, float sky_diffuse_radiance, float sky_lw_radiance, float sun_dir_x,
                             float sun_dir_y, float sun_dir_z, bool two_sided, const py::object& sw_albedos) {
    // The returned object is held by name until the method returns, so it spans the run and the
    // building of the results. Without a name it would be destroyed at the end of this statement.
    const auto run = simulator.begin_run();
    EnergyBalanceRequest r;
    r.band_type = band_type;
    r.n_samples = n_samples;
    r.sun_irradiance = sun_irradiance;
    r.sky_diffuse_radiance = sky_diffuse_radiance;
    r.sky_lw_radiance = sky_lw_radiance;
    r.sun_dir_x = sun_dir_x;
    r.sun_dir_y = sun_dir_y;
    r.sun_dir_z = sun_dir_z;
    r.two_sided = two_sided;
    // Declared outside the branch because the request stores a bare pointer into it. Declared
    // inside, a converted copy would be freed at the closing brace, before the run reads it.
    CArray<float> albedos;
    if (!sw_albedos.is_none()) {
        albedos = float_array(sw_albedos);
        // Dimension is what is tested here; the number of values travels beside the pointer in the
        // request.
        require(albedos.ndim() == 1, "sw_albedos must be 1D");
        r.sw_albedos = albedos.data();
        r.sw_albedos_count = static_cast<std::uint32_t>(albedos.size());
    }
    std::vector<float> top, bottom;
    run_energy_balance_to_host(simulator, scene, r, top, bottom);
    // The sizes are taken before the vectors are moved into the arrays, since a moved-from vector
    // no longer tells its length.
    const auto top_n = static_cast<py::ssize_t>(top.size());
    const auto bottom_n = static_cast<py::ssize_t>(bottom.size());
    return py::make_tuple(binding::adopt_array(std::move(top), {top_n}),
                          binding::adopt_array(std::move(bottom), {bottom_n}));
}

// An optional spectrum: no values is absent; else one-dimensional with one
// value per band.
const float* spectrum(const CArray<float>& a, std::int32_t bands, const char* message) {
    // Emptiness is tested before shape, so the zero-length default of the Python arguments passes
    // whatever the band count. With 3 bands, shape (3,) is accepted and shape (1, 3) is refused
    // although it holds three values. The pointer returned borrows from the array.
    if (a.size() == 0) return nullptr;
    require(a.ndim() == 1 && a.shape(0) == bands, message);
    return a.data();
}

// Checks and converts the optional inputs, collects their pointers in one request, checks the
// light as a whole, runs, then shapes the results into band rows. The request owns none of the
// arrays: the caller's arguments and the local arrays must outlive the run.
py::dict multiband_method(Simulator& simulator, SceneManager& scene, std::int32_t n_bands, std::int32_t n_samples,
                          std::int32_t max_depth, const CArray<float>& sun_irradiance,
                          const CArray<float>& sky_diffuse_radiance, const py::object& sky_directional_table,
                          float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                          const py::object& sw_albedos, const py::object& sw_reflectance,
                          const py::object& sw_back_reflectance, const py::object& sw_transmittance) {
    // Comes before begin_run, so if the warning itself raises, no run has been begun.
    binding::warn_surface_parameters(scene.content(), "Simulator.run_energy_balance_multiband");
    const auto run = simulator.begin_run();
    EnergyBalanceMultibandRequest r;
    r.n_bands = n_bands;
    r.n_samples = n_samples;
    r.max_depth = max_depth;
    r.sun_dir_x = sun_dir_x;
    r.sun_dir_y = sun_dir_y;
    r.sun_dir_z = sun_dir_z;
    r.two_sided = two_sided;
    // An empty array becomes a null pointer in the request, which is how an absent spectrum is
    // told from one of zeros.
    r.sun_irradiance = spectrum(sun_irradiance, n_bands, "sun_irradiance must be 1D with length n_bands");
    r.sky_diffuse_radiance =
        spectrum(sky_diffuse_radiance, n_bands, "sky_diffuse_radiance must be 1D with length n_bands");
    // These keep the converted arrays alive until the run has returned; each stays empty when its
    // argument is None.
    CArray<float> table, albedos, split[3];
    if (!sky_directional_table.is_none()) {
        table = float_array(sky_directional_table);
        // With n_bands 4 the table holds 4 * 16 * 32 = 2048 values, band by band. The dimension
        // count comes first because the shape reads after it need three dimensions.
        require(table.ndim() == 3 && table.shape(0) == n_bands && table.shape(1) == 16 && table.shape(2) == 32,
                "sky_directional_table must have shape [n_bands, 16, 32]");
        r.sky_directional_table = table.data();
        r.sky_directional_table_count = static_cast<std::int32_t>(table.size());
    }
    if (!sw_albedos.is_none()) {
        albedos = float_array(sw_albedos);
        // A flat array is asked for, so a (n_bands, n_prims) array must be flattened by the
        // caller; a two-dimensional one is refused even when its values are right.
        require(albedos.ndim() == 1, "sw_albedos must be 1D (flattened [n_bands * n_prims])");
        r.sw_albedos = albedos.data();
        r.sw_albedos_count = static_cast<std::int32_t>(albedos.size());
    }
    const py::object* optics[3] = {&sw_reflectance, &sw_back_reflectance, &sw_transmittance};
    // One given array is enough to enter, and then the other two are demanded. Passing
    // sw_reflectance alone therefore raises instead of being ignored.
    if (!sw_reflectance.is_none() || !sw_back_reflectance.is_none() || !sw_transmittance.is_none()) {
        require(!sw_reflectance.is_none() && !sw_back_reflectance.is_none() && !sw_transmittance.is_none(),
                "split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance");
        // One operand is widened first so that the product is formed in 64 bits and the comparison
        // with each array's size is exact. With 3 bands and 1000 primitives each array needs 3000
        // values.
        const std::int64_t expected = static_cast<std::int64_t>(n_bands) * scene.n_primitives();
        // The index ties three places together: 0 is reflectance, 1 back reflectance, 2
        // transmittance, in the list of arguments, in split and in the request fields below.
        // Reordering one of them alone would exchange optics without an error, since the three
        // sizes are equal.
        for (int j = 0; j < 3; ++j) {
            split[j] = float_array(*optics[j]);
            require(split[j].ndim() == 1 && split[j].size() == expected,
                    "split Mesh optics must be flattened arrays with n_bands * n_primitives values");
        }
        r.sw_reflectance = split[0].data();
        r.sw_back_reflectance = split[1].data();
        r.sw_transmittance = split[2].data();
        r.split_optics_count = static_cast<std::int32_t>(expected);
    }
    // Runs after the shape checks, so a count that is not zero belongs to an array whose shape has
    // been accepted. An absent spectrum goes in as a null pointer with count 0; an absent table is
    // a default-made array, whose size is 0 as well.
    check_energy_balance_light(r.sun_irradiance, r.sun_irradiance ? static_cast<std::uint64_t>(sun_irradiance.size()) : 0,
                               r.sky_diffuse_radiance, r.sky_diffuse_radiance ? static_cast<std::uint64_t>(sky_diffuse_radiance.size()) : 0,
                               r.sky_directional_table, static_cast<std::uint64_t>(table.size()), sun_dir_x, sun_dir_y, sun_dir_z);
    // The signal check is passed as an argument, so it is the run that decides when to call it.
    EnergyBalanceResult result = optix::run_energy_balance_multiband(simulator, scene, r, binding::check_python_signals);
    const std::int64_t np = scene.n_primitives();
    const std::int64_t nb = n_bands;
    // The partitioned bottoms are shown only beside a partitioned top.
    if (result.partitioned_top.empty()) {
        // band_rows judges by emptiness, so clearing these makes them (0, 0) arrays like the
        // partitioned top. The partition mask is not cleared; it is passed on below as the run
        // left it.
        result.partitioned_bottom.clear();
        result.partitioned_direct_top.clear();
        result.partitioned_direct_bottom.clear();
    }
    // Entries go by position, so their order is part of the contract with make_payload_result. The
    // spectral ones are laid out band by band; the sunlit fraction and the mask have no band axis.
    py::tuple payload = py::make_tuple(
        band_rows(std::move(result.top), nb, np), band_rows(std::move(result.bottom), nb, np),
        band_rows(std::move(result.direct_top), nb, np), band_rows(std::move(result.direct_bottom), nb, np),
        binding::adopt_array(std::move(result.sunlit_fraction), {static_cast<py::ssize_t>(np)}),
        band_rows(std::move(result.partitioned_top), nb, np), band_rows(std::move(result.partitioned_bottom), nb, np),
        band_rows(std::move(result.partitioned_direct_top), nb, np),
        band_rows(std::move(result.partitioned_direct_bottom), nb, np),
        binding::per_item(std::move(result.partition_mask), np));
    return binding::make_payload_result(payload, result.execution);
}

py::dict leaf_rrt_method(Simulator& simulator, SceneManager& scene, const CArray<float>& positions,
                         const CArray<float>& normals, const CArray<std::int32_t>& medium_ids,
                         const CArray<std::int32_t>& instance_ids, const CArray<std::int32_t>& active_medium_offsets,
                         const CArray<std::int32_t>& active_medium_ids, const CArray<std::int32_t>& active_instance_ids,
                         std::int32_t n_bands, std::int32_t rays_per_sample, std::int32_t max_depth,
                         const CArray<float>& sun_irradiance, const CArray<float>& sky_diffuse_radiance,
                         const py::object& sky_directional_table, const CArray<float>& medium_reflectance,
                         const CArray<float>& medium_back_reflectance, const CArray<float>& medium_transmittance,
                         bool thermal_mode, const CArray<float>& instance_lw_radiance,
                         const CArray<float>& instance_emissivity, float sun_dir_x, float sun_dir_y, float sun_dir_z) {
    binding::warn_surface_parameters(scene.content(), "Simulator.run_turbid_leaf_rrt");
    const auto run = simulator.begin_run();
    require(positions.ndim() == 2 && positions.shape(1) == 3, "positions must have shape [n_leaf_samples, 3]");
    // This count is the measure for the checks that follow and the second axis of the returned
    // arrays. It can be read here because the line above has established two dimensions.
    const py::ssize_t n = positions.shape(0);
    require(normals.ndim() == 2 && normals.shape(1) == 3 && normals.shape(0) == n,
            "normals must have the same [n_leaf_samples, 3] shape");
    require(medium_ids.ndim() == 1 && medium_ids.shape(0) == n, "medium_ids must have shape [n_leaf_samples]");
    require(instance_ids.ndim() == 1 && instance_ids.shape(0) == n, "instance_ids must have shape [n_leaf_samples]");
    // One entry more than there are samples, so that each sample has a start and an end: with 2
    // samples and offsets 0, 1, 3, the first has entry 0 and the second entries 1 and 2 of the
    // active arrays.
    require(active_medium_offsets.ndim() == 1 && active_medium_offsets.shape(0) == n + 1,
            "active_medium_offsets must have shape [n_leaf_samples + 1]");
    // The two lists are read in pairs, a medium with its instance, so they must be equally long.
    // Their common length is independent of the sample count and may be 0.
    require(active_medium_ids.ndim() == 1 && active_instance_ids.ndim() == 1 &&
                active_medium_ids.shape(0) == active_instance_ids.shape(0),
            "active medium and instance arrays must be matching 1D arrays");
    // Must hold before the band count is multiplied into a table size below.
    require(n_bands >= 1, "n_bands must be positive");
    // Unlike in the multiband method, an empty spectrum does not count as absent. With at least
    // one band the zero-length Python default fails here, so a caller has to pass both spectra
    // with n_bands values.
    require(sun_irradiance.ndim() == 1 && sun_irradiance.shape(0) == n_bands, "sun_irradiance must have shape [n_bands]");
    require(sky_diffuse_radiance.ndim() == 1 && sky_diffuse_radiance.shape(0) == n_bands,
            "sky_diffuse_radiance must have shape [n_bands]");
    // Declared at method level because the request points into it until the run returns.
    CArray<float> table;
    if (!sky_directional_table.is_none()) {
        table = float_array(sky_directional_table);
        require(table.ndim() == 3 && table.shape(0) == n_bands && table.shape(1) == 16 && table.shape(2) == 32,
                "sky_directional_table must have shape [n_bands, 16, 32]");
    }
    // No medium optics at all (the defaults): every medium's leaves take
    // their material's optics, as in the other modules; the run reads
    // tables of zeros whose every medium is flagged as not given.
    const py::ssize_t scene_media = static_cast<py::ssize_t>(scene.media().media.size());
    // It takes three empty arrays to choose the materials. If reflectance alone is given, the
    // other branch is taken and the empty back reflectance, having one dimension, is refused
    // there.
    const bool from_materials =
        medium_reflectance.size() == 0 && medium_back_reflectance.size() == 0 && medium_transmittance.size() == 0;
    // Both vectors live at method level for the same reason as the table: the request borrows
    // their storage.
    std::vector<float> material_tables;
    std::vector<std::uint8_t> none_given;
    if (from_materials) {
        // With 2 media and 4 bands this makes 8 zeros, and the line below makes 2 flags of 0. The
        // flags carry the meaning: without them the zeros would read as leaves that neither
        // reflect nor transmit.
        material_tables.assign(static_cast<std::size_t>(scene_media * n_bands), 0.0f);
        none_given.assign(static_cast<std::size_t>(scene_media), 0);
    } else {
        // The reflectance table sets the number of rows, the other two are compared with it, and
        // that number is compared with the scene last. The three tables thus agree with each other
        // and with the scene's media, one row per medium.
        require(medium_reflectance.ndim() == 2 && medium_reflectance.shape(1) == n_bands,
                "medium_reflectance must have shape [n_media, n_bands]");
        const py::ssize_t n_media = medium_reflectance.shape(0);
        require(medium_back_reflectance.ndim() == 2 && medium_back_reflectance.shape(0) == n_media &&
                    medium_back_reflectance.shape(1) == n_bands,
                "medium_back_reflectance must match medium_reflectance");
        require(medium_transmittance.ndim() == 2 && medium_transmittance.shape(0) == n_media &&
                    medium_transmittance.shape(1) == n_bands,
                "medium_transmittance must match medium_reflectance");
        require(n_media == scene_media, "medium optics row count must match scene media");
    }
    // Outside thermal mode the two instance arrays are neither checked nor put into the request,
    // so whatever they hold has no effect. In thermal mode each needs one value per scene
    // instance: 5 instances need two arrays of 5.
    if (thermal_mode) {
        const py::ssize_t instances = static_cast<py::ssize_t>(scene.num_instances());
        require(instance_lw_radiance.ndim() == 1 && instance_lw_radiance.shape(0) == instances &&
                    instance_emissivity.ndim() == 1 && instance_emissivity.shape(0) == instances,
                "thermal instance arrays must match num_instances");
    }

    // Starts from the initialised request because some fields below are set under a condition: the
    // sky table, the flags for given optics and the thermal arrays. When their condition fails
    // they keep the value set here.
    TurbidLeafRrtRequest r = init_turbid_leaf_rrt_request();
    // From here on the request holds borrowed pointers, not copies. Their lengths were settled by
    // the checks above, and the counts below are taken from the same arrays.
    r.samples.positions = positions.data();
    r.samples.normals = normals.data();
    r.samples.medium_ids = medium_ids.data();
    r.samples.instance_ids = instance_ids.data();
    r.samples.active_offsets = active_medium_offsets.data();
    r.samples.active_medium_ids = active_medium_ids.data();
    r.samples.active_instance_ids = active_instance_ids.data();
    // The total over the samples, taken from the list's length and not from the last offset.
    r.n_active = static_cast<std::int32_t>(active_medium_ids.shape(0));
    r.n_samples = static_cast<std::int32_t>(n);
    r.n_bands = n_bands;
    r.rays_per_sample = rays_per_sample;
    r.max_depth = max_depth;
    r.sun_dir_x = sun_dir_x;
    r.sun_dir_y = sun_dir_y;
    r.sun_dir_z = sun_dir_z;
    r.sun_irradiance = sun_irradiance.data();
    r.sky_diffuse_radiance = sky_diffuse_radiance.data();
    if (!sky_directional_table.is_none()) {
        r.sky_directional_table = table.data();
        r.sky_directional_table_count = static_cast<std::int32_t>(table.size());
    }
    // Must choose by the same flag as the checks above, because the caller's tables were checked
    // in the other case alone.
    if (from_materials) {
        // One table of zeros serves as all three optics, which works because the run just reads
        // them. The flags are set in this branch and not in the other.
        r.medium_reflectance = r.medium_back_reflectance = r.medium_transmittance = material_tables.data();
        r.medium_optics_given = none_given.data();
    } else {
        r.medium_reflectance = medium_reflectance.data();
        r.medium_back_reflectance = medium_back_reflectance.data();
        r.medium_transmittance = medium_transmittance.data();
    }
    r.thermal_mode = thermal_mode;
    if (thermal_mode) {
        r.instance_lw_radiance = instance_lw_radiance.data();
        r.instance_emissivity = instance_emissivity.data();
    }
    // The results come back in vectors the result object owns, so they can be moved into NumPy
    // arrays once the run is over.
    TurbidLeafRrtResult result = run_turbid_leaf_rrt_to_host(simulator, scene, r);
    const py::ssize_t nb = n_bands;
    // The shape is given outright, with no (0, 0) form for an empty result as in the multiband
    // method, so each vector must hold nb * n values. They lie band by band: with 3 bands and 5
    // samples, band 2 of sample 4 is at 2 * 5 + 4 = 14.
    py::tuple payload = py::make_tuple(binding::adopt_array(std::move(result.top), {nb, n}),
                                       binding::adopt_array(std::move(result.bottom), {nb, n}),
                                       binding::adopt_array(std::move(result.direct_top), {nb, n}),
                                       binding::adopt_array(std::move(result.direct_bottom), {nb, n}),
                                       binding::adopt_array(std::move(result.sunlit_probability), {n}));
    return binding::make_payload_result(payload, result.execution);
}

}  // namespace

// Adds methods to a class that must already be in the module: bind_simulator has to run first, or
// the attribute lookup raises. The borrowed cast adds a reference to the existing class and does
// not test that it is the right one.
void bind_simulator_energy_balance(py::module_& m) {
    auto cls = py::reinterpret_borrow<py::class_<Simulator>>(m.attr("Simulator"));
    // The bound functions are free functions whose first parameter acts as self, so the named
    // arguments start at the second and must keep its order. The text behind c_str() is a
    // temporary that lives to the end of this statement, and pybind11 copies it before then.
    cls.def("run_energy_balance", &energy_balance_method, py::arg("scene"), py::arg("band_type") = 0,
            py::arg("n_samples") = 64, py::arg("sun_irradiance") = 0.0f, py::arg("sky_diffuse_radiance") = 0.0f,
            py::arg("sky_lw_radiance") = 0.0f, py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f,
            py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(),
            binding::run_doc("energy_balance",
                             {"scene", "band_type", "n_samples", "sun_irradiance", "sky_diffuse_radiance",
                              "sky_lw_radiance", "sun_dir_x", "two_sided", "sw_albedos"},
                             "Run the energy balance reverse RT kernel. Returns (top, bot) numpy arrays of length "
                             "n_primitives. bot is empty when two_sided=False. sw_albedos: optional "
                             "float32[n_primitives] for 2-bounce SW NEE.")
                .c_str());
    // The zero-length default arrays are created once, when the method is bound, and shared by
    // later calls. For the two spectra they mean absent; the table and the optics use None for
    // that, since they are converted and checked in the method body.
    cls.def("run_energy_balance_multiband", &multiband_method, py::arg("scene"), py::arg("n_bands"),
            py::arg("n_samples") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance") = CArray<float>(0),
            py::arg("sky_diffuse_radiance") = CArray<float>(0), py::arg("sky_directional_table") = py::none(),
            py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
            py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
            py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none(),
            binding::run_doc("energy_balance_multiband",
                             {"scene", "n_bands", "n_samples", "max_depth", "sun_irradiance", "sky_diffuse_radiance",
                              "sky_directional_table", "sun_dir_x", "two_sided", "sw_albedos", "sw_reflectance",
                              "sw_back_reflectance", "sw_transmittance"},
            "Run the multi-band energy-balance reverse-transport kernel: the shortwave absorbed per band by the "
            "front and back faces of every element, returned as the dict below. Spectral arrays have shape "
            "[n_bands, n_primitives] and sunlit_fraction is per primitive; bottom is empty when two_sided=False. "
            "Split reflectance/transmittance arrays enable true Mesh multi-scattering; sw_albedos is retained for "
            "legacy callers (RPV and water surfaces reflect by their BRDF whatever they give). The scene must be "
            "built after set_populate_primitive_soa(True): the run reads its per-primitive tables.")
                .c_str());
    // The three empty optics defaults together select the materials' optics. The defaults of the
    // two instance arrays fit as long as thermal_mode is false; with it true they pass just for a
    // scene without instances.
    cls.def("run_turbid_leaf_rrt", &leaf_rrt_method, py::arg("scene"), py::arg("positions"), py::arg("normals"),
            py::arg("medium_ids"), py::arg("instance_ids"), py::arg("active_medium_offsets"),
            py::arg("active_medium_ids"), py::arg("active_instance_ids"), py::arg("n_bands"),
            py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance") = CArray<float>(0),
            py::arg("sky_diffuse_radiance") = CArray<float>(0), py::arg("sky_directional_table") = py::none(),
            py::arg("medium_reflectance") = CArray<float>(0), py::arg("medium_back_reflectance") = CArray<float>(0),
            py::arg("medium_transmittance") = CArray<float>(0), py::arg("thermal_mode") = false,
            py::arg("instance_lw_radiance") = CArray<float>(0), py::arg("instance_emissivity") = CArray<float>(0),
            py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
            binding::run_doc("turbid_leaf_rrt",
                             {"scene", "positions", "normals", "medium_ids", "instance_ids", "active_medium_offsets",
                              "active_medium_ids", "active_instance_ids", "n_bands", "rays_per_sample", "max_depth",
                              "sun_irradiance", "sky_diffuse_radiance", "sky_directional_table",
                              "medium_reflectance", "medium_back_reflectance", "medium_transmittance",
                              "thermal_mode", "instance_lw_radiance", "instance_emissivity", "sun_dir_x"},
            "Estimate incident irradiance at virtual leaves inside optical turbid media. Returns total top/bottom "
            "irradiance, conditional direct top/bottom irradiance, and per-sample sunlit probability.")
                .c_str());
}

}  // namespace vorn::optix
