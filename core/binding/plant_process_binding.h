// The process.plant functions, written once for every module: each reads its
// request dict into a request view (the converted NumPy arrays are held for
// the whole call), validates it, hands it to the module's executor and
// returns {"payload": ..., "_execution": ...} with new NumPy arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "core/binding/names.h"
#include "core/binding/results.h"
#include "core/binding/run_context.h"
#include "core/binding/scene_change.h"
#include "core/processes/plant_requests.h"
#include "core/processes/plant_results.h"
#include "core/processes/scene_process_requests.h"
#include "core/processes/scene_process_results.h"

namespace vorn::binding {

// A request view together with the arrays it points into.
template <class Request>
struct HeldRequest {
    Request request;
    std::vector<pybind11::array> held;
};

// Request parsing: conversions, shape tests and validation, in the order the
// functions read their keys. Errors are raised as Python exceptions.
HeldRequest<PhysiologyRequest> read_physiology_request(const pybind11::dict& request);
HeldRequest<PhotosynthesisProcessRequest> read_photosynthesis_request(const pybind11::dict& request);
HeldRequest<AbsorbedParRequest> read_absorbed_par_request(const pybind11::dict& request);
HeldRequest<DynamicPhotosynthesisRequest> read_dynamic_photosynthesis_request(const pybind11::dict& request);
// Expands the material tables over the primitives; the expanded arrays are
// held with the request.
HeldRequest<EnergyBalanceProcessRequest> read_energy_balance_request(const pybind11::dict& request);

// The formulation array is never cast: a contiguous one-dimensional uint8
// array of exactly `count` entries, else ValueError.
pybind11::array require_formulation_array(const pybind11::handle& value, std::uint64_t count);

pybind11::dict package_physiology_result(const PhysiologyResult& result, bool energy_balance);
pybind11::dict package_photosynthesis_result(const PhotosynthesisProcessResult& result, std::int32_t n_elements);
pybind11::dict package_absorbed_par_result(AbsorbedParResult&& result, std::int32_t n_elements);
pybind11::dict package_dynamic_photosynthesis_result(const DynamicPhotosynthesisResult& result,
                                                     std::int32_t n_elements);
pybind11::dict package_energy_balance_result(const EnergyBalanceProcessResult& result, std::int32_t n_elements);

extern const char* const kSolvePhysiologyDoc;
extern const char* const kStaticPhotosynthesisDoc;
extern const char* const kAbsorbedParDoc;
extern const char* const kDynamicPhotosynthesisDoc;
extern const char* const kEnergyBalanceProcessDoc;

// The executors a module supplies; a null one adds no function. With a run
// context (run_context.h) each takes it first: the physiology solver then
// takes no scene and is bound as (context, request), static photosynthesis
// and absorbed PAR take the scene or None (a null pointer) and are bound as
// (context, scene, request), and the scene-coupled processes take the scene.
template <class Scene, class Context = NoRunContext>
struct PlantProcessExecutors {
    using Backend = RunBackend<Context, const Scene>;
    using SceneArgument = OptionalSceneArgument<Context, Scene>;
    PhysiologyResult (*solve_physiology)(Backend&, const PhysiologyRequest&) = nullptr;
    RunEntry<Context, PhotosynthesisProcessResult, SceneArgument, const PhotosynthesisProcessRequest&>
        photosynthesis_static = nullptr;
    RunEntry<Context, AbsorbedParResult, SceneArgument, const AbsorbedParRequest&> absorbed_par = nullptr;
    // The scene-coupled processes change the scene; they run under its change lock.
    RunEntry<Context, DynamicPhotosynthesisResult, Scene&, const DynamicPhotosynthesisRequest&>
        photosynthesis_dynamic = nullptr;
    RunEntry<Context, EnergyBalanceProcessResult, Scene&, const EnergyBalanceProcessRequest&> energy_balance = nullptr;
};

// A process that changes the scene: the request is read first, then the run
// holds the scene's change lock (waited for without the interpreter lock).
template <class Scene, class Context, class Request, class Result>
void def_scene_process(pybind11::module_& m, const char* name, const char* doc,
                       RunEntry<Context, Result, Scene&, const Request&> run,
                       HeldRequest<Request> (*read)(const pybind11::dict&),
                       pybind11::dict (*package)(const Result&, std::int32_t)) {
    namespace py = pybind11;
    def_run_function<Context, Scene, const py::dict&>(
        m, process_name(name),
        [run, read, package](Context& context, Scene& scene, const py::dict& request) {
            const HeldRequest<Request> call = read(request);
            Result result;
            {
                [[maybe_unused]] auto guard = lock_scene_for_change(scene);
                result = call_run_entry(run, context, scene, call.request);
            }
            return package(result, call.request.n_elements);
        },
        doc, py::arg("scene"), py::arg("request"));
}

template <class Scene, class Context>
void def_plant_processes(pybind11::module_& m, const PlantProcessExecutors<Scene, Context>& executors) {
    namespace py = pybind11;
    using SceneArgument = typename PlantProcessExecutors<Scene, Context>::SceneArgument;
    if (auto run = executors.solve_physiology) {
        using Backend = typename PlantProcessExecutors<Scene, Context>::Backend;
        def_backend_function<Context, const Scene, const py::dict&>(
            m, process_name("solve_physiology"),
            [run](Backend& backend, const py::dict& request) {
                const HeldRequest<PhysiologyRequest> call = read_physiology_request(request);
                const PhysiologyResult result = run(backend, call.request);
                return package_physiology_result(result, call.request.dynamic_energy_balance != 0);
            },
            kSolvePhysiologyDoc, py::arg("request"));
    }
    if (auto run = executors.photosynthesis_static) {
        def_optional_scene_function<Context, Scene, const py::dict&>(
            m, process_name("execute_photosynthesis_process_static"),
            [run](Context& context, SceneArgument scene, const py::dict& request) {
                const HeldRequest<PhotosynthesisProcessRequest> call = read_photosynthesis_request(request);
                const PhotosynthesisProcessResult result = call_run_entry(run, context, scene, call.request);
                return package_photosynthesis_result(result, call.request.n_elements);
            },
            kStaticPhotosynthesisDoc, py::arg("request"));
    }
    if (auto run = executors.absorbed_par) {
        def_optional_scene_function<Context, Scene, const py::dict&>(
            m, process_name("extract_absorbed_par"),
            [run](Context& context, SceneArgument scene, const py::dict& request) {
                const HeldRequest<AbsorbedParRequest> call = read_absorbed_par_request(request);
                AbsorbedParResult result = call_run_entry(run, context, scene, call.request);
                return package_absorbed_par_result(std::move(result), call.request.n_elements);
            },
            kAbsorbedParDoc, py::arg("request"));
    }
    if (auto run = executors.photosynthesis_dynamic) {
        def_scene_process<Scene, Context>(m, "execute_photosynthesis_process_dynamic", kDynamicPhotosynthesisDoc, run,
                                          &read_dynamic_photosynthesis_request,
                                          &package_dynamic_photosynthesis_result);
    }
    if (auto run = executors.energy_balance) {
        def_scene_process<Scene, Context>(m, "execute_energy_balance_process", kEnergyBalanceProcessDoc, run,
                                          &read_energy_balance_request, &package_energy_balance_result);
    }
}

}  // namespace vorn::binding
