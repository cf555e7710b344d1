// The CPU scene: the shared host scene tables plus the Embree scenes built
// from them (one prototype scene per mesh under a top-level instance scene),
// the settings the CPU transport reads, and the per-primitive and
// per-instance process state. The transport and process executors receive it
// by reference and read it directly; Python reaches it through
// bind_scene_manager.cpp.
#pragma once

#include <embree4/rtcore.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "backends/cpu/backend_record.h"
#include "backends/cpu/scene/embree_device.h"
#include "backends/cpu/turbid_residency.h"
#include "core/capabilities/scene/medium_hulls.h"
#include "core/capabilities/scene/periodic_copies.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/capabilities/scene/world_primitives.h"
#include "core/processes/joint_result.h"
#include "core/processes/primitive_process_state.h"
#include "core/runtime/scene_gate.h"

namespace vorn::embree {

// One entry per instance, rebuilt by every build: maps a hit on instance k
// (its top-level geometry id is k) back to its mesh, material and the first
// global primitive number of the instance.
struct InstanceTableEntry {
    std::int32_t mesh;
    std::int32_t material;
    std::int32_t first_global_primitive;
};
static_assert(sizeof(InstanceTableEntry) == 12);

// The transform of one attached instance as Embree last committed it, with
// the cofactor matrix of its linear part (det(L) L^-T), which carries
// object-space normals and winding into world space.
struct InstanceFrame {
    float xform[12];
    float cofactor[9];
    float det_sign;  // +1 or -1 (0 for a singular linear part)
};

inline constexpr std::uint64_t kMaxGlobalPrimitives = 0x7fffffffu;

class EmbreeSceneManager {
public:
    EmbreeSceneManager();
    ~EmbreeSceneManager();
    EmbreeSceneManager(const EmbreeSceneManager&) = delete;
    EmbreeSceneManager& operator=(const EmbreeSceneManager&) = delete;

    // --- guard against changes while a trace or a run reads the scene ------
    // Queries and runs whose threads read without the interpreter lock hold
    // the gate for reading (a run from before its first worker starts until
    // its last one finishes); every scene-changing call takes it for a change
    // first and so waits for them. Waits at the gate let go of the
    // interpreter lock (core/runtime/scene_gate.h).
    runtime::SharedHold lock_for_reading() const { return runtime::SharedHold(guard_); }
    runtime::ExclusiveHold lock_for_change() { return runtime::ExclusiveHold(guard_); }

    // --- shared scene content (geometry, materials, textures, media, ...) --
    scene::SceneContent& content() { return content_; }
    const scene::SceneContent& content() const { return content_; }
    const scene::SceneGeometry& geometry() const { return content_.geometry; }
    const scene::OpticalTurbidMediaTable& media() const { return content_.media; }
    scene::OpticalTurbidMediaTable& media() { return content_.media; }
    // Replaces the media and the material map as a whole (validated first).
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                  const std::vector<std::int32_t>& leaf_angle_types,
                                  const std::vector<std::int32_t>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<std::int32_t>& material_medium_ids) {
        content_.set_optical_turbid_media(leaf_area_density, leaf_angle_types, orientations,
                                          leaf_characteristic_lengths, material_medium_ids);
    }
    // The medium a material bounds, or -1; both the map entry and the medium
    // index are checked, so the result always indexes media().media.
    std::int32_t medium_for_material(std::int64_t material) const {
        const std::int32_t medium = content_.media.medium_of_material(material);
        return medium >= 0 && static_cast<std::size_t>(medium) < content_.media.media.size() ? medium : -1;
    }
    std::size_t add_mesh(scene::SceneMesh mesh) { return content_.geometry.add_mesh(std::move(mesh)); }
    std::size_t add_instance(std::int32_t mesh_id, float x, float y, float z, float scale) {
        return content_.geometry.add_instance(mesh_id, x, y, z, scale);
    }
    std::size_t add_instance_xform(std::int32_t mesh_id, const float* xform) {
        return content_.geometry.add_instance_xform(mesh_id, xform);
    }
    std::size_t add_instances_xform(std::int32_t mesh_id, const float* xforms, std::uint64_t count) {
        return content_.geometry.add_instances_xform(mesh_id, xforms, count);
    }
    // Instances' triangle counts, and their running sums from 0 (one more entry).
    std::vector<std::uint64_t> instance_triangle_counts() const;
    std::vector<std::uint64_t> get_instance_primitive_offsets() const;
    // The instances as their transforms stand now (the primitive getters).
    std::vector<scene::WorldPrimitive> build_world_primitive_table() const;
    // The instances as the last build or refit_ias committed them, which is
    // what the ray queries trace: the element table of every run, so that a
    // transform changed since the last commit reaches the elements and the
    // traced scene together, at the next refit_ias.
    std::vector<scene::WorldPrimitive> committed_world_primitive_table() const;
    std::uint64_t total_triangles() const { return content_.geometry.total_mesh_triangles(); }
    std::uint64_t n_primitives() const { return content_.geometry.instanced_triangles(); }
    std::size_t num_instances() const { return content_.geometry.instances.size(); }
    bool has_meshes() const { return !content_.geometry.meshes.empty(); }
    // Top-level geometry id of instance k: k when the last build attached it, else -1.
    std::int32_t instance_geometry_id(std::size_t k) const {
        return k < built_instance_count_ ? static_cast<std::int32_t>(k) : -1;
    }

    // --- build, refit, bounds --------------------------------------------
    void build();
    void build_reuse_gas();
    void refit_ias();
    void update_instance_transform(std::int64_t id, const float* xform);
    void clear_for_reuse();

    bool is_built() const { return built_; }
    std::uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    float max_height() const { return bounds_max_z_; }
    float min_height() const { return bounds_min_z_; }
    // (min x, min y, min z, max x, max y, max z).
    std::array<float, 6> aabb() const {
        return {bounds_min_x_, bounds_min_y_, bounds_min_z_, bounds_max_x_, bounds_max_y_, bounds_max_z_};
    }
    // Refuses a built scene whose last build was refused, or whose media set
    // since contradict their hulls (scene::require_runnable_content); every
    // run starts with it. An unbuilt scene is left to the run's own message.
    void require_runnable() const {
        if (built_) scene::require_runnable_content(content_);
    }
    // Throws "Embree: build the scene before tracing rays" unless built:
    // what the closest-hit queries need, which trace the last build's
    // structures whatever a later refused build was given.
    void require_built_structures() const;
    // require_runnable, then require_built_structures: what runs need.
    void require_built() const;
    // As require_built, and also refuses meshes or instances added since the
    // last build: a run reads the element and instance tables beside the
    // traced scene, and both must hold the same geometry. (Ray queries keep
    // tracing the last build.)
    void require_current_build() const;

    // What the ray queries read; valid while the scene is built. The tables
    // are indexed by top-level geometry id: the instances, then the wrapped
    // copies of a periodic scene (periodic_copies.h), whose hits report
    // their original (reported_instance).
    RTCScene top_level_scene() const { return top_level_.get(); }
    const std::vector<InstanceTableEntry>& instance_table() const { return instance_table_; }
    const std::vector<InstanceFrame>& instance_frames() const { return instance_frames_; }
    const std::vector<scene::PeriodicCopy>& periodic_copies() const { return periodic_copies_; }
    // The instance a hit on top-level geometry k (inside the instance table) reports.
    std::int32_t reported_instance(std::size_t k) const {
        return scene::reported_instance(periodic_copies_, built_instance_count_, k);
    }
    // Which geometry carries argument filters: decided by the last build.
    bool filters_enabled() const { return filters_enabled_; }
    std::uint32_t prototype_scene_flags(std::size_t mesh) const;
    std::uint32_t top_level_scene_flags() const;

    // --- materials, textures, spectra, emitter, sensor (host content) ------
    scene::SceneContent& content_for_requirements() { return content_; }
    std::size_t add_material(std::int32_t type, std::int32_t spectral_offset, std::int32_t energy_policy,
                             std::uint32_t surface_id, const std::array<float, 8>& scalar_params) {
        return content_.materials.add_material(type, spectral_offset, energy_policy, surface_id, scalar_params);
    }
    std::size_t add_texture2d(std::int32_t width, std::int32_t height, std::int32_t channels,
                              const std::vector<float>& values, const std::vector<float>& wavelengths,
                              const scene::TextureSampling& sampling, const std::vector<std::uint8_t>& validity) {
        return content_.textures.add_texture2d(width, height, channels, values, wavelengths, sampling, validity);
    }
    std::size_t add_rgb_texture2d(std::int32_t width, std::int32_t height, const std::vector<float>& values,
                                  bool decode_srgb, const std::vector<float>& model_scale,
                                  const std::vector<float>& model_data, const scene::TextureSampling& sampling,
                                  const std::vector<std::uint8_t>& validity) {
        return content_.textures.add_rgb_texture2d(width, height, values, decode_srgb, model_scale, model_data,
                                                   sampling, validity);
    }
    void bind_material_texture(std::int32_t material_id, std::int32_t quantity, std::int32_t resource_id,
                               std::int32_t fallback_kind, float fallback_value) {
        content_.textures.bind_material_texture(material_id, quantity, resource_id, fallback_kind, fallback_value);
    }
    void set_num_bands(std::int32_t bands) { content_.num_bands = bands; }
    void upload_spectral_params(std::vector<float> values) { content_.set_spectral_params(std::move(values)); }
    void set_emitter(std::int32_t type, const std::array<float, 3>& direction, std::int32_t spectral_offset) {
        content_.set_emitter(type, direction, spectral_offset);
    }
    void update_emitter_direction(const std::array<float, 3>& direction) {
        content_.update_emitter_direction(direction);
    }
    void set_sensor(const scene::SensorBlock& block, const scene::SensorTail& tail, bool terrain_following) {
        content_.set_sensor(block, tail, terrain_following);
    }
    void set_sky(std::int32_t offset) { content_.sky.set_sky(offset); }
    void set_directional_sky(std::int32_t offset) { content_.sky.set_directional_sky(offset); }
    void set_hw_sky(std::int32_t offset, float x, float y, float z) { content_.sky.set_hw_sky(offset, x, y, z); }
    void set_measurement_plane(float height) { content_.set_measurement_plane(height); }

    // --- sky, sun, repetition, bands ---------------------------------------
    std::int32_t num_repetitions() const { return content_.repetition.num_repetitions; }
    float scene_x_size() const { return content_.repetition.scene_x_size; }
    float scene_y_size() const { return content_.repetition.scene_y_size; }
    // On a built scene, a tile that changes the wrapped copies of its
    // wall-crossing instances leaves it unbuilt until the next build.
    void set_repetitive(std::int32_t repetitions, float x_size, float y_size);

    // --- thermal and fluorescence modes and state --------------------------
    void set_thermal_mode(bool enabled, std::vector<float> wavelengths);
    void set_sif_only_mode(bool enabled);
    bool thermal_mode() const { return content_.thermal_mode; }
    bool sif_only_mode() const { return content_.sif_only_mode; }
    std::uint8_t radiance_mode() const { return content_.radiance_mode; }
    const std::vector<float>& band_wavelengths() const { return content_.thermal_wavelengths; }

    void set_primitive_temperatures(std::vector<float> temperatures);
    void clear_primitive_temperatures();
    void set_primitive_emissivities(std::vector<float> emissivities);
    void set_primitive_sif_spectra(const std::vector<float>& spectra, std::int32_t n_sif_bands);
    void set_primitive_sif_spectra_sided(const std::vector<float>& normal_face,
                                         const std::vector<float>& reverse_face, std::int32_t n_sif_bands);
    void set_primitive_fluorescence_state_sided(std::vector<float> normal_face, std::vector<float> reverse_face,
                                                std::int32_t n_sif_bands, std::vector<float> apar,
                                                std::int32_t n_apar_bands, std::vector<float> absorption_partition,
                                                std::vector<float> fluorescence_yield, std::int32_t matrix_set_id);
    void clear_primitive_sif_spectra();
    void set_instance_turbid_thermal_state(std::vector<float> temperature_sunlit,
                                           std::vector<float> temperature_shaded,
                                           std::vector<float> sunlit_fraction, std::vector<float> emissivity);
    void clear_instance_turbid_thermal_state() { state_.clear_instance_turbid_thermal_state(); }
    void set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands);
    void clear_instance_sif_spectra() { state_.clear_instance_sif_spectra(); }
    using InstanceSifSourceFields = vorn::InstanceSifSourceFields;  // its dimensions come as arguments
    void set_instance_sif_source_fields(InstanceSifSourceFields fields, std::int32_t n_sif_bands,
                                        std::int32_t spatial_cell_stride, std::int32_t theta_bins,
                                        std::int32_t phi_bins);
    void clear_instance_sif_source_fields() { state_.clear_instance_sif_source_fields(); }

    const std::vector<float>& primitive_temperatures() const { return state_.primitive_temperatures(); }
    const std::vector<float>& primitive_emissivities() const { return state_.primitive_emissivities(); }
    const std::vector<float>& primitive_sif_spectra() const { return state_.primitive_sif_spectra(); }
    std::int32_t sif_band_count() const { return state_.sif_band_count(); }
    const std::vector<float>& instance_temperature_sunlit() const { return state_.instance_temperature_sunlit(); }
    const std::vector<float>& instance_temperature_shaded() const { return state_.instance_temperature_shaded(); }
    const std::vector<float>& instance_sunlit_fraction() const { return state_.instance_sunlit_fraction(); }
    const std::vector<float>& instance_emissivity() const { return state_.instance_emissivity(); }
    const std::vector<float>& instance_sif_spectra() const { return state_.instance_sif_spectra(); }
    const InstanceSifSourceFields& instance_sif_source_fields() const { return state_.instance_sif_source_fields(); }
    std::int32_t sif_spatial_cell_stride() const { return state_.instance_sif_source_fields().spatial_cell_stride; }
    std::int32_t sif_theta_bins() const { return state_.instance_sif_source_fields().orientation_theta_bins; }
    std::int32_t sif_phi_bins() const { return state_.instance_sif_source_fields().orientation_phi_bins; }
    // What a scene-coupled process call may change, and putting it back.
    PrimitiveThermalSnapshot snapshot_primitive_thermal_state() const { return state_.snapshot_thermal_state(content_); }
    void restore_primitive_thermal_state(PrimitiveThermalSnapshot&& snapshot) noexcept {
        state_.restore_thermal_state(std::move(snapshot), content_);
    }
    // Primitive temperatures (slot 0 of the process StateFields) and
    // emissivities with the instance Turbid thermal state, all at once; see
    // PrimitiveProcessState::publish_thermal_state.
    void publish_thermal_state(ThermalStatePublication&& publication,
                               const PrimitiveProcessState::TablePreparation& prepare) {
        state_.publish_thermal_state(std::move(publication), content_, prepare);
    }
    std::uint64_t process_state_revision() const { return state_.revision(); }
    const SceneProcessStateFields& process_state_fields() const { return state_.fields(); }
    std::int32_t fluorescence_matrix_set_id() const { return state_.fluorescence_matrix_set_id(); }
    bool sif_spectra_given_directly() const { return state_.sif_spectra_given_directly(); }

    // Turbid domains and their residency; changed only by the Turbid commits.
    TurbidResidency& turbid_residency() { return turbid_; }
    const TurbidResidency& turbid_residency() const { return turbid_; }

    // The joint thermo-physiology workflow's armed fault and last published result.
    JointResidency& joint_residency() { return joint_; }
    const JointResidency& joint_residency() const { return joint_; }

private:
    void compile_material_tables();
    // The top-level scene with its tables and copies, made aside.
    struct TopLevel {
        SceneHandle top;
        std::vector<InstanceTableEntry> table;
        std::vector<InstanceFrame> frames;
        std::vector<scene::PeriodicCopy> copies;
    };
    TopLevel stage_top_level(const std::vector<SceneHandle>& prototypes,
                             const std::vector<scene::SceneInstance>& instances, bool filters) const;
    void commit_top_level(TopLevel& t) noexcept;
    void build_embree_geometry();
    void recompute_bounds();
    std::vector<InstanceFrame> committed_frames(const std::vector<scene::SceneInstance>& instances,
                                                const std::vector<scene::PeriodicCopy>& copies) const;

    mutable runtime::SceneGate guard_;

    // Declared before the Embree handles, so it outlives them: Embree reads
    // the meshes' arrays in place.
    scene::SceneContent content_;

    DeviceHandle device_;
    SceneHandle top_level_;

    bool built_ = false;
    std::uint64_t geometry_build_revision_ = 0;


    float bounds_max_z_ = 0.0f, bounds_min_z_ = 0.0f;
    float bounds_min_x_ = 0.0f, bounds_max_x_ = 0.0f;
    float bounds_min_y_ = 0.0f, bounds_max_y_ = 0.0f;

    PrimitiveProcessState state_{kEmbreeBackend.process_state};

    std::vector<InstanceTableEntry> instance_table_;
    std::vector<InstanceFrame> instance_frames_;
    std::vector<SceneHandle> prototypes_;
    std::vector<std::uint32_t> prototype_flags_;
    std::uint32_t top_level_flags_ = 0;
    bool filters_enabled_ = false;
    std::size_t built_instance_count_ = 0;
    std::size_t built_mesh_count_ = 0;
    std::vector<scene::PeriodicCopy> periodic_copies_;  // of the last build or refit
    bool periodic_copies_stale_ = false;  // the tile changed them since

    TurbidResidency turbid_;
    JointResidency joint_;
};

}  // namespace vorn::embree
