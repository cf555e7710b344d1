/*
 * Solves for the sunlit and shaded leaf temperatures of each sample in a domain by alternating two
 * moves: a longwave trace driven by the current temperatures, and one damped Newton step per leaf
 * at the longwave that trace gave. The solver works on its own copies of the source temperatures
 * and keeps the results in one record per sample, which is the only channel to the assembly of the
 * output state. The order matters: the warm-up check must read the starting temperatures before
 * the first step moves them, each solve needs a fresh trace, and the records are ready for
 * assembly only after the final pass. Owners that are not active keep their temperatures but still
 * radiate to the others.
 */
#include "core/processes/turbid_energy_balance_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/physics/leaf_physiology.h"
#include "core/processes/turbid_energy_balance_sample.h"
#include "core/runtime/host_interpreter.h"

namespace vorn {

namespace {

[[noreturn]] void shape_mismatch() { throw std::invalid_argument("Turbid energy-balance state shape mismatch"); }

// A leaf temperature the steps must reach: the Tetens saturation vapour
// pressure overflows below its pole at 273.15 - 237.3 = 35.85 K, and 36 K
// keeps the damped steps' rounding clear of it.
constexpr double kWarmUpFloor = 36.0;

// What the stage keeps of one sample.
struct TurbidEnergyBalanceSampleRecord {
    float sunlit_temperature = 0.0f, shaded_temperature = 0.0f;  // K
    float absorbed_longwave = 0.0f;                              // W m^-2 of leaf area, both sides alike
    float sunlit_sensible = 0.0f, shaded_sensible = 0.0f;
    float sunlit_latent = 0.0f, shaded_latent = 0.0f;
    float sunlit_emitted = 0.0f, shaded_emitted = 0.0f;
    // One byte stands for both leaves. For an active sample the final pass overwrites what the
    // last step wrote, while an inactive sample keeps the 1 that the step gave it.
    std::uint8_t converged = 0;
};

// The defaults are the neutral values of the fold over samples, so a step with no active sample
// reports a change of 0 and full convergence, and the loop ends after its first iteration.
struct TurbidEnergyBalanceStep {
    float max_change = 0.0f;    // over active samples
    bool all_converged = true;  // every active sample's solves converged
};

const std::vector<float>& source_field(const TurbidStateBlock& block, TurbidStateField code) {
    return block.fields[static_cast<std::size_t>(code)];
}

class TurbidEnergyBalanceSolver {
public:
    // Copies the source fields it needs, because the steps overwrite the temperatures in place and
    // the caller's state must stay as it was.
    TurbidEnergyBalanceSolver(const TurbidDomain& domain, const TurbidEnergyBalanceRequest& request,
                              const TurbidState& source, std::int32_t media, std::int32_t instances,
                              const TurbidLongwaveTrace& trace)
        : domain_(domain),
          request_(request),
          air_{request.air_temperature, request.vapor_pressure, request.newton_max_iterations, request.newton_tolerance},
          instances_(instances),
          trace_(trace) {
        // Everything below reads the host vectors, so a state whose authoritative data lie on a
        // device is refused before their sizes are even looked at.
        if (source.device_authoritative != 0)
            throw std::runtime_error("Device-authoritative TurbidState requires a backend-resident energy-balance "
                                     "driver. No host sample download or fallback was performed.");
        const TurbidSamplePool& pool = domain.sample_pool;
        n_ = pool.samples.size();
        const auto& t_sunlit = source_field(source.sunlit, TurbidStateField::temperature);
        const auto& t_shaded = source_field(source.shaded, TurbidStateField::temperature);
        const auto& sw_sunlit = source_field(source.sunlit, TurbidStateField::absorbed_sw_direct);
        const auto& sw_shaded = source_field(source.shaded, TurbidStateField::absorbed_sw_direct);
        // These sizes are checked once here, and the loops over n_ then index all the vectors
        // without further tests.
        if (source.sample_ids.size() != n_ || source.p_sun.size() != n_ || t_sunlit.size() != n_ ||
            t_shaded.size() != n_ || sw_sunlit.size() != n_ || sw_shaded.size() != n_)
            shape_mismatch();
        sunlit_temperature_ = t_sunlit;
        shaded_temperature_ = t_shaded;
        p_sun_ = source.p_sun;
        sunlit_shortwave_ = sw_sunlit;
        shaded_shortwave_ = sw_shaded;
        records_.assign(n_, TurbidEnergyBalanceSampleRecord{});
        step_met_.assign(n_, 0);
        owner_.resize(n_);
        // Expands the offsets into one owner index per sample: offsets {0, 3, 5} give owner_ = {0,
        // 0, 0, 1, 1}. Writing the bound as j + 1 < size keeps an empty offsets vector from
        // wrapping around.
        for (std::size_t j = 0; j + 1 < pool.owner_offsets.size(); ++j)
            for (std::uint64_t k = pool.owner_offsets[j]; k < pool.owner_offsets[j + 1]; ++k) owner_[k] = j;
        // The tables are built once, since ids, optics and emissivities stay fixed while the
        // solver iterates; update_longwave rewrites only the radiances of the owners' instances.
        pass_ = turbid_longwave_pass(domain, request, media, instances, true);
    }

    // Refreshes absorbed_longwave in all records from the current temperatures. All owners'
    // radiances are set before the one trace, so every sample sees the same iterate and the order
    // of the owners has no effect on the exchange between them.
    void update_longwave() {
        const TurbidSamplePool& pool = domain_.sample_pool;
        for (std::size_t j = 0; j < request_.owners.size(); ++j) {
            const TurbidEnergyBalanceOwnerParameters& o = request_.owners[j];
            // An owner without an instance in the scene's table writes no radiance, yet its
            // samples still receive longwave below. There is no test of o.active here: a leaf held
            // at a fixed temperature goes on radiating at it.
            if (o.transport_instance_id < 0 || o.transport_instance_id >= instances_) continue;
            // The owner's leaves radiate eps sigma T^4 per face, weighted by
            // leaf area and by the chance of each side.
            double emitted = 0.0, area = 0.0;
            const double es = static_cast<double>(o.emissivity) * physics::kStefanBoltzmann;
            for (std::uint64_t k = pool.owner_offsets[j]; k < pool.owner_offsets[j + 1]; ++k)
                add_turbid_leaf_emission(emitted, area, es, pool.samples[k].weight, p_sun_[k], sunlit_temperature_[k],
                                         shaded_temperature_[k]);
            // Replaces the air-temperature background that turbid_longwave_pass put there, or the
            // radiance of the previous iterate.
            pass_.instance_radiance[static_cast<std::size_t>(o.transport_instance_id)] =
                turbid_instance_radiance(emitted, area);
        }
        const TurbidFaceIrradiance traced = trace_(pass_);
        // The vectors come from the module's hook, so their lengths are checked on each pass
        // before they are indexed by sample.
        if (traced.top.size() != n_ || traced.bottom.size() != n_) shape_mismatch();
        for (std::uint64_t k = 0; k < n_; ++k)
            records_[k].absorbed_longwave =
                turbid_absorbed_longwave(request_.owners[owner_[k]], traced.top[k], traced.bottom[k]);
    }

    // Moves every active leaf by one damped step and returns the worst case over them. It reads
    // the absorbed longwave left in the records, so update_longwave must have run at the present
    // temperatures first.
    TurbidEnergyBalanceStep solve_step() {
        TurbidEnergyBalanceStep step;
        const float d = request_.damping;
        for (std::uint64_t k = 0; k < n_; ++k) {
            TurbidEnergyBalanceSampleRecord& rec = records_[k];
            const TurbidEnergyBalanceOwnerParameters& o = request_.owners[owner_[k]];
            // The held temperatures are copied to the record for the output, and the sample counts
            // as converged so that it cannot block the outcome. Its sensible, latent and emitted
            // terms stay at 0, because set_terms never runs for it.
            if (!o.active) {
                rec.sunlit_temperature = sunlit_temperature_[k];
                rec.shaded_temperature = shaded_temperature_[k];
                rec.converged = 1;
                step_met_[k] = 1;
                continue;
            }
            const TurbidEnergyBalanceSampleStep next =
                turbid_energy_balance_step(o, air_, d, sunlit_temperature_[k], shaded_temperature_[k],
                                           sunlit_shortwave_[k], shaded_shortwave_[k], rec.absorbed_longwave);
            // The new temperatures go to two places: the solver's vectors, from which the next
            // trace takes its emission, and the record, from which the final pass and the assembly
            // read.
            sunlit_temperature_[k] = rec.sunlit_temperature = next.sunlit;
            shaded_temperature_[k] = rec.shaded_temperature = next.shaded;
            set_terms(rec, o);
            // The test here is strict, while the loop accepts a largest change equal to the
            // tolerance. A sample whose change is exactly the tolerance gets 0 here, but if the
            // loop converges on that step, finalize lets loop_converged stand in for the missing
            // byte.
            rec.converged = next.solved && next.change < request_.convergence_tolerance ? 1 : 0;
            step_met_[k] = rec.converged;
            step.max_change = std::max(step.max_change, next.change);
            // A failed solve blocks convergence on its own, however small the change it reports.
            if (!next.solved) step.all_converged = false;
        }
        return step;
    }

    // The fluxes at the temperatures reached. A sample converges when both
    // final solves do and it met the change test: in the loop's last step,
    // or with every other sample when the loop converged.
    void finalize(bool loop_converged) {
        // The last step moved the leaves after its trace, so the stored longwave belongs to the
        // temperatures before that step. This extra trace brings it in line with those the records
        // now hold.
        update_longwave();
        for (std::uint64_t k = 0; k < n_; ++k) {
            const TurbidEnergyBalanceOwnerParameters& o = request_.owners[owner_[k]];
            // Inactive samples keep what solve_step wrote: their temperatures, zero fluxes and a
            // converged byte of 1.
            if (!o.active) continue;
            TurbidEnergyBalanceSampleRecord& rec = records_[k];
            // Tests the solve at the new longwave without moving the leaf: the record's
            // temperatures remain those of the last damped step, and only the verdict is used.
            const bool settled =
                turbid_energy_balance_settled(o, air_, rec.sunlit_temperature, rec.shaded_temperature,
                                              sunlit_shortwave_[k], shaded_shortwave_[k], rec.absorbed_longwave);
            // The terms are computed again because absorbed_longwave, one of their inputs, has
            // just changed, even though the temperatures have not.
            set_terms(rec, o);
            rec.converged = settled && (loop_converged || step_met_[k]) ? 1 : 0;
        }
    }

    // The lowest starting temperature of a leaf the solve moves.
    float coldest_start() const {
        // Means the starting temperatures only until the first solve_step, which overwrites both
        // vectors.
        return coldest_active_temperature(domain_, request_, sunlit_temperature_, shaded_temperature_);
    }

    const std::vector<TurbidEnergyBalanceSampleRecord>& records() const { return records_; }
    const std::vector<float>& sunlit_shortwave() const { return sunlit_shortwave_; }
    const std::vector<float>& shaded_shortwave() const { return shaded_shortwave_; }

private:
    // Emitted longwave (eps s sigma T^4), sensible and latent heat at the
    // record's temperatures.
    void set_terms(TurbidEnergyBalanceSampleRecord& rec, const TurbidEnergyBalanceOwnerParameters& o) const {
        const TurbidLeafTerms sunlit = turbid_leaf_terms(o, air_, rec.sunlit_temperature, rec.absorbed_longwave);
        const TurbidLeafTerms shaded = turbid_leaf_terms(o, air_, rec.shaded_temperature, rec.absorbed_longwave);
        rec.sunlit_emitted = sunlit.emitted;
        rec.shaded_emitted = shaded.emitted;
        rec.sunlit_sensible = sunlit.sensible;
        rec.shaded_sensible = shaded.sensible;
        rec.sunlit_latent = sunlit.latent;
        rec.shaded_latent = shaded.latent;
    }

    // The domain, the request and the trace hook are held by reference, so the caller's objects
    // must outlive the solver.
    const TurbidDomain& domain_;
    const TurbidEnergyBalanceRequest& request_;
    const TurbidEnergyBalanceAir air_;
    std::uint64_t n_ = 0;
    std::int32_t instances_ = 0;
    const TurbidLongwaveTrace& trace_;
    // Only the two temperature vectors change after construction; p_sun_ and the shortwave stay as
    // copied. All are in pool order, n_ entries each.
    std::vector<float> sunlit_temperature_, shaded_temperature_, p_sun_, sunlit_shortwave_, shaded_shortwave_;
    std::vector<TurbidEnergyBalanceSampleRecord> records_;
    std::vector<std::uint8_t> step_met_;  // the latest step's converged bytes
    // Index into request_.owners for each sample, which relies on the request listing its owners
    // in the order of the pool's owner offsets.
    std::vector<std::size_t> owner_;
    TurbidLongwavePass pass_;
};

struct TurbidEnergyBalanceLoop {
    bool converged = false;
    std::uint32_t iterations = 0;
};

// Repeats trace and step until the change test is met or max_iterations is used up. The trace hook
// runs once more than the iterations counted: 12 iterations cost 13 traces, the last one inside
// finalize.
TurbidEnergyBalanceLoop iterate_turbid_energy_balance(std::uint32_t max_iterations, float tolerance,
                                                      TurbidEnergyBalanceSolver& solver) {
    TurbidEnergyBalanceLoop loop;
    while (loop.iterations < max_iterations) {
        // Every module's longwave pass may be a device launch that does not
        // look for Ctrl-C itself: look between passes.
        runtime::check_interrupt();
        solver.update_longwave();
        const TurbidEnergyBalanceStep step = solver.solve_step();
        // Counted before the test, so the step that converges is included: a loop that meets the
        // test on its third step reports 3.
        ++loop.iterations;
        if (step.all_converged && step.max_change <= tolerance) {
            loop.converged = true;
            break;
        }
    }
    // Runs whether or not the loop converged, since the output needs fluxes that match the
    // temperatures in either case.
    solver.finalize(loop.converged);
    return loop;
}

// Builds the output state from three sources: identity and shortwave from the source state,
// temperatures and fluxes from the solver's records, and zeros for whatever neither supplies.
TurbidStateValues assemble_turbid_energy_balance_values(const TurbidDomain& domain,
                                                        const TurbidEnergyBalanceRequest& request,
                                                        const TurbidState& source,
                                                        const TurbidEnergyBalanceSolver& solver) {
    validate_turbid_energy_balance_request(request, domain.descriptor.view());
    const std::uint64_t n = domain.sample_pool.samples.size();
    const auto& records = solver.records();
    if (source.sample_ids.size() != n || source.p_sun.size() != n || solver.sunlit_shortwave().size() != n ||
        solver.shaded_shortwave().size() != n || records.size() != n)
        shape_mismatch();
    TurbidStateValues v;
    v.stage = static_cast<std::uint8_t>(TurbidStage::energy_balance);
    v.workflow_revision = request.workflow_revision;
    v.scientific_fingerprint = source.token.scientific_fingerprint;
    v.owner_formulations = source.owner_formulations;
    v.p_sun = source.p_sun;
    // Gives every field its full length first, so a field that nothing below assigns is n zeros
    // and not an empty vector. The converged bytes set to 1 are placeholders that the sample loop
    // overwrites.
    for (TurbidStateBlock* block : {&v.sunlit, &v.shaded}) {
        for (auto& field : block->fields) field.assign(n, 0.0f);
        block->converged.assign(n, 1);
    }
    // Shortwave and photosynthetically active radiation do not depend on leaf temperature within
    // this stage, so they pass through from the source unchanged.
    constexpr TurbidStateField kCopied[] = {TurbidStateField::absorbed_sw_top, TurbidStateField::absorbed_sw_bottom,
                                            TurbidStateField::absorbed_sw_direct, TurbidStateField::apar,
                                            TurbidStateField::apar_total};
    const auto at = [](TurbidStateBlock& block, TurbidStateField code) -> std::vector<float>& {
        return block.fields[static_cast<std::size_t>(code)];
    };
    for (TurbidStateField code : kCopied) {
        const auto& sunlit = source_field(source.sunlit, code);
        const auto& shaded = source_field(source.shaded, code);
        if (sunlit.size() != n || shaded.size() != n) shape_mismatch();
        at(v.sunlit, code) = sunlit;
        at(v.shaded, code) = shaded;
    }
    for (std::uint64_t k = 0; k < n; ++k) {
        const TurbidEnergyBalanceSampleRecord& r = records[k];
        at(v.sunlit, TurbidStateField::temperature)[k] = r.sunlit_temperature;
        at(v.shaded, TurbidStateField::temperature)[k] = r.shaded_temperature;
        // The sunlit and the shaded block get the same number, because the trace gives one
        // irradiance per face of a sample and does not tell the two leaf classes apart.
        at(v.sunlit, TurbidStateField::absorbed_lw_top)[k] = r.absorbed_longwave;
        at(v.shaded, TurbidStateField::absorbed_lw_top)[k] = r.absorbed_longwave;
        at(v.sunlit, TurbidStateField::sensible_heat)[k] = r.sunlit_sensible;
        at(v.shaded, TurbidStateField::sensible_heat)[k] = r.shaded_sensible;
        at(v.sunlit, TurbidStateField::latent_heat)[k] = r.sunlit_latent;
        at(v.shaded, TurbidStateField::latent_heat)[k] = r.shaded_latent;
        at(v.sunlit, TurbidStateField::emitted_longwave)[k] = r.sunlit_emitted;
        at(v.shaded, TurbidStateField::emitted_longwave)[k] = r.shaded_emitted;
        // Both blocks share the sample's byte, so a failure of either leaf marks both as not
        // converged.
        v.sunlit.converged[k] = r.converged;
        v.shaded.converged[k] = r.converged;
    }
    validate_turbid_state_fields(v.sunlit, n);
    validate_turbid_state_fields(v.shaded, n);
    return v;
}

}  // namespace

TurbidLongwavePass turbid_longwave_pass(const TurbidDomain& domain, const TurbidEnergyBalanceRequest& request,
                                        std::int32_t media, std::int32_t instances, bool sample_tables) {
    const TurbidSamplePool& pool = domain.sample_pool;
    const std::uint64_t n = pool.samples.size();
    TurbidLongwavePass pass;
    constexpr std::uint32_t kMaxIndex = std::numeric_limits<std::int32_t>::max();
    // The request's counts are unsigned; a value above 2147483647 would not fit the signed field.
    // A request for 3000000000 rays is therefore cut to 2147483647.
    pass.rays_per_sample = static_cast<std::int32_t>(std::min(request.rays_per_sample, kMaxIndex));
    pass.max_depth = static_cast<std::int32_t>(std::min(request.max_depth, kMaxIndex));
    std::vector<std::int32_t> owner_media, owner_instances;
    for (const TurbidEnergyBalanceOwnerParameters& o : request.owners) {
        owner_media.push_back(o.transport_medium_id);
        owner_instances.push_back(o.transport_instance_id);
    }
    if (sample_tables) {
        // Each sample in its owner's medium alone.
        TurbidLeafSampleTables& samples = pass.samples;
        samples = turbid_leaf_sample_tables(pool, owner_media, owner_instances);
        // Each sample's active list has exactly one entry, its own medium and instance, so the id
        // lists can be copied as they are. The offsets then count up by one: for 3 samples they
        // are {0, 1, 2, 3}, and sample k owns the range from k to k + 1.
        samples.active_medium_ids = samples.medium_ids;
        samples.active_instance_ids = samples.instance_ids;
        samples.active_offsets.resize(n + 1);
        for (std::uint64_t k = 0; k <= n; ++k) samples.active_offsets[k] = static_cast<std::int32_t>(k);
    }
    // Moved only now, because the sample tables above are built from these two lists.
    pass.owner_medium_ids = std::move(owner_media);
    pass.owner_instance_ids = std::move(owner_instances);
    pass.zero_optics.assign(static_cast<std::size_t>(media), 0.0f);
    pass.optics_given.assign(static_cast<std::size_t>(media), 0);
    for (const TurbidEnergyBalanceOwnerParameters& o : request.owners) {
        // Ids outside the scene's table are passed over, so an owner with a negative medium flags
        // nothing.
        if (o.transport_medium_id >= 0 && o.transport_medium_id < media)
            pass.optics_given[static_cast<std::size_t>(o.transport_medium_id)] = 1;
    }
    // Instances no owner names radiate as leaves at air temperature.
    const float background = turbid_background_radiance(request.air_temperature);
    pass.instance_radiance.assign(static_cast<std::size_t>(instances), background);
    pass.instance_emissivity.assign(static_cast<std::size_t>(instances), kTurbidDefaultEmissivity);
    for (const TurbidEnergyBalanceOwnerParameters& o : request.owners) {
        if (o.transport_instance_id >= 0 && o.transport_instance_id < instances)
            pass.instance_emissivity[static_cast<std::size_t>(o.transport_instance_id)] = o.emissivity;
    }
    pass.sky = request.sky_lw_radiance;
    return pass;
}

void check_turbid_energy_balance_warm_up(const TurbidEnergyBalanceRequest& r, float coldest_start) {
    // Works out the coldest temperature at which a leaf could be left when the loop stops, taking
    // the floor as the lowest possible target. With a floor of 200 K, a start at 0 K and damping
    // 0.1, one step leaves 0.9 * 200 = 180 K to go and ends at 20 K, which is refused; two steps
    // leave 162 K and end at 38 K, which passes if the tolerance is small.
    const double floor = physics::kLeafTemperatureMin;  // the Newton solve never returns less
    const double deficit = floor - static_cast<double>(coldest_start);
    // Also returns when no owner is active, since the coldest start is then infinity and the
    // deficit is minus infinity.
    if (!(deficit > 0.0)) return;
    // Each step keeps 1 - damping of a leaf's distance below the floor. The
    // loop ends after max_iterations steps, or earlier after a step of at
    // most the tolerance, which a leaf takes only once within tolerance /
    // damping of the floor.
    const double damping = r.damping, keep = 1.0 - damping;
    // The larger remainder of the two ways to stop counts. A wide tolerance can be the worse one:
    // with a 200 K deficit, damping 0.1 and a tolerance of 30 K, the first step moves 20 K and
    // already passes the change test, so 180 K remain however large max_iterations is. The inner
    // minimum holds because a leaf is never farther from the floor than at its start.
    const double left = std::max(std::pow(keep, static_cast<double>(r.max_iterations)) * deficit,
                                 keep * std::min(deficit, static_cast<double>(r.convergence_tolerance) / damping));
    const double coldest_end = floor - left;
    if (coldest_end >= kWarmUpFloor) return;
    const bool radiation = r.source_token.stage == static_cast<std::uint8_t>(TurbidStage::radiation);
    char message[512];
    std::snprintf(message, sizeof message,
                  "TurbidEnergyBalance leaves starting at %g K%s may end at %g K after damping %g, max_iterations %u "
                  "and convergence_tolerance %g K, below the %g K their saturation vapour pressure needs: raise "
                  "damping or max_iterations",
                  static_cast<double>(coldest_start),
                  radiation ? " (a radiation-stage state holds no leaf temperatures)" : "", coldest_end, damping,
                  r.max_iterations, static_cast<double>(r.convergence_tolerance), kWarmUpFloor);
    throw std::invalid_argument(message);
}

float coldest_active_temperature(const TurbidDomain& domain, const TurbidEnergyBalanceRequest& request,
                                 const std::vector<float>& sunlit, const std::vector<float>& shaded) {
    const std::vector<std::uint64_t>& offsets = domain.sample_pool.owner_offsets;
    float coldest = std::numeric_limits<float>::infinity();
    for (std::size_t o = 0; o + 1 < offsets.size() && o < request.owners.size(); ++o) {
        if (!request.owners[o].active) continue;
        // The extra bounds end the scan at the shorter vector, so the function does not rely on
        // its caller having checked the sizes.
        for (std::uint64_t k = offsets[o]; k < offsets[o + 1] && k < sunlit.size() && k < shaded.size(); ++k)
            coldest = std::min({coldest, sunlit[k], shaded[k]});
    }
    return coldest;
}

TurbidEnergyBalanceOutcome run_turbid_energy_balance_stage(const TurbidDomain& domain,
                                                           const TurbidEnergyBalanceRequest& request,
                                                           const TurbidState& source, std::int32_t media,
                                                           std::int32_t instances, const TurbidLongwaveTrace& trace) {
    TurbidEnergyBalanceSolver solver(domain, request, source, media, instances, trace);
    // Placed after the constructor, which has copied the temperatures, and before the loop, so a
    // refused request costs no trace.
    check_turbid_energy_balance_warm_up(request, solver.coldest_start());
    const TurbidEnergyBalanceLoop loop =
        iterate_turbid_energy_balance(request.max_iterations, request.convergence_tolerance, solver);
    TurbidEnergyBalanceOutcome outcome;
    outcome.values = assemble_turbid_energy_balance_values(domain, request, source, solver);
    // The final pass re-solves every leaf at the longwave of the temperatures
    // reached; a leaf that fails there leaves the stage unconverged too, so
    // the flag never says more than the samples' bytes.
    bool every_sample = true;
    // Inactive samples carry a 1 and do not count against the result. If the loop converged but
    // one leaf fails in the final pass, the outcome is unconverged while iterations still reports
    // the steps taken.
    for (const TurbidEnergyBalanceSampleRecord& r : solver.records()) every_sample = every_sample && r.converged != 0;
    outcome.converged = loop.converged && every_sample;
    outcome.iterations = loop.iterations;
    return outcome;
}

}  // namespace vorn
