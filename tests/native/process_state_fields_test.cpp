// Process StateField slots: slot publication checks, the two multi-slot
// publications, registry rebuild with PropertyField bindings, and a
// scene's staged refresh that leaves everything unchanged when it fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/processes/process_state_fields.h"
#include "core/processes/scene_process_state_fields.h"
#include "tests/native/test_support.h"

using namespace vorn;

namespace {

using vorn::test::message_of;

using scene::PropertyField;

constexpr std::int32_t kPrimitives = 3;

// A ramp rather than a constant, so a shifted, truncated or swapped copy shows up in a value
// comparison: filled(6, 100) gives 100 to 105.
std::vector<float> filled(std::size_t n, float start) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

// The defaults form a complete publication for 3 primitives: 6 APAR values (10 to 15) and 12
// values per face, 100 to 111 and 200 to 211. The ranges do not overlap, so a mix-up between slots
// is visible. Tests then spoil one member at a time.
PrimitiveFluorescencePublication fluorescence(std::int32_t apar_bands = 2, std::int32_t sif_bands = 4) {
    PrimitiveFluorescencePublication p;
    p.n_primitives = kPrimitives;
    p.n_apar_bands = apar_bands;
    p.n_sif_bands = sif_bands;
    p.matrix_set_id = 0;
    p.apar = filled(kPrimitives * apar_bands, 10.f);
    p.absorption_partition = std::vector<float>(kPrimitives * apar_bands, 0.5f);
    p.fluorescence_yield = std::vector<float>(kPrimitives, 0.02f);
    p.normal_face = filled(kPrimitives * sif_bands, 100.f);
    p.reverse_face = filled(kPrimitives * sif_bands, 200.f);
    return p;
}

// Everything a refused change must leave alone.
struct Snapshot {
    std::vector<bool> present;
    std::vector<std::vector<float>> values;
    std::vector<std::uint64_t> hashes;
    std::vector<float> registry_values;
    // Only the length of the list is recorded, so a refused change that rewrote an entry in place
    // would not be noticed here.
    std::size_t property_fields;
    ProcessBindingIndices bindings;
    std::uint64_t revision;

    static Snapshot of(const SceneProcessStateFields& s, const scene::SceneContent& content) {
        const std::vector<PropertyField>& list = content.closures.property_fields;
        // Aggregate initialisation follows the declaration order of the members, so reordering
        // them breaks this line. The three empty vectors are filled slot by slot below.
        Snapshot snap{{}, {}, {}, s.set->registry.host_values, list.size(), s.binding_indices, s.revision};
        for (const ProcessStateFieldSlot& slot : s.set->slots) {
            snap.present.push_back(slot.present);
            snap.values.push_back(slot.values);
            // An absent slot is recorded as 0, so whatever descriptor it still holds does not
            // affect the comparison.
            snap.hashes.push_back(slot.present ? slot.descriptor.content_hash : 0);
        }
        return snap;
    }
    // Floats compare by value here, so a NaN in any recorded value would make a snapshot differ
    // even from itself.
    bool operator==(const Snapshot& o) const {
        return present == o.present && values == o.values && hashes == o.hashes && registry_values == o.registry_values &&
               property_fields == o.property_fields && bindings == o.bindings && revision == o.revision;
    }
};

}  // namespace

TEST(ProcessStateFieldSlots, SlotPublicationChecksAndLeavesTheSlotOnFailure) {
    ProcessStateFieldSetHandle set = make_process_state_fields();
    // Slot 0 starts with valid temperatures, giving each refused call below something it could
    // wrongly overwrite.
    set_process_state_field_slot(*set, 0, make_primitive_temperature_descriptor(kPrimitives, 1), {290, 291, 292});
    // Three primitives with two bands need six values. The slot 0 case passes exactly six, which
    // leaves the quantity as the only mismatch. The out-of-range cases pass none and still expect
    // the slot message, so the index has to be checked before the sizes.
    const StateFieldDescriptor apar = make_state_field_descriptor(4, 1, 1, 1, kQuantityApar, 0, 1, kPrimitives, 2, {});
    StateFieldDescriptor native = make_primitive_temperature_descriptor(kPrimitives, 2);
    native.residency = 1;
    // All three native identifiers are non-zero, and the case expects the refusal to name host
    // visibility rather than the descriptor.
    native.native_backend = native.native_object_id = native.native_revision = 1;
    // The last argument is the revision. Zero is refused by the descriptor's own validation, whose
    // message reaches the caller unchanged.
    StateFieldDescriptor broken = make_primitive_temperature_descriptor(kPrimitives, 0);
    struct Case {
        int slot;
        StateFieldDescriptor descriptor;
        std::vector<float> values;
        std::string message;
    };
    const std::vector<Case> cases = {
        {6, apar, {}, "process StateField slot is invalid"},
        {-1, apar, {}, "process StateField slot is invalid"},
        {1, make_primitive_temperature_descriptor(kPrimitives, 2), {1, 2, 3}, "process StateField slot quantity/value type mismatch"},
        {0, apar, filled(6, 0), "process StateField slot quantity/value type mismatch"},
        {0, broken, {1, 2, 3}, "StateField producer and state revisions must be non-zero"},
        {0, native, {1, 2, 3}, "process StateField adapter requires host-visible values"},
        {0, make_primitive_temperature_descriptor(kPrimitives, 2), {1, 2}, "process StateField values do not match declared dimensions"},
        {0, make_primitive_temperature_descriptor(kPrimitives, 2), {1, NAN, 3}, "process StateField values must be finite"},
    };
    // The case is copied because its values are moved into the call while the table itself is
    // const.
    for (Case c : cases) {
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { set_process_state_field_slot(*set, c.slot, c.descriptor, std::move(c.values)); }),
                  c.message);
        // A std::move alone does not empty a vector; the callee has to take the contents even when
        // it then refuses them. The two out-of-range cases start empty, so this check bites only
        // on the others.
        EXPECT_TRUE(c.values.empty()) << "values are consumed: " << c.message;
        // Five of the cases aim at slot 0 and one at slot 1, so both the old values and the
        // absence of a new slot are checked after each refusal.
        EXPECT_EQ(set->slots[0].values, (std::vector<float>{290, 291, 292}));
        EXPECT_FALSE(set->slots[1].present);
    }
    // Slots run from 0 to 5, so 6 is the first index past the end, and clearing applies the same
    // bound as setting.
    EXPECT_EQ(message_of([&] { clear_process_state_field_slot(*set, 6); }), "process StateField slot is invalid");
}

TEST(ProcessStateFieldSlots, FluorescencePublicationReplacesSlotsOneToFiveOrNothing) {
    ProcessStateFieldSetHandle set = make_process_state_fields();
    // Slot 0 gets revision 1 and the publication below revision 2, which lets the later check tell
    // a carried-over slot from a rewritten one.
    set_process_state_field_slot(*set, 0, make_primitive_temperature_descriptor(kPrimitives, 1), {290, 291, 292});
    publish_primitive_fluorescence_state_fields(set, fluorescence(), 2);
    for (int slot = 0; slot < 6; ++slot) EXPECT_TRUE(set->slots[slot].present) << slot;
    const StateFieldDescriptor& yield = set->slots[3].descriptor;
    // The yield names what it was derived from: entry 0 identifies the APAR values, entry 1 the
    // matrix set. Set id 0 appears as hash 1, so it stays distinct from a zero hash.
    EXPECT_EQ(yield.upstream_count, 2);
    EXPECT_EQ(yield.upstream[1].hash, 1u);  // matrix set 0
    EXPECT_EQ(yield.upstream[1].key, 2u);
    // fluorescence() builds a fresh but equal APAR vector, so this holds only if the identity
    // depends on the values and not on the object.
    EXPECT_EQ(yield.upstream[0].hash, primitive_apar_identity(fluorescence().apar));
    EXPECT_EQ(set->slots[4].descriptor.bands, 4);
    EXPECT_EQ(set->slots[2].descriptor.unit_code, 1);
    EXPECT_EQ(set->slots[0].descriptor.state_revision, 1u);  // carried over
    // Validation returns the content hash, so equality shows that the hash stored in the slot
    // still matches its descriptor.
    EXPECT_EQ(validate_state_field_descriptor(set->slots[5].descriptor), set->slots[5].descriptor.content_hash);

    // A copy, not a reference, because it has to survive the refused publications it is compared
    // with.
    const std::vector<float> published_normal = set->slots[4].values;
    using Change = std::function<void(PrimitiveFluorescencePublication&, std::uint64_t&)>;
    // Each entry spoils one thing in a valid publication. The first three fail on completeness,
    // the last two on the values of a single slot. Dropping one reverse_face value leaves 11 of 12
    // while normal_face is still valid, so writing the slots one after another would have changed
    // slot 4 before the failure.
    const std::vector<std::pair<std::string, Change>> refusals = {
        {"primitive fluorescence StateField publication is incomplete", [](auto& p, auto&) { p.matrix_set_id = -1; }},
        {"primitive fluorescence StateField publication is incomplete", [](auto& p, auto&) { p.n_sif_bands = 0; }},
        {"primitive fluorescence StateField publication is incomplete", [](auto&, auto& revision) { revision = 0; }},
        {"process StateField values do not match declared dimensions", [](auto& p, auto&) { p.reverse_face.pop_back(); }},
        {"process StateField values must be finite", [](auto& p, auto&) { p.fluorescence_yield[1] = INFINITY; }},
    };
    for (const auto& [message, change] : refusals) {
        PrimitiveFluorescencePublication p = fluorescence(2, 4);
        for (float& v : p.normal_face) v = -v;  // would be visible if slot 4 were kept
        std::uint64_t revision = 3;
        change(p, revision);
        EXPECT_EQ(message_of([&] { publish_primitive_fluorescence_state_fields(set, std::move(p), revision); }),
                  message);
        EXPECT_EQ(set->slots[4].values, published_normal) << message;
        EXPECT_EQ(set->slots[1].descriptor.state_revision, 2u) << message;
    }
    // APAR identities see the sign of a zero.
    EXPECT_NE(primitive_apar_identity({0.0f, 1.0f}), primitive_apar_identity({-0.0f, 1.0f}));
}

TEST(ProcessStateFieldSlots, RebuildPacksPresentSlotsAndAppendsTheirBindings) {
    ProcessStateFieldSetHandle set = make_process_state_fields();
    set_process_state_field_slot(*set, 0, make_primitive_temperature_descriptor(kPrimitives, 1), {290, 291, 292});
    // This fills slots 4 and 5 only. With slot 0 already set, slots 1 to 3 stay empty and the
    // rebuild has a gap to skip.
    publish_sided_sif_source_state_fields(set, kPrimitives, 2, filled(6, 100), filled(6, 200), 2);
    // The first face is valid and the second has 5 of 6 values. The packed values checked further
    // down would show it if the first face had been stored anyway.
    EXPECT_EQ(
        message_of([&] { publish_sided_sif_source_state_fields(set, kPrimitives, 2, filled(6, 1), filled(5, 1), 3); }),
        "process StateField values do not match declared dimensions");
    // Zero bands with empty vectors agree in size, so only the completeness check can refuse this
    // call.
    EXPECT_EQ(message_of([&] { publish_sided_sif_source_state_fields(set, kPrimitives, 0, {}, {}, 3); }),
              "preassembled fluorescence source publication is incomplete");

    // Five placeholder entries stand ahead of the bindings, so the first appended binding lands at
    // index 5.
    std::vector<PropertyField> fields(5, PropertyField{0, 1, 1, 0, 2, 0.f, -1});
    const ProcessBindingIndices indices = rebuild_process_state_field_registry(*set, fields);
    // A present slot gets the list length at the time it is appended, and an absent one gets -1.
    // Slots 0, 4 and 5 therefore map to 5, 6 and 7, with no index spent on the gap.
    EXPECT_EQ(indices, (ProcessBindingIndices{5, -1, -1, -1, 6, 7}));
    EXPECT_EQ(set->binding_indices, indices);
    const StateFieldRegistry& registry = get_process_state_field_registry(*set);
    ASSERT_EQ(registry.resources.size(), 3u);
    // Values are packed in slot order without padding: 3 temperatures, then 6 per face, 15 in all.
    // The third resource thus starts at 3 + 6 = 9.
    std::vector<float> packed = {290, 291, 292};
    for (float v : filled(6, 100)) packed.push_back(v);
    for (float v : filled(6, 200)) packed.push_back(v);
    EXPECT_EQ(registry.host_values, packed);
    EXPECT_EQ(registry.resources[2].value_offset, 9);
    ASSERT_EQ(fields.size(), 8u);
    const PropertyField& sif = fields[7];
    EXPECT_EQ(sif.source, 2);
    EXPECT_EQ(sif.per_band, 1);
    EXPECT_EQ(sif.quantity, kQuantitySifSource);
    EXPECT_EQ(sif.offset, 2);  // resource index
    EXPECT_EQ(sif.count, 2);   // bands
    EXPECT_EQ(sif.value, 0.f);
    EXPECT_EQ(sif.fallback, -1);
    // Temperature has one value per primitive, so its binding is not per band and its count is 1.
    EXPECT_EQ(fields[5].per_band, 0);
    EXPECT_EQ(fields[5].count, 1);

    // Clearing keeps the binding until the next rebuild; copies are deep.
    ProcessStateFieldSetHandle copy;
    assign_process_state_fields(copy, set);
    clear_process_state_field_slot(*set, 0);
    EXPECT_EQ(set->binding_indices[0], 5);
    EXPECT_TRUE(copy->slots[0].present);
    EXPECT_EQ(copy->registry.host_values, packed);
    // The rebuild appends to whatever it is given, so the three old bindings are cut off first.
    // Left in place, they would push the new ones to index 8 and beyond.
    fields.resize(5);
    EXPECT_EQ(rebuild_process_state_field_registry(*set, fields), (ProcessBindingIndices{-1, -1, -1, -1, 5, 6}));
    EXPECT_EQ(set->registry.host_values.size(), 12u);
    // Cloning an empty handle is expected to yield a usable set with empty slots, not another
    // empty handle.
    ProcessStateFieldSetHandle none;
    EXPECT_FALSE(clone_process_state_fields(none)->slots[0].present);
}

TEST(SceneProcessStateFields, RefreshKeepsBindingsBehindTheMaterialEntries) {
    // The name is the prefix of this object's error messages, as the descriptor base failures in
    // the next test show.
    SceneProcessStateFields state("Embree");
    scene::SceneContent content;
    std::vector<PropertyField>& fields = content.closures.property_fields;
    fields.assign(4, PropertyField{0, 1, 1, -1, 1, 0.5f, -1});
    // This count marks where material entries end and bindings begin. A refresh keeps the first 4
    // entries and replaces what follows, so it has to agree with the list.
    content.material_property_field_count = 4;
    EXPECT_EQ(refresh_process_state_field_descriptors(state, content), kNoProcessBindings);
    EXPECT_EQ(fields.size(), 4u);

    EXPECT_EQ(publish_primitive_temperatures(state, content, kPrimitives, {280, 281, 282}),
              (ProcessBindingIndices{4, -1, -1, -1, -1, -1}));
    EXPECT_EQ(state.revision, 1u);
    EXPECT_EQ(state.set->slots[0].descriptor.state_revision, 1u);
    for (int i = 0; i < 3; ++i) refresh_process_state_field_descriptors(state, content);
    EXPECT_EQ(fields.size(), 5u);  // repeated refreshes never grow the list
    EXPECT_EQ(publish_primitive_fluorescence(state, content, fluorescence()),
              (ProcessBindingIndices{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(state.revision, 2u);
    // Only slots 4 and 5 are replaced, going from four bands to one. Slots 1 to 3 stay present, so
    // the indices do not move.
    EXPECT_EQ(publish_sided_sif_sources(state, content, kPrimitives, 1, filled(3, 7), filled(3, 8)),
              (ProcessBindingIndices{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(state.set->slots[4].descriptor.bands, 1);
    EXPECT_EQ(state.revision, 3u);

    // Bindings are packed, so removing slot 0 moves each later one down by one. An index kept from
    // before a change may name another slot's binding afterwards.
    EXPECT_EQ(clear_primitive_temperatures(state, content), (ProcessBindingIndices{-1, 4, 5, 6, 7, 8}));
    EXPECT_EQ(clear_primitive_fluorescence(state, content), kNoProcessBindings);
    EXPECT_EQ(fields.size(), 4u);
    EXPECT_EQ(state.revision, 3u);  // clearing publishes nothing
    EXPECT_EQ(fields[3].value, 0.5f);  // material entries untouched
}

TEST(SceneProcessStateFields, RefusedChangesLeaveSlotsBindingsListAndRevisionAsTheyWere) {
    SceneProcessStateFields state("Embree");
    scene::SceneContent content;
    std::vector<PropertyField>& fields = content.closures.property_fields;
    fields.assign(2, PropertyField{0, 1, 1, -1, 1, 0.f, -1});
    content.material_property_field_count = 2;
    publish_primitive_temperatures(state, content, kPrimitives, {280, 281, 282});
    publish_primitive_fluorescence(state, content, fluorescence());
    // Taken with all six slots present and the revision at 2, so a refusal that dropped, rewrote
    // or renumbered a slot would show.
    const Snapshot before = Snapshot::of(state, content);

    // The calls capture the state by reference and run in the loop below, all against the same
    // object. In the second entry four primitives are declared for three values. With zero
    // primitives the sizes agree, so the descriptor check has to refuse.
    const std::vector<std::pair<std::string, std::function<void()>>> refusals = {
        {"process StateField values must be finite",
         [&] { publish_primitive_temperatures(state, content, kPrimitives, {1, NAN, 3}); }},
        {"process StateField values do not match declared dimensions",
         [&] { publish_primitive_temperatures(state, content, kPrimitives + 1, {1, 2, 3}); }},
        {"StateField quantity and dimensions must be defined",
         [&] { publish_primitive_temperatures(state, content, 0, {}); }},
        {"process StateField values do not match declared dimensions",
         [&] {
             PrimitiveFluorescencePublication p = fluorescence();
             // This makes 13 values where 3 primitives with 4 bands need 12. The fault sits in the
             // last slot, after the others could already have been staged.
             p.reverse_face.push_back(1.f);
             publish_primitive_fluorescence(state, content, std::move(p));
         }},
        {"primitive fluorescence StateField publication is incomplete",
         [&] {
             PrimitiveFluorescencePublication p = fluorescence();
             p.n_primitives = 0;
             publish_primitive_fluorescence(state, content, std::move(p));
         }},
        {"process StateField values must be finite",
         [&] { publish_sided_sif_sources(state, content, kPrimitives, 1, filled(3, 1), {1, 2, -INFINITY}); }},
    };
    for (const auto& [message, call] : refusals) {
        EXPECT_EQ(message_of(call), message);
        // Compared after each call, so damage done by one refusal cannot be hidden by the next.
        EXPECT_TRUE(Snapshot::of(state, content) == before) << message;
    }

    // Material tables shrunk without a recompile: the base is past the list.
    fields.resize(1);
    // The material count still says 2 while the list holds 1 entry. The snapshot is taken after
    // the shrink because the list length is part of it.
    const Snapshot shrunk = Snapshot::of(state, content);
    EXPECT_EQ(message_of<std::logic_error>([&] { refresh_process_state_field_descriptors(state, content); }),
              "Embree process StateField descriptor base is invalid");
    // The new temperatures are valid, so the failure comes after the point where a slot could have
    // been stored. The old values and revision must still be there, which requires staging the
    // slot change until the refresh has succeeded.
    EXPECT_EQ(message_of<std::logic_error>([&] {
                  publish_primitive_temperatures(state, content, kPrimitives, {1, 2, 3});
              }),
              "Embree process StateField descriptor base is invalid");
    EXPECT_TRUE(Snapshot::of(state, content) == shrunk);
}

TEST(SceneProcessStateFields, BindingsFollowTheCompiledMaterialEntriesAcrossRecompiles) {
    SceneProcessStateFields state("Embree");
    scene::SceneContent content;
    content.num_bands = 2;
    content.spectral_params = {0.2f, 0.3f};
    content.materials.add_material(scene::kMaterialDiffuse, 0, 0, kNoBuiltinSurface);
    content.compile_materials();
    const std::size_t base = content.closures.property_fields.size();
    // Here compilation sets the count itself, where the tests above set it by hand. Reading the
    // base from the list keeps the test independent of how many entries a material produces.
    ASSERT_EQ(content.material_property_field_count, base);
    publish_primitive_temperatures(state, content, kPrimitives, {280, 281, 282});
    EXPECT_EQ(state.binding_indices[0], static_cast<std::int32_t>(base));
    // at() throws if no binding was appended. The reference points into the list, so it is read
    // before the recompile below changes that list.
    const PropertyField& binding = content.closures.property_fields.at(base);
    EXPECT_EQ(binding.source, scene::kFieldStateField);
    EXPECT_EQ(binding.quantity, kQuantityTemperature);
    // A build recompiles the material tables, which drops the bindings; the refresh restores them.
    content.compile_materials();
    // The recompile sees only the content, so the indices held by the state now point past the end
    // of the list until the refresh runs.
    EXPECT_EQ(content.closures.property_fields.size(), base);
    EXPECT_EQ(refresh_process_state_field_descriptors(state, content)[0], static_cast<std::int32_t>(base));
    EXPECT_EQ(content.closures.property_fields.size(), base + 1);
}
