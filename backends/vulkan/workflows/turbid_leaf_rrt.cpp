/*
 * Computes, for leaf samples in a turbid-medium scene, per-band top and bottom values, their
 * direct parts and a sunlit probability by tracing rays in a Vulkan compute shader. Host-fed and
 * device-fed entry points check the request, then meet in trace_turbid_leaf_rrt, which packs
 * scene, samples and sources into one table per binding, uploads them and dispatches the work in
 * pieces. The host-fed path downloads the results from the manager's buffer set, while the
 * device-fed path leaves them in the caller's buffers. The pipeline and the buffer set stay with
 * the manager between runs, so each entry holds the run guard while it uses them. Checks come
 * before table preparation, and packing and size checks before any of the set's buffers grow.
 */
#include "backends/vulkan/workflows/turbid_leaf_rrt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/scene_tables.h"
#include "backends/vulkan/workflows/frame.h"
#include "backends/vulkan/workflows/scene_packing.h"
#include "core/capabilities/scene_band_count.h"
#include "core/processes/field_program.h"
#include "core/processes/state_field.h"
#include "core/transport/leaf_sample_ranges.h"

namespace vorn::vulkan {

// Releases the slots from the highest binding down. The test compares before it decrements, so the
// body sees kSlots - 1 down to 0 and the unsigned index does not wrap inside it.
TurbidLeafRrtBufferSet::~TurbidLeafRrtBufferSet() {
    for (std::size_t i = kSlots; i-- > 0;) slots[i].reset();
}

// One work item is one sample in one band. Negative counts become 0, and both factors are widened
// before the product: 100,000 samples in 128 bands give 12,800,000 items, and even the largest
// 32-bit counts cannot overflow 64 bits.
std::uint64_t turbid_leaf_rrt_invocations(std::int32_t n_samples, std::int32_t n_bands) {
    return static_cast<std::uint64_t>(std::max(n_samples, 0)) * static_cast<std::uint64_t>(std::max(n_bands, 0));
}

namespace {

// Binding numbers (the slot of binding k is k - 1).
enum Binding : std::uint32_t {
    // Numbering starts at 1 because the descriptor set receives the acceleration structure
    // separately from the buffer infos, whose element 0 belongs to binding 1.
    kVertices = 1,
    kNormals = 2,
    kTriangles = 3,
    kMeshRecords = 4,
    kInstanceRecords = 5,
    kMaterialRecords = 6,
    kSpectral = 7,
    kMedia = 8,
    kMaterialMedium = 9,
    // The seven sample bindings, 10 to 16, must stay consecutive and in the order sample_tables
    // pushes them: a device-fed run binds table i at kSamplePositions + i.
    kSamplePositions = 10,
    kSampleNormals = 11,
    kSampleMedia = 12,
    kSampleInstances = 13,
    kActiveOffsets = 14,
    kActiveMedia = 15,
    kActiveInstances = 16,
    kMediumReflectance = 17,
    kMediumBackReflectance = 18,
    kMediumTransmittance = 19,
    kSun = 20,
    kSky = 21,
    kSkyTable = 22,
    // The five output bindings, 23 to 27, must stay consecutive too, with the sunlit probability
    // last: a device-fed run binds output i at kTop + i and sizes the last one per sample instead
    // of per sample and band.
    kTop = 23,
    kBottom = 24,
    kDirectTop = 25,
    kDirectBottom = 26,
    kSunlit = 27,
    kInstanceLw = 28,
    kInstanceEmissivity = 29,
    kPrimitiveTemperatures = 30,
    kPrimitiveEmissivities = 31,
    kTexcoords = 32,
    kPropertyFields = 33,
    kSurfaceClosures = 34,
    kThermalClosures = 35,
    kTextures = 36,
    kTextureValues = 37,
    kTextureWavelengths = 38,
    kStateFieldResources = 39,
    kStateFieldValues = 40,
    kShadingWords = 41,
    kPrimitiveSif = 42,
    kPrimitiveOffsets = 43,
    kErrorWord = 44,
    kCarry = 45,
    kMediumOpticsGiven = 46,
};
// Ties the enum to the descriptor layout and to the buffer set: the last binding, 46, uses slot
// 45, so 46 slots and 47 bindings are needed. A binding added at the end without changing both
// constants stops the build here.
static_assert(kMediumOpticsGiven + 1 == kTurbidLeafRrtBindings &&
              kMediumOpticsGiven == TurbidLeafRrtBufferSet::kSlots);

// Words of the shading tables after the shared ones, read by the shader alone.
enum LeafRrtWord : std::size_t {
    // Numbering continues from the 25 shared words, so these are words 25 to 32 and kLeafRrtWords
    // is 33. A new shared word shifts all of them, and the shader has to follow.
    kWordSceneBands = kShadingTableWords,  // stride of the material spectra
    kWordMediaCount,
    kWordInstanceEmissivityGiven,
    kWordInstanceLwGiven,
    kWordTopZ,  // float bits: the scene's top, above which periodic walks end
    kWordPrimitiveTemperatures,  // primitives with a temperature of their own (the rest emit none)
    kWordPrimitiveEmissivities,  // primitives with an emissivity of their own
    kWordMediumOpticsFlags,      // media with an optics flag (0: the tables give every medium's)
    kLeafRrtWords,
};

// Padding past the scene's own values, which the shader does not read.
constexpr float kExtendedTemperature = 0.0f;
// Fills the tail when fewer emissivities than primitives are known. kWordPrimitiveEmissivities
// keeps the count from before the padding, which is how real values and filler are told apart.
constexpr float kExtendedEmissivity = 0.98f;

const char* const kOptics = "Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]";

// The run's tables, by binding.
using Table = WorkflowTable;

// The label `what` stays with the table, so the later descriptor range check can name the table
// that is too large.
template <typename T>
Table table(std::uint32_t binding, const std::vector<T>& values, const char* what) {
    return workflow_table(binding, values, what);
}

// A null pointer gives n zero elements, and with n = 0 an empty vector, so a request without
// active entries may leave those arrays null. A non-null pointer must hold at least n elements.
template <typename T>
std::vector<T> copied(const T* values, std::uint64_t n) {
    return values != nullptr ? std::vector<T>(values, values + n) : std::vector<T>(n, T{});
}

// 3 floats per item widened to 4.
std::vector<float> widened(const float* values, std::uint64_t n) {
    // The zero fill supplies each item's fourth float. Item 1 reads values[3] to values[5] and
    // writes out[4] to out[6], leaving out[7] at 0.
    std::vector<float> out(4 * n, 0.0f);
    for (std::uint64_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) out[4 * i + k] = values[3 * i + k];
    return out;
}

// The seven per-sample tables of a host request, bindings 10 to 16.
std::vector<Table> sample_tables(const TurbidLeafRrtRequest& r) {
    // Expects checked counts, since a negative one would become a huge unsigned size. The push
    // order is part of the contract: uploaded sample buffers are later bound by their position in
    // this list.
    const transport::LeafSampleArrays& a = r.samples;
    const std::uint64_t S = static_cast<std::uint64_t>(r.n_samples), A = static_cast<std::uint64_t>(r.n_active);
    std::vector<Table> tables;
    tables.push_back(table(kSamplePositions, widened(a.positions, S), "turbid leaf rrt sample positions"));
    tables.push_back(table(kSampleNormals, widened(a.normals, S), "turbid leaf rrt sample normals"));
    tables.push_back(table(kSampleMedia, copied(a.medium_ids, S), "turbid leaf rrt sample media"));
    tables.push_back(table(kSampleInstances, copied(a.instance_ids, S), "turbid leaf rrt sample instances"));
    // There is one more offset than samples, so that the range of sample s can end at entry s + 1,
    // the last sample's included.
    tables.push_back(table(kActiveOffsets, copied(a.active_offsets, S + 1), "turbid leaf rrt active offsets"));
    tables.push_back(table(kActiveMedia, copied(a.active_medium_ids, A), "turbid leaf rrt active media"));
    tables.push_back(table(kActiveInstances, copied(a.active_instance_ids, A), "turbid leaf rrt active instances"));
    return tables;
}

// An empty vector passes, which lets optional arrays go through the same check as required ones.
// Both NaN and infinities are refused.
void require_finite(const std::vector<float>& values, const char* name) {
    for (float v : values) {
        if (!std::isfinite(v))
            throw std::invalid_argument(std::string("Vulkan turbid leaf RRT ") + name + " must be finite");
    }
}

// The samples' ids and active ranges name what the scene holds: offsets run
// forwards from 0 inside the active arrays, medium ids name a medium of the
// scene (-1: none), instance ids an instance (-1: none).
void check_sample_ids(const TurbidLeafRrtRequest& r, std::int64_t media, std::int64_t instances) {
    // Ranges are checked before ids, so a request with both kinds of fault is reported by its
    // offsets. The arrays must already be known to be non-null for their counts.
    const transport::LeafSampleArrays& a = r.samples;
    const transport::ActiveRangeFault f = transport::find_active_range_fault(a, r.n_samples, r.n_active);
    if (f.kind == transport::ActiveRangeFault::kOutside) {
        throw std::invalid_argument("Vulkan turbid leaf RRT active_medium_offsets[" + std::to_string(f.entry) +
                                    "] = " + std::to_string(f.value) + " lies outside the " +
                                    std::to_string(r.n_active) +
                                    " entries of active_medium_ids and active_instance_ids");
    }
    if (f.kind == transport::ActiveRangeFault::kDecreasing) {
        throw std::invalid_argument("Vulkan turbid leaf RRT active_medium_offsets must not decrease, but entry " +
                                    std::to_string(f.entry) + " is " + std::to_string(f.value) + " after " +
                                    std::to_string(f.previous));
    }
    // Accepts 0 to count - 1, and also -1 where none_ok is set. With 3 media a sample may carry
    // -1, 0, 1 or 2, and an active entry 0, 1 or 2; with no media a sample passes only with -1.
    const auto check = [](const char* name, std::int64_t i, std::int32_t id, std::int64_t count, bool none_ok,
                          const char* kind) {
        if (id >= count || id < (none_ok ? -1 : 0)) {
            throw std::invalid_argument("Vulkan turbid leaf RRT " + std::string(name) + "[" + std::to_string(i) +
                                        "] = " + std::to_string(id) + " names no " + kind + " of the scene (" +
                                        std::to_string(count) + (none_ok ? "; -1 for none)" : ")"));
        }
    };
    for (std::int32_t s = 0; s < r.n_samples; ++s) {
        check("medium_ids", s, a.medium_ids[s], media, true, "optical turbid medium");
        check("instance_ids", s, a.instance_ids[s], instances, true, "instance");
    }
    // An active entry has to name a medium, unlike a sample, which may have none. Its instance may
    // still be -1.
    for (std::int32_t i = 0; i < r.n_active; ++i) {
        check("active_medium_ids", i, a.active_medium_ids[i], media, false, "optical turbid medium");
        check("active_instance_ids", i, a.active_instance_ids[i], instances, true, "instance");
    }
}

}  // namespace

// Creates whatever is still missing, testing each handle by itself, so later calls reuse what
// exists. The order matters: the pipeline layout is made from the set layout, and the pipeline
// from the pipeline layout.
void VulkanSceneManager::ensure_turbid_leaf_rrt_pipeline() {
    VkDevice device = context_->device;
    ComputePipelineBundle& b = turbid_leaf_rrt_bundle_;
    static const char* const family = "turbid leaf rrt";
    if (b.set_layout == VK_NULL_HANDLE) b.set_layout = create_scene_set_layout(device, kTurbidLeafRrtBindings, family);
    if (b.pipeline_layout == VK_NULL_HANDLE)
        b.pipeline_layout = create_pipeline_layout(device, b.set_layout, sizeof(TurbidLeafRrtPushConstants), family);
    if (b.pipeline == VK_NULL_HANDLE) {
        b.pipeline = create_compute_pipeline(device, context_->pipeline_cache, shader_path("turbid_leaf_rrt.spv"),
                                             b.pipeline_layout, "main", family);
    }
}

// Runs with the Field-program gate, so the result's execution record also receives the selection
// the gate made.
TurbidLeafRrtResult VulkanSceneManager::run_turbid_leaf_rrt_gpu(const TurbidLeafRrtRequest& r) {
    return run_turbid_leaf_rrt_host(r, true);
}

// Runs without the gate, so the execution record stays as the host run first builds it. The
// results still come back as host vectors.
TurbidLeafRrtResult VulkanSceneManager::run_turbid_stage_leaf_rrt(const TurbidLeafRrtRequest& r) {
    return run_turbid_leaf_rrt_host(r, false);
}

// Every argument of a host-fed run, before anything is packed or grown.
void VulkanSceneManager::check_turbid_leaf_rrt_host(const TurbidLeafRrtRequest& r) const {
    const scene::SceneContent& c = content_;
    require_runnable();
    if (!built_ || !tlas_) throw std::runtime_error("Vulkan: build the scene before turbid leaf reverse transport");
    // The upper limit is kTurbidLeafRrtMaxBands, which the message repeats as a literal; the two
    // have to change together.
    if (r.n_bands < 1 || r.n_bands > kTurbidLeafRrtMaxBands)
        throw std::invalid_argument("Vulkan turbid leaf RRT supports 1 to 128 bands");
    transport::check_leaf_rrt_rays(r.rays_per_sample, "Vulkan turbid leaf RRT ");
    if (r.max_depth < 1) throw std::invalid_argument("Vulkan turbid leaf RRT max_depth must be positive");
    const transport::LeafSampleArrays& a = r.samples;
    // The sample arrays may be null only when there are no samples, because every later step reads
    // n_samples entries from them.
    if (r.n_samples < 0 || (r.n_samples > 0 && (a.positions == nullptr || a.normals == nullptr ||
                                                a.medium_ids == nullptr || a.instance_ids == nullptr)))
        throw std::invalid_argument("Vulkan turbid leaf RRT sample arrays have inconsistent shapes");
    // An empty request is accepted here without looking at its optics, sources or sun direction.
    // Both callers return right after this check for zero samples, so those values are not used.
    if (r.n_samples == 0) return;
    if (a.active_offsets == nullptr)
        throw std::invalid_argument("Vulkan turbid leaf RRT active_offsets must have [n_samples + 1]");
    // Null id arrays are fine as long as n_active is 0; the offsets are required even then.
    if (r.n_active < 0 || (r.n_active > 0 && (a.active_medium_ids == nullptr || a.active_instance_ids == nullptr)))
        throw std::invalid_argument("Vulkan turbid leaf RRT active medium/instance id arrays must match");
    const std::uint64_t B = static_cast<std::uint64_t>(r.n_bands);
    // The number of media is not given separately but follows from the array length: 6 values in 3
    // bands describe 2 media. The three arrays must agree in length, and three empty ones pass as
    // no media.
    if (r.medium_reflectance.size() % B != 0 || r.medium_back_reflectance.size() != r.medium_reflectance.size() ||
        r.medium_transmittance.size() != r.medium_reflectance.size())
        throw std::invalid_argument(kOptics);
    // One flag per medium, not per band, hence the division by B.
    if (!r.medium_optics_given.empty() && r.medium_optics_given.size() != r.medium_reflectance.size() / B)
        throw std::invalid_argument("Vulkan turbid leaf RRT medium_optics_given must be empty or [n_media]");
    if (r.sun_irradiance.size() != B || r.sky_diffuse_radiance.size() != B)
        throw std::invalid_argument("Vulkan turbid leaf RRT sun/sky arrays must match n_bands");
    const std::uint64_t k = static_cast<std::uint64_t>(num_instances());
    // The per-instance and per-primitive sources are optional: empty means not given, but a given
    // array must cover the whole scene, since the shader is told only whether instance values
    // exist, not how many.
    if (!r.instance_lw_radiance.empty() && r.instance_lw_radiance.size() != k)
        throw std::invalid_argument("Vulkan turbid leaf RRT instance_lw_radiance must have [num_instances]");
    if (!r.instance_emissivity.empty() && r.instance_emissivity.size() != k)
        throw std::invalid_argument("Vulkan turbid leaf RRT instance_emissivity must have [num_instances]");
    const std::uint64_t primitives = static_cast<std::uint64_t>(std::max(n_primitives(), 0));
    if ((!r.primitive_temperatures.empty() && r.primitive_temperatures.size() != primitives) ||
        (!r.primitive_emissivities.empty() && r.primitive_emissivities.size() != primitives))
        throw std::invalid_argument("Vulkan turbid leaf RRT primitive sources must have [n_primitives]");
    // The directional sky holds 16 * 32 = 512 values per band, so 4 bands need 2048.
    if (!r.sky_directional_table.empty() && r.sky_directional_table.size() != B * 512)
        throw std::invalid_argument("Vulkan turbid leaf RRT directional sky must have n_bands * 16 * 32");
    const float* d = r.sun_direction;
    // The length is taken in single precision, so huge components can overflow: one of 1e20
    // squares past the float range and gives infinity. The negated comparison below also catches
    // NaN, which a plain test for zero would let through.
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (!(length > 0.0f) || !std::isfinite(length))
        throw std::invalid_argument("Vulkan turbid leaf RRT sun direction must be non-zero");
    // Band b reads the scene's spectral rows of band b: the scene must hold every band asked for.
    if (!bands_within_scene(r.n_bands, c.num_bands))
        throw std::invalid_argument("Vulkan turbid leaf RRT requires one wavelength per band");
    // Ids and ranges reach the shader as indices: checked here, not trusted.
    check_sample_ids(r, static_cast<std::int64_t>(c.media.media.size()), static_cast<std::int64_t>(k));
    // Bad inputs are named here rather than coming back as NaN irradiance.
    transport::check_leaf_sample_geometry(a, r.n_samples, "Vulkan turbid leaf RRT ");
    // Optional arrays that were left out are empty and pass. Packing later copies these values
    // without looking at them again.
    require_finite(r.sun_irradiance, "sun_irradiance");
    require_finite(r.sky_diffuse_radiance, "sky_diffuse_radiance");
    require_finite(r.sky_directional_table, "sky_directional_table");
    require_finite(r.medium_reflectance, "medium_reflectance");
    require_finite(r.medium_back_reflectance, "medium_back_reflectance");
    require_finite(r.medium_transmittance, "medium_transmittance");
    require_finite(r.instance_lw_radiance, "instance_lw_radiance");
    require_finite(r.instance_emissivity, "instance_emissivity");
    require_finite(r.primitive_temperatures, "primitive_temperatures");
    require_finite(r.primitive_emissivities, "primitive_emissivities");
}

// With `gate` set, the field program is selected before the trace and settled once the pipeline
// exists. Results are read back from the manager's own slots, since this path binds no caller
// buffers.
TurbidLeafRrtResult VulkanSceneManager::run_turbid_leaf_rrt_host(const TurbidLeafRrtRequest& r, bool gate) {
    // The guard lives until the method returns, so it covers the downloads as well as the trace;
    // both use the buffer set that successive runs share.
    const RunGuard run(run_in_progress_);
    VulkanContext& ctx = *context_;
    const scene::SceneContent& c = content_;
    // Every check comes before the Field-program gate, and the gate before
    // any table is packed or buffer grown: a refused call changes nothing.
    check_turbid_leaf_rrt_host(r);
    // The record is filled before the early return, so an empty request still reports its backend
    // and workflow, with empty result vectors.
    TurbidLeafRrtResult result;
    result.execution = ExecutionRecord(BackendIdentity::vulkan, WorkflowIdentity::radiation_field_process,
                                       "vulkan.ray_query.turbid_leaf_rrt", true);
    if (r.n_samples == 0) return result;
    const std::uint64_t S = static_cast<std::uint64_t>(r.n_samples);
    const std::uint64_t B = static_cast<std::uint64_t>(r.n_bands);

    // The Field-program gate, before any device work (a stage's came first).
    prepare_optical_tables();
    FieldProgramSelection selection;
    // On a first run the pipeline handle is still null here, because trace_turbid_leaf_rrt creates
    // it later. The identity is therefore asked for with the shader path as well, and the callback
    // below settles it with the real handle.
    if (gate) {
        const FieldProgramRequirements compiler = require_compiler_field_requirements(c);
        native_field_requirement(compiler, field_program_scene_facts(c));
        const std::string identity =
            run_source_identity(ctx.device, turbid_leaf_rrt_bundle_.pipeline, shader_path("turbid_leaf_rrt.spv"));
        selection = gate_field_program(compiler, "turbid", compiler.profile, 128, identity);
    }

    // The default bound set names no caller buffers, so every table comes from the host. The
    // callback runs after the pipeline is made and before any buffer grows or work is dispatched.
    trace_turbid_leaf_rrt(r, TurbidLeafRrtBound{}, "turbid leaf rrt", [&] {
        if (gate) {
            settle_pipeline_identity(selection, ctx.device, turbid_leaf_rrt_bundle_.pipeline);
            apply_field_program_selection(result.execution, selection);
        }
    });
    // This reference has to be taken after the trace, which creates the set on the first run.
    TurbidLeafRrtBufferSet& set = *turbid_leaf_rrt_buffers_;
    const std::uint64_t values = S * B;
    // Reads just the n floats of this run, whatever the size of the slot, at 4 bytes each. Binding
    // k lives in slot k - 1.
    const auto download = [&](std::uint32_t binding, std::uint64_t n) {
        std::vector<float> v(static_cast<std::size_t>(n));
        set.slots[binding - 1]->download(v.data(), 4 * n, 0);
        return v;
    };
    result.top = download(kTop, values);
    result.bottom = download(kBottom, values);
    result.direct_top = download(kDirectTop, values);
    result.direct_bottom = download(kDirectBottom, values);
    // One value per sample, without a band dimension: 10 samples in 4 bands give 40 values in each
    // array above and 10 here.
    result.sunlit_probability = download(kSunlit, S);
    return result;
}

// Puts a request's sample tables into buffers the caller owns, so that device-fed runs can bind
// them instead of packing them again. It does not check ids or ranges; the run that binds them
// checks its own request.
TurbidLeafRrtSampleBuffers upload_turbid_leaf_rrt_samples(VulkanContext& context, const TurbidLeafRrtRequest& r) {
    TurbidLeafRrtSampleBuffers out;
    std::vector<Table> tables = sample_tables(r);
    // All sizes are checked before the first allocation, so an oversized table fails without
    // leaving some of the buffers made.
    for (const Table& t : tables) check_storage_binding(t.bytes.size(), context.limits.max_storage_buffer_range, t.what);
    for (std::size_t i = 0; i < tables.size(); ++i) {
        // Both memory property sets include host-visible and host-coherent, so the upload can
        // write through a mapping without an explicit flush.
        out.tables[i] = std::make_unique<Buffer>(context, tables[i].bytes.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                                 VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                     VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        out.tables[i]->upload(tables[i].bytes.data(), tables[i].bytes.size());
    }
    // The counts are kept with the buffers so that a run can refuse tables made for a request of
    // another size.
    out.samples = static_cast<std::uint64_t>(std::max(r.n_samples, 0));
    out.active = static_cast<std::uint64_t>(std::max(r.n_active, 0));
    return out;
}

// Takes sources from device buffers and leaves the results in io.outputs, with nothing downloaded.
// The request is still checked in full, so its host sample arrays must be present even when
// io.samples supplies the tables to bind.
void VulkanSceneManager::run_turbid_stage_leaf_rrt(const TurbidLeafRrtRequest& r, const TurbidLeafRrtDeviceIo& io) {
    const RunGuard run(run_in_progress_);
    check_turbid_leaf_rrt_host(r);
    // With no samples the outputs are not touched, not even cleared.
    if (r.n_samples == 0) return;
    const std::uint64_t S = static_cast<std::uint64_t>(r.n_samples);
    // Sizes are in bytes: 1000 samples in 4 bands need 16,000 bytes per banded output and 4,000
    // for the sunlit one. The source sizes below count at least one element, even for an empty
    // scene.
    const std::uint64_t values = 4 * S * static_cast<std::uint64_t>(r.n_bands);
    const std::uint64_t instances = 4 * static_cast<std::uint64_t>(std::max(num_instances(), 1));
    const std::uint64_t primitives = 4 * static_cast<std::uint64_t>(std::max(n_primitives(), 1));
    const auto holds = [](const Buffer* b, std::uint64_t bytes) { return b != nullptr && b->size() >= bytes; };
    // The two instance sources come together or not at all, because the trace looks only at the
    // longwave binding when it decides to skip both host tables. The primitive sources are
    // independent of each other.
    if ((io.instance_lw_radiance == nullptr) != (io.instance_emissivity == nullptr) ||
        (io.instance_lw_radiance != nullptr &&
         (!holds(io.instance_lw_radiance, instances) || !holds(io.instance_emissivity, instances))) ||
        (io.primitive_temperatures != nullptr && !holds(io.primitive_temperatures, primitives)) ||
        (io.primitive_emissivities != nullptr && !holds(io.primitive_emissivities, primitives)))
        throw std::invalid_argument("Vulkan turbid leaf RRT device sources are too small");
    // All outputs are required. The last one holds a float per sample, the others one per sample
    // and band.
    for (std::size_t i = 0; i < io.outputs.size(); ++i) {
        if (!holds(io.outputs[i], i + 1 < io.outputs.size() ? values : 4 * S))
            throw std::invalid_argument("Vulkan turbid leaf RRT device outputs are missing or too small");
    }
    // Every sample table must be present, because the trace looks only at the positions binding
    // and then skips all seven. Counts are compared but contents are not, so the caller must pass
    // the tables uploaded for these samples.
    if (io.samples != nullptr &&
        (io.samples->samples != S || io.samples->active != static_cast<std::uint64_t>(r.n_active) ||
         std::any_of(io.samples->tables.begin(), io.samples->tables.end(), [](const auto& b) { return !b; })))
        throw std::invalid_argument("Vulkan turbid leaf RRT device sample tables are not the request's");
    TurbidLeafRrtBound bound;
    // A null buffer leaves its binding unset, and the trace then packs a host table for it. Only
    // handles are kept, so the caller's buffers must outlive the run.
    const auto bind = [&bound](std::uint32_t binding, const Buffer* b) {
        if (b != nullptr) bound.buffers[binding] = b->handle();
    };
    bind(kInstanceLw, io.instance_lw_radiance);
    bind(kInstanceEmissivity, io.instance_emissivity);
    bind(kPrimitiveTemperatures, io.primitive_temperatures);
    bind(kPrimitiveEmissivities, io.primitive_emissivities);
    for (std::uint32_t i = 0; i < io.outputs.size(); ++i) bind(kTop + i, io.outputs[i]);
    if (io.samples != nullptr) {
        for (std::uint32_t i = 0; i < io.samples->tables.size(); ++i) bind(kSamplePositions + i, io.samples->tables[i].get());
    }

    prepare_optical_tables();
    // The transfer adds into its outputs.
    context_->submit_immediate([&](VkCommandBuffer cmd) {
        // The zero word is also the bit pattern of 0.0f. The whole buffer is cleared, including
        // anything past this request's values.
        for (Buffer* b : io.outputs) vkCmdFillBuffer(cmd, b->handle(), 0, VK_WHOLE_SIZE, 0u);
        barrier_b4(cmd);
    });
    trace_turbid_leaf_rrt(r, bound, "turbid leaf rrt", [] {});
}

// The core that all runs share. It expects a request that has passed the checks and has at least
// one sample, and tables already prepared. Bindings set in `bound` use the caller's buffers and
// the rest are packed here. `pipeline_made` is called once, between pipeline creation and buffer
// growth, so if it throws no buffer has grown.
void VulkanSceneManager::trace_turbid_leaf_rrt(const TurbidLeafRrtRequest& r, const TurbidLeafRrtBound& bound,
                                               const std::string& family,
                                               const std::function<void()>& pipeline_made) {
    VulkanContext& ctx = *context_;
    const scene::SceneContent& c = content_;
    const std::uint64_t B = static_cast<std::uint64_t>(r.n_bands);
    const std::uint64_t k = static_cast<std::uint64_t>(num_instances());
    const std::uint64_t S = static_cast<std::uint64_t>(r.n_samples);
    const float* d = r.sun_direction;
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const auto given = [&bound](std::uint32_t binding) { return bound.buffers[binding] != VK_NULL_HANDLE; };

    // Tables, all packed and sized before the first buffer grows.
    const std::int32_t P = n_primitives();
    MeshTables mesh = pack_mesh_tables(geometry_, mesh_objects_);
    pad_missing_normals(geometry_, mesh);
    const std::vector<std::int32_t> offsets = get_instance_primitive_offsets();
    // Drops the total at the end of the offsets: instances of 12 and 2 primitives give {0, 12,
    // 14}, of which the shader gets the first primitives {0, 12}.
    const std::vector<std::int32_t> first(offsets.begin(), offsets.end() - 1);
    const MediaTables media = pack_media_tables(c);
    SurfaceShadingTables shading = pack_surface_shading_tables(c, state_, r.n_bands, P);
    // Appends this shader's own words, zeroed, behind the shared ones. This must come before the
    // assignments below, which write past the shared count.
    shading.words.resize(kLeafRrtWords, 0);
    // The stride is the scene's band count, not the run's: with 8 scene bands and a run of 4, the
    // rows of the material spectra still lie 8 values apart.
    shading.words[kWordSceneBands] = std::max(c.num_bands, 1);
    shading.words[kWordMediaCount] = static_cast<std::int32_t>(c.media.media.size());
    // The condition groups as (empty and not bound) ? 0 : 1, so the flag is set whether the values
    // come from the host or from a device buffer.
    shading.words[kWordInstanceEmissivityGiven] = r.instance_emissivity.empty() && !given(kInstanceEmissivity) ? 0 : 1;
    shading.words[kWordInstanceLwGiven] = r.instance_lw_radiance.empty() && !given(kInstanceLw) ? 0 : 1;
    shading.words[kWordInstances] = static_cast<std::int32_t>(k);
    // Copies the bits, not the value: assigning the float to an integer word would turn a top of
    // 12.75 into 12.
    std::memcpy(&shading.words[kWordTopZ], &scene_bounds_[5], sizeof(float));
    // A pass may give its own primitive temperatures and emissivities (the
    // joint solve's); a resident primitive table gives every primitive its value.
    std::vector<float> temperatures = r.primitive_temperatures.empty() ? primitive_temperatures() : r.primitive_temperatures;
    // An empty array in the request means the scene's own values, which may cover fewer primitives
    // than the scene has.
    std::vector<float> emissivities = r.primitive_emissivities.empty() ? primitive_emissivities() : r.primitive_emissivities;
    // Counts the values before the padding below. With 14 primitives, 10 host values give 10, and
    // 20 give 14. A device table was checked to hold every primitive, so it counts in full.
    shading.words[kWordPrimitiveTemperatures] =
        given(kPrimitiveTemperatures)
            ? std::max(P, 0)
            : static_cast<std::int32_t>(std::min<std::size_t>(temperatures.size(), static_cast<std::size_t>(std::max(P, 0))));
    shading.words[kWordPrimitiveEmissivities] =
        given(kPrimitiveEmissivities)
            ? std::max(P, 0)
            : static_cast<std::int32_t>(std::min<std::size_t>(emissivities.size(), static_cast<std::size_t>(std::max(P, 0))));
    shading.words[kWordMediumOpticsFlags] = static_cast<std::int32_t>(r.medium_optics_given.size());
    // Resizing must follow the two counts above, which would otherwise include the padding. At
    // least one element is kept, so a scene without primitives still has something to bind.
    temperatures.resize(static_cast<std::size_t>(std::max(P, 1)), kExtendedTemperature);
    emissivities.resize(static_cast<std::size_t>(std::max(P, 1)), kExtendedEmissivity);
    const std::uint64_t values = S * B;

    std::vector<Table> tables;
    tables.push_back(table(kVertices, mesh.positions, "turbid leaf rrt vertices"));
    tables.push_back(table(kNormals, mesh.normals, "turbid leaf rrt normals"));
    tables.push_back(table(kTriangles, mesh.triangles, "turbid leaf rrt triangles"));
    tables.push_back(table(kMeshRecords, mesh.mesh_records, "turbid leaf rrt mesh records"));
    // Packing throws for an instance with a singular linear part, which at this point leaves the
    // buffer set as it was.
    tables.push_back(table(kInstanceRecords, pack_instance_records(geometry_.instances), "turbid leaf rrt instances"));
    tables.push_back(table(kMaterialRecords, pack_material_records(c.materials.materials), "turbid leaf rrt materials"));
    tables.push_back(table(kSpectral, shading.spectral, "turbid leaf rrt spectral table"));
    tables.push_back(table(kMedia, media.media, "turbid leaf rrt media"));
    tables.push_back(table(kMaterialMedium, media.material_medium, "turbid leaf rrt material-to-medium map"));
    if (!given(kSamplePositions)) {  // the host's samples; a resident run binds all seven of its own
        for (Table& t : sample_tables(r)) tables.push_back(std::move(t));
    }
    tables.push_back(table(kMediumReflectance, r.medium_reflectance, "turbid leaf rrt medium reflectance"));
    tables.push_back(table(kMediumBackReflectance, r.medium_back_reflectance, "turbid leaf rrt back reflectance"));
    tables.push_back(table(kMediumTransmittance, r.medium_transmittance, "turbid leaf rrt medium transmittance"));
    tables.push_back(table(kSun, r.sun_irradiance, "turbid leaf rrt sun"));
    tables.push_back(table(kSky, r.sky_diffuse_radiance, "turbid leaf rrt sky"));
    tables.push_back(table(kSkyTable, r.sky_directional_table, "turbid leaf rrt directional sky"));
    if (!given(kTop)) {  // likewise the five outputs, cleared by the resident run
        // The shader adds to its outputs over several submissions, so the slots must start at
        // zero; otherwise values of an earlier run would remain in the sums.
        const std::vector<float> zeros(values, 0.0f);
        tables.push_back(table(kTop, zeros, "turbid leaf rrt top"));
        tables.push_back(table(kBottom, zeros, "turbid leaf rrt bottom"));
        tables.push_back(table(kDirectTop, zeros, "turbid leaf rrt direct top"));
        tables.push_back(table(kDirectBottom, zeros, "turbid leaf rrt direct bottom"));
        tables.push_back(table(kSunlit, std::vector<float>(S, 0.0f), "turbid leaf rrt sunlit probability"));
    }
    // One test covers both instance tables, since a device-fed run is refused unless it binds both
    // or neither.
    if (!given(kInstanceLw)) {
        tables.push_back(table(kInstanceLw, r.instance_lw_radiance, "turbid leaf rrt instance longwave radiance"));
        tables.push_back(table(kInstanceEmissivity, r.instance_emissivity, "turbid leaf rrt instance emissivity"));
    }
    if (!given(kPrimitiveTemperatures))
        tables.push_back(table(kPrimitiveTemperatures, temperatures, "turbid leaf rrt primitive temperatures"));
    if (!given(kPrimitiveEmissivities))
        tables.push_back(table(kPrimitiveEmissivities, emissivities, "turbid leaf rrt primitive emissivities"));
    tables.push_back(table(kTexcoords, mesh.texcoords, "turbid leaf rrt texture coordinates"));
    tables.push_back(table(kPropertyFields, shading.property_fields, "turbid leaf rrt Property fields"));
    tables.push_back(table(kSurfaceClosures, shading.surface_closures, "turbid leaf rrt surface closures"));
    tables.push_back(table(kThermalClosures, shading.thermal_closures, "turbid leaf rrt thermal closures"));
    tables.push_back(table(kTextures, shading.textures, "turbid leaf rrt texture records"));
    tables.push_back(table(kTextureValues, shading.texture_values, "turbid leaf rrt texture values"));
    tables.push_back(table(kTextureWavelengths, c.textures.wavelengths, "turbid leaf rrt texture wavelengths"));
    tables.push_back(table(kStateFieldResources, shading.state_field_resources, "turbid leaf rrt StateField resources"));
    tables.push_back(table(kStateFieldValues, get_process_state_field_registry(*state_.fields().set).host_values,
                           "turbid leaf rrt StateField values"));
    tables.push_back(table(kShadingWords, shading.words, "turbid leaf rrt shading tables"));
    tables.push_back(table(kPrimitiveSif, state_.primitive_sif_spectra(), "turbid leaf rrt fluorescence spectra"));
    tables.push_back(table(kPrimitiveOffsets, first, "turbid leaf rrt instance first primitives"));
    // Reset to 0 on every run, so a nonzero word read after a submission belongs to this run and
    // not to an earlier failed one.
    tables.push_back(table(kErrorWord, std::vector<std::uint32_t>{0u}, "turbid leaf rrt error word"));
    const std::uint64_t items = turbid_leaf_rrt_invocations(r.n_samples, r.n_bands);
    // Two doubles per item, for no more than kTurbidLeafRrtCarryItems items. The same limit is
    // given to the piece splitter below, and the two must agree or a piece could index past this
    // table.
    tables.push_back(table(kCarry, std::vector<double>(2 * std::min(items, kTurbidLeafRrtCarryItems), 0.0),
                           "turbid leaf rrt running sums"));
    // Widens each flag to a 32-bit word. An empty list leaves kWordMediumOpticsFlags at 0.
    tables.push_back(table(kMediumOpticsGiven,
                           std::vector<std::uint32_t>(r.medium_optics_given.begin(), r.medium_optics_given.end()),
                           "turbid leaf rrt medium optics flags"));
    // Every binding fits one descriptor: checked before anything grows.
    for (const Table& t : tables) check_storage_binding(t.bytes.size(), ctx.limits.max_storage_buffer_range, t.what);
    // The output bindings (checked above) keep the item count far below 2^32.

    ensure_turbid_leaf_rrt_pipeline();
    pipeline_made();
    if (!turbid_leaf_rrt_buffers_) turbid_leaf_rrt_buffers_ = std::make_unique<TurbidLeafRrtBufferSet>();
    TurbidLeafRrtBufferSet& set = *turbid_leaf_rrt_buffers_;
    // One entry per buffer binding, at binding - 1. Tables fill the host-fed entries and the
    // caller's handles the others; each binding needs one of the two, or its entry stays null.
    std::vector<VkDescriptorBufferInfo> infos(kTurbidLeafRrtBindings - 1);
    for (const Table& t : tables) {
        // The handle is read after growing, since growth may replace the buffer in the slot.
        Buffer& b = grow_workflow_buffer(ctx, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, set.slots[t.index - 1],
                                         t.bytes.size());
        b.upload(t.bytes.data(), t.bytes.size(), 0);
        infos[t.index - 1] = {b.handle(), 0, VK_WHOLE_SIZE};
    }
    // Runs after the table loop, so a caller's buffer takes precedence wherever it is bound.
    for (std::uint32_t binding = 1; binding < kTurbidLeafRrtBindings; ++binding)
        if (given(binding)) infos[binding - 1] = {bound.buffers[binding], 0, VK_WHOLE_SIZE};
    // Made once for all pieces and kept until the method returns, since every submission of the
    // loop uses it.
    const PerCallDescriptorSet descriptors(ctx.device, turbid_leaf_rrt_bundle_.set_layout, kTurbidLeafRrtBindings,
                                           family, tlas_->handle, infos);

    // The values set here hold for the whole run; the loop changes only the dispatch width and the
    // item and ray ranges.
    TurbidLeafRrtPushConstants push{};
    push.n = static_cast<std::uint32_t>(S);
    push.n_bands = r.n_bands;
    push.rays_per_sample = r.rays_per_sample;
    push.max_depth = r.max_depth;
    push.n_media = static_cast<std::int32_t>(r.medium_reflectance.size() / B);
    push.n_materials = static_cast<std::int32_t>(c.materials.materials.size());
    push.sky_table_length = static_cast<std::int32_t>(r.sky_directional_table.size());
    push.has_sky_table = r.sky_directional_table.empty() ? 0u : 1u;
    // The checks have refused zero and non-finite lengths, so the division is well defined: (3, 0,
    // 4) has length 5 and becomes (0.6, 0, 0.8).
    for (int j = 0; j < 3; ++j) push.sun_direction[j] = d[j] / length;
    push.thermal = r.thermal_mode ? 1u : 0u;
    push.seed = r.seed;
    push.repetitions = std::max(c.repetition.num_repetitions, 0);
    push.spectral_length = static_cast<std::int32_t>(c.spectral_params.size());
    push.cell_x = c.repetition.scene_x_size;
    push.cell_y = c.repetition.scene_y_size;
    const ComputePipelineBundle& bundle = turbid_leaf_rrt_bundle_;
    const WorkflowProgress no_progress;
    // Submissions of items and their rays sized by time (in item rays), with
    // a look for Ctrl-C and at the error word after each: a failed run stops
    // at once.
    const DispatchLoop loop(no_progress);
    // A piece is a range of items together with a range of their rays, so the rays of one item can
    // be spread over several submissions, with the running sums kept in the kCarry table in
    // between.
    ItemStepPieces pieces(items, static_cast<std::uint64_t>(r.rays_per_sample), items, kTurbidLeafRrtCarryItems,
                          64);
    runtime::PieceSizer sizer = submission_sizer(4096, 1, std::uint64_t{1} << 40);
    while (!pieces.done()) {
        const ItemStepPiece piece = pieces.next(sizer.size());
        // Item and ray ranges are half-open: a piece from 4096 to 8192 covers 4096 items, and the
        // next one can start at 8192.
        const std::uint64_t count = piece.end - piece.first;
        const GroupCount groups = batch_groups(count, ctx.limits.max_compute_work_group_count, "turbid leaf rrt");
        push.dispatch_width = groups[0];
        push.first_item = static_cast<std::uint32_t>(piece.first);
        push.end_item = static_cast<std::uint32_t>(piece.end);
        push.first_ray = static_cast<std::int32_t>(piece.first_step);
        push.end_ray = static_cast<std::int32_t>(piece.end_step);
        ctx.submit_immediate([&](VkCommandBuffer cmd) {
            vkCmdPushConstants(cmd, bundle.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
            record_dispatch(cmd, bundle.pipeline, bundle.pipeline_layout, descriptors.set(), groups);
            barrier_b6(cmd);
        });
        // Work is reported in item rays, the unit the sizer works in: 4096 items with 8 rays each
        // count as 32,768. The next piece is sized from this.
        sizer.done(count * (piece.end_step - piece.first_step));
        std::uint32_t failure = 0;
        // Reads the manager's own slot even in a device-fed run, because the error word is not
        // among the buffers a caller can supply.
        set.slots[kErrorWord - 1]->download(&failure, sizeof failure, 0);
        // Earlier pieces have already added to the outputs, so after this throw a device-fed
        // caller's buffers hold partial sums and must not be used as results.
        if (failure != 0) {
            throw std::runtime_error("Vulkan turbid leaf RRT: a path could not be traced through the scene's media "
                                     "(transport error flags " + std::to_string(failure) + ")");
        }
        loop.submitted();
    }
}

}  // namespace vorn::vulkan
