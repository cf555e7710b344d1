// The Simulator of _engine_cuda: the program modules compiled from a program
// directory, their program groups, one pipeline per workflow variant (made
// on first use and kept), the shader binding tables of the scene a run is
// given, and the device buffers runs keep between calls. Also the small run
// utilities that size launches and buffers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/optix/device/optix_context.h"
#include "core/capabilities/execution_record.h"
#include "core/capabilities/lidar_postprocess.h"
#include "backends/optix/platform/optix_api.h"
#include "backends/optix/scene/device_buffer.h"
#include "core/runtime/run_guard.h"

namespace vorn {

class SceneManager;

// The ten variants of the backward optical run, in the order of their
// modules, raygen groups, pipelines and binding tables.
enum class BackwardVariant : int {
    passive_sampled,
    reflected_sampled,
    reflected_reconstructed,
    fluorescence_state,
    thermal,
    thermal_sampled,
    plain,
    turbid,
    turbid_diffuse,
    diffuse,
};
inline constexpr int kBackwardVariantCount = 10;

// Module file name, pipeline label and stack label of a backward variant.
struct BackwardVariantNames {
    const char* module;
    const char* pipeline_label;
    const char* stack_label;
    const char* sbt_label;  // label of its raygen record upload
};
const BackwardVariantNames& backward_variant_names(BackwardVariant variant);

// Items of one launch and its width for `total` items of `bands` bands:
// at most 2 097 152 items and 2^29 bytes of 8-byte per-band state; the launch
// covers width x (items / width) of them.
std::pair<std::int64_t, std::int32_t> launch_batch_shape(std::int64_t total, std::int32_t bands);

namespace optix {
// The LiDAR receiver's normalised Gaussian kernel over range bins, the one
// every module smooths with (make_receiver_kernel of lidar_postprocess.h).
ReceiverKernel make_receiver_kernel(float fwhm_ns, float resolution_m);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits: the identity of
// the program sources a launch uses.
std::string sha256_hex(std::string_view bytes);
}  // namespace optix

struct FieldProgramCoverage;
struct FieldProgramRequirements;

// The record of a radiation-field run of this module: the selected
// artifact's profile, key and source identity, the compiler requirements'
// identity and the two timings (negative when not measured).
ExecutionRecord radiation_field_execution_record(const FieldProgramCoverage& selected,
                                                 const FieldProgramRequirements& compiler,
                                                 double pipeline_create_seconds, double dispatch_seconds);

// Grows `buffer` to hold `requested` bytes (by at least half of its
// capacity); the content is not kept. Nothing happens for a request of 0 or
// one the capacity covers.
void grow_device_buffer(optix::DeviceBuffer& buffer, std::size_t& capacity, std::size_t requested, const char* label);

// How a pipeline is linked and sized, and the labels its failures carry.
struct PipelineLink {
    unsigned trace_depth;
    unsigned graph_depth;  // maximum traversable graph depth
    const char* pipeline_label;
    const char* stack_label;
};

// A binding table together with the record buffers it points into.
struct OwnedBindingTable {
    optix::DeviceBuffer raygen, miss, hit;
    optix::platform::OptixShaderBindingTable table{};
};

class Simulator;
namespace optix {
// Pipelines of a raygen over the shared optical groups.
void ensure_flux_pipeline(Simulator& simulator, bool constant);
void ensure_four_component_pipeline(Simulator& simulator);
void ensure_lidar_pipeline(Simulator& simulator, bool constant);
}  // namespace optix

class Simulator {
public:
    // Stores both; reads nothing and does no device work.
    Simulator(OptiXContext& context, std::string program_directory);
    // Releases every buffer, then destroys each pipeline before the groups it
    // links and each group before its module.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Creates the shared programs once (modules optical_hit and optical_miss,
    // the radiance and shadow miss and hit groups). A failure leaves the
    // simulator uninitialised; what was created stays and is reused.
    void init();
    bool initialised() const { return initialised_; }

    // A simulator serves one run at a time: its pipelines' binding tables and
    // the buffers below belong to the run from its checks to its downloads,
    // and a progress callback runs in the middle of it. Each Python run holds
    // this for its whole call; a run asked for meanwhile (from the callback,
    // or from another thread while the callback lets it in) is refused with
    // std::runtime_error before it touches anything.
    runtime::ExclusiveRun begin_run() {
        return runtime::ExclusiveRun(run_in_progress_,
                                     "CUDA: a run is already in progress on this simulator; a progress callback or "
                                     "another thread cannot start one before it ends");
    }
    const std::string& program_directory() const { return program_directory_; }

    // The bytes of the program file `name` (see load_program_source).
    std::string load_program_source(const std::string& name) const;

    // Pipeline builders. Each returns at once when its pipeline exists; a
    // failed one leaves what it created in place for the next call, which
    // makes only what is missing (a pipeline whose stack sizing failed is
    // destroyed, so the next call links it again).
    //
    // The backward pipelines. The state builder takes the first true flag in
    // the order fluorescence state, thermal, thermal sampled, reflected
    // sampled; with none, reflected reconstructed when set, else passive
    // sampled. The dynamic builder takes diffuse, turbid diffuse, turbid,
    // plain; its raygen follows the turbid flag. Both return the variant.
    BackwardVariant ensure_backward_state_pipeline(bool reflected_sampled, bool reflected_reconstructed,
                                                   bool thermal_sampled, bool fluorescence_state, bool thermal);
    BackwardVariant ensure_backward_pipeline(bool turbid, bool diffuse, bool turbid_diffuse);
    // The forward pipeline links both raygens of "forward_optical" (plain and
    // turbid); the constant one only its plain raygen.
    void ensure_forward_pipeline(bool constant);
    // (The flux, four-component and LiDAR builders are optix::ensure_flux_pipeline,
    // optix::ensure_four_component_pipeline and optix::ensure_lidar_pipeline.)
    // The energy-balance programs: one raygen, miss and hit group of their
    // own, no trace beyond the first (trace depth 1). The multiband pipeline
    // shares the single-band module, miss and hit groups; the mesh variants
    // have modules of their own.
    // The energy-balance hit group also holds the any-hit program
    // "__anyhit__eb_rrt": walks through media list every boundary they cross.
    void ensure_energy_balance_pipeline();
    void ensure_energy_balance_multiband_pipeline();
    void ensure_energy_balance_multiband_mesh_pipeline(bool constant);
    // The leaf radiative-transfer pipeline: the raygen "__raygen__turbid_leaf_rrt"
    // of the energy-balance module with its miss and hit groups.
    void ensure_turbid_leaf_rrt_pipeline();
    // The microwave programs; the active pipeline shares the passive miss
    // and hit groups.
    void ensure_passive_microwave_pipeline();
    void ensure_active_microwave_pipeline();

    optix::platform::OptixPipeline backward_pipeline(BackwardVariant v) const {
        return programs_.backward[static_cast<std::size_t>(v)].pipeline;
    }
    optix::platform::OptixPipeline forward_pipeline(bool constant) const { return programs_.forward[constant].pipeline; }
    optix::platform::OptixProgramGroup forward_raygen(bool constant) const { return programs_.forward[constant].raygen; }
    // The turbid raygen of the plain forward pipeline.
    optix::platform::OptixProgramGroup forward_turbid_raygen() const { return programs_.forward_turbid; }
    optix::platform::OptixPipeline flux_pipeline(bool constant) const { return programs_.flux[constant].pipeline; }
    optix::platform::OptixProgramGroup flux_raygen(bool constant) const { return programs_.flux[constant].raygen; }
    optix::platform::OptixPipeline four_component_pipeline() const { return programs_.four_component.pipeline; }
    optix::platform::OptixProgramGroup four_component_raygen() const { return programs_.four_component.raygen; }
    optix::platform::OptixPipeline lidar_pipeline(bool constant) const { return programs_.lidar[constant].pipeline; }
    optix::platform::OptixProgramGroup lidar_raygen(bool constant) const { return programs_.lidar[constant].raygen; }
    optix::platform::OptixPipeline energy_balance_pipeline() const { return programs_.energy_balance.lead.pipeline; }
    optix::platform::OptixPipeline energy_balance_multiband_pipeline() const { return programs_.eb_multiband.pipeline; }
    optix::platform::OptixProgramGroup energy_balance_multiband_raygen() const { return programs_.eb_multiband.raygen; }
    optix::platform::OptixPipeline energy_balance_multiband_mesh_pipeline(bool constant) const {
        return programs_.eb_mesh[constant].lead.pipeline;
    }
    optix::platform::OptixPipeline turbid_leaf_rrt_pipeline() const { return programs_.turbid_leaf_rrt.pipeline; }
    optix::platform::OptixPipeline passive_microwave_pipeline() const { return programs_.passive_microwave.lead.pipeline; }
    optix::platform::OptixPipeline active_microwave_pipeline() const { return programs_.active_microwave.pipeline; }

    // Rebuilds the optical binding tables for `scene`: a raygen record for
    // each backward variant made so far, the radiance and shadow miss
    // records, two hit records per mesh. All or nothing.
    void build_optical_sbt(const SceneManager& scene);
    const optix::platform::OptixShaderBindingTable& optical_sbt(BackwardVariant v) const {
        return optical_sbts_[static_cast<std::size_t>(v)];
    }
    // The optical table without a raygen record, for runs that add their own.
    const optix::platform::OptixShaderBindingTable& optical_sbt_template() const { return optical_sbt_template_; }

    // The energy-balance and microwave tables: one raygen record, one miss
    // record, two hit records per mesh (one pair of zero data without
    // meshes), all with the workflow's single hit group. Each builds its
    // pipeline first when it does not exist. All or nothing.
    void build_energy_balance_sbt(const SceneManager& scene);
    void build_energy_balance_multiband_mesh_sbt(const SceneManager& scene, bool constant);
    // The miss record carries the cosmic background temperature, 2.725 K,
    // three times.
    void build_microwave_sbt(const SceneManager& scene);
    // Its own raygen record over the passive microwave miss and hit records,
    // so build_microwave_sbt must have run for the same scene.
    void build_active_microwave_sbt(const SceneManager& scene);
    const optix::platform::OptixShaderBindingTable& energy_balance_sbt() const { return eb_table_.table; }
    // The multiband (media variant) and leaf tables: build_energy_balance_sbt
    // for the scene, then a new raygen record of the run's own raygen group
    // over the energy-balance miss and hit records. Each builds its pipeline
    // first when it does not exist.
    void build_energy_balance_multiband_sbt(const SceneManager& scene);
    void build_turbid_leaf_rrt_sbt(const SceneManager& scene);
    const optix::platform::OptixShaderBindingTable& energy_balance_multiband_sbt() const { return eb_multiband_table_; }
    const optix::platform::OptixShaderBindingTable& turbid_leaf_rrt_sbt() const { return leaf_table_; }
    const optix::platform::OptixShaderBindingTable& energy_balance_multiband_mesh_sbt(bool constant) const {
        return eb_mesh_tables_[constant].table;
    }
    const optix::platform::OptixShaderBindingTable& microwave_sbt() const { return microwave_table_.table; }
    const optix::platform::OptixShaderBindingTable& active_microwave_sbt() const {
        return active_microwave_table_.table;
    }

    // Path buffers for `paths` paths of `bands` bands ("hits", "rngs", "tp",
    // "rad"), remade only when a count changes; "params" made once.
    void ensure_path_buffers(std::int32_t paths, std::int32_t bands);
    // Per-item spectra: throughput (float32) and, when asked for, radiance
    // (float64); remade only when the shape changes.
    void ensure_dynamic_spectrum_buffers(std::int32_t items, std::int32_t bands, bool with_radiance);

    const optix::DeviceBuffer& hits() const { return hits_; }
    const optix::DeviceBuffer& rngs() const { return rngs_; }
    const optix::DeviceBuffer& throughput() const { return tp_; }
    const optix::DeviceBuffer& radiance() const { return rad_; }
    const optix::DeviceBuffer& params() const { return params_; }
    const optix::DeviceBuffer& dynamic_throughput() const { return dynamic_throughput_; }
    const optix::DeviceBuffer& dynamic_radiance() const { return dynamic_radiance_; }

    // What the backward run keeps between calls: the film with its shape and
    // the transport status word.
    struct BackwardRunBuffers {
        optix::DeviceBuffer film;
        std::int64_t film_pixels = 0;
        std::int32_t film_bands = 0;
        optix::DeviceBuffer transport_status;
    };
    BackwardRunBuffers& backward_run_buffers() { return backward_run_; }

    // What the photon runs keep between calls: the forward run's grids,
    // layer heights, per-leaf and terrain sums and its raygen record; the
    // flux maps and a raygen record and table per flux variant (plain,
    // constant); the four-component hit records, labels and fractions, grown
    // and never shrunk, with their raygen record and table.
    struct PhotonRunBuffers {
        optix::DeviceBuffer grid, grid_direct, grid_diffuse, layers, leaf, leaf_offsets, terrain;
        optix::DeviceBuffer forward_raygen;
        optix::platform::OptixShaderBindingTable forward_table{};
        optix::DeviceBuffer flux_down, flux_up, flux_direct, flux_diffuse;
        std::array<optix::DeviceBuffer, 2> flux_raygen;
        std::array<optix::platform::OptixShaderBindingTable, 2> flux_tables{};
        optix::DeviceBuffer fc_hits, fc_labels, fc_fractions;
        std::size_t fc_hits_capacity = 0, fc_labels_capacity = 0, fc_fractions_capacity = 0;
        optix::DeviceBuffer fc_raygen;
        optix::platform::OptixShaderBindingTable fc_table{};
    };
    PhotonRunBuffers& photon_run_buffers() { return photon_run_; }

    // What the LiDAR run keeps between calls, each buffer grown and never
    // shrunk (its capacity in bytes beside it), and a raygen record and
    // binding table per variant (plain, constant).
    struct GrownBuffer {
        optix::DeviceBuffer buffer;
        std::size_t capacity = 0;
    };
    struct LidarRunBuffers {
        GrownBuffer origins, directions, beam_xy, beam_weights, direct_points, raw, convolved, kernel,
            active_ranges, slots, peak_counts, bin_scratch;
        std::array<optix::DeviceBuffer, 2> raygen;
        std::array<optix::platform::OptixShaderBindingTable, 2> tables{};
    };
    LidarRunBuffers& lidar_run_buffers() { return lidar_run_; }

    // What the microwave runs share between calls: the film, hit records and
    // random streams with the image shape they were made for, the material
    // records with their count, the material map, the 280-byte parameter
    // buffer and the tables of each material of the last run that had any.
    struct MicrowaveRunBuffers {
        optix::DeviceBuffer film, hits, rngs;
        std::int64_t pixels = 0;
        std::int32_t channels = 0;
        optix::DeviceBuffer materials;
        std::int64_t material_count = 0;
        optix::DeviceBuffer map, params;
        std::vector<optix::DeviceBuffer> lut, cdf_cts, cdf_dphi, specular;
    };
    MicrowaveRunBuffers& microwave_run_buffers() { return microwave_run_; }

    // What the energy-balance runs keep between calls. Single band: two
    // pairs of "eb top" and "eb bot" (one float32 per primitive), the
    // published pair holding the last successful run's values and the spare
    // one the next run's, swapped when a launch completed; the albedo upload.
    // Multiband: the outputs (bands x primitives, the partitioned four made
    // when first needed), the sunlit fraction, the spectra, the directional
    // sky table (shared with the leaf run) and the albedo and split-optics
    // uploads. Counts are recorded once their buffers exist.
    struct ElementOutputs {
        optix::DeviceBuffer top, bottom;
        std::int64_t primitives = 0;
    };
    struct EnergyBalanceBuffers {
        ElementOutputs published, spare;
        optix::DeviceBuffer albedos;
        std::int64_t albedo_count = 0;

        std::array<optix::DeviceBuffer, 4> outputs;      // top, bottom, direct top, direct bottom
        std::array<optix::DeviceBuffer, 4> partitioned;  // the same, partitioned
        std::int64_t output_values = 0;
        optix::DeviceBuffer sunlit, sun, sky, sky_table, mb_albedos;
        std::array<optix::DeviceBuffer, 3> split;  // reflectance, back reflectance, transmittance
        std::int64_t sunlit_count = 0, sun_count = 0, sky_count = 0, sky_table_count = 0, mb_albedo_count = 0,
                     split_count = 0;
    };
    EnergyBalanceBuffers& energy_balance_buffers() { return eb_buffers_; }

    // What the leaf run keeps between calls, each group grown only (the
    // count of items it holds beside it). The five outputs come in two sets,
    // published and spare, as the single-band outputs do.
    struct LeafOutputs {
        std::array<optix::DeviceBuffer, 4> bands;  // top, bottom, direct top, direct bottom: samples x bands
        optix::DeviceBuffer sunlit;                // per sample
        std::size_t values = 0, samples = 0;
    };
    struct LeafRrtBuffers {
        optix::DeviceBuffer positions, normals, medium_ids, instance_ids, active_offsets;
        std::size_t samples = 0;
        optix::DeviceBuffer active_medium_ids, active_instance_ids;
        std::size_t active = 0;
        optix::DeviceBuffer sun, sky;
        std::size_t bands = 0;
        std::array<optix::DeviceBuffer, 3> medium_optics;  // reflectance, back reflectance, transmittance
        std::size_t medium_values = 0;
        optix::DeviceBuffer medium_optics_given;  // one byte per medium, when the run gives flags
        std::size_t medium_flags = 0;
        optix::DeviceBuffer instance_lw_radiance, instance_emissivity;
        optix::DeviceBuffer ray_sums;  // the rays' float64 sums of the run in progress: samples x bands
        std::size_t ray_sum_values = 0;
        LeafOutputs published, spare;
    };
    LeafRrtBuffers& leaf_rrt_buffers() { return leaf_buffers_; }

private:
    // A pipeline led by one raygen group of its own module.
    struct RaygenPipeline {
        optix::platform::OptixModule module = nullptr;
        optix::platform::OptixProgramGroup raygen = nullptr;
        optix::platform::OptixPipeline pipeline = nullptr;
    };
    // Programs with a miss and a hit group of their own besides the raygen.
    struct ClosedPipeline {
        RaygenPipeline lead;
        optix::platform::OptixProgramGroup miss = nullptr, hit = nullptr;
    };
    // Every module, group and pipeline; destroyed after the buffers (the
    // members declared after this one), pipelines before groups before modules.
    struct Programs {
        optix::platform::OptixModule optical_hit = nullptr, optical_miss = nullptr;
        optix::platform::OptixProgramGroup miss_radiance = nullptr, miss_shadow = nullptr;
        optix::platform::OptixProgramGroup hit_radiance = nullptr, hit_shadow = nullptr;
        std::array<RaygenPipeline, kBackwardVariantCount> backward{};
        std::array<RaygenPipeline, 2> forward{};  // plain, constant
        optix::platform::OptixProgramGroup forward_turbid = nullptr;
        std::array<RaygenPipeline, 2> flux{}, lidar{};
        RaygenPipeline four_component;
        ClosedPipeline energy_balance;
        RaygenPipeline eb_multiband;  // no module of its own
        RaygenPipeline turbid_leaf_rrt;  // likewise
        std::array<ClosedPipeline, 2> eb_mesh{};
        ClosedPipeline passive_microwave;  // lead.module is the raygen module
        optix::platform::OptixModule microwave_hit = nullptr, microwave_miss = nullptr;
        RaygenPipeline active_microwave;

        Programs() = default;
        Programs(const Programs&) = delete;
        Programs& operator=(const Programs&) = delete;
        ~Programs();
    };
    optix::platform::OptixModule create_module(const std::string& source, const std::string& name);
    // Loads and compiles `name` into `module` unless it exists.
    void ensure_module(optix::platform::OptixModule& module, const char* name);
    // Makes the group into `group` unless it exists; `label` names failures
    // (the entry when null).
    void ensure_group(optix::platform::OptixProgramGroup& group, optix::platform::OptixProgramGroupKind kind,
                      optix::platform::OptixModule module, const char* entry, const char* label = nullptr,
                      const char* any_hit_entry = nullptr);
    // A raygen record of `raygen` over the energy-balance miss and hit records.
    void build_energy_balance_raygen_table(optix::DeviceBuffer& record, optix::platform::OptixShaderBindingTable& table,
                                           const SceneManager& scene, optix::platform::OptixProgramGroup raygen,
                                           const char* label, const char* upload_label);
    // Links `groups` into `pipeline` and sizes its stack.
    void link_pipeline(optix::platform::OptixPipeline& pipeline, const optix::platform::OptixProgramGroup* groups,
                       unsigned count, const PipelineLink& link);
    // A raygen-led pipeline over the four shared groups.
    void ensure_shared_group_pipeline(RaygenPipeline& slot, const char* module, const char* entry,
                                      const PipelineLink& link);
    void ensure_backward_variant(BackwardVariant variant, const char* raygen_entry);
    // Builds `target` aside and swaps it in: a raygen record of `raygen`, a
    // miss record of `miss` (carrying `miss_data`, three floats, when given)
    // and two hit records of `hit` per mesh of `scene` (one zero pair without).
    struct TableLabels;
    void build_closed_table(OwnedBindingTable& target, const SceneManager& scene,
                            optix::platform::OptixProgramGroup raygen, optix::platform::OptixProgramGroup miss,
                            optix::platform::OptixProgramGroup hit, const float* miss_data, const TableLabels& labels);

    friend void optix::ensure_flux_pipeline(Simulator&, bool);
    friend void optix::ensure_four_component_pipeline(Simulator&);
    friend void optix::ensure_lidar_pipeline(Simulator&, bool);

    OptiXContext* context_;
    std::string program_directory_;
    bool initialised_ = false;
    std::atomic<bool> run_in_progress_{false};
    Programs programs_;
    // Everything below is device memory, released before the programs.
    std::array<optix::DeviceBuffer, kBackwardVariantCount> raygen_records_;
    optix::DeviceBuffer miss_records_, hit_records_;
    optix::platform::OptixShaderBindingTable optical_sbt_template_{};
    std::array<optix::platform::OptixShaderBindingTable, kBackwardVariantCount> optical_sbts_{};
    OwnedBindingTable eb_table_;
    optix::DeviceBuffer eb_multiband_raygen_, leaf_raygen_;
    optix::platform::OptixShaderBindingTable eb_multiband_table_{}, leaf_table_{};
    std::array<OwnedBindingTable, 2> eb_mesh_tables_;
    OwnedBindingTable microwave_table_;
    OwnedBindingTable active_microwave_table_;  // only its raygen record is its own

    optix::DeviceBuffer hits_, rngs_, tp_, rad_, params_;
    std::int32_t path_count_ = 0, path_bands_ = 0;
    optix::DeviceBuffer dynamic_throughput_, dynamic_radiance_;
    std::int32_t dynamic_items_ = 0, dynamic_bands_ = 0;
    BackwardRunBuffers backward_run_;
    PhotonRunBuffers photon_run_;
    LidarRunBuffers lidar_run_;
    MicrowaveRunBuffers microwave_run_;
    EnergyBalanceBuffers eb_buffers_;
    LeafRrtBuffers leaf_buffers_;
};

}  // namespace vorn
