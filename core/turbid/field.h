// Turbid fields: one domain's state condensed into an octree per owner, whose
// cells hold 32 leaf-orientation bins of weighted sums of three state
// quantities, and optionally a thermal or fluorescence spectrum per cell and
// bin. The record, its token, the channel choice, the registry a scene keeps
// its fields in, the token lookups and the pruning of fields whose state or
// domain changed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/turbid/field_cell.h"
#include "core/turbid/state.h"

namespace vorn {

struct TurbidFieldToken {
    std::uint64_t field_id = 0;
    std::uint64_t domain_id = 0;
    TurbidStateToken state_token;
    std::uint64_t field_revision = 0;
};

// The state quantities (TurbidStateField codes) whose means the bins hold.
struct TurbidFieldChannels {
    std::uint8_t source = static_cast<std::uint8_t>(TurbidStateField::emitted_longwave);
    std::uint8_t direct = static_cast<std::uint8_t>(TurbidStateField::absorbed_sw_direct);
    std::uint8_t diffuse = static_cast<std::uint8_t>(TurbidStateField::apar);
};
inline bool operator==(const TurbidFieldChannels& a, const TurbidFieldChannels& b) {
    return a.source == b.source && a.direct == b.direct && a.diffuse == b.diffuse;
}

enum class TurbidFieldSourceKind : std::uint8_t { none = 0, thermal = 1, sif = 2 };

// One domain owner, in the sample pool's owner order.
using TurbidFieldOwner = TurbidSampleOwner;

// What a device backend's commit counts when it assembles a field itself;
// zero after a host build.
struct TurbidFieldDeviceCounts {
    std::uint64_t host_plan_cell_count = 0, key_generation_count = 0, sort_count = 0, split_count = 0,
                  classify_invocation_count = 0, scan_invocation_count = 0, fill_invocation_count = 0;
};

struct TurbidField {
    TurbidFieldToken token;
    TurbidFieldChannels channels;
    std::uint64_t memory_budget = 0;  // bytes
    std::vector<TurbidFieldOwner> owners;
    std::vector<TurbidFieldOwnerBounds> owner_bounds;  // one per owner
    // owners + 1 entries: the cells of owner k are [offset[k], offset[k + 1]),
    // the first of them its root.
    std::vector<std::uint64_t> owner_cell_offsets;
    // Each owner's cells contiguous, depth first: a parent before its
    // children, children in octant order.
    std::vector<TurbidFieldCell> cells;
    double integrated_source = 0;  // sum of the roots' source sums
    std::uint64_t resident_bytes = 0;
    std::uint64_t minimum_resident_bytes = 0;
    std::uint32_t max_leaf_samples = 0;
    // (leaf, bin) pairs empty in the leaf but populated in an ancestor; the
    // first one's leaf centre and bin direction.
    std::uint32_t ancestor_fallback_count = 0;
    float fallback_probe_position[3] = {0, 0, 0};
    float fallback_probe_normal[3] = {0, 0, 1};
    std::uint8_t device_topology_pending = 0;
    TurbidFieldDeviceCounts device_counts;
    std::string topology_source = "native.host";

    // Spectral source: per cell, bin and band, index (cell * 32 + bin) * bands + band.
    std::uint8_t source_kind = 0;     // TurbidFieldSourceKind
    std::vector<float> wavelengths;   // nm: the thermal or the SIF emission wavelengths
    std::vector<float> emissivity;    // one value, or one per wavelength
    std::vector<float> excitation_wavelengths;
    std::vector<float> sif_first_matrix;   // [emission][excitation]
    std::vector<float> sif_second_matrix;  // [emission][excitation]
    float static_yield_override = -1;      // -1: the state's phi_f
    std::vector<float> spectral_source_front;
    std::vector<float> spectral_source_back;
    bool device_spectral_source_required = false;  // the state's values are on a device

    TurbidField() { token.state_token.workflow_revision = 1; }
};

// A scene's fields: at most one per domain. Builds change a copy; the
// scene's own registry changes only through commits.
struct TurbidFieldRegistry {
    std::unordered_map<std::uint64_t, TurbidField> fields;          // by field id
    std::unordered_map<std::uint64_t, std::uint64_t> domain_index;  // domain id -> field id
};

// The orientation bin of a normal; a zero normal throws std::invalid_argument.
int turbid_orientation_bin(const float normal[3]);

// The one answer for a field token that names no resident field.
[[noreturn]] void raise_stale_turbid_field();

// Equal state id and the eight revisions (not domain id, stage, workflow
// revision or fingerprint).
bool same_turbid_state_revision(const TurbidStateToken& a, const TurbidStateToken& b);

// The resident field a token names, with its source state still resident
// and owned by the token's domain; anything else is the stale-field error.
const TurbidField& find_turbid_field(const TurbidFieldRegistry& fields, const TurbidFieldToken& token,
                                     const TurbidDomainRegistry& domains, const TurbidStateRegistry& states);
TurbidField& find_turbid_field_by_id(TurbidFieldRegistry& fields, std::uint64_t field_id);
const TurbidField& find_turbid_field_by_id(const TurbidFieldRegistry& fields, std::uint64_t field_id);

// Every field id of the registry, ascending.
std::vector<std::uint64_t> collect_turbid_field_ids(const TurbidFieldRegistry& fields);

// Removes every field whose domain is gone or whose state is gone, has
// another token, or no longer matches its domain.
void prune_stale_turbid_fields(TurbidFieldRegistry& fields, const TurbidDomainRegistry& domains,
                               const TurbidStateRegistry& states);

// Raises a field revision; all-ones throws std::overflow_error.
std::uint64_t next_turbid_field_revision(std::uint64_t revision);

}  // namespace vorn
