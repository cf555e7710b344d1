// Capability "medium.region_stack".
#include <pybind11/stl.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "core/binding/capabilities/installers.h"
#include "core/capabilities/region_stack.h"

namespace py = pybind11;

namespace vorn::binding {

void install_medium_region_stack(py::module_& m) {
    using Crossing = std::tuple<std::int32_t, std::int32_t, float>;
    using Transition = std::tuple<std::int32_t, std::int32_t, std::int32_t, float>;
    // Crossings and transitions travel as plain tuples, matched by position and not by name. The
    // tuple order must therefore follow the member order of RegionCrossing, which is filled by
    // brace initialisation below.
    m.def(
        "_medium_region_stack_transitions",
        [](const std::vector<Crossing>& crossings) {
            std::vector<RegionCrossing> in;
            in.reserve(crossings.size());
            for (const Crossing& c : crossings) in.push_back({std::get<0>(c), std::get<1>(c), std::get<2>(c)});
            std::vector<Transition> out;
            // The number of crossings is only a first guess at the size; the vector grows if there
            // are more transitions.
            out.reserve(in.size());
            for (const RegionTransition& t : region_stack_transitions(in)) {
                // Callers unpack action, slot, depth and value in this order.
                out.emplace_back(t.action, t.slot, t.depth, t.value);
            }
            return out;
        },
        "Region-stack transitions of a list of boundary crossings; for tests.", py::arg("crossings"));
}

}  // namespace vorn::binding
