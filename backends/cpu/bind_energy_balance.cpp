// The CPU module's energy-balance functions: optional NumPy arrays in, the
// element irradiance run, float32 arrays out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "backends/cpu/element_hemisphere_run.h"
#include "backends/cpu/leaf_rrt_run.h"
#include "backends/cpu/module_body.h"
#include "backends/cpu/radiation_field_run.h"
#include "backends/cpu/scene/scene_manager.h"
#include "core/binding/array_readers.h"
#include "core/binding/payload_arrays.h"
#include "core/binding/results.h"
#include "core/binding/run_docs.h"
#include "core/binding/surface_parameter_warning.h"
#include "core/capabilities/energy_balance_light.h"
#include "core/capabilities/input_checks.h"
#include "core/capabilities/scene_band_count.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace vorn::embree {

namespace {

using binding::CArray;
using binding::band_rows;
using binding::per_item;

// An optional array as C-contiguous float32 (a strided or other-typed array is
// copied, so it is never read as if it were contiguous); None and an array
// without elements are absent.
struct OptionalArray {
    // Keeps the converted array alive: the pointer from data() is borrowed from it, so it is good
    // only as long as this struct lives. An input that is already C-contiguous float32 may be
    // shared with the caller instead of copied.
    CArray<float> values;
    // Set only when there is at least one element, so an array of size zero is treated just like
    // None.
    bool present = false;
    // Null is how an absent input reaches the run request. The present flag decides, so the data
    // pointer of an empty array is never handed out.
    const float* data() const { return present ? values.data() : nullptr; }
};

// Turns a Python object into float32 values through NumPy. A plain number works too: 800.0 becomes
// an array of one value, which is enough for an input that wants one band. An object NumPy cannot
// convert raises its Python exception from here, before any tracing.
OptionalArray optional_float_array(const py::object& obj) {
    OptionalArray a;
    if (obj.is_none()) return a;
    // ascontiguousarray copies only when the type or the memory layout differs, and it returns at
    // least one dimension. A float64 array or a view such as a[::2] therefore arrives as a packed
    // float32 copy.
    a.values = py::module_::import("numpy").attr("ascontiguousarray")(obj, "dtype"_a = "float32").cast<CArray<float>>();
    a.present = a.values.size() > 0;
    return a;
}

// Compares the total number of values, not the shape: for 2 bands and 3 elements, a flat array of
// 6 and a 2 x 3 array both pass. An absent array passes whatever is expected, while a non-empty
// array fails when the expected count is zero.
void require_length(const OptionalArray& a, const char* name, std::int64_t expected, const char* what) {
    if (a.present && static_cast<std::int64_t>(a.values.size()) != expected) {
        throw std::invalid_argument(std::string(name) + " must hold " + what + " (" + std::to_string(expected) +
                                    " values), got " + std::to_string(a.values.size()));
    }
}

// Single-band run: fills an ElementHemisphereRequest from the checked arrays and returns the tuple
// (top, bottom) with one value per element. The sun and the sky take one value each here, while
// run_energy_balance_multiband takes one per band.
py::tuple run_energy_balance(const EmbreeSceneManager& scene, int n_samples, int max_depth, int band_type,
                             const py::object& sun_irradiance, const py::object& sky_diffuse_radiance,
                             float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z,
                             bool two_sided, const py::object& sw_albedos, const py::object& sw_reflectance,
                             const py::object& sw_back_reflectance, const py::object& sw_transmittance) {
    (void)max_depth;  // only the first surface along each ray is seen
    // Held before the arrays are checked against the scene, so that no change
    // comes between the checks and the run (which holds it again).
    const runtime::SharedHold hold = scene.lock_for_reading();
    // Every array is converted and checked before any work starts.
    const OptionalArray sun = optional_float_array(sun_irradiance);
    const OptionalArray sky = optional_float_array(sky_diffuse_radiance);
    const OptionalArray albedos = optional_float_array(sw_albedos);
    const OptionalArray reflectance = optional_float_array(sw_reflectance);
    const OptionalArray back_reflectance = optional_float_array(sw_back_reflectance);
    const OptionalArray transmittance = optional_float_array(sw_transmittance);
    // Read under the shared hold, so the count that the lengths are checked against is the one the
    // run will meet. An element is one instanced triangle, so a mesh of 10 triangles placed 3
    // times needs 30 values.
    const std::int64_t n = static_cast<std::int64_t>(scene.n_primitives());
    require_length(sun, "sun_irradiance", 1, "one band");
    require_length(sky, "sky_diffuse_radiance", 1, "one band");
    require_length(albedos, "sw_albedos", n, "one value per element");
    require_length(reflectance, "sw_reflectance", n, "one value per element");
    require_length(back_reflectance, "sw_back_reflectance", n, "one value per element");
    require_length(transmittance, "sw_transmittance", n, "one value per element");

    // The request carries raw pointers into the OptionalArray locals above, so those locals must
    // stay in scope until the integration returns. An input that was not given leaves a null
    // pointer.
    ElementHemisphereRequest request;
    request.n_samples = n_samples;
    request.band_kind = band_type;
    request.sun_irradiance = sun.data();
    request.sky_diffuse_radiance = sky.data();
    request.sky_lw_radiance = sky_lw_radiance;
    request.sun_direction[0] = sun_dir_x;
    request.sun_direction[1] = sun_dir_y;
    request.sun_direction[2] = sun_dir_z;
    request.two_sided = two_sided;
    request.sw_albedos = albedos.data();
    request.num_threads = 0;
    const ElementIrradiance result = integrate_element_hemisphere_cpu(scene, request);
    return py::make_tuple(binding::one_dimensional(result.top), binding::one_dimensional(result.bottom));
}

// Multi-band run: checks the arrays against the band and element counts, hands them over as a
// RadiationFieldRequest and packs ten result arrays with the execution record. Unlike the
// single-band function it also takes a directional sky table and passes max_depth on.
py::dict run_energy_balance_multiband(const EmbreeSceneManager& scene, int n_bands, int n_samples, int max_depth,
                                      const py::object& sun_irradiance, const py::object& sky_diffuse_radiance,
                                      const py::object& sky_directional_table, float sun_dir_x, float sun_dir_y,
                                      float sun_dir_z, bool two_sided, const py::object& sw_albedos,
                                      const py::object& sw_reflectance, const py::object& sw_back_reflectance,
                                      const py::object& sw_transmittance) {
    binding::warn_surface_parameters(scene.content(), "run_energy_balance_multiband_cpu");
    // Held before the arrays are checked against the scene, so that no change
    // comes between the checks and the run (which holds it again).
    const runtime::SharedHold hold = scene.lock_for_reading();
    // Every array is converted and checked before any work starts.
    const OptionalArray sun = optional_float_array(sun_irradiance);
    const OptionalArray sky = optional_float_array(sky_diffuse_radiance);
    const OptionalArray table = optional_float_array(sky_directional_table);
    const OptionalArray albedos = optional_float_array(sw_albedos);
    const OptionalArray reflectance = optional_float_array(sw_reflectance);
    const OptionalArray back_reflectance = optional_float_array(sw_back_reflectance);
    const OptionalArray transmittance = optional_float_array(sw_transmittance);
    // Has to come before the length checks, because a negative band count would make their
    // expected lengths negative. Zero is let through here and leads to results without rows.
    if (n_bands < 0) throw std::invalid_argument("n_bands must not be negative");
    const std::int64_t n = static_cast<std::int64_t>(scene.n_primitives());
    // Widened to 64 bits so that the products below cannot overflow an int: 200 bands on 20
    // million elements need 4,000,000,000 values, more than the 2,147,483,647 a 32-bit int holds.
    const std::int64_t bands = n_bands;
    require_length(sun, "sun_irradiance", bands, "one value per band");
    require_length(sky, "sky_diffuse_radiance", bands, "one value per band");
    // Three bands need 3 * 16 * 32 = 1536 values. Only the total is compared, so a flat table is
    // accepted as well as one of shape [3, 16, 32].
    require_length(table, "sky_directional_table", bands * 16 * 32, "a 16 x 32 table per band");
    // The surface arrays grow with both counts: 2 bands on 5 elements need 10 values. A single row
    // meant for all bands is refused, as nothing is broadcast here.
    require_length(albedos, "sw_albedos", bands * n, "one value per band and element");
    require_length(reflectance, "sw_reflectance", bands * n, "one value per band and element");
    require_length(back_reflectance, "sw_back_reflectance", bands * n, "one value per band and element");
    require_length(transmittance, "sw_transmittance", bands * n, "one value per band and element");
    // The light is checked as a whole, with the sun direction, once the lengths are known to fit.
    // An absent array goes in as a null pointer with a size of zero, so pointer and count agree.
    check_energy_balance_light(sun.data(), static_cast<std::uint64_t>(sun.values.size()), sky.data(),
                               static_cast<std::uint64_t>(sky.values.size()), table.data(),
                               static_cast<std::uint64_t>(table.values.size()), sun_dir_x, sun_dir_y, sun_dir_z);

    // Borrows the arrays as the single-band request does: the pointers stay good until the run
    // returns because the OptionalArray locals outlive it.
    RadiationFieldRequest request;
    request.n_bands = n_bands;
    request.n_samples = n_samples;
    request.max_depth = max_depth;
    request.sun_irradiance = sun.data();
    request.sky_diffuse_radiance = sky.data();
    request.sky_directional_table = table.data();
    request.sun_direction[0] = sun_dir_x;
    request.sun_direction[1] = sun_dir_y;
    request.sun_direction[2] = sun_dir_z;
    request.two_sided = two_sided;
    request.sw_albedos = albedos.data();
    request.sw_reflectance = reflectance.data();
    request.sw_back_reflectance = back_reflectance.data();
    request.sw_transmittance = transmittance.data();
    request.num_threads = 0;
    const EnergyBalanceResult r = run_radiation_field_process_cpu(scene, request);
    // The column count for the rows below comes from the result itself. sunlit_fraction has one
    // value per element and no band dimension, so its size is the element count.
    const std::int64_t count = static_cast<std::int64_t>(r.sunlit_fraction.size());
    // A member is shown when the run filled it; with no bands or no elements every one is.
    const auto rows = [&](const std::vector<float>& v) {
        // The last argument separates a member the run left out from one that is empty because
        // there is nothing to hold. With 2 bands and 4 elements an empty vector gives false; with
        // 0 bands the same empty vector gives true, as 0 * 4 is 0.
        return band_rows(v, bands, count, !v.empty() || bands * count == 0);
    };
    // Callers read this tuple by position, so its order must stay in step with the docstring in
    // the binding below. sunlit_fraction and partition_valid go through per_item because they have
    // one value per element, not one per band and element.
    py::tuple payload = py::make_tuple(rows(r.top), rows(r.bottom), rows(r.direct_top), rows(r.direct_bottom),
                                       per_item(r.sunlit_fraction, count), rows(r.partitioned_top),
                                       rows(r.partitioned_bottom), rows(r.partitioned_direct_top),
                                       rows(r.partitioned_direct_bottom), per_item(r.partition_valid, count));
    return binding::make_payload_result(payload, r.record);
}

// Throws std::runtime_error, which pybind11 turns into a Python RuntimeError. The length checks in
// this file throw std::invalid_argument, which becomes a ValueError, so moving a check from one
// helper to the other changes what callers have to catch.
void require_shape(bool ok, const char* message) {
    if (!ok) throw std::runtime_error(message);
}

// An optional band or instance array: empty is absent; else exactly `expected` values.
const float* sized_or_absent(const CArray<float>& a, const char* name, std::int64_t expected, const char* what) {
    // These inputs come as typed arrays and not as optional objects, so size zero is the way to
    // leave one out. The null pointer then means absent in the request, as it does with
    // OptionalArray.
    if (a.size() == 0) return nullptr;
    if (static_cast<std::int64_t>(a.size()) != expected) {
        throw std::invalid_argument(std::string(name) + " must hold " + what + " (" + std::to_string(expected) +
                                    " values), got " + std::to_string(a.size()));
    }
    // Borrowed from the caller's array, which has to outlive the request that stores this pointer.
    return a.data();
}

// Leaf-sample run: validates the shapes, the leaf optics and the per-instance arrays, fills a
// TurbidLeafRrtRequest, runs it and then asks for the Field program. pybind11 has already
// converted the typed arrays when this is entered; only the sky table is converted inside.
py::dict run_turbid_leaf_rrt(const EmbreeSceneManager& scene, const CArray<float>& positions,
                             const CArray<float>& normals, const CArray<std::int32_t>& medium_ids,
                             const CArray<std::int32_t>& instance_ids,
                             const CArray<std::int32_t>& active_medium_offsets,
                             const CArray<std::int32_t>& active_medium_ids,
                             const CArray<std::int32_t>& active_instance_ids, int n_bands, int rays_per_sample,
                             int max_depth, const CArray<float>& sun_irradiance,
                             const CArray<float>& sky_diffuse_radiance, const py::object& sky_directional_table,
                             const CArray<float>& medium_reflectance, const CArray<float>& medium_back_reflectance,
                             const CArray<float>& medium_transmittance, bool thermal_mode,
                             const CArray<float>& instance_lw_radiance, const CArray<float>& instance_emissivity,
                             float sun_dir_x, float sun_dir_y, float sun_dir_z) {
    binding::warn_surface_parameters(scene.content(), "run_turbid_leaf_rrt_cpu");
    // Held before the arrays are checked against the scene, so that no change
    // comes between the checks and the run (which holds it again).
    const runtime::SharedHold hold = scene.lock_for_reading();
    // The number of dimensions is tested first because shape(1) raises an index error of its own
    // on a one-dimensional array. The && stops before that, so the caller gets this message
    // instead.
    require_shape(positions.ndim() == 2 && positions.shape(1) == 3, "positions must have shape [n_leaf_samples, 3]");
    // The row count of positions sets the sample count that the other per-sample arrays are held
    // to.
    const py::ssize_t n = positions.shape(0);
    require_shape(normals.ndim() == 2 && normals.shape(1) == 3 && normals.shape(0) == n,
                  "normals must have the same [n_leaf_samples, 3] shape");
    require_shape(medium_ids.ndim() == 1 && medium_ids.shape(0) == n, "medium_ids must have shape [n_leaf_samples]");
    require_shape(instance_ids.ndim() == 1 && instance_ids.shape(0) == n,
                  "instance_ids must have shape [n_leaf_samples]");
    // One more offset than samples, since sample i owns the range from offset i up to offset i +
    // 1. Three samples could have 0, 2, 2, 5: two entries for the first, none for the second and
    // three for the last.
    require_shape(active_medium_offsets.ndim() == 1 && active_medium_offsets.shape(0) == n + 1,
                  "active_medium_offsets must have shape [n_leaf_samples + 1]");
    // Must precede the optics check, which divides by n_bands. The multi-band function accepts
    // zero bands; this one does not.
    require_shape(n_bands >= 1, "n_bands must be positive");
    check_scene_band_count("n_bands", n_bands, scene_band_limit(scene.content()));
    // Declared outside the block because the request keeps a pointer into it. A table local to the
    // if would be released before the run reads it.
    CArray<float> table;
    if (!sky_directional_table.is_none()) {
        table = CArray<float>::ensure(sky_directional_table);
        if (!table) throw py::error_already_set();
        // The full shape is required here, so a flat array with the right number of values is
        // refused, while the multi-band function would take it.
        require_shape(table.ndim() == 3 && table.shape(0) == n_bands && table.shape(1) == 16 && table.shape(2) == 32,
                      "sky_directional_table must have shape [n_bands, 16, 32]");
    }
    // Leaf optics of media 0 .. M - 1, medium-major (read flat), in place of
    // their materials; media from M on, all of them when the arrays are
    // empty, keep their material's optics.
    const std::int64_t optics = static_cast<std::int64_t>(medium_reflectance.size());
    // The three arrays must be equally long and hold whole media. With 4 bands, 12 values make 3
    // media, while 10 values leave a remainder of 2 and are refused. Three empty arrays pass,
    // because 0 leaves no remainder.
    if (optics % n_bands != 0 || static_cast<std::int64_t>(medium_back_reflectance.size()) != optics ||
        static_cast<std::int64_t>(medium_transmittance.size()) != optics) {
        throw std::invalid_argument("medium_reflectance, medium_back_reflectance and medium_transmittance must each "
                                    "hold n_media * n_bands values (n_bands " + std::to_string(n_bands) +
                                    "), got " + std::to_string(optics) + ", " +
                                    std::to_string(medium_back_reflectance.size()) + " and " +
                                    std::to_string(medium_transmittance.size()));
    }
    // Exact, since the check above has ruled out a remainder. Zero means that no optics were
    // given.
    const std::int64_t optics_media = optics / n_bands;
    const std::int64_t scene_media = static_cast<std::int64_t>(scene.media().media.size());
    // Giving optics for fewer media than the scene holds is allowed, and the rest keep their
    // materials. Giving more is refused, as the surplus would belong to no medium: 12 values at 4
    // bands fail in a scene with 2 media.
    if (optics_media > scene_media) {
        throw std::invalid_argument("medium optics are given for " + std::to_string(optics_media) +
                                    " media, but the scene has " + std::to_string(scene_media));
    }
    // A NaN or an infinity is turned away here, before it could spread through the walks into the
    // absorbed values. With no optics given the count is zero and there is nothing to look at.
    check_finite_buffer(medium_reflectance.data(), static_cast<std::uint64_t>(optics), "medium_reflectance");
    check_finite_buffer(medium_back_reflectance.data(), static_cast<std::uint64_t>(optics), "medium_back_reflectance");
    check_finite_buffer(medium_transmittance.data(), static_cast<std::uint64_t>(optics), "medium_transmittance");
    // The range arrays must pair up; the run checks the offsets against them.
    if (active_medium_ids.size() != active_instance_ids.size()) {
        throw std::invalid_argument("active_medium_ids and active_instance_ids must have the same length, got " +
                                    std::to_string(active_medium_ids.size()) + " and " +
                                    std::to_string(active_instance_ids.size()));
    }
    // Needed only for the thermal arrays, which have one value per instance and no band dimension.
    const std::int64_t instances = static_cast<std::int64_t>(scene.num_instances());

    // Holds borrowed pointers throughout: the argument arrays and the local table stay alive until
    // this function returns, so they outlive the run.
    TurbidLeafRrtRequest r;
    r.samples.positions = positions.data();
    r.samples.normals = normals.data();
    r.samples.medium_ids = medium_ids.data();
    r.samples.instance_ids = instance_ids.data();
    r.samples.active_offsets = active_medium_offsets.data();
    r.samples.active_medium_ids = active_medium_ids.data();
    r.samples.active_instance_ids = active_instance_ids.data();
    r.n_samples = static_cast<std::int32_t>(n);
    // One length serves both active arrays, which is why they had to be equally long before this
    // point.
    r.n_active = static_cast<std::int32_t>(active_medium_ids.size());
    r.n_bands = n_bands;
    r.rays_per_sample = rays_per_sample;
    r.max_depth = max_depth;
    // An empty array leaves this pointer null. Otherwise exactly n_bands values are required, so a
    // single value is not spread over several bands.
    r.sun_irradiance = sized_or_absent(sun_irradiance, "sun_irradiance", n_bands, "one value per band");
    r.sky_diffuse_radiance =
        sized_or_absent(sky_diffuse_radiance, "sky_diffuse_radiance", n_bands, "one value per band");
    r.sky_directional_table = sky_directional_table.is_none() ? nullptr : table.data();
    // Without optics the four fields keep their defaults, so the pointers of empty arrays are not
    // passed on. The three pointers and n_media are set together because the count tells how far
    // the pointers may be read.
    if (optics_media > 0) {
        r.medium_reflectance = medium_reflectance.data();
        r.medium_back_reflectance = medium_back_reflectance.data();
        r.medium_transmittance = medium_transmittance.data();
        r.n_media = static_cast<std::int32_t>(optics_media);
    }
    r.thermal_mode = thermal_mode;
    // The thermal arrays are looked at only in this mode. Outside it they are neither checked nor
    // passed on, so an array of the wrong length raises nothing.
    if (thermal_mode) {
        r.instance_lw_radiance =
            sized_or_absent(instance_lw_radiance, "instance_lw_radiance", instances, "one value per instance");
        r.instance_emissivity =
            sized_or_absent(instance_emissivity, "instance_emissivity", instances, "one value per instance");
    }
    r.sun_direction[0] = sun_dir_x;
    r.sun_direction[1] = sun_dir_y;
    r.sun_direction[2] = sun_dir_z;
    // Runs on the request while the shared hold is still in place, so the scene is the one the
    // checks above have seen.
    const TurbidLeafRrtResult result = turbid_leaf_rrt_cpu(scene, r);
    // The gate comes after the run; a failure discards its values.
    const FieldProgramSelection selection = turbid_leaf_rrt_field_program(scene);
    // The record is put together here, whereas the multi-band run returns one with its result. The
    // selection has to be applied before the record is packed with the payload.
    ExecutionRecord record(BackendIdentity::embree, WorkflowIdentity::radiation_field_process,
                           "embree.cpu.turbid_leaf_rrt", true);
    apply_field_program_selection(record, selection);
    const std::int64_t samples = static_cast<std::int64_t>(n);
    // The band arrays are marked as present without a test, even with zero samples. The tuple is
    // read by position: four arrays of bands by samples, then one sunlit value per sample.
    py::tuple payload = py::make_tuple(
        band_rows(result.top, n_bands, samples, true), band_rows(result.bottom, n_bands, samples, true),
        band_rows(result.direct_top, n_bands, samples, true), band_rows(result.direct_bottom, n_bands, samples, true),
        per_item(result.sunlit, samples));
    return binding::make_payload_result(payload, record);
}

}  // namespace

// Registers the three functions above. Names and defaults are matched to the C++ parameters by
// position, so a parameter added or moved in a function needs the same change in its py::arg list,
// or values would arrive under the wrong name.
void bind_cpu_energy_balance_functions(py::module_& m) {
    // The docstring is a temporary string; pybind11 copies it during def, so the pointer from
    // c_str() need not outlive the statement. The same holds for the two registrations below.
    m.def("run_energy_balance_cpu", &run_energy_balance, py::arg("scene"), py::arg("n_samples") = 64,
          py::arg("max_depth") = 8, py::arg("band_type") = 0, py::arg("sun_irradiance") = py::none(),
          py::arg("sky_diffuse_radiance") = py::none(), py::arg("sky_lw_radiance") = 0.0f,
          py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
          py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
          py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none(),
          binding::run_doc("energy_balance",
                           {"scene", "n_samples", "max_depth", "band_type", "sun_irradiance", "sky_diffuse_radiance",
                            "sky_lw_radiance", "sun_dir_x", "two_sided", "sw_albedos", "sw_reflectance",
                            "sw_back_reflectance", "sw_transmittance"},
                           "Irradiance on the front and back faces of every element (one per instanced triangle) "
                           "from a cosine-weighted hemisphere of first-hit rays plus, in the shortwave band, the "
                           "direct sun.")
              .c_str());
    // n_bands has no default, because the expected length of the band arrays is derived from it.
    // Arrays that are left out arrive as None and become null pointers in the request.
    m.def("run_energy_balance_multiband_cpu", &run_energy_balance_multiband, py::arg("scene"), py::arg("n_bands"),
          py::arg("n_samples") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance") = py::none(),
          py::arg("sky_diffuse_radiance") = py::none(), py::arg("sky_directional_table") = py::none(),
          py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
          py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
          py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none(),
          binding::run_doc("energy_balance_multiband",
                           {"scene", "n_bands", "n_samples", "max_depth", "sun_irradiance", "sky_diffuse_radiance",
                            "sky_directional_table", "sun_dir_x", "two_sided", "sw_albedos", "sw_reflectance",
                            "sw_back_reflectance", "sw_transmittance"},
          "Shortwave absorbed per band by the front and back faces of every element, diffuse (multiple "
          "scattering) plus direct, with the unshadowed direct part, the sunlit fraction and, when the Field "
          "program asks for it, the absorption-partition copies: {\"payload\": (top, bottom, direct_top, "
          "direct_bottom, sunlit_fraction, partitioned_top, partitioned_bottom, partitioned_direct_top, "
          "partitioned_direct_bottom, partition_valid), \"_execution\": {...}}.")
              .c_str());
    // Required arguments follow rays_per_sample and max_depth, which have defaults. pybind11
    // allows this, but a caller who relies on those defaults must name the later arguments. The
    // two thermal arrays are required even with thermal_mode off, where empty ones will do.
    m.def("run_turbid_leaf_rrt_cpu", &run_turbid_leaf_rrt, py::arg("scene"), py::arg("positions"), py::arg("normals"),
          py::arg("medium_ids"), py::arg("instance_ids"), py::arg("active_medium_offsets"),
          py::arg("active_medium_ids"), py::arg("active_instance_ids"), py::arg("n_bands"),
          py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance"),
          py::arg("sky_diffuse_radiance"), py::arg("sky_directional_table") = py::none(),
          py::arg("medium_reflectance"), py::arg("medium_back_reflectance"), py::arg("medium_transmittance"),
          py::arg("thermal_mode") = false, py::arg("instance_lw_radiance"), py::arg("instance_emissivity"),
          py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
          binding::run_doc("turbid_leaf_rrt",
                           {"scene", "positions", "normals", "medium_ids", "instance_ids", "active_medium_offsets",
                            "active_medium_ids", "active_instance_ids", "n_bands", "rays_per_sample", "max_depth",
                            "sun_irradiance", "sky_diffuse_radiance", "sky_directional_table", "medium_reflectance",
                            "medium_back_reflectance", "medium_transmittance", "thermal_mode",
                            "instance_lw_radiance", "instance_emissivity", "sun_dir_x"},
          "Radiation absorbed by the upper and lower faces of leaf samples inside turbid media, by reverse random "
          "walks from each sample: {\"payload\": (top, bottom, direct_top, direct_bottom) of shape "
          "(n_bands, n_leaf_samples) and sunlit_probability (n_leaf_samples,), \"_execution\": {...}}.")
              .c_str());
}

}  // namespace vorn::embree
