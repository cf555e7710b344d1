/*
 * Turns the outcome of a joint thermo-physiology solve into the tables other stages read: thermal
 * sources per scene primitive and instance, and sunlit and shaded values per sample of a Turbid
 * domain. Request and result are parallel arrays, so one index names the same element in both. The
 * starting state comes from joint_radiation_state, device results enter through
 * read_joint_value_rows, and the staging functions then spread the element values over the scene's
 * tables. Primitive, instance and owner indices taken from the request are range-checked before
 * they select a slot to write.
 */
#include "core/processes/joint_publication.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/processes/joint_element.h"

namespace vorn {

namespace {

constexpr float kUncoveredPrimitiveEmissivity = 0.96f;
constexpr float kUncoveredInstanceEmissivity = 0.98f;
// Marks an owner slot, or the terrain search, as still unfilled. An element index stays below the
// element count and so cannot equal this value.
constexpr std::size_t kNoElement = std::numeric_limits<std::size_t>::max();

// Bad request contents raise std::invalid_argument here, while the domain checks of
// joint_single_turbid_domain raise std::runtime_error.
[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

}  // namespace

std::uint64_t next_joint_state_id(std::atomic<std::uint64_t>& counter) {
    std::uint64_t id = counter.load();
    // A compare-exchange loop instead of a plain fetch-and-add, because the two reserved values
    // must be tested before the counter moves. A failed exchange reloads id, so the test runs
    // again on the new value. If two threads both read 7, one takes 7 and the other retries with
    // 8.
    do {
        if (id == 0 || id == ~std::uint64_t{0}) throw std::overflow_error("joint state identifier space exhausted");
    } while (!counter.compare_exchange_weak(id, id + 1));
    // After a successful exchange id still holds the value before the increment, which now belongs
    // to this caller alone.
    return id;
}

bool joint_element_is(const JointElement& e, JointRepresentation kind) {
    return e.representation_code == static_cast<std::uint8_t>(kind);
}

double blend_fourth_power_temperatures(float f, float t_sunlit, float t_shaded) {
    return joint_blend_fourth_power(f, t_sunlit, t_shaded);
}

std::vector<std::uint64_t> joint_turbid_domains(const JointThermoPhysiologyRequest& q) {
    std::vector<std::uint64_t> order;
    std::unordered_set<std::uint64_t> seen;
    for (std::size_t j = 0; j < q.size(); ++j) {
        // The kind is tested first, so ids on other elements stay out of the set; otherwise a
        // domain first met on a mesh element would hide the same id on a Turbid one. Turbid
        // domains 5, 3, 5 give the list 5, 3.
        if (joint_element_is(q.elements[j], JointRepresentation::turbid) && seen.insert(q.domain_ids[j]).second)
            order.push_back(q.domain_ids[j]);
    }
    return order;
}

std::uint64_t joint_single_turbid_domain(const JointThermoPhysiologyRequest& q, const char* word) {
    // 0 also stands for "none met yet". That is unambiguous because a Turbid element with domain 0
    // is refused before the comparison below.
    std::uint64_t domain = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (!joint_element_is(q.elements[i], JointRepresentation::turbid)) continue;
        if (q.domain_ids[i] == 0)
            throw std::runtime_error(std::string(word) +
                                     " joint_thermo_physiology requires a resident Turbid domain. No fallback was "
                                     "performed.");
        if (domain != 0 && q.domain_ids[i] != domain)
            throw std::runtime_error(std::string(word) +
                                     " joint_thermo_physiology currently requires one resident Turbid domain. No "
                                     "fallback was performed.");
        domain = q.domain_ids[i];
    }
    return domain;
}

// Inverts the request's element-to-owner relation for one domain. On return each entry is a valid
// element index, so callers can use it without testing for the sentinel.
std::vector<std::size_t> joint_turbid_owner_elements(const JointThermoPhysiologyRequest& q, std::uint64_t domain_id,
                                                     std::size_t owners) {
    std::vector<std::size_t> map(owners, kNoElement);
    for (std::size_t j = 0; j < q.size(); ++j) {
        const JointElement& e = q.elements[j];
        if (!joint_element_is(e, JointRepresentation::turbid) || q.domain_ids[j] != domain_id) continue;
        // The bounds test has to come first, since it guards the read of map on its right.
        if (e.local_index >= owners || map[e.local_index] != kNoElement)
            refuse("joint Turbid owner index is invalid or duplicated");
        map[e.local_index] = j;
    }
    // Duplicates were refused above, so a sentinel left here is an owner without an element. With
    // 3 owners and local indices 0 and 2, slot 1 is still empty and the request is refused.
    for (std::size_t j : map) {
        if (j == kNoElement) refuse("joint request does not cover every resident Turbid owner");
    }
    return map;
}

// The id is signed, so both ends are tested. The result can then index any vector that holds one
// entry per instance.
std::size_t joint_transport_instance(const JointThermoPhysiologyRequest& q, std::size_t i, std::size_t instances) {
    const std::int32_t k = q.transport_instance_ids[i];
    if (k < 0 || static_cast<std::size_t>(k) >= instances) refuse("joint Turbid transport instance is outside the scene");
    return static_cast<std::size_t>(k);
}

const TurbidState* joint_radiation_state(const TurbidStateRegistry& states, const TurbidDomainRegistry& domains,
                                         std::uint64_t domain_id) {
    const auto index = states.domain_index.find(domain_id);
    if (index == states.domain_index.end()) return nullptr;
    const auto found = states.states.find(index->second);
    // An index entry without a matching state means the two tables disagree. That is raised as
    // stale instead of being returned as null, which callers read as a domain without a state.
    if (found == states.states.end()) raise_stale_turbid_state();
    const TurbidState& state = find_turbid_state(states, found->second.token, domains);
    if (state.token.stage != static_cast<std::uint8_t>(TurbidStage::radiation))
        refuse("joint Turbid state requires resident radiation");
    return &state;
}

// All tables start at the uncovered defaults and elements then overwrite their own slots, so the
// sources are complete whichever elements the request holds. The publication is filled last: a
// refused index leaves it untouched, but the longwave sources may already be partly rewritten.
void stage_joint_thermal_publication(const JointThermoPhysiologyRequest& q, const JointThermoPhysiologyResult& r,
                                     std::uint64_t p, std::size_t instances, JointLongwaveSources& x,
                                     JointThermalPublication& out) {
    const float ta = q.air_temperature;
    x.primitive_temperature.assign(p, ta);
    x.primitive_emissivity.assign(p, kUncoveredPrimitiveEmissivity);
    // The first terrain element stands for all primitives in terrain_primitive_indices; without
    // one that list is not read.
    std::size_t terrain = kNoElement;
    for (std::size_t i = 0; i < q.size() && terrain == kNoElement; ++i) {
        if (joint_element_is(q.elements[i], JointRepresentation::terrain)) terrain = i;
    }
    // A primitive carries a single temperature, so the sunlit and shaded faces are reduced to one
    // here. Instances keep the two faces apart in the publication.
    const auto publish_surface = [&](std::uint64_t k, std::size_t i) {
        x.primitive_temperature[k] =
            joint_effective_temperature(r.sunlit_fraction[i], r.temperature_sunlit[i], r.temperature_shaded[i]);
        x.primitive_emissivity[k] = q.emissivity[i];
    };
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (!joint_element_is(q.elements[i], JointRepresentation::mesh)) continue;
        const std::uint64_t k = q.elements[i].local_index;
        if (k >= p) refuse("joint Mesh primitive index is outside the scene");
        publish_surface(k, i);
    }
    // Terrain is written after the mesh elements, so a primitive claimed by both ends up with the
    // terrain values.
    if (terrain != kNoElement) {
        for (std::uint32_t k : q.terrain_primitive_indices) {
            if (k >= p) refuse("joint terrain primitive index is outside the scene");
            publish_surface(k, terrain);
        }
    }
    x.instance_temperature.assign(instances, ta);
    x.instance_emissivity.assign(instances, kUncoveredInstanceEmissivity);
    // With both faces at air temperature, an uncovered instance blends to air temperature whatever
    // its fraction is; 1 is just a valid weight.
    std::vector<float> sunlit(instances, ta), shaded(instances, ta), fraction(instances, 1.0f);
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (!joint_element_is(q.elements[i], JointRepresentation::turbid)) continue;
        // If several Turbid elements name the same instance, the last one in element order
        // supplies all of its values; nothing is averaged.
        const std::size_t k = joint_transport_instance(q, i, instances);
        x.instance_temperature[k] = r.temperature[i];
        sunlit[k] = r.temperature_sunlit[i];
        shaded[k] = r.temperature_shaded[i];
        fraction[k] = r.sunlit_fraction[i];
        x.instance_emissivity[k] = q.emissivity[i];
    }
    // These are copies because the longwave re-trace still needs the sources. The three face
    // vectors are local and can be moved.
    out.primitive_temperature = x.primitive_temperature;
    out.primitive_emissivity = x.primitive_emissivity;
    out.instance_temperature_sunlit = std::move(sunlit);
    out.instance_temperature_shaded = std::move(shaded);
    out.instance_sunlit_fraction = std::move(fraction);
    out.instance_emissivity = x.instance_emissivity;
}

void read_joint_value_rows(const JointThermoPhysiologyRequest& q, const std::vector<float>& rows,
                           JointThermoPhysiologyResult& r) {
    // The position in this table is the row number in the device buffer. Swapping two entries
    // would put values into the wrong fields, and the size check below would not notice.
    std::vector<float>* const fields[] = {
        &r.temperature,          &r.an,                   &r.gs,
        &r.absorbed_longwave,    &r.net_radiation,        &r.sensible_heat,
        &r.latent_heat,          &r.sunlit_fraction,      &r.temperature_sunlit,
        &r.temperature_shaded,   &r.an_sunlit,            &r.an_shaded,
        &r.gs_sunlit,            &r.gs_shaded,            &r.net_radiation_sunlit,
        &r.net_radiation_shaded, &r.sensible_heat_sunlit, &r.sensible_heat_shaded,
        &r.latent_heat_sunlit,   &r.latent_heat_shaded,   &r.phi_f,
        &r.phi_f_sunlit,         &r.phi_f_shaded,         &r.absorbed_shortwave,
        &r.emitted_longwave};
    // The 25 float fields above plus one last row for the formulation codes make 26 rows, so 4
    // elements need 104 floats.
    constexpr std::size_t kRows = sizeof fields / sizeof fields[0] + 1;
    const std::size_t n = q.size();
    if (rows.size() != kRows * n) throw std::invalid_argument("joint value rows do not hold every element");
    // Stops before the last row, which is converted separately. For 4 elements, row 7
    // (sunlit_fraction) is taken from floats 28 to 31.
    for (std::size_t k = 0; k + 1 < kRows; ++k)
        fields[k]->assign(rows.begin() + static_cast<std::ptrdiff_t>(k * n),
                          rows.begin() + static_cast<std::ptrdiff_t>((k + 1) * n));
    r.formulation.resize(n);
    // A float holds each 8-bit code exactly, so the cast recovers it without rounding.
    for (std::size_t i = 0; i < n; ++i) r.formulation[i] = static_cast<std::uint8_t>(rows[(kRows - 1) * n + i]);
    r.ground_heat = q.ground_heat;
    r.environment_fingerprint = q.environment_fingerprint;
}

TurbidStateValues joint_static_physiology_values(const JointThermoPhysiologyRequest& q,
                                                 const JointThermoPhysiologyResult& r, const TurbidDomain& domain,
                                                 const TurbidState& radiation) {
    const TurbidSamplePool& pool = domain.sample_pool;
    // Gives one element per component of the domain, or throws before any state value is built.
    const std::vector<std::size_t> owners =
        joint_turbid_owner_elements(q, domain.domain_id, domain.descriptor.components.size());
    const std::size_t n = pool.samples.size();
    TurbidStateValues v;
    v.p_sun.assign(n, 0.0f);
    // Both blocks start as copies of the radiation state, so the fields not overwritten below
    // carry over unchanged.
    v.sunlit = radiation.sunlit;
    v.shaded = radiation.shaded;
    v.spectrum = radiation.spectrum;
    v.stage = static_cast<std::uint8_t>(TurbidStage::static_physiology);
    v.workflow_revision = kJointStateWorkflowRevision;
    v.scientific_fingerprint = q.environment_fingerprint;
    const auto field = [](TurbidStateBlock& block, TurbidStateField code) -> std::vector<float>& {
        return block.fields[static_cast<std::size_t>(code)];
    };
    for (std::size_t o = 0; o < owners.size(); ++o) {
        const std::size_t j = owners[o];
        v.owner_formulations.push_back(r.formulation[j]);
        // The samples of owner o lie in [owner_offsets[o], owner_offsets[o + 1]). With offsets 0,
        // 3, 5, owner 1 fills samples 3 and 4. An owner without samples still adds its formulation
        // above, which keeps that list in owner order.
        for (std::uint64_t s = pool.owner_offsets[o]; s < pool.owner_offsets[o + 1]; ++s) {
            v.p_sun[s] = r.sunlit_fraction[j];
            // The checked at() throws if a field copied from the radiation state is shorter than
            // the sample pool; p_sun was sized from the pool itself.
            field(v.sunlit, TurbidStateField::temperature).at(s) = r.temperature_sunlit[j];
            field(v.sunlit, TurbidStateField::an).at(s) = r.an_sunlit[j];
            field(v.sunlit, TurbidStateField::gs).at(s) = r.gs_sunlit[j];
            field(v.sunlit, TurbidStateField::phi_f).at(s) = r.phi_f_sunlit[j];
            field(v.shaded, TurbidStateField::temperature).at(s) = r.temperature_shaded[j];
            field(v.shaded, TurbidStateField::an).at(s) = r.an_shaded[j];
            field(v.shaded, TurbidStateField::gs).at(s) = r.gs_shaded[j];
            field(v.shaded, TurbidStateField::phi_f).at(s) = r.phi_f_shaded[j];
        }
    }
    // The flags are set without consulting the result, so the caller must stage a solve here after
    // it has converged.
    v.sunlit.converged.assign(n, 1);
    v.shaded.converged.assign(n, 1);
    return v;
}

// Moves the vectors out, so the caller must not read the publication's contents afterwards.
ThermalStatePublication joint_thermal_state_publication(JointThermalPublication&& publication) {
    ThermalStatePublication thermal;
    thermal.primitive_temperature = std::move(publication.primitive_temperature);
    thermal.primitive_emissivity = std::move(publication.primitive_emissivity);
    thermal.instance_temperature_sunlit = std::move(publication.instance_temperature_sunlit);
    thermal.instance_temperature_shaded = std::move(publication.instance_temperature_shaded);
    thermal.instance_sunlit_fraction = std::move(publication.instance_sunlit_fraction);
    thermal.instance_emissivity = std::move(publication.instance_emissivity);
    return thermal;
}

}  // namespace vorn
