// The scene object of _engine_vk: host scene tables (the shared scene model),
// one bottom-level acceleration structure per mesh, one top-level structure
// over the instances, and the trace pipeline of closest-hit queries.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/buffer.h"
#include "backends/vulkan/device_records.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/processes/process_pipelines.h"
#include "backends/vulkan/turbid_stage_buffers.h"
#include "backends/vulkan/workflows/active_pipelines.h"
#include "backends/vulkan/workflows/energy_balance.h"
#include "backends/vulkan/workflows/lidar.h"
#include "backends/vulkan/workflows/turbid_leaf_rrt.h"
#include "backends/vulkan/workflows/turbid_leaf_rrt_resident.h"
#include "backends/vulkan/workflows/four_component.h"
#include "backends/vulkan/workflows/microwave.h"
#include "backends/vulkan/workflows/optical_backward.h"
#include "backends/vulkan/workflows/optical_flux.h"
#include "core/capabilities/optical_result.h"
#include "core/capabilities/photon_runs.h"
#include "core/capabilities/scene/medium_hulls.h"
#include "core/capabilities/scene/periodic_copies.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/capabilities/scene/trace_rows.h"
#include "core/capabilities/scene/world_primitives.h"
#include "core/processes/primitive_process_state.h"

namespace vorn::vulkan {

class VulkanContext;
struct VulkanTurbidResidency;
struct VulkanJointResidency;

struct AccelerationStructure {
    explicit AccelerationStructure(VulkanContext& context) : context(&context) {}
    ~AccelerationStructure();
    AccelerationStructure(const AccelerationStructure&) = delete;
    AccelerationStructure& operator=(const AccelerationStructure&) = delete;

    VulkanContext* context;
    std::unique_ptr<Buffer> storage;
    VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
    VkDeviceAddress address = 0;
};

// The pipeline of a closest-hit shader (binding 0 the acceleration structure,
// 1 the rays, 2 the hits; the ray count as push constant) made from the
// SPIR-V file `shader`; parts `bundle` already holds are kept.
void create_trace_bundle(VulkanContext& context, const std::string& shader, ComputePipelineBundle& bundle);

// Device objects of one mesh, null until its first build.
struct MeshDeviceObjects {
    std::unique_ptr<Buffer> vertex_buffer;
    std::unique_ptr<Buffer> index_buffer;  // triangles in triangle_of order
    std::unique_ptr<AccelerationStructure> blas;
    std::vector<std::uint32_t> triangle_of;  // structure primitive -> mesh triangle
};

// The mesh triangle that mesh `mesh`'s structure holds as `primitive`;
// `primitive` itself when the mesh has no structure or it is out of range.
inline std::int32_t mesh_triangle(const std::vector<MeshDeviceObjects>& objects, std::size_t mesh,
                                  std::int32_t primitive) {
    if (mesh >= objects.size() || primitive < 0) return primitive;
    const std::vector<std::uint32_t>& order = objects[mesh].triangle_of;
    const auto k = static_cast<std::size_t>(primitive);
    return k < order.size() ? static_cast<std::int32_t>(order[k]) : primitive;
}

// One ray of a closest-hit query; the first 32 bytes are the device record.
struct TraceRay {
    float origin[3];
    float t_min;
    float direction[3];
    float t_max;
    std::uint32_t mask;
};

// The device ray is the leading part of TraceRay, copied byte for byte.
static_assert(offsetof(TraceRay, t_min) == 12 && offsetof(TraceRay, direction) == 16);
static_assert(offsetof(TraceRay, t_max) == 28 && offsetof(TraceRay, mask) == 32);

// The completed closest hit of one ray.
struct TraceHit {
    float t = 3.402823466e+38f;
    float position[3] = {0.0f, 0.0f, 0.0f};
    float shading_normal[3] = {0.0f, 0.0f, 1.0f};
    float geometric_normal[3] = {0.0f, 0.0f, 1.0f};
    std::int32_t material_id = -1;
    std::int32_t primitive_id = -1;
    std::int32_t global_primitive_id = -1;
    std::int32_t instance_id = -1;
    bool hit = false;
    bool back_face = false;
};

// Rows of the inverse transpose of a 3x4 transform's linear part, each
// followed by a zero. Throws std::invalid_argument for a singular part.
std::array<float, 12> invert_instance_transform(const float (&transform)[12]);

// Refuses a top-level structure of more instances than the 24-bit instance
// index can tell apart (std::overflow_error).
void check_tlas_instance_count(std::uint64_t count);

// Rays per dispatch of a closest-hit query so that the ray and hit buffers
// fit the device's storage-buffer range.
std::uint64_t max_trace_rays_per_dispatch(std::uint64_t max_storage_buffer_range);

// Capacity (rays) of the trace buffers for a query of `n` rays when they hold
// `current`: doubled from max(64, current) until it holds n, at most `limit`.
std::uint64_t trace_capacity(std::uint64_t current, std::uint64_t n, std::uint64_t limit);

// Reflectance factors, directions x bands, direction-major.
struct VulkanBrfResult {
    std::vector<float> brf;
    std::int32_t bands = 0;
    std::uint32_t native_error_flags = 0;  // non-zero: a direction aborted, brf is incomplete
    ExecutionRecord execution;
};

class VulkanSceneManager {
public:
    VulkanSceneManager(VulkanContext& context, std::string trace_shader);
    ~VulkanSceneManager();
    VulkanSceneManager(const VulkanSceneManager&) = delete;
    VulkanSceneManager& operator=(const VulkanSceneManager&) = delete;

    // --- guard against changes while a trace runs without the interpreter lock ---
    // trace_closest holds this for its whole batch (it also writes the
    // scene's ray and hit buffers, so traces take turns); every
    // scene-changing Python method takes it first and so waits.
    std::unique_lock<std::mutex> lock_for_change() const { return std::unique_lock(guard_); }

    // --- geometry (host tables only; each clears the built flag) ---
    std::int32_t add_mesh(scene::SceneMesh mesh);
    std::int32_t add_instance(std::int32_t mesh_id, float x, float y, float z, float scale);
    std::int32_t add_instance_xform(std::int32_t mesh_id, const float* transform);
    std::int32_t add_instances_xform(std::int32_t mesh_id, const float* transforms, std::uint64_t count);
    void update_instance_transform(std::int32_t instance_id, const float* transform);

    // --- acceleration structures ---
    void build();
    void refit_ias();
    // Keeps the acceleration structures of the last build (refused without one).
    void build_reuse_gas();
    void release_acceleration_structures() noexcept;

    // --- queries ---
    std::int32_t n_primitives() const;
    std::vector<std::int32_t> instance_triangle_counts() const;
    std::vector<std::int32_t> get_instance_primitive_offsets() const;
    std::int32_t total_triangles() const;
    std::int32_t num_instances() const { return static_cast<std::int32_t>(content_.geometry.instances.size()); }
    bool has_meshes() const { return !content_.geometry.meshes.empty(); }
    // The active pipeline families (LiDAR, microwave), for inspection.
    const ActivePipelines& active_pipelines() const { return active_pipelines_; }
    bool is_built() const { return built_; }
    // Refuses a built scene whose last build was refused, or whose media set
    // since contradict their hulls (scene::require_runnable_content); every
    // run starts with it. An unbuilt scene is left to the run's own message.
    void require_runnable() const {
        if (built_) scene::require_runnable_content(content_);
    }
    std::uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    std::array<float, 6> aabb() const {  // min x, y, z, max x, y, z
        return {scene_bounds_[0], scene_bounds_[1], scene_bounds_[2], scene_bounds_[3], scene_bounds_[4], scene_bounds_[5]};
    }
    const scene::SceneContent& content() const { return content_; }
    // Field-program requirements are the only content set from outside as a
    // whole; they touch no build or table state.
    scene::SceneContent& content_for_requirements() { return content_; }

    // --- materials, spectra and emitter (host tables only) ---
    std::int32_t add_material(std::int32_t type, std::int32_t spectral_offset, std::int32_t energy_policy,
                              std::uint32_t surface_id, const std::array<float, 8>& scalar_params);
    void set_num_bands(std::int32_t bands) {
        content_.num_bands = bands;
        material_tables_dirty_ = true;
    }
    std::int32_t num_bands() const { return content_.num_bands; }
    void upload_spectral_params(std::vector<float> values) { content_.set_spectral_params(std::move(values)); }
    void update_spectral_params(std::int32_t offset, const float* values, std::uint64_t count);
    void set_emitter(std::int32_t type, const std::array<float, 3>& direction, std::int32_t spectral_offset) {
        content_.set_emitter(type, direction, spectral_offset);
    }
    void update_emitter_direction(const std::array<float, 3>& direction) {
        content_.update_emitter_direction(direction);
    }
    bool material_tables_dirty() const { return material_tables_dirty_; }
    std::int32_t add_texture2d(std::int32_t width, std::int32_t height, std::int32_t channels,
                               const std::vector<float>& values, const std::vector<float>& wavelengths,
                               const scene::TextureSampling& sampling, const std::vector<std::uint8_t>& validity);
    std::int32_t add_rgb_texture2d(std::int32_t width, std::int32_t height, const std::vector<float>& values,
                                   bool decode_srgb, const std::vector<float>& model_scale,
                                   const std::vector<float>& model_data, const scene::TextureSampling& sampling,
                                   const std::vector<std::uint8_t>& validity);
    void bind_material_texture(std::int32_t material_id, std::int32_t quantity, std::int32_t resource_id,
                               std::int32_t fallback_kind, float fallback_value);
    // Compiles the closure tables when materials, textures, bands or modes
    // changed since the last call; returns the state revision.
    std::uint64_t prepare_optical_tables();
    std::uint64_t state_revision() const { return state_.revision(); }
    const ProcessBindingIndices& process_binding_indices() const { return state_.fields().binding_indices; }
    const ProcessStateFieldSet& process_state_fields() const { return *state_.fields().set; }

    // --- optical media (validated against the current material count) ---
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
    void set_homogeneous_medium(std::int64_t medium_id, std::int32_t spectral_offset, float temperature,
                                float extinction_majorant, float maximum_scattering) {
        content_.media.set_homogeneous_medium(medium_id, spectral_offset, temperature, extinction_majorant,
                                              maximum_scattering);
    }

    // --- modes ---
    void set_thermal_mode(bool enabled, std::vector<float> wavelengths);
    bool thermal_mode() const { return content_.thermal_mode; }
    const std::vector<float>& band_wavelengths() const { return content_.thermal_wavelengths; }
    void set_sif_only_mode(bool enabled);

    // --- per-primitive state (one value per primitive, or band-major blocks) ---
    void set_primitive_temperatures(std::vector<float> temperatures);
    void clear_primitive_temperatures();
    void set_primitive_emissivities(std::vector<float> emissivities);
    void set_primitive_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands);
    void set_primitive_sif_spectra_sided(std::vector<float> front, std::vector<float> back, std::int32_t n_sif_bands);
    void set_primitive_fluorescence_state_sided(std::vector<float> normal_face, std::vector<float> reverse_face,
                                                std::int32_t n_sif_bands, std::vector<float> apar,
                                                std::int32_t n_apar_bands, std::vector<float> absorption_partition,
                                                std::vector<float> fluorescence_yield, std::int32_t matrix_set_id);
    void clear_primitive_sif_spectra();
    const std::vector<float>& primitive_temperatures() const { return state_.primitive_temperatures(); }
    const std::vector<float>& primitive_emissivities() const { return state_.primitive_emissivities(); }
    const std::vector<float>& primitive_sif_spectra() const { return state_.primitive_sif_spectra(); }
    std::int32_t sif_band_count() const { return state_.sif_band_count(); }
    std::int32_t fluorescence_matrix_set() const { return state_.fluorescence_matrix_set_id(); }
    bool primitive_sif_spectra_present() const { return state_.sif_spectra_given_directly(); }

    // --- per-instance state ---
    void set_instance_turbid_thermal_state(std::vector<float> temperature_sunlit, std::vector<float> temperature_shaded,
                                           std::vector<float> sunlit_fraction, std::vector<float> emissivity);
    void clear_instance_turbid_thermal_state() noexcept { state_.clear_instance_turbid_thermal_state(); }
    // The primitive temperatures (process StateField slot 0) and
    // emissivities and the instance Turbid thermal arrays together, all or
    // nothing; `prepare` runs last before the install and may refuse it.
    void publish_thermal_state(ThermalStatePublication&& publication,
                               const PrimitiveProcessState::TablePreparation& prepare = {}) {
        state_.publish_thermal_state(std::move(publication), content_, prepare);
    }
    const std::vector<float>& instance_temperature_sunlit() const { return state_.instance_temperature_sunlit(); }
    const std::vector<float>& instance_temperature_shaded() const { return state_.instance_temperature_shaded(); }
    const std::vector<float>& instance_sunlit_fraction() const { return state_.instance_sunlit_fraction(); }
    const std::vector<float>& instance_emissivity() const { return state_.instance_emissivity(); }
    void set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands);
    void clear_instance_sif_spectra() noexcept { state_.clear_instance_sif_spectra(); }
    using InstanceSifSourceFields = vorn::InstanceSifSourceFields;
    void set_instance_sif_source_fields(InstanceSifSourceFields fields);
    // The same with the dimensions given apart, as the bindings pass them.
    void set_instance_sif_source_fields(InstanceSifSourceFields fields, std::int32_t n_sif_bands,
                                        std::int32_t spatial_cell_stride, std::int32_t theta_bins,
                                        std::int32_t phi_bins) {
        fields.n_sif_bands = n_sif_bands;
        fields.spatial_cell_stride = spatial_cell_stride;
        fields.orientation_theta_bins = theta_bins;
        fields.orientation_phi_bins = phi_bins;
        set_instance_sif_source_fields(std::move(fields));
    }
    void clear_instance_sif_source_fields() noexcept { state_.clear_instance_sif_source_fields(); }
    const InstanceSifSourceFields& instance_sif_source_fields() const { return state_.instance_sif_source_fields(); }

    // --- sensor, sky and settings (host tables only) ---
    void set_sensor(const scene::SensorBlock& block, const scene::SensorTail& tail, bool terrain_following) {
        content_.set_sensor(block, tail, terrain_following);
    }
    void set_sky(std::int32_t offset) { content_.sky.set_sky(offset); }
    void set_directional_sky(std::int32_t offset) { content_.sky.set_directional_sky(offset); }
    void set_hw_sky(std::int32_t offset, float x, float y, float z) { content_.sky.set_hw_sky(offset, x, y, z); }
    // On a built scene, a tile that changes the wrapped copies of its
    // wall-crossing instances leaves it unbuilt until the next build.
    void set_repetitive(std::int32_t count, float x_size, float y_size);
    // The wrapped copies of wall-crossing instances the last build added
    // (core/capabilities/scene/periodic_copies.h), after the instances.
    const std::vector<scene::PeriodicCopy>& periodic_copies() const { return periodic_copies_; }
    void set_measurement_plane(float height) { content_.set_measurement_plane(height); }
    // Keeps geometry and every acceleration structure; forgets materials,
    // spectra, textures, media, emitter and sky, and clears the built flag.
    void clear_for_reuse();

    // The world primitive table of the current instances and meshes.
    std::vector<scene::WorldPrimitive> build_world_primitive_table() const;

    // --- closest-hit queries ---
    std::vector<TraceHit> trace_closest(const std::vector<TraceRay>& rays);
    // The same straight into the result columns of a batch with one distance
    // range, and, when `reflectance` is given, each hit's LiDAR material
    // reflectance per band into it (rays.count x num_bands rows, 0 on a miss).
    void trace_closest(const scene::RayRows& rays, const scene::TraceColumnRows& columns, float* reflectance);
    float lookup_lidar_material_reflectance(std::int32_t material, std::int32_t band, bool back_face) const;
    std::uint64_t trace_capacity_rays() const { return trace_capacity_; }

    // --- optical workflows ---
    // The image seen by the sensor, `spp` samples per pixel in passes of at
    // most 16; `progress` (may be empty) is called after every pass with
    // (done, total, elapsed milliseconds). Transport aborts come back as the
    // result's error flags with no radiance.
    OpticalBackwardResult simulate_backward(std::int32_t spp, std::int32_t max_depth,
                                            const OpticalOutputSelection& outputs,
                                            const std::function<void(std::int64_t, std::int64_t, float)>& progress);
    // Reflectance factors of the scene for observation directions (each a
    // 32 x 32 orthographic image); the sensor is restored on every exit. A
    // direction whose transport aborted ends the call with its error flags.
    VulkanBrfResult simulate_brf(const std::vector<std::array<float, 3>>& directions, std::int64_t photons,
                                 std::int32_t max_depth,
                                 const std::function<void(std::int64_t, std::int64_t, float)>& progress);
    // Sunlit/shaded terrain/vegetation classes of the orthographic sensor's
    // pixels, num_samples jittered rays each; terrain_instance_id below 0
    // makes every hit vegetation.
    FourComponentResult simulate_four_component(std::int32_t num_samples, std::int32_t terrain_instance_id);
    bool optical_buffers_made() const { return optical_buffers_ != nullptr; }
    // Forward photons: up- and downwelling maps over an nx x ny grid of the
    // scene's extent, with the absorption per cell and per triangle; then the
    // absorbed radiation in layers between `layer_heights`. Every buffer lives
    // for the call. Instance `terrain_instance_id` (none below 0) books
    // terrain instead of the grid.
    OpticalFluxResult simulate_flux(std::int32_t nx, std::int32_t ny, std::int64_t num_photons, std::int32_t num_bands,
                                    float prob_sun, std::int32_t max_bounces, std::int32_t max_depth,
                                    std::int32_t rr_depth, bool decompose, std::int32_t terrain_instance_id,
                                    const PhotonRunProgress& progress);
    OpticalForwardResult simulate_forward_radiation(std::int32_t nx, std::int32_t ny,
                                                    const std::vector<float>& layer_heights, std::int64_t num_photons,
                                                    std::int32_t num_bands, bool per_leaf, float prob_sun,
                                                    std::int32_t max_depth, std::int32_t rr_depth,
                                                    std::int32_t terrain_instance_id, bool decompose,
                                                    const PhotonRunProgress& progress);
    // Makes whichever is missing of the wavefront trace pipeline (the diffuse
    // one when `diffuse`) and the resolve pipeline, on the optical family's
    // layouts; std::logic_error when those do not exist yet.
    void ensure_optical_wavefront_pipelines(bool diffuse);
    // Closest-hit queries (path segments) of the last backward image.
    std::uint64_t last_backward_segments() const { return last_backward_segments_; }
    // The top-level structure of the last build (null before).
    VkAccelerationStructureKHR top_level_structure() const { return tlas_ ? tlas_->handle : VK_NULL_HANDLE; }

    // --- energy balance (workflows/energy_balance.cpp) ---
    // Irradiance on every primitive's front face (and back face when
    // `two_sided`), one band, first surface seen: the longwave sky and the
    // surfaces' thermal emission (band_type 1) or the shortwave sky, the sky
    // and sun the surfaces reflect once by `albedos` (empty or one per
    // primitive) and the direct sun (band_type 0). W m-2, one per primitive.
    EnergyBalanceSides run_energy_balance_single(std::int32_t band_type, std::int32_t n_samples,
                                                 float sun_irradiance, float sky_diffuse_radiance,
                                                 float sky_lw_radiance, float sun_dir_x, float sun_dir_y,
                                                 float sun_dir_z, bool two_sided, const std::vector<float>& albedos);

    // Absorbed shortwave on every primitive's faces in `n_bands` bands (blocks
    // of 32 per dispatch), with multiple scattering up to `max_depth`
    // surfaces, the direct part, the sunlit fraction and, when the compiler's
    // requirements ask for it, the absorption partition. Arrays are
    // band-major; the optional ones may be empty.
    EnergyBalanceResult run_energy_balance_multiband_gpu(
        std::int32_t n_bands, std::int32_t n_samples, std::int32_t max_depth, const std::vector<float>& sun_irradiance,
        const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
        float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
        const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
        const std::vector<float>& sw_transmittance);

    // One energy-balance dispatch (see EnergyBalanceDispatch for host and
    // resident mode); fills `sunlit` (one per primitive) when given, in host
    // mode. Refuses, before any buffer grows: an unbuilt scene
    // (std::runtime_error), band_type, n_samples, max_depth, n_bands (1 to
    // 32), a partition in longwave or resident mode, sun and sky lengths,
    // the directional sky, albedos, a zero sun direction, one resident
    // buffer without the other (std::invalid_argument), too few band
    // wavelengths for a radiation variant (std::runtime_error) and resident
    // buffers under 4 x P bytes (std::invalid_argument). A scene without
    // primitives clears `sunlit` and returns empty sides, and in resident
    // mode leaves *resident_outputs as it was (no buffer to point at).
    EnergyBalanceSides dispatch_energy_balance(const EnergyBalanceDispatch& dispatch, std::vector<float>* sunlit);
    // The dispatch's buffer set (null before the first dispatch that got
    // past its checks) and what the last host-mode radiation dispatch left.
    const EnergyBalanceBufferSet* energy_balance_buffers() const { return energy_balance_buffers_.get(); }
    const EnergyBalanceSideOutputs& energy_balance_side_outputs() const { return energy_balance_sides_; }

    // --- leaf radiative transfer inside turbid media (workflows/turbid_leaf_rrt.cpp) ---
    // Every argument, id and range is checked, then the Field-program gate
    // (entry "turbid"), before any table is packed or buffer grown.
    TurbidLeafRrtResult run_turbid_leaf_rrt_gpu(const TurbidLeafRrtRequest& request);
    // The same run for a Turbid stage, which has passed its own
    // Field-program gate: the same checks, no gate of the run's own.
    TurbidLeafRrtResult run_turbid_stage_leaf_rrt(const TurbidLeafRrtRequest& request);
    // The same run with its longwave sources read from device buffers and
    // its outputs cleared and left in the caller's (`io`, whose sizes are
    // checked with the request before anything runs); nothing is downloaded.
    void run_turbid_stage_leaf_rrt(const TurbidLeafRrtRequest& request, const TurbidLeafRrtDeviceIo& io);

    // The same transfer over the samples of a resident Turbid domain, left on
    // the device (workflows/turbid_leaf_rrt_resident.h). `samples` holds the
    // domain's n TurbidLeafAreaSample records and `owner_offsets` its m + 1
    // u64 owner offsets (a resident domain entry's two buffers); `expansion`
    // gives the owners' transport media and instances, their active-medium
    // lists (expand_turbid_active_media; the per-sample tables are not read)
    // and the per-medium optics. The samples are unpacked into `set`, traced
    // with request.seed, and the five outputs left in slots 7 to 11 of `set`,
    // which `outputs` (also returned) points at. Every check comes before any
    // buffer grows; nothing is downloaded. Used by the device stages.
    TurbidLeafRrtResidentOutputs run_turbid_leaf_rrt(TurbidLeafRrtResidentOutputs& outputs,
                                                     TurbidRadiationBufferSet& set, const Buffer& samples,
                                                     const Buffer& owner_offsets,
                                                     const TurbidActiveMediaExpansion& expansion,
                                                     const TurbidLeafRrtResidentRequest& request);
    // The scene's radiation scratch set, made empty on first use.
    TurbidRadiationBufferSet& turbid_radiation_buffers();
    // The stage shaders' pipelines (turbid_radiation_assemble.spv,
    // turbid_physiology_assemble.spv, turbid_energy_balance_assemble.spv)
    // and the scratch sets of the last two, each made on first use.
    const ComputePipelineBundle& turbid_radiation_assemble_pipeline();
    const ComputePipelineBundle& turbid_physiology_assemble_pipeline();
    const ComputePipelineBundle& turbid_energy_balance_assemble_pipeline();
    // The check a stage runs on the state it made (turbid_state_check.spv).
    const ComputePipelineBundle& turbid_state_check_pipeline();
    // The joint solve's device phases (joint_thermo_physiology.spv).
    const ComputePipelineBundle& joint_thermo_physiology_pipeline();
    TurbidPhysiologyBufferSet& turbid_physiology_buffers();
    TurbidEnergyBalanceBufferSet& turbid_energy_balance_buffers();

    // --- microwave wavefront (workflows/microwave.cpp) ---
    // 4 x N values, ray-major. Refuses (std::runtime_error for an unbuilt
    // scene, std::invalid_argument for arguments, std::length_error beyond
    // the device's limits) before any buffer grows; a path that meets a
    // medium without a response here ends the call with std::runtime_error.
    std::vector<float> run_microwave_wavefront(const MicrowaveRequest& request);
    // Destroys the microwave pipeline and its layouts; a second call does nothing.
    void release_microwave_pipeline() noexcept;
    bool microwave_buffers_made() const { return microwave_buffers_ != nullptr; }
    const MicrowaveBufferSet* microwave_buffers() const { return microwave_buffers_.get(); }

    std::string shader_path(const std::string& file_name) const {
        return shader_path_beside(trace_shader_, file_name);
    }

    VulkanContext& context() const { return *context_; }

    // --- plant and fluorescence processes (processes/) ---
    // Their pipelines are made on first use by runs that only read the scene.
    ProcessPipelines& process_pipelines() const { return process_pipelines_; }
    // What a scene-coupled process call may change, and putting it back.
    PrimitiveThermalSnapshot snapshot_primitive_thermal_state() const { return state_.snapshot_thermal_state(content_); }
    void restore_primitive_thermal_state(PrimitiveThermalSnapshot&& snapshot) noexcept {
        state_.restore_thermal_state(std::move(snapshot), content_);
    }

    // --- Turbid states (turbid_state.cpp) ---
    // The pinned turbid_state pipeline: made by the first state reduction,
    // kept until the scene manager goes.
    ComputePipelineBundle& turbid_state_bundle() { return turbid_state_bundle_; }
    // The Turbid registries with their device-resident tables
    // (turbid_residency.h); changed only by their commits.
    VulkanTurbidResidency& turbid_residency() { return *turbid_; }
    const VulkanTurbidResidency& turbid_residency() const { return *turbid_; }

    // --- joint thermo-physiology (joint_thermo_physiology.cpp) ---
    // Its counters, hooks and last published result.
    VulkanJointResidency& joint_residency() { return *joint_; }
    const VulkanJointResidency& joint_residency() const { return *joint_; }

private:
    mutable std::mutex guard_;
    void build_mesh_blas(std::size_t mesh_index);
    void build_tlas();
    void build_structure(AccelerationStructure& target, VkAccelerationStructureBuildGeometryInfoKHR& info,
                         VkAccelerationStructureTypeKHR type, std::uint32_t primitive_count, const char* label);
    void update_scene_bounds();
    void create_trace_pipeline();
    // Uploads `n` rays (fill(first, count, out) writes rays first .. first +
    // count - 1), traces them and reads their device hits back.
    using RayFill = std::function<void(std::uint64_t first, std::uint64_t count, DeviceRay* out)>;
    std::vector<DeviceHit> trace_device_hits(std::uint64_t n, const RayFill& fill);
    // simulate_backward's run, inside the guard of a public run.
    OpticalBackwardResult render_backward(std::int32_t spp, std::int32_t max_depth,
                                          const OpticalOutputSelection& outputs,
                                          const std::function<void(std::int64_t, std::int64_t, float)>& progress);
    // Makes the variant's pipeline (and the family's layouts when missing);
    // the caller calls it only while the variant's slot is empty.
    void ensure_optical_pipeline(OpticalVariant variant, bool turbid);
    // Makes the flux variant's pipeline (and the family's layouts when
    // missing); the caller calls it only while the variant's slot is empty.
    void ensure_flux_pipeline(bool media, bool constant);
    // The Field-program gate of a photon run and its pipeline slot.
    FluxGate gate_flux_run();
    // One forward photon run, after its own argument checks.
    FluxRunTallies run_forward_photons(const FluxRunSpec& spec);

    // Makes whichever is missing of the family's layouts, the variant's
    // pipeline and the persistent pool and set.
    void ensure_energy_balance_pipeline(EnergyBalanceVariant variant);
    // The steps of dispatch_energy_balance: its checks (before any buffer
    // grows), the scene's tables (primitives, thermal sources, shading and
    // media), the persistent set's bindings, and the submissions.
    EnergyBalancePlan plan_energy_balance_dispatch(const EnergyBalanceDispatch& dispatch) const;
    void upload_energy_balance_scene_tables(EnergyBalanceBufferSet& set, const EnergyBalanceDispatch& dispatch,
                                            const EnergyBalancePlan& plan);
    void upload_energy_balance_thermal_sources(EnergyBalanceBufferSet& set, const EnergyBalanceDispatch& dispatch,
                                               const EnergyBalancePlan& plan,
                                               const std::vector<scene::WorldPrimitive>& world);
    void upload_energy_balance_shading(EnergyBalanceBufferSet& set);
    ResidentEnergyBalanceOutputs bind_energy_balance_set(EnergyBalanceBufferSet& set,
                                                         const EnergyBalanceDispatch& dispatch);
    void record_energy_balance_submissions(const EnergyBalanceDispatch& dispatch, const EnergyBalancePlan& plan,
                                           EnergyBalancePushConstants push);
    // Makes whichever is missing of the leaf transfer's layouts and pipeline.
    void ensure_turbid_leaf_rrt_pipeline();
    TurbidLeafRrtResult run_turbid_leaf_rrt_host(const TurbidLeafRrtRequest& request, bool gate);
    void check_turbid_leaf_rrt_host(const TurbidLeafRrtRequest& request) const;
    // The tables and submissions both leaf-transfer entries share, over
    // checked arguments; `pipeline_made` runs once the pipeline exists.
    void trace_turbid_leaf_rrt(const TurbidLeafRrtRequest& request, const TurbidLeafRrtBound& bound,
                               const std::string& family, const std::function<void()>& pipeline_made);
    // The steps of run_turbid_leaf_rrt: its checks (before anything is
    // packed or grown), and the outputs' clear with the samples' unpack.
    bool check_resident_leaf_rrt(const TurbidActiveMediaExpansion& expansion,
                                 const TurbidLeafRrtResidentRequest& request) const;
    void check_resident_leaf_rrt_owners(const TurbidActiveMediaExpansion& expansion, std::uint64_t owners) const;
    bool check_resident_leaf_rrt_sources(const TurbidLeafRrtResidentRequest& request) const;
    void record_resident_leaf_rrt_unpack(TurbidRadiationBufferSet& set, const Buffer& samples,
                                         const Buffer& owner_offsets,
                                         const std::array<std::uint64_t, TurbidRadiationBufferSet::kSlots>& sizes,
                                         const TurbidLeafRrtResidentRequest& request);
    // Makes whichever is missing of a stage shader's layouts (`bindings`
    // storage buffers, `push_bytes` of push constants) and pipeline.
    const ComputePipelineBundle& ensure_turbid_stage_pipeline(ComputePipelineBundle& bundle, const char* file,
                                                              std::uint32_t bindings, std::uint32_t push_bytes,
                                                              const char* family);
    // Makes whichever is missing of the microwave layouts and pipeline.
    void ensure_microwave_pipeline();
    // The LiDAR run keeps its pipelines and buffers here.
    friend void ensure_lidar_pipeline(VulkanSceneManager& scene, bool constant, bool direct);
    friend LidarResult simulate_lidar(VulkanSceneManager& scene, const VulkanLidarRequest& request);

    VulkanContext* context_;
    std::string trace_shader_;
    scene::SceneContent content_;
    scene::SceneGeometry& geometry_ = content_.geometry;
    std::vector<MeshDeviceObjects> mesh_objects_;  // parallel to geometry_.meshes
    std::unique_ptr<AccelerationStructure> tlas_;
    std::unique_ptr<Buffer> instance_buffer_;
    std::unique_ptr<Buffer> trace_rays_;
    std::unique_ptr<Buffer> trace_hits_;
    std::unique_ptr<Buffer> trace_readback_;
    std::uint64_t trace_capacity_ = 0;
    float scene_bounds_[6] = {0, 0, 0, 0, 0, 0};
    bool material_tables_dirty_ = true;
    std::uint64_t prepared_revision_ = 0;
    PrimitiveProcessState state_{kVulkanBackend.process_state};
    ComputePipelineBundle trace_bundle_;
    OpticalPipelineFamily optical_pipelines_;
    FluxPipelineFamily flux_pipelines_;
    std::unique_ptr<OpticalBufferSet> optical_buffers_;
    ComputePipelineBundle four_component_bundle_;
    std::unique_ptr<FourComponentBufferSet> four_component_buffers_;
    EnergyBalancePipelineFamily energy_balance_pipelines_;
    std::unique_ptr<EnergyBalanceBufferSet> energy_balance_buffers_;
    EnergyBalanceSideOutputs energy_balance_sides_;
    ComputePipelineBundle turbid_leaf_rrt_bundle_;  // its pool and set stay empty: sets are per call
    ComputePipelineBundle turbid_state_bundle_;     // likewise
    ComputePipelineBundle turbid_radiation_assemble_bundle_;  // likewise
    ComputePipelineBundle turbid_physiology_assemble_bundle_;  // likewise
    ComputePipelineBundle turbid_energy_balance_assemble_bundle_;  // likewise
    ComputePipelineBundle turbid_state_check_bundle_;  // likewise
    ComputePipelineBundle joint_thermo_physiology_bundle_;  // likewise
    std::unique_ptr<TurbidRadiationBufferSet> turbid_radiation_buffers_;
    std::unique_ptr<TurbidPhysiologyBufferSet> turbid_physiology_buffers_;
    std::unique_ptr<TurbidEnergyBalanceBufferSet> turbid_energy_balance_buffers_;
    std::unique_ptr<TurbidLeafRrtBufferSet> turbid_leaf_rrt_buffers_;
    std::unique_ptr<VulkanTurbidResidency> turbid_;
    std::unique_ptr<VulkanJointResidency> joint_;
    ComputePipelineBundle microwave_bundle_;  // its pool and set stay empty: sets are per call
    std::unique_ptr<MicrowaveBufferSet> microwave_buffers_;
    ActivePipelines active_pipelines_;
    std::unique_ptr<LidarBufferSet> lidar_buffers_;
    mutable ProcessPipelines process_pipelines_;
    std::uint64_t last_backward_segments_ = 0;
    std::atomic<bool> run_in_progress_{false};  // RunGuard
    bool built_ = false;
    std::uint64_t geometry_build_revision_ = 0;
    std::vector<scene::PeriodicCopy> periodic_copies_;  // in the top-level structure
    bool periodic_copies_stale_ = false;  // the tile changed them since
};

}  // namespace vorn::vulkan
