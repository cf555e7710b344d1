// The state shells' view of a device module whose Turbid residency is the
// shared resident tables: its registries, armed failures and state commit,
// and the aggregation with the module's device reduction and sample reads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/binding/turbid_state_binding.h"
#include "core/processes/turbid_resident_tables.h"

namespace vorn::binding {

template <class Device>
TurbidStateScene resident_turbid_state_scene(TurbidResidentTables<Device>& residency) {
    return {residency.registry, residency.states,
            [&residency](const std::string& stage) { vorn::check_injected_commit_failure(residency, stage); },
            [&residency](TurbidStateRegistry& staged) { vorn::commit_turbid_states(residency, staged); }};
}

// `reduce(token, fields)` gives the per-owner groups from the device;
// `download(token, positions, fields)` the values at the requested samples.
template <class Device, class Reduce, class Download>
py::dict aggregate_resident_turbid_state(TurbidResidentTables<Device>& residency, const py::dict& token_dict,
                                         const py::sequence& field_names, const std::string& diagnostics,
                                         const py::object& requested_sample_ids, const TurbidStateTexts& texts,
                                         Reduce&& reduce, Download&& download) {
    return aggregate_turbid_state_shell(
        token_dict, field_names, diagnostics, requested_sample_ids, texts, residency.state_counters,
        std::forward<Reduce>(reduce),
        [&residency, &download](const TurbidStateToken& token, const std::vector<std::uint8_t>& fields,
                                const py::object& requested) {
            std::vector<std::uint64_t> ids;
            const std::vector<std::size_t> positions = requested_turbid_sample_positions(
                find_turbid_state(residency.states, token, residency.registry), requested, ids);
            // Found again inside: converting the requested ids ran Python code.
            const TurbidStateSampleValues values = download(token, positions, fields);
            return turbid_state_samples_dict(ids, fields, values.p_sun, values.sunlit, values.shaded);
        });
}

}  // namespace vorn::binding
