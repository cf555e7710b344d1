/*
 * Keeps the six StateField slots of a scene consistent while simulation steps publish new values
 * into them. A publication clones the current set, fills slots in the clone through
 * set_process_state_field_slot, which checks every value, and swaps the clone in at the end, so a
 * throw on the way leaves the published set as it was. Changing slots does not touch the registry
 * or the binding indices; these keep describing the previous rebuild until
 * stage_process_state_field_registry builds a new registry from the present slots and the header's
 * install template moves it in.
 */
#include "core/processes/process_state_fields.h"

#include <cmath>
#include <cstring>

namespace vorn {

namespace {

// Indexed by ProcessStateFieldSlotId, so the row order must follow that enum. The last two rows
// are identical: the kind check cannot tell the normal face from the reverse face, and callers
// must pick the right slot themselves.
constexpr ProcessStateFieldSlotKind kSlots[kProcessStateFieldSlotCount] = {
    {kQuantityTemperature, 0, 0, kProducerTemperature},
    {kQuantityApar, 1, 1, kProducerFluorescence},
    {kQuantityAbsorptionPartition, 1, 1, kProducerFluorescence},
    {kQuantityFluorescenceYield, 0, 0, kProducerFluorescence},
    {kQuantitySifSource, 1, 1, kProducerFluorescence},
    {kQuantitySifSource, 1, 1, kProducerFluorescence},
};

void check_slot(int slot) {
    if (slot < 0 || slot >= kProcessStateFieldSlotCount) throw std::invalid_argument("process StateField slot is invalid");
}

}  // namespace

// The reference points into a static table and stays valid for the whole run.
const ProcessStateFieldSlotKind& process_state_field_slot_kind(int slot) {
    check_slot(slot);
    return kSlots[slot];
}

ProcessStateFieldSetHandle make_process_state_fields() { return std::make_unique<ProcessStateFieldSet>(); }

// The registry and binding indices are copied along with the slots, so a clone still answers
// lookups as the source did at its last rebuild. A slot that was cleared but kept its old
// descriptor comes out with a default one.
ProcessStateFieldSetHandle clone_process_state_fields(const ProcessStateFieldSetHandle& source) {
    if (!source) return make_process_state_fields();
    ProcessStateFieldSetHandle copy = make_process_state_fields();
    for (int i = 0; i < kProcessStateFieldSlotCount; ++i) {
        const ProcessStateFieldSlot& from = source->slots[i];
        if (!from.present) continue;  // an absent slot carries nothing
        copy->slots[i] = from;
    }
    copy->registry = source->registry;
    copy->binding_indices = source->binding_indices;
    return copy;
}

// Cloning before the swap means a failed allocation leaves the target unchanged. The old target
// set is freed with the local handle on return.
void assign_process_state_fields(ProcessStateFieldSetHandle& target, const ProcessStateFieldSetHandle& source) {
    if (&target == &source) return;
    ProcessStateFieldSetHandle copy = clone_process_state_fields(source);
    target.swap(copy);
}

// Taking the source into a local first leaves it null and makes a self-replacement harmless: the
// set moves out and is swapped straight back. The target's former set dies with the local.
void replace_process_state_fields(ProcessStateFieldSetHandle& target, ProcessStateFieldSetHandle&& source) noexcept {
    ProcessStateFieldSetHandle taken = std::move(source);
    target.swap(taken);
}

void delete_process_state_fields(ProcessStateFieldSetHandle& handle) noexcept { handle.reset(); }

void clear_process_state_field_slot(ProcessStateFieldSet& set, int slot) {
    check_slot(slot);
    ProcessStateFieldSlot& s = set.slots[static_cast<std::size_t>(slot)];
    if (!s.present) return;
    // Swapping with an empty temporary gives the memory back; clear() would keep the capacity
    // allocated.
    std::vector<float>().swap(s.values);
    s.present = false;
}

// Every check runs before the first write to the slot, which is what keeps the old contents intact
// when one throws.
void set_process_state_field_slot(ProcessStateFieldSet& set, int slot, const StateFieldDescriptor& descriptor,
                                  std::vector<float>&& values) {
    std::vector<float> owned = std::move(values);  // consumed in every case
    check_slot(slot);
    const ProcessStateFieldSlotKind& kind = kSlots[slot];
    if (descriptor.quantity != kind.quantity || descriptor.value_type != kind.value_type) {
        throw std::invalid_argument("process StateField slot quantity/value type mismatch");
    }
    validate_state_field_descriptor(descriptor);
    if (descriptor.residency != 0) throw std::invalid_argument("process StateField adapter requires host-visible values");
    // Both factors are widened before multiplying, since a product of two 32-bit counts can pass
    // 32 bits. For example, 1000 elements in 4 bands need exactly 4000 values.
    const std::uint64_t expected = static_cast<std::uint64_t>(descriptor.count) * static_cast<std::uint64_t>(descriptor.bands);
    if (expected != owned.size()) throw std::invalid_argument("process StateField values do not match declared dimensions");
    for (float v : owned) {
        if (!std::isfinite(v)) throw std::invalid_argument("process StateField values must be finite");
    }
    ProcessStateFieldSlot& s = set.slots[static_cast<std::size_t>(slot)];
    s.descriptor = descriptor;
    s.values.swap(owned);  // the previous values leave with `owned`
    s.present = true;
}

const StateFieldRegistry& get_process_state_field_registry(const ProcessStateFieldSet& set) { return set.registry; }

// Value type 0, layout 0 and a single band match the temperature row of kSlots, so the slot setter
// accepts the result.
StateFieldDescriptor make_primitive_temperature_descriptor(std::int32_t n_primitives, std::uint64_t state_revision) {
    return make_state_field_descriptor(kProducerTemperature, 1, state_revision, 0, kQuantityTemperature, 0, 0,
                                       n_primitives, 1, {});
}

// Records what the field was computed from: the APAR identity is attached as upstream 1 and the
// matrix identity as upstream 2. A refusal of either is a logic_error, because the publishing code
// derives both itself and never passes 0.
StateFieldDescriptor make_primitive_fluorescence_descriptor(std::int32_t value_type, std::int32_t quantity,
                                                            std::int32_t bands, std::int32_t layout_code,
                                                            std::int32_t n_primitives, std::uint64_t state_revision,
                                                            std::uint64_t apar_identity,
                                                            std::uint64_t matrix_identity) {
    StateFieldDescriptor d = make_state_field_descriptor(kProducerFluorescence, 1, state_revision, value_type, quantity, 0,
                                                         layout_code, n_primitives, bands, {});
    if (!add_state_field_upstream(d, apar_identity, 1) || !add_state_field_upstream(d, matrix_identity, 2)) {
        throw std::logic_error("primitive fluorescence upstream identity is invalid");
    }
    return d;
}

std::uint64_t primitive_apar_identity(const std::vector<float>& apar) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (float v : apar) {
        std::uint32_t bits;
        // Hashing the bit pattern separates values that compare equal, such as 0.0 and -0.0, and
        // memcpy reads it without breaking aliasing rules. An empty array yields the starting
        // basis.
        std::memcpy(&bits, &v, sizeof(bits));
        h = state_field_combine(h, bits);
    }
    return h == 0 ? 1 : h;
}

// Fills the five fluorescence slots with one revision and one pair of upstream identities, so they
// can be recognised as belonging together. The temperature slot is carried over by the clone.
void publish_primitive_fluorescence_state_fields(ProcessStateFieldSetHandle& set,
                                                 PrimitiveFluorescencePublication&& publication,
                                                 std::uint64_t state_revision) {
    PrimitiveFluorescencePublication p = std::move(publication);  // consumed in every case
    if (p.n_primitives <= 0 || p.n_apar_bands <= 0 || p.n_sif_bands <= 0 || p.matrix_set_id < 0 || state_revision == 0) {
        throw std::invalid_argument("primitive fluorescence StateField publication is incomplete");
    }
    ProcessStateFieldSetHandle staged = clone_process_state_fields(set);
    // Must be computed before the loop below, which moves the APAR values out of the publication.
    const std::uint64_t apar_identity = primitive_apar_identity(p.apar);
    // Set ids start at 0, so adding 1 keeps the identity non-zero: id 0 becomes 1. The cast comes
    // first so that the largest 32-bit id cannot overflow.
    const std::uint64_t matrix_identity = static_cast<std::uint64_t>(p.matrix_set_id) + 1;
    struct Entry {
        ProcessStateFieldSlotId slot;
        std::int32_t bands;
        std::vector<float>* values;
    };
    // The pointers refer to the local publication, which outlives the loop. The yield has one
    // value per element, hence its fixed band count of 1.
    const Entry entries[] = {
        {ProcessStateFieldSlotId::apar, p.n_apar_bands, &p.apar},
        {ProcessStateFieldSlotId::absorption_partition, p.n_apar_bands, &p.absorption_partition},
        {ProcessStateFieldSlotId::fluorescence_yield, 1, &p.fluorescence_yield},
        {ProcessStateFieldSlotId::sif_normal_face, p.n_sif_bands, &p.normal_face},
        {ProcessStateFieldSlotId::sif_reverse_face, p.n_sif_bands, &p.reverse_face},
    };
    for (const Entry& e : entries) {
        const int slot = static_cast<int>(e.slot);
        const ProcessStateFieldSlotKind& kind = kSlots[slot];
        const StateFieldDescriptor d =
            make_primitive_fluorescence_descriptor(kind.value_type, kind.quantity, e.bands, kind.layout_code,
                                                   p.n_primitives, state_revision, apar_identity, matrix_identity);
        // A throw here, even at the last entry, discards only the staged clone.
        set_process_state_field_slot(*staged, slot, d, std::move(*e.values));
    }
    replace_process_state_fields(set, std::move(staged));
}

// Publishes the two SIF faces without any upstream identity, as the sources arrive already
// assembled. The remaining slots keep their values and descriptors.
void publish_sided_sif_source_state_fields(ProcessStateFieldSetHandle& set, std::int32_t n_primitives,
                                           std::int32_t n_sif_bands, std::vector<float>&& normal_face,
                                           std::vector<float>&& reverse_face, std::uint64_t state_revision) {
    std::vector<float> normal = std::move(normal_face);  // consumed in every case
    std::vector<float> reverse = std::move(reverse_face);
    if (n_primitives <= 0 || n_sif_bands <= 0 || state_revision == 0) {
        throw std::invalid_argument("preassembled fluorescence source publication is incomplete");
    }
    // One descriptor serves both faces; its value type 1 and layout 1 repeat the SIF rows of
    // kSlots.
    const StateFieldDescriptor d = make_state_field_descriptor(kProducerFluorescence, 1, state_revision, 1,
                                                               kQuantitySifSource, 0, 1, n_primitives, n_sif_bands, {});
    ProcessStateFieldSetHandle staged = clone_process_state_fields(set);
    set_process_state_field_slot(*staged, static_cast<int>(ProcessStateFieldSlotId::sif_normal_face), d, std::move(normal));
    set_process_state_field_slot(*staged, static_cast<int>(ProcessStateFieldSlotId::sif_reverse_face), d, std::move(reverse));
    replace_process_state_fields(set, std::move(staged));
}

// Works on a const set and returns everything new, so a failure leaves the set in use unaffected.
StagedProcessStateFieldRegistry stage_process_state_field_registry(const ProcessStateFieldSet& set) {
    StagedProcessStateFieldRegistry staged;
    for (int i = 0; i < kProcessStateFieldSlotCount; ++i) {
        const ProcessStateFieldSlot& slot = set.slots[i];
        if (!slot.present) continue;
        // The registry takes over its own copy, because the slot has to keep its values for later
        // clones and rebuilds.
        std::vector<float> values = slot.values;
        const std::int32_t r = register_host_state_field(staged.registry, slot.descriptor, std::move(values));
        if (r < 0 || static_cast<std::size_t>(r) >= staged.registry.resources.size()) {
            throw std::out_of_range("StateField resource id is invalid");
        }
        const StateFieldResource& resource = staged.registry.resources[static_cast<std::size_t>(r)];
        // The binding stores the slot number beside the resource index because absent slots are
        // skipped and the two drift apart: with slots 0 and 4 present, the second binding belongs
        // to slot 4.
        staged.bindings.push_back({i, resource.value_type, resource.quantity, r, resource.bands});
    }
    return staged;
}

}  // namespace vorn
