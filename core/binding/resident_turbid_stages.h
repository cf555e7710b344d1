// The stage transactions of a device module whose Turbid residency is the
// shared resident tables: the new state staged with its device copies, the
// commit that owns them, and the groups each stage's result reports. The
// staging goes with the commit closure, so a stage that fails after its hook
// (the result packaging, an armed failure, the commit) frees the new buffers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "core/binding/turbid_stage_binding.h"
#include "core/processes/static_physiology_request.h"
#include "core/processes/turbid_energy_balance_stage.h"
#include "core/processes/turbid_radiation_stage.h"
#include "core/processes/turbid_resident_tables.h"
#include "core/processes/turbid_stage_staging.h"
#include "core/turbid/aggregation.h"

namespace vorn::binding {

namespace resident_stage_detail {

// Stages `values` in a fresh staging object and returns a transaction holding its token and a
// commit closure; the group fields are left for the caller to fill. The staging is also handed
// back through `staging`, because the callers read the staged tables before the commit has run.
// Whatever that pointer held before is replaced.
template <class Device>
TurbidStageTransaction stage_state(TurbidResidentTables<Device>& residency, const TurbidDomain& domain,
                                   TurbidStateValues&& values, std::shared_ptr<TurbidStageStaging<Device>>& staging) {
    staging = std::make_shared<TurbidStageStaging<Device>>(residency);
    TurbidStageTransaction t;
    // `values` is spent here. The token names the staged state, so the callers look it up in
    // `staging->staged()`, as the commit has not run yet.
    t.token = staging->stage(domain, std::move(values));
    // Captured by value: `staging` refers to a local of the calling function, so a captured
    // reference would dangle once the transaction is returned.
    t.commit = [staging] { staging->commit(); };
    return t;
}

// Narrows each enumerator to the one-byte code passed to aggregate_turbid_fields, keeping the
// order of the list: {an, gs} gives two bytes, the code of an first.
inline std::vector<std::uint8_t> field_codes(std::initializer_list<TurbidStateField> fields) {
    std::vector<std::uint8_t> codes;
    for (TurbidStateField f : fields) codes.push_back(static_cast<std::uint8_t>(f));
    return codes;
}

}  // namespace resident_stage_detail

// The current state `token` names, checked to belong to `domain`.
template <class Device>
TurbidState resident_stage_source_state(const TurbidResidentTables<Device>& residency, const TurbidStateToken& token,
                                        const TurbidDomain& domain) {
    return turbid_stage_source_state(residency.states, residency.registry, token, domain);
}

// Takes over `values`, stages them and aggregates the radiation groups before the commit. If the
// aggregation throws, the transaction and `staging` unwind together and the commit has not been
// called.
template <class Device>
TurbidStageTransaction stage_resident_turbid_radiation(TurbidResidentTables<Device>& residency,
                                                       const TurbidDomain& domain, TurbidStateValues&& values) {
    std::shared_ptr<TurbidStageStaging<Device>> staging;
    TurbidStageTransaction t = resident_stage_detail::stage_state(residency, domain, std::move(values), staging);
    t.radiation_groups = aggregate_turbid_radiation(staging->staged(), t.token, residency.registry);
    return t;
}

template <class Device>
TurbidStageTransaction stage_resident_turbid_energy_balance(TurbidResidentTables<Device>& residency,
                                                            const TurbidDomain& domain,
                                                            TurbidEnergyBalanceOutcome&& outcome) {
    // Receives the staging from stage_state, so that the groups below can be read from the staged
    // tables.
    std::shared_ptr<TurbidStageStaging<Device>> staging;
    TurbidStageTransaction t =
        resident_stage_detail::stage_state(residency, domain, std::move(outcome.values), staging);
    // Passed on as reported: an outcome that did not converge is staged like a converged one. Only
    // `outcome.values` was given away above, so these members are still readable.
    t.converged = outcome.converged;
    t.iterations = outcome.iterations;
    t.groups = aggregate_turbid_fields(
        staging->staged(), t.token, residency.registry,
        resident_stage_detail::field_codes({TurbidStateField::temperature, TurbidStateField::absorbed_lw_top,
                                            TurbidStateField::sensible_heat, TurbidStateField::latent_heat,
                                            TurbidStateField::emitted_longwave}));
    return t;
}

template <class Device>
TurbidStageTransaction stage_resident_turbid_static_physiology(TurbidResidentTables<Device>& residency,
                                                               const TurbidDomain& domain,
                                                               TurbidStateValues&& values) {
    std::shared_ptr<TurbidStageStaging<Device>> staging;
    TurbidStageTransaction t = resident_stage_detail::stage_state(residency, domain, std::move(values), staging);
    // The return value is not used, so a refusal can only come as an exception, which drops the
    // staging before the formulations and groups are read.
    check_static_physiology_identity(staging->staged(), t.token, residency.registry);
    // Looked up by the new token's id in the staged tables, like the groups below, so both
    // describe the same state.
    t.formulations = staging->staged().states.at(t.token.state_id).owner_formulations;
    t.groups = aggregate_turbid_fields(
        staging->staged(), t.token, residency.registry,
        resident_stage_detail::field_codes(
            {TurbidStateField::an, TurbidStateField::gs, TurbidStateField::ci, TurbidStateField::phi_f}));
    return t;
}

}  // namespace vorn::binding
