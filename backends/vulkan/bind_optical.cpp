// The optical simulation methods of VulkanSceneManager: argument conversion,
// the workflow on the calling thread (interpreter lock held) and the result
// dicts with "_execution".
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>

#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/turbid_residency.h"
#include "core/binding/array_readers.h"
#include "core/binding/brf_footprint.h"
#include "core/binding/int_arguments.h"
#include "core/binding/progress.h"
#include "core/binding/media_binding.h"
#include "core/binding/photon_run_shells.h"
#include "core/binding/results.h"
#include "core/binding/run_docs.h"
#include "core/binding/thermal_state_binding.h"
#include "core/binding/sun_warning.h"
#include "core/binding/surface_parameter_warning.h"
#include "core/binding/turbid_emitter_warning.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

// What the photon runs' docstrings add in this module.
const char* const kPhotonBandsNote = R"doc(

Notes
-----
A photon carries at most 64 bands through one dispatch: the bands of a scene
of more run in blocks of 64 over the same photons (each seeded by its index),
so the run traces its photons once per block.)doc";

}  // namespace

// Registers the simulation methods on the scene class. The lambdas share one pattern: check or
// convert arguments, issue warnings, wrap the progress object where the method takes one, run the
// native simulation on s, then turn its result into a dict. An exception at any step before the
// run ends the call without starting it. The py::arg entries match the lambda parameters by
// position, so the two lists must change together.
void bind_scene_manager_optical(py::module_&, SceneManagerClass& cls) {
    using S = VulkanSceneManager;
    binding::def_media_methods(cls);
    cls.def(
        "simulate_backward",
        // A non-iterable `outputs` is refused as incompatible arguments.
        [](S& s, const binding::Int32Argument& spp, const binding::Int32Argument& max_depth,
           const py::iterable& outputs, const binding::Int32Argument& max_output_order, const py::object& progress) {
            // The integers are converted in the body, each with its Python name, and before any
            // warning. When several are bad, spp is the first to be examined, then max_depth, then
            // max_output_order.
            const std::int32_t samples = spp.get("spp");
            const std::int32_t depth = max_depth.get("max_depth");
            const std::int32_t order = max_output_order.get("max_output_order");
            binding::warn_turbid_media_without_thermal_source(s, "_vulkan");
            binding::warn_sun_below_horizon(s.content(), "VulkanSceneManager.simulate_backward");
            // The selection is parsed between the warnings, so outputs that cannot be parsed end
            // the call after the sun check but before the surface parameter check.
            const OpticalOutputSelection selection = binding::parse_optical_outputs(outputs, order);
            binding::warn_surface_parameters(s.content(), "VulkanSceneManager.simulate_backward");
            // The callback setup receives the address of s, which stays valid during the run
            // because the Python call holds its self argument.
            const binding::NativeProgress callback =
                binding::make_progress_callback(progress, {&s, "VulkanSceneManager.simulate_backward"});
            const OpticalBackwardResult result = s.simulate_backward(samples, depth, selection, callback);
            return binding::assemble_optical_result(result);
        },
        binding::run_doc("backward", {"spp", "max_depth", "outputs", "max_output_order", "progress"}).c_str(),
        py::arg("spp") = 16, py::arg("max_depth") = 16, py::arg("outputs") = py::make_tuple("radiance"),
        py::arg("max_output_order") = 0, py::arg("progress") = py::none());
    // The docstring is joined in a temporary std::string, and c_str() points into it only until
    // this full cls.def expression ends. That is enough because pybind11 copies the text while
    // registering; keeping the pointer any longer would leave it dangling.
    cls.def(
        "simulate_flux",
        [](S& s, std::int32_t nx, std::int32_t ny, std::int64_t num_photons, std::int32_t num_bands, float prob_sun,
           std::int32_t max_bounces, std::int32_t max_depth, std::int32_t rr_depth, bool decompose,
           const py::object& progress, std::int32_t terrain_instance_id) {
            binding::warn_sun_below_horizon(s.content(), "VulkanSceneManager.simulate_flux");
            binding::warn_surface_parameters(s.content(), "VulkanSceneManager.simulate_flux");
            const binding::NativeProgress callback =
                binding::make_progress_callback(progress, {&s, "VulkanSceneManager.simulate_flux"});
            // The argument order differs from the Python signature: there progress precedes the
            // keyword-only terrain_instance_id, here the callback comes last.
            const OpticalFluxResult result = s.simulate_flux(nx, ny, num_photons, num_bands, prob_sun, max_bounces,
                                                             max_depth, rr_depth, decompose, terrain_instance_id,
                                                             callback);
            // This request is never run; it only tells the dict builder which shapes to use. The
            // grid size and band count come from the result, not from the arguments, so the arrays
            // follow what the run reports. decompose is taken from the call, and the fields not
            // set here keep their defaults.
            OpticalFluxRequest shape;
            shape.nx = result.nx;
            shape.ny = result.ny;
            shape.num_bands = result.bands;
            shape.decompose = decompose;
            return binding::flux_result_dict(shape, result, binding::FluxDictOrder::budgets_first);
        },
        (binding::flux_run_doc(BackendIdentity::vulkan,
                               {"nx", "ny", "num_photons", "num_bands", "prob_sun", "max_bounces", "max_depth",
                                "rr_depth", "decompose", "progress", "flux_terrain_instance_id"}) +
         kPhotonBandsNote)
            .c_str(),
        py::arg("nx"), py::arg("ny"), py::arg("num_photons"), py::arg("num_bands"), py::arg("prob_sun") = 1.0f,
        py::arg("max_bounces") = 0, py::arg("max_depth") = 16, py::arg("rr_depth") = 5, py::arg("decompose") = false,
        py::arg("progress") = py::none(), py::kw_only(), py::arg("terrain_instance_id") = kFluxTerrainInstance);
    cls.def(
        "simulate_forward_radiation",
        [](S& s, std::int32_t nx, std::int32_t ny, const binding::CArray<float>& layer_heights,
           std::int64_t num_photons, std::int32_t num_bands, bool per_leaf, float prob_sun, std::int32_t max_depth,
           std::int32_t rr_depth, std::int32_t terrain_instance_id, bool decompose, const py::object& progress) {
            // Only the number of dimensions is checked here, ahead of the warnings. Shape (5,)
            // passes and so does an empty (0,), while (1, 5) is refused although it holds the same
            // five values.
            if (layer_heights.ndim() != 1) throw std::invalid_argument("layer_heights must be 1D");
            binding::warn_sun_below_horizon(s.content(), "VulkanSceneManager.simulate_forward_radiation");
            binding::warn_surface_parameters(s.content(), "VulkanSceneManager.simulate_forward_radiation");
            const binding::NativeProgress callback =
                binding::make_progress_callback(progress, {&s, "VulkanSceneManager.simulate_forward_radiation"});
            // The heights are copied once into a vector owned by this call. The run and the
            // request built after it read the same copy, so the dict describes exactly the layers
            // that were passed to the run.
            const std::vector<float> heights = binding::one_dimensional_copy(layer_heights);
            const OpticalForwardResult result =
                s.simulate_forward_radiation(nx, ny, heights, num_photons, num_bands, per_leaf, prob_sun, max_depth,
                                             rr_depth, terrain_instance_id, decompose, callback);
            // As with the flux request, this one only describes the result. The grid size and band
            // count come back from the run; the heights and per_leaf are those of the call.
            OpticalForwardRequest shape;
            shape.nx = result.nx;
            shape.ny = result.ny;
            shape.layer_heights = heights;
            shape.num_bands = result.bands;
            shape.per_leaf = per_leaf;
            return binding::forward_result_dict(shape, result);
        },
        (binding::run_doc("forward", {"nx", "ny", "layer_heights", "num_photons", "num_bands", "per_leaf",
                                      "prob_sun", "max_depth", "rr_depth", "terrain_instance_id", "decompose",
                                      "progress"}) +
         kPhotonBandsNote)
            .c_str(),
        py::arg("nx"), py::arg("ny"), py::arg("layer_heights"), py::arg("num_photons"), py::arg("num_bands"),
        py::arg("per_leaf") = false, py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16, py::arg("rr_depth") = 5,
        py::arg("terrain_instance_id") = -1, py::arg("decompose") = false, py::arg("progress") = py::none());
    cls.def(
        "simulate_brf",
        [](S& s, const binding::CArray<float>& directions,
           std::int64_t num_photons, std::int32_t max_depth, const py::object& progress) {
            // The array must be flat and hold whole triples. Six floats give two directions and
            // seven are refused; shape (2, 3) is refused too, although it holds six values. An
            // empty array passes, since 0 % 3 is 0.
            if (directions.ndim() != 1 || directions.size() % 3 != 0)
                throw std::invalid_argument("directions must be a flat float3 array");
            binding::warn_brf_sensor_centre(s.content(), "VulkanSceneManager.simulate_brf");
            binding::warn_sun_below_horizon(s.content(), "VulkanSceneManager.simulate_brf");
            std::vector<std::array<float, 3>> triples(static_cast<std::size_t>(directions.size() / 3));
            // std::array<float, 3> elements lie back to back in the vector, so one copy fills them
            // all: two directions are 24 bytes. The copy is skipped for an empty list because
            // memcpy needs valid pointers even for zero bytes.
            if (!triples.empty()) std::memcpy(triples.data(), directions.data(), sizeof(float) * 3 * triples.size());
            binding::warn_surface_parameters(s.content(), "VulkanSceneManager.simulate_brf");
            const binding::NativeProgress callback =
                binding::make_progress_callback(progress, {&s, "VulkanSceneManager.simulate_brf"});
            const VulkanBrfResult result = s.simulate_brf(triples, num_photons, max_depth, callback);
            // Error flags are looked at before any array is made, so a run that reports one ends
            // in an exception with its message and flags and not in a dict of partial values.
            if (result.native_error_flags != 0) {
                binding::raise_feature_unavailable(result.execution, transport_abort_message(result.native_error_flags),
                                                   result.native_error_flags);
            }
            // Rows are the directions of the call, columns the bands the run reports. The copy
            // below takes its length from result.brf, so that vector must not hold more than
            // directions times bands: 2 directions and 4 bands make room for 8 floats.
            py::array_t<float> brf({static_cast<py::ssize_t>(triples.size()), static_cast<py::ssize_t>(result.bands)});
            if (!result.brf.empty())
                std::memcpy(brf.mutable_data(), result.brf.data(), sizeof(float) * result.brf.size());
            py::dict out;
            out["brf"] = brf;
            out["_execution"] = binding::make_execution_metadata(result.execution);
            return out;
        },
        binding::run_doc("brf", {"directions", "num_photons", "max_depth", "progress"}).c_str(),
        py::arg("directions"), py::arg("num_photons"), py::arg("max_depth") = 16, py::arg("progress") = py::none());
    // The run checks its own arguments, the build first.
    cls.def(
        "simulate_four_component",
        [](S& s, std::int32_t num_samples, std::int32_t terrain_instance_id) {
            binding::warn_sun_below_horizon(s.content(), "VulkanSceneManager.simulate_four_component");
            // This run takes no progress callback, and its result goes straight to the dict
            // builder, with no request filled in to describe the shapes.
            return binding::four_component_result_dict(s.simulate_four_component(num_samples, terrain_instance_id));
        },
        binding::run_doc("four_component", {"num_samples", "terrain_instance_id"},
                         binding::four_component_docstring(kVulkanBackend).c_str())
            .c_str(),
        py::arg("num_samples") = 64,
        py::arg("terrain_instance_id") = -1);
}

// Adds nothing of its own: the thermal state methods come entirely from the shared binding code,
// so changing them here means changing that code or adding a definition after this call.
void bind_scene_manager_thermal(py::module_&, SceneManagerClass& cls) { binding::def_thermal_state_methods(cls); }

}  // namespace vorn::vulkan
