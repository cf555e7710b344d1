/*
 * Decides whether a joint thermo-physiology request may be solved, and computes the fingerprint
 * that ties it to its environment. validate_joint_inputs is the full check: the element list and
 * solver controls, then array lengths, scalars, the fingerprint and last the values of each
 * element. That order matters, because the per-element reads index the arrays without bounds
 * checks and rely on the lengths having matched. The first violation ends the check, so the order
 * also decides which message a request with several errors gets. The request itself is not
 * modified.
 */
#include "core/processes/joint_request.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/capabilities/physical_bounds.h"
#include "core/processes/request_checks.h"
#include "core/turbid/content_hash.h"

namespace vorn {

namespace {

using request_checks::fail;

bool finite(float v) { return std::isfinite(v); }

// The per-element arrays run parallel to the element list, so a shorter one would be read past its
// end by the later loops and a longer one has entries that belong to no element.
template <class T>
void require_count(const std::vector<T>& values, std::size_t n, const char* key) {
    if (values.size() != n) throw std::invalid_argument(std::string("joint ") + key + " length mismatch");
}

using Q = JointThermoPhysiologyRequest;

// The negated comparison also refuses NaN, for which "greater than zero" is false.
void require_positive(const Q& r, std::vector<float> Q::*values, std::size_t i, const char* key) {
    if (!((r.*values)[i] > 0.0f)) throw std::invalid_argument(std::string("joint ") + key + " must be positive (K)");
}

// NaN would pass this test, because "less than zero" is false for it. The caller must have refused
// non-finite values first, as validate_joint_inputs does.
void require_non_negative(const Q& r, std::vector<float> Q::*values, std::size_t i, const char* key) {
    if ((r.*values)[i] < 0.0f) throw std::invalid_argument(std::string("joint ") + key + " must be >= 0");
}

// The bounds the energy-balance and physiology stages hold the same
// quantities to: a start at or below 0 K, negative absorbed light, more
// than two radiating faces, no stomata or a quantum yield above one would
// otherwise be solved, and the yield refused only after the solve.
void check_joint_element_bounds(const Q& r, std::size_t i) {
    // The sign tests run before the physical bounds below, so a zero or negative value is reported
    // by its own simple message.
    require_positive(r, &Q::initial_temperature, i, "initial_temperature");
    require_positive(r, &Q::initial_temperature_sunlit, i, "initial_temperature_sunlit");
    require_positive(r, &Q::initial_temperature_shaded, i, "initial_temperature_shaded");
    require_non_negative(r, &Q::absorbed_shortwave, i, "absorbed_shortwave");
    require_non_negative(r, &Q::absorbed_shortwave_sunlit, i, "absorbed_shortwave_sunlit");
    require_non_negative(r, &Q::absorbed_shortwave_shaded, i, "absorbed_shortwave_shaded");
    require_non_negative(r, &Q::apar, i, "apar");
    require_non_negative(r, &Q::apar_sunlit, i, "apar_sunlit");
    require_non_negative(r, &Q::apar_shaded, i, "apar_shaded");
    // Temperatures in K of a leaf or the soil, and light no sun exceeds.
    using namespace physical_bounds;
    const char* message = "joint physical arrays are outside their physical domain";
    // Each array travels with its name, so the refusal can state both the array and the row that
    // broke the bound.
    for (const auto& [values, key] : {std::pair{&Q::initial_temperature, "initial_temperature"},
                                      std::pair{&Q::initial_temperature_sunlit, "initial_temperature_sunlit"},
                                      std::pair{&Q::initial_temperature_shaded, "initial_temperature_shaded"}})
        refuse_fault(surface_temperature_fault((r.*values)[i]), message, indexed(key, i));
    for (const auto& [values, key] : {std::pair{&Q::absorbed_shortwave, "absorbed_shortwave"},
                                      std::pair{&Q::absorbed_shortwave_sunlit, "absorbed_shortwave_sunlit"},
                                      std::pair{&Q::absorbed_shortwave_shaded, "absorbed_shortwave_shaded"}})
        refuse_fault(light_fault((r.*values)[i], "W m-2"), message, indexed(key, i));
    for (const auto& [values, key] : {std::pair{&Q::apar, "apar"}, std::pair{&Q::apar_sunlit, "apar_sunlit"},
                                      std::pair{&Q::apar_shaded, "apar_shaded"}})
        refuse_fault(light_fault((r.*values)[i], "umol m-2 s-1"), message, indexed(key, i));
    // This is the upper end of the range; the caller has already refused zero and negative
    // sidedness.
    if (r.sidedness[i] > 2.0f) fail("joint sidedness must be in (0, 2]");
    if (!(r.stomata_sides[i] > 0.0f)) fail("joint stomata_sides must be positive");
    const JointElement& e = r.elements[i];
    // The remaining checks concern the leaf model. Other elements leave here, so their quantum
    // yield and leaf parameters need to be finite but are not held to these bounds.
    if (!e.farquhar()) return;
    // The index must name an existing row, while the parameter checks that follow read the
    // element's own row i.
    if (e.farquhar_index >= r.size()) fail("joint farquhar_indices must name a row below the element count");
    if (!request_checks::in_unit_interval(r.quantum_yield[i])) fail("joint quantum_yield must be in [0, 1]");
    refuse_named_fault(leaf_parameter_fault(r.vcmax25[i], r.jmax25[i], r.rd25[i], r.ball_berry_slope[i],
                                            r.ball_berry_intercept[i], "[" + std::to_string(i) + "]"),
                       message);
}

}  // namespace

// The order carries meaning: validate_joint_inputs splits the table after its first 21 entries,
// which end with jmax25, to place the length check of the formulation bytes. An array inserted
// before rd25 moves that split, and a change in the number of entries must also reach the loop
// that runs to 25.
const JointFloatArray kJointFloatArrays[25] = {
    {&Q::initial_temperature, "initial_temperature"},
    {&Q::initial_temperature_sunlit, "initial_temperature_sunlit"},
    {&Q::initial_temperature_shaded, "initial_temperature_shaded"},
    {&Q::sunlit_fraction, "sunlit_fraction"},
    {&Q::emissivity, "emissivity"},
    {&Q::sidedness, "sidedness"},
    {&Q::sensible_derivative, "sensible_derivative"},
    {&Q::latent_coefficient, "latent_coefficient"},
    {&Q::ground_heat, "ground_heat"},
    {&Q::ground_heat_fraction, "ground_heat_fraction"},
    {&Q::absorbed_shortwave, "absorbed_shortwave"},
    {&Q::absorbed_shortwave_sunlit, "absorbed_shortwave_sunlit"},
    {&Q::absorbed_shortwave_shaded, "absorbed_shortwave_shaded"},
    {&Q::apar, "apar"},
    {&Q::apar_sunlit, "apar_sunlit"},
    {&Q::apar_shaded, "apar_shaded"},
    {&Q::leaf_width, "leaf_width"},
    {&Q::stomata_sides, "stomata_sides"},
    {&Q::aerodynamic_resistance, "aerodynamic_resistance"},
    {&Q::vcmax25, "vcmax25"},
    {&Q::jmax25, "jmax25"},
    {&Q::rd25, "rd25"},
    {&Q::ball_berry_slope, "ball_berry_slope"},
    {&Q::ball_berry_intercept, "ball_berry_intercept"},
    {&Q::quantum_yield, "quantum_yield"}};

// Needs just the element list and the solver controls, so it can run before the per-element arrays
// are filled. Rules that depend on those arrays are left to validate_joint_inputs.
void validate_joint_elements(const JointThermoPhysiologyRequest& r) {
    if (r.elements.empty()) fail("joint elements must be a non-empty buffer");
    // The limit is the largest signed 32-bit integer, so each element index fits in one.
    if (r.elements.size() > 2147483647u) fail("joint element count exceeds native device indexing");
    if (r.max_iterations <= 0) fail("max_iterations must be positive");
    // Infinity would pass the sign test, so finiteness is asked for separately here and for the
    // other two tolerances.
    if (!finite(r.convergence_tolerance) || !(r.convergence_tolerance > 0.0f))
        fail("convergence_tolerance must be finite and positive");
    if (!finite(r.energy_tolerance) || !(r.energy_tolerance > 0.0f))
        fail("energy_tolerance must be finite and positive");
    if (!finite(r.physiology_tolerance) || !(r.physiology_tolerance > 0.0f))
        fail("physiology_tolerance must be finite and positive");
    // The range is open at 0 and closed at 1, so a damping of exactly 1 is accepted.
    if (!finite(r.damping) || !(r.damping > 0.0f) || r.damping > 1.0f) fail("damping must be in (0, 1]");
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(r.elements.size());
    for (const JointElement& e : r.elements) {
        if (e.stable_id == 0) fail("joint element stable_id must be non-zero");
        // insert reports whether the id was new, so the second element that uses an id is the one
        // refused.
        if (!seen.insert(e.stable_id).second) fail("joint element stable_id must be unique");
        if (!finite(e.area) || !(e.area > 0.0f)) fail("joint element area must be finite and positive");
        // The model row and the farquhar flag have to agree in both directions: a farquhar element
        // names a row, any other holds the sentinel. Whether the row lies within the request is
        // tested later, in check_joint_element_bounds.
        if (e.farquhar() && e.farquhar_index == kJointNoModelRow) fail("farquhar element requires a model row");
        if (!e.farquhar() && e.farquhar_index != kJointNoModelRow)
            fail("non-farquhar element cannot reference a model row");
        // A prescribed temperature is given, not solved for, so it excludes the dynamic flag; the
        // next test refuses the reverse case.
        if (e.mode_code == kJointModePrescribed && e.dynamic == 1) fail("prescribed temperature element cannot be dynamic");
        if (e.mode_code != kJointModePrescribed && e.dynamic == 0) fail("non-prescribed element must be dynamic");
    }
}

void validate_joint_inputs(const JointThermoPhysiologyRequest& r) {
    validate_joint_elements(r);
    // From here on each array must have exactly n entries. Once these checks have passed, the
    // loops below can index them by element.
    const std::size_t n = r.size();
    require_count(r.domain_ids, n, "domain_ids");
    require_count(r.owner_ids, n, "owner_ids");
    require_count(r.transport_medium_ids, n, "transport_medium_ids");
    require_count(r.transport_instance_ids, n, "transport_instance_ids");
    // The formulation bytes are checked after jmax25, before rd25.
    for (std::size_t k = 0; k < 21; ++k) require_count(r.*kJointFloatArrays[k].values, n, kJointFloatArrays[k].key);
    require_count(r.formulation, n, "formulation");
    for (std::size_t k = 21; k < 25; ++k) require_count(r.*kJointFloatArrays[k].values, n, kJointFloatArrays[k].key);

    if (r.rays_per_element < 1 || r.max_depth < 1) fail("joint transport controls must be positive");
    // Finiteness comes before the ranges, because NaN makes tests such as "humidity below 0 or
    // above 1" false and would slip through. Oxygen is not in this list and gets its own test
    // further down.
    for (float v : {r.air_temperature, r.co2, r.relative_humidity, r.vapor_pressure, r.pressure, r.wind_speed,
                    r.sky_lw_radiance}) {
        if (!finite(v)) fail("joint microclimate and transport scalars must be finite");
    }
    // An air temperature of 0 K would let every leaf settle at the solver's
    // lower clamp and report that as converged; a negative sky radiance is
    // no radiance at all.
    if (!(r.co2 > 0.0f) || r.relative_humidity < 0.0f || r.relative_humidity > 1.0f || !(r.pressure > 0.0f) ||
        r.wind_speed < 0.0f || !(r.air_temperature > 0.0f) || r.sky_lw_radiance < 0.0f)
        fail("joint microclimate scalars are outside their domain");
    // This bound, like the next, follows the general sign tests and names the scalar at fault,
    // which the message above does not.
    physical_bounds::refuse_fault(physical_bounds::surface_temperature_fault(r.air_temperature),
                                  "joint microclimate scalars are outside their domain", "air_temperature");
    physical_bounds::refuse_fault(physical_bounds::light_fault(r.sky_lw_radiance, "W m-2 sr-1"),
                                  "joint microclimate scalars are outside their domain", "sky_lw_radiance");
    if (!finite(r.oxygen) || !(r.oxygen > 0.0f) || !(r.vapor_pressure > 0.0f))
        fail("joint oxygen and vapor pressure must be finite and positive");
    // The fingerprint is recomputed from the request, so changing a hashed input after it was
    // taken is refused here. Zero is refused on its own, which catches a field left unset.
    if (r.environment_fingerprint == 0 || r.environment_fingerprint != joint_environment_fingerprint(r))
        fail("joint scientific environment fingerprint mismatch");

    for (std::size_t i = 0; i < n; ++i) {
        // All 25 arrays are tested for this row before any range, since the comparisons below rely
        // on finite values.
        for (const JointFloatArray& a : kJointFloatArrays) {
            if (!finite((r.*a.values)[i])) fail("joint physical arrays must be finite");
        }
        const float e = r.emissivity[i], f = r.sunlit_fraction[i], g = r.ground_heat_fraction[i];
        // The ends of the ranges differ: emissivity 1, sunlit fraction 0 and aerodynamic
        // resistance 0 are accepted, while emissivity 0, sidedness 0 and leaf width 0 are refused.
        if (!(e > 0.0f) || e > 1.0f || f < 0.0f || f > 1.0f || !(r.sidedness[i] > 0.0f) || !(r.leaf_width[i] > 0.0f) ||
            r.aerodynamic_resistance[i] < 0.0f || g < 0.0f || g > 1.0f)
            fail("joint physical coefficients are outside their domain");
        check_joint_element_bounds(r, i);
        const std::uint8_t formulation = r.formulation[i];
        // Tested before non-farquhar elements are skipped, so those must carry 0 or 1 as well.
        if (formulation > 1) fail("joint formulation capacity input is outside its domain");
        if (!r.elements[i].farquhar()) continue;
        if (!(r.vcmax25[i] > 0.0f)) fail("joint formulation capacity input is outside its domain");
        // Formulation 0 requires jmax25 to be exactly 0 and both Ball-Berry values to be positive;
        // formulation 1 requires a positive jmax25. A row with jmax25 of 100 is therefore refused
        // under formulation 0, and one with 0 under formulation 1.
        if (formulation == 0) {
            if (r.jmax25[i] != 0.0f) fail("joint formulation capacity input is outside its domain");
            if (!(r.ball_berry_slope[i] > 0.0f) || !(r.ball_berry_intercept[i] > 0.0f))
                fail("joint Scope input is outside its domain");
        } else if (!(r.jmax25[i] > 0.0f)) {
            fail("joint formulation capacity input is outside its domain");
        }
    }
}

// Elements without the farquhar model keep the sentinel whatever their formulation byte says, so a
// byte that plays no part in the solve cannot change the fingerprint.
std::vector<std::uint8_t> joint_formulation_identity(const JointThermoPhysiologyRequest& r) {
    std::vector<std::uint8_t> identity(r.size(), kJointNoFormulation);
    for (std::size_t i = 0; i < r.size(); ++i) {
        // The size test allows a call before the lengths have been validated; farquhar rows beyond
        // the formulation array keep the sentinel.
        if (r.elements[i].farquhar() && i < r.formulation.size()) identity[i] = r.formulation[i];
    }
    return identity;
}

std::uint64_t joint_environment_fingerprint(const JointThermoPhysiologyRequest& r) {
    TurbidContentHash h(kFnvOffsetBasis);
    // The schema number is hashed first, so requests fingerprinted under different schemas do not
    // start from the same hash state.
    h.add_u32(kJointFingerprintSchema);
    // The order of these seven scalars is part of the result, so reordering them changes existing
    // fingerprints. Sky radiance, damping and the tolerances are not hashed and can change without
    // a new fingerprint.
    for (float v : {r.air_temperature, r.relative_humidity, r.wind_speed, r.pressure, r.co2, r.oxygen,
                    r.vapor_pressure})
        h.add_f32(v);
    // The element count precedes the per-element bytes, so the length of the list is itself part
    // of the hash.
    h.add_u64(r.size());
    const std::vector<std::uint8_t> identity = joint_formulation_identity(r);
    for (std::size_t i = 0; i < r.size(); ++i) {
        // Each element adds two bytes, its identity and its model flag: a farquhar element with
        // formulation 1 adds 1 and 1, any other element adds the sentinel and 0. Areas, ids and
        // temperatures of elements stay out.
        h.add_byte(identity[i]);
        h.add_byte(r.elements[i].farquhar() ? 1 : 0);
    }
    return fingerprint_value(h.value());
}

}  // namespace vorn
