/*
 * Keeps per-primitive and per-instance temperatures, emissivities and SIF spectra, and publishes
 * the primitive temperatures and SIF spectra as slots of a set of state fields. A publishing
 * setter makes its checks and copies first, runs its slot change through publish, and then updates
 * the member arrays, so a throw on the way leaves those arrays as they were. policy_ decides
 * whether bindings follow at publication or at a later table preparation, whether a clear raises
 * the revision, and what an empty temperature array does. The setters for emissivities and
 * per-instance arrays touch neither the field set nor the revision.
 */
#include "core/processes/primitive_process_state.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/capabilities/input_checks.h"

namespace vorn {

namespace {

// The label comes first and unseparated, so each text passed as what starts with its own space.
void refuse(const char* label, const char* what) { throw std::invalid_argument(std::string(label) + what); }

// 0 K is allowed: such a primitive emits nothing.
bool non_negative_kelvin(float t) { return std::isfinite(t) && t >= 0.0f; }
// No surface emits more than a black body, nor less than nothing.
bool unit_interval(float e) { return e >= 0.0f && e <= 1.0f; }

}  // namespace

// Checks values but not lengths; set_instance_turbid_thermal_state compares the lengths before it
// calls this. All four arrays pass the finite check before the first range check, so a NaN
// emissivity is reported ahead of a temperature of -1 K.
void check_instance_turbid_thermal_values(const std::vector<float>& temperature_sunlit,
                                          const std::vector<float>& temperature_shaded,
                                          const std::vector<float>& sunlit_fraction,
                                          const std::vector<float>& emissivity) {
    check_finite_buffer(temperature_sunlit.data(), temperature_sunlit.size(), "instance temperature_sunlit");
    check_finite_buffer(temperature_shaded.data(), temperature_shaded.size(), "instance temperature_shaded");
    check_finite_buffer(sunlit_fraction.data(), sunlit_fraction.size(), "instance sunlit_fraction");
    check_finite_buffer(emissivity.data(), emissivity.size(), "instance emissivity");
    const auto bound = [](const std::vector<float>& v, bool (*within)(float), const char* name, const char* what) {
        check_buffer_bound(v.data(), v.size(), within, name, what);
    };
    bound(temperature_sunlit, non_negative_kelvin, "instance turbid thermal state: temperature_sunlit", ">= 0 K");
    bound(temperature_shaded, non_negative_kelvin, "instance turbid thermal state: temperature_shaded", ">= 0 K");
    bound(sunlit_fraction, unit_interval, "instance turbid thermal state: sunlit_fraction", "in [0, 1]");
    bound(emissivity, unit_interval, "instance turbid thermal state: emissivity", "in [0, 1]");
}

// Narrows a count to the int32 that the field functions take: 2147483647 passes, 2147483648
// throws. The error is std::overflow_error, unlike the std::invalid_argument used for wrong
// lengths.
std::int32_t PrimitiveProcessState::primitive_count(std::uint64_t n) const {
    if (n > 0x7fffffffu) throw std::overflow_error(std::string(policy_.label) + " primitive count exceeds int range");
    return static_cast<std::int32_t>(n);
}

namespace {

// A TablePreparation as the staged-change templates take it.
struct Preparing {
    // Held by reference, so a Preparing must not outlive the call that received the preparation.
    // One that tests false is skipped.
    const PrimitiveProcessState::TablePreparation& prepare;
    void operator()(const ProcessStateFieldSet& set, const std::vector<scene::PropertyField>& list) const {
        if (prepare) prepare(set, list);
    }
};

}  // namespace

// Runs one slot change under the binding policy. The changes passed in by the setters below move
// their captured arrays into the fields, so each can do its work just once. When binding is not on
// publication, prepare is not called here.
template <class Change>
void PrimitiveProcessState::publish(scene::SceneContent& content, const TablePreparation& prepare, Change&& change) {
    if (policy_.binding == ProcessStatePolicy::Binding::on_publication) {
        publish_process_state_fields(fields_, content, change, Preparing{prepare});
        return;
    }
    // Each slot change is all-or-nothing on its own; the bindings wait for
    // the next table preparation.
    const std::uint64_t revision = fields_.revision + 1;
    change(fields_.set, revision);
    // Stored after the change has returned: if it throws at revision 7, the counter stays at 7 and
    // the next attempt uses 8 again.
    fields_.revision = revision;
}

// Clears the slots from first up to, but not including, end. On-publication binding needs content
// and prepare, because the bindings are updated with the slots; otherwise the set alone is
// changed.
void PrimitiveProcessState::clear_slots(scene::SceneContent& content, int first, int end,
                                        const TablePreparation& prepare) {
    if (policy_.binding == ProcessStatePolicy::Binding::on_publication) {
        clear_process_state_field_slots(fields_, content, first, end, Preparing{prepare});
    } else {
        clear_process_state_field_slots(*fields_.set, first, end);
    }
    // Comes after the clear, so a clear that throws does not reach this increment.
    if (policy_.clears == ProcessStatePolicy::Clears::raise_revision) ++fields_.revision;
}

// Tests the six arrays for finite values and nothing else: lengths, and whether bounds_min lies
// below bounds_max, are not looked at here. The table holds pointers, so no array is copied.
void check_instance_sif_source_field_values(const InstanceSifSourceFields& fields) {
    const std::pair<const std::vector<float>*, const char*> arrays[] = {
        {&fields.spatial_spectra, "instance SIF spatial spectra"},
        {&fields.orientation_spectra, "instance SIF orientation spectra"},
        {&fields.joint_spectra, "instance SIF joint spectra"},
        {&fields.direct_joint_spectra, "instance SIF direct joint spectra"},
        {&fields.bounds_min, "instance SIF bounds_min"},
        {&fields.bounds_max, "instance SIF bounds_max"}};
    for (const auto& [values, name] : arrays) check_finite_buffer(values->data(), values->size(), name);
}

ProcessBindingIndices PrimitiveProcessState::refresh_bindings(scene::SceneContent& content) {
    return refresh_process_state_field_descriptors(fields_, content);
}

// Rebuilds the registry in the list handed in by the caller rather than in a scene's content, and
// remembers the resulting indices so that a later snapshot carries them.
ProcessBindingIndices PrimitiveProcessState::bind_prepared_tables(std::vector<scene::PropertyField>& property_fields) {
    fields_.binding_indices = rebuild_process_state_field_registry(*fields_.set, property_fields);
    return fields_.binding_indices;
}

// Takes everything that can fail, such as allocation, at this point, so that the restore can be
// noexcept. The per-instance arrays are not part of the snapshot.
PrimitiveThermalSnapshot PrimitiveProcessState::snapshot_thermal_state(const scene::SceneContent& content) const {
    PrimitiveThermalSnapshot snapshot;
    snapshot.temperatures = primitive_temperatures_;
    snapshot.emissivities = primitive_emissivities_;
    // A clone, because later publications change the set behind fields_.set and must not show
    // through in the snapshot.
    snapshot.set = clone_process_state_fields(fields_.set);
    snapshot.binding_indices = fields_.binding_indices;
    snapshot.revision = fields_.revision;
    snapshot.property_fields = content.closures.property_fields;
    return snapshot;
}

// Uses up the snapshot: the swaps leave the replaced arrays in it, so it can be restored once. The
// revision goes back as well: with a snapshot at 5 and a publication at 6, it reads 5 again
// afterwards.
void PrimitiveProcessState::restore_thermal_state(PrimitiveThermalSnapshot&& snapshot,
                                                  scene::SceneContent& content) noexcept {
    primitive_temperatures_.swap(snapshot.temperatures);
    primitive_emissivities_.swap(snapshot.emissivities);
    replace_process_state_fields(fields_.set, std::move(snapshot.set));
    fields_.binding_indices = snapshot.binding_indices;
    fields_.revision = snapshot.revision;
    content.closures.property_fields.swap(snapshot.property_fields);
}

// Checks length, values and count before anything changes. Zero primitives either clear the field
// or go on to be published with a count of 0, depending on policy_.empty_temperatures.
void PrimitiveProcessState::set_primitive_temperatures(std::vector<float> temperatures, std::uint64_t n_primitives,
                                                       scene::SceneContent& content, const TablePreparation& prepare) {
    if (temperatures.size() != n_primitives)
        refuse(policy_.label, " primitive temperature count must equal n_primitives()");
    check_buffer_bound(temperatures.data(), temperatures.size(), non_negative_kelvin, "primitive temperatures",
                       "finite and >= 0 K");
    const std::int32_t n = primitive_count(n_primitives);
    if (n == 0 && policy_.empty_temperatures == ProcessStatePolicy::EmptyTemperatures::clear) {
        // Nothing to describe: a StateField over no primitive does not exist.
        clear_primitive_temperatures(content, prepare);
        return;
    }
    // Two copies are needed: this one is moved into the state field, while the original becomes
    // the member array once publishing has succeeded.
    std::vector<float> published(temperatures);
    publish(content, prepare, [&](ProcessStateFieldSetHandle& set, std::uint64_t revision) {
        publish_primitive_temperature_state_field(set, n, std::move(published), revision);
    });
    primitive_temperatures_.swap(temperatures);
}

void PrimitiveProcessState::clear_primitive_temperatures(scene::SceneContent& content,
                                                         const TablePreparation& prepare) {
    // The slots go first because this call can throw; clearing the vector cannot.
    clear_slots(content, static_cast<int>(ProcessStateFieldSlotId::temperature), 1, prepare);
    primitive_temperatures_.clear();
}

void check_primitive_emissivities(const std::vector<float>& emissivities) {
    check_finite_buffer(emissivities.data(), emissivities.size(), "primitive emissivities");
    // The range test alone would also reject NaN, since both comparisons are then false; the
    // finite check before it gives such values their own report.
    check_buffer_bound(emissivities.data(), emissivities.size(), unit_interval, "primitive emissivities", "in [0, 1]");
}

// Emissivities have no state field here, so there is nothing to publish or bind, and the swap is
// the whole change.
void PrimitiveProcessState::set_primitive_emissivities(std::vector<float> emissivities, std::uint64_t n_primitives) {
    if (emissivities.size() != n_primitives)
        refuse(policy_.label, " primitive emissivity count must equal n_primitives()");
    check_primitive_emissivities(emissivities);
    primitive_emissivities_.swap(emissivities);
}

// Checks sizes, not values. Each face holds one value per band and primitive: 3 bands and 4
// primitives need 12 in normal_face and 12 in reverse_face.
void PrimitiveProcessState::check_sided_sif_spectra(std::size_t normal_face, std::size_t reverse_face,
                                                    std::int32_t n_sif_bands, std::uint64_t n_primitives) const {
    if (n_sif_bands <= 0) refuse(policy_.label, " SIF band count must be positive");
    // The band count is known to be positive here, so the cast cannot turn a negative into a huge
    // number, and widening first keeps the product out of 32-bit arithmetic.
    const std::uint64_t expected = static_cast<std::uint64_t>(n_sif_bands) * n_primitives;
    if (normal_face != expected || reverse_face != expected) throw std::invalid_argument(policy_.sided_sif_length_message);
}

void PrimitiveProcessState::set_primitive_sif_spectra_sided(std::vector<float> normal_face,
                                                            std::vector<float> reverse_face, std::int32_t n_sif_bands,
                                                            std::uint64_t n_primitives, scene::SceneContent& content,
                                                            const TablePreparation& prepare) {
    check_sided_sif_spectra(normal_face.size(), reverse_face.size(), n_sif_bands, n_primitives);
    const std::int32_t n = primitive_count(n_primitives);
    // Joined before publishing, since the change moves both faces away. The normal face comes
    // first, so with 3 bands and 4 primitives the reverse face starts at index 12.
    std::vector<float> both;
    both.reserve(normal_face.size() + reverse_face.size());
    both.insert(both.end(), normal_face.begin(), normal_face.end());
    both.insert(both.end(), reverse_face.begin(), reverse_face.end());
    publish(content, prepare, [&](ProcessStateFieldSetHandle& set, std::uint64_t revision) {
        publish_sided_sif_source_state_fields(set, n, n_sif_bands, std::move(normal_face), std::move(reverse_face),
                                              revision);
    });
    primitive_sif_spectra_.swap(both);
    sif_band_count_ = n_sif_bands;
    // Directly given spectra are marked by id 0 together with the direct flag;
    // clear_primitive_sif_spectra uses -1 for no source at all.
    fluorescence_matrix_set_id_ = 0;
    sif_spectra_direct_ = true;
}

// Gathers the arrays into one publication so that all fluorescence slots change in a single step
// under one revision. This method itself checks just that the primitive count fits int32; array
// lengths are not compared here.
void PrimitiveProcessState::set_primitive_fluorescence_state_sided(
    std::vector<float> normal_face, std::vector<float> reverse_face, std::int32_t n_sif_bands, std::vector<float> apar,
    std::int32_t n_apar_bands, std::vector<float> absorption_partition, std::vector<float> fluorescence_yield,
    std::int32_t matrix_set_id, std::uint64_t n_primitives, scene::SceneContent& content,
    const TablePreparation& prepare) {
    PrimitiveFluorescencePublication publication;
    publication.n_primitives = primitive_count(n_primitives);
    publication.n_apar_bands = n_apar_bands;
    publication.n_sif_bands = n_sif_bands;
    publication.matrix_set_id = matrix_set_id;
    publication.apar = std::move(apar);
    publication.absorption_partition = std::move(absorption_partition);
    publication.fluorescence_yield = std::move(fluorescence_yield);
    publication.normal_face = std::move(normal_face);
    publication.reverse_face = std::move(reverse_face);
    publish(content, prepare, [&](ProcessStateFieldSetHandle& set, std::uint64_t revision) {
        publish_primitive_fluorescence_state_fields(set, std::move(publication), revision);
    });
    // The StateFields now carry the source: directly given spectra are dropped.
    primitive_sif_spectra_.clear();
    sif_band_count_ = n_sif_bands;
    fluorescence_matrix_set_id_ = matrix_set_id;
    sif_spectra_direct_ = false;
}

// Clears the slots from apar to the end of the set, which covers both ways of giving a source,
// direct spectra and fluorescence state. The members are reset after the slots, since clearing
// those may throw.
void PrimitiveProcessState::clear_primitive_sif_spectra(scene::SceneContent& content, const TablePreparation& prepare) {
    clear_slots(content, static_cast<int>(ProcessStateFieldSlotId::apar), kProcessStateFieldSlotCount, prepare);
    primitive_sif_spectra_.clear();
    sif_band_count_ = 0;
    fluorescence_matrix_set_id_ = -1;
    sif_spectra_direct_ = false;
}

// Replaces the primitive and instance thermal arrays as one step: what can throw comes first, then
// the swaps. The method itself checks just the primitive count, so the caller must supply arrays
// that already agree in length and range. After the call p holds the previous arrays.
void PrimitiveProcessState::publish_thermal_state(ThermalStatePublication&& p, scene::SceneContent& content,
                                                  const TablePreparation& prepare) {
    const std::int32_t n = primitive_count(p.primitive_temperature.size());
    // publish does not call prepare under this policy, so it is called here, before any change; if
    // it throws, the old state stands. It sees the current set, not the one about to be published.
    if (policy_.binding != ProcessStatePolicy::Binding::on_publication && prepare)
        prepare(*fields_.set, content.closures.property_fields);
    std::vector<float> published(p.primitive_temperature);
    publish(content, prepare, [&](ProcessStateFieldSetHandle& set, std::uint64_t revision) {
        // An empty array clears the slot inside the change, so the revision advances as for any
        // other publication, whatever policy_.clears says.
        if (published.empty()) {
            clear_process_state_field_slot(*set, static_cast<int>(ProcessStateFieldSlotId::temperature));
        } else {
            publish_primitive_temperature_state_field(set, n, std::move(published), revision);
        }
    });
    // Nothing below can fail.
    primitive_temperatures_.swap(p.primitive_temperature);
    primitive_emissivities_.swap(p.primitive_emissivity);
    instance_temperature_sunlit_.swap(p.instance_temperature_sunlit);
    instance_temperature_shaded_.swap(p.instance_temperature_shaded);
    instance_sunlit_fraction_.swap(p.instance_sunlit_fraction);
    instance_emissivity_.swap(p.instance_emissivity);
}

// All four arrays are checked before the first swap, so they are replaced together or not at all,
// and they keep equal lengths, one value per instance.
void PrimitiveProcessState::set_instance_turbid_thermal_state(std::vector<float> temperature_sunlit,
                                                              std::vector<float> temperature_shaded,
                                                              std::vector<float> sunlit_fraction,
                                                              std::vector<float> emissivity,
                                                              std::uint64_t n_instances) {
    if (temperature_sunlit.size() != n_instances || temperature_shaded.size() != n_instances ||
        sunlit_fraction.size() != n_instances || emissivity.size() != n_instances) {
        refuse(policy_.label, " instance turbid thermal state: every array length must equal num_instances()");
    }
    check_instance_turbid_thermal_values(temperature_sunlit, temperature_shaded, sunlit_fraction, emissivity);
    instance_temperature_sunlit_.swap(temperature_sunlit);
    instance_temperature_shaded_.swap(temperature_shaded);
    instance_sunlit_fraction_.swap(sunlit_fraction);
    instance_emissivity_.swap(emissivity);
}

void PrimitiveProcessState::clear_instance_turbid_thermal_state() noexcept {
    instance_temperature_sunlit_.clear();
    instance_temperature_shaded_.clear();
    instance_sunlit_fraction_.clear();
    instance_emissivity_.clear();
}

// Expects bands times instances values: 2 bands and 3 instances need 6. With no instances an empty
// array is accepted, and the band count is still stored.
void PrimitiveProcessState::set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands,
                                                     std::uint64_t n_instances) {
    if (n_sif_bands <= 0) refuse(policy_.label, " instance SIF band count must be positive");
    if (spectra.size() != static_cast<std::uint64_t>(n_sif_bands) * n_instances) {
        refuse(policy_.label, " instance SIF spectrum size must equal bands * num_instances()");
    }
    check_finite_buffer(spectra.data(), spectra.size(), "instance SIF spectra");
    instance_sif_spectra_.swap(spectra);
    // The primitive SIF setters write this same field, so it holds the band count of whichever
    // call came last.
    sif_band_count_ = n_sif_bands;
}

void PrimitiveProcessState::clear_instance_sif_spectra() noexcept {
    instance_sif_spectra_.clear();
    sif_band_count_ = 0;
}

}  // namespace vorn
