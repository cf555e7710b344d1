// The process.sif functions, written once for every module: each reads its
// request dict into a request view (the converted NumPy arrays are held for
// the whole call), validates it, hands it to the module's executor and
// returns {"payload": ..., "_execution": ...} with the result's vectors
// handed to NumPy.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "core/binding/names.h"
#include "core/binding/plant_process_binding.h"
#include "core/processes/sif_requests.h"

namespace vorn::binding {

// Conversions, shape tests and validation, in the order the functions read
// their keys. Shape errors are raised as ValueError, validation errors as
// std::invalid_argument.
HeldRequest<SifProcessRequest> read_sif_process_request(const pybind11::dict& request);
HeldRequest<SifAssemblyRequest> read_sif_assembly_request(const pybind11::dict& request);
HeldRequest<MeshSifRequest> read_mesh_sif_request(const pybind11::dict& request);

// The payload dicts: phi_f [element] and the three [element, selected band]
// arrays; the seven assembly arrays and the two mesh sources, flat.
pybind11::dict package_sif_process_result(SifProcessResult&& result, const SifProcessRequest& request);
pybind11::dict package_sif_assembly_result(SifAssemblyResult&& result);
pybind11::dict package_mesh_sif_result(MeshSifResult&& result);

// The executors of a module; a null one adds no function. With a run context
// (run_context.h) each takes it first: the finalisation is bound as
// (context, scene, request) and the two assemblies, which read no scene, as
// (context, request); without one all three are bound as (scene, request).
template <class Scene, class Context = NoRunContext>
struct SifProcessExecutors {
    using Backend = RunBackend<Context, const Scene>;
    RunEntry<Context, SifProcessResult, const Scene&, const SifProcessRequest&> finalize = nullptr;
    SifAssemblyResult (*assemble_samples)(Backend&, const SifAssemblyRequest&) = nullptr;
    MeshSifResult (*assemble_mesh)(Backend&, const MeshSifRequest&) = nullptr;
};

extern const char* const kFinalizeSifDoc;
extern const char* const kAssembleSifSourceDoc;
extern const char* const kAssembleMeshSifSourceDoc;

template <class Scene, class Context>
void def_sif_processes(pybind11::module_& m, const SifProcessExecutors<Scene, Context>& executors) {
    namespace py = pybind11;
    if (auto run = executors.finalize) {
        def_run_function<Context, const Scene, const py::dict&>(
            m, process_name("finalize_sif_process"),
            [run](Context& context, const Scene& scene, const py::dict& request) {
                const HeldRequest<SifProcessRequest> call = read_sif_process_request(request);
                return package_sif_process_result(call_run_entry(run, context, scene, call.request), call.request);
            },
            kFinalizeSifDoc, py::arg("scene"), py::arg("request"));
    }
    using Backend = typename SifProcessExecutors<Scene, Context>::Backend;
    if (auto run = executors.assemble_samples) {
        def_backend_function<Context, const Scene, const py::dict&>(
            m, process_name("assemble_sif_source"),
            [run](Backend& backend, const py::dict& request) {
                const HeldRequest<SifAssemblyRequest> call = read_sif_assembly_request(request);
                return package_sif_assembly_result(run(backend, call.request));
            },
            kAssembleSifSourceDoc, py::arg("request"));
    }
    if (auto run = executors.assemble_mesh) {
        def_backend_function<Context, const Scene, const py::dict&>(
            m, process_name("assemble_mesh_sif_source"),
            [run](Backend& backend, const py::dict& request) {
                const HeldRequest<MeshSifRequest> call = read_mesh_sif_request(request);
                return package_mesh_sif_result(run(backend, call.request));
            },
            kAssembleMeshSifSourceDoc, py::arg("request"));
    }
}

}  // namespace vorn::binding
