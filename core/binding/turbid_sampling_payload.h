// Turbid sample pools as Python dicts of NumPy arrays: the payload of the
// sampling diagnostic and of a resident domain's sample dump, and the
// diagnostic function itself for a module's scene class and sampler entry.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "core/binding/turbid_description.h"
#include "core/turbid/domain.h"
#include "core/turbid/domain_build.h"

namespace vorn::binding {

pybind11::dict make_turbid_sampling_debug_payload(const TurbidSamplePool& pool);

// {"payload", "_execution"}; an unknown backend identity throws
// std::runtime_error before anything is built.
pybind11::dict make_turbid_sampling_debug_result(const TurbidSamplePool& pool);

// A module's sampler: the host generator (a plain function), or a device
// generator bound to what it runs with, its context and the path of its
// program, as a callable that holds them.
using TurbidSamplerEntry = TurbidDomainSampler;

// Parses the request, samples it with `sampler`, returns the result dict.
// Nothing of any scene is read or changed.
pybind11::dict debug_turbid_samples(const pybind11::dict& request, const std::string& quality, std::uint64_t seed,
                                    std::uint32_t sample_budget, std::uint64_t max_candidates,
                                    const TurbidSamplerEntry& sampler);

// Defines _debug_turbid_samples<suffix>(scene, request, quality, seed,
// sample_budget=0, max_candidates=0); the scene is required but not read.
template <class Scene>
void def_turbid_sampling_debug(pybind11::module_& m, const std::string& suffix, TurbidSamplerEntry sampler) {
    namespace py = pybind11;
    m.def(
        ("_debug_turbid_samples" + suffix).c_str(),
        [sampler](const Scene&, const py::dict& request, const std::string& quality, std::uint64_t seed,
                  std::uint32_t sample_budget, std::uint64_t max_candidates) {
            return debug_turbid_samples(request, quality, seed, sample_budget, max_candidates, sampler);
        },
        "Sample a Turbid domain request; for tests.", py::arg("scene"), py::arg("request"), py::arg("quality"),
        py::arg("seed"), py::arg("sample_budget") = 0,
        py::arg("max_candidates") = 0);
}

}  // namespace vorn::binding
