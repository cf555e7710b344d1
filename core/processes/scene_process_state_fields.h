// A scene's process StateFields bound as they change: the slot set, the six
// binding indices its transport reads, the process StateField revision, and
// the refresh that re-derives the StateField-backed PropertyField entries
// behind the material entries after every change. Every change is staged on a copy and installed
// only when it is complete, so a refused publication leaves the slots, the
// PropertyField list, the bindings and the revision as they were.
//
// The PropertyField list and its material part are the shared scene content's
// (closures.property_fields, material_property_field_count). The material
// compile of a build rebuilds that list, so the build refreshes afterwards.
// `label` names the backend in the messages.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/capabilities/input_checks.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/processes/process_state_fields.h"

namespace vorn {

struct SceneProcessStateFields {
    explicit SceneProcessStateFields(const char* backend_label) : label(backend_label) {}

    const char* label;  // "Embree", "Vulkan": names the backend in messages
    ProcessStateFieldSetHandle set = make_process_state_fields();
    ProcessBindingIndices binding_indices = kNoProcessBindings;
    std::uint64_t revision = 0;  // raised by one by each successful publication
};

// A publication's staged set and PropertyField list, offered before they are
// installed; a backend that keeps device copies of the tables uploads them
// aside here and may throw to refuse the change.
struct NoTablePreparation {
    void operator()(const ProcessStateFieldSet&, const std::vector<scene::PropertyField>&) const {}
};

// Stages `change` on a copy of the set, rebuilds its registry on a copy of the
// PropertyField list, lets `prepare` see both, then installs set, bindings and
// PropertyField entries together. `change` receives the staged set handle.
template <class Change, class Prepare = NoTablePreparation>
ProcessBindingIndices change_process_state_fields(SceneProcessStateFields& state, scene::SceneContent& content,
                                                  Change&& change, Prepare&& prepare = Prepare{}) {
    std::vector<scene::PropertyField>& property_fields = content.closures.property_fields;
    if (property_fields.size() < content.material_property_field_count) {
        throw std::logic_error(std::string(state.label) + " process StateField descriptor base is invalid");
    }
    const auto base = static_cast<std::ptrdiff_t>(content.material_property_field_count);
    ProcessStateFieldSetHandle staged = clone_process_state_fields(state.set);
    change(staged);
    std::vector<scene::PropertyField> list(property_fields.begin(), property_fields.begin() + base);
    const ProcessBindingIndices indices = rebuild_process_state_field_registry(*staged, list);
    prepare(static_cast<const ProcessStateFieldSet&>(*staged), static_cast<const std::vector<scene::PropertyField>&>(list));
    // Commit: nothing below can fail.
    property_fields.swap(list);
    replace_process_state_fields(state.set, std::move(staged));
    state.binding_indices = indices;
    return indices;
}

// Drops the bindings of the previous refresh and appends one per present slot.
inline ProcessBindingIndices refresh_process_state_field_descriptors(SceneProcessStateFields& state,
                                                                     scene::SceneContent& content) {
    return change_process_state_fields(state, content, [](ProcessStateFieldSetHandle&) {});
}

// Publishes `change(staged set handle, revision)` at the next revision; the
// revision is raised only when the publication is installed.
template <class Change, class Prepare = NoTablePreparation>
ProcessBindingIndices publish_process_state_fields(SceneProcessStateFields& state, scene::SceneContent& content,
                                                   Change&& change, Prepare&& prepare = Prepare{}) {
    const std::uint64_t revision = state.revision + 1;
    const ProcessBindingIndices indices = change_process_state_fields(
        state, content, [&](ProcessStateFieldSetHandle& staged) { change(staged, revision); },
        std::forward<Prepare>(prepare));
    state.revision = revision;
    return indices;
}

// Slot 0, one temperature per primitive, on a set handle; `temperatures` is
// consumed either way and the set is unchanged on failure.
inline void publish_primitive_temperature_state_field(ProcessStateFieldSetHandle& set, std::int32_t n_primitives,
                                                      std::vector<float>&& temperatures, std::uint64_t revision) {
    set_process_state_field_slot(*set, static_cast<int>(ProcessStateFieldSlotId::temperature),
                                 make_primitive_temperature_descriptor(n_primitives, revision),
                                 std::move(temperatures));
}

// Slot 0.
inline ProcessBindingIndices publish_primitive_temperatures(SceneProcessStateFields& state,
                                                            scene::SceneContent& content, std::int32_t n_primitives,
                                                            std::vector<float>&& temperatures) {
    std::vector<float> values = std::move(temperatures);
    return publish_process_state_fields(
        state, content, [&](ProcessStateFieldSetHandle& staged, std::uint64_t revision) {
            publish_primitive_temperature_state_field(staged, n_primitives, std::move(values), revision);
        });
}

// Slots 1 to 5.
inline ProcessBindingIndices publish_primitive_fluorescence(SceneProcessStateFields& state,
                                                            scene::SceneContent& content,
                                                            PrimitiveFluorescencePublication&& publication) {
    PrimitiveFluorescencePublication p = std::move(publication);
    return publish_process_state_fields(state, content,
                                        [&](ProcessStateFieldSetHandle& staged, std::uint64_t revision) {
                                            publish_primitive_fluorescence_state_fields(staged, std::move(p), revision);
                                        });
}

// Slots 4 and 5.
inline ProcessBindingIndices publish_sided_sif_sources(SceneProcessStateFields& state, scene::SceneContent& content,
                                                       std::int32_t n_primitives, std::int32_t n_sif_bands,
                                                       std::vector<float>&& normal_face,
                                                       std::vector<float>&& reverse_face) {
    std::vector<float> normal = std::move(normal_face);
    std::vector<float> reverse = std::move(reverse_face);
    return publish_process_state_fields(
        state, content, [&](ProcessStateFieldSetHandle& staged, std::uint64_t revision) {
            publish_sided_sif_source_state_fields(staged, n_primitives, n_sif_bands, std::move(normal),
                                                  std::move(reverse), revision);
        });
}

// Clears slots [first, end) without a publication: the revision stays.
inline void clear_process_state_field_slots(ProcessStateFieldSet& set, int first, int end) {
    for (int slot = first; slot < end; ++slot) clear_process_state_field_slot(set, slot);
}
template <class Prepare = NoTablePreparation>
ProcessBindingIndices clear_process_state_field_slots(SceneProcessStateFields& state, scene::SceneContent& content,
                                                      int first, int end, Prepare&& prepare = Prepare{}) {
    return change_process_state_fields(
        state, content, [&](ProcessStateFieldSetHandle& staged) { clear_process_state_field_slots(*staged, first, end); },
        std::forward<Prepare>(prepare));
}

// Clears the temperature slot (0) or the fluorescence slots (1 to 5).
inline ProcessBindingIndices clear_primitive_temperatures(SceneProcessStateFields& state,
                                                          scene::SceneContent& content) {
    return clear_process_state_field_slots(state, content, 0, 1);
}
inline ProcessBindingIndices clear_primitive_fluorescence(SceneProcessStateFields& state,
                                                          scene::SceneContent& content) {
    return clear_process_state_field_slots(state, content, 1, kProcessStateFieldSlotCount);
}

}  // namespace vorn
