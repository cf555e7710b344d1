/*
 * Derives the values of a static-physiology state from a radiation state. The light fields are
 * copied over, leaf temperatures are spread from owners to their samples, and the leaf model then
 * runs in parallel over the samples, once per leaf side. Samples are matched between the two
 * states by position. The solve only records convergence; refusing a state for it is a separate
 * check on owner groups.
 */
#include "core/processes/turbid_static_physiology_stage.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/physics/leaf_physiology.h"
#include "core/processes/turbid_physiology_sample.h"
#include "core/runtime/worker_pool.h"

namespace vorn {

namespace {

// The enum's value is the index into the block's vectors. The reference lets callers replace a
// whole vector or write one entry.
std::vector<float>& field(TurbidStateBlock& block, TurbidStateField code) {
    return block.fields[static_cast<std::size_t>(code)];
}
const std::vector<float>& field(const TurbidStateBlock& block, TurbidStateField code) {
    return block.fields[static_cast<std::size_t>(code)];
}

// Takes an owner index, not a sample index: environment and leaf traits are shared by the owner's
// samples, so between them only the absorbed light differs on a given side.
physics::LeafPhysiologyInput leaf_input(const StaticPhysiologyRequest& r, std::size_t owner, float apar,
                                        float temperature) {
    const TurbidPhysiologyEnvironment e{r.co2[owner], r.relative_humidity[owner], r.pressure[owner], r.oxygen[owner],
                                        r.vapor_pressure[owner]};
    return turbid_leaf_physiology_input(r.owners[owner], e, apar, temperature,
                                        turbid_physiology_iterations(r.max_iterations), r.tolerance);
}

// Overwrites the converged byte the block started with, so an unconverged solve shows as 0 beside
// the outputs it stopped at.
void store(TurbidStateBlock& block, std::int64_t k, const physics::LeafPhysiologyOutput& o) {
    field(block, TurbidStateField::an)[k] = o.an;
    field(block, TurbidStateField::gs)[k] = o.gs;
    field(block, TurbidStateField::ci)[k] = o.ci;
    field(block, TurbidStateField::phi_f)[k] = o.phi_f;
    block.converged[k] = o.converged ? 1 : 0;
}

}  // namespace

TurbidStateValues solve_turbid_static_physiology_samples(const TurbidDomain& domain, const StaticPhysiologyRequest& r,
                                                         const TurbidState& radiation) {
    validate_static_physiology_request(r, domain.descriptor.view());
    const TurbidSamplePool& pool = domain.sample_pool;
    const std::uint64_t n = pool.samples.size();
    if (radiation.token.stage != static_cast<std::uint8_t>(TurbidStage::radiation))
        throw std::invalid_argument("StaticPhysiology requires a compatible radiation-state token");
    if (radiation.sample_ids.size() != n)
        throw std::invalid_argument("StaticPhysiology radiation state sample count mismatch");

    TurbidStateValues v;
    v.stage = static_cast<std::uint8_t>(TurbidStage::static_physiology);
    v.workflow_revision = r.workflow_revision;
    v.scientific_fingerprint = r.environment_fingerprint;
    v.owner_formulations.reserve(r.owners.size());
    for (const StaticPhysiologyOwner& o : r.owners) v.owner_formulations.push_back(o.formulation);
    v.p_sun = radiation.p_sun;
    v.spectrum = radiation.spectrum;
    for (TurbidStateBlock* block : {&v.sunlit, &v.shaded}) {
        for (auto& values : block->fields) values.assign(n, 0.0f);
        // Starts at 1 because samples of inactive owners are never solved: they keep zero an, gs,
        // ci and phi_f, and must not count as failed solves.
        block->converged.assign(n, 1);
    }
    constexpr TurbidStateField kCopied[] = {TurbidStateField::absorbed_sw_top, TurbidStateField::absorbed_sw_bottom,
                                            TurbidStateField::absorbed_sw_direct, TurbidStateField::apar,
                                            TurbidStateField::apar_total};
    for (TurbidStateField code : kCopied) {
        // Assigning a vector also takes over its length, so each source must hold n values; the
        // parallel solve later reads apar at every k below n.
        if (field(radiation.sunlit, code).size() != n || field(radiation.shaded, code).size() != n)
            throw std::invalid_argument("StaticPhysiology radiation state sample count mismatch");
        field(v.sunlit, code) = field(radiation.sunlit, code);
        field(v.shaded, code) = field(radiation.shaded, code);
    }

    // Inverts the offsets so that a parallel item finds its owner directly. Offsets 0, 3, 5 give
    // samples 0 to 2 to owner 0 and samples 3 and 4 to owner 1; two equal offsets mean an owner
    // without samples. Temperatures are filled for inactive owners too.
    std::vector<std::uint32_t> owner_of(n);
    for (std::size_t j = 0; j + 1 < pool.owner_offsets.size(); ++j) {
        for (std::uint64_t k = pool.owner_offsets[j]; k < pool.owner_offsets[j + 1]; ++k) {
            owner_of[k] = static_cast<std::uint32_t>(j);
            field(v.sunlit, TurbidStateField::temperature)[k] = r.owners[j].temperature_sunlit;
            field(v.shaded, TurbidStateField::temperature)[k] = r.owners[j].temperature_shaded;
        }
    }
    const std::vector<float>& apar_sunlit = field(radiation.sunlit, TurbidStateField::apar);
    const std::vector<float>& apar_shaded = field(radiation.shaded, TurbidStateField::apar);
    // Each sample writes only its own entries, so the result does not depend
    // on the thread count; a stopped run's solves end early and are discarded.
    runtime::run_items(static_cast<std::int64_t>(n), [&](std::int64_t k, const auto& stop) {
        const std::size_t j = owner_of[k];
        const StaticPhysiologyOwner& o = r.owners[j];
        if (!o.active) return;
        const physics::HostStopScope asks(stop);
        store(v.sunlit, k, physics::solve_leaf_physiology(leaf_input(r, j, apar_sunlit[k], o.temperature_sunlit)));
        store(v.shaded, k, physics::solve_leaf_physiology(leaf_input(r, j, apar_shaded[k], o.temperature_shaded)));
    });
    validate_turbid_state_fields(v.sunlit, n);
    validate_turbid_state_fields(v.shaded, n);
    return v;
}

// Throws at the first group that misses the rule. With 3 of 4 samples converged, every_sample
// refuses and the other scope accepts. A group with no support passes every_sample, since 0 equals
// 0, but fails the other scope.
void check_static_physiology_convergence(const std::vector<TurbidOwnerGroup>& groups,
                                         const StaticPhysiologyConvergence& rule) {
    for (const TurbidOwnerGroup& g : groups) {
        const bool met = rule.scope == StaticPhysiologyConvergence::Scope::every_sample ? g.converged == g.support
                                                                                         : g.converged > 0;
        if (!met) throw std::runtime_error(rule.message);
    }
}

}  // namespace vorn
