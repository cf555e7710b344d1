// The Python face of the photon runs, written once for every module: the
// arguments become a checked request, the module's own run fills a result on
// the calling thread, and the result becomes a dict of new NumPy arrays with
// "_execution". A module hands in its backend record and its runs;
// def_photon_run_shells adds the functions it has runs for.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/backend_traits.h"
#include "core/binding/array_readers.h"
#include "core/binding/module.h"
#include "core/binding/progress.h"
#include "core/binding/run_docs.h"
#include "core/binding/sun_warning.h"
#include "core/binding/surface_parameter_warning.h"
#include "core/capabilities/photon_runs.h"

namespace vorn::binding {

using ForwardRun = std::function<OpticalForwardResult(const OpticalForwardRequest&)>;
using FluxRun = std::function<OpticalFluxResult(const OpticalFluxRequest&)>;
using FourComponentRun = std::function<FourComponentResult(const FourComponentRequest&)>;

// layer_heights must be one-dimensional; brf_directions is read flat in C
// order and only when num_brf_dirs >= 1.
// The values of a one-dimensional array; pybind11 refuses any other with
// "array has incorrect number of dimensions: ...".
std::vector<float> one_dimensional_copy(const CArray<float>& array);

pybind11::dict run_simulate_forward(const ForwardRun& run, std::int32_t nx, std::int32_t ny,
                                    const CArray<float>& layer_heights, std::int64_t num_photons,
                                    std::int32_t num_bands, bool per_leaf, const CArray<float>& brf_directions,
                                    std::int32_t num_brf_dirs, float prob_sun, std::int32_t max_depth,
                                    std::int32_t terrain_instance_id, const pybind11::object& progress,
                                    ProgressRun progress_run);

pybind11::dict run_simulate_flux(const BackendTraits& backend, const FluxRun& run, std::int32_t nx, std::int32_t ny,
                                 std::int64_t num_photons, std::int32_t num_bands, float prob_sun,
                                 std::int32_t max_bounces, std::int32_t max_depth, std::int32_t rr_depth,
                                 bool decompose, std::int32_t terrain_instance_id, const pybind11::object& progress,
                                 ProgressRun progress_run);

pybind11::dict run_simulate_four_component(const FourComponentRun& run, std::int32_t num_samples,
                                           std::int32_t terrain_instance_id, std::int32_t num_threads);

// The result dicts; a result whose vectors do not match the request's shapes
// is refused (std::logic_error) rather than read past or mis-shaped. The
// forward dict lists the grid parts after the energy budgets, or
// (grid_parts_first, the CUDA module's order) right after the grid.
enum class ForwardDictOrder { grid_parts_last, grid_parts_first };
pybind11::dict forward_result_dict(const OpticalForwardRequest& request, const OpticalForwardResult& result,
                                   ForwardDictOrder order = ForwardDictOrder::grid_parts_last);
// The flux dict lists the grid parts right after the grid, or (budgets_first,
// the Vulkan module's order) after the leaf rows and the energy budgets.
enum class FluxDictOrder { grid_parts_first, budgets_first };
pybind11::dict flux_result_dict(const OpticalFluxRequest& request, const OpticalFluxResult& result,
                                FluxDictOrder order = FluxDictOrder::grid_parts_first);
pybind11::dict four_component_result_dict(const FourComponentResult& result);

std::string four_component_docstring(const BackendTraits& backend);

// A module's photon runs; a run left null adds no function.
template <class Scene>
struct PhotonRuns {
    OpticalForwardResult (*forward)(Scene&, const OpticalForwardRequest&) = nullptr;
    OpticalFluxResult (*flux)(Scene&, const OpticalFluxRequest&) = nullptr;
    FourComponentResult (*four_component)(Scene&, const FourComponentRequest&) = nullptr;
};

// Adds simulate_forward, simulate_flux and simulate_four_component with the
// backend's function suffix (for instance simulate_forward_cpu).
template <class Scene>
void def_photon_run_shells(pybind11::module_& m, const PhotonRuns<Scene>& runs,
                           const BackendTraits& backend = module_backend()) {
    namespace py = pybind11;
    const std::string suffix = backend.process_suffix;
    if (runs.forward != nullptr) {
        const auto forward = runs.forward;
        const std::string name = "simulate_forward" + suffix;
        m.def(
            name.c_str(),
            [forward, name](Scene& scene, std::int32_t nx, std::int32_t ny, const CArray<float>& layer_heights,
                      std::int64_t num_photons, std::int32_t num_bands, bool per_leaf,
                      const CArray<float>& brf_directions, std::int32_t num_brf_dirs, float prob_sun,
                      std::int32_t max_depth, std::int32_t terrain_instance_id, const py::object& progress) {
                warn_sun_below_horizon(scene.content(), name);
                warn_surface_parameters(scene.content(), name.c_str());
                return run_simulate_forward([&](const OpticalForwardRequest& r) { return forward(scene, r); }, nx,
                                            ny, layer_heights, num_photons, num_bands, per_leaf, brf_directions,
                                            num_brf_dirs, prob_sun, max_depth, terrain_instance_id, progress,
                                            {&scene, name});
            },
            run_doc("forward", {"scene", "nx", "ny", "layer_heights", "num_photons", "num_bands", "per_leaf",
                                "brf_directions", "num_brf_dirs", "prob_sun", "max_depth", "terrain_instance_id",
                                "progress"})
                .c_str(),
            py::arg("scene"), py::arg("nx") = 1, py::arg("ny") = 1, py::arg("layer_heights"),
            py::arg("num_photons") = 10000000, py::arg("num_bands") = 1, py::arg("per_leaf") = false,
            py::arg("brf_directions") = py::array_t<float>(0), py::arg("num_brf_dirs") = 0,
            py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16, py::arg("terrain_instance_id") = -1,
            py::arg("progress") = py::none());
    }
    if (runs.flux != nullptr) {
        const auto flux = runs.flux;
        const BackendTraits traits = backend;
        const std::string name = "simulate_flux" + suffix;
        m.def(
            name.c_str(),
            [flux, traits, name](Scene& scene, std::int32_t nx, std::int32_t ny, std::int64_t num_photons,
                           std::int32_t num_bands, float prob_sun, std::int32_t max_bounces, std::int32_t max_depth,
                           std::int32_t rr_depth, bool decompose, const py::object& progress,
                           std::int32_t terrain_instance_id) {
                warn_sun_below_horizon(scene.content(), name);
                warn_surface_parameters(scene.content(), name.c_str());
                return run_simulate_flux(traits, [&](const OpticalFluxRequest& r) { return flux(scene, r); }, nx,
                                         ny, num_photons, num_bands, prob_sun, max_bounces, max_depth, rr_depth,
                                         decompose, terrain_instance_id, progress, {&scene, name});
            },
            flux_run_doc(backend.identity, {"scene", "nx", "ny", "num_photons", "num_bands", "prob_sun",
                                            "max_bounces", "max_depth", "rr_depth", "decompose", "progress",
                                            "flux_terrain_instance_id"})
                .c_str(),
            py::arg("scene"), py::arg("nx"), py::arg("ny"), py::arg("num_photons"), py::arg("num_bands"),
            py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0, py::arg("max_depth") = 16,
            py::arg("rr_depth") = 5, py::arg("decompose") = false, py::arg("progress") = py::none(), py::kw_only(),
            py::arg("terrain_instance_id") = kFluxTerrainInstance);
    }
    if (runs.four_component != nullptr) {
        const auto four = runs.four_component;
        const std::string name = "simulate_four_component" + suffix;
        m.def(
            name.c_str(),
            [four, name](Scene& scene, std::int32_t num_samples, std::int32_t terrain_instance_id,
                         std::int32_t num_threads) {
                warn_sun_below_horizon(scene.content(), name);
                return run_simulate_four_component(
                    [&](const FourComponentRequest& r) { return four(scene, r); }, num_samples, terrain_instance_id,
                    num_threads);
            },
            run_doc("four_component", {"scene", "num_samples", "terrain_instance_id", "num_threads"},
                    four_component_docstring(backend).c_str())
                .c_str(),
            py::arg("scene"), py::arg("num_samples") = 64,
            py::arg("terrain_instance_id") = -1, py::arg("num_threads") = 0);
    }
}

}  // namespace vorn::binding
