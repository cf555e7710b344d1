// The run context a module's functions take before the scene. The CUDA
// module binds its process and Turbid stage functions as (simulator, scene,
// request) and (simulator, scene, domain_id, request); the CPU and Vulkan
// modules bind them as (scene, ...). The shared binders take the context as
// their second template parameter, NoRunContext (the default) for the
// scene-first form, so both forms go through the same shells. Where the
// context form has no scene (the CUDA physiology solver and SIF assembly,
// (simulator, request)) or takes the scene or None (static photosynthesis
// and absorbed PAR), the binders below give each form its own list.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vorn::binding {

struct NoRunContext {};

// The Python parameter of a context and its line in the docstrings'
// Parameters section. A module specialises it for its context type.
template <class Context>
struct RunContextParameter {
    static constexpr const char* name = "simulator";
    static constexpr const char* doc = "simulator : Simulator\n    The simulator whose device runs the call.\n";
};

// An executor or hook entry: Result (*)(Args...) without a context,
// Result (*)(Context&, Args...) with one.
template <class Context, class Result, class... Args>
struct RunEntryOf {
    using type = Result (*)(Context&, Args...);
};
template <class Result, class... Args>
struct RunEntryOf<NoRunContext, Result, Args...> {
    using type = Result (*)(Args...);
};
template <class Context, class Result, class... Args>
using RunEntry = typename RunEntryOf<Context, Result, Args...>::type;

template <class Context, class Entry, class... Args>
decltype(auto) call_run_entry(Entry entry, Context& context, Args&&... args) {
    if constexpr (std::is_same_v<Context, NoRunContext>) {
        return entry(std::forward<Args>(args)...);
    } else {
        return entry(context, std::forward<Args>(args)...);
    }
}

// `doc` with the context's parameter first in its Parameters section.
std::string doc_with_run_context(const char* doc, const char* parameter_doc);

// `doc` with its "scene : ..." parameter entry replaced by `replacement`
// (which may be empty, dropping the entry).
std::string doc_with_scene_parameter(const std::string& doc, const char* replacement);

// The entry of a scene that may be None: the call then skips what it reads
// of the scene (the Field-program gate).
extern const char* const kOptionalSceneParameterDoc;

// The object an executor without a scene takes: the scene in the
// scene-first form, the context in the other.
template <class Context, class Scene>
using RunBackend = std::conditional_t<std::is_same_v<Context, NoRunContext>, Scene, Context>;

// The scene an executor takes where the context form allows None: a
// reference in the scene-first form, a pointer (null for None) in the other.
template <class Context, class Scene>
using OptionalSceneArgument = std::conditional_t<std::is_same_v<Context, NoRunContext>, const Scene&, const Scene*>;

// Defines `name` as (context, scene, rest...) or, without a context, as
// (scene, rest...); `body` is called as body(context, scene, rest...), with
// a NoRunContext in the second form. `extra` are the pybind11 arguments
// after the context's (py::arg("scene"), ...).
template <class Context, class Scene, class... Rest, class Body, class... Extra>
void def_run_function(pybind11::module_& m, const std::string& name, Body body, const char* doc, Extra&&... extra) {
    if constexpr (std::is_same_v<Context, NoRunContext>) {
        m.def(
            name.c_str(),
            [body](Scene& scene, Rest... rest) {
                NoRunContext none;
                return body(none, scene, std::forward<Rest>(rest)...);
            },
            doc, std::forward<Extra>(extra)...);
    } else {
        using Parameter = RunContextParameter<Context>;
        const std::string with_context = doc_with_run_context(doc, Parameter::doc);
        m.def(
            name.c_str(),
            [body](Context& context, Scene& scene, Rest... rest) {
                return body(context, scene, std::forward<Rest>(rest)...);
            },
            with_context.c_str(), pybind11::arg(Parameter::name), std::forward<Extra>(extra)...);
    }
}

// Defines `name` as (scene, rest...) without a context or as
// (context, rest...) with one; `body` is called as body(backend, rest...)
// with the scene or the context. `extra` are the pybind11 arguments after
// the scene's or context's.
template <class Context, class Scene, class... Rest, class Body, class... Extra>
void def_backend_function(pybind11::module_& m, const std::string& name, Body body, const char* doc,
                          Extra&&... extra) {
    if constexpr (std::is_same_v<Context, NoRunContext>) {
        m.def(
            name.c_str(), [body](Scene& scene, Rest... rest) { return body(scene, std::forward<Rest>(rest)...); },
            doc, pybind11::arg("scene"), std::forward<Extra>(extra)...);
    } else {
        using Parameter = RunContextParameter<Context>;
        const std::string with_context = doc_with_run_context(doc_with_scene_parameter(doc, "").c_str(),
                                                              Parameter::doc);
        m.def(
            name.c_str(),
            [body](Context& context, Rest... rest) { return body(context, std::forward<Rest>(rest)...); },
            with_context.c_str(), pybind11::arg(Parameter::name), std::forward<Extra>(extra)...);
    }
}

// Defines `name` as (scene, rest...) without a context or as
// (context, scene or None, rest...) with one; `body` is called as
// body(context, scene, rest...) with an OptionalSceneArgument.
template <class Context, class Scene, class... Rest, class Body, class... Extra>
void def_optional_scene_function(pybind11::module_& m, const std::string& name, Body body, const char* doc,
                                 Extra&&... extra) {
    if constexpr (std::is_same_v<Context, NoRunContext>) {
        def_run_function<Context, const Scene, Rest...>(m, name, body, doc, pybind11::arg("scene"),
                                                        std::forward<Extra>(extra)...);
    } else {
        using Parameter = RunContextParameter<Context>;
        const std::string with_context = doc_with_run_context(
            doc_with_scene_parameter(doc, kOptionalSceneParameterDoc).c_str(), Parameter::doc);
        m.def(
            name.c_str(),
            [body](Context& context, std::optional<std::reference_wrapper<const Scene>> scene, Rest... rest) {
                return body(context, scene ? &scene->get() : nullptr, std::forward<Rest>(rest)...);
            },
            with_context.c_str(), pybind11::arg(Parameter::name), pybind11::arg("scene").none(true),
            std::forward<Extra>(extra)...);
    }
}

}  // namespace vorn::binding
