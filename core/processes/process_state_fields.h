// The six process StateField slots of a scene: primitive temperature, APAR,
// absorption partition, fluorescence yield and the SIF sources of the two
// faces. Publications check each slot's fixed quantity and dimensions and
// replace the whole set at once; the set's own registry and one
// StateField-backed PropertyField per present slot are rebuilt from the slots.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/capabilities/input_checks.h"
#include "core/processes/state_field.h"

namespace vorn {

inline constexpr int kProcessStateFieldSlotCount = 6;
enum class ProcessStateFieldSlotId : int {
    temperature = 0,
    apar = 1,
    absorption_partition = 2,
    fluorescence_yield = 3,
    sif_normal_face = 4,
    sif_reverse_face = 5,
};

// The fixed quantity, value type, layout and producer of each slot.
struct ProcessStateFieldSlotKind {
    std::int32_t quantity;
    std::int32_t value_type;
    std::int32_t layout_code;
    std::uint8_t producer;
};
const ProcessStateFieldSlotKind& process_state_field_slot_kind(int slot);

struct ProcessStateFieldSlot {
    StateFieldDescriptor descriptor;
    std::vector<float> values;  // band-major for per-band slots: band * count + element
    bool present = false;
};

// PropertyField index per slot, -1 for no binding.
using ProcessBindingIndices = std::array<std::int32_t, kProcessStateFieldSlotCount>;
inline constexpr ProcessBindingIndices kNoProcessBindings = {-1, -1, -1, -1, -1, -1};

struct ProcessStateFieldSet {
    std::array<ProcessStateFieldSlot, kProcessStateFieldSlotCount> slots;
    StateFieldRegistry registry;  // without Turbid catalog
    ProcessBindingIndices binding_indices = kNoProcessBindings;
};
using ProcessStateFieldSetHandle = std::unique_ptr<ProcessStateFieldSet>;

ProcessStateFieldSetHandle make_process_state_fields();
// Deep copy; a new empty set when the source holds none.
ProcessStateFieldSetHandle clone_process_state_fields(const ProcessStateFieldSetHandle& source);
void assign_process_state_fields(ProcessStateFieldSetHandle& target, const ProcessStateFieldSetHandle& source);
void replace_process_state_fields(ProcessStateFieldSetHandle& target, ProcessStateFieldSetHandle&& source) noexcept;
void delete_process_state_fields(ProcessStateFieldSetHandle& handle) noexcept;

// Releases the slot's values; registry and bindings change at the next rebuild.
void clear_process_state_field_slot(ProcessStateFieldSet& set, int slot);

// Puts one host StateField into a slot; `values` is consumed in every case and
// the slot is unchanged on failure.
void set_process_state_field_slot(ProcessStateFieldSet& set, int slot, const StateFieldDescriptor& descriptor,
                                  std::vector<float>&& values);

const StateFieldRegistry& get_process_state_field_registry(const ProcessStateFieldSet& set);

// Slot 0 descriptor of the temperature setters.
StateFieldDescriptor make_primitive_temperature_descriptor(std::int32_t n_primitives, std::uint64_t state_revision);

struct PrimitiveFluorescencePublication {
    std::int32_t n_primitives = 0;
    std::int32_t n_apar_bands = 0;
    std::int32_t n_sif_bands = 0;
    std::int32_t matrix_set_id = -1;
    std::vector<float> apar;                  // n_primitives * n_apar_bands, band-major
    std::vector<float> absorption_partition;  // same size
    std::vector<float> fluorescence_yield;    // n_primitives
    std::vector<float> normal_face;           // n_primitives * n_sif_bands, band-major
    std::vector<float> reverse_face;
};

StateFieldDescriptor make_primitive_fluorescence_descriptor(std::int32_t value_type, std::int32_t quantity,
                                                            std::int32_t bands, std::int32_t layout_code,
                                                            std::int32_t n_primitives, std::uint64_t state_revision,
                                                            std::uint64_t apar_identity,
                                                            std::uint64_t matrix_identity);

// FNV-1a basis combined with every APAR value's 32-bit pattern; never 0.
std::uint64_t primitive_apar_identity(const std::vector<float>& apar);

// Replace slots 1 to 5, or 4 and 5, through a clone of the set; the set is
// untouched when they throw. The value arrays are consumed either way.
void publish_primitive_fluorescence_state_fields(ProcessStateFieldSetHandle& set,
                                                 PrimitiveFluorescencePublication&& publication,
                                                 std::uint64_t state_revision);
void publish_sided_sif_source_state_fields(ProcessStateFieldSetHandle& set, std::int32_t n_primitives,
                                           std::int32_t n_sif_bands, std::vector<float>&& normal_face,
                                           std::vector<float>&& reverse_face, std::uint64_t state_revision);

// A rebuilt registry and the PropertyField entries it needs, not yet installed.
struct ProcessStateFieldBinding {
    int slot;
    std::int32_t value_type;
    std::int32_t quantity;
    std::int32_t resource;
    std::int32_t bands;
};
struct StagedProcessStateFieldRegistry {
    StateFieldRegistry registry;
    std::vector<ProcessStateFieldBinding> bindings;  // present slots, in slot order
};
StagedProcessStateFieldRegistry stage_process_state_field_registry(const ProcessStateFieldSet& set);

// Installs a staged rebuild: the set's registry, one StateField-backed entry
// {2, value type, quantity, resource, bands, 0, -1} per present slot appended
// to `property_fields`, and the binding indices. Nothing here can fail once
// the capacity is reserved.
template <class PropertyFieldList>
ProcessBindingIndices install_process_state_field_registry(ProcessStateFieldSet& set,
                                                           StagedProcessStateFieldRegistry&& staged,
                                                           PropertyFieldList& property_fields) {
    using PropertyField = typename PropertyFieldList::value_type;
    check_device_index(property_fields.size() + staged.bindings.size(), "PropertyField table");
    property_fields.reserve(property_fields.size() + staged.bindings.size());
    ProcessBindingIndices indices = kNoProcessBindings;
    for (const ProcessStateFieldBinding& b : staged.bindings) {
        indices[static_cast<std::size_t>(b.slot)] = static_cast<std::int32_t>(property_fields.size());
        property_fields.push_back(PropertyField{2, b.value_type, b.quantity, b.resource, b.bands, 0.0f, -1});
    }
    set.registry = std::move(staged.registry);
    set.binding_indices = indices;
    return indices;
}

// Rebuilds the set's registry from its present slots and appends their
// PropertyField bindings; the caller has cut its list back to the entries of
// its material tables. On failure nothing changes.
template <class PropertyFieldList>
ProcessBindingIndices rebuild_process_state_field_registry(ProcessStateFieldSet& set,
                                                           PropertyFieldList& property_fields) {
    return install_process_state_field_registry(set, stage_process_state_field_registry(set), property_fields);
}

}  // namespace vorn
