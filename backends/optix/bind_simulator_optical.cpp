// The optical run methods of the Python class Simulator: simulate,
// simulate_forward, simulate_flux and simulate_four_component.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "backends/optix/backend_record.h"
#include "backends/optix/module_body.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/runs/backward_run.h"
#include "backends/optix/runs/photon_runs.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/binding/array_readers.h"
#include "core/binding/int_arguments.h"
#include "core/binding/photon_run_shells.h"
#include "core/binding/progress.h"
#include "core/binding/results.h"
#include "core/binding/run_docs.h"
#include "core/binding/sun_warning.h"
#include "core/binding/surface_parameter_warning.h"
#include "core/binding/turbid_emitter_warning.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

using binding::CArray;

// Works in a fixed order: integers, warnings, begin_run, progress callback, output selection, run,
// result dict. A bad integer is therefore reported before any warning appears, while an error in
// the outputs is raised only after begin_run.
py::dict simulate(Simulator& simulator, SceneManager& scene, const binding::Int32Argument& spp,
                  const binding::Int32Argument& max_depth, const py::object& progress, const py::object& outputs,
                  const binding::Int32Argument& max_output_order) {
    // The integers arrive as Int32Argument objects and become plain values here; get receives the
    // name of the Python argument it stands for.
    const std::int32_t samples = spp.get("spp");
    const std::int32_t depth = max_depth.get("max_depth");
    const std::int32_t order = max_output_order.get("max_output_order");
    // Of the four run methods here, only this one makes the thermal source check for turbid media.
    // An exception from one of the three warning calls leaves before begin_run.
    binding::warn_turbid_media_without_thermal_source(scene, "_optix");
    binding::warn_sun_below_horizon(scene.content(), "Simulator.simulate");
    binding::warn_surface_parameters(scene.content(), "Simulator.simulate");
    // The named local keeps the returned object alive until the result has been assembled; without
    // a name it would be destroyed at once.
    const auto run = simulator.begin_run();
    // The callback is given the address of scene, so it must not be used after this call has
    // returned.
    const BackwardProgress callback = binding::make_progress_callback(progress, {&scene, "Simulator.simulate"});
    // The selection is made from the outputs and the order together, which is why max_output_order
    // does not appear in the run call itself.
    const OpticalOutputSelection selection = binding::parse_optical_outputs(outputs, order);
    const OpticalBackwardResult result = run_backward_optical(simulator, scene, samples, depth, callback, selection);
    return binding::assemble_optical_result(result);
}

// The run checks num_bands against the scene and the directions against
// num_brf_dirs, after the scene and the programs.
py::dict simulate_forward(Simulator& simulator, SceneManager& scene, std::int32_t nx, std::int32_t ny,
                          const CArray<float>& layer_heights, std::int64_t num_photons, std::int32_t num_bands,
                          bool per_leaf, const CArray<float>& brf_directions, std::int32_t num_brf_dirs, float prob_sun,
                          std::int32_t max_depth, std::int32_t terrain_instance_id, bool track_incident, bool decompose,
                          const py::object& progress) {
    // The scene is examined before begin_run, so an exception from either warning call leaves with
    // no run opened.
    binding::warn_sun_below_horizon(scene.content(), "Simulator.simulate_forward");
    binding::warn_surface_parameters(scene.content(), "Simulator.simulate_forward");
    const auto run = simulator.begin_run();
    OpticalForwardRequest q;
    q.nx = nx;
    q.ny = ny;
    q.layer_heights = binding::one_dimensional_copy(layer_heights);
    q.num_photons = num_photons;
    q.num_bands = num_bands;
    q.per_leaf = per_leaf;
    q.prob_sun = prob_sun;
    q.decompose = decompose;
    q.track_incident = track_incident;
    q.max_depth = max_depth;
    q.terrain_instance_id = terrain_instance_id;
    q.progress = binding::make_progress_callback(progress, {&scene, "Simulator.simulate_forward"});
    q.num_brf_dirs = num_brf_dirs;
    // With a count of zero or less the directions are not read at all, so their shape cannot make
    // the call fail. The defaults, a count of 0 and an empty array, take this path.
    if (num_brf_dirs > 0) q.brf_directions = binding::one_dimensional_copy(brf_directions);
    const OpticalForwardResult result = run_forward_optical(simulator, scene, q);
    // The dict is built from the request as well as the result, so q must still hold the values
    // the run was started with.
    return binding::forward_result_dict(q, result, binding::ForwardDictOrder::grid_parts_first);
}

// Copies the arguments unchanged into a request; no range is checked at this level. The request
// then serves twice, as input to run_flux and as input to the result dict.
py::dict simulate_flux(Simulator& simulator, SceneManager& scene, std::int32_t nx, std::int32_t ny,
                       std::int64_t num_photons, std::int32_t num_bands, float prob_sun, std::int32_t max_bounces,
                       std::int32_t max_depth, std::int32_t rr_depth, bool decompose, const py::object& progress) {
    binding::warn_sun_below_horizon(scene.content(), "Simulator.simulate_flux");
    binding::warn_surface_parameters(scene.content(), "Simulator.simulate_flux");
    const auto run = simulator.begin_run();
    OpticalFluxRequest q;
    q.nx = nx;
    q.ny = ny;
    q.num_photons = num_photons;
    q.num_bands = num_bands;
    q.prob_sun = prob_sun;
    q.max_bounces = max_bounces;
    q.max_depth = max_depth;
    q.rr_depth = rr_depth;
    q.decompose = decompose;
    q.progress = binding::make_progress_callback(progress, {&scene, "Simulator.simulate_flux"});
    // run_flux is evaluated as an argument, so the run is complete before flux_result_dict is
    // entered.
    return binding::flux_result_dict(q, run_flux(simulator, scene, q));
}

// The shortest of the run methods: it takes no progress callback and makes only the sun check, not
// the one for surface parameters.
py::dict simulate_four_component(Simulator& simulator, SceneManager& scene, std::int32_t num_samples,
                                 std::int32_t terrain_instance_id) {
    binding::warn_sun_below_horizon(scene.content(), "Simulator.simulate_four_component");
    const auto run = simulator.begin_run();
    FourComponentRequest q;
    q.num_samples = num_samples;
    q.terrain_instance_id = terrain_instance_id;
    return binding::four_component_result_dict(run_four_component(simulator, scene, q));
}

}  // namespace

// Needs Simulator to be registered on m beforehand, and extends that class in place. In each def
// below, the order of the py::arg entries must follow the C++ parameters after self.
void bind_simulator_optical(py::module_& m) {
    auto cls = py::reinterpret_borrow<py::class_<Simulator>>(m.attr("Simulator"));
    // The default for outputs is a tuple with one element, ("radiance",), not a bare string.
    cls.def("simulate", &simulate,
            binding::run_doc("backward", {"scene", "spp", "max_depth", "progress", "outputs", "max_output_order"})
                .c_str(),
            py::arg("scene"), py::arg("spp") = 16, py::arg("max_depth") = 16,
            py::arg("progress") = py::none(), py::arg("outputs") = py::make_tuple("radiance"),
            py::arg("max_output_order") = 0);
    // layer_heights has no default although nx and ny before it do. A caller who wants the default
    // grid of 1 x 1 must therefore pass it by keyword; passed by position, it has to follow
    // explicit values for nx and ny.
    cls.def("simulate_forward", &simulate_forward,
            binding::run_doc("forward", {"scene", "nx", "ny", "layer_heights", "num_photons", "num_bands", "per_leaf",
                                         "brf_directions", "num_brf_dirs", "prob_sun", "max_depth",
                                         "terrain_instance_id", "track_incident", "decompose", "progress"})
                .c_str(),
            py::arg("scene"), py::arg("nx") = 1, py::arg("ny") = 1,
            py::arg("layer_heights"), py::arg("num_photons") = 10000000, py::arg("num_bands") = 1,
            py::arg("per_leaf") = false, py::arg("brf_directions") = py::array_t<float>(0),
            py::arg("num_brf_dirs") = 0, py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16,
            py::arg("terrain_instance_id") = -1, py::arg("track_incident") = false, py::arg("decompose") = false,
            py::arg("progress") = py::none());
    // Unlike in simulate_forward, the grid, the photon count and the number of bands have no
    // defaults, so a call without one of them is refused by pybind11 before simulate_flux is
    // entered.
    cls.def("simulate_flux", &simulate_flux,
            binding::flux_run_doc(BackendIdentity::optix, {"scene", "nx", "ny", "num_photons", "num_bands",
                                                           "prob_sun", "max_bounces", "max_depth", "rr_depth",
                                                           "decompose", "progress"})
                .c_str(),
            py::arg("scene"), py::arg("nx"), py::arg("ny"), py::arg("num_photons"),
            py::arg("num_bands"), py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0, py::arg("max_depth") = 16,
            py::arg("rr_depth") = 5, py::arg("decompose") = false, py::arg("progress") = py::none());
    // Both strings behind the c_str() calls are temporaries that live until the end of this full
    // statement, long enough for pybind11 to copy the finished docstring.
    cls.def("simulate_four_component", &simulate_four_component,
            binding::run_doc("four_component", {"scene", "num_samples", "terrain_instance_id"},
                             binding::four_component_docstring(kOptixBackend).c_str())
                .c_str(),
            py::arg("scene"), py::arg("num_samples") = 64,
            py::arg("terrain_instance_id") = -1);
}

}  // namespace vorn::optix
