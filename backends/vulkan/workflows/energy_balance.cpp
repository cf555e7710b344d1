/*
 * Runs energy-balance transport over the built scene on the device and returns values per band and
 * primitive. Both run methods check their inputs, fill an EnergyBalanceDispatch and call
 * dispatch_energy_balance, which plans, uploads, makes the pipeline if needed, binds, submits in
 * pieces and reads back. Scene tables must be uploaded before the per-dispatch inputs, whose last
 * step gives empty slots a placeholder. The multiband run cuts its spectrum into blocks that share
 * the scene tables and copies each block's sides into one result. The scene manager keeps buffers,
 * pipelines and the latest direct and partitioned sides between calls.
 */
#include "backends/vulkan/workflows/energy_balance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/scene_tables.h"
#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/workflows/frame.h"
#include "backends/vulkan/workflows/scene_packing.h"
#include "core/capabilities/run_counts.h"
#include "core/processes/field_program.h"
#include "core/processes/state_field.h"
#include "core/transport/radiation_field.h"
#include "core/capabilities/scene/world_primitives.h"
#include "core/capabilities/scene_band_count.h"

namespace vorn::vulkan {

// The element case leaves the switch, so it and a value outside the enum reach the last return and
// the result is never null. With no default label, compilers can warn about a new variant without
// a case.
const char* energy_balance_variant_file(EnergyBalanceVariant variant) {
    switch (variant) {
        case EnergyBalanceVariant::radiation: return "energy_balance_radiation.spv";
        case EnergyBalanceVariant::radiation_constant: return "energy_balance_radiation_constant.spv";
        case EnergyBalanceVariant::partition: return "energy_balance_partition.spv";
        case EnergyBalanceVariant::element: break;
    }
    return "energy_balance_element.spv";
}

// Pipelines go first, then the bundle with the layout they were created from. The timers return to
// zero, so a family built again starts new sums.
void EnergyBalancePipelineFamily::destroy(VkDevice device) noexcept {
    destroy_pipelines(device, pipelines.data(), pipelines.size());
    bundle.destroy(device);
    pipeline_create_jit_seconds = 0.0;
    dispatch_seconds = 0.0;
}

EnergyBalanceBufferSet::~EnergyBalanceBufferSet() {
    for (std::size_t i = kSlots; i-- > 0;) slots[i].reset();
}

namespace {

// The arguments of a dispatch that need nothing of the scene, in the order
// a caller learns of its mistakes.
void check_dispatch_arguments(const EnergyBalanceDispatch& d) {
    if (d.band_type != 0 && d.band_type != 1)
        throw std::invalid_argument("Vulkan energy balance band_type must be 0 or 1");
    if (d.n_samples < 1) throw std::invalid_argument("Vulkan energy balance n_samples must be positive");
    if (d.max_depth < 1) throw std::invalid_argument("Vulkan energy balance max_depth must be positive");
    // One dispatch takes one block of bands. A longer spectrum is cut by the caller, as the
    // multiband run does: 70 bands become dispatches of 32, 32 and 6.
    if (d.n_bands < 1 || d.n_bands > kEnergyBalanceBlockBands)
        throw std::invalid_argument("Vulkan fused energy balance supports 1 to 32 bands");
    // Partitioned sides reach the caller through read_back_energy_balance, and a resident dispatch
    // returns before that step, so the two cannot be combined.
    if (d.variant == EnergyBalanceVariant::partition && (d.band_type == 1 || d.resident_outputs != nullptr)) {
        throw std::invalid_argument(
            "Vulkan absorption partition capture requires host-returned shortwave RadiationField transport");
    }
    const std::size_t bands = static_cast<std::size_t>(d.n_bands);
    if (d.sun.size() != bands || d.sky.size() != bands)
        throw std::invalid_argument("Vulkan energy balance sun and sky arrays must match n_bands");
    // An absent table is allowed and clears has_sky_table in the push record. A given one holds
    // 512 values per band, so three bands need 1536.
    if (!d.sky_directional_table.empty() && d.sky_directional_table.size() != bands * 512)
        throw std::invalid_argument("Vulkan directional sky must have n_bands * 16 * 32 values");
}

// Binding numbers of the tables (the slot of binding k is k - 1).
enum Binding : std::uint32_t {
    // Numbering starts at 1 because the acceleration structure has no slot in the buffer set;
    // write_scene_descriptors receives it separately. The shaders refer to tables by these
    // numbers, so the two sides change together.
    kPrimitives = 1,
    kInstanceFirst = 2,
    kTemperatures = 3,
    kEmissivities = 4,
    kAlbedos = 5,
    kSun = 6,
    kSky = 7,
    kTop = 8,
    kBottom = 9,
    kSkyTable = 10,
    kReflectance = 11,
    kBackReflectance = 12,
    kTransmittance = 13,
    kSunlit = 14,
    kPrimitiveMedium = 15,
    kMedia = 16,
    kSpectral = 17,
    kPropertyFields = 18,
    kSurfaceClosures = 19,
    kTextures = 20,
    kTextureValues = 21,
    kTextureWavelengths = 22,
    kDirectTop = 23,
    kDirectBottom = 24,
    kPartTop = 25,
    kPartBottom = 26,
    kPartDirectTop = 27,
    kPartDirectBottom = 28,
    kWorldPrimitiveOf = 29,
    kThermalClosures = 30,
    kStateFieldResources = 31,
    kStateFieldValues = 32,
    kShadingWords = 33,
    kPrimitiveSif = 34,
    kVertices = 35,
    kNormals = 36,
    kTexcoords = 37,
    kTriangles = 38,
    kMeshRecords = 39,
    kInstanceRecords = 40,
    kMaterialMedium = 41,
    kErrorWord = 42,
};
// The count includes binding 0, so a last binding of 42 gives 43. The set layout and the loops
// over the slots take their extent from this count.
static_assert(kErrorWord + 1 == kEnergyBalanceBindings);

constexpr float kDefaultEmissivity = 0.97f;

// `values` into the slot of `binding`; an empty table binds one zero record.
template <typename T>
void upload_binding(VulkanContext& ctx, EnergyBalanceBufferSet& set, std::uint32_t binding, std::vector<T> values,
                    const char* what) {
    // Vulkan does not allow a buffer of size zero. The added record is value-initialised to zeros,
    // and since the vector is this function's own copy, the caller's table keeps its length.
    if (values.empty()) values.resize(1);
    const VkDeviceSize bytes = values.size() * sizeof(T);
    check_storage_binding(bytes, ctx.limits.max_storage_buffer_range, what);
    grow_host_storage_buffer(ctx, set.slots[binding - 1], bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT)
        .upload(values.data(), bytes, 0);
}

// An output slot of `values` floats (at least one).
Buffer& output_binding(VulkanContext& ctx, EnergyBalanceBufferSet& set, std::uint32_t binding, std::uint64_t values,
                       const char* what) {
    // A count of 0 still gives 4 bytes, and the 64-bit type keeps the byte size of a large scene
    // from wrapping. Nothing is written here, so the slot has no defined result until a shader or
    // an upload fills it.
    const VkDeviceSize bytes = 4 * std::max<std::uint64_t>(values, 1);
    check_storage_binding(bytes, ctx.limits.max_storage_buffer_range, what);
    return grow_host_storage_buffer(ctx, set.slots[binding - 1], bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
}

std::vector<float> download_floats(const Buffer& buffer, std::uint64_t n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    if (n > 0) buffer.download(v.data(), 4 * n, 0);
    return v;
}

EnergyBalancePrimitiveRecord primitive_record(const scene::WorldPrimitive& w, const scene::SceneMaterial& m) {
    // Joins a primitive's geometry with its material's fields. The braces zero the record, so a
    // member not set below is 0 and not stack contents. `m` must be the material that
    // w.material_id names; the caller checks that index before looking it up.
    EnergyBalancePrimitiveRecord r{};
    const physics::Vec3* corners[3] = {&w.a, &w.b, &w.c};
    float* targets[3] = {r.a, r.b, r.c};
    for (int k = 0; k < 3; ++k) {
        targets[k][0] = corners[k]->x;
        targets[k][1] = corners[k]->y;
        targets[k][2] = corners[k]->z;
    }
    r.normal[0] = w.normal.x;
    r.normal[1] = w.normal.y;
    r.normal[2] = w.normal.z;
    const scene::Float2* uv[3] = {&w.uv_a, &w.uv_b, &w.uv_c};
    for (int k = 0; k < 3; ++k) {
        r.uv[k][0] = uv[k]->u;
        r.uv[k][1] = uv[k]->v;
    }
    r.closure_index = m.closure_index;
    r.has_texcoords = w.has_texcoords != 0 ? 1u : 0u;
    r.material_type = m.type;
    r.spectral_offset = m.spectral_offset;
    r.surface_id = static_cast<std::int32_t>(m.surface_id);
    return r;
}

// Resident results: the next block, the caller's next dispatch (which may
// read or overwrite them) and the host's read of the error word.
void barrier_resident_results(VkCommandBuffer cmd) {
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    // Write access is included because a later submission may write the same outputs, and that
    // must wait for these writes. The host-read bit works together with the host stage named in
    // the call; waiting for the submission does not by itself make shader writes visible to the
    // host.
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr,
                         0, nullptr);
}

}  // namespace

void VulkanSceneManager::ensure_energy_balance_pipeline(EnergyBalanceVariant variant) {
    VkDevice device = context_->device;
    EnergyBalancePipelineFamily& f = energy_balance_pipelines_;
    static const char* const family = "energy balance";
    // Each handle is tested, so what exists is not made again. The order is fixed: the pipeline
    // layout needs the set layout, and the pipeline needs the pipeline layout. All variants share
    // one layout and one descriptor set, so the layout declares bindings that a given variant may
    // not read.
    if (f.bundle.set_layout == VK_NULL_HANDLE)
        f.bundle.set_layout = create_scene_set_layout(device, kEnergyBalanceBindings, family);
    if (f.bundle.pipeline_layout == VK_NULL_HANDLE) {
        f.bundle.pipeline_layout =
            create_pipeline_layout(device, f.bundle.set_layout, sizeof(EnergyBalancePushConstants), family);
    }
    // The enum value is the index into the array. The slot is a reference, so the assignment in
    // the lambda stores the handle in the family.
    VkPipeline& slot = f.pipelines[static_cast<std::size_t>(variant)];
    if (slot == VK_NULL_HANDLE) {
        f.pipeline_create_jit_seconds += timed_seconds([&] {
            slot = create_compute_pipeline(device, context_->pipeline_cache,
                                           shader_path(energy_balance_variant_file(variant)),
                                           f.bundle.pipeline_layout, "main",
                                           variant == EnergyBalanceVariant::partition ? "energy balance partition"
                                                                                      : family);
        });
    }
    // The pool is sized from the layout: one descriptor for every binding it declares.
    ensure_persistent_descriptor_set(device, f.bundle, family);
}

namespace {

// The outputs a dispatch's host mode reads back.
struct EnergyBalanceOutputs {
    // Borrowed pointers: the buffer set owns the buffers and a slot may change when it grows, so
    // these serve the dispatch that made them.
    const Buffer* top = nullptr;
    const Buffer* bottom = nullptr;
    const Buffer* sunlit = nullptr;
};

// The per-dispatch inputs (albedos, split optics, sun and sky, the error
// word) and the output slots; every binding no shader of the run reads
// holds one zero word.
EnergyBalanceOutputs upload_energy_balance_inputs(VulkanContext& ctx, EnergyBalanceBufferSet& set,
                                                  const EnergyBalanceDispatch& d, const EnergyBalancePlan& plan) {
    std::vector<float> albedos = d.albedos;
    if (albedos.empty()) albedos.assign(static_cast<std::size_t>(plan.values), 0.0f);
    // Split optics: without them the albedos reflect on both faces and
    // nothing is transmitted.
    std::vector<float> reflectance = d.reflectance.empty() ? albedos : d.reflectance;
    // Defaults pass from albedo to front to back. With a front reflectance of 0.3 alone, the back
    // gets 0.3 and the transmittance 0; with an albedo of 0.2 alone, both faces get 0.2.
    std::vector<float> back_reflectance = d.back_reflectance.empty() ? reflectance : d.back_reflectance;
    std::vector<float> transmittance = d.transmittance;
    if (transmittance.empty()) transmittance.assign(static_cast<std::size_t>(plan.values), 0.0f);
    // Tested after the defaults are in, so one test covers given and filled tables. The albedo
    // length has been checked by the plan.
    if (reflectance.size() != plan.values || back_reflectance.size() != plan.values ||
        transmittance.size() != plan.values)
        throw std::invalid_argument("Vulkan split optics have invalid dimensions");
    // The move empties albedos, so it must follow the copies taken from it above; the same holds
    // for reflectance and its back copy.
    upload_binding(ctx, set, kAlbedos, std::move(albedos), "energy-balance albedos");
    upload_binding(ctx, set, kSun, d.sun, "energy-balance sun");
    upload_binding(ctx, set, kSky, d.sky, "energy-balance sky");
    upload_binding(ctx, set, kSkyTable, d.sky_directional_table, "energy-balance directional sky");
    upload_binding(ctx, set, kReflectance, std::move(reflectance), "energy-balance reflectance");
    upload_binding(ctx, set, kBackReflectance, std::move(back_reflectance), "energy-balance back reflectance");
    upload_binding(ctx, set, kTransmittance, std::move(transmittance), "energy-balance transmittance");
    // A clear error word for every dispatch (a scene without media reads none).
    if (plan.radiation)
        upload_binding(ctx, set, kErrorWord, std::vector<std::uint32_t>{0u}, "energy-balance error word");
    // A one-sided run does not read its bottom tables back, but their bindings still need buffers,
    // so it asks for one float each. With 1000 primitives and 4 bands, a full side takes 4000
    // floats, or 16000 bytes.
    const std::uint64_t values = plan.values, sided = d.two_sided ? values : 1;
    EnergyBalanceOutputs out;
    out.top = &output_binding(ctx, set, kTop, values, "energy-balance top");
    out.bottom = &output_binding(ctx, set, kBottom, sided, "energy-balance bottom");
    output_binding(ctx, set, kDirectTop, values, "energy-balance direct top");
    output_binding(ctx, set, kDirectBottom, sided, "energy-balance direct bottom");
    out.sunlit = &output_binding(ctx, set, kSunlit, plan.primitives, "energy-balance sunlit fraction");
    if (plan.partition) {
        output_binding(ctx, set, kPartTop, values, "energy-balance partitioned top");
        output_binding(ctx, set, kPartBottom, sided, "energy-balance partitioned bottom");
        output_binding(ctx, set, kPartDirectTop, values, "energy-balance partitioned direct top");
        output_binding(ctx, set, kPartDirectBottom, sided, "energy-balance partitioned direct bottom");
    }
    // bind_energy_balance_set dereferences each slot, so none may be null after this loop. Slots
    // filled by this or an earlier dispatch are left alone.
    for (std::uint32_t b = 1; b < kEnergyBalanceBindings; ++b) {
        if (!set.slots[b - 1]) upload_binding(ctx, set, b, std::vector<float>{}, "energy-balance placeholder");
    }
    return out;
}

// The push record of a dispatch over the scene's content; the submission
// loop fills in each piece's primitives and blocks.
EnergyBalancePushConstants energy_balance_push(const EnergyBalanceDispatch& d, const EnergyBalancePlan& plan,
                                               const scene::SceneContent& c, float top_z) {
    // The braces leave the primitive range, the block range and the dispatch width at 0;
    // record_energy_balance_submissions must set them before each push.
    EnergyBalancePushConstants push{};
    push.primitive_count = static_cast<std::uint32_t>(plan.primitives);
    push.n_samples = d.n_samples;
    push.n_bands = d.n_bands;
    push.band_type = d.band_type;
    push.two_sided = d.two_sided ? 1u : 0u;
    push.repetitions = std::max(c.repetition.num_repetitions, 0);
    push.seed_word = 7765;
    for (int k = 0; k < 3; ++k) push.sun_direction[k] = plan.sun_direction[k];
    push.cell_x = c.repetition.scene_x_size;
    push.cell_y = c.repetition.scene_y_size;
    // One positive band is enough: a sun of {0, 0, 5} gives 1, while {0, 0, 0} gives 0.
    push.has_sun = std::any_of(d.sun.begin(), d.sun.end(), [](float v) { return v > 0.0f; }) ? 1.0f : 0.0f;
    push.has_sky_table = d.sky_directional_table.empty() ? 0.0f : 1.0f;
    push.max_depth = static_cast<float>(d.max_depth);
    push.medium_count = static_cast<std::int32_t>(c.media.media.size());
    push.spectral_length = static_cast<std::int32_t>(c.spectral_params.size());
    push.band_offset = d.band_offset;
    // Shortwave counts the bands of the whole scene, longwave those of the dispatch. In a 70-band
    // scene, the block starting at band 64 pushes n_bands 6, band_offset 64 and a count of 70.
    push.band_wavelength_count = d.band_type == 0 ? c.num_bands : d.n_bands;
    push.top_z = top_z;
    push.estimator = d.variant == EnergyBalanceVariant::element ? 1 : 0;
    return push;
}

// A path the media walk could not follow ends the dispatch with its flags.
void check_energy_balance_error_word(const EnergyBalanceBufferSet& set) {
    // This dispatch's own upload cleared the word, so flags cannot be left over from an earlier
    // run. That upload is skipped for the element variant, which is why the caller checks
    // radiation variants only. The flags are printed as one decimal number.
    std::uint32_t failure = 0;
    set.slots[kErrorWord - 1]->download(&failure, sizeof failure, 0);
    if (failure != 0) {
        throw std::runtime_error("Vulkan energy balance: a path could not be traced through the scene's media "
                                 "(transport error flags " + std::to_string(failure) +
                                 ": too many medium boundaries along one ray, or more than eight media "
                                 "containing one point)");
    }
}

// Host mode: top and bottom (two-sided), the sunlit fraction where asked,
// and a radiation variant's direct and partitioned sides.
EnergyBalanceSides read_back_energy_balance(const EnergyBalanceBufferSet& set, const EnergyBalanceDispatch& d,
                                            const EnergyBalancePlan& plan, const EnergyBalanceOutputs& out,
                                            std::vector<float>* sunlit, EnergyBalanceSideOutputs& sides) {
    EnergyBalanceSides result;
    const std::uint64_t values = plan.values;
    result.top = download_floats(*out.top, values);
    if (d.two_sided) result.bottom = download_floats(*out.bottom, values);
    if (sunlit != nullptr) *sunlit = download_floats(*out.sunlit, plan.primitives);
    if (!plan.radiation) return result;
    // Emptying the vectors keeps bottoms or partitioned sides of an earlier run out of a one-sided
    // or unpartitioned one. An element run returns above and leaves the earlier contents in place.
    sides = EnergyBalanceSideOutputs{};
    sides.direct_top = download_floats(*set.slots[kDirectTop - 1], values);
    if (d.two_sided) sides.direct_bottom = download_floats(*set.slots[kDirectBottom - 1], values);
    if (plan.partition) {
        sides.partitioned_top = download_floats(*set.slots[kPartTop - 1], values);
        sides.partitioned_direct_top = download_floats(*set.slots[kPartDirectTop - 1], values);
        if (d.two_sided) {
            sides.partitioned_bottom = download_floats(*set.slots[kPartBottom - 1], values);
            sides.partitioned_direct_bottom = download_floats(*set.slots[kPartDirectBottom - 1], values);
        }
    }
    return result;
}

}  // namespace

EnergyBalancePlan VulkanSceneManager::plan_energy_balance_dispatch(const EnergyBalanceDispatch& d) const {
    // Checks the dispatch against the scene without touching a buffer, and records counts and
    // flags on which the later steps rely.
    require_runnable();
    if (!built_ || !tlas_) throw std::runtime_error("Vulkan: build the scene before energy-balance transport");
    check_dispatch_arguments(d);
    EnergyBalancePlan plan;
    const std::int32_t n = n_primitives();
    // An empty scene is no error: the plan keeps its defaults, and dispatch_energy_balance takes a
    // count of 0 as the sign to return empty sides. The checks below are then not made.
    if (n <= 0) return plan;
    plan.primitives = static_cast<std::uint64_t>(n);
    plan.values = plan.primitives * static_cast<std::uint64_t>(d.n_bands);
    if (!d.albedos.empty() && d.albedos.size() != plan.values)
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    for (int k = 0; k < 3; ++k) plan.sun_direction[k] = d.sun_direction[k];
    float* v = plan.sun_direction;
    const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Written as a negation so that NaN fails too, since comparing NaN is false. The second test
    // catches overflow: a component of 1e30 squares beyond the float range and makes the length
    // infinite.
    if (!(length > 0.0f) || !std::isfinite(length))
        throw std::invalid_argument("Vulkan energy balance sun direction must be non-zero");
    // The runs pass unit directions: dividing by a length of 1 would only
    // move their last bits.
    if (length != 1.0f) {
        // A direction of (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8).
        for (int k = 0; k < 3; ++k) v[k] /= length;
    }
    plan.radiation = d.variant != EnergyBalanceVariant::element;
    plan.partition = d.variant == EnergyBalanceVariant::partition;
    // Radiation variants read the block's band rows of the scene (the
    // single-band element estimator reads none).
    if (plan.radiation && d.band_type == 0 && !bands_within_scene(d.n_bands, scene_band_limit(content_), d.band_offset))
        throw std::runtime_error("Vulkan energy balance wavelengths do not cover the process bands");
    plan.resident = d.resident_outputs != nullptr;
    plan.own_temperatures = d.resident_temperatures != nullptr;
    // The two flags differ exactly when one buffer is given without the other. After this, a test
    // of the temperature pointer speaks for both.
    if (plan.own_temperatures != (d.resident_emissivities != nullptr)) {
        throw std::invalid_argument(
            "Vulkan resident primitive temperature and emissivity buffers are given together or not at all");
    }
    if (plan.own_temperatures) {
        // One float per primitive, whatever the number of bands: 1000 primitives need 4000 bytes.
        // A larger buffer is accepted.
        const std::uint64_t bytes = 4 * plan.primitives;
        if (d.resident_temperatures->handle() == VK_NULL_HANDLE || d.resident_temperatures->size() < bytes)
            throw std::invalid_argument("Vulkan resident primitive temperature buffer is too small");
        if (d.resident_emissivities->handle() == VK_NULL_HANDLE || d.resident_emissivities->size() < bytes)
            throw std::invalid_argument("Vulkan resident primitive emissivity buffer is too small");
    }
    return plan;
}

void VulkanSceneManager::upload_energy_balance_scene_tables(EnergyBalanceBufferSet& set, const EnergyBalanceDispatch& d,
                                                            const EnergyBalancePlan& plan) {
    VulkanContext& ctx = *context_;
    const scene::SceneContent& c = content_;
    // Tables: world primitives, the instances' first primitives and the
    // world primitive of every structure primitive.
    const std::vector<scene::WorldPrimitive> world = build_world_primitive_table();
    // The plan sized the outputs from n_primitives, so a table of another length would put
    // primitives and results out of step.
    if (world.size() != plan.primitives) throw std::runtime_error("Vulkan energy balance primitive table is malformed");
    const std::vector<scene::SceneMaterial>& materials = c.materials.materials;
    std::vector<EnergyBalancePrimitiveRecord> records;
    records.reserve(world.size());
    // A primitive keeps -1 when its material lies beyond the end of the medium list, which may be
    // shorter than the material list.
    std::vector<std::int32_t> medium_of(world.size(), -1);
    for (std::size_t p = 0; p < world.size(); ++p) {
        const std::int32_t m = world[p].material_id;
        // This is the bounds check for later steps too: upload_energy_balance_thermal_sources
        // indexes the materials by the same ids without a test, so it must come after this loop.
        if (m < 0 || static_cast<std::size_t>(m) >= materials.size())
            throw std::runtime_error("Vulkan energy balance primitive references an invalid material");
        records.push_back(primitive_record(world[p], materials[static_cast<std::size_t>(m)]));
        if (static_cast<std::size_t>(m) < c.media.material_medium_ids.size())
            medium_of[p] = c.media.material_medium_ids[static_cast<std::size_t>(m)];
    }
    const std::vector<std::int32_t> offsets = get_instance_primitive_offsets();
    // The last offset is left out: offsets of {0, 2, 5} give the table {0, 2}. The subtraction
    // needs a list with at least one entry.
    std::vector<std::int32_t> first(offsets.begin(), offsets.end() - 1);
    std::vector<std::int32_t> world_of =
        structure_world_primitives(geometry_, mesh_objects_, offsets, world.size(), "energy balance");
    upload_binding(ctx, set, kPrimitives, std::move(records), "energy-balance primitives");
    upload_binding(ctx, set, kInstanceFirst, std::move(first), "energy-balance instance offsets");
    upload_energy_balance_thermal_sources(set, d, plan, world);
    // The element variant skips the packing of shading and media tables; any of those slots still
    // empty gets a placeholder later.
    if (plan.radiation) upload_energy_balance_shading(set);
    upload_binding(ctx, set, kPrimitiveMedium, std::move(medium_of), "energy-balance primitive media");
    upload_binding(ctx, set, kWorldPrimitiveOf, std::move(world_of), "energy-balance primitive order");
}

void VulkanSceneManager::upload_energy_balance_thermal_sources(EnergyBalanceBufferSet& set,
                                                               const EnergyBalanceDispatch& d,
                                                               const EnergyBalancePlan& plan,
                                                               const std::vector<scene::WorldPrimitive>& world) {
    VulkanContext& ctx = *context_;
    const std::vector<scene::SceneMaterial>& materials = content_.materials.materials;
    // The given temperatures, else each material's own; the given
    // emissivities, else the leaf default.
    std::vector<float> temperatures = primitive_temperatures();
    // An empty list means that no temperatures were set. Primitives of one material then share one
    // value, the material's third scalar parameter.
    if (temperatures.empty()) {
        temperatures.resize(world.size());
        for (std::size_t p = 0; p < world.size(); ++p)
            temperatures[p] = materials[static_cast<std::size_t>(world[p].material_id)].scalar_params[2];
    }
    std::vector<float> emissivities = primitive_emissivities();
    if (emissivities.empty()) emissivities.assign(world.size(), kDefaultEmissivity);
    // Lists filled above have the right length by construction, so these tests catch given lists
    // made for another number of primitives, even when nothing will be uploaded.
    if (temperatures.size() != plan.primitives)
        throw std::runtime_error("Vulkan primitive temperatures have an invalid length");
    if (emissivities.size() != plan.primitives)
        throw std::runtime_error("Vulkan primitive emissivities have an invalid length");
    // The slots grow in every mode; they take the scene's values only when
    // the caller binds no device values of its own.
    if (d.upload_scene_state && !plan.own_temperatures) {
        upload_binding(ctx, set, kTemperatures, std::move(temperatures), "energy-balance temperatures");
        upload_binding(ctx, set, kEmissivities, std::move(emissivities), "energy-balance emissivities");
    } else {
        // No values are written in this branch; the slots are only made large enough. When the
        // caller brings its own buffers, bind_energy_balance_set binds those in place of these
        // slots.
        output_binding(ctx, set, kTemperatures, plan.primitives, "energy-balance temperatures");
        output_binding(ctx, set, kEmissivities, plan.primitives, "energy-balance emissivities");
    }
}

void VulkanSceneManager::upload_energy_balance_shading(EnergyBalanceBufferSet& set) {
    VulkanContext& ctx = *context_;
    const scene::SceneContent& c = content_;
    // The surface shading's tables, as every optical run binds them.
    SurfaceShadingTables shading = pack_surface_shading_tables(c, state_, c.num_bands, n_primitives());
    // Packed for all bands of the scene, not for one block, so the tables can stay bound while
    // band_offset moves from dispatch to dispatch.
    upload_binding(ctx, set, kSpectral, std::move(shading.spectral), "energy-balance spectral table");
    upload_binding(ctx, set, kPropertyFields, std::move(shading.property_fields), "energy-balance Property fields");
    upload_binding(ctx, set, kSurfaceClosures, std::move(shading.surface_closures), "energy-balance closures");
    upload_binding(ctx, set, kTextures, std::move(shading.textures), "energy-balance texture records");
    upload_binding(ctx, set, kTextureValues, std::move(shading.texture_values), "energy-balance texture values");
    upload_binding(ctx, set, kTextureWavelengths, c.textures.wavelengths, "energy-balance texture wavelengths");
    upload_binding(ctx, set, kThermalClosures, std::move(shading.thermal_closures), "energy-balance thermal closures");
    upload_binding(ctx, set, kStateFieldResources, std::move(shading.state_field_resources),
                   "energy-balance StateField resources");
    upload_binding(ctx, set, kStateFieldValues, get_process_state_field_registry(*state_.fields().set).host_values,
                   "energy-balance StateField values");
    upload_binding(ctx, set, kShadingWords, std::move(shading.words), "energy-balance shading tables");
    upload_binding(ctx, set, kPrimitiveSif, state_.primitive_sif_spectra(), "energy-balance fluorescence spectra");
    // The walk through optical media: the optical scene tables and the media
    // (every radiation dispatch binds them; a scene without media reads no
    // record).
    MeshTables mesh = pack_mesh_tables(geometry_, mesh_objects_);
    // Must come before the moves below: it completes `mesh` in place, and the normals are then
    // moved out of it.
    pad_missing_normals(geometry_, mesh);
    MediaTables media = pack_media_tables(c);
    upload_binding(ctx, set, kVertices, std::move(mesh.positions), "energy-balance vertices");
    upload_binding(ctx, set, kNormals, std::move(mesh.normals), "energy-balance normals");
    upload_binding(ctx, set, kTexcoords, std::move(mesh.texcoords), "energy-balance texture coordinates");
    upload_binding(ctx, set, kTriangles, std::move(mesh.triangles), "energy-balance triangles");
    upload_binding(ctx, set, kMeshRecords, std::move(mesh.mesh_records), "energy-balance mesh records");
    upload_binding(ctx, set, kInstanceRecords, pack_instance_records(geometry_.instances),
                   "energy-balance instance records");
    upload_binding(ctx, set, kMedia, std::move(media.media), "energy-balance media");
    upload_binding(ctx, set, kMaterialMedium, std::move(media.material_medium), "energy-balance material-to-medium map");
}

ResidentEnergyBalanceOutputs VulkanSceneManager::bind_energy_balance_set(EnergyBalanceBufferSet& set,
                                                                         const EnergyBalanceDispatch& d) {
    const EnergyBalancePipelineFamily& f = energy_balance_pipelines_;
    std::vector<VkDescriptorBufferInfo> infos;
    // Infos follow binding order, so binding k sits at index k - 1, the same shift as for the
    // slots. upload_energy_balance_inputs must have run, because no slot may be null here.
    for (std::uint32_t b = 1; b < kEnergyBalanceBindings; ++b)
        infos.push_back({set.slots[b - 1]->handle(), 0, VK_WHOLE_SIZE});
    // These point to the set's own buffers, which stay its property. A later dispatch that needs
    // more room may replace them, so a caller should not count on them beyond that.
    ResidentEnergyBalanceOutputs bound{set.slots[kTop - 1].get(), set.slots[kBottom - 1].get(),
                                       set.slots[kTemperatures - 1].get(), set.slots[kEmissivities - 1].get()};
    // The plan has made sure that the emissivities are there as well. The scene's slots stay
    // allocated, but the shader reads the caller's buffers and the caller gets the same pointers
    // back.
    if (d.resident_temperatures != nullptr) {
        bound.temperatures = d.resident_temperatures;
        bound.emissivities = d.resident_emissivities;
        infos[kTemperatures - 1] = {bound.temperatures->handle(), 0, VK_WHOLE_SIZE};
        infos[kEmissivities - 1] = {bound.emissivities->handle(), 0, VK_WHOLE_SIZE};
    }
    // Written for each dispatch, because slots may have grown into other buffers. It must precede
    // recording: updating an ordinary descriptor set after a command buffer has bound it
    // invalidates that command buffer.
    write_scene_descriptors(context_->device, f.bundle.descriptor_set, tlas_->handle, infos);
    return bound;
}

void VulkanSceneManager::record_energy_balance_submissions(const EnergyBalanceDispatch& d,
                                                           const EnergyBalancePlan& plan,
                                                           EnergyBalancePushConstants push) {
    VulkanContext& ctx = *context_;
    EnergyBalancePipelineFamily& f = energy_balance_pipelines_;
    // Submissions of primitives and their sample blocks sized by time, with a
    // look for Ctrl-C after each.
    const std::uint32_t blocks = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(d.n_samples) + kEnergyBalanceSampleBlock - 1) / kEnergyBalanceSampleBlock);
    // `blocks` rounds up, so one sample more than a full sample block makes two. Its sum is formed
    // in 64 bits, because an n_samples near the 32-bit maximum would overflow when the rounding
    // term is added.
    ItemStepPieces submissions(plan.primitives, blocks, plan.primitives, 256, 1);
    runtime::PieceSizer sizer = submission_sizer(64, 1, std::uint64_t{1} << 32);
    VkPipeline pipeline = f.pipelines[static_cast<std::size_t>(d.variant)];
    const WorkflowProgress no_progress;
    const DispatchLoop loop(no_progress);
    while (!submissions.done()) {
        // The sizer is asked again in each pass, so piece sizes can change as timings come in.
        // Ranges are half-open: primitives 0 to 256 means 0 through 255.
        const ItemStepPiece piece = submissions.next(sizer.size());
        const std::uint64_t count = piece.end - piece.first;
        // The device limits the groups per axis, so a large count may be spread over several. The
        // first axis goes into the push record as dispatch_width.
        const GroupCount groups = split_dispatch(count, ctx.limits.max_compute_work_group_count, "energy balance");
        push.first_primitive = static_cast<std::uint32_t>(piece.first);
        push.end_primitive = static_cast<std::uint32_t>(piece.end);
        push.first_block = static_cast<std::uint32_t>(piece.first_step);
        push.end_block = static_cast<std::uint32_t>(piece.end_step);
        push.dispatch_width = groups[0];
        // The lambda captures `push` by reference, so recording has to happen before the next pass
        // changes the ranges; vkCmdPushConstants takes the values at that point.
        ctx.submit_immediate([&](VkCommandBuffer cmd) {
            vkCmdPushConstants(cmd, f.bundle.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
            record_dispatch(cmd, pipeline, f.bundle.pipeline_layout, f.bundle.descriptor_set, groups);
            if (plan.resident) {
                barrier_resident_results(cmd);
            } else {
                barrier_b6(cmd);
            }
        });
        // Work is reported as primitives times blocks: 1000 primitives over 4 blocks count as
        // 4000.
        sizer.done(count * (piece.end_step - piece.first_step));
        loop.submitted();
    }
    // Added, so that the blocks of a multiband run sum up; that run sets the total to zero first.
    f.dispatch_seconds += loop.seconds();
}

// Check, plan, upload, bind, record, read back.
EnergyBalanceSides VulkanSceneManager::dispatch_energy_balance(const EnergyBalanceDispatch& d,
                                                               std::vector<float>* sunlit) {
    const EnergyBalancePlan plan = plan_energy_balance_dispatch(d);
    // The caller's vector is cleared so that fractions from an earlier scene do not remain in it.
    if (plan.primitives == 0) {
        if (sunlit != nullptr) sunlit->clear();
        return {};
    }
    // Made by the first dispatch that has primitives and then kept, which lets later band blocks
    // find the scene tables.
    if (!energy_balance_buffers_) energy_balance_buffers_ = std::make_unique<EnergyBalanceBufferSet>();
    EnergyBalanceBufferSet& set = *energy_balance_buffers_;
    // The scene's tables are the same for every band block of a run: a block
    // after the first finds them bound already.
    if (!d.scene_tables_bound) upload_energy_balance_scene_tables(set, d, plan);
    // Comes after the scene tables because its closing loop treats slots that are still null as
    // unused.
    const EnergyBalanceOutputs out = upload_energy_balance_inputs(*context_, set, d, plan);
    ensure_energy_balance_pipeline(d.variant);
    const ResidentEnergyBalanceOutputs bound = bind_energy_balance_set(set, d);
    // Recording tests neither the pipeline nor the descriptor set, so both steps above must have
    // run for this variant. scene_bounds_[5] becomes top_z.
    record_energy_balance_submissions(d, plan, energy_balance_push(d, plan, content_, scene_bounds_[5]));
    // Placed ahead of both exits, so neither resident pointers nor host values are handed out
    // after a failed trace.
    if (plan.radiation) check_energy_balance_error_word(set);
    if (plan.resident) {
        // Left where the shader wrote them; the dispatch's barrier makes them
        // visible to the caller's next compute work.
        *d.resident_outputs = bound;
        return {};
    }
    return read_back_energy_balance(set, d, plan, out, sunlit, energy_balance_sides_);
}

namespace {

void require_finite(float v, const char* name) {
    if (!std::isfinite(v)) throw std::invalid_argument(std::string("Vulkan energy balance ") + name + " must be finite");
}

// An empty vector passes, so an absent optional input needs no test before the call.
void require_finite(const std::vector<float>& v, const char* name) {
    for (float x : v) require_finite(x, name);
}

}  // namespace

EnergyBalanceSides VulkanSceneManager::run_energy_balance_single(std::int32_t band_type, std::int32_t n_samples,
                                                                 float sun_irradiance, float sky_diffuse_radiance,
                                                                 float sky_lw_radiance, float sun_dir_x,
                                                                 float sun_dir_y, float sun_dir_z, bool two_sided,
                                                                 const std::vector<float>& albedos) {
    // Held until the method returns. dispatch_energy_balance takes no guard of its own, so its
    // callers must hold one.
    const RunGuard run(run_in_progress_);
    require_runnable();
    if (!built_ || !tlas_) throw std::runtime_error("Vulkan: build the scene before energy-balance transport");
    if (band_type != 0 && band_type != 1)
        throw std::invalid_argument("Vulkan energy balance band_type must be 0 or 1");
    if (n_samples < 1) throw std::invalid_argument("Vulkan energy balance n_samples must be positive");
    // Bad inputs are named here rather than coming back as NaN irradiance.
    require_finite(sun_irradiance, "sun_irradiance");
    require_finite(sky_diffuse_radiance, "sky_diffuse_radiance");
    require_finite(sky_lw_radiance, "sky_lw_radiance");
    const std::int32_t n = n_primitives();
    // One band means one albedo per primitive. An empty scene expects 0 values and refuses a
    // non-empty list here, which the plan would no longer look at.
    if (!albedos.empty() && albedos.size() != static_cast<std::size_t>(std::max(n, 0)))
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    require_finite(albedos, "sw_albedos");
    const float length = std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    if (!(length > 0.0f) || !std::isfinite(length))
        throw std::invalid_argument("Vulkan energy balance sun direction must be non-zero");

    EnergyBalanceDispatch d;
    // Split optics stay unset, so the albedos serve as reflectance on both faces and the
    // transmittance is 0.
    d.variant = EnergyBalanceVariant::element;
    d.band_type = band_type;
    d.n_samples = n_samples;
    d.n_bands = 1;
    d.max_depth = 1;
    d.sun = {sun_irradiance};
    // Type 1 takes the longwave sky, type 0 the diffuse one; the value not taken has still been
    // checked.
    d.sky = {band_type == 1 ? sky_lw_radiance : sky_diffuse_radiance};
    d.sun_direction[0] = sun_dir_x / length;
    d.sun_direction[1] = sun_dir_y / length;
    d.sun_direction[2] = sun_dir_z / length;
    d.two_sided = two_sided;
    d.albedos = albedos;
    return dispatch_energy_balance(d, nullptr);
}

}  // namespace vorn::vulkan

namespace vorn::vulkan {

namespace {

// Values [first, first + count) of `v`, or empty when `v` is.
std::vector<float> slice(const std::vector<float>& v, std::uint64_t first, std::uint64_t count) {
    // An absent input stays absent, so the dispatch applies its own default to it. Otherwise the
    // range must lie inside the vector, which the size checks of the multiband run ensure.
    if (v.empty()) return {};
    return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(first),
                              v.begin() + static_cast<std::ptrdiff_t>(first + count));
}

void place(std::vector<float>& full, const std::vector<float>& part, std::uint64_t at) {
    // An empty vector on either side means that this output is not part of the run. Otherwise
    // `full` must already hold at + part.size() values, because the copy does not grow it.
    if (part.empty() || full.empty()) return;
    std::copy(part.begin(), part.end(), full.begin() + static_cast<std::ptrdiff_t>(at));
}

void require_finite_values(const std::vector<float>& v, const char* name) {
    for (float x : v) {
        if (!std::isfinite(x))
            throw std::invalid_argument(std::string("Vulkan energy balance ") + name + " must be finite");
    }
}

}  // namespace

EnergyBalanceResult VulkanSceneManager::run_energy_balance_multiband_gpu(
    std::int32_t n_bands, std::int32_t n_samples, std::int32_t max_depth, const std::vector<float>& sun_irradiance,
    const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table, float sun_dir_x,
    float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
    const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
    const std::vector<float>& sw_transmittance) {
    const RunGuard run(run_in_progress_);
    const scene::SceneContent& c = content_;
    // The Field-program gate first: nothing is sized before it passes.
    prepare_optical_tables();
    const FieldProgramRequirements& compiler = require_compiler_field_requirements(c);
    native_field_requirement(compiler, field_program_scene_facts(c));
    const bool media = !c.media.media.empty();
    // Shifts the wanted bit to the bottom and masks the rest: for a bit number of 3, quantities of
    // 8 would give 1 and 7 would give 0.
    const bool partition = ((compiler.quantities >> kQuantityAbsorptionPartition) & 1u) != 0;
    EnergyBalanceVariant variant = EnergyBalanceVariant::radiation;
    // A partition takes precedence even where the constant shader would qualify. That shader needs
    // a scene without media and a profile of 0; other scenes keep the general one.
    if (partition) {
        variant = EnergyBalanceVariant::partition;
    } else if (!media && compiler.profile == 0) {
        variant = EnergyBalanceVariant::radiation_constant;
    }
    const bool constant = variant == EnergyBalanceVariant::radiation_constant;
    EnergyBalancePipelineFamily& f = energy_balance_pipelines_;
    // A reference to the slot, not a copy of the handle: on a first run it is null here and the
    // first block fills it, so settle_pipeline_identity sees the pipeline that was used.
    const VkPipeline& pipeline = f.pipelines[static_cast<std::size_t>(variant)];
    const std::string identity =
        run_source_identity(context_->device, pipeline, shader_path(energy_balance_variant_file(variant)));
    FieldProgramSelection selection =
        gate_field_program(compiler, media ? "turbid" : "mesh", constant ? 0 : 2, 128, identity);
    // Dispatches add to these timers, so they start at zero for the result to cover this run
    // alone.
    f.pipeline_create_jit_seconds = 0.0;
    f.dispatch_seconds = 0.0;

    require_runnable();
    if (!built_ || !tlas_) throw std::runtime_error("Vulkan: build the scene before energy-balance transport");
    if (n_bands < 1) throw std::invalid_argument("Vulkan energy balance n_bands must be positive");
    check_scene_band_count("n_bands", n_bands, scene_band_limit(content_));
    if (n_samples < 1) throw std::invalid_argument("Vulkan energy balance n_samples must be positive");
    if (max_depth < 1) throw std::invalid_argument("Vulkan energy balance max_depth must be positive");
    const std::uint64_t B = static_cast<std::uint64_t>(n_bands);
    if (sun_irradiance.size() != B || sky_diffuse_radiance.size() != B)
        throw std::invalid_argument("Vulkan energy balance sun and sky arrays must match n_bands");
    if (!sky_directional_table.empty() && sky_directional_table.size() != B * 512)
        throw std::invalid_argument("Vulkan directional sky must have n_bands * 16 * 32 values");
    const std::uint64_t P = static_cast<std::uint64_t>(std::max(n_primitives(), 0));
    if (!sw_albedos.empty() && sw_albedos.size() != B * P)
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    // Split optics are all or nothing here: giving one requires all three, although a single
    // dispatch would fill gaps with defaults.
    const bool any_split = !sw_reflectance.empty() || !sw_back_reflectance.empty() || !sw_transmittance.empty();
    if (any_split && (sw_reflectance.size() != B * P || sw_back_reflectance.size() != B * P ||
                      sw_transmittance.size() != B * P))
        throw std::invalid_argument("Vulkan split optics must have bands * n_primitives values");
    // Bad inputs are named here rather than coming back as NaN absorption.
    require_finite_values(sun_irradiance, "sun_irradiance");
    require_finite_values(sky_diffuse_radiance, "sky_diffuse_radiance");
    require_finite_values(sky_directional_table, "sky_directional_table");
    require_finite_values(sw_albedos, "sw_albedos");
    require_finite_values(sw_reflectance, "sw_reflectance");
    require_finite_values(sw_back_reflectance, "sw_back_reflectance");
    require_finite_values(sw_transmittance, "sw_transmittance");
    const float length = std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    if (!(length > 0.0f) || !std::isfinite(length))
        throw std::invalid_argument("Vulkan energy balance sun direction must be non-zero");
    const std::vector<scene::WorldPrimitive> world = build_world_primitive_table();

    EnergyBalanceResult result;
    result.execution = ExecutionRecord(BackendIdentity::vulkan, WorkflowIdentity::radiation_field_process,
                                       "vulkan.ray_query.radiation_field_process", true);
    // Applied now so that an empty scene's result carries the selection too, and again at the end
    // when the pipeline is known.
    apply_field_program_selection(result.execution, selection);
    if (P == 0) {
        result.execution.pipeline_create_jit_seconds = f.pipeline_create_jit_seconds;
        result.execution.dispatch_seconds = f.dispatch_seconds;
        return result;
    }
    // Sized for all bands before the loop, because `place` copies into existing storage.
    result.assign_zeros(static_cast<std::int64_t>(B), static_cast<std::int64_t>(P), two_sided, partition);

    EnergyBalanceDispatch d;
    d.variant = variant;
    d.band_type = 0;
    d.n_samples = n_samples;
    d.max_depth = max_depth;
    d.sun_direction[0] = sun_dir_x / length;
    d.sun_direction[1] = sun_dir_y / length;
    d.sun_direction[2] = sun_dir_z / length;
    d.two_sided = two_sided;
    // With 70 bands, o takes 0, 32 and 64 and the counts are 32, 32 and 6. B is at least 1, so a
    // scene with primitives gets at least one dispatch.
    for (std::uint64_t o = 0; o < B; o += kEnergyBalanceBlockBands) {
        const std::uint64_t count = std::min<std::uint64_t>(kEnergyBalanceBlockBands, B - o);
        d.n_bands = static_cast<std::int32_t>(count);
        d.band_offset = static_cast<std::int32_t>(o);
        d.sun = slice(sun_irradiance, o, count);
        d.sky = slice(sky_diffuse_radiance, o, count);
        d.sky_directional_table = slice(sky_directional_table, o * 512, count * 512);
        // Tables are ordered by band, with P values each: band b, primitive p is at b * P + p. For
        // P = 10, a full second block takes 320 values from index 320.
        d.albedos = slice(sw_albedos, o * P, count * P);
        d.reflectance = slice(sw_reflectance, o * P, count * P);
        d.back_reflectance = slice(sw_back_reflectance, o * P, count * P);
        d.transmittance = slice(sw_transmittance, o * P, count * P);
        std::vector<float> sunlit;
        // The scene tables do not depend on the block, and the buffer set outlives it. The first
        // block uploads them because the scene may have changed since the last run.
        d.scene_tables_bound = o > 0;
        // The sunlit fraction has one value per primitive and none per band, so the first block
        // supplies it.
        const EnergyBalanceSides sides = dispatch_energy_balance(d, o == 0 ? &sunlit : nullptr);
        if (o == 0) result.sunlit_fraction = std::move(sunlit);
        // The next dispatch overwrites this member, so its vectors must be copied within the same
        // pass.
        const EnergyBalanceSideOutputs& s = energy_balance_sides_;
        place(result.top, sides.top, o * P);
        place(result.bottom, sides.bottom, o * P);
        place(result.direct_top, s.direct_top, o * P);
        place(result.direct_bottom, s.direct_bottom, o * P);
        place(result.partitioned_top, s.partitioned_top, o * P);
        place(result.partitioned_bottom, s.partitioned_bottom, o * P);
        place(result.partitioned_direct_top, s.partitioned_direct_top, o * P);
        place(result.partitioned_direct_bottom, s.partitioned_direct_bottom, o * P);
    }
    result.partition_mask.assign(static_cast<std::size_t>(P), 0);
    if (partition) {
        const auto& closures = c.closures.surface_closures;
        for (std::size_t p = 0; p < world.size(); ++p) {
            // The material id is not tested here, since the first block's table upload throws on
            // one out of range.
            const scene::SceneMaterial& m = c.materials.materials[static_cast<std::size_t>(world[p].material_id)];
            // Each test guards the next, so the closure list is not indexed with a negative or too
            // large number. A closure_index of -1 gives a mask value of 0, as does a closure with
            // a negative absorption_partition.
            const bool has = m.closure_index >= 0 && static_cast<std::size_t>(m.closure_index) < closures.size() &&
                             closures[static_cast<std::size_t>(m.closure_index)].absorption_partition >= 0;
            result.partition_mask[p] = has ? 1 : 0;
        }
    }
    // The pipeline the first block made or found: the record names its bytes.
    settle_pipeline_identity(selection, context_->device, pipeline);
    // Repeats the earlier call with the settled selection, so that the record does not keep what
    // was known before the pipeline existed.
    apply_field_program_selection(result.execution, selection);
    result.execution.pipeline_create_jit_seconds = f.pipeline_create_jit_seconds;
    result.execution.dispatch_seconds = f.dispatch_seconds;
    return result;
}

}  // namespace vorn::vulkan
