// The device-resident scene of _engine_cuda: the shared host scene content,
// its device copies (meshes, materials and closure tables, textures,
// StateFields, emitter, media, instance tables), one geometry acceleration
// structure per mesh and one instance structure over all instances, and the
// per-primitive and per-instance thermal and fluorescence state.
//
// Everything that changes device data is staged: new buffers and structures
// are made aside and swapped in only when every step succeeded, so a failed
// build, refit or setter leaves the previous build, host copies, device
// buffers and publications in service; no buffer is freed while a structure
// built from it is still referenced.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backends/optix/backend_record.h"
#include "backends/optix/device/optix_context.h"
#include "backends/optix/platform/optix_api.h"
#include "backends/optix/programs/hit_group_data.h"
#include "backends/optix/scene/device_buffer.h"
#include "backends/optix/scene/turbid_observation_fields.h"
#include "backends/optix/scene/joint_state.h"
#include "backends/optix/scene/turbid_residency.h"
#include "core/capabilities/scene/launch_block.h"
#include "core/capabilities/scene/periodic_copies.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/capabilities/scene/scene_launch_block.h"
#include "core/capabilities/scene/trace_rows.h"
#include "core/capabilities/scene/world_primitives.h"
#include "core/processes/primitive_process_state.h"

namespace vorn {

// The device side of one mesh after a build.
struct GpuMesh {
    optix::DeviceBuffer vertices, normals, texcoords, indices;
    std::uint32_t vertex_count = 0;
    std::uint32_t triangle_count = 0;
    std::int32_t material = 0;
    optix::platform::OptixTraversableHandle gas_handle = 0;
    optix::DeviceBuffer gas;
};

using optix::HitGroupData;

class SceneManager {
public:
    explicit SceneManager(OptiXContext& context);
    ~SceneManager();
    SceneManager(const SceneManager&) = delete;
    SceneManager& operator=(const SceneManager&) = delete;

    // --- geometry (host tables; each clears the built flag) ---
    std::int32_t add_mesh(scene::SceneMesh mesh);
    std::int32_t add_instance(std::int32_t mesh_id, float x, float y, float z, float scale);
    std::int32_t add_instance_xform(std::int32_t mesh_id, const float* transform);
    std::int32_t add_instances_xform(std::int32_t mesh_id, const float* transforms, std::uint64_t count);
    // Writes the transform to the host and the device instance record; the
    // instance structure sees it at the next refit_ias.
    void update_instance_transform(std::int32_t id, const float* transform);

    // --- device scene ---
    void build();
    // Takes the instance transforms into the instance structure, the scene
    // bounds, the instance tables and (in the per-primitive configuration)
    // the per-primitive areas and normals, as the other modules' refit does:
    // the launch block's extent (the programs' top of the scene) and the
    // elements the energy-balance programs place must follow moved instances.
    // A refit that fails leaves the scene as it was: built, tracing the
    // transforms of the last commit, the new ones still waiting for a refit.
    void refit_ias();
    void build_reuse_gas();
    void clear_for_reuse();
    void release_device_resources() noexcept;

    // --- queries ---
    bool is_built() const { return built_; }
    // What every run checks first: refuses (std::runtime_error) a built
    // scene whose last build was refused (core/capabilities/scene/
    // build_refusal.h) or whose emitter or optical media changed since the
    // build that uploaded them, which runs would otherwise not see; each
    // message names the call that makes the scene fit again. An unbuilt
    // scene is left to the run's own message.
    void require_runnable() const;
    std::uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    std::int64_t num_instances() const { return static_cast<std::int64_t>(geometry_.instances.size()); }
    // Entries of the device instance tables the last build prepared (0
    // unless it built the per-primitive configuration).
    std::int32_t instance_table_count() const { return instance_table_count_; }
    std::uint32_t total_triangles() const;
    std::vector<std::int32_t> instance_triangle_counts() const;
    std::uint32_t n_primitives() const;
    // The primitive prefix table of the last build (empty when it did not make one).
    std::vector<std::int32_t> get_instance_primitive_offsets() const { return prefix_; }
    // The first global primitive of each instance and the total, from the
    // current instances (whatever the last build made).
    std::vector<std::int32_t> instance_primitive_offsets() const;
    bool has_meshes() const { return !gpu_meshes_.empty(); }  // device meshes: true after a build
    std::uint32_t num_emitters() const { return emitter_ ? 1u : 0u; }
    bool all_materials_diffuse() const;
    // min x, y, z, max x, y, z of the last build or refit (0 before).
    std::array<float, 6> aabb() const {
        return {bounds_[2], bounds_[4], bounds_[1], bounds_[3], bounds_[5], bounds_[0]};
    }
    const scene::SceneContent& content() const { return content_; }
    scene::SceneContent& content_for_requirements() { return content_; }
    std::vector<scene::WorldPrimitive> build_world_primitive_table() const;
    const std::vector<GpuMesh>& gpu_meshes() const { return gpu_meshes_; }
    optix::platform::OptixTraversableHandle ias_handle() const { return ias_handle_; }
    OptiXContext& context() const { return *context_; }
    // The per-instance primitive prefix table of the last build in the
    // per-primitive configuration (empty otherwise).
    const std::vector<std::int32_t>& primitive_prefix() const { return prefix_; }
    // Switching the flag on makes the next build recompute areas and normals.
    void set_populate_primitive_soa(bool enabled) {
        if (enabled && !populate_primitive_soa_) primitive_arrays_stale_ = true;
        populate_primitive_soa_ = enabled;
    }
    bool is_populate_primitive_soa() const { return populate_primitive_soa_; }
    // Per-primitive world areas and unit normals (3 floats each) of the last
    // build with the population flag; empty otherwise.
    const std::vector<float>& primitive_areas() const { return primitive_areas_; }
    const std::vector<float>& primitive_normals() const { return primitive_normals_; }
    // The material of each primitive of the prefix table (empty without one).
    std::vector<std::int32_t> primitive_material_ids() const;
    // Refuses `caller` (std::runtime_error naming set_populate_primitive_soa)
    // when the scene holds primitives but the last build made no per-primitive
    // tables (`areas`: the area and normal tables too); a scene without
    // primitives passes, its empty tables being the answer.
    void require_primitive_tables(const char* caller, bool areas) const;

    // --- materials, textures, spectra, emitter, sensor, sky (host tables) ---
    void set_num_bands(std::int32_t bands);
    std::int32_t num_bands() const { return content_.num_bands; }
    std::int32_t add_material(std::int32_t type, std::int32_t spectral_offset, std::int32_t energy_policy,
                              std::uint32_t surface_id, const std::array<float, 8>& scalar_params);
    std::int32_t add_texture2d(std::int32_t width, std::int32_t height, std::int32_t channels,
                               const std::vector<float>& values, const std::vector<float>& wavelengths,
                               const scene::TextureSampling& sampling, const std::vector<std::uint8_t>& validity);
    std::int32_t add_rgb_texture2d(std::int32_t width, std::int32_t height, const std::vector<float>& values,
                                   bool decode_srgb, const std::vector<float>& model_scale,
                                   const std::vector<float>& model_data, const scene::TextureSampling& sampling,
                                   const std::vector<std::uint8_t>& validity);
    void bind_material_texture(std::int32_t material_id, std::int32_t quantity, std::int32_t resource_id,
                               std::int32_t fallback_kind, float fallback_value);
    // Uploaded at once, at any time.
    void upload_spectral_params(std::vector<float> values);
    void update_spectral_params(std::int32_t offset, const float* values, std::uint64_t count);
    void set_emitter(std::int32_t type, const std::array<float, 3>& direction, std::int32_t spectral_offset) {
        content_.set_emitter(type, direction, spectral_offset);
    }
    void update_emitter_direction(const std::array<float, 3>& direction);
    void set_sensor(const scene::SensorBlock& block, const scene::SensorTail& tail, bool terrain_following) {
        content_.set_sensor(block, tail, terrain_following);
    }
    void set_sky(std::int32_t offset) { content_.sky.set_sky(offset); }
    void set_directional_sky(std::int32_t offset) { content_.sky.set_directional_sky(offset); }
    void set_hw_sky(std::int32_t offset, float x, float y, float z) { content_.sky.set_hw_sky(offset, x, y, z); }
    // On a built scene, a tile that changes the wrapped copies of its
    // wall-crossing instances leaves it unbuilt until the next build.
    void set_repetitive(std::int32_t count, float x_size, float y_size);
    // The wrapped copies of wall-crossing instances the instance structure
    // holds after the instances (core/capabilities/scene/periodic_copies.h).
    const std::vector<scene::PeriodicCopy>& periodic_copies() const { return periodic_copies_; }
    void set_measurement_plane(float height) { content_.set_measurement_plane(height); }

    // --- optical media (host tables; uploaded by the next build) ---
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                  const std::vector<std::int32_t>& leaf_angle_types,
                                  const std::vector<std::int32_t>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<std::int32_t>& material_medium_ids) {
        content_.set_optical_turbid_media(leaf_area_density, leaf_angle_types, orientations,
                                          leaf_characteristic_lengths, material_medium_ids);
    }
    const scene::OpticalTurbidMediaTable& media() const { return content_.media; }
    scene::OpticalTurbidMediaTable& media() { return content_.media; }

    // --- modes ---
    void set_thermal_mode(bool enabled, std::vector<float> wavelengths);
    bool thermal_mode() const { return content_.thermal_mode; }
    const std::vector<float>& band_wavelengths() const { return content_.thermal_wavelengths; }
    void set_sif_only_mode(bool enabled);

    // --- per-primitive and per-instance state (checked, uploaded, then published) ---
    void set_primitive_temperatures(std::vector<float> temperatures);
    void clear_primitive_temperatures();
    void set_primitive_emissivities(std::vector<float> emissivities);
    // What a scene-changing process puts back when it fails: the primitive
    // temperatures and emissivities with the process StateFields, their
    // bindings and revision, and device copies of the buffers a change may
    // overwrite in place. Taking one changes nothing (a failed copy throws);
    // restoring cannot fail.
    struct ThermalSnapshot {
        PrimitiveThermalSnapshot host;
        optix::DeviceBuffer temperatures, emissivities, property_fields, state_resources, state_values;
    };
    ThermalSnapshot snapshot_primitive_thermal_state() const;
    void restore_primitive_thermal_state(ThermalSnapshot&& snapshot) noexcept;
    void clear_primitive_emissivities() noexcept;
    void set_primitive_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands);
    void set_primitive_sif_spectra_sided(std::vector<float> front, std::vector<float> back, std::int32_t n_sif_bands);
    void set_primitive_fluorescence_state_sided(std::vector<float> normal_face, std::vector<float> reverse_face,
                                                std::int32_t n_sif_bands, std::vector<float> apar,
                                                std::int32_t n_apar_bands, std::vector<float> absorption_partition,
                                                std::vector<float> fluorescence_yield, std::int32_t matrix_set_id);
    void clear_primitive_sif_spectra();
    const std::vector<float>& primitive_temperatures() const { return state_.primitive_temperatures(); }
    const std::vector<float>& primitive_emissivities() const { return state_.primitive_emissivities(); }
    std::int32_t sif_band_count() const { return state_.sif_band_count(); }
    // The publication count of the process StateFields.
    std::uint64_t process_state_revision() const { return state_.revision(); }

    void set_instance_turbid_thermal_state(std::vector<float> temperature_sunlit, std::vector<float> temperature_shaded,
                                           std::vector<float> sunlit_fraction, std::vector<float> emissivity);
    void clear_instance_turbid_thermal_state() noexcept;
    const std::vector<float>& instance_temperature_sunlit() const { return state_.instance_temperature_sunlit(); }
    const std::vector<float>& instance_temperature_shaded() const { return state_.instance_temperature_shaded(); }
    const std::vector<float>& instance_sunlit_fraction() const { return state_.instance_sunlit_fraction(); }
    const std::vector<float>& instance_emissivity() const { return state_.instance_emissivity(); }
    // All six thermal arrays at once, with the setters' checks: device
    // copies are made aside, `last_step` runs once everything else that can
    // fail is done, and only then is the whole state installed. A throw
    // anywhere leaves every array, buffer and StateField as it was.
    void publish_thermal_state(ThermalStatePublication&& publication, const std::function<void()>& last_step);
    // The device buffers of the four instance Turbid thermal arrays (sunlit
    // and shaded temperature, sunlit fraction, emissivity); 0 when absent.
    std::array<std::uint64_t, 4> instance_thermal_buffers() const;
    void set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands);
    void clear_instance_sif_spectra() noexcept;
    using InstanceSifSourceFields = vorn::InstanceSifSourceFields;
    void set_instance_sif_source_fields(InstanceSifSourceFields fields, std::int32_t n_sif_bands,
                                        std::int32_t spatial_cell_stride, std::int32_t theta_bins,
                                        std::int32_t phi_bins);
    void clear_instance_sif_source_fields() noexcept;
    const InstanceSifSourceFields& instance_sif_source_fields() const { return state_.instance_sif_source_fields(); }

    // --- launches ---
    // The block every launch reads, from the current host tables and device
    // buffers. In the thermal and fluorescence radiance modes it may merge
    // the resident observation fields into the scene's cached buffers, and
    // fails with the merge's errors.
    scene::SceneLaunchBlock build_scene_launch_block() const;
    // One HitGroupData per device mesh, in mesh order.
    std::vector<HitGroupData> collect_hit_group_data() const;

    // Turbid domains, states and fields with their device copies; changed
    // only by the Turbid commits.
    optix::TurbidResidency& turbid_residency() { return turbid_; }
    const optix::TurbidResidency& turbid_residency() const { return turbid_; }
    // The joint workflow's result, generations, totals and arms.
    optix::JointSceneState& joint_state() { return joint_; }
    const optix::JointSceneState& joint_state() const { return joint_; }

    // Device addresses of the per-primitive state, for tests and launches.
    std::uint64_t primitive_temperatures_buffer() const { return primitive_temperatures_.address(); }
    std::uint64_t primitive_emissivities_buffer() const { return primitive_emissivities_.address(); }
    std::uint64_t primitive_sif_spectra_buffer() const { return primitive_sif_spectra_.address(); }

private:
    optix::TurbidResidency turbid_;
    // Several observation fields merged for the launches; a cache of what
    // the resident fields hold, so the const block assembly may refill it.
    mutable optix::ObservationFieldBuffers observation_;
    optix::JointSceneState joint_;

    // Device copies of the material side (materials, closures, textures,
    // StateFields), the emitter and the media, made aside.
    struct MaterialTables;
    struct InstanceTables;
    // The instance structure with its records and wrapped copies, made aside.
    struct InstanceStructure {
        optix::DeviceBuffer ias, instance_buffer, update_buffer;
        optix::platform::OptixTraversableHandle handle = 0;
        std::vector<scene::PeriodicCopy> copies;
    };
    InstanceStructure stage_instance_structure(const std::vector<scene::SceneInstance>& instances,
                                               const std::vector<GpuMesh>& meshes) const;
    void commit_instance_structure(InstanceStructure& staged) noexcept;
    MaterialTables stage_material_tables();
    void commit_material_tables(MaterialTables& staged) noexcept;
    InstanceTables stage_instance_tables(const std::vector<scene::SceneInstance>& instances,
                                         const std::vector<GpuMesh>& meshes, bool per_primitive);
    void commit_instance_tables(InstanceTables& staged) noexcept;
    bool per_primitive_configuration() const;
    // One update of the instance structure over `count` records at `records`:
    // a failed build call throws and leaves the structure as it was; the
    // status of the stream synchronisation that confirms it is returned.
    optix::platform::CudaStatus update_instance_structure(const optix::DeviceBuffer& records, std::size_t count,
                                                          const char* label);
    // Updates the instance structure back to the committed instances; false
    // when that fails too.
    bool restore_committed_instances() noexcept;
    // Device copies of the process StateField tables: the PropertyField list
    // with its StateField bindings, the StateField resources and values.
    struct StateFieldTables {
        optix::DeviceBuffer property_fields, resources, values;
    };
    // Uploads a change's tables aside into `staged` when the scene is built
    // (an unbuilt scene gets them from its next build).
    PrimitiveProcessState::TablePreparation stage_state_field_tables(std::optional<StateFieldTables>& staged) const;
    void install_state_field_tables(std::optional<StateFieldTables>& staged) noexcept;

    OptiXContext* context_;
    scene::SceneContent content_;
    scene::SceneGeometry& geometry_ = content_.geometry;
    bool built_ = false;
    std::uint64_t geometry_build_revision_ = 0;
    std::vector<GpuMesh> gpu_meshes_;

    // Instance structure.
    optix::platform::OptixTraversableHandle ias_handle_ = 0;
    optix::DeviceBuffer ias_, instance_buffer_, update_buffer_;
    std::vector<scene::PeriodicCopy> periodic_copies_;  // records after the instances
    bool periodic_copies_stale_ = false;  // the tile changed them since
    // The instances as the last build or refit put them into the structure.
    std::vector<scene::SceneInstance> committed_instances_;

    // Material side.
    optix::DeviceBuffer materials_, property_fields_, surface_closures_, thermal_closures_;
    optix::DeviceBuffer texture_resources_, texture_values_, texture_wavelengths_, texture_validity_;
    optix::DeviceBuffer state_resources_, state_values_;
    optix::DeviceBuffer spectral_params_, emitter_, media_, medium_map_, thermal_wavelengths_;
    // The emitter block and the media with their map as the device copies
    // above hold them.
    scene::EmitterBlock uploaded_emitter_{};
    scene::OpticalTurbidMediaTable uploaded_media_;

    // Bounds of the last build or refit: z max, z min, x min, x max, y min, y max.
    float bounds_[6] = {0, 0, 0, 0, 0, 0};

    // Per-primitive configuration.
    bool populate_primitive_soa_ = false;
    bool primitive_arrays_stale_ = true;
    std::vector<std::int32_t> prefix_;
    std::vector<float> primitive_areas_, primitive_normals_;
    optix::DeviceBuffer prefix_buffer_;
    optix::DeviceBuffer instance_mesh_ids_, instance_transforms_, mesh_vertex_ptrs_, mesh_texcoord_ptrs_,
        mesh_index_ptrs_, mesh_triangle_counts_, mesh_material_ids_;
    std::int32_t instance_table_count_ = 0, max_triangles_per_mesh_ = 0;

    // Per-primitive and per-instance state.
    PrimitiveProcessState state_{kOptixBackend.process_state};
    optix::DeviceBuffer primitive_temperatures_, primitive_emissivities_, primitive_sif_spectra_;
    std::array<optix::DeviceBuffer, 4> instance_thermal_;
    optix::DeviceBuffer instance_sif_spectra_;
    std::array<optix::DeviceBuffer, 7> instance_sif_sources_;
    bool face_resolved_fluorescence_ = false;
};

}  // namespace vorn
