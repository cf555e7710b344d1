// The Simulator of _engine_cuda: the program modules compiled from a program
// directory, their program groups, one pipeline per workflow variant (made
// on first use and kept), the shader binding tables of the scene a run is
// given, and the device buffers runs keep between calls. Also the small run
// utilities that size launches and buffers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backends/optix/device/optix_context.h"
#include "backends/optix/platform/optix_api.h"
#include "backends/optix/scene/device_buffer.h"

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

// The LiDAR receiver's normalised Gaussian kernel over range bins.
struct ReceiverKernel {
    float sigma = 0.0f;  // metres of two-way range
    std::int32_t half_width = 0;
    std::vector<float> taps;  // 2 half_width + 1, summing to 1
};
namespace optix {
ReceiverKernel make_receiver_kernel(float fwhm_ns, float resolution_m);
}  // namespace optix

// Grows `buffer` to hold `requested` bytes (by at least half of its
// capacity); the content is not kept. Nothing happens for a request of 0 or
// one the capacity covers.
void grow_device_buffer(optix::DeviceBuffer& buffer, std::size_t& capacity, std::size_t requested, const char* label);

class Simulator {
public:
    // Stores both; reads nothing and does no device work.
    Simulator(OptiXContext& context, std::string program_directory);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Creates the shared programs once (modules optical_hit and optical_miss,
    // the radiance and shadow miss and hit groups). A failure leaves the
    // simulator uninitialised; what was created stays and is reused.
    void init();
    bool initialised() const { return initialised_; }
    const std::string& program_directory() const { return program_directory_; }

    // The bytes of the program file `name` (see load_program_source).
    std::string load_program_source(const std::string& name) const;

    // The backward pipelines. The state builder takes the first true flag in
    // the order fluorescence state, thermal, thermal sampled, reflected
    // sampled; with none, reflected reconstructed when set, else passive
    // sampled. The dynamic builder takes diffuse, turbid diffuse, turbid,
    // plain; its raygen follows the turbid flag. Both return the variant.
    BackwardVariant ensure_backward_state_pipeline(bool reflected_sampled, bool reflected_reconstructed,
                                                   bool thermal_sampled, bool fluorescence_state, bool thermal);
    BackwardVariant ensure_backward_pipeline(bool turbid, bool diffuse, bool turbid_diffuse);
    optix::platform::OptixPipeline backward_pipeline(BackwardVariant v) const {
        return backward_pipelines_[static_cast<std::size_t>(v)];
    }

    // Rebuilds the optical binding tables for `scene`: a raygen record for
    // each backward variant made so far, the radiance and shadow miss
    // records, two hit records per mesh. All or nothing.
    void build_optical_sbt(const SceneManager& scene);
    const optix::platform::OptixShaderBindingTable& optical_sbt(BackwardVariant v) const {
        return optical_sbts_[static_cast<std::size_t>(v)];
    }

    // Path buffers for `paths` paths of `bands` bands ("hits", "rngs", "tp",
    // "rad"), remade only when a count changes; "params" made once.
    void ensure_path_buffers(std::int32_t paths, std::int32_t bands);
    // Per-item spectra: throughput (float32) and, when asked for, radiance (float64).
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

private:
    optix::platform::OptixModule create_module(const std::string& source, const std::string& name);
    optix::platform::OptixProgramGroup make_program_group(optix::platform::OptixProgramGroupKind kind,
                                                          optix::platform::OptixModule module, const char* entry);
    void ensure_backward_variant(BackwardVariant variant, const char* raygen_entry);

    OptiXContext* context_;
    std::string program_directory_;
    bool initialised_ = false;
    optix::platform::OptixPipelineCompileOptions compile_options_;

    optix::platform::OptixModule hit_module_ = nullptr, miss_module_ = nullptr;
    optix::platform::OptixProgramGroup miss_radiance_ = nullptr, miss_shadow_ = nullptr;
    optix::platform::OptixProgramGroup hit_radiance_ = nullptr, hit_shadow_ = nullptr;
    std::array<optix::platform::OptixModule, kBackwardVariantCount> backward_modules_{};
    std::array<optix::platform::OptixProgramGroup, kBackwardVariantCount> backward_raygens_{};
    std::array<optix::platform::OptixPipeline, kBackwardVariantCount> backward_pipelines_{};

    std::array<optix::DeviceBuffer, kBackwardVariantCount> raygen_records_;
    optix::DeviceBuffer miss_records_, hit_records_;
    std::array<optix::platform::OptixShaderBindingTable, kBackwardVariantCount> optical_sbts_{};

    optix::DeviceBuffer hits_, rngs_, tp_, rad_, params_;
    std::int32_t path_count_ = 0, path_bands_ = 0;
    optix::DeviceBuffer dynamic_throughput_, dynamic_radiance_;
    std::int32_t dynamic_items_ = 0, dynamic_bands_ = 0;
    BackwardRunBuffers backward_run_;
};

}  // namespace vorn
