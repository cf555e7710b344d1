// StateField descriptors, content hash, validation, registry and the Turbid
// StateField catalog.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/processes/state_field.h"
#include "tests/native/test_support.h"

using namespace vorn;

namespace {

using vorn::test::message_of;

// The valid starting point of most tests here: a host descriptor with value type 1, layout 1 and
// count by bands values, 4 * 3 = 12 by default. Its content hash is already filled in, so a test
// that edits a hashed field must compute the hash again before validating.
StateFieldDescriptor per_band_host(std::int32_t count = 4, std::int32_t bands = 3) {
    return make_state_field_descriptor(kProducerFluorescence, 1, 7, 1, kQuantityApar, 0, 1, count, bands, {});
}

// The revisions all differ, 2 to 10 by default, and none is zero, because a zero revision is
// refused. The default state revision of 2 also leaves an earlier revision for stages 2 and 3,
// which are refused at revision 1.
TurbidStateToken token(std::uint8_t stage, std::uint64_t state_revision = 2) {
    TurbidStateToken t;
    t.state_id = 41;
    t.domain_id = 9;
    t.stage = stage;
    t.workflow_revision = 3;
    t.domain_revision = 4;
    t.transport_revision = 5;
    t.state_revision = state_revision;
    t.geometry_revision = 6;
    t.property_revision = 7;
    t.illumination_revision = 8;
    t.microclimate_revision = 9;
    t.sampling_revision = 10;
    t.scientific_fingerprint = 0xF00D;
    return t;
}

// Builds a publication that the catalog accepts as it stands. Tests then spoil one part of it, or
// change the state id to publish a second state.
TurbidStateFieldPublication publication(std::uint8_t stage, std::uint64_t state_revision = 2) {
    TurbidStateFieldPublication p;
    p.token = token(stage, state_revision);
    p.sample_count = 5;
    const std::uint64_t ids[] = {11, 12, 13, 14, 15};
    // The ids must be non-zero and the count must match the array, since the hash reads that many
    // entries from a bare pointer.
    p.sample_identity = hash_turbid_sample_coordinates(ids, 5);
    p.native_backend = state_field_native_backend_code(BackendIdentity::embree);
    // The native identity needs backend, object id and revision together. The last two are copied
    // from the token here, so a later edit of p.token does not reach them.
    p.native_object_id = p.token.state_id;
    p.native_revision = p.token.state_revision;
    return p;
}

}  // namespace

TEST(StateFieldDescriptor, ConstructorFillsPlainMetadataThatValidates) {
    const StateFieldDescriptor d = per_band_host();
    EXPECT_EQ(d.semantic_kind, 9);
    EXPECT_EQ(d.unit_code, 3);
    EXPECT_EQ(d.normalization_code, 3);
    EXPECT_EQ(d.topology, 1);
    EXPECT_EQ(d.axis_count, 2);
    EXPECT_EQ(d.axes[1].extent, 3);
    // The element count is derived from the dimensions, 4 * 3, and not passed in.
    EXPECT_EQ(d.element_count, 12u);
    // Validation returns the hash it has checked, so callers can validate and fetch the identity
    // in one step.
    EXPECT_EQ(validate_state_field_descriptor(d), d.content_hash);
    EXPECT_NE(d.content_hash, 0u);
    // Turbid-domain descriptors lack their sample and side identities.
    const StateFieldDescriptor turbid = make_state_field_descriptor(2, 1, 1, 0, kQuantityTemperature, 1, 0, 8, 1, {});
    EXPECT_EQ(message_of([&] { validate_state_field_descriptor(turbid); }),
              "Turbid StateField axes do not match dimensions");
    const StateFieldDescriptor catalog_quantity = make_state_field_descriptor(2, 1, 1, 0, kQuantityTurbidStateField, 1, 0, 8, 1, {});
    // This descriptor has the same dimensions and missing identities as the one before, but the
    // unit check runs ahead of the axis check and so answers first.
    EXPECT_EQ(message_of([&] { validate_state_field_descriptor(catalog_quantity); }),
              "StateField unit or normalization does not match quantity");
    StateFieldDependencies deps;
    deps.revisions[3] = 44;
    EXPECT_EQ(state_field_dependency_revision(deps, 3), 44u);
    // Index 8 is the last dependency. An index past it yields 0, the value of an unset revision,
    // and does not throw.
    EXPECT_EQ(state_field_dependency_revision(deps, 9), 0u);
}

TEST(StateFieldDescriptor, ContentHashIsStableForEqualDescriptorsAndChangesWithAnyHashedField) {
    StateFieldDescriptor base = per_band_host();
    // One upstream entry is needed so that the upstream cases below have a counted entry to
    // change; uncounted entries are not hashed.
    add_state_field_upstream(base, 0xAB, 1);
    base.validity_kind = 2;
    base.valid_count = 5;
    base.validity_mask_identity = 77;
    // The three direct edits above leave the stored hash behind. Only add_state_field_upstream
    // refreshes it by itself.
    base.content_hash = state_field_content_hash(base);
    // Built again from scratch and not copied, so equality shows that the hash depends on the
    // field values alone.
    StateFieldDescriptor twin = per_band_host();
    add_state_field_upstream(twin, 0xAB, 1);
    twin.validity_kind = 2;
    twin.valid_count = 5;
    twin.validity_mask_identity = 77;
    EXPECT_EQ(state_field_content_hash(twin), base.content_hash);

    using Change = std::function<void(StateFieldDescriptor&)>;
    // Every entry sets a value that differs from the base. The two residual cases test precision:
    // 1e-300 would become zero if narrowed to float, and -0.0 compares equal to 0.0 and differs
    // only in its sign bit. Results need not be valid descriptors, because hashing does not
    // validate.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"producer", [](auto& d) { d.producer = 3; }},
        {"producer_revision", [](auto& d) { d.producer_revision = 2; }},
        {"state_revision", [](auto& d) { d.state_revision = 8; }},
        {"value_type", [](auto& d) { d.value_type = 0; }},
        {"quantity", [](auto& d) { d.quantity = 6; }},
        {"domain", [](auto& d) { d.domain = 1; }},
        {"layout_code", [](auto& d) { d.layout_code = 0; }},
        {"count", [](auto& d) { d.count = 5; }},
        {"bands", [](auto& d) { d.bands = 4; }},
        {"dependency_mask", [](auto& d) { d.dependency_mask = 1u << 10; }},
        {"first dependency revision", [](auto& d) { d.dependency_revisions[0] = 1; }},
        {"last dependency revision", [](auto& d) { d.dependency_revisions[8] = 1; }},
        {"provenance_schema", [](auto& d) { d.provenance_schema = 2; }},
        {"semantic_kind", [](auto& d) { d.semantic_kind = 8; }},
        {"semantic_identity", [](auto& d) { d.semantic_identity = 99; }},
        {"unit_code", [](auto& d) { d.unit_code = 4; }},
        {"topology", [](auto& d) { d.topology = 2; }},
        {"normalization_code", [](auto& d) { d.normalization_code = 4; }},
        {"axis_count", [](auto& d) { d.axis_count = 1; }},
        {"axis kind", [](auto& d) { d.axes[1].kind = 3; }},
        {"axis extent", [](auto& d) { d.axes[0].extent = 9; }},
        {"axis identity", [](auto& d) { d.axes[1].identity = 5; }},
        {"validity_kind", [](auto& d) { d.validity_kind = 3; }},
        {"valid_count", [](auto& d) { d.valid_count = 6; }},
        {"element_count", [](auto& d) { d.element_count = 13; }},
        {"validity_mask_identity", [](auto& d) { d.validity_mask_identity = 78; }},
        {"convergence_kind", [](auto& d) { d.convergence_kind = 2; }},
        {"iterations", [](auto& d) { d.iterations = 1; }},
        {"residual", [](auto& d) { d.residual = 1e-300; }},
        {"residual sign of zero", [](auto& d) { d.residual = -0.0; }},
        {"tolerance", [](auto& d) { d.tolerance = 0.5; }},
        {"uncertainty_kind", [](auto& d) { d.uncertainty_kind = 2; }},
        {"uncertainty_index", [](auto& d) { d.uncertainty_index = 0; }},
        {"uncertainty_identity", [](auto& d) { d.uncertainty_identity = 1; }},
        {"uncertainty_value", [](auto& d) { d.uncertainty_value = 0.25; }},
        {"upstream_count", [](auto& d) { d.upstream_count = 0; }},
        {"upstream hash", [](auto& d) { d.upstream[0].hash = 0xAC; }},
        {"upstream key", [](auto& d) { d.upstream[0].key = 2; }},
    };
    // Starting with the base hash lets the one set catch both a change that has no effect and two
    // changes that give the same hash.
    std::set<std::uint64_t> seen{base.content_hash};
    for (const auto& [what, change] : changes) {
        // Work on a copy, so that each hash reflects a single change.
        StateFieldDescriptor d = base;
        change(d);
        const std::uint64_t h = state_field_content_hash(d);
        EXPECT_NE(h, base.content_hash) << what;
        EXPECT_TRUE(seen.insert(h).second) << what << " collides with another change";
    }
    // Residency, and entries past the counted axes and upstream identities, are not hashed.
    const std::vector<std::pair<const char*, Change>> ignored = {
        {"residency", [](auto& d) { d.residency = 1; d.native_backend = 3; d.native_object_id = 4; d.native_revision = 5; }},
        {"axis beyond axis_count", [](auto& d) { d.axes[3] = {2, 7, 7}; }},
        {"upstream beyond upstream_count", [](auto& d) { d.upstream[5] = {7, 7}; }},
        {"content_hash itself", [](auto& d) { d.content_hash = 1; }},
    };
    // The stored hash must stay out of its own input, or a check that recomputes it could never
    // match. Leaving out residency gives a host field and its native twin the same identity.
    for (const auto& [what, change] : ignored) {
        StateFieldDescriptor d = base;
        change(d);
        EXPECT_EQ(state_field_content_hash(d), base.content_hash) << what;
    }
    // Counts beyond the fixed arrays are read no further than the arrays.
    StateFieldDescriptor wild = base;
    // The hash is also taken of descriptors that have not been validated, as the validation test
    // does with upstream counts of 9 and -1, so it must limit the counts itself.
    wild.axis_count = 1000;
    wild.upstream_count = 1000;
    EXPECT_NE(state_field_content_hash(wild), 0u);
}

TEST(StateFieldDescriptor, UpstreamAppendRefusesZeroDuplicatesAndANinthIdentity) {
    StateFieldDescriptor d = per_band_host();
    // A zero hash stands for a missing identity. Validation refuses it too, with its own message.
    EXPECT_FALSE(add_state_field_upstream(d, 0, 1));
    // Eight entries, hashes 101 to 108 with keys 1 to 8, fill the array. Each append reports
    // success through its return value and does not throw when refused.
    for (std::uint32_t key = 1; key <= 8; ++key) EXPECT_TRUE(add_state_field_upstream(d, 100 + key, key));
    EXPECT_FALSE(add_state_field_upstream(d, 100 + 1, 1));
    // Taken once the array is full, to show that the refused ninth entry touches neither the count
    // nor the hash.
    const std::uint64_t before = d.content_hash;
    EXPECT_FALSE(add_state_field_upstream(d, 500, 9));
    EXPECT_EQ(d.content_hash, before);
    EXPECT_EQ(d.upstream_count, 8);
    // Passing without a manual rehash shows that each accepted append left the stored hash up to
    // date.
    EXPECT_EQ(validate_state_field_descriptor(d), before);
    // An identity is the pair of hash and key, so the same hash under another key is no duplicate.
    StateFieldDescriptor same_hash_other_key = per_band_host();
    EXPECT_TRUE(add_state_field_upstream(same_hash_other_key, 5, 1));
    EXPECT_TRUE(add_state_field_upstream(same_hash_other_key, 5, 2));
}

// Many edits break two rules at once, and the expected message then fixes their order. A zero
// producer with zero bands, for example, must report the producer. Moving a check in the validator
// can therefore fail a case even when every rule is still enforced.
TEST(StateFieldDescriptor, ValidationReportsTheFirstFailedCheck) {
    using Change = std::function<void(StateFieldDescriptor&)>;
    struct Case {
        const char* message;  // "" passes
        // Edits start from 12 elements, all valid. Validity kind 2 needs a mask identity and a
        // count strictly between 0 and 12: 3 passes with a mask and fails without one, while 0 and
        // 12 fail. Kind 3 needs a count of 0. Setting both counts to 11 fails because 4 * 3 is
        // still 12.
        Change change;
    };
    // Convergence kinds 2 and 3 are opposites around the tolerance. With 3 iterations and
    // tolerance 0.5, kind 2 accepts a residual of 0.5 and refuses 0.6, while kind 3 refuses 0.5
    // and accepts 0.6. In the dependency mask, bits 0 to 8 each need a non-zero revision; bit 9
    // belongs to no dependency and is ignored.
    const std::vector<Case> cases = {
        {"StateField producer is unknown", [](auto& d) { d.producer = 0; d.bands = 0; }},
        {"StateField producer and state revisions must be non-zero", [](auto& d) { d.state_revision = 0; d.quantity = 0; }},
        {"StateField producer and state revisions must be non-zero", [](auto& d) { d.producer_revision = 0; }},
        {"StateField quantity and dimensions must be defined", [](auto& d) { d.quantity = 0; }},
        {"StateField quantity and dimensions must be defined", [](auto& d) { d.count = -1; }},
        {"StateField quantity and dimensions must be defined", [](auto& d) { d.bands = 0; }},
        {"scalar StateField must contain exactly one band", [](auto& d) { d.value_type = 0; d.provenance_schema = 9; }},
        {"active StateField dependency revision must be non-zero", [](auto& d) { d.dependency_mask = 1u << 8; }},
        {"", [](auto& d) { d.dependency_mask = 1u << 9; }},
        {"", [](auto& d) { d.dependency_mask = 0x1FF; d.dependency_revisions.fill(3); }},
        {"host StateField cannot advertise native residency", [](auto& d) { d.native_revision = 1; }},
        {"native StateField residency identity is incomplete", [](auto& d) { d.residency = 1; d.native_backend = 3; d.native_object_id = 1; }},
        {"", [](auto& d) { d.residency = 2; d.native_backend = 3; d.native_object_id = 1; d.native_revision = 1; }},
        {"StateField provenance schema is invalid", [](auto& d) { d.provenance_schema = 0; }},
        {"StateField unit or normalization does not match quantity", [](auto& d) { d.semantic_identity = 0; }},
        {"StateField unit or normalization does not match quantity", [](auto& d) { d.unit_code = 2; }},
        {"StateField unit or normalization does not match quantity", [](auto& d) { d.semantic_kind = 10; d.unit_code = 0; }},
        {"", [](auto& d) { d.semantic_kind = 10; d.unit_code = 7; d.normalization_code = 1; }},
        {"StateField domain/topology combination is invalid", [](auto& d) { d.topology = 2; }},
        {"StateField domain/topology combination is invalid", [](auto& d) { d.domain = 2; }},
        {"StateField axes do not match dimensions", [](auto& d) { d.axis_count = 1; }},
        {"StateField axes do not match dimensions", [](auto& d) { d.axes[0].kind = 3; }},
        {"StateField axes do not match dimensions", [](auto& d) { d.axes[1].extent = 2; }},
        {"", [](auto& d) { d.axes[0].identity = 12345; }},
        {"StateField validity metadata is invalid", [](auto& d) { d.validity_kind = 0; }},
        {"StateField validity metadata is invalid", [](auto& d) { d.element_count = 11; d.valid_count = 11; }},
        {"StateField validity metadata is invalid", [](auto& d) { d.valid_count = 11; }},
        {"StateField validity metadata is invalid", [](auto& d) { d.validity_kind = 2; d.validity_mask_identity = 1; }},
        {"StateField validity metadata is invalid", [](auto& d) { d.validity_kind = 2; d.valid_count = 0; d.validity_mask_identity = 1; }},
        {"StateField validity metadata is invalid", [](auto& d) { d.validity_kind = 2; d.valid_count = 3; }},
        {"", [](auto& d) { d.validity_kind = 2; d.valid_count = 3; d.validity_mask_identity = 1; }},
        {"StateField validity metadata is invalid", [](auto& d) { d.validity_kind = 3; }},
        {"", [](auto& d) { d.validity_kind = 3; d.valid_count = 0; }},
        {"", [](auto& d) { d.validity_kind = 5; d.valid_count = 4; d.validity_mask_identity = 8; }},
        {"StateField convergence metadata is invalid", [](auto& d) { d.convergence_kind = 0; }},
        {"StateField convergence metadata is invalid", [](auto& d) { d.convergence_kind = 5; d.residual = std::nan(""); }},
        {"StateField convergence metadata is invalid", [](auto& d) { d.convergence_kind = 5; d.tolerance = -1; }},
        {"StateField convergence metadata is invalid", [](auto& d) { d.iterations = 2; }},
        {"StateField convergence metadata is invalid", [](auto& d) { d.convergence_kind = 4; d.tolerance = 1e-3; }},
        {"", [](auto& d) { d.convergence_kind = 2; d.iterations = 3; d.residual = 0.5; d.tolerance = 0.5; }},
        {"StateField convergence metadata is invalid", [](auto& d) { d.convergence_kind = 2; d.iterations = 3; d.residual = 0.6; d.tolerance = 0.5; }},
        {"StateField convergence metadata is invalid", [](auto& d) { d.convergence_kind = 2; d.residual = 0.1; d.tolerance = 0.5; }},
        {"StateField convergence metadata is invalid", [](auto& d) { d.convergence_kind = 3; d.iterations = 3; d.residual = 0.5; d.tolerance = 0.5; }},
        {"", [](auto& d) { d.convergence_kind = 3; d.iterations = 3; d.residual = 0.6; d.tolerance = 0.5; }},
        {"StateField uncertainty metadata is invalid", [](auto& d) { d.uncertainty_kind = 0; }},
        {"StateField uncertainty metadata is invalid", [](auto& d) { d.uncertainty_index = 0; }},
        {"StateField uncertainty metadata is invalid", [](auto& d) { d.uncertainty_kind = 2; }},
        {"StateField uncertainty metadata is invalid", [](auto& d) { d.uncertainty_kind = 2; d.uncertainty_identity = 1; d.uncertainty_value = -0.5; }},
        {"StateField uncertainty metadata is invalid", [](auto& d) { d.uncertainty_kind = 2; d.uncertainty_identity = 1; d.uncertainty_value = INFINITY; }},
        {"", [](auto& d) { d.uncertainty_kind = 2; d.uncertainty_identity = 1; d.uncertainty_value = 0.5; d.uncertainty_index = 4; }},
        {"StateField upstream count is invalid", [](auto& d) { d.upstream_count = 9; }},
        {"StateField upstream count is invalid", [](auto& d) { d.upstream_count = -1; }},
        {"StateField upstream hash is zero", [](auto& d) { d.upstream_count = 2; d.upstream[0] = {4, 1}; }},
        {"StateField upstream identity is duplicated", [](auto& d) { d.upstream_count = 2; d.upstream[0] = {4, 1}; d.upstream[1] = {4, 1}; }},
    };
    for (const Case& c : cases) {
        // A new descriptor for each case keeps one edit from leaking into the next.
        StateFieldDescriptor d = per_band_host();
        c.change(d);
        d.content_hash = state_field_content_hash(d);  // so that only the intended check can fail
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_state_field_descriptor(d); }), c.message)
            << c.message;
    }
    // Count, first axis and both element counts move together to 5 * 3 = 15, so the dimensions
    // agree and only the old hash is wrong.
    StateFieldDescriptor stale = per_band_host();
    stale.count = 5;
    stale.axes[0].extent = 5;
    stale.element_count = stale.valid_count = 15;
    EXPECT_EQ(message_of([&] { validate_state_field_descriptor(stale); }), "StateField content hash is stale");
    // A zero hash is not read as "not computed yet"; the metadata check reports it as stale like
    // any other mismatch.
    stale.content_hash = 0;
    EXPECT_EQ(message_of([&] { validate_state_field_metadata(stale); }), "StateField content hash is stale");
}

TEST(StateFieldRegistry, HostAndNativeRegistrationAppendOrLeaveEverythingUnchanged) {
    StateFieldRegistryHandle registry = make_state_field_registry();
    // A scalar field: value type 0 with exactly one band, here holding three values.
    StateFieldDescriptor temperature = make_state_field_descriptor(kProducerTemperature, 1, 1, 0, kQuantityTemperature, 0, 0, 3, 1, {});
    std::vector<float> values = {300.f, 301.f, 302.f};
    // Registration returns the index of the new resource, and the values are moved into the
    // registry.
    EXPECT_EQ(register_host_state_field(*registry, temperature, std::move(values)), 0);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(register_host_state_field(*registry, per_band_host(2, 2), {1, 2, 3, 4}), 1);
    // Host values of all fields lie end to end in one array, so each resource finds its own by
    // offset. The second field starts at 3, after the three temperatures.
    EXPECT_EQ(registry->host_values, (std::vector<float>{300, 301, 302, 1, 2, 3, 4}));
    EXPECT_EQ(registry->resources[1].value_offset, 3);
    EXPECT_EQ(registry->resources[1].layout_code, 1);
    EXPECT_EQ(registry->descriptors[1].content_hash, per_band_host(2, 2).content_hash);

    // Residency is set after construction without a new hash, which is fine because residency is
    // not hashed.
    StateFieldDescriptor native = per_band_host(2, 2);
    native.residency = 1;
    native.native_backend = 3;
    native.native_object_id = 8;
    native.native_revision = 2;
    EXPECT_EQ(register_native_state_field(*registry, native), 2);
    // An offset of -1 marks a resource with no values in the host array. It still takes an index,
    // so native and host fields share one numbering.
    EXPECT_EQ(registry->resources[2].value_offset, -1);
    EXPECT_EQ(validate_state_field_descriptor(native), per_band_host(2, 2).content_hash);  // residency is not hashed

    // 65536 * 65536 is 2^32, past the range of a 32-bit index. Only the descriptor is that large;
    // no such buffer is allocated.
    StateFieldDescriptor huge = per_band_host(65536, 65536);
    StateFieldDescriptor huge_native = huge;
    huge_native.residency = 1;
    huge_native.native_backend = huge_native.native_object_id = huge_native.native_revision = 1;
    // The calls are stored as std::function because they capture the registry and the descriptors
    // above by reference, so those must outlive the table.
    struct Refusal {
        std::function<void()> call;
        std::string message;
    };
    // The values given with this descriptor are correct, which leaves the unknown producer as the
    // only reason to refuse it.
    StateFieldDescriptor broken = per_band_host(2, 2);
    broken.producer = 0;
    // The huge host case passes no values at all, yet the expected message is about indexing, so
    // that check runs before the values are counted. The finite check covers each position, with a
    // NaN in the middle and an infinity at the end.
    const std::vector<Refusal> refusals = {
        {[&] { register_host_state_field(*registry, per_band_host(2, 2), {1, 2, 3}); }, "StateField values do not match declared dimensions"},
        {[&] { register_host_state_field(*registry, per_band_host(2, 2), {1, 2, NAN, 4}); }, "StateField values must be finite"},
        {[&] { register_host_state_field(*registry, per_band_host(2, 2), {1, 2, 3, INFINITY}); }, "StateField values must be finite"},
        {[&] { register_host_state_field(*registry, native, {1, 2, 3, 4}); }, "host StateField registration requires host residency"},
        {[&] { register_host_state_field(*registry, broken, {1, 2, 3, 4}); }, "StateField producer is unknown"},
        {[&] { register_host_state_field(*registry, huge, {}); }, "StateField is not device-indexable"},
        {[&] { register_native_state_field(*registry, huge_native); }, "StateField is not device-indexable"},
        {[&] { register_native_state_field(*registry, per_band_host(2, 2)); }, "native StateField registration requires native residency"},
    };
    // A full copy taken once. Since no refused call may change anything, it serves for every case
    // in the loop.
    const StateFieldRegistry before = *registry;
    for (const Refusal& r : refusals) {
        EXPECT_EQ(message_of(r.call), r.message);
        EXPECT_EQ(registry->resources.size(), before.resources.size());
        EXPECT_EQ(registry->host_values, before.host_values);
        EXPECT_EQ(registry->descriptors.size(), before.descriptors.size());
    }
    // A moved-in vector is gone even when registration throws, so a caller that wants to try again
    // must keep its own copy.
    std::vector<float> consumed = {1, 2};
    EXPECT_THROW(register_host_state_field(*registry, per_band_host(2, 2), std::move(consumed)), std::invalid_argument);
    EXPECT_TRUE(consumed.empty());

    // A new registry can be filled aside and then swapped in whole. The replacement takes over the
    // staged handle and leaves it empty, so the old content is dropped in one step.
    StateFieldRegistryHandle staged = make_state_field_registry();
    replace_state_field_registry(registry, std::move(staged));
    EXPECT_FALSE(staged);
    EXPECT_TRUE(registry->resources.empty());
    delete_state_field_registry(registry);
    // Deleting also empties the holder, which is why the second call below finds nothing to free.
    EXPECT_FALSE(registry);
    delete_state_field_registry(registry);  // an empty holder is accepted
}

TEST(TurbidStateFieldCatalog, EachStagePublishesItsFieldsForBothSides) {
    struct Case {
        std::uint8_t stage;
        // Keys are field codes plus one, listed for the sunlit side only; the loop derives the
        // shaded ones.
        std::vector<std::int32_t> sunlit_keys;
        std::uint8_t convergence;
        std::int32_t upstream;
    };
    // Stage 0 publishes all fifteen fields and the others a subset. Stages 2 and 3 are derived
    // from an earlier state, which shows in their third upstream identity and their convergence
    // kind 4.
    const Case cases[] = {
        {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 1, 2},
        {1, {1, 2, 3, 4, 15}, 1, 2},
        {2, {1, 2, 3, 4, 7, 8, 9, 10, 11, 15}, 4, 3},
        {3, {1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15}, 4, 3},
    };
    for (const Case& c : cases) {
        StateFieldRegistryHandle registry = make_state_field_registry();
        // With this field at index 0, catalog positions and registry indices differ by one, so
        // code that confuses the two fails here. The lambda runs at once, only to build the
        // descriptor in place.
        register_native_state_field(*registry, [] {  // an unrelated field already present
            StateFieldDescriptor d = per_band_host();
            d.residency = 1;
            d.native_backend = d.native_object_id = d.native_revision = 1;
            return d;
        }());
        const TurbidStateFieldPublication p = publication(c.stage);
        register_turbid_state_fields(*registry, p);
        const auto& catalog = get_turbid_state_field_catalog(*registry);
        // Each field appears twice, once for each side of the canopy split.
        ASSERT_EQ(catalog.size(), 2 * c.sunlit_keys.size()) << int(c.stage);
        EXPECT_EQ(registry->descriptors.size(), 1 + catalog.size());
        for (std::size_t i = 0; i < catalog.size(); ++i) {
            const TurbidStateFieldCatalogEntry& e = catalog[i];
            // Entries alternate sunlit and shaded, so i / 2 finds the field and i % 2 the side.
            // Entry 5 is the shaded side of the third listed field.
            const std::uint8_t side = i % 2;
            const std::int32_t sunlit_key = c.sunlit_keys[i / 2];
            EXPECT_EQ(e.side, side);
            // Shaded keys follow the fifteen sunlit ones: temperature has code 6, so its keys are
            // 7 and 22.
            EXPECT_EQ(e.key, side == 0 ? sunlit_key : sunlit_key + 15);
            EXPECT_EQ(e.state_id, p.token.state_id);
            EXPECT_EQ(e.resource_index, static_cast<std::int32_t>(1 + i));
            const std::uint8_t code = static_cast<std::uint8_t>(sunlit_key - 1);
            EXPECT_EQ(e.field_identity, turbid_state_field_catalog_row(code).field_identity);
            const StateFieldDescriptor& d = registry->descriptors[e.resource_index];
            // These descriptors pass where the hand-built Turbid one fails, because the catalog
            // fills in the sample and side identities of the axes.
            EXPECT_EQ(validate_state_field_descriptor(d), d.content_hash);
            EXPECT_EQ(d.axes[1].identity, side == 0 ? kTurbidSunlitSideIdentity : kTurbidShadedSideIdentity);
            EXPECT_EQ(d.axes[0].identity, p.sample_identity);
            EXPECT_EQ(d.convergence_kind, c.convergence);
            EXPECT_EQ(d.upstream_count, c.upstream);
            // 0x1FF activates all nine dependencies and 0x1DF all but bit 5. Bit 5 is present
            // exactly when there is a third upstream identity.
            EXPECT_EQ(d.dependency_mask, c.upstream == 3 ? 0x1FFu : 0x1DFu);
            // Temperature is the one field whose producer depends on the stage: in stage 2 it is
            // credited to physiology, elsewhere to the producer in its catalog row.
            const std::uint8_t expected_producer =
                (code == 6 && c.stage == 2) ? kProducerPhysiology : turbid_state_field_catalog_row(code).producer;
            EXPECT_EQ(d.producer, expected_producer);
            // Catalog fields are native, so they add nothing to the host value array.
            EXPECT_EQ(registry->resources[e.resource_index].value_offset, -1);
        }
        // The sunlit and shaded descriptors of a field differ only by side and so by hash.
        EXPECT_NE(registry->descriptors[1].content_hash, registry->descriptors[2].content_hash);
    }
}

TEST(TurbidStateFieldCatalog, RefusedPublicationsLeaveTheRegistryUnchanged) {
    StateFieldRegistryHandle registry = make_state_field_registry();
    // State 41 is now published, which the duplicate case below relies on.
    register_turbid_state_fields(*registry, publication(1, 1));
    const std::size_t resources = registry->resources.size();
    // The catalog hash stands in for a comparison of entry after entry, so a refusal that altered
    // an existing entry would show as well.
    const std::uint64_t identity = hash_turbid_state_field_catalog(*registry);
    using Change = std::function<void(TurbidStateFieldPublication&)>;
    // The duplicate case changes the state revision and is still refused, so the state id decides.
    // The cases after it use id 77 to get past that check. Stages 2 and 3 at revision 1 then fail
    // because there is no earlier revision to derive from.
    const std::vector<std::pair<std::string, Change>> cases = {
        {"unsupported Turbid StateField catalog revision", [](auto& p) { p.catalog_revision = 2; p.sample_count = 0; }},
        {"domain revision must be non-zero", [](auto& p) { p.token.domain_revision = 0; p.token.state_revision = 0; }},
        {"Turbid StateField sample identity is incomplete", [](auto& p) { p.sample_count = 0; }},
        {"Turbid StateField sample identity is incomplete", [](auto& p) { p.sample_identity = 0; p.native_backend = 0; }},
        {"Turbid StateField native residency is incomplete", [](auto& p) { p.native_revision = 0; }},
        {"duplicate Turbid state publication", [](auto& p) { p.token.state_revision = 2; }},
        {"derived Turbid state has no upstream state revision", [](auto& p) { p.token.state_id = 77; p.token.stage = 3; p.token.state_revision = 1; }},
        {"derived Turbid state has no upstream state revision", [](auto& p) { p.token.state_id = 77; p.token.stage = 2; p.token.state_revision = 1; }},
        {"static-physiology state token scientific fingerprint is zero", [](auto& p) { p.token.state_id = 77; p.token.stage = 2; p.token.scientific_fingerprint = 0; }},
    };
    for (const auto& [message, change] : cases) {
        // Left unchanged, this publication would itself be a duplicate. The messages expected for
        // the earlier cases therefore also show that those checks run before the search for
        // duplicates.
        TurbidStateFieldPublication p = publication(1, 1);
        change(p);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { register_turbid_state_fields(*registry, p); }), message);
        EXPECT_EQ(registry->resources.size(), resources);
        EXPECT_EQ(hash_turbid_state_field_catalog(*registry), identity);
    }
    // A new state id at revision 2 is accepted even in the derived stage 2. The native object id
    // stays 41, so it need not equal the state id.
    TurbidStateFieldPublication other = publication(2, 2);
    other.token.state_id = 77;
    register_turbid_state_fields(*registry, other);
    EXPECT_NE(hash_turbid_state_field_catalog(*registry), identity);
}

// Checked while compiling, so a change to these codes stops the build. Descriptors store the
// numbers, and tests above write 3 directly.
static_assert(state_field_native_backend_code(BackendIdentity::optix) == 1 &&
                  state_field_native_backend_code(BackendIdentity::vulkan) == 2 &&
                  state_field_native_backend_code(BackendIdentity::embree) == 3,
              "native residency codes");

TEST(TurbidStateFieldCatalog, CatalogAndSampleIdentities) {
    StateFieldRegistryHandle empty = make_state_field_registry();
    EXPECT_EQ(hash_turbid_state_field_catalog(*empty), 0x5455524249445346u);  // the seed "TURBIDSF"
    StateFieldRegistryHandle a = make_state_field_registry();
    StateFieldRegistryHandle b = make_state_field_registry();
    // Two registries filled the same way must agree, so the catalog hash may not depend on
    // addresses or on which registry holds the entries.
    register_turbid_state_fields(*a, publication(1));
    register_turbid_state_fields(*b, publication(1));
    EXPECT_EQ(hash_turbid_state_field_catalog(*a), hash_turbid_state_field_catalog(*b));
    TurbidStateFieldPublication moved = publication(1);
    // Flipping one bit keeps everything else equal, so the sample identity alone must change the
    // catalog hash.
    moved.sample_identity ^= 1;
    StateFieldRegistryHandle c = make_state_field_registry();
    register_turbid_state_fields(*c, moved);
    EXPECT_NE(hash_turbid_state_field_catalog(*c), hash_turbid_state_field_catalog(*a));
    // One past the last descriptor. Hashing follows each entry's resource index to its descriptor,
    // so a bad index must throw and not read outside the array.
    a->turbid_catalog.back().resource_index = static_cast<std::int32_t>(a->descriptors.size());
    EXPECT_THROW(hash_turbid_state_field_catalog(*a), std::out_of_range);

    // Repeating an id or swapping two must change the hash, so both length and order count. A
    // plain XOR of the ids would miss the swap. The zero sits in second place to show that the
    // check goes beyond the first id.
    const std::uint64_t one[] = {7}, two[] = {7, 7}, swapped_a[] = {1, 2}, swapped_b[] = {2, 1}, zero[] = {3, 0};
    EXPECT_NE(hash_turbid_sample_coordinates(one, 1), hash_turbid_sample_coordinates(two, 2));
    EXPECT_NE(hash_turbid_sample_coordinates(swapped_a, 2), hash_turbid_sample_coordinates(swapped_b, 2));
    EXPECT_EQ(message_of([&] { hash_turbid_sample_coordinates(zero, 2); }), "Turbid sample coordinate id is zero");
    // A null pointer with a count and a real pointer with count 0 are both treated as an empty
    // set, before any id is read.
    EXPECT_EQ(message_of([&] { hash_turbid_sample_coordinates(nullptr, 2); }), "Turbid sample coordinate set is empty");
    EXPECT_EQ(message_of([&] { hash_turbid_sample_coordinates(one, 0); }), "Turbid sample coordinate set is empty");
}

TEST(TurbidStateToken, ValidationOrderAndNames) {
    using Change = std::function<void(TurbidStateToken&)>;
    // Most edits zero two fields, so the message fixes which is checked first. Geometry comes
    // before transport, and the state revision comes after all the others. The fingerprint is
    // needed in stage 2 only: the last case passes with it zero in stage 3.
    const std::vector<std::pair<std::string, Change>> cases = {
        {"state token id must be non-zero", [](auto& t) { t.state_id = 0; t.domain_id = 0; }},
        {"state token domain id must be non-zero", [](auto& t) { t.domain_id = 0; t.stage = 9; }},
        {"reserved Turbid workflow stage", [](auto& t) { t.stage = 4; t.workflow_revision = 0; }},
        {"workflow revision must be non-zero", [](auto& t) { t.workflow_revision = 0; t.domain_revision = 0; }},
        {"domain revision must be non-zero", [](auto& t) { t.domain_revision = 0; t.state_revision = 0; }},
        {"geometry revision must be non-zero", [](auto& t) { t.geometry_revision = 0; t.transport_revision = 0; }},
        {"transport revision must be non-zero", [](auto& t) { t.transport_revision = 0; t.property_revision = 0; }},
        {"property revision must be non-zero", [](auto& t) { t.property_revision = 0; }},
        {"illumination revision must be non-zero", [](auto& t) { t.illumination_revision = 0; }},
        {"microclimate revision must be non-zero", [](auto& t) { t.microclimate_revision = 0; }},
        {"sampling revision must be non-zero", [](auto& t) { t.sampling_revision = 0; t.state_revision = 0; }},
        {"state revision must be non-zero", [](auto& t) { t.state_revision = 0; t.stage = 2; t.scientific_fingerprint = 0; }},
        {"static-physiology state token scientific fingerprint is zero", [](auto& t) { t.stage = 2; t.scientific_fingerprint = 0; }},
        {"", [](auto& t) { t.stage = 3; t.scientific_fingerprint = 0; }},
    };
    for (const auto& [message, change] : cases) {
        // Stage 1 needs no fingerprint, so the starting token is valid and each case fails through
        // its own edit.
        TurbidStateToken t = token(1);
        change(t);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_turbid_state_token(t); }), message);
    }
    EXPECT_EQ(parse_turbid_stage("energy_balance"), 3);
    EXPECT_STREQ(turbid_stage_name(2), "static_physiology");
    // Names are matched by exact case, so "Radiation" is refused. The parser lists the accepted
    // names, while the lookup by number below gives the short message.
    EXPECT_EQ(message_of([] { parse_turbid_stage("Radiation"); }),
              "reserved Turbid workflow stage (accepted: 'generic', 'radiation', 'static_physiology', "
              "'energy_balance')");
    EXPECT_EQ(message_of([] { turbid_stage_name(4); }), "reserved Turbid workflow stage");
    // Field codes start at zero, so the last of the fifteen names has code 14 and 15 is the first
    // code refused.
    EXPECT_EQ(turbid_state_field_from_name("apar_total"), 14);
    EXPECT_STREQ(turbid_state_field_name(6), "temperature");
    EXPECT_EQ(message_of([] { turbid_state_field_from_name("Temperature"); }),
              "unknown Turbid state field: Temperature (accepted: 'absorbed_sw_top', 'absorbed_sw_bottom', "
              "'absorbed_sw_direct', 'apar', 'absorbed_lw_top', 'absorbed_lw_bottom', 'temperature', 'an', 'gs', "
              "'ci', 'phi_f', 'sensible_heat', 'latent_heat', 'emitted_longwave', 'apar_total')");
    EXPECT_EQ(message_of([] { turbid_state_field_name(15); }), "unknown Turbid state field");
    EXPECT_TRUE(token(1) == token(1));
    TurbidStateToken newer = token(1);
    // The token starts at revision 2, so this single change to 3 must be enough to make two tokens
    // unequal.
    newer.state_revision = 3;
    EXPECT_TRUE(newer != token(1));
}
