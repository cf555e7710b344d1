/*
 * Builds, hashes and checks the descriptors that say what a state field holds, and keeps them in a
 * registry beside the host values. A descriptor is filled first and hashed last; validation
 * recomputes the hash, so a field changed afterwards without a new hash is refused. Registration
 * validates first, reserves memory next and appends last, which leaves the registry's contents
 * unchanged when a step fails. Resources and descriptors grow in step, so one index serves both. A
 * Turbid publication stages two descriptors per published field, one for each leaf side, and adds
 * catalog entries pointing at them.
 */
#include "core/processes/state_field.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vorn {

namespace {

// Start value of the content hash, the standard 64-bit FNV offset basis. Changing it changes the
// hash of every descriptor.
constexpr std::uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
// Inclusive limit for a field's elements, the host value table and the resource count, because
// offsets and indices are stored as 32-bit signed integers.
constexpr std::int64_t kMaxIndexable = std::numeric_limits<std::int32_t>::max();

// Widening rules of the combine step.
std::uint64_t widen(std::uint8_t v) { return v; }
std::uint64_t widen(std::uint32_t v) { return v; }
std::uint64_t widen(std::uint64_t v) { return v; }
// Sign-extends: -1 becomes 0xFFFFFFFFFFFFFFFF, whereas the unsigned overload turns the same 32
// bits into 0x00000000FFFFFFFF.
std::uint64_t widen(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }
// Hashes the bit pattern, not the numeric value: 0.0 and -0.0 compare equal but give different
// words.
std::uint64_t widen(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return bits;
}

// The argument's exact type picks the widening overload, so changing the signedness of a
// descriptor field can change its hash for negative values.
template <class T>
void mix(std::uint64_t& h, T v) {
    h = state_field_combine(h, widen(v));
}

// Zero is kept to mean "no hash", so a computed zero is replaced by 1.
std::uint64_t non_zero(std::uint64_t h) { return h == 0 ? 1 : h; }

void fail(const char* message) { throw std::invalid_argument(message); }

// Writes count x bands to n and throws std::overflow_error when it cannot be indexed with 32 bits:
// 50000 x 50000 = 2500000000 exceeds 2147483647 and is refused.
void check_dimensions(const StateFieldDescriptor& d, std::int64_t& n) {
    const std::int64_t count = d.count, bands = d.bands;  // both positive after validation
    if (bands != 0 && count > std::numeric_limits<std::int64_t>::max() / bands) {
        throw std::overflow_error("StateField dimensions overflow");
    }
    n = count * bands;
    if (n > kMaxIndexable) throw std::overflow_error("StateField is not device-indexable");
}

// A row's position is its field code. Lookup, the publication loop and the ranges in
// turbid_stage_publishes_field all rely on that, so rows cannot be reordered on their own.
constexpr TurbidStateFieldCatalogRow kCatalog[kTurbidStateFieldCount] = {
    {0x1CA7B8F52EABC4EBull, 3, 5, 1}, {0x1080B8388819B9B3ull, 3, 5, 1}, {0x388572584FB4F871ull, 3, 5, 1},
    {0x8DBBE194EFFE3527ull, 6, 5, 1}, {0x771698004ACB3E0Full, 3, 5, 2}, {0xBFE298F315A9B9A7ull, 3, 5, 2},
    {0x4FA5CD54522EDF2Full, 2, 1, 2}, {0xE567D8B9F57DA345ull, 7, 5, 3}, {0xDD114A0E767414ACull, 8, 5, 3},
    {0xBCA74C7FD98795F6ull, 9, 1, 3}, {0xEC4FDAC9E4D627EFull, 1, 2, 3}, {0x5FC09BC58CD1DE03ull, 3, 5, 2},
    {0xA48D990654A8A8F2ull, 3, 5, 2}, {0xCF8D15B548014015ull, 3, 5, 2}, {0x45D77BC82FB84D72ull, 6, 5, 1},
};

}  // namespace

// An out-of-range kind gives 0, the value that validation refuses for an active dependency.
std::uint64_t state_field_dependency_revision(const StateFieldDependencies& dependencies, std::uint8_t kind) {
    return kind < kStateFieldDependencyCount ? dependencies.revisions[kind] : 0;
}

// Used both to fill a descriptor and to check it, so a changed code makes descriptors built with
// the old one fail validation. Kinds without a case share code 0.
std::uint8_t quantity_unit_code(std::uint8_t kind) {
    switch (kind) {
        case 5: return 2;
        case 6: return 1;
        case 7: return 1;
        case 8: return 5;
        case 9: return 3;
        default: return 0;
    }
}

// Must change together with the descriptors that carry these codes, as for the unit codes;
// validation compares for equality, so 0 is a legal result here.
std::uint8_t quantity_normalization_code(std::uint8_t kind) {
    switch (kind) {
        case 5: return 1;
        case 6: return 2;
        case 7: return 2;
        case 8: return 4;
        case 9: return 3;
        default: return 0;
    }
}

// The order of the mix calls is part of the result. Residency and the three native identity fields
// are left out, so descriptors that differ only in where the data lives hash alike; content_hash
// itself is left out too, which lets validation recompute it.
std::uint64_t state_field_content_hash(const StateFieldDescriptor& d) {
    std::uint64_t h = kFnvOffsetBasis;
    mix(h, d.producer);
    mix(h, d.producer_revision);
    mix(h, d.state_revision);
    mix(h, d.value_type);
    mix(h, d.quantity);
    mix(h, d.domain);
    mix(h, d.layout_code);
    mix(h, d.count);
    mix(h, d.bands);
    mix(h, d.dependency_mask);
    // Revisions of dependencies whose mask bit is clear are mixed as well, so changing one of them
    // still changes the hash.
    for (std::uint64_t revision : d.dependency_revisions) mix(h, revision);
    mix(h, d.provenance_schema);
    mix(h, d.semantic_kind);
    mix(h, d.semantic_identity);
    mix(h, d.unit_code);
    mix(h, d.topology);
    mix(h, d.normalization_code);
    mix(h, d.axis_count);
    // Counts beyond the fixed arrays never validate; the hash must not read past them.
    for (std::int32_t i = 0; i < d.axis_count && i < static_cast<std::int32_t>(d.axes.size()); ++i) {
        mix(h, d.axes[i].kind);
        mix(h, d.axes[i].extent);
        mix(h, d.axes[i].identity);
    }
    mix(h, d.validity_kind);
    mix(h, d.valid_count);
    mix(h, d.element_count);
    mix(h, d.validity_mask_identity);
    mix(h, d.convergence_kind);
    mix(h, d.iterations);
    mix(h, d.residual);
    mix(h, d.tolerance);
    mix(h, d.uncertainty_kind);
    mix(h, d.uncertainty_index);
    mix(h, d.uncertainty_identity);
    mix(h, d.uncertainty_value);
    mix(h, d.upstream_count);
    for (std::int32_t i = 0; i < d.upstream_count && i < static_cast<std::int32_t>(d.upstream.size()); ++i) {
        mix(h, d.upstream[i].hash);
        mix(h, d.upstream[i].key);
    }
    return non_zero(h);
}

// Fills a descriptor from its dimensions and hashes it, without validating or throwing on bad
// arguments: unusable input is left for validation to refuse. Native identity is not set here.
StateFieldDescriptor make_state_field_descriptor(std::uint8_t producer, std::uint64_t producer_revision,
                                                 std::uint64_t state_revision, std::int32_t value_type,
                                                 std::int32_t quantity, std::int32_t domain, std::int32_t layout_code,
                                                 std::int32_t count, std::int32_t bands,
                                                 const StateFieldDependencies& dependencies) {
    StateFieldDescriptor d;
    d.producer = producer;
    d.producer_revision = producer_revision;
    d.state_revision = state_revision;
    d.value_type = value_type;
    d.quantity = quantity;
    d.domain = domain;
    d.layout_code = layout_code;
    d.count = count;
    d.bands = bands;
    d.dependency_mask = dependencies.mask;
    d.dependency_revisions = dependencies.revisions;
    d.provenance_schema = 1;
    // A quantity outside 1 to 9, such as 12, gets kind 0, which the metadata check refuses.
    d.semantic_kind = (quantity >= 1 && quantity <= 9) ? static_cast<std::uint8_t>(quantity) : 0;
    d.semantic_identity = d.semantic_kind;
    d.unit_code = quantity_unit_code(d.semantic_kind);
    d.normalization_code = quantity_normalization_code(d.semantic_kind);
    // Domain 0 gets topology 1 and domain 1 gets topology 2; another domain gets 0 and fails
    // validation.
    d.topology = domain == 0 ? 1 : domain == 1 ? 2 : 0;
    const bool per_band = value_type == 1;
    // The axes of domain 1 start with identity 0, which validation refuses for the first two. A
    // caller must set those identities and hash again before registering.
    if (domain == 1) {
        d.axis_count = per_band ? 3 : 2;
        d.axes[0] = {3, count, 0};
        d.axes[1] = {4, 1, 0};
        if (per_band) d.axes[2] = {2, bands, 0};
    } else {
        d.axis_count = per_band ? 2 : 1;
        d.axes[0] = {1, count, 0};
        if (per_band) d.axes[1] = {2, bands, 0};
    }
    d.validity_kind = 1;
    // Without this guard a negative dimension would turn into a huge unsigned count. Widening
    // before the product also keeps 100000 x 50000 = 5000000000 exact.
    if (count >= 1 && bands >= 1) {
        d.element_count = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(bands);
        d.valid_count = d.element_count;
    }
    d.convergence_kind = 1;
    d.uncertainty_kind = 1;
    d.uncertainty_index = -1;
    // Has to come last, since it covers the fields set above.
    d.content_hash = state_field_content_hash(d);
    return d;
}

// Returns false and leaves the descriptor unchanged for a zero hash, a full list or a repeated
// (hash, key) pair. The same hash under another key counts as a different upstream.
bool add_state_field_upstream(StateFieldDescriptor& d, std::uint64_t hash, std::uint32_t key) {
    if (hash == 0) return false;
    // The unsigned cast also catches a negative count: -1 becomes 4294967295. A count of 7 still
    // leaves room for the eighth entry.
    if (static_cast<std::uint32_t>(d.upstream_count) > 7u) return false;
    for (std::int32_t i = 0; i < d.upstream_count; ++i) {
        if (d.upstream[i].hash == hash && d.upstream[i].key == key) return false;
    }
    d.upstream[d.upstream_count] = {hash, key};
    ++d.upstream_count;
    // The upstream list is part of the hash, so the old value became stale with the append.
    d.content_hash = state_field_content_hash(d);
    return true;
}

// Checks identity, dimensions, dependencies and residency, then hands over to the metadata check.
// Returns the confirmed content hash, or throws std::invalid_argument at the first rule broken.
std::uint64_t validate_state_field_descriptor(const StateFieldDescriptor& d) {
    if (d.producer == 0) fail("StateField producer is unknown");
    if (d.producer_revision == 0 || d.state_revision == 0) fail("StateField producer and state revisions must be non-zero");
    if (d.quantity == 0 || d.count <= 0 || d.bands <= 0) fail("StateField quantity and dimensions must be defined");
    if (d.value_type == 0 && d.bands != 1) fail("scalar StateField must contain exactly one band");
    for (int k = 0; k < kStateFieldDependencyCount; ++k) {
        // Only dependencies with their mask bit set need a revision; the others may stay 0.
        if (((d.dependency_mask >> k) & 1u) != 0 && d.dependency_revisions[k] == 0) {
            fail("active StateField dependency revision must be non-zero");
        }
    }
    // Native identity is all or nothing: a host field has all three values zero, any other
    // residency has all three non-zero.
    if (d.residency == 0) {
        if (d.native_backend != 0 || d.native_object_id != 0 || d.native_revision != 0) {
            fail("host StateField cannot advertise native residency");
        }
    } else if (d.native_backend == 0 || d.native_object_id == 0 || d.native_revision == 0) {
        fail("native StateField residency identity is incomplete");
    }
    return validate_state_field_metadata(d);
}

// Checks that the descriptive fields agree with one another and with the dimensions. The hash
// comparison comes at the end, so a more specific message wins over "stale".
std::uint64_t validate_state_field_metadata(const StateFieldDescriptor& d) {
    if (d.provenance_schema != 1) fail("StateField provenance schema is invalid");

    const char* units = "StateField unit or normalization does not match quantity";
    if (d.semantic_kind == 0 || d.semantic_identity == 0) fail(units);
    // Turbid fields take their codes from the catalog row, so they only have to be non-zero; for
    // other kinds the codes are derived again from the kind and compared.
    if (d.semantic_kind == kSemanticKindTurbidStateField) {
        if (d.unit_code == 0 || d.normalization_code == 0) fail(units);
    } else if (d.unit_code != quantity_unit_code(d.semantic_kind) ||
               d.normalization_code != quantity_normalization_code(d.semantic_kind)) {
        fail(units);
    }

    // Value type 1 adds a band axis at the end, so both domains expect one more axis in that case.
    const bool per_band = d.value_type == 1;
    if (d.domain == 0) {
        if (d.topology != 1) fail("StateField domain/topology combination is invalid");
        const bool axes_ok = d.axis_count == (per_band ? 2 : 1) && d.axes[0].kind == 1 && d.axes[0].extent == d.count &&
                             (!per_band || (d.axes[1].kind == 2 && d.axes[1].extent == d.bands));
        if (!axes_ok) fail("StateField axes do not match dimensions");
    } else if (d.domain == 1) {
        // Unlike domain 0, this one also needs non-zero identities on its first two axes, which
        // tie the field to a sample set and a side.
        const bool axes_ok = d.topology == 2 && d.axis_count == (per_band ? 3 : 2) && d.axes[0].kind == 3 &&
                             d.axes[0].extent == d.count && d.axes[0].identity != 0 && d.axes[1].kind == 4 &&
                             d.axes[1].extent == 1 && d.axes[1].identity != 0 &&
                             (!per_band || (d.axes[2].kind == 2 && d.axes[2].extent == d.bands));
        if (!axes_ok) fail("Turbid StateField axes do not match dimensions");
    } else {
        fail("StateField domain/topology combination is invalid");
    }

    const char* validity = "StateField validity metadata is invalid";
    const std::uint64_t elements = static_cast<std::uint64_t>(d.count) * static_cast<std::uint64_t>(d.bands);
    if (d.validity_kind == 0 || d.element_count != elements || d.valid_count > d.element_count) fail(validity);
    // Kind 1 means all elements are valid, kind 2 a strict part of them with a mask, kind 3 none.
    // With 100 elements, kind 2 accepts valid counts from 1 to 99; 0 and 100 belong to the other
    // kinds.
    if (d.validity_kind == 1 && (d.valid_count != d.element_count || d.validity_mask_identity != 0)) fail(validity);
    if (d.validity_kind == 2 &&
        (d.valid_count == 0 || d.valid_count >= d.element_count || d.validity_mask_identity == 0)) {
        fail(validity);
    }
    if (d.validity_kind == 3 && (d.valid_count != 0 || d.validity_mask_identity != 0)) fail(validity);

    const char* convergence = "StateField convergence metadata is invalid";
    // The finite tests are needed because a NaN would pass each of the comparisons that follow.
    if (d.convergence_kind == 0 || !std::isfinite(d.residual) || !std::isfinite(d.tolerance) || d.iterations < 0 ||
        d.residual < 0.0 || d.tolerance < 0.0) {
        fail(convergence);
    }
    // Kinds 1 and 4 report no iteration, so all three numbers must be exactly zero.
    if ((d.convergence_kind == 1 || d.convergence_kind == 4) &&
        (d.iterations != 0 || d.residual != 0.0 || d.tolerance != 0.0)) {
        fail(convergence);
    }
    // Kind 2 is a solve that met its tolerance, kind 3 one that did not. A residual equal to the
    // tolerance counts as met: 0.01 against 0.01 passes as kind 2 and fails as kind 3.
    if (d.convergence_kind == 2 && (d.iterations <= 0 || d.tolerance <= 0.0 || d.residual > d.tolerance)) {
        fail(convergence);
    }
    if (d.convergence_kind == 3 && (d.iterations <= 0 || d.tolerance <= 0.0 || d.residual <= d.tolerance)) {
        fail(convergence);
    }

    const char* uncertainty = "StateField uncertainty metadata is invalid";
    if (d.uncertainty_kind == 0 || !std::isfinite(d.uncertainty_value) || d.uncertainty_value < 0.0) fail(uncertainty);
    // Kind 1 carries no uncertainty, marked by index -1 with zero identity and value; other kinds
    // must name an identity.
    if (d.uncertainty_kind == 1) {
        if (d.uncertainty_index != -1 || d.uncertainty_identity != 0 || d.uncertainty_value != 0.0) fail(uncertainty);
    } else if (d.uncertainty_identity == 0) {
        fail(uncertainty);
    }

    // Must precede the loops, which would otherwise read past the eight entries; the cast refuses
    // negative counts too.
    if (static_cast<std::uint32_t>(d.upstream_count) > 8u) fail("StateField upstream count is invalid");
    for (std::int32_t i = 0; i < d.upstream_count; ++i) {
        if (d.upstream[i].hash == 0) fail("StateField upstream hash is zero");
        // Compares each entry with the earlier ones, because a descriptor can be filled without
        // add_state_field_upstream and its duplicate test.
        for (std::int32_t j = 0; j < i; ++j) {
            if (d.upstream[j].hash == d.upstream[i].hash && d.upstream[j].key == d.upstream[i].key) {
                fail("StateField upstream identity is duplicated");
            }
        }
    }

    if (d.content_hash == 0 || d.content_hash != state_field_content_hash(d)) fail("StateField content hash is stale");
    return d.content_hash;
}

StateFieldRegistryHandle make_state_field_registry() { return std::make_unique<StateFieldRegistry>(); }

void delete_state_field_registry(StateFieldRegistryHandle& handle) noexcept { handle.reset(); }

// Taking the source into a local first also covers both arguments being the same handle: the
// registry moves out and is swapped back in.
void replace_state_field_registry(StateFieldRegistryHandle& target, StateFieldRegistryHandle&& source) noexcept {
    StateFieldRegistryHandle taken = std::move(source);
    target.swap(taken);  // the previous registry is freed with `taken`
}

// Copies the values to the end of the shared table and returns the new resource index. The
// caller's vector is given up even when registration throws.
std::int32_t register_host_state_field(StateFieldRegistry& registry, const StateFieldDescriptor& descriptor,
                                       std::vector<float>&& values) {
    const std::vector<float> owned = std::move(values);  // consumed in every case
    validate_state_field_descriptor(descriptor);
    if (descriptor.residency != 0) fail("host StateField registration requires host residency");
    std::int64_t n = 0;
    check_dimensions(descriptor, n);
    if (owned.size() != static_cast<std::size_t>(n)) fail("StateField values do not match declared dimensions");
    for (float v : owned) {
        if (!std::isfinite(v)) fail("StateField values must be finite");
    }
    // Offset of the field's first value. With 1000 values in the table, a 200 x 5 field gets
    // offset 1000 and the next field 2000.
    const std::int64_t table = static_cast<std::int64_t>(registry.host_values.size());
    // This limit is also what makes the later narrowing of the offset to 32 bits lossless.
    if (table + n > kMaxIndexable) throw std::overflow_error("StateField value table is too large");
    if (static_cast<std::int64_t>(registry.resources.size()) >= kMaxIndexable) {
        throw std::overflow_error("too many StateField resources");
    }
    // Allocation can throw, so it is done for all three vectors before any of them grows; a
    // failure here leaves their contents as they were.
    registry.host_values.reserve(registry.host_values.size() + owned.size());
    registry.resources.reserve(registry.resources.size() + 1);
    registry.descriptors.reserve(registry.descriptors.size() + 1);
    // Nothing below can throw.
    registry.host_values.insert(registry.host_values.end(), owned.begin(), owned.end());
    const auto index = static_cast<std::int32_t>(registry.resources.size());
    registry.resources.push_back({descriptor.value_type, descriptor.quantity, descriptor.domain, descriptor.layout_code,
                                  static_cast<std::int32_t>(table), descriptor.count, descriptor.bands});
    registry.descriptors.push_back(descriptor);
    return index;
}

namespace {

// The checks of native registration, without the append.
void check_native_state_field(const StateFieldDescriptor& descriptor) {
    validate_state_field_descriptor(descriptor);
    if (descriptor.residency != 1) fail("native StateField registration requires native residency");
    std::int64_t n = 0;
    check_dimensions(descriptor, n);
}

// The caller must have validated the descriptor and reserved room in both vectors: an allocation
// failure inside a noexcept function ends the program. The offset -1 marks a resource without
// values in the host table.
void append_native_state_field(StateFieldRegistry& registry, const StateFieldDescriptor& descriptor) noexcept {
    registry.resources.push_back({descriptor.value_type, descriptor.quantity, descriptor.domain, descriptor.layout_code,
                                  -1, descriptor.count, descriptor.bands});
    registry.descriptors.push_back(descriptor);
}

// Makes room for a whole batch at once, so that the appends that follow need no allocation.
void reserve_resources(StateFieldRegistry& registry, std::size_t more) {
    if (static_cast<std::int64_t>(registry.resources.size() + more) > kMaxIndexable) {
        throw std::overflow_error("too many StateField resources");
    }
    registry.resources.reserve(registry.resources.size() + more);
    registry.descriptors.reserve(registry.descriptors.size() + more);
}

}  // namespace

// Stores only the description; the values stay with the native object that the descriptor names.
std::int32_t register_native_state_field(StateFieldRegistry& registry, const StateFieldDescriptor& descriptor) {
    check_native_state_field(descriptor);
    reserve_resources(registry, 1);
    const auto index = static_cast<std::int32_t>(registry.resources.size());
    append_native_state_field(registry, descriptor);
    return index;
}

// Throws for an unknown code, whereas turbid_stage_publishes_field answers false.
const TurbidStateFieldCatalogRow& turbid_state_field_catalog_row(std::uint8_t field) {
    if (field >= kTurbidStateFieldCount) throw std::invalid_argument("unknown Turbid state field");
    return kCatalog[field];
}

// Decides which catalog fields a stage publishes. Static physiology gets 0 to 3, 6 to 10 and 14,
// which is 10 fields and so 20 descriptors; energy balance gets 0 to 6 and 11 to 14, which is 11
// fields and 22 descriptors.
bool turbid_stage_publishes_field(std::uint8_t stage, std::uint8_t field) {
    if (field >= kTurbidStateFieldCount) return false;
    if (stage == static_cast<std::uint8_t>(TurbidStage::generic)) return true;
    // These fields are common to all stages, so the stage tests below only list what is added to
    // them.
    if (field <= 3 || field == 14) return true;
    if (stage == static_cast<std::uint8_t>(TurbidStage::static_physiology)) return field >= 6 && field <= 10;
    if (stage == static_cast<std::uint8_t>(TurbidStage::energy_balance)) {
        return (field >= 4 && field <= 6) || (field >= 11 && field <= 13);
    }
    return false;
}

// Publishes the fields of one Turbid state for both sides, or throws and adds none of them.
void register_turbid_state_fields(StateFieldRegistry& registry, const TurbidStateFieldPublication& p) {
    const TurbidStateToken& t = p.token;
    if (p.catalog_revision != 1) fail("unsupported Turbid StateField catalog revision");
    validate_turbid_state_token(t);
    if (p.sample_count <= 0 || p.sample_identity == 0) fail("Turbid StateField sample identity is incomplete");
    if (p.native_backend == 0 || p.native_object_id == 0 || p.native_revision == 0) {
        fail("Turbid StateField native residency is incomplete");
    }
    // A state id can be published once per registry, whatever its revision.
    for (const TurbidStateFieldCatalogEntry& entry : registry.turbid_catalog) {
        if (entry.state_id == t.state_id) fail("duplicate Turbid state publication");
    }

    const bool derived = t.stage == static_cast<std::uint8_t>(TurbidStage::static_physiology) ||
                         t.stage == static_cast<std::uint8_t>(TurbidStage::energy_balance);
    StateFieldDependencies dependencies;
    // Bits 0 to 4 and 6 to 8. Bit 5, the upstream state, is clear because the matching revision
    // below is 0.
    dependencies.mask = 0x1DF;
    dependencies.revisions = {t.geometry_revision, t.property_revision,  t.illumination_revision,
                              t.microclimate_revision, t.sampling_revision, 0,
                              t.domain_revision,   t.transport_revision, t.workflow_revision};
    if (derived) {
        // A derived state depends on the revision before its own: revision 4 records 3. Revision 1
        // would record 0, which validation refuses for an active dependency.
        if (t.state_revision < 2) fail("derived Turbid state has no upstream state revision");
        dependencies.mask = 0x1FF;
        dependencies.revisions[5] = t.state_revision - 1;
    }

    // Folds the token's values one after another into a single word, so a change in any of them
    // gives the published fields a different upstream hash.
    std::uint64_t domain_identity = kTurbidDomainIdentityTag;
    for (std::uint64_t v : {t.domain_id, t.domain_revision, t.geometry_revision, t.sampling_revision}) {
        domain_identity = state_field_combine(domain_identity, v);
    }
    std::uint64_t workflow_identity = kTurbidWorkflowIdentityTag;
    for (std::uint64_t v : {std::uint64_t{t.stage}, t.workflow_revision, t.transport_revision, t.scientific_fingerprint}) {
        workflow_identity = state_field_combine(workflow_identity, v);
    }
    const std::uint64_t upstream_identity = derived ? non_zero(state_field_combine(t.state_id, t.state_revision - 1)) : 0;

    // Stage every descriptor and entry, then append them all at once.
    std::vector<StateFieldDescriptor> staged;
    std::vector<TurbidStateFieldCatalogEntry> entries;
    // Resource indices are worked out before anything is appended: with 40 resources present, the
    // third staged descriptor gets 42. This holds only if nothing else is registered in between.
    const std::size_t base = registry.resources.size();
    for (std::uint8_t code = 0; code < kTurbidStateFieldCount; ++code) {
        if (!turbid_stage_publishes_field(t.stage, code)) continue;
        const TurbidStateFieldCatalogRow& row = kCatalog[code];
        for (std::uint8_t side = 0; side < 2; ++side) {
            std::uint8_t producer = row.producer;
            // The one exception to the catalog's producer column, for temperature in the static
            // physiology stage.
            if (code == static_cast<std::uint8_t>(TurbidStateField::temperature) &&
                t.stage == static_cast<std::uint8_t>(TurbidStage::static_physiology)) {
                producer = kProducerPhysiology;
            }
            StateFieldDescriptor d;
            d.producer = producer;
            d.producer_revision = 1;
            d.state_revision = t.state_revision;
            d.value_type = 0;
            d.quantity = kQuantityTurbidStateField;
            d.domain = 1;
            d.layout_code = 0;
            d.count = p.sample_count;
            d.bands = 1;
            d.dependency_mask = dependencies.mask;
            d.dependency_revisions = dependencies.revisions;
            d.residency = 1;
            d.native_backend = p.native_backend;
            d.native_object_id = p.native_object_id;
            d.native_revision = p.native_revision;
            d.provenance_schema = 1;
            d.semantic_kind = kSemanticKindTurbidStateField;
            d.semantic_identity = row.field_identity;
            d.unit_code = row.unit_code;
            d.normalization_code = row.normalization_code;
            d.topology = 2;
            d.axis_count = 2;
            d.axes[0] = {3, p.sample_count, p.sample_identity};
            d.axes[1] = {4, 1, side == 0 ? kTurbidSunlitSideIdentity : kTurbidShadedSideIdentity};
            d.validity_kind = 1;
            d.valid_count = d.element_count = static_cast<std::uint64_t>(p.sample_count);
            // Both kinds require zero iterations, residual and tolerance, which are left untouched
            // here.
            d.convergence_kind = derived ? 4 : 1;
            d.uncertainty_kind = 1;
            d.uncertainty_index = -1;
            // The results can be ignored: the hashes are non-zero, the keys 1, 2 and 3 differ, and
            // the list has room.
            add_state_field_upstream(d, non_zero(domain_identity), 1);
            add_state_field_upstream(d, non_zero(workflow_identity), 2);
            if (derived) add_state_field_upstream(d, upstream_identity, 3);
            d.content_hash = state_field_content_hash(d);
            // Validating while still staging keeps a bad descriptor from surfacing after part of
            // the batch was appended.
            check_native_state_field(d);
            // The key combines field and side: code 3 gives 4 for the sunlit and 19 for the shaded
            // side. The two ranges stay apart only while codes are below 15.
            entries.push_back({t.state_id, row.field_identity, side, code + (side == 0 ? 1 : 16),
                               static_cast<std::int32_t>(base + staged.size())});
            staged.push_back(d);
        }
    }
    // Last steps that can fail; the appends below work within the reserved room.
    reserve_resources(registry, staged.size());
    registry.turbid_catalog.reserve(registry.turbid_catalog.size() + entries.size());
    for (const StateFieldDescriptor& d : staged) append_native_state_field(registry, d);
    registry.turbid_catalog.insert(registry.turbid_catalog.end(), entries.begin(), entries.end());
}

const std::vector<TurbidStateFieldCatalogEntry>& get_turbid_state_field_catalog(const StateFieldRegistry& registry) {
    return registry.turbid_catalog;
}

// Mixes each entry's descriptor hash but not its resource index, so the same publications in the
// same order hash alike even when they sit at other positions in the registry.
std::uint64_t hash_turbid_state_field_catalog(const StateFieldRegistry& registry) {
    std::uint64_t h = kTurbidCatalogTag;
    for (const TurbidStateFieldCatalogEntry& entry : registry.turbid_catalog) {
        mix(h, entry.state_id);
        mix(h, entry.field_identity);
        mix(h, entry.side);
        // Guards the descriptor lookup below against an entry that points outside the registry.
        if (entry.resource_index < 0 || static_cast<std::size_t>(entry.resource_index) >= registry.descriptors.size()) {
            throw std::out_of_range("StateField resource id is invalid");
        }
        mix(h, entry.key);
        mix(h, registry.descriptors[static_cast<std::size_t>(entry.resource_index)].content_hash);
    }
    return non_zero(h);
}

// Folds the count and then the ids in the order given. The result is never zero, so it meets the
// non-zero rule for a sample identity.
std::uint64_t hash_turbid_sample_coordinates(const std::uint64_t* ids, std::uint64_t count) {
    if (ids == nullptr || count == 0) fail("Turbid sample coordinate set is empty");
    std::uint64_t h = state_field_combine(kTurbidSampleSetTag, count);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (ids[i] == 0) fail("Turbid sample coordinate id is zero");
        h = state_field_combine(h, ids[i]);
    }
    return non_zero(h);
}

}  // namespace vorn
