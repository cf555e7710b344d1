/*
 * Runs the leaf transfer for a domain whose samples already sit in device buffers, leaving its
 * results on the device. run_turbid_leaf_rrt checks the request, sizes and grows the slots of the
 * radiation set, uploads the per-owner lists, clears the outputs, expands the lists to per-sample
 * tables with a compute pass, and then traces over those tables. That order matters: the sizes and
 * casts rely on the checks, the unpack on the uploaded lists, and the trace on unpacked tables and
 * zeroed outputs. The rest creates compute pipelines and buffer sets on first use, which the
 * manager then keeps.
 */
#include "backends/vulkan/workflows/turbid_leaf_rrt_resident.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/joint_thermo_physiology.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/transient_compute.h"
#include "backends/vulkan/vk_result.h"
#include "backends/vulkan/workflows/frame.h"
#include "core/capabilities/scene_band_count.h"
#include "core/processes/turbid_radiation_stage.h"

namespace vorn::vulkan {

// The test compares i before it is decremented, so the body first sees kSlots - 1 and last sees 0,
// and the unsigned counter does not wrap inside the loop.
TurbidRadiationBufferSet::~TurbidRadiationBufferSet() {
    for (std::size_t i = kSlots; i-- > 0;) slots[i].reset();
}

namespace {

// Slots of the radiation set.
enum RadiationSlot : std::size_t {
    // The numeric order is relied on elsewhere: loops bind slots 0 to 6, 7 to 11 and 12 to 16 as
    // consecutive runs starting at kPositions, kTop and kOwnerMedia. Moving or inserting an entry
    // inside one of these runs shifts the shader bindings.
    kPositions = 0,
    kNormals,
    kMedia,
    kInstances,
    kActiveOffsets,
    kActiveMedia,
    kActiveInstances,
    kTop,
    kBottom,
    kDirectTop,
    kDirectBottom,
    kSunlit,
    kOwnerMedia,
    kOwnerInstances,
    kOwnerActiveOffsets,
    kOwnerActiveMedia,
    kOwnerActiveInstances,
    kOwnerReflectance,
    kOwnerBackReflectance,
    kOwnerTransmittance,
    // Set explicitly because the count would otherwise give 20. Slot 20 has no name here, keeps
    // size 0 in the size table and is therefore neither checked nor grown by this run.
    kWavelengths = 21,
};

// Leaf-transfer bindings the resident run fills (turbid_leaf_rrt.cpp).
constexpr std::uint32_t kRrtSamples = kTurbidLeafRrtSampleBinding;  // 10 to 16: slots 0 to 6
// The five outputs must stay in the order top, bottom, direct top, direct bottom, sunlit, since
// slot kTop + i goes to binding 23 + i.
constexpr std::uint32_t kRrtOutputs = kTurbidLeafRrtOutputBinding;  // 23 to 27: slots 7 to 11
constexpr std::uint32_t kRrtInstanceLw = kTurbidLeafRrtInstanceLwBinding,
                        kRrtInstanceEmissivity = kTurbidLeafRrtInstanceEmissivityBinding;
constexpr std::uint32_t kRrtPrimitiveTemperatures = kTurbidLeafRrtPrimitiveTemperatureBinding,
                        kRrtPrimitiveEmissivities = kTurbidLeafRrtPrimitiveEmissivityBinding;

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// An empty vector passes, which is what lets the optional directional sky go through the same
// check as the required arrays.
void require_finite(const std::vector<float>& values, const char* name) {
    for (float v : values)
        if (!std::isfinite(v)) throw std::invalid_argument(std::string("Vulkan turbid leaf RRT ") + name + " must be finite");
}

// The per-owner lists reach the unpack and the transfer as indices: offsets
// from 0, never decreasing, ending at the lists' length; media of the scene,
// instances of the scene or -1.
void check_owner_lists(const TurbidActiveMediaExpansion& e, std::uint32_t m, std::int64_t media,
                       std::int64_t instances) {
    const char* const inconsistent = "Vulkan turbid leaf RRT owner active-medium lists are inconsistent";
    const std::vector<std::int32_t>& off = e.owners.owner_active_offsets;
    // The length test comes first so that off[0] and off[m] exist when they are read. A negative
    // last offset turns into a huge value in the cast and fails the comparison with the list
    // length.
    if (off.size() != std::size_t{m} + 1 || off[0] != 0 || e.owners.owner_active_medium_ids.size() != e.owners.owner_active_instance_ids.size() ||
        static_cast<std::size_t>(off[m]) != e.owners.owner_active_medium_ids.size())
        refuse(inconsistent);
    // With the first offset 0 and the last equal to the list length, a sequence that does not
    // decrease keeps each offset inside the lists. For example 0, 2, 2, 5 gives three owners with
    // 2, 0 and 3 entries; an owner without entries is allowed.
    for (std::uint32_t o = 0; o < m; ++o)
        if (off[o + 1] < off[o]) refuse(inconsistent);
    // The two lists were found equally long above, so one index serves both. An instance of -1 is
    // accepted, while a medium has to be a real index of the scene.
    for (std::size_t i = 0; i < e.owners.owner_active_medium_ids.size(); ++i) {
        if (e.owners.owner_active_medium_ids[i] < 0 || e.owners.owner_active_medium_ids[i] >= media || e.owners.owner_active_instance_ids[i] < -1 ||
            e.owners.owner_active_instance_ids[i] >= instances)
            refuse(inconsistent);
    }
    // The expanded total is later narrowed to the signed 32-bit n_active, so anything above
    // 2147483647 has to stop here.
    if (e.owners.expanded_total > 0x7fffffffull) throw std::overflow_error("Turbid radiation active-medium index overflow");
}

// One storage descriptor per binding of the assembly, whole buffers.
struct StoragePool {
    // Owns the pool for the length of one unpack. Destroying a pool also frees the sets allocated
    // from it, so the descriptor set needs no release of its own, even when a later step throws.
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ~StoragePool() {
        if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool, nullptr);
    }
};

}  // namespace

// Builds whatever the bundle still lacks and returns it. The file, binding count and push size
// count only while their handle is null, so a bundle has to be asked for with the same values each
// time.
const ComputePipelineBundle& VulkanSceneManager::ensure_turbid_stage_pipeline(ComputePipelineBundle& b, const char* file,
                                                                             std::uint32_t bindings,
                                                                             std::uint32_t push_bytes,
                                                                             const char* family) {
    VkDevice device = context_->device;
    // Each handle is tested on its own: if creating the pipeline throws, the layouts made before
    // it stay in the bundle and the next call resumes from there. The order is fixed, since the
    // pipeline layout needs the set layout and the pipeline needs the pipeline layout.
    if (b.set_layout == VK_NULL_HANDLE) {
        const std::vector<VkDescriptorType> types(bindings, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        b.set_layout = create_descriptor_set_layout(device, types.data(), bindings, family);
    }
    if (b.pipeline_layout == VK_NULL_HANDLE)
        b.pipeline_layout = create_pipeline_layout(device, b.set_layout, push_bytes, family);
    if (b.pipeline == VK_NULL_HANDLE)
        b.pipeline = create_compute_pipeline(device, context_->pipeline_cache, shader_path(file), b.pipeline_layout,
                                             "main", family);
    return b;
}

const ComputePipelineBundle& VulkanSceneManager::turbid_radiation_assemble_pipeline() {
    return ensure_turbid_stage_pipeline(turbid_radiation_assemble_bundle_, "turbid_radiation_assemble.spv",
                                        kTurbidRadiationAssembleBindings, sizeof(TurbidRadiationPushConstants),
                                        "turbid radiation assemble");
}

const ComputePipelineBundle& VulkanSceneManager::turbid_physiology_assemble_pipeline() {
    return ensure_turbid_stage_pipeline(turbid_physiology_assemble_bundle_, "turbid_physiology_assemble.spv",
                                        kTurbidPhysiologyAssembleBindings, sizeof(TurbidPhysiologyPushConstants),
                                        "turbid physiology assemble");
}

const ComputePipelineBundle& VulkanSceneManager::turbid_energy_balance_assemble_pipeline() {
    return ensure_turbid_stage_pipeline(turbid_energy_balance_assemble_bundle_, "turbid_energy_balance_assemble.spv",
                                        kTurbidEnergyBalanceAssembleBindings,
                                        sizeof(TurbidEnergyBalancePushConstants), "turbid energy balance assemble");
}

const ComputePipelineBundle& VulkanSceneManager::turbid_state_check_pipeline() {
    // Four storage buffers and two 32-bit push words, 8 bytes; both numbers have to agree with the
    // shader's own declarations.
    return ensure_turbid_stage_pipeline(turbid_state_check_bundle_, "turbid_state_check.spv", 4,
                                        2 * sizeof(std::uint32_t), "turbid state check");
}

const ComputePipelineBundle& VulkanSceneManager::joint_thermo_physiology_pipeline() {
    return ensure_turbid_stage_pipeline(joint_thermo_physiology_bundle_, "joint_thermo_physiology.spv",
                                        kJointShaderBindings, kJointPushBytes, "joint thermo physiology");
}

// Made empty at the first request and then kept, so later calls return the same set with the
// buffers it has already grown.
TurbidPhysiologyBufferSet& VulkanSceneManager::turbid_physiology_buffers() {
    if (!turbid_physiology_buffers_) turbid_physiology_buffers_ = std::make_unique<TurbidPhysiologyBufferSet>();
    return *turbid_physiology_buffers_;
}

TurbidEnergyBalanceBufferSet& VulkanSceneManager::turbid_energy_balance_buffers() {
    if (!turbid_energy_balance_buffers_)
        turbid_energy_balance_buffers_ = std::make_unique<TurbidEnergyBalanceBufferSet>();
    return *turbid_energy_balance_buffers_;
}

TurbidRadiationBufferSet& VulkanSceneManager::turbid_radiation_buffers() {
    if (!turbid_radiation_buffers_) turbid_radiation_buffers_ = std::make_unique<TurbidRadiationBufferSet>();
    return *turbid_radiation_buffers_;
}

namespace {

// Every slot the run uses, by size, each checked against one binding before
// any grows: the per-sample tables it unpacks, its outputs, the owner lists
// and the assembly's owner optics and wavelengths.
std::array<std::uint64_t, TurbidRadiationBufferSet::kSlots> resident_leaf_rrt_slot_sizes(
    const TurbidActiveMediaExpansion& e, const TurbidLeafRrtResidentRequest& q, std::uint64_t range) {
    // Widened to 64 bits before multiplying, so that a product such as 4 * B * n is compared with
    // the binding limit at its full value instead of wrapping.
    const std::uint64_t B = static_cast<std::uint64_t>(q.n_bands), n = q.n, m = q.m;
    // At least one entry, because a descriptor cannot cover a zero-sized buffer. When no owner
    // lists an active medium, these tables still get 4 bytes each.
    const std::uint64_t E = std::max<std::uint64_t>(1, e.owners.expanded_total);
    const std::uint64_t entries = std::max<std::uint64_t>(1, e.owners.owner_active_medium_ids.size());
    std::array<std::uint64_t, TurbidRadiationBufferSet::kSlots> sizes{};
    // Positions and normals take four floats per sample, 16 bytes, so 1000 samples need 16000
    // bytes for each table.
    sizes[kPositions] = sizes[kNormals] = 16 * n;
    sizes[kMedia] = sizes[kInstances] = 4 * n;
    sizes[kActiveOffsets] = 4 * (n + 1);
    sizes[kActiveMedia] = sizes[kActiveInstances] = 4 * E;
    // One float per sample and band: 3 bands and 1000 samples make 12000 bytes for each of the
    // four face outputs. The sunlit probability has no band dimension and needs only 4000.
    for (std::size_t s = kTop; s <= kDirectBottom; ++s) sizes[s] = 4 * B * n;
    sizes[kSunlit] = 4 * n;
    sizes[kOwnerMedia] = sizes[kOwnerInstances] = 4 * m;
    sizes[kOwnerActiveOffsets] = 4 * (m + 1);
    sizes[kOwnerActiveMedia] = sizes[kOwnerActiveInstances] = 4 * entries;
    // These three slots and the wavelengths are given room here, but this run uploads nothing into
    // them.
    sizes[kOwnerReflectance] = sizes[kOwnerBackReflectance] = sizes[kOwnerTransmittance] = 4 * m * B;
    sizes[kWavelengths] = 4 * B;
    // Slots left at size 0 are skipped. A size over the limit is reported with its slot number
    // before a buffer has been touched.
    for (std::size_t s = 0; s < sizes.size(); ++s)
        if (sizes[s] > 0) check_storage_binding(sizes[s], range, "Turbid radiation scratch slot " + std::to_string(s));
    return sizes;
}

// The trace's request over the unpacked tables: the caller's bands, budgets,
// sun, sky, optics and seed.
TurbidLeafRrtRequest resident_leaf_rrt_trace(const TurbidActiveMediaExpansion& e, const TurbidLeafRrtResidentRequest& q,
                                             bool resident_instances) {
    // The host sample arrays stay at their defaults, because the trace gets its samples from the
    // buffers in resident_leaf_rrt_bindings; only the counts are carried over.
    TurbidLeafRrtRequest r;
    r.n_samples = static_cast<std::int32_t>(q.n);  // 16 n bytes fit one binding
    // Fits because check_owner_lists has already refused totals above the signed 32-bit range. The
    // total may be 0 even though the tables then hold one entry.
    r.n_active = static_cast<std::int32_t>(e.owners.expanded_total);
    r.n_bands = q.n_bands;
    r.rays_per_sample = q.rays_per_sample;
    r.max_depth = q.max_depth;
    r.sun_irradiance = q.sun;
    r.sky_diffuse_radiance = q.sky;
    r.sky_directional_table = q.sky_directional_table;
    r.medium_reflectance = e.medium_reflectance;
    r.medium_back_reflectance = e.medium_back_reflectance;
    r.medium_transmittance = e.medium_transmittance;
    r.medium_optics_given = e.medium_optics_given;
    r.thermal_mode = q.thermal;
    // The pointers can be followed because check_resident_leaf_rrt_sources refuses a thermal
    // request that has neither resident buffers nor complete host arrays. With resident buffers
    // the host vectors stay empty and the bindings supply the values.
    if (q.thermal && !resident_instances) {
        r.instance_lw_radiance = *q.instance_lw_radiance;
        r.instance_emissivity = *q.instance_emissivity;
    }
    // Copied at the length the caller gave; the checks require only that it is finite and not
    // zero.
    std::copy(q.sun_direction, q.sun_direction + 3, r.sun_direction);
    r.seed = q.seed;
    return r;
}

// The expansion's per-owner lists into their slots.
void upload_resident_owner_lists(TurbidRadiationBufferSet& set, const TurbidActiveMediaExpansion& e, std::uint64_t m) {
    const TurbidOwnerActiveMedia& o = e.owners;
    set.slots[kOwnerMedia]->upload(o.owner_medium_ids.data(), 4 * m, 0);
    set.slots[kOwnerInstances]->upload(o.owner_instance_ids.data(), 4 * m, 0);
    set.slots[kOwnerActiveOffsets]->upload(o.owner_active_offsets.data(), 4 * (m + 1), 0);
    // With no active media there is nothing to copy. The two slots keep their minimum size so that
    // they can still be bound.
    if (!o.owner_active_medium_ids.empty()) {
        set.slots[kOwnerActiveMedia]->upload(o.owner_active_medium_ids.data(), 4 * o.owner_active_medium_ids.size(), 0);
        set.slots[kOwnerActiveInstances]->upload(o.owner_active_instance_ids.data(),
                                                 4 * o.owner_active_instance_ids.size(), 0);
    }
}

// The transfer's bindings over the unpacked tables and the outputs, with
// the caller's resident longwave and primitive sources where given.
TurbidLeafRrtBound resident_leaf_rrt_bindings(const TurbidRadiationBufferSet& set, const TurbidLeafRrtResidentRequest& q,
                                              bool resident_instances) {
    // Starts with null handles, which tell the trace to use its own table, so only the bindings
    // replaced below are set. The handles are read here, so the slots must have reached their
    // final size first.
    TurbidLeafRrtBound bound;
    for (std::uint32_t i = 0; i < 7; ++i) bound.buffers[kRrtSamples + i] = set.slots[kPositions + i]->handle();
    for (std::uint32_t i = 0; i < 5; ++i) bound.buffers[kRrtOutputs + i] = set.slots[kTop + i]->handle();
    if (resident_instances) {
        bound.buffers[kRrtInstanceLw] = q.resident_instance_lw_radiance->handle();
        bound.buffers[kRrtInstanceEmissivity] = q.resident_instance_emissivity->handle();
    }
    // Each primitive source is bound independently of the other and of thermal mode, unlike the
    // instance pair, which comes together or not at all.
    if (q.resident_primitive_temperatures != nullptr)
        bound.buffers[kRrtPrimitiveTemperatures] = q.resident_primitive_temperatures->handle();
    if (q.resident_primitive_emissivities != nullptr)
        bound.buffers[kRrtPrimitiveEmissivities] = q.resident_primitive_emissivities->handle();
    return bound;
}

}  // namespace

// Every argument, in the order a caller learns of its mistakes, before
// anything is packed or grown. Returns whether the longwave sources are the
// caller's device buffers.
bool VulkanSceneManager::check_resident_leaf_rrt(const TurbidActiveMediaExpansion& e,
                                                 const TurbidLeafRrtResidentRequest& q) const {
    const scene::SceneContent& c = content_;
    require_runnable();
    if (!built_ || !tlas_) throw std::runtime_error("Vulkan: build the scene before turbid leaf reverse transport");
    // Also protects the arithmetic below: B is a divisor in the optics check, and a negative count
    // would become enormous when widened to 64 bits.
    if (q.n_bands < 1 || q.n_bands > kTurbidLeafRrtMaxBands) refuse("Vulkan turbid leaf RRT supports 1 to 128 bands");
    if (q.rays_per_sample < 1) refuse("Vulkan turbid leaf RRT rays_per_sample must be positive");
    if (q.max_depth < 1) refuse("Vulkan turbid leaf RRT max_depth must be positive");
    if (q.n == 0 || q.m == 0) refuse("Vulkan turbid leaf RRT requires samples and owners");
    const std::uint64_t B = static_cast<std::uint64_t>(q.n_bands), m = q.m;
    if (q.sun.size() != B || q.sky.size() != B) refuse("Vulkan turbid leaf RRT sun/sky arrays must match n_bands");
    // The number of media is not passed in but derived from the array length: 12 values at 4 bands
    // mean 3 media, while 13 values are refused. All three optics arrays must have the same
    // length.
    if (e.medium_reflectance.size() % B != 0 || e.medium_back_reflectance.size() != e.medium_reflectance.size() ||
        e.medium_transmittance.size() != e.medium_reflectance.size())
        refuse("Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]");
    const std::uint64_t n_media = e.medium_reflectance.size() / B;
    // 512 is 16 x 32 directions per band, so 3 bands need 1536 values. An empty table is accepted
    // and means no directional sky.
    if (!q.sky_directional_table.empty() && q.sky_directional_table.size() != B * 512)
        refuse("Vulkan turbid leaf RRT directional sky must have n_bands * 16 * 32");
    const float* d = q.sun_direction;
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Written as a negated comparison so that NaN is refused along with zero. The second test
    // catches infinite components and vectors so long that their squares overflow.
    if (!(length > 0.0f) || !std::isfinite(length)) refuse("Vulkan turbid leaf RRT sun direction must be non-zero");
    // Band b reads the scene's spectral rows of band b.
    if (!bands_within_scene(q.n_bands, c.num_bands))
        refuse("Vulkan resident turbid leaf RRT requires one wavelength per band");
    // Runs ahead of check_owner_lists because it makes sure the owner id arrays reach m entries
    // and that each owner matches the current scene; the offsets and active lists are looked at
    // afterwards.
    check_resident_leaf_rrt_owners(e, m);
    const bool resident_instances = check_resident_leaf_rrt_sources(q);
    // The per-owner lists and optics, as the host run checks its own.
    check_owner_lists(e, q.m, static_cast<std::int64_t>(c.media.media.size()),
                      static_cast<std::int64_t>(num_instances()));
    // Compared with the media count of the optics tables, not of the scene. Empty means each
    // medium in the tables takes its optics from them.
    if (!e.medium_optics_given.empty() && e.medium_optics_given.size() != n_media)
        refuse("Vulkan turbid leaf RRT medium_optics_given must be empty or [n_media]");
    require_finite(q.sun, "sun_irradiance");
    require_finite(q.sky, "sky_diffuse_radiance");
    require_finite(q.sky_directional_table, "sky_directional_table");
    require_finite(e.medium_reflectance, "medium_reflectance");
    require_finite(e.medium_back_reflectance, "medium_back_reflectance");
    require_finite(e.medium_transmittance, "medium_transmittance");
    // Only host arrays can be scanned. Values in resident buffers are not read back, so their
    // content is the caller's responsibility.
    if (q.thermal && !resident_instances) {
        require_finite(*q.instance_lw_radiance, "instance_lw_radiance");
        require_finite(*q.instance_emissivity, "instance_emissivity");
    }
    return resident_instances;
}

// Each owner a resident instance whose mesh material maps to its medium.
void VulkanSceneManager::check_resident_leaf_rrt_owners(const TurbidActiveMediaExpansion& e, std::uint64_t m) const {
    // Walks from owner to instance, mesh, material and medium. If an owner names instance 5, whose
    // mesh 2 has material 7, then material_medium[7] must equal the owner's medium id. This
    // catches an expansion built before the scene's materials or instances changed.
    const std::uint64_t k = static_cast<std::uint64_t>(num_instances());
    if (e.owners.owner_medium_ids.size() < m || e.owners.owner_instance_ids.size() < m)
        throw std::out_of_range("Vulkan turbid leaf RRT expansion holds fewer owner ids than owners");
    const std::vector<std::int32_t>& material_medium = content_.media.material_medium_ids;
    for (std::uint64_t o = 0; o < m; ++o) {
        const std::int32_t instance = e.owners.owner_instance_ids[o];
        // The sign is tested before the cast, since -1 as an unsigned value would hide the reason
        // for the refusal; here an owner must have an instance, whereas active-list entries may
        // use -1.
        if (instance < 0 || static_cast<std::uint64_t>(instance) >= k)
            refuse("Vulkan Turbid radiation owner instance is not resident");
        const std::int32_t mesh = geometry_.instances[static_cast<std::size_t>(instance)].mesh;
        if (mesh < 0 || static_cast<std::size_t>(mesh) >= geometry_.meshes.size())
            throw std::out_of_range("Vulkan turbid leaf RRT instance names a mesh outside the mesh list");
        const std::int32_t material = geometry_.meshes[static_cast<std::size_t>(mesh)].material;
        if (material < 0 || static_cast<std::size_t>(material) >= material_medium.size() ||
            material_medium[static_cast<std::size_t>(material)] != e.owners.owner_medium_ids[o])
            refuse("Vulkan Turbid radiation owner material-to-medium mapping is stale or inconsistent");
    }
}

// The longwave inputs (the instances' radiance and emissivity, resident or
// from the host) and the resident primitive sources; true when the
// instances' come resident.
bool VulkanSceneManager::check_resident_leaf_rrt_sources(const TurbidLeafRrtResidentRequest& q) const {
    const std::uint64_t k = static_cast<std::uint64_t>(num_instances());
    // At least one float, so a scene without instances still demands a 4-byte buffer that can be
    // bound.
    const std::uint64_t instance_bytes = 4 * std::max<std::uint64_t>(1, k);
    // Both buffers and thermal mode are needed. If only one buffer is given, the run falls back to
    // the host arrays, and the next check requires those to be complete.
    const bool resident_instances =
        q.thermal && q.resident_instance_lw_radiance != nullptr && q.resident_instance_emissivity != nullptr;
    if (resident_instances && (q.resident_instance_lw_radiance->size() < instance_bytes ||
                               q.resident_instance_emissivity->size() < instance_bytes))
        refuse("Vulkan resident instance longwave buffers are too small");
    if (q.thermal && !resident_instances &&
        (q.instance_lw_radiance == nullptr || q.instance_emissivity == nullptr ||
         q.instance_lw_radiance->size() != k || q.instance_emissivity->size() != k))
        refuse("Vulkan thermal turbid leaf RRT requires per-instance longwave source and emissivity");
    // The transfer reads one value per primitive from a resident primitive table.
    const std::uint64_t primitive_bytes = 4 * static_cast<std::uint64_t>(std::max(n_primitives(), 1));
    // Checked outside thermal mode too, because resident_leaf_rrt_bindings binds these buffers
    // whenever they are given. Larger buffers are fine; only the leading values are needed.
    if ((q.resident_primitive_temperatures != nullptr && q.resident_primitive_temperatures->size() < primitive_bytes) ||
        (q.resident_primitive_emissivities != nullptr && q.resident_primitive_emissivities->size() < primitive_bytes))
        refuse("Vulkan resident primitive temperature and emissivity buffers must hold one value per primitive");
    return resident_instances;
}

// Clears the five outputs (the transfer adds into them), then unpacks the
// domain's samples into slots 0 to 6 with mode 0 of the radiation assembly.
void VulkanSceneManager::record_resident_leaf_rrt_unpack(TurbidRadiationBufferSet& set, const Buffer& samples,
                                                         const Buffer& owner_offsets,
                                                         const std::array<std::uint64_t, TurbidRadiationBufferSet::kSlots>& sizes,
                                                         const TurbidLeafRrtResidentRequest& q) {
    VulkanContext& ctx = *context_;
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        // Clears just the bytes of this run, as a slot may be larger after an earlier one. Without
        // the clear, the transfer would add its results to those of the previous run. The sizes
        // are multiples of 4, which vkCmdFillBuffer requires.
        for (std::size_t s = kTop; s <= kSunlit; ++s) vkCmdFillBuffer(cmd, set.slots[s]->handle(), 0, sizes[s], 0u);
        barrier_b4(cmd);
    });
    const ComputePipelineBundle& bundle = turbid_radiation_assemble_pipeline();
    // Declared before the pool is created so that a failure in the steps after creation still
    // releases it. It is destroyed on return, so the dispatch has to be finished with the
    // descriptor set by then.
    StoragePool pool{ctx.device};
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kTurbidRadiationAssembleBindings};
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = 1;
    info.poolSizeCount = 1;
    info.pPoolSizes = &size;
    check_vk_result(vkCreateDescriptorPool(ctx.device, &info, nullptr, &pool.pool),
                    "vkCreateDescriptorPool(turbid radiation unpack)");
    VkDescriptorSet descriptors = VK_NULL_HANDLE;
    check_vk_result(allocate_descriptor_set(ctx.device, pool.pool, bundle.set_layout, &descriptors),
                    "vkAllocateDescriptorSets(turbid radiation unpack)");
    std::array<VkBuffer, kTurbidRadiationAssembleBindings> bound{};
    // Filling first gives each binding a valid handle, including those the unpack leaves alone.
    // Binding 1 is not overwritten below and so keeps the owner offsets.
    bound.fill(owner_offsets.handle());  // 7 to 15 and 28: not read by the unpack
    bound[0] = samples.handle();
    // The remaining bindings follow the slot order: 2 to 6 take the outputs, 16 to 20 the owner
    // lists uploaded before, and 21 to 27 the per-sample tables being written.
    for (std::size_t i = 0; i < 5; ++i) bound[2 + i] = set.slots[kTop + i]->handle();
    for (std::size_t i = 0; i < 5; ++i) bound[16 + i] = set.slots[kOwnerMedia + i]->handle();
    for (std::size_t i = 0; i < 7; ++i) bound[21 + i] = set.slots[kPositions + i]->handle();
    write_storage_descriptors(ctx.device, descriptors, bound.data(), kTurbidRadiationAssembleBindings);
    // The last word is the mode; 0 selects the unpack.
    const TurbidRadiationPushConstants push{q.n, q.m, static_cast<std::uint32_t>(q.n_bands), 0u};
    // Rounds up to groups of 128 samples: 128 samples make 1 group, 129 make 2 and 1000 make 8.
    // The sum is done in 64 bits so that adding 127 cannot wrap.
    const GroupCount groups =
        split_dispatch((std::uint64_t{q.n} + 127) / 128, ctx.limits.max_compute_work_group_count, "turbid radiation unpack");
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        vkCmdPushConstants(cmd, bundle.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
        record_dispatch(cmd, bundle.pipeline, bundle.pipeline_layout, descriptors, groups);
        barrier_b5(cmd);
    });
}

// Check, plan, upload, record (unpack and trace); the outputs stay in `set`.
TurbidLeafRrtResidentOutputs VulkanSceneManager::run_turbid_leaf_rrt(TurbidLeafRrtResidentOutputs& outputs,
                                                                     TurbidRadiationBufferSet& set,
                                                                     const Buffer& samples, const Buffer& owner_offsets,
                                                                     const TurbidActiveMediaExpansion& e,
                                                                     const TurbidLeafRrtResidentRequest& q) {
    // Held until the function returns, so checking, growing the slots, unpacking and tracing all
    // fall under one run.
    const RunGuard run(run_in_progress_);
    const bool resident_instances = check_resident_leaf_rrt(e, q);
    // Computed before a slot grows, so a request too large for one binding leaves the buffers in
    // the set as they were.
    const auto sizes = resident_leaf_rrt_slot_sizes(e, q, context_->limits.max_storage_buffer_range);
    const TurbidLeafRrtRequest r = resident_leaf_rrt_trace(e, q, resident_instances);

    prepare_optical_tables();
    // Growing may replace a buffer and with it its handle, so this has to come before the uploads,
    // the unpack's descriptors and the trace's bindings. Slots that are already large enough serve
    // again.
    for (std::size_t s = 0; s < sizes.size(); ++s)
        if (sizes[s] > 0) ensure_buffer_capacity(set.slots[s], *context_, sizes[s]);
    upload_resident_owner_lists(set, e, q.m);
    // Needs the owner lists uploaded just before, and must come ahead of the trace, which reads
    // the tables it writes and adds into the outputs it clears.
    record_resident_leaf_rrt_unpack(set, samples, owner_offsets, sizes, q);
    trace_turbid_leaf_rrt(r, resident_leaf_rrt_bindings(set, q, resident_instances), "turbid leaf rrt resident", [] {});

    // These pointers do not own anything: they refer to buffers of the set and hold only while it
    // lives and until a later run grows or overwrites the slots. The caller's struct is filled and
    // a copy of it returned.
    outputs.top = set.slots[kTop].get();
    outputs.bottom = set.slots[kBottom].get();
    outputs.direct_top = set.slots[kDirectTop].get();
    outputs.direct_bottom = set.slots[kDirectBottom].get();
    outputs.sunlit_probability = set.slots[kSunlit].get();
    return outputs;
}

}  // namespace vorn::vulkan
