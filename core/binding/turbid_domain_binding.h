// The Python surface of Turbid domains, written once: request and relation
// parsing, the lifecycle and relation dicts, and the staged build, batch
// build and extension shells. A module supplies its scene access, sampler
// entry, failure check and commit through TurbidDomainOperations.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/binding/progress.h"
#include "core/binding/run_context.h"
#include "core/binding/turbid_description.h"
#include "core/binding/turbid_docs.h"
#include "core/binding/turbid_sampling_payload.h"
#include "core/turbid/domain_build.h"
#include "core/turbid/domain_residency.h"
#include "core/turbid/limits.h"
#include "core/turbid/registry.h"

namespace vorn::binding {

// The description of a build request with the config's sampling; a request
// without a domain key gets the private key of its components.
TurbidDescription parse_turbid_domain_request(const py::dict& request, const py::dict& config);

TurbidSceneRelations parse_turbid_scene_relations(const py::dict& relations);
py::dict turbid_scene_relations_dict(const TurbidSceneRelations& table);

struct TurbidDomainTexts {
    const char* backend;    // "embree"
    const char* executor;   // "embree.cpp.turbid_domain"
    const char* residency;  // "embree.cpp.host"
};

// {"domains": [{"domain_id", "resident_revision", "buffer_generation_id"}],
//  "counters": {"allocation_count", "upload_count", "free_count",
//  "generation_count", "commit_count"}}
py::dict turbid_domain_residency_dict(const TurbidDomainResidencySummary& summary);

py::dict turbid_domain_lifecycle_dict(const TurbidDomainRevisions& snapshot, const TurbidDomainTexts& texts);

// What a shell needs of one scene: its live registry (only copied), the
// one-shot armed-failure check, and the commit of a staged registry.
struct TurbidDomainScene {
    const TurbidDomainRegistry& registry;
    std::function<void(const std::string& stage)> check_injected_failure;
    std::function<void(TurbidDomainRegistry& staged, const std::vector<std::uint64_t>& ids)> commit;
    // Instances the scene holds now: a supplied relation part must name one
    // of them (none yet: domains built before the geometry are not held to it).
    std::size_t instance_count = 0;
};

py::dict build_turbid_domain_shell(const TurbidDomainScene& scene, const TurbidDomainTexts& texts,
                                   const TurbidDomainSampler& sampler, const py::dict& request,
                                   const py::dict& config);
py::dict extend_turbid_samples_shell(const TurbidDomainScene& scene, const TurbidDomainTexts& texts,
                                     const TurbidDomainSampler& sampler, std::uint64_t domain_id,
                                     const py::dict& config);
py::list build_turbid_domains_shell(const TurbidDomainScene& scene, const TurbidDomainTexts& texts,
                                    const TurbidDomainSampler& sampler, const py::sequence& descriptions,
                                    const py::object& scene_relations);

// The sampler of a call. A host sampler comes from the scene alone; a device
// sampler runs on the caller's device context with the program file the
// caller names (`artifact`), so its functions are bound as
// (context, scene, artifact, ...).
template <class Scene, class Context>
using TurbidSamplerFactory = std::conditional_t<std::is_same_v<Context, NoRunContext>,
                                                TurbidSamplerEntry (*)(Scene&),
                                                TurbidSamplerEntry (*)(Context&, const std::string& artifact)>;

template <class Scene, class Context = NoRunContext>
struct TurbidDomainOperations {
    const char* suffix;  // "_embree"
    TurbidDomainTexts texts;
    TurbidSamplerFactory<Scene, Context> sampler;
    TurbidDomainScene (*scene)(Scene&);
    void (*arm_commit_failure)(Scene&, const std::string&);
    py::dict (*residency_dict)(const Scene&);
    const TurbidDomainRegistry& (*registry)(const Scene&);
    // What `context` and `artifact` are, appended to the docstrings of the
    // functions that sample; none for a host sampler.
    const char* sampler_note = nullptr;
};

// Defines a sampling function as (scene, rest...) for a host sampler or
// (context, scene, artifact, rest...) for a device one; `body` is called as
// body(sampler, scene, rest...). `extra` are the pybind11 arguments after
// the scene's. Every one commits into the scene's residency: refused from a
// progress callback of a run on the scene, which may still read what a
// commit frees.
template <class Scene, class Context, class... Rest, class Body, class... Extra>
void def_turbid_sampling_function(py::module_& m, const std::string& name,
                                  const TurbidDomainOperations<Scene, Context>& ops, Body body, const std::string& doc,
                                  Extra&&... extra) {
    if constexpr (std::is_same_v<Context, NoRunContext>) {
        m.def(
            name.c_str(),
            [ops, body](Scene& scene, Rest... rest) {
                refuse_change_during_progress(&scene);
                return body(ops.sampler(scene), scene, std::forward<Rest>(rest)...);
            },
            doc.c_str(), py::arg("scene"), std::forward<Extra>(extra)...);
    } else {
        m.def(
            name.c_str(),
            [ops, body](Context& context, Scene& scene, const std::string& artifact, Rest... rest) {
                refuse_change_during_progress(&scene);
                return body(ops.sampler(context, artifact), scene, std::forward<Rest>(rest)...);
            },
            doc.c_str(), py::arg("context"), py::arg("scene"), py::arg("artifact"), std::forward<Extra>(extra)...);
    }
}

// The module functions of transport.turbid_domain after the exhaustion test,
// in their fixed order.
template <class Scene, class Context>
void def_turbid_domain_functions(py::module_& m, const TurbidDomainOperations<Scene, Context>& ops) {
    const std::string s = ops.suffix;
    const auto sampling_doc = [&ops](const char* summary) {
        return ops.sampler_note ? turbid_device_sampling_doc(summary, ops.sampler_note) : std::string(summary);
    };
    m.def(("_preflight_turbid_sampling" + s).c_str(),
          [](const Scene&, const py::dict& config) {
              parse_turbid_sampling(config);
              return turbid::kTurbidMaxSampleBudget;
          },
          "Check a Turbid sampling config without sampling; for tests.", py::arg("scene"), py::arg("config"));
    m.def(("_set_turbid_commit_failure" + s).c_str(),
          [ops](Scene& scene, const std::string& stage) {
              refuse_change_during_progress(&scene);
              ops.arm_commit_failure(scene, stage);
          },
          "Make the next commit of a Turbid stage fail; for tests.", py::arg("scene"), py::arg("stage"),
          py::pos_only());
    m.def(("_debug_turbid_residency" + s).c_str(), [ops](const Scene& scene) { return ops.residency_dict(scene); },
        "The Turbid registry residency of the scene; for tests.", py::arg("scene"), py::pos_only());
    def_turbid_sampling_function<Scene, Context, const py::sequence&, const py::object&>(
        m, "_build_turbid_domains" + s, ops,
        [ops](const TurbidSamplerEntry& sampler, Scene& scene, const py::sequence& descriptions,
              const py::object& relations) {
            return build_turbid_domains_shell(ops.scene(scene), ops.texts, sampler, descriptions, relations);
        },
        sampling_doc(kTurbidDomainsDoc), py::arg("descriptions"),
        py::arg("scene_relations") = py::none());
    def_turbid_sampling_function<Scene, Context, const py::dict&, const py::dict&>(
        m, "_build_turbid_domain" + s, ops,
        [ops](const TurbidSamplerEntry& sampler, Scene& scene, const py::dict& request, const py::dict& config) {
            return build_turbid_domain_shell(ops.scene(scene), ops.texts, sampler, request, config);
        },
        sampling_doc("Build one Turbid domain; for tests."), py::arg("request"), py::arg("config"));
    def_turbid_sampling_function<Scene, Context, std::uint64_t, const py::dict&>(
        m, "_extend_turbid_samples" + s, ops,
        [ops](const TurbidSamplerEntry& sampler, Scene& scene, std::uint64_t domain_id, const py::dict& config) {
            return extend_turbid_samples_shell(ops.scene(scene), ops.texts, sampler, domain_id, config);
        },
        sampling_doc("Add samples to a Turbid domain; for tests."), py::arg("domain_id"), py::arg("config"));
    m.def(("_turbid_domain_revisions" + s).c_str(), [ops](const Scene& scene, std::uint64_t domain_id) {
        return turbid_domain_lifecycle_dict(snapshot_turbid_domain_revisions(ops.registry(scene), domain_id),
                                            ops.texts);
    }, "Revisions of a Turbid domain; for tests.", py::arg("scene"), py::arg("domain_id"), py::pos_only());
    m.def(("_debug_turbid_domain_samples" + s).c_str(), [ops](const Scene& scene, std::uint64_t domain_id) {
        return make_turbid_sampling_debug_payload(find_turbid_domain(ops.registry(scene), domain_id).sample_pool);
    }, "The sample pool of a Turbid domain; for tests.", py::arg("scene"), py::arg("domain_id"), py::pos_only());
    m.def(("_debug_turbid_scene_relations" + s).c_str(),
          [ops](const Scene& scene) { return turbid_scene_relations_dict(ops.registry(scene).relations); },
          "The Turbid scene relations; for tests.", py::arg("scene"), py::pos_only());
}

}  // namespace vorn::binding
