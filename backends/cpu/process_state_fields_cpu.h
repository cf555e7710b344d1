// The CPU scene's process StateFields: the slot set, the six binding indices
// its transport reads, the process StateField revision, and the refresh that
// re-derives the StateField-backed PropertyField entries behind the material
// entries after every change. Every change is staged on a copy and installed
// only when it is complete, so a refused publication leaves the slots, the
// PropertyField list, the bindings and the revision as they were.
//
// Header-only over the scene's PropertyField list type, an aggregate of the
// seven words {source, value type, quantity, offset, count, value, fallback}.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/capabilities/input_checks.h"
#include "core/processes/process_state_fields.h"

namespace vorn::embree {

struct EmbreeProcessStateFields {
    ProcessStateFieldSetHandle set = make_process_state_fields();
    ProcessBindingIndices binding_indices = kNoProcessBindings;
    std::uint64_t revision = 0;       // raised by one by each successful publication
    std::size_t descriptor_base = 0;  // PropertyField entries of the material tables, set by the material compile
};

// Stages `change` on a copy of the set, rebuilds its registry, then installs
// set, bindings and PropertyField entries together. `change` receives the
// staged set handle.
template <class PropertyFieldList, class Change>
ProcessBindingIndices change_process_state_fields(EmbreeProcessStateFields& state, PropertyFieldList& property_fields,
                                                  Change&& change) {
    const std::size_t base = state.descriptor_base;
    if (property_fields.size() < base) throw std::logic_error("Embree process StateField descriptor base is invalid");
    ProcessStateFieldSetHandle staged = clone_process_state_fields(state.set);
    change(staged);
    StagedProcessStateFieldRegistry registry = stage_process_state_field_registry(*staged);
    check_device_index(base + registry.bindings.size(), "PropertyField table");
    property_fields.reserve(base + registry.bindings.size());
    // Commit: nothing below can fail.
    property_fields.erase(property_fields.begin() + static_cast<std::ptrdiff_t>(base), property_fields.end());
    const ProcessBindingIndices indices = install_process_state_field_registry(*staged, std::move(registry), property_fields);
    replace_process_state_fields(state.set, std::move(staged));
    state.binding_indices = indices;
    return indices;
}

// Drops the bindings of the previous refresh and appends one per present slot.
template <class PropertyFieldList>
ProcessBindingIndices refresh_process_state_field_descriptors(EmbreeProcessStateFields& state,
                                                              PropertyFieldList& property_fields) {
    return change_process_state_fields(state, property_fields, [](ProcessStateFieldSetHandle&) {});
}

// Slot 0, one temperature per primitive.
template <class PropertyFieldList>
ProcessBindingIndices publish_primitive_temperatures(EmbreeProcessStateFields& state, PropertyFieldList& property_fields,
                                                     std::int32_t n_primitives, std::vector<float>&& temperatures) {
    std::vector<float> values = std::move(temperatures);
    const std::uint64_t revision = state.revision + 1;
    const ProcessBindingIndices indices =
        change_process_state_fields(state, property_fields, [&](ProcessStateFieldSetHandle& staged) {
            set_process_state_field_slot(*staged, static_cast<int>(ProcessStateFieldSlotId::temperature),
                                         make_primitive_temperature_descriptor(n_primitives, revision), std::move(values));
        });
    state.revision = revision;
    return indices;
}

// Slots 1 to 5.
template <class PropertyFieldList>
ProcessBindingIndices publish_primitive_fluorescence(EmbreeProcessStateFields& state, PropertyFieldList& property_fields,
                                                     PrimitiveFluorescencePublication&& publication) {
    PrimitiveFluorescencePublication p = std::move(publication);
    const std::uint64_t revision = state.revision + 1;
    const ProcessBindingIndices indices =
        change_process_state_fields(state, property_fields, [&](ProcessStateFieldSetHandle& staged) {
            publish_primitive_fluorescence_state_fields(staged, std::move(p), revision);
        });
    state.revision = revision;
    return indices;
}

// Slots 4 and 5.
template <class PropertyFieldList>
ProcessBindingIndices publish_sided_sif_sources(EmbreeProcessStateFields& state, PropertyFieldList& property_fields,
                                                std::int32_t n_primitives, std::int32_t n_sif_bands,
                                                std::vector<float>&& normal_face, std::vector<float>&& reverse_face) {
    std::vector<float> normal = std::move(normal_face);
    std::vector<float> reverse = std::move(reverse_face);
    const std::uint64_t revision = state.revision + 1;
    const ProcessBindingIndices indices =
        change_process_state_fields(state, property_fields, [&](ProcessStateFieldSetHandle& staged) {
            publish_sided_sif_source_state_fields(staged, n_primitives, n_sif_bands, std::move(normal),
                                                  std::move(reverse), revision);
        });
    state.revision = revision;
    return indices;
}

// Clears the temperature slot (0) or the fluorescence slots (1 to 5).
template <class PropertyFieldList>
ProcessBindingIndices clear_primitive_temperatures(EmbreeProcessStateFields& state, PropertyFieldList& property_fields) {
    return change_process_state_fields(state, property_fields, [](ProcessStateFieldSetHandle& staged) {
        clear_process_state_field_slot(*staged, static_cast<int>(ProcessStateFieldSlotId::temperature));
    });
}
template <class PropertyFieldList>
ProcessBindingIndices clear_primitive_fluorescence(EmbreeProcessStateFields& state, PropertyFieldList& property_fields) {
    return change_process_state_fields(state, property_fields, [](ProcessStateFieldSetHandle& staged) {
        for (int slot = 1; slot < kProcessStateFieldSlotCount; ++slot) clear_process_state_field_slot(*staged, slot);
    });
}

}  // namespace vorn::embree
