// The per-primitive and per-instance process state of a scene: primitive
// temperatures, emissivities and SIF spectra, the sided fluorescence state
// (APAR, absorption partition, yield) published as process StateFields, the
// per-instance Turbid thermal state, SIF spectra and SIF source fields. Each
// scene manager owns one and delegates to it.
//
// Every setter checks, publishes first (a publication is all-or-nothing) and
// only then stores its arrays with operations that cannot fail, so a refused
// call changes nothing. The behaviour that differs between the backends is
// chosen by the backend record's ProcessStatePolicy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/backend_traits.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/processes/process_state_fields.h"
#include "core/processes/scene_process_state_fields.h"

namespace vorn {

// Per-instance SIF sources resolved in space and orientation.
struct InstanceSifSourceFields {
    std::vector<float> spatial_spectra, orientation_spectra, joint_spectra, direct_joint_spectra;
    std::vector<float> bounds_min, bounds_max;
    std::vector<std::int32_t> grid_dims;
    std::int32_t n_sif_bands = 0, spatial_cell_stride = 0, orientation_theta_bins = 0, orientation_phi_bins = 0;
};

// The array sizes instance SIF source fields take for their dimensions and
// instance count: spectra per band, spatial cell and orientation bin of each
// instance, and a bounds corner or grid dimensions of three values per
// instance. The products are taken in 64-bit unsigned arithmetic, the type of
// the sizes they are compared with.
struct InstanceSifLayout {
    std::uint64_t spatial_spectra = 0;      // bands x cells x instances
    std::uint64_t orientation_spectra = 0;  // theta x phi bins x bands x instances
    std::uint64_t joint_spectra = 0;        // theta x phi bins x bands x cells x instances (direct ones alike)
    std::uint64_t per_instance_triples = 0; // 3 x instances: bounds_min, bounds_max, grid_dims
};

inline InstanceSifLayout instance_sif_layout(std::uint64_t bands, std::uint64_t cells, std::uint64_t theta_bins,
                                             std::uint64_t phi_bins, std::uint64_t instances) {
    const std::uint64_t orientation = theta_bins * phi_bins * bands;
    InstanceSifLayout l;
    l.spatial_spectra = bands * cells * instances;
    l.orientation_spectra = orientation * instances;
    l.joint_spectra = orientation * cells * instances;
    l.per_instance_triples = 3 * instances;
    return l;
}

// The layout of the fields' own dimensions.
inline InstanceSifLayout instance_sif_layout(const InstanceSifSourceFields& f, std::uint64_t instances) {
    return instance_sif_layout(static_cast<std::uint64_t>(f.n_sif_bands), static_cast<std::uint64_t>(f.spatial_cell_stride),
                               static_cast<std::uint64_t>(f.orientation_theta_bins),
                               static_cast<std::uint64_t>(f.orientation_phi_bins), instances);
}

inline bool instance_sif_layout_matches(const InstanceSifSourceFields& f, const InstanceSifLayout& l) {
    return f.spatial_spectra.size() == l.spatial_spectra && f.orientation_spectra.size() == l.orientation_spectra &&
           f.joint_spectra.size() == l.joint_spectra && f.direct_joint_spectra.size() == l.joint_spectra &&
           f.bounds_min.size() == l.per_instance_triples && f.bounds_max.size() == l.per_instance_triples &&
           f.grid_dims.size() == l.per_instance_triples;
}

// Every spectrum and bound must be finite: std::invalid_argument
// "<array> contains a non-finite value".
void check_instance_sif_source_field_values(const InstanceSifSourceFields& fields);

// What a scene-coupled process call may change of a scene: the primitive
// temperatures and emissivities, and the process StateFields that publish the
// temperatures (slot set, bindings, revision and the PropertyField entries
// behind the materials).
struct PrimitiveThermalSnapshot {
    std::vector<float> temperatures;
    std::vector<float> emissivities;
    ProcessStateFieldSetHandle set;
    ProcessBindingIndices binding_indices = kNoProcessBindings;
    std::uint64_t revision = 0;
    std::vector<scene::PropertyField> property_fields;
};

// A scene's whole thermal state at once: one temperature and emissivity per
// primitive and the Turbid thermal arrays of every instance.
struct ThermalStatePublication {
    std::vector<float> primitive_temperature, primitive_emissivity;
    std::vector<float> instance_temperature_sunlit, instance_temperature_shaded, instance_sunlit_fraction,
        instance_emissivity;
};

// The values of an instance Turbid thermal state, one per instance and
// of equal lengths: finite temperatures >= 0 K (an instance at 0 K emits
// nothing from this state, as for an instance that holds no medium),
// sunlit fractions and emissivities in [0, 1]. Throws std::invalid_argument
// naming the first array out of bounds.
void check_instance_turbid_thermal_values(const std::vector<float>& temperature_sunlit,
                                          const std::vector<float>& temperature_shaded,
                                          const std::vector<float>& sunlit_fraction,
                                          const std::vector<float>& emissivity);

// Primitive emissivities as the setter takes them: finite and in [0, 1], else
// std::invalid_argument naming the first value outside.
void check_primitive_emissivities(const std::vector<float>& emissivities);

class PrimitiveProcessState {
public:
    explicit PrimitiveProcessState(const ProcessStatePolicy& policy) : policy_(policy), fields_(policy.label) {}

    // Sees a change's staged set and PropertyField list before they are
    // installed (bindings that follow every change only); a throw refuses
    // the change and leaves everything as it was.
    using TablePreparation =
        std::function<void(const ProcessStateFieldSet&, const std::vector<scene::PropertyField>&)>;

    // `content` receives the PropertyField bindings when they follow every
    // change; `n_primitives` / `n_instances` are the scene's current counts.
    void set_primitive_temperatures(std::vector<float> temperatures, std::uint64_t n_primitives,
                                    scene::SceneContent& content, const TablePreparation& prepare = {});
    void clear_primitive_temperatures(scene::SceneContent& content, const TablePreparation& prepare = {});
    void set_primitive_emissivities(std::vector<float> emissivities, std::uint64_t n_primitives);
    // Refuses (std::invalid_argument) a band count below 1 or a face whose
    // length is not n_sif_bands x n_primitives. The setter below checks the
    // same; a scene that stages device copies first calls it beforehand.
    void check_sided_sif_spectra(std::size_t normal_face, std::size_t reverse_face, std::int32_t n_sif_bands,
                                 std::uint64_t n_primitives) const;
    void set_primitive_sif_spectra_sided(std::vector<float> normal_face, std::vector<float> reverse_face,
                                         std::int32_t n_sif_bands, std::uint64_t n_primitives,
                                         scene::SceneContent& content, const TablePreparation& prepare = {});
    void set_primitive_fluorescence_state_sided(std::vector<float> normal_face, std::vector<float> reverse_face,
                                                std::int32_t n_sif_bands, std::vector<float> apar,
                                                std::int32_t n_apar_bands, std::vector<float> absorption_partition,
                                                std::vector<float> fluorescence_yield, std::int32_t matrix_set_id,
                                                std::uint64_t n_primitives, scene::SceneContent& content,
                                                const TablePreparation& prepare = {});
    void clear_primitive_sif_spectra(scene::SceneContent& content, const TablePreparation& prepare = {});
    // Publishes the temperatures in slot 0 at the next revision (clears it
    // when there are none) and installs all six arrays together, once
    // `prepare` has seen the staged set and PropertyField list (bindings
    // that follow every change; else before the change); a throw leaves
    // everything as it was. The arrays are the caller's to check.
    void publish_thermal_state(ThermalStatePublication&& publication, scene::SceneContent& content,
                               const TablePreparation& prepare = {});

    // Checks the lengths, then the values as
    // check_instance_turbid_thermal_values does, and only then replaces the
    // four arrays.
    void set_instance_turbid_thermal_state(std::vector<float> temperature_sunlit, std::vector<float> temperature_shaded,
                                           std::vector<float> sunlit_fraction, std::vector<float> emissivity,
                                           std::uint64_t n_instances);
    void clear_instance_turbid_thermal_state() noexcept;
    void set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands, std::uint64_t n_instances);
    void clear_instance_sif_spectra() noexcept;
    // Checks the dimensions, then `check_layout(fields, n_instances)`, which
    // checks the array lengths the way its backend reports them.
    template <class CheckLayout>
    void set_instance_sif_source_fields(InstanceSifSourceFields fields, std::uint64_t n_instances,
                                        CheckLayout&& check_layout) {
        if (fields.n_sif_bands < 1 || fields.spatial_cell_stride < 1 || fields.orientation_theta_bins < 1 ||
            fields.orientation_phi_bins < 1) {
            throw std::invalid_argument(std::string(policy_.label) +
                                        " instance SIF source fields: dimensions must be positive");
        }
        check_layout(static_cast<const InstanceSifSourceFields&>(fields), n_instances);
        check_instance_sif_source_field_values(fields);
        if (policy_.source_field_bands == ProcessStatePolicy::SourceFieldBands::set_band_count) {
            sif_band_count_ = fields.n_sif_bands;
        }
        instance_sif_fields_ = std::move(fields);
    }
    void clear_instance_sif_source_fields() noexcept { instance_sif_fields_ = InstanceSifSourceFields{}; }

    // Re-derives the PropertyField bindings behind the material entries after
    // a material compile (bindings that follow every change).
    ProcessBindingIndices refresh_bindings(scene::SceneContent& content);
    // Rebuilds the registry and appends the bindings to freshly compiled
    // tables (bindings appended at table preparation).
    ProcessBindingIndices bind_prepared_tables(std::vector<scene::PropertyField>& property_fields);

    // Installs a set whose registry was rebuilt aside for freshly compiled
    // tables (bindings appended at table preparation), with its bindings.
    void install_prepared_fields(ProcessStateFieldSetHandle&& set, const ProcessBindingIndices& bindings) noexcept {
        replace_process_state_fields(fields_.set, std::move(set));
        fields_.binding_indices = bindings;
    }

    // Copies what a scene-coupled call may change; restoring the copy puts
    // all of it back at once and cannot fail.
    PrimitiveThermalSnapshot snapshot_thermal_state(const scene::SceneContent& content) const;
    void restore_thermal_state(PrimitiveThermalSnapshot&& snapshot, scene::SceneContent& content) noexcept;

    const SceneProcessStateFields& fields() const { return fields_; }
    std::uint64_t revision() const { return fields_.revision; }
    const std::vector<float>& primitive_temperatures() const { return primitive_temperatures_; }
    const std::vector<float>& primitive_emissivities() const { return primitive_emissivities_; }
    const std::vector<float>& primitive_sif_spectra() const { return primitive_sif_spectra_; }  // normal, then reverse
    std::int32_t sif_band_count() const { return sif_band_count_; }
    std::int32_t fluorescence_matrix_set_id() const { return fluorescence_matrix_set_id_; }
    bool sif_spectra_given_directly() const { return sif_spectra_direct_; }
    const std::vector<float>& instance_temperature_sunlit() const { return instance_temperature_sunlit_; }
    const std::vector<float>& instance_temperature_shaded() const { return instance_temperature_shaded_; }
    const std::vector<float>& instance_sunlit_fraction() const { return instance_sunlit_fraction_; }
    const std::vector<float>& instance_emissivity() const { return instance_emissivity_; }
    const std::vector<float>& instance_sif_spectra() const { return instance_sif_spectra_; }
    const InstanceSifSourceFields& instance_sif_source_fields() const { return instance_sif_fields_; }

private:
    std::int32_t primitive_count(std::uint64_t n) const;
    // Applies `change(set handle, revision)` at the next revision, binding
    // the result now or leaving the bindings to table preparation.
    template <class Change>
    void publish(scene::SceneContent& content, const TablePreparation& prepare, Change&& change);
    void clear_slots(scene::SceneContent& content, int first, int end, const TablePreparation& prepare);

    ProcessStatePolicy policy_;
    SceneProcessStateFields fields_;
    std::vector<float> primitive_temperatures_;
    std::vector<float> primitive_emissivities_;
    std::vector<float> primitive_sif_spectra_;
    std::int32_t sif_band_count_ = 0;
    std::int32_t fluorescence_matrix_set_id_ = -1;
    bool sif_spectra_direct_ = false;
    std::vector<float> instance_temperature_sunlit_, instance_temperature_shaded_;
    std::vector<float> instance_sunlit_fraction_, instance_emissivity_;
    std::vector<float> instance_sif_spectra_;
    InstanceSifSourceFields instance_sif_fields_;
};

}  // namespace vorn
