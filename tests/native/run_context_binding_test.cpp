// The shared process and Turbid stage binders with a run context (the CUDA
// module's Simulator binds them so): the function takes the context first,
// documents it, and hands it to the executor or hook with the scene, or
// alone where the function has no scene (the physiology solver); the
// default binds the scene first, as before.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>
#include <vector>

#include "backends/cpu/backend_record.h"
#include "core/binding/plant_process_binding.h"
#include "core/binding/turbid_stage_binding.h"
#include "core/capabilities/scene/scene_content.h"

namespace py = pybind11;
using namespace vorn;

namespace {

struct StandInScene {
    TurbidDomainRegistry domains;
    scene::SceneContent content_;
    const scene::SceneContent& content() const { return content_; }
    bool is_built() const { return true; }
    void require_runnable() const {}
};

// What a run context saw: which executor or hook ran with which scene.
struct StandInContext {
    std::vector<std::string> calls;
    const StandInScene* scene = nullptr;
};

PhysiologyResult solve_with_context(StandInContext& context, const PhysiologyRequest& request) {
    context.calls.push_back("solve_physiology");
    PhysiologyResult r;
    const auto n = static_cast<std::size_t>(request.n_elements);
    r.an.assign(n, 1.5f);
    r.gs.assign(n, 0.25f);
    r.ci.assign(n, 300.0f);
    r.phi_f.assign(n, 0.0f);
    r.converged.assign(n, 1);
    return r;
}

PhysiologyResult solve_without_context(const StandInScene&, const PhysiologyRequest& request) {
    PhysiologyResult r;
    const auto n = static_cast<std::size_t>(request.n_elements);
    r.an.assign(n, 2.5f);
    r.gs.assign(n, 0.0f);
    r.ci.assign(n, 0.0f);
    r.phi_f.assign(n, 0.0f);
    r.converged.assign(n, 1);
    return r;
}

FieldProgramSelection gate(StandInContext& context, StandInScene& scene) {
    context.calls.push_back("field_program");
    context.scene = &scene;
    return {};
}

// A fresh module for the functions; the two classes are registered once, in
// the first, which is kept (as a handle: the interpreter ends before static
// objects are destroyed).
py::module_ stand_in_module(const char* name) {
    py::module_ m = py::reinterpret_borrow<py::module_>(py::module_::import("types").attr("ModuleType")(name));
    static const py::handle classes = [&] {
        py::class_<StandInScene>(m, "Scene").def(py::init<>());
        py::class_<StandInContext>(m, "Context").def(py::init<>());
        return m.inc_ref();
    }();
    m.attr("Scene") = classes.attr("Scene");
    m.attr("Context") = classes.attr("Context");
    return m;
}

py::dict physiology_request() {
    py::module_ np = py::module_::import("numpy");
    py::dict d;
    d["apar"] = np.attr("full")(py::make_tuple(2, 1), 400.0f, "float32");
    d["temperature"] = np.attr("full")(2, 298.0f, "float32");
    for (const char* key : {"co2", "relative_humidity", "vpd", "pressure", "wind", "vcmax25", "jmax25", "rd25",
                            "ball_berry_slope", "ball_berry_intercept", "quantum_yield"})
        d[key] = np.attr("full")(2, 1.0f, "float32");
    d["max_iterations"] = 20;
    d["tolerance"] = 0.01;
    return d;
}

TEST(RunContextBinding, ProcessAndStageShellsTakeTheContextFirstAndHandItOn) {
    py::module_ m = stand_in_module("with_context");
    binding::PlantProcessExecutors<StandInScene, StandInContext> executors;
    executors.solve_physiology = &solve_with_context;
    binding::def_plant_processes(m, executors);

    binding::TurbidStageOperations<StandInScene, StandInContext> ops{};
    ops.backend = &kEmbreeBackend;
    ops.executors = {"stand_in.radiation", "stand_in.energy_balance", "stand_in.static_physiology"};
    ops.field_program = &gate;
    ops.domains = [](StandInScene& scene) -> const TurbidDomainRegistry& { return scene.domains; };
    ops.check_injected_failure = [](StandInScene&, const std::string&) {};
    ops.radiation = [](StandInContext& context, StandInScene&, const TurbidDomain&, const TurbidRadiationRequest&) {
        context.calls.push_back("radiation");
        return binding::TurbidStageTransaction{};
    };
    binding::def_turbid_radiation_function(m, ops);

    py::object context = m.attr("Context")();
    py::object scene = m.attr("Scene")();
    // The solver has no scene: (context, request).
    const py::dict out = m.attr("solve_physiology_cpu")(context, physiology_request());
    const StandInContext& seen = context.cast<const StandInContext&>();
    EXPECT_EQ(seen.calls, std::vector<std::string>{"solve_physiology"});
    EXPECT_EQ(py::cast<float>(out["payload"]["an"][py::int_(1)]), 1.5f);
    // Neither the scene alone nor a scene after the context is taken.
    EXPECT_THROW(m.attr("solve_physiology_cpu")(scene, physiology_request()), py::error_already_set);
    EXPECT_THROW(m.attr("solve_physiology_cpu")(context, scene, physiology_request()), py::error_already_set);

    // The stage shell runs the gate with the context, then refuses the
    // domain the scene does not hold before any hook runs.
    try {
        m.attr("_execute_turbid_radiation_field_embree")(context, scene, 7, py::dict());
        FAIL() << "a stale domain ran";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_ValueError));
        EXPECT_NE(std::string(e.what()).find("Stale TurbidDomain handle"), std::string::npos);
    }
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"solve_physiology", "field_program"}));

    // Signatures and docstrings name the context first.
    for (const char* name : {"solve_physiology_cpu", "_execute_turbid_radiation_field_embree"}) {
        const std::string doc = py::str(m.attr(name).attr("__doc__"));
        EXPECT_NE(doc.find(std::string(name) + "(simulator: "), std::string::npos) << doc;
        EXPECT_NE(doc.find("\nsimulator : Simulator\n    The simulator whose device runs the call.\n"),
                  std::string::npos)
            << doc;
    }
    const std::string solver_doc = py::str(m.attr("solve_physiology_cpu").attr("__doc__"));
    EXPECT_NE(solver_doc.find("solve_physiology_cpu(simulator: with_context.Context, request: dict)"),
              std::string::npos)
        << solver_doc;
    EXPECT_EQ(solver_doc.find("\nscene : "), std::string::npos) << solver_doc;
}

TEST(RunContextBinding, WithoutAContextTheSceneComesFirst) {
    py::module_ m = stand_in_module("without_context");
    binding::PlantProcessExecutors<StandInScene> executors;
    executors.solve_physiology = &solve_without_context;
    binding::def_plant_processes(m, executors);
    const py::dict out = m.attr("solve_physiology_cpu")(m.attr("Scene")(), physiology_request());
    EXPECT_EQ(py::cast<float>(out["payload"]["an"][py::int_(0)]), 2.5f);
    const std::string doc = py::str(m.attr("solve_physiology_cpu").attr("__doc__"));
    EXPECT_NE(doc.find("solve_physiology_cpu(scene: "), std::string::npos) << doc;
    EXPECT_NE(doc.find("----------\nscene : "), std::string::npos) << doc;
    EXPECT_EQ(doc.find("simulator"), std::string::npos) << doc;
}

}  // namespace
