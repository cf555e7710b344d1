/*
 * Finds, compares, lists and prunes field records. A token lookup goes from the field id to the
 * record, compares the revisions, then has the state registry resolve the source state, so a
 * record that is still stored can be refused. Pruning applies a stricter test, in which the whole
 * state token must match and the state must still fit its domain, and it keeps the field map and
 * the domain index in step.
 */
#include "core/turbid/field.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/physics/turbid_field_octree.h"

namespace vorn {

int turbid_orientation_bin(const float normal[3]) {
    const int bin = physics::turbid_orientation_bin(normal[0], normal[1], normal[2]);
    if (bin < 0) throw std::invalid_argument("Turbid field lookup normal is zero");
    return bin;
}

void raise_stale_turbid_field() {
    throw std::invalid_argument("Stale TurbidField token belongs to another scene/domain/state. No fallback was performed.");
}

bool same_turbid_state_revision(const TurbidStateToken& a, const TurbidStateToken& b) {
    return a.state_id == b.state_id && a.domain_revision == b.domain_revision &&
           a.geometry_revision == b.geometry_revision && a.transport_revision == b.transport_revision &&
           a.property_revision == b.property_revision && a.illumination_revision == b.illumination_revision &&
           a.microclimate_revision == b.microclimate_revision && a.sampling_revision == b.sampling_revision &&
           a.state_revision == b.state_revision;
}

const TurbidField& find_turbid_field(const TurbidFieldRegistry& fields, const TurbidFieldToken& token,
                                     const TurbidDomainRegistry& domains, const TurbidStateRegistry& states) {
    // A default token holds zeros here and is refused before the map is searched.
    if (token.field_id == 0 || token.domain_id == 0 || token.field_revision == 0) raise_stale_turbid_field();
    const auto found = fields.fields.find(token.field_id);
    if (found == fields.fields.end()) raise_stale_turbid_field();
    const TurbidField& field = found->second;
    // A rebuild keeps the field id and raises the revision, so after a rebuild from 1 to 2 an old
    // token still finds a record and is refused on its revision.
    if (field.token.field_id != token.field_id || field.token.domain_id != token.domain_id ||
        field.token.field_revision != token.field_revision ||
        !same_turbid_state_revision(field.token.state_token, token.state_token)) {
        raise_stale_turbid_field();
    }
    const TurbidState& state = find_turbid_state(states, token.state_token, domains);
    if (state.domain_id != token.domain_id) raise_stale_turbid_field();
    return field;
}

const TurbidField& find_turbid_field_by_id(const TurbidFieldRegistry& fields, std::uint64_t field_id) {
    const auto found = fields.fields.find(field_id);
    if (found == fields.fields.end()) raise_stale_turbid_field();
    return found->second;
}

TurbidField& find_turbid_field_by_id(TurbidFieldRegistry& fields, std::uint64_t field_id) {
    // The const removed here is the one added by the inner cast; the registry itself came in as
    // non-const.
    return const_cast<TurbidField&>(find_turbid_field_by_id(static_cast<const TurbidFieldRegistry&>(fields), field_id));
}

std::vector<std::uint64_t> collect_turbid_field_ids(const TurbidFieldRegistry& fields) {
    std::vector<std::uint64_t> ids;
    ids.reserve(fields.fields.size());
    for (const auto& entry : fields.fields) ids.push_back(entry.first);
    // An unordered map has no fixed order, so sorting makes the result repeatable.
    std::sort(ids.begin(), ids.end());
    return ids;
}

namespace {

bool field_still_current(const TurbidField& field, const TurbidDomainRegistry& domains,
                         const TurbidStateRegistry& states) {
    if (domains.domain_index.count(field.token.domain_id) == 0) return false;
    const auto state = states.states.find(field.token.state_token.state_id);
    if (state == states.states.end()) return false;
    const auto owner = domains.domain_index.find(state->second.domain_id);
    if (owner == domains.domain_index.end()) return false;
    // Compares the whole token, unlike the lookup above, which ignores stage, workflow revision
    // and fingerprint.
    if (field.token.state_token != state->second.token) return false;
    return turbid_state_matches_domain(state->second, domains.domains.at(owner->second));
}

}  // namespace

void prune_stale_turbid_fields(TurbidFieldRegistry& fields, const TurbidDomainRegistry& domains,
                               const TurbidStateRegistry& states) {
    for (auto it = fields.fields.begin(); it != fields.fields.end();) {
        if (field_still_current(it->second, domains, states)) {
            ++it;
            continue;
        }
        // The index entry goes first, while the record can still be read, and goes only if it
        // names this field.
        const auto index = fields.domain_index.find(it->second.token.domain_id);
        if (index != fields.domain_index.end() && index->second == it->first) fields.domain_index.erase(index);
        it = fields.fields.erase(it);
    }
}

// Wrapping round would give revision 0, which the token lookup refuses.
std::uint64_t next_turbid_field_revision(std::uint64_t revision) {
    if (revision == std::numeric_limits<std::uint64_t>::max())
        throw std::overflow_error("Turbid field revision overflow");
    return revision + 1;
}

}  // namespace vorn
