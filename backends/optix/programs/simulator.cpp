#include "backends/optix/programs/simulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "backends/optix/programs/hit_group_data.h"
#include "backends/optix/programs/program_source.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/scene/launch_block.h"

namespace vorn {

namespace platform = optix::platform;
using optix::DeviceBuffer;

namespace {

constexpr BackwardVariantNames kBackwardNames[kBackwardVariantCount] = {
    {"backward_optical_passive_sampled", "pipeline_backward", "stack_backward", "sbt rg sampled"},
    {"backward_optical_reflected_sampled", "pipeline_backward", "stack_backward", "sbt rg optical sampled"},
    {"backward_optical_reflected_reconstructed", "pipeline_backward", "stack_backward",
     "sbt rg optical reconstructed"},
    {"backward_optical_sif_state", "pipeline_backward_state_sif", "stack_backward_state_sif", "sbt rg state sif"},
    {"backward_optical_thermal", "pipeline_backward_thermal", "stack_backward_thermal", "sbt rg thermal"},
    {"backward_optical_thermal_sampled", "pipeline_backward", "stack_backward", "sbt rg thermal sampled"},
    {"backward_optical", "pipeline_backward_dynamic", "stack_backward_dynamic", "sbt rg dynamic"},
    {"backward_optical_turbid", "pipeline_backward_dynamic_turbid", "stack_backward_dynamic_turbid",
     "sbt rg dynamic turbid"},
    {"backward_optical_turbid_diffuse", "pipeline_backward_dynamic_turbid_diffuse",
     "stack_backward_dynamic_turbid_diffuse", "sbt rg dynamic turbid diffuse"},
    {"backward_optical_diffuse", "pipeline_backward_dynamic_diffuse", "stack_backward_dynamic_diffuse",
     "sbt rg dynamic diffuse"},
};

// Record sizes of the optical tables: raygen and miss 48 bytes, hit 80
// (header, HitGroupData, 8 zero bytes).
constexpr std::size_t kRaygenRecordBytes = 48;
constexpr std::size_t kMissRecordBytes = 48;
constexpr std::size_t kHitRecordBytes = 80;
static_assert(platform::kOptixSbtRecordHeaderSize + sizeof(HitGroupData) + 8 == kHitRecordBytes);

// Trace depth and traversable graph depth of the optical pipelines: one
// radiance or shadow trace at a time over the two-level scene.
constexpr unsigned kOpticalTraceDepth = 2;
constexpr unsigned kOpticalGraphDepth = 3;
constexpr unsigned kContinuationStackBytes = 4096;
constexpr std::size_t kPathHitBytes = 112;
constexpr std::size_t kPathRngBytes = 16;

void pack_header(platform::OptixProgramGroup group, unsigned char* record, const char* label) {
    platform::check_optix(platform::optix_api().sbt_record_pack_header(group, record), label);
}

}  // namespace

const BackwardVariantNames& backward_variant_names(BackwardVariant variant) {
    return kBackwardNames[static_cast<int>(variant)];
}

// --- run utilities ------------------------------------------------------------------------

std::pair<std::int64_t, std::int32_t> launch_batch_shape(std::int64_t total, std::int32_t bands) {
    // 2^29 bytes of 8-byte per-band state.
    const std::int64_t by_bands = std::max<std::int64_t>(1, 67108864 / std::max<std::int32_t>(bands, 1));
    const std::int64_t items = std::max<std::int64_t>(1, std::min({total, std::int64_t{2097152}, by_bands}));
    const std::int64_t width = std::min<std::int64_t>(items, 1024);
    const std::int64_t height = std::max<std::int64_t>(1, items / width);
    return {width * height, static_cast<std::int32_t>(width)};
}

namespace optix {

ReceiverKernel make_receiver_kernel(float fwhm_ns, float resolution_m) {
    ReceiverKernel k;
    // The pulse width in metres of two-way range.
    k.sigma = static_cast<float>(fwhm_ns * 0.29979247 * 0.5 / (2.0 * std::sqrt(2.0 * std::log(2.0))));
    k.half_width = 1 + static_cast<std::int32_t>(3.0f * k.sigma / resolution_m);
    double sum = 0.0;
    for (std::int32_t i = 0; i <= 2 * k.half_width; ++i) {
        const double x = static_cast<double>(i - k.half_width) * resolution_m;
        const float tap = static_cast<float>(std::exp(-0.5 * x * x / (static_cast<double>(k.sigma) * k.sigma)));
        k.taps.push_back(tap);
        sum += tap;
    }
    for (float& tap : k.taps) tap = static_cast<float>(tap / sum);
    return k;
}

}  // namespace optix

void grow_device_buffer(DeviceBuffer& buffer, std::size_t& capacity, std::size_t requested, const char* label) {
    if (requested == 0 || capacity >= requested) return;
    const std::size_t grown = capacity == 0 ? requested : std::max(requested, capacity + capacity / 2);
    DeviceBuffer fresh = DeviceBuffer::allocate(grown, label);  // the new buffer first, then the old one goes
    buffer = std::move(fresh);
    capacity = grown;
}

// --- the simulator -------------------------------------------------------------------------

Simulator::Simulator(OptiXContext& context, std::string program_directory)
    : context_(&context), program_directory_(std::move(program_directory)),
      compile_options_(optix::shared_pipeline_compile_options()) {}

Simulator::~Simulator() {
    const auto& api = platform::optix_api();
    // Buffers first; then each pipeline before the groups it links and each
    // group before its module. Release statuses are not examined.
    for (DeviceBuffer* b : {&miss_records_, &hit_records_, &hits_, &rngs_, &tp_, &rad_, &params_,
                            &dynamic_throughput_, &dynamic_radiance_, &backward_run_.film,
                            &backward_run_.transport_status})
        b->release();
    for (DeviceBuffer& b : raygen_records_) b.release();
    for (platform::OptixPipeline p : backward_pipelines_)
        if (p) api.pipeline_destroy(p);
    for (platform::OptixProgramGroup g : backward_raygens_)
        if (g) api.program_group_destroy(g);
    for (platform::OptixProgramGroup g : {miss_radiance_, miss_shadow_, hit_radiance_, hit_shadow_})
        if (g) api.program_group_destroy(g);
    for (platform::OptixModule m : backward_modules_)
        if (m) api.module_destroy(m);
    for (platform::OptixModule m : {hit_module_, miss_module_})
        if (m) api.module_destroy(m);
}

std::string Simulator::load_program_source(const std::string& name) const {
    return optix::load_program_source(program_directory_, name);
}

platform::OptixModule Simulator::create_module(const std::string& source, const std::string& name) {
    platform::OptixModule created = nullptr;
    return optix::create_module(context_->device_context(), source, name, &created);
}

platform::OptixProgramGroup Simulator::make_program_group(platform::OptixProgramGroupKind kind,
                                                          platform::OptixModule module, const char* entry) {
    return optix::make_program_group(context_->device_context(), kind, module, entry);
}

void Simulator::init() {
    if (initialised_) return;
    // Objects that exist from an earlier, failed call are reused.
    if (!hit_module_) hit_module_ = create_module(load_program_source("optical_hit"), "optical_hit");
    if (!miss_module_) miss_module_ = create_module(load_program_source("optical_miss"), "optical_miss");
    using Kind = platform::OptixProgramGroupKind;
    if (!miss_radiance_) miss_radiance_ = make_program_group(Kind::miss, miss_module_, "__miss__radiance");
    if (!miss_shadow_) miss_shadow_ = make_program_group(Kind::miss, miss_module_, "__miss__shadow");
    if (!hit_radiance_) hit_radiance_ = make_program_group(Kind::hitgroup, hit_module_, "__closesthit__radiance");
    if (!hit_shadow_) hit_shadow_ = make_program_group(Kind::hitgroup, hit_module_, "__closesthit__shadow");
    initialised_ = true;
}

void Simulator::ensure_backward_variant(BackwardVariant variant, const char* raygen_entry) {
    const auto v = static_cast<std::size_t>(variant);
    if (backward_pipelines_[v]) return;
    init();
    const BackwardVariantNames& names = kBackwardNames[v];
    if (!backward_modules_[v]) backward_modules_[v] = create_module(load_program_source(names.module), names.module);
    if (!backward_raygens_[v])
        backward_raygens_[v] =
            make_program_group(platform::OptixProgramGroupKind::raygen, backward_modules_[v], raygen_entry);
    const platform::OptixProgramGroup groups[5] = {backward_raygens_[v], miss_radiance_, miss_shadow_, hit_radiance_,
                                                   hit_shadow_};
    const auto& api = platform::optix_api();
    platform::OptixPipelineLinkOptions link;
    link.max_trace_depth = kOpticalTraceDepth;
    char log[4096];
    std::size_t log_size = sizeof log;
    platform::OptixPipeline pipeline = nullptr;
    platform::check_optix(api.pipeline_create(context_->device_context(), &compile_options_, &link, groups, 5, log,
                                              &log_size, &pipeline),
                          names.pipeline_label);
    // Kept in its field at once, so that a failed stack sizing leaves it to the destructor.
    backward_pipelines_[v] = pipeline;
    const platform::OptixResult sized =
        api.pipeline_set_stack_size(pipeline, 0, 0, kContinuationStackBytes, kOpticalGraphDepth);
    if (sized != platform::kOptixSuccess) {
        // A later call finds no pipeline and makes it again.
        api.pipeline_destroy(pipeline);
        backward_pipelines_[v] = nullptr;
        platform::check_optix(sized, names.stack_label);
    }
}

BackwardVariant Simulator::ensure_backward_state_pipeline(bool reflected_sampled, bool reflected_reconstructed,
                                                          bool thermal_sampled, bool fluorescence_state, bool thermal) {
    BackwardVariant v = BackwardVariant::passive_sampled;
    if (fluorescence_state) {
        v = BackwardVariant::fluorescence_state;
    } else if (thermal) {
        v = BackwardVariant::thermal;
    } else if (thermal_sampled) {
        v = BackwardVariant::thermal_sampled;
    } else if (reflected_sampled) {
        v = BackwardVariant::reflected_sampled;
    } else if (reflected_reconstructed) {
        v = BackwardVariant::reflected_reconstructed;
    }
    ensure_backward_variant(v, "__raygen__backward");
    return v;
}

BackwardVariant Simulator::ensure_backward_pipeline(bool turbid, bool diffuse, bool turbid_diffuse) {
    BackwardVariant v = BackwardVariant::plain;
    if (diffuse) {
        v = BackwardVariant::diffuse;
    } else if (turbid_diffuse) {
        v = BackwardVariant::turbid_diffuse;
    } else if (turbid) {
        v = BackwardVariant::turbid;
    }
    ensure_backward_variant(v, turbid ? "__raygen__backward_turbid" : "__raygen__backward");
    return v;
}

void Simulator::build_optical_sbt(const SceneManager& scene) {
    init();
    // Everything new is made aside; the tables in service change only at the end.
    std::array<DeviceBuffer, kBackwardVariantCount> raygens;
    for (std::size_t v = 0; v < raygens.size(); ++v) {
        if (!backward_raygens_[v]) continue;
        unsigned char record[kRaygenRecordBytes] = {};
        pack_header(backward_raygens_[v], record, kBackwardNames[v].sbt_label);
        raygens[v] = DeviceBuffer::upload(record, sizeof record, kBackwardNames[v].sbt_label, kBackwardNames[v].sbt_label);
    }
    unsigned char misses[2 * kMissRecordBytes] = {};
    pack_header(miss_radiance_, misses, "sbt miss");
    pack_header(miss_shadow_, misses + kMissRecordBytes, "sbt miss");
    DeviceBuffer miss_buffer = DeviceBuffer::upload(misses, sizeof misses, "sbt miss", "sbt miss");
    const std::vector<HitGroupData> meshes = scene.collect_hit_group_data();
    std::vector<unsigned char> hits(2 * meshes.size() * kHitRecordBytes, 0);
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        for (int ray_type = 0; ray_type < 2; ++ray_type) {
            unsigned char* record = hits.data() + (2 * m + static_cast<std::size_t>(ray_type)) * kHitRecordBytes;
            pack_header(ray_type == 0 ? hit_radiance_ : hit_shadow_, record, "sbt hg");
            std::memcpy(record + platform::kOptixSbtRecordHeaderSize, &meshes[m], sizeof(HitGroupData));
        }
    }
    DeviceBuffer hit_buffer = DeviceBuffer::upload(hits, "sbt hg", "sbt hg");

    platform::OptixShaderBindingTable table;
    table.miss_record_base = miss_buffer.address();
    table.miss_record_stride_in_bytes = kMissRecordBytes;
    table.miss_record_count = 2;
    table.hitgroup_record_base = hit_buffer.address();
    table.hitgroup_record_stride_in_bytes = kHitRecordBytes;
    table.hitgroup_record_count = static_cast<unsigned>(2 * meshes.size());
    raygen_records_ = std::move(raygens);
    miss_records_ = std::move(miss_buffer);
    hit_records_ = std::move(hit_buffer);
    for (std::size_t v = 0; v < optical_sbts_.size(); ++v) {
        optical_sbts_[v] = table;
        optical_sbts_[v].raygen_record = raygen_records_[v].address();
    }
}

void Simulator::ensure_path_buffers(std::int32_t paths, std::int32_t bands) {
    if (paths == path_count_ && bands == path_bands_ && params_) return;
    if (paths < 0 || bands < 0) throw std::invalid_argument("path and band counts must not be negative");
    const auto p = static_cast<std::size_t>(paths), b = static_cast<std::size_t>(bands);
    if (paths != path_count_ || bands != path_bands_) {
        DeviceBuffer hits = DeviceBuffer::allocate(p * kPathHitBytes, "hits");
        DeviceBuffer rngs = DeviceBuffer::allocate(p * kPathRngBytes, "rngs");
        DeviceBuffer tp = DeviceBuffer::allocate(p * b * sizeof(float), "tp");
        DeviceBuffer rad = DeviceBuffer::allocate(p * b * sizeof(float), "rad");
        DeviceBuffer params = params_ ? DeviceBuffer() : DeviceBuffer::allocate(sizeof(scene::LaunchParams), "params");
        hits_ = std::move(hits);
        rngs_ = std::move(rngs);
        tp_ = std::move(tp);
        rad_ = std::move(rad);
        if (params) params_ = std::move(params);
        path_count_ = paths;
        path_bands_ = bands;
        return;
    }
    params_ = DeviceBuffer::allocate(sizeof(scene::LaunchParams), "params");
}

void Simulator::ensure_dynamic_spectrum_buffers(std::int32_t items, std::int32_t bands, bool with_radiance) {
    if (items < 0 || bands < 0) throw std::invalid_argument("item and band counts must not be negative");
    const bool same_shape = items == dynamic_items_ && bands == dynamic_bands_;
    const auto n = static_cast<std::size_t>(items) * static_cast<std::size_t>(bands);
    DeviceBuffer throughput, radiance;
    if (!same_shape || !dynamic_throughput_)
        throughput = DeviceBuffer::allocate(n * sizeof(float), "dynamic spectrum throughput");
    if (with_radiance && (!same_shape || !dynamic_radiance_))
        radiance = DeviceBuffer::allocate(n * sizeof(double), "dynamic spectrum radiance");
    if (!same_shape || !dynamic_throughput_) dynamic_throughput_ = std::move(throughput);
    if (!with_radiance) {
        dynamic_radiance_.release();
    } else if (!same_shape || !dynamic_radiance_) {
        dynamic_radiance_ = std::move(radiance);
    }
    dynamic_items_ = items;
    dynamic_bands_ = bands;
}

}  // namespace vorn
