/*
 * Checks a solved joint result against its request just before it is committed, and can damage a
 * result on purpose so that those checks can be exercised. The validator runs from cheap to
 * dependent: identity and array lengths first, then per-element energy and fluorescence
 * identities, then the primitive and instance tables published for transport, and last the staged
 * Turbid states and their tokens. Later steps index arrays without bounds checks because earlier
 * ones have settled the lengths, so the order matters. The validator takes its inputs by const
 * reference and reports the first failure as a std::runtime_error with one common prefix. The
 * injector edits the result, the publication or the tokens in place, one numbered fault per call.
 */
#include "core/processes/joint_result.h"

#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace vorn {

namespace {

constexpr double kSigma = 5.670374419e-8;  // W m^-2 K^-4
// Marks a Turbid owner that no element has claimed yet. It must stay different from the
// formulation codes 0 and 1 and from kJointNoFormulation (255), otherwise a gap in the owner table
// would look like a valid entry.
constexpr std::uint8_t kUnsetOwner = 254;

// Tolerance for temperatures and energy fluxes: a relative part plus an absolute floor that keeps
// values near zero comparable. At 300 it allows 6e-4 + 2e-4 = 8e-4.
float tol_a(float x) { return std::fabs(x) * 2e-6f + 2e-4f; }
// Tolerance for an, gs and phi_f: ten times looser in relative terms than tol_a but with a floor a
// thousand times smaller, since these values can be far below 1. At 10 it allows about 2e-4.
float tol_b(float x) { return std::fabs(x) * 2e-5f + 2e-7f; }

// a ~ b within tol(b); a NaN on either side fails.
template <class Tol>
bool near(float a, float b, Tol tol) {
    // The tolerance scales with b alone, so callers pass the recomputed reference second. Writing
    // the test as "tolerance >= difference" makes a NaN compare false and therefore fail.
    return tol(b) >= std::fabs(a - b);
}

// Both ends are accepted, and a NaN is refused because each comparison with it is false.
bool in_unit(float v) { return v >= 0.0f && v <= 1.0f; }

// (r Tsh^4 + s Tsun^4) in double from the float inputs.
double fourth_power_blend(float s, float t_sunlit, float t_shaded) {
    // The shaded weight is formed in float, as in the other blends here, and only then widened;
    // the powers are taken in double to keep their rounding well below the tolerances.
    const float r = 1.0f - s;
    const double a = t_shaded, b = t_sunlit;
    return static_cast<double>(r) * a * a * a * a + static_cast<double>(s) * b * b * b * b;
}

// The single temperature that radiates like the sunlit and shaded parts together. With s = 0.5,
// 300 K and 290 K it gives about 295.13 K, slightly above the plain mean of 295 K, so it cannot be
// swapped for the element's linear mean temperature.
float effective_temperature(float s, float t_sunlit, float t_shaded) {
    return static_cast<float>(std::pow(fourth_power_blend(s, t_sunlit, t_shaded), 0.25));
}

using Rows = std::pair<const std::vector<float>*, const char*>;

// Requires each listed result row to hold exactly n finite values. The identity checks index these
// rows directly and rely on this having passed; a new per-element float row needs an entry here to
// get the same guarantee.
void check_rows(const JointThermoPhysiologyResult& r, std::size_t n) {
    const Rows rows[] = {{&r.temperature, "temperature"},
                         {&r.sunlit_fraction, "sunlit_fraction"},
                         {&r.temperature_sunlit, "temperature_sunlit"},
                         {&r.temperature_shaded, "temperature_shaded"},
                         {&r.an, "an"},
                         {&r.gs, "gs"},
                         {&r.an_sunlit, "an_sunlit"},
                         {&r.an_shaded, "an_shaded"},
                         {&r.gs_sunlit, "gs_sunlit"},
                         {&r.gs_shaded, "gs_shaded"},
                         {&r.phi_f, "phi_f"},
                         {&r.phi_f_sunlit, "phi_f_sunlit"},
                         {&r.phi_f_shaded, "phi_f_shaded"},
                         {&r.absorbed_shortwave, "absorbed_shortwave"},
                         {&r.absorbed_longwave, "absorbed_longwave"},
                         {&r.emitted_longwave, "emitted_longwave"},
                         {&r.net_radiation, "net_radiation"},
                         {&r.sensible_heat, "sensible_heat"},
                         {&r.latent_heat, "latent_heat"},
                         {&r.net_radiation_sunlit, "net_radiation_sunlit"},
                         {&r.net_radiation_shaded, "net_radiation_shaded"},
                         {&r.sensible_heat_sunlit, "sensible_heat_sunlit"},
                         {&r.sensible_heat_shaded, "sensible_heat_shaded"},
                         {&r.latent_heat_sunlit, "latent_heat_sunlit"},
                         {&r.latent_heat_shaded, "latent_heat_shaded"}};
    for (const auto& [values, name] : rows) {
        // The length is settled before the loop below reads n values from the row.
        if (values->size() != n) raise_joint_precommit_failure(std::string("packed state cardinality: ") + name);
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite((*values)[i]))
                raise_joint_precommit_failure(std::string("non-finite packed state: ") + name + " row " +
                                              std::to_string(i));
        }
    }
}

// Recomputes what a solved element must satisfy: whole-element values are the sunlit-weighted
// blend of their two parts, emission follows from the temperatures, net radiation follows from its
// components, and the energy balance closes. It needs the lengths confirmed by check_rows and a
// request whose per-element arrays are complete.
bool dynamic_identities_hold(const JointThermoPhysiologyRequest& q, const JointThermoPhysiologyResult& r,
                             std::size_t i) {
    const float s = r.sunlit_fraction[i], rr = 1.0f - s;
    // Shortwave is blended from the request's sunlit and shaded inputs, not from the result, so a
    // result that altered its absorbed shortwave is caught here.
    bool ok = near(r.temperature[i], rr * r.temperature_shaded[i] + s * r.temperature_sunlit[i], tol_a) &&
              near(r.an[i], rr * r.an_shaded[i] + s * r.an_sunlit[i], tol_b) &&
              near(r.gs[i], s * r.gs_sunlit[i] + rr * r.gs_shaded[i], tol_b) &&
              near(r.absorbed_shortwave[i],
                   rr * q.absorbed_shortwave_shaded[i] + s * q.absorbed_shortwave_sunlit[i], tol_a);
    const float es = q.emissivity[i] * q.sidedness[i];
    // Emission comes from the blended fourth powers, not from the mean temperature. With both
    // parts at 300 K and emissivity times sidedness equal to 1 it is about 459.3 W m^-2, compared
    // within roughly 0.0011.
    const float emitted =
        static_cast<float>(fourth_power_blend(s, r.temperature_sunlit[i], r.temperature_shaded[i]) * es * kSigma);
    ok = ok && near(r.emitted_longwave[i], emitted, tol_a) &&
         near(r.net_radiation[i], rr * r.net_radiation_shaded[i] + s * r.net_radiation_sunlit[i], tol_a) &&
         near(r.sensible_heat[i], rr * r.sensible_heat_shaded[i] + s * r.sensible_heat_sunlit[i], tol_a) &&
         near(r.latent_heat[i], s * r.latent_heat_sunlit[i] + rr * r.latent_heat_shaded[i], tol_a);
    // Ties net radiation to the result's own components. Errors that cancel in this sum are left
    // to the separate shortwave and emission comparisons above.
    const float q_net = r.absorbed_shortwave[i] + r.absorbed_longwave[i] - r.emitted_longwave[i];
    ok = ok && near(r.net_radiation[i], q_net, tol_a);
    // The solver stops at energy_tolerance, so the balance may be off by that much; the extra 1e-4
    // leaves room for float rounding even when the requested tolerance is tiny.
    const float z = q.energy_tolerance + 1e-4f;
    const float g = q.ground_heat_fraction[i], h = q.ground_heat[i];
    // Residual of the balance, with ground heat taken as a fraction of net radiation plus a fixed
    // term. For example rn = 100, sensible 50, latent 35, g = 0.1 and h = 5 give 100 - 50 - 35 -
    // 15 = 0. A NaN residual fails the comparison.
    const auto closes = [&](float rn, float sensible, float latent) {
        return std::fabs(rn - sensible - latent - (g * rn + h)) <= z;
    };
    // Each part must close by itself as well as the whole, because opposite errors in the sunlit
    // and shaded parts could cancel in the blend.
    return ok && closes(r.net_radiation[i], r.sensible_heat[i], r.latent_heat[i]) &&
           closes(r.net_radiation_sunlit[i], r.sensible_heat_sunlit[i], r.latent_heat_sunlit[i]) &&
           closes(r.net_radiation_shaded[i], r.sensible_heat_shaded[i], r.latent_heat_shaded[i]);
}

// The range test on each part is needed besides the blend: with s = 0.5, parts of 2 and -1 blend
// to a plausible 0.5 and only the range exposes them.
bool phi_f_identity_holds(const JointThermoPhysiologyResult& r, std::size_t i) {
    const float s = r.sunlit_fraction[i];
    return in_unit(r.phi_f[i]) && in_unit(r.phi_f_sunlit[i]) && in_unit(r.phi_f_shaded[i]) &&
           near(r.phi_f[i], (1.0f - s) * r.phi_f_shaded[i] + s * r.phi_f_sunlit[i], tol_b);
}

bool all_finite(const std::vector<float>& values) {
    for (float v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// Requires one finite, positive temperature and one emissivity in (0, 1] per primitive. It covers
// the whole table, including primitives that belong to no element of the request.
void check_primitive_publication(const JointThermalPublication& p, std::uint64_t n_primitives) {
    bool ok = p.primitive_temperature.size() == n_primitives && all_finite(p.primitive_temperature) &&
              p.primitive_emissivity.size() == n_primitives && all_finite(p.primitive_emissivity);
    // Testing ok in the loop condition stops at the first bad entry and skips the loop when the
    // length or finiteness test has already failed.
    for (std::size_t k = 0; ok && k < p.primitive_temperature.size(); ++k) ok = p.primitive_temperature[k] > 0.0f;
    for (std::size_t k = 0; ok && k < p.primitive_emissivity.size(); ++k)
        ok = p.primitive_emissivity[k] > 0.0f && p.primitive_emissivity[k] <= 1.0f;
    if (!ok) raise_joint_precommit_failure("primitive thermal publication");
}

// The instance counterpart: four arrays of equal length, positive temperatures, emissivity in (0,
// 1] and a sunlit fraction in [0, 1]. Zero instances pass when the four arrays are empty.
void check_instance_publication(const JointThermalPublication& p, std::uint64_t n_instances) {
    bool ok = true;
    for (const std::vector<float>* values : {&p.instance_temperature_sunlit, &p.instance_temperature_shaded,
                                             &p.instance_sunlit_fraction, &p.instance_emissivity}) {
        ok = ok && values->size() == n_instances && all_finite(*values);
    }
    // Once ok is false the loop does not run, so arrays shorter than n_instances are never
    // indexed.
    for (std::size_t k = 0; ok && k < n_instances; ++k) {
        ok = p.instance_temperature_sunlit[k] > 0.0f && p.instance_temperature_shaded[k] > 0.0f &&
             p.instance_emissivity[k] > 0.0f && p.instance_emissivity[k] <= 1.0f &&
             in_unit(p.instance_sunlit_fraction[k]);
    }
    if (!ok) raise_joint_precommit_failure("instance thermal publication");
}

// The source rows of mesh and terrain elements against the primitive tables.
void check_surface_sources(const JointThermoPhysiologyRequest& q, const JointThermoPhysiologyResult& r,
                           const JointThermalPublication& p, std::uint64_t n_primitives) {
    for (std::size_t i = 0; i < q.size(); ++i) {
        const JointElement& e = q.elements[i];
        // A primitive carries one temperature for both parts, so the comparison uses the one with
        // equal emission rather than r.temperature.
        const float t = effective_temperature(r.sunlit_fraction[i], r.temperature_sunlit[i], r.temperature_shaded[i]);
        // The bound on k is enough to index both tables because check_primitive_publication has
        // already fixed their lengths to n_primitives. Temperature is recomputed and gets a
        // tolerance; emissivity must equal the request's value exactly.
        const auto matches = [&](std::uint64_t k) {
            return k < n_primitives && near(p.primitive_temperature[k], t, tol_a) &&
                   p.primitive_emissivity[k] == q.emissivity[i];
        };
        if (e.representation_code == static_cast<std::uint8_t>(JointRepresentation::mesh)) {
            if (!matches(e.local_index)) raise_joint_precommit_failure("mesh source temperature");
        } else if (e.representation_code == static_cast<std::uint8_t>(JointRepresentation::terrain)) {
            // A terrain element answers for the whole list of terrain primitives, not for its
            // local_index, so each listed primitive must carry its temperature and emissivity.
            for (std::uint32_t k : q.terrain_primitive_indices) {
                if (!matches(k)) raise_joint_precommit_failure("terrain source temperature");
            }
        }
    }
}

bool is_turbid(const JointElement& e) {
    return e.representation_code == static_cast<std::uint8_t>(JointRepresentation::turbid);
}

// Turbid instances keep the sunlit and shaded temperatures apart, so no effective temperature is
// involved and the published values must equal the result's exactly, without tolerance.
void check_turbid_instances(const JointThermoPhysiologyRequest& q, const JointThermoPhysiologyResult& r,
                            const JointThermalPublication& p, std::uint64_t n_instances) {
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (!is_turbid(q.elements[i])) continue;
        const std::int32_t k = q.transport_instance_ids[i];
        // The sign is tested before the cast; a negative id would otherwise turn into a huge
        // unsigned index.
        if (k < 0 || static_cast<std::uint64_t>(k) >= n_instances) raise_joint_precommit_failure("turbid instance index");
        const auto j = static_cast<std::size_t>(k);
        if (p.instance_temperature_sunlit[j] != r.temperature_sunlit[i] ||
            p.instance_temperature_shaded[j] != r.temperature_shaded[i] ||
            p.instance_sunlit_fraction[j] != r.sunlit_fraction[i] || p.instance_emissivity[j] != q.emissivity[i])
            raise_joint_precommit_failure("turbid instance source");
    }
}

// Inside the guarded token checks a failure carries its detail alone; the
// guard adds the prefix once.
[[noreturn]] void fail_token(const char* detail) { throw std::runtime_error(detail); }

// One token of the list against the request, the domains and the staged states.
void check_turbid_token(const JointThermoPhysiologyRequest& q, std::uint64_t key, const TurbidStateToken& t,
                        const std::unordered_set<std::uint64_t>& turbid_domains, const TurbidStateRegistry& staged,
                        const TurbidDomainRegistry& domains) {
    // The token is validated before its fields are relied on. It must then be at the static
    // physiology stage, name the domain it is listed under, carry this request's fingerprint, and
    // belong to a domain that some Turbid element uses.
    validate_turbid_state_token(t);
    if (t.stage != static_cast<std::uint8_t>(TurbidStage::static_physiology) || t.domain_id != key ||
        t.scientific_fingerprint != q.environment_fingerprint || turbid_domains.count(key) == 0)
        fail_token("turbid token stage");
    const TurbidDomain& domain = find_turbid_domain(domains, key);
    // The token must match the domain's present revisions and sampling, so a state made before a
    // domain change is refused.
    check_token_domain_revisions(t, turbid_domain_revision_block(domain.descriptor.view()));
    if (t.sampling_revision != domain.sample_pool.sampling_revision)
        fail_token("turbid sampling revision");
    // The state is reached in two ways: here through the token, and below through the registry's
    // index by domain. Both must lead to the same token, so a valid state that is not the one
    // indexed for its domain cannot pass.
    const TurbidState& s = find_turbid_state(staged, t, domains);

    const auto current = staged.domain_index.find(key);
    if (current == staged.domain_index.end()) raise_stale_turbid_state();
    const auto registered = staged.states.find(current->second);
    if (registered == staged.states.end()) raise_stale_turbid_state();
    const TurbidState& r = registered->second;
    validate_turbid_state_token(r.token);
    // at() throws std::out_of_range if the indexed state's own id is not registered; the caller
    // turns that logic_error into an ordinary refusal.
    require_exact_state_token(staged.states.at(r.token.state_id).token, r.token);
    validate_turbid_state_against_domain(r, find_turbid_domain(domains, r.domain_id));

    // Rebuilds the formulation of each owner from the request, one slot per component of the
    // domain.
    std::vector<std::uint8_t> table(domain.descriptor.components.size(), kUnsetOwner);
    for (std::size_t i = 0; i < q.size(); ++i) {
        const JointElement& e = q.elements[i];
        if (!is_turbid(e) || q.domain_ids[i] != key) continue;
        // An owner may be claimed by one element only; an index past the components or a second
        // claim is refused.
        if (e.local_index >= table.size() || table[e.local_index] != kUnsetOwner)
            fail_token("turbid owner formulation");
        table[e.local_index] = e.farquhar() ? q.formulation[i] : kJointNoFormulation;
    }
    bool same = s.owner_formulations == table && r.owner_formulations == table &&
                s.token.scientific_fingerprint == q.environment_fingerprint &&
                r.token.scientific_fingerprint == q.environment_fingerprint;
    // Finds owners without an element. With three components and elements for owners 0 and 2, slot
    // 1 still holds 254 and the token is refused.
    for (std::uint8_t b : table) same = same && b != kUnsetOwner;
    if (!same) fail_token("turbid formulation fingerprint");

    const auto held = staged.states.find(t.state_id);
    bool compatible = held != staged.states.end();
    if (compatible) {
        const TurbidState& state = held->second;
        const auto index = domains.domain_index.find(state.domain_id);
        // A failed first lookup is mapped to the end iterator of the second map, so one test below
        // covers both misses.
        const auto owner = index == domains.domain_index.end() ? domains.domains.end() : domains.domains.find(index->second);
        compatible = owner != domains.domains.end() && same_turbid_state_token(state.token, t) &&
                     turbid_state_matches_domain(state, owner->second);
    }
    if (!compatible || !same_turbid_state_token(s.token, t) || !same_turbid_state_token(r.token, t))
        fail_token("turbid token compatibility");
}

// Requires the token list to name exactly the domains used by Turbid elements, once each, and then
// checks each token against the staged registry.
void check_turbid_tokens(const JointThermoPhysiologyRequest& q, const JointThermoPhysiologyResult& r,
                         const TurbidStateRegistry& staged, const TurbidDomainRegistry& domains,
                         bool has_staged_values, bool has_staged_convergence) {
    std::unordered_set<std::uint64_t> turbid_domains;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (is_turbid(q.elements[i])) turbid_domains.insert(q.domain_ids[i]);
    }
    std::unordered_set<std::uint64_t> keys;
    for (const JointTurbidTokenEntry& entry : r.turbid_tokens) {
        // Zero is not a valid domain id, the entry and its token must agree on the domain, and the
        // failed insert catches a domain listed twice.
        if (entry.domain_id == 0 || entry.domain_id != entry.token.domain_id || !keys.insert(entry.domain_id).second)
            raise_joint_precommit_failure("turbid token domain");
    }
    // Equal sizes plus membership of each key prove the two sets equal; membership alone would let
    // a missing domain through.
    bool same_set = keys.size() == turbid_domains.size();
    for (std::uint64_t key : keys) same_set = same_set && turbid_domains.count(key) != 0;
    if (!same_set) raise_joint_precommit_failure("turbid domain set");
    if (turbid_domains.empty()) {
        // Without Turbid elements nothing may be staged, so that leftover states are not committed
        // along with an unrelated result.
        if (has_staged_values || has_staged_convergence || !staged.states.empty())
            raise_joint_precommit_failure("unexpected turbid storage");
        return;
    }
    if (!has_staged_values || !has_staged_convergence) raise_joint_precommit_failure("missing turbid values");
    for (const JointTurbidTokenEntry& entry : r.turbid_tokens) {
        // The standard errors of the checks are the refusal; anything else (Ctrl-C, met by the checks of a
        // state's samples) leaves as it came.
        try {
            check_turbid_token(q, entry.domain_id, entry.token, turbid_domains, staged, domains);
        } catch (const std::logic_error& error) {
            raise_joint_precommit_failure(error.what());
        } catch (const std::runtime_error& error) {
            raise_joint_precommit_failure(error.what());
        } catch (const std::bad_alloc& error) {
            // std::bad_alloc derives from neither logic_error nor runtime_error, so it needs its
            // own handler to be reported as a refusal.
            raise_joint_precommit_failure(error.what());
        }
    }
}

}  // namespace

void raise_joint_precommit_failure(const std::string& detail) {
    const std::string prefix = "native joint result failed pre-commit validation";
    throw std::runtime_error(detail.empty() ? prefix : prefix + ": " + detail);
}

bool same_turbid_state_token(const TurbidStateToken& a, const TurbidStateToken& b) { return a == b; }

// Returns normally only when all checks pass. Elements with a held temperature skip the energy
// identities but still need complete, finite rows and matching published sources.
void validate_joint_result_before_commit(const JointThermoPhysiologyRequest& q, const JointThermoPhysiologyResult& r,
                                         const JointThermalPublication& p, std::uint64_t n_primitives,
                                         std::uint64_t n_instances, const TurbidStateRegistry& staged,
                                         const TurbidDomainRegistry& domains, bool has_staged_values,
                                         bool has_staged_convergence) {
    const std::size_t n = q.size();
    // The vector comparison covers length as well as content, so a result for a different number
    // of elements already fails here.
    if (r.environment_fingerprint != q.environment_fingerprint || r.formulation != joint_formulation_identity(q))
        raise_joint_precommit_failure("formulation or fingerprint");
    check_rows(r, n);
    for (std::size_t i = 0; i < n; ++i) {
        // The fraction is the blend weight in the identities that follow, so its range is settled
        // before they run.
        if (!in_unit(r.sunlit_fraction[i]))
            raise_joint_precommit_failure("sunlit_fraction outside [0, 1] at row " + std::to_string(i));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (q.elements[i].dynamic != 0 && !dynamic_identities_hold(q, r, i))
            raise_joint_precommit_failure("dynamic energy identity");
        // Fluorescence is checked for Farquhar elements only, whether their temperature is solved
        // or held.
        if (q.elements[i].farquhar() && !phi_f_identity_holds(r, i)) raise_joint_precommit_failure("phi_f identity");
    }
    check_primitive_publication(p, n_primitives);
    check_surface_sources(q, r, p, n_primitives);
    check_instance_publication(p, n_instances);
    check_turbid_instances(q, r, p, n_instances);
    check_turbid_tokens(q, r, staged, domains, has_staged_values, has_staged_convergence);
}

namespace {

// Carries no pre-commit prefix, so a fault that could not be applied is not mistaken for a refusal
// by the validator.
[[noreturn]] void refuse_injection(const char* message) { throw std::runtime_error(message); }

// Applies `change` to the staged token and every listed token; both must exist.
template <class Change>
void change_tokens(JointThermoPhysiologyResult& r, TurbidStateToken& staged, Change&& change) {
    // A zero state_id counts as having no staged token. The same change goes to the staged and the
    // listed tokens, so the fault is not merely a mismatch between them.
    if (staged.state_id == 0 || r.turbid_tokens.empty()) refuse_injection("cannot inject malformed empty Turbid token");
    change(staged);
    for (JointTurbidTokenEntry& entry : r.turbid_tokens) change(entry.token);
}

// The first element of a representation, or n.
std::size_t first_of(const JointThermoPhysiologyRequest& q, JointRepresentation kind) {
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q.elements[i].representation_code == static_cast<std::uint8_t>(kind)) return i;
    }
    return q.size();
}

// The length changes in either case: n entries become n - 1, and an empty array becomes one NaN,
// so a size fault can be made even with no primitives or instances.
void drop_or_grow(std::vector<float>& values) {
    if (values.empty()) {
        values.push_back(std::numeric_limits<float>::quiet_NaN());
    } else {
        values.pop_back();
    }
}

void require_entry(const std::vector<float>& values, const char* message) {
    if (values.empty()) refuse_injection(message);
}

}  // namespace

// Damages the inputs of the validator according to code. Most faults touch element 0 or entry 0,
// so whether a given check sees them depends on that element being dynamic or Farquhar. A fault
// that finds no data to change is generally refused with an exception.
void inject_joint_validation_fault(const JointThermoPhysiologyRequest& q, JointThermoPhysiologyResult& r,
                                   JointThermalPublication& p, TurbidStateToken& staged, std::uint8_t code) {
    if (r.temperature.empty()) refuse_injection("cannot inject malformed empty joint result");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Rows the result carries per element; an empty one cannot take a change at [0].
    const auto first = [](std::vector<float>& row) -> float& {
        if (row.empty()) refuse_injection("cannot inject malformed empty joint result");
        return row[0];
    };
    switch (code) {
        case 0: first(r.temperature) = nan; break;
        case 1:
            if (!r.an_sunlit.empty()) r.an_sunlit.pop_back();
            break;
        // Zero lies inside the allowed range, so this fault is visible only through the blend with
        // the sunlit and shaded parts; the next case leaves the range itself.
        case 2: first(r.phi_f) = 0.0f; break;
        case 3: first(r.phi_f) = 2.0f; break;
        case 4: r.turbid_tokens.clear(); break;
        case 5:
            change_tokens(r, staged, [](TurbidStateToken& t) { t.stage = static_cast<std::uint8_t>(TurbidStage::radiation); });
            break;
        case 6: change_tokens(r, staged, [](TurbidStateToken& t) { t.state_revision = 0; }); break;
        case 7: change_tokens(r, staged, [](TurbidStateToken& t) { t.state_revision += 1; }); break;
        case 8:
            require_entry(p.primitive_temperature, "cannot inject malformed empty primitive temperatures");
            p.primitive_temperature[0] = nan;
            break;
        case 9:
            require_entry(p.primitive_emissivity, "cannot inject malformed empty primitive emissivities");
            p.primitive_emissivity[0] = 2.0f;
            break;
        case 10: drop_or_grow(p.primitive_temperature); break;
        case 11:
            require_entry(p.instance_temperature_sunlit, "cannot inject malformed empty instance temperatures");
            p.instance_temperature_sunlit[0] = nan;
            break;
        case 12:
            require_entry(p.instance_sunlit_fraction, "cannot inject malformed empty instance sunlit fractions");
            p.instance_sunlit_fraction[0] = 2.0f;
            break;
        case 13: drop_or_grow(p.instance_temperature_shaded); break;
        case 14: first(r.absorbed_shortwave) += 10.0f; break;
        case 15: first(r.emitted_longwave) += 10.0f; break;
        case 16: first(r.net_radiation_sunlit) += 10.0f; break;
        case 17: {
            const float s = first(r.sunlit_fraction);
            first(r.phi_f_sunlit) = 2.0f;
            // Solves the blend for the shaded part so that phi_f still matches and only the range
            // test can object. With s = 0.5 and phi_f = 0.5 it becomes (0.5 - 1) / 0.5 = -1. The
            // guard avoids dividing by a shaded weight near zero.
            if (1.0f - s > 1e-6f) first(r.phi_f_shaded) = (first(r.phi_f) - 2.0f * s) / (1.0f - s);
            break;
        }
        case 18: {
            const float s = first(r.sunlit_fraction);
            first(r.phi_f_shaded) = 2.0f;
            // The mirror case: the sunlit part compensates for a shaded value of 2, unless the
            // sunlit weight is too small to divide by.
            if (s > 1e-6f) first(r.phi_f_sunlit) = (first(r.phi_f) - 2.0f * (1.0f - s)) / s;
            break;
        }
        case 19: first(r.temperature) += 10.0f; break;
        case 20: first(r.an) += 10.0f; break;
        case 21: first(r.gs) += 10.0f; break;
        case 22:
            // A shift that agrees with itself: net radiation rises by 10 as emission falls by 10,
            // and 4 + 6 of extra heat absorbs it, so the balance moves only by the ground fraction
            // of 10. The blends and the emission computed from temperature still expose it.
            first(r.net_radiation) += 10.0f;
            first(r.sensible_heat) += 4.0f;
            first(r.latent_heat) += 6.0f;
            first(r.emitted_longwave) -= 10.0f;
            break;
        case 23: {
            const std::size_t i = first_of(q, JointRepresentation::turbid);
            // Without a Turbid element k becomes -1, which the test below refuses together with an
            // index past the table.
            const std::int32_t k = i < q.size() ? q.transport_instance_ids[i] : -1;
            if (k < 0 || static_cast<std::size_t>(k) >= p.instance_temperature_sunlit.size())
                refuse_injection("cannot inject malformed empty instance temperatures");
            p.instance_temperature_sunlit[static_cast<std::size_t>(k)] += 10.0f;
            break;
        }
        case 24:
            // The two shifts cancel in net radiation, so they are found only by comparing
            // shortwave with the request and emission with the temperatures.
            first(r.absorbed_shortwave) += 10.0f;
            first(r.emitted_longwave) += 10.0f;
            break;
        case 25: {
            const std::size_t i = first_of(q, JointRepresentation::mesh);
            // The largest value stands for "no primitive found" and fails the bound test below. A
            // mesh element's primitive is preferred, with the first terrain primitive as fallback.
            std::uint64_t k = std::numeric_limits<std::uint64_t>::max();
            if (i < q.size()) {
                k = q.elements[i].local_index;
            } else if (!q.terrain_primitive_indices.empty()) {
                k = q.terrain_primitive_indices[0];
            }
            if (k >= p.primitive_temperature.size()) refuse_injection("cannot inject malformed primitive temperatures");
            p.primitive_temperature[k] += 10.0f;
            break;
        }
        // Flipping the lowest bit is certain to change the fingerprint, whatever its value.
        case 26: change_tokens(r, staged, [](TurbidStateToken& t) { t.scientific_fingerprint ^= 1u; }); break;
        case 27: {
            const std::size_t i = first_of(q, JointRepresentation::turbid);
            if (i >= q.size() || i >= r.formulation.size())
                refuse_injection("cannot inject malformed Turbid formulation identity");
            // Turns 0 into 1, 1 into 0 and 255 into 254, so the entry always differs from the
            // request's formulation identity.
            r.formulation[i] ^= 1u;
            break;
        }
        case 28: r.environment_fingerprint ^= 1u; break;
        default: refuse_injection("unknown joint validation fault");
    }
}

}  // namespace vorn
