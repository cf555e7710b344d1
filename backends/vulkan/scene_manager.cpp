/*
 * Keeps a scene's meshes and instances, builds the Vulkan ray-tracing structures over them and
 * answers closest-hit queries. Geometry edits clear built_, and tracing is refused until it is set
 * again: build() makes everything anew, refit_ias() only the top level, and build_reuse_gas()
 * accepts the structures as they are. Material and texture edits mark the tables dirty, and
 * prepare_optical_tables() compiles them when they are next needed. Values per primitive or
 * instance go to state_ together with the scene's current count. Hits come back from the device in
 * batches and are completed on the host with positions, normals and materials.
 */
#include "backends/vulkan/scene_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

#include "backends/vulkan/context.h"
#include "backends/vulkan/device_records.h"
#include "backends/vulkan/joint_thermo_physiology.h"
#include "backends/vulkan/pipeline_compiler.h"
#include "backends/vulkan/triangle_order.h"
#include "backends/vulkan/turbid_residency.h"
#include "backends/vulkan/vk_result.h"
#include "backends/vulkan/workflows/frame.h"
#include "core/capabilities/scene/medium_hulls.h"
#include "core/physics/hit_completion.h"
#include "core/physics/transform.h"

namespace vorn::vulkan {

namespace {

// Coherent memory needs no explicit flush, so an upload into it is visible to work submitted
// afterwards.
constexpr VkMemoryPropertyFlags kHostCoherent =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
// Acceleration-structure builds take their inputs by device address, not by buffer handle, hence
// the address bit.
constexpr VkBufferUsageFlags kBuildInputUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                                VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                                                VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;

// Three rows of four, row-major, with the translation at indices 3, 7 and 11.
constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// Normalises v in place; false (v untouched) for a zero or non-finite length.
bool normalise(physics::Vec3& v) {
    const float len = std::sqrt(physics::dot(v, v));
    // Written as !(len > 0) and not as len <= 0, so that a NaN length is refused too.
    if (!(len > 0.0f) || !std::isfinite(len)) return false;
    v = {v.x / len, v.y / len, v.z / len};
    return true;
}

// Stores v facing against the ray direction d.
void store_facing(physics::Vec3 v, const float (&d)[3], float (&out)[3]) {
    // For a ray along (0, 0, -1), a normal (0, 0, -1) has dot product 1 and is stored as (0, 0,
    // 1). A normal at right angles to the ray keeps its sign.
    if (v.x * d[0] + v.y * d[1] + v.z * d[2] > 0.0f) v = -v;
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

// Memory barrier between whole-pipeline stages.
void barrier(VkCommandBuffer cmd, VkPipelineStageFlags src_stage, VkAccessFlags src, VkPipelineStageFlags dst_stage,
             VkAccessFlags dst) {
    // A global memory barrier: it covers all memory touched by the given stages and accesses, not
    // one named buffer.
    VkMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 1, &b, 0, nullptr, 0, nullptr);
}

}  // namespace

// The structure lies inside its storage buffer, so the handle must go before the buffer. The
// handle may still be null when creation failed after the storage was made.
AccelerationStructure::~AccelerationStructure() {
    if (handle != VK_NULL_HANDLE) context->vkDestroyAccelerationStructureKHR(context->device, handle, nullptr);
    storage.reset();
}

// Inverts the linear 3x3 part only, as cofactors over the determinant; the translation entries of
// the result are 0, not the inverse translation. A uniform scale of 2 has determinant 8 and
// cofactor 4, so the diagonal becomes 0.5.
std::array<float, 12> invert_instance_transform(const float (&t)[12]) {
    const float m00 = t[0], m01 = t[1], m02 = t[2];
    const float m10 = t[4], m11 = t[5], m12 = t[6];
    const float m20 = t[8], m21 = t[9], m22 = t[10];
    const float c00 = m11 * m22 - m12 * m21, c01 = -(m10 * m22 - m12 * m20), c02 = m10 * m21 - m11 * m20;
    const float det = m00 * c00 + m01 * c01 + m02 * c02;
    // An absolute limit on the determinant, so a very small uniform scale counts as singular as
    // well: 0.004 gives 6.4e-8 and is refused, 0.005 gives 1.25e-7 and passes.
    if (std::fabs(det) <= 1.1920929e-7f)
        throw std::invalid_argument("Vulkan: instance transform has a singular linear component");
    // The cofactors are already named by their place in the inverse, transposed, so the rows below
    // can be written out in order.
    const float c10 = -(m01 * m22 - m02 * m21), c11 = m00 * m22 - m02 * m20, c12 = -(m00 * m21 - m01 * m20);
    const float c20 = m01 * m12 - m02 * m11, c21 = -(m00 * m12 - m02 * m10), c22 = m00 * m11 - m01 * m10;
    return {c00 / det, c01 / det, c02 / det, 0.0f, c10 / det, c11 / det, c12 / det, 0.0f,
            c20 / det, c21 / det, c22 / det, 0.0f};
}

// How many rays fit one storage binding. At 32 bytes a ray, a range of 134217728 bytes gives
// 4194304. The minimum of 1 keeps the batch loop, which advances by this number, from standing
// still.
std::uint64_t max_trace_rays_per_dispatch(std::uint64_t max_storage_buffer_range) {
    return std::max<std::uint64_t>(1, max_storage_buffer_range / sizeof(DeviceRay));
}

// Doubles from at least 64 until n fits, then caps at the limit, though never below n. From 64, n
// = 1000 gives 1024 with a limit of 5000, and 1000 with a limit of 1000. Doubling keeps slowly
// growing requests from making new buffers each time.
std::uint64_t trace_capacity(std::uint64_t current, std::uint64_t n, std::uint64_t limit) {
    std::uint64_t c = std::max<std::uint64_t>(64, current);
    while (c < n) c *= 2;
    return std::min(c, std::max(limit, n));
}

// Makes no pipeline or acceleration structure; the trace pipeline follows in build(). The context
// is kept by pointer and must outlive the scene, whose destructor still uses its device.
VulkanSceneManager::VulkanSceneManager(VulkanContext& context, std::string trace_shader)
    : context_(&context),
      trace_shader_(std::move(trace_shader)),
      turbid_(std::make_unique<VulkanTurbidResidency>(context)),
      joint_(std::make_unique<VulkanJointResidency>()) {
    // A scene starts with one band, so band 0 is within range before any spectra are set.
    content_.num_bands = 1;
}

VulkanSceneManager::~VulkanSceneManager() {
    // The queue may be held by a compile an interrupted run left going.
    announce_compile_wait(context_->device);
    // Vulkan forbids destroying objects that submitted work still uses, so this must come before
    // the first destroy.
    context_->wait_idle();
    context_->persist_pipeline_cache();
    // Pipelines by family first, then the acceleration structures, then the
    // buffer sets before the trace buffers.
    trace_bundle_.destroy(context_->device);
    optical_pipelines_.destroy(context_->device);
    flux_pipelines_.destroy(context_->device);
    four_component_bundle_.destroy(context_->device);
    energy_balance_pipelines_.destroy(context_->device);
    turbid_leaf_rrt_bundle_.destroy(context_->device);
    process_pipelines_.destroy(context_->device);
    turbid_state_bundle_.destroy(context_->device);
    turbid_radiation_assemble_bundle_.destroy(context_->device);
    turbid_physiology_assemble_bundle_.destroy(context_->device);
    turbid_energy_balance_assemble_bundle_.destroy(context_->device);
    turbid_state_check_bundle_.destroy(context_->device);
    joint_thermo_physiology_bundle_.destroy(context_->device);
    release_microwave_pipeline();
    release_active_pipelines(context_->device, active_pipelines_);
    // The structures call into the context's device when they are destroyed, so they are released
    // here explicitly while it is certain to be idle.
    release_acceleration_structures();
    lidar_buffers_.reset();
    optical_buffers_.reset();
    four_component_buffers_.reset();
    energy_balance_buffers_.reset();
    turbid_leaf_rrt_buffers_.reset();
    turbid_radiation_buffers_.reset();
    turbid_physiology_buffers_.reset();
    turbid_energy_balance_buffers_.reset();
    joint_.reset();   // the last joint result's value rows
    turbid_.reset();  // the resident Turbid buffers with their registries
    microwave_buffers_.reset();
    trace_rays_.reset();
    trace_hits_.reset();
    trace_readback_.reset();
}

// --- geometry -------------------------------------------------------------------

std::int32_t VulkanSceneManager::add_mesh(scene::SceneMesh mesh) {
    // The index is returned as a 32-bit id, so the mesh count must stay within that range.
    if (geometry_.meshes.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("Vulkan scene cannot hold more meshes");
    // mesh_objects_ runs parallel to the meshes. Reserving first means that a failed allocation or
    // a refused mesh leaves both lists at their old, equal lengths.
    mesh_objects_.reserve(geometry_.meshes.size() + 1);
    const auto index = geometry_.add_mesh(std::move(mesh));
    mesh_objects_.emplace_back();  // reserved: cannot throw
    built_ = false;
    return static_cast<std::int32_t>(index);
}

std::int32_t VulkanSceneManager::add_instance(std::int32_t mesh_id, float x, float y, float z, float scale) {
    const auto index = geometry_.add_instance(mesh_id, x, y, z, scale);
    built_ = false;
    return static_cast<std::int32_t>(index);
}

std::int32_t VulkanSceneManager::add_instance_xform(std::int32_t mesh_id, const float* transform) {
    const auto index = geometry_.add_instance_xform(mesh_id, transform);
    built_ = false;
    return static_cast<std::int32_t>(index);
}

// Returns the id of the first new instance; the others follow it consecutively.
std::int32_t VulkanSceneManager::add_instances_xform(std::int32_t mesh_id, const float* transforms,
                                                     std::uint64_t count) {
    const auto first = geometry_.add_instances_xform(mesh_id, transforms, count);
    // An empty list changes nothing, so the existing build stays valid.
    if (count > 0) built_ = false;
    return static_cast<std::int32_t>(first);
}

void VulkanSceneManager::update_instance_transform(std::int32_t instance_id, const float* transform) {
    if (instance_id < 0 || static_cast<std::size_t>(instance_id) >= geometry_.instances.size())
        throw std::out_of_range("Vulkan instance id is outside the scene");
    // Checked before the copy, so a refused transform leaves the instance as it was. A changed
    // transform needs only a new top level, which refit_ias() makes.
    scene::check_instance_transforms(transform, 1);
    std::memcpy(geometry_.instances[static_cast<std::size_t>(instance_id)].transform, transform, 12 * sizeof(float));
    built_ = false;
}

// --- acceleration structures --------------------------------------------------------

void check_tlas_instance_count(std::uint64_t count) {
    // Indices run from 0, so the count may be one more than the largest index: 16777216 instances
    // use indices 0 to 16777215. The limit is widened first so that adding 1 is done in 64 bits.
    if (count > std::uint64_t{kMaxInstanceCustomIndex} + 1)
        throw std::overflow_error("Vulkan scene has " + std::to_string(count) +
                                  " instances; at most 16777216 fit the 24-bit instance index");
}

// Builds all structures from the current geometry. The checks at the top come before anything is
// released, so a scene refused by them keeps its earlier structures and its built_ flag.
void VulkanSceneManager::build() {
    if (geometry_.meshes.empty()) throw std::runtime_error("Vulkan: cannot build an empty scene");
    scene::check_medium_hulls(content_);
    scene::check_mesh_materials_once_given(content_);
    check_tlas_instance_count(geometry_.instances.empty() ? geometry_.meshes.size() : geometry_.instances.size());
    // No workflow may run on structures that are about to be released, even
    // when the build fails part-way.
    built_ = false;
    release_acceleration_structures();
    // A scene without instances gets one identity instance for each mesh, which is why the check
    // above counts meshes in that case. They are stored in geometry_ and from then on count as
    // ordinary instances with ids equal to their mesh index.
    if (geometry_.instances.empty()) {
        geometry_.instances.reserve(geometry_.meshes.size());
        for (std::size_t i = 0; i < geometry_.meshes.size(); ++i)
            geometry_.add_instance_xform(static_cast<std::int32_t>(i), kIdentity);
    }
    mesh_objects_.resize(geometry_.meshes.size());
    // Every bottom-level structure must exist before build_tlas(), which writes their device
    // addresses into the instance records.
    for (std::size_t i = 0; i < geometry_.meshes.size(); ++i) build_mesh_blas(i);
    build_tlas();
    update_scene_bounds();
    // The pipeline does not depend on the geometry, so a rebuild keeps the one it has.
    if (trace_bundle_.pipeline == VK_NULL_HANDLE) create_trace_pipeline();
    // Raised only after every step has succeeded, so a reader that compares revisions never takes
    // a half-finished build for a new one.
    ++geometry_build_revision_;
    built_ = true;
}

// Makes a new top level over the existing bottom-level structures; it is a full build of that
// level, not an in-place update. Each instance's mesh must already have its structure, so a mesh
// added and placed since the last build is refused and needs build().
void VulkanSceneManager::refit_ias() {
    bool ready = !geometry_.meshes.empty() && !geometry_.instances.empty();
    for (const scene::SceneInstance& instance : geometry_.instances) {
        if (!ready) break;
        const auto mesh = static_cast<std::size_t>(instance.mesh);
        ready = mesh < mesh_objects_.size() && mesh_objects_[mesh].blas != nullptr;
    }
    if (!ready) throw std::runtime_error("Vulkan: build the scene before updating instance transforms");
    check_tlas_instance_count(geometry_.instances.size());
    // From here until the end the scene has no usable top level. If the rebuild throws, built_
    // stays false and tracing is refused.
    built_ = false;
    tlas_.reset();
    instance_buffer_.reset();
    build_tlas();
    update_scene_bounds();
    ++geometry_build_revision_;
    built_ = true;
}

// Does no device work: it only sets built_ again over structures that are still held, for example
// after clear_for_reuse(). The build revision stays the same because no structure changed. The
// hulls are checked again as the content may be new.
void VulkanSceneManager::build_reuse_gas() {
    if (!tlas_) throw std::runtime_error("Vulkan: no acceleration structures to reuse; call build first");
    if (periodic_copies_stale_)
        throw std::runtime_error("Vulkan: the periodic tile changed after the last build; call build first");
    scene::check_medium_hulls(content_);
    built_ = true;
}

// The top level goes first because it refers to the bottom-level structures. The entries of
// mesh_objects_ stay, with null pointers, which is how refit_ias() sees that a build is needed.
void VulkanSceneManager::release_acceleration_structures() noexcept {
    tlas_.reset();
    instance_buffer_.reset();
    for (MeshDeviceObjects& objects : mesh_objects_) {
        objects.blas.reset();
        objects.index_buffer.reset();
        objects.vertex_buffer.reset();
    }
}

// Shared by both levels: ask for the sizes, make the storage, create the structure in it, build
// with scratch memory, then read the address. The caller fills type, flags, mode and geometry of
// `info`; the destination and scratch address are set here.
void VulkanSceneManager::build_structure(AccelerationStructure& target,
                                         VkAccelerationStructureBuildGeometryInfoKHR& info,
                                         VkAccelerationStructureTypeKHR type, std::uint32_t primitive_count,
                                         const char* label) {
    VulkanContext& ctx = *context_;
    VkAccelerationStructureBuildSizesInfoKHR sizes{};
    sizes.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR;
    ctx.vkGetAccelerationStructureBuildSizesKHR(ctx.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &info,
                                                &primitive_count, &sizes);
    target.storage = std::make_unique<Buffer>(
        ctx, sizes.accelerationStructureSize,
        VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkAccelerationStructureCreateInfoKHR create{};
    create.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR;
    create.buffer = target.storage->handle();
    create.size = sizes.accelerationStructureSize;
    create.type = type;
    check_vk_result(ctx.vkCreateAccelerationStructureKHR(ctx.device, &create, nullptr, &target.handle), label);
    // The scratch address must meet the device's alignment: over-allocate and round up.
    const VkDeviceSize align = ctx.limits.min_scratch_offset_alignment;
    // Released when this method returns, so it relies on submit_immediate having waited for the
    // build to finish.
    Buffer scratch(ctx, sizes.buildScratchSize + align,
                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    info.dstAccelerationStructure = target.handle;
    // Rounds up to a multiple of the alignment: address 1000 with alignment 256 gives 1255 / 256 *
    // 256 = 1024. The shift is at most align - 1 bytes, which the extra `align` in the size
    // covers.
    info.scratchData.deviceAddress = (scratch.device_address() + align - 1) / align * align;
    VkAccelerationStructureBuildRangeInfoKHR range{};
    range.primitiveCount = primitive_count;
    const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
    const bool top_level = type == VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        // The top level reads the bottom-level structures built by earlier submissions.
        if (top_level)
            barrier(cmd, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                    VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR,
                    VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                    VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
        ctx.vkCmdBuildAccelerationStructuresKHR(cmd, 1, &info, &ranges);
    });
    // Instance records refer to a bottom-level structure by this address, not by its handle.
    VkAccelerationStructureDeviceAddressInfoKHR address{};
    address.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR;
    address.accelerationStructure = target.handle;
    target.address = ctx.vkGetAccelerationStructureDeviceAddressKHR(ctx.device, &address);
}

// Uploads one mesh and builds its bottom-level structure. The triangles go up in a spatial order,
// so the device's primitive numbers are not the mesh's own; every reader of a hit has to map them
// back through triangle_of.
void VulkanSceneManager::build_mesh_blas(std::size_t mesh_index) {
    VulkanContext& ctx = *context_;
    const scene::SceneMesh& mesh = geometry_.meshes[mesh_index];
    MeshDeviceObjects& objects = mesh_objects_[mesh_index];
    const VkDeviceSize vertex_bytes = mesh.vertices.size() * sizeof(physics::Vec3);
    const VkDeviceSize index_bytes = mesh.triangles.size() * sizeof(scene::TriangleIndices);
    objects.vertex_buffer = std::make_unique<Buffer>(ctx, vertex_bytes, kBuildInputUsage, kHostCoherent);
    objects.index_buffer = std::make_unique<Buffer>(ctx, index_bytes, kBuildInputUsage, kHostCoherent);
    std::vector<std::uint32_t> order = spatial_triangle_order(mesh);
    std::vector<scene::TriangleIndices> ordered(order.size());
    // With order {2, 0, 1}, device primitive 0 is the mesh's triangle 2. The vertices keep their
    // order, so the index values inside each triangle stay right.
    for (std::size_t k = 0; k < order.size(); ++k) ordered[k] = mesh.triangles[order[k]];
    objects.vertex_buffer->upload(mesh.vertices.data(), vertex_bytes, 0);
    objects.index_buffer->upload(ordered.data(), index_bytes, 0);
    // Kept for as long as the structure, since the two describe the same order; one without the
    // other would give wrong triangle ids.
    objects.triangle_of = std::move(order);

    VkAccelerationStructureGeometryKHR geometry{};
    geometry.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
    geometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    // Opaque triangles are accepted during traversal without the shader having to confirm each
    // candidate hit.
    geometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    auto& triangles = geometry.geometry.triangles;
    triangles.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    triangles.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    triangles.vertexData.deviceAddress = objects.vertex_buffer->device_address();
    triangles.vertexStride = sizeof(physics::Vec3);
    // Vulkan wants the highest vertex index here, not the count: 4 vertices give 3.
    triangles.maxVertex = static_cast<std::uint32_t>(mesh.vertices.size() - 1);
    triangles.indexType = VK_INDEX_TYPE_UINT32;
    triangles.indexData.deviceAddress = objects.index_buffer->device_address();

    VkAccelerationStructureBuildGeometryInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
    info.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
    // No update flag is set, so a changed mesh means a full build of its structure.
    info.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    info.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    info.geometryCount = 1;
    info.pGeometries = &geometry;
    objects.blas = std::make_unique<AccelerationStructure>(ctx);
    build_structure(*objects.blas, info, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR,
                    static_cast<std::uint32_t>(mesh.triangles.size()), "vkCreateAccelerationStructureKHR(BLAS)");
}

// Changes the periodic tile. The copies in the top level depend on it, so a change that alters
// them makes the current build invalid; one that leaves them equal keeps it. Without a top level
// there is nothing to go stale.
void VulkanSceneManager::set_repetitive(std::int32_t count, float x_size, float y_size) {
    const bool stale = tlas_ && scene::periodic_copies_differ(periodic_copies_, content_.repetition, geometry_.meshes,
                                                              geometry_.instances, {count, x_size, y_size});
    // Must follow the comparison above, which needs the old repetition still in content_.
    content_.set_repetition(count, x_size, y_size);
    if (stale) {
        periodic_copies_stale_ = true;
        built_ = false;
    }
}

// One record per instance, its custom index the instance's own, then the
// wrapped copies of a periodic scene's wall-crossing instances, whose custom
// index is their original's: every shader reads a hit's instance (and its
// tables) by custom index, so a hit on a copy is its original's.
void VulkanSceneManager::build_tlas() {
    VulkanContext& ctx = *context_;
    const auto& instances = geometry_.instances;
    std::vector<scene::PeriodicCopy> copies = scene::periodic_copies(geometry_.meshes, instances, content_.repetition);
    // With 3 instances and one copy of instance 1 there are 4 records, and record 3 carries custom
    // index 1.
    std::vector<VkAccelerationStructureInstanceKHR> records(instances.size() + copies.size());
    scene::place_top_level_instances(instances, copies, content_.repetition, [&](std::size_t i, const float* transform,
                                                                                 std::size_t original) {
        VkAccelerationStructureInstanceKHR& r = records[i];
        std::memcpy(r.transform.matrix, transform, sizeof r.transform.matrix);
        r.instanceCustomIndex = static_cast<std::uint32_t>(original);
        // All mask bits are set, so a ray with any non-zero mask can hit the instance.
        r.mask = 0xFF;
        r.instanceShaderBindingTableRecordOffset = 0;
        // Keeps both sides of every triangle visible to rays, whatever culling they ask for, so
        // that back faces can be reported.
        r.flags = VK_GEOMETRY_INSTANCE_TRIANGLE_FACING_CULL_DISABLE_BIT_KHR;
        // A copy has no structure of its own: it points to that of its original's mesh and differs
        // only in its transform.
        r.accelerationStructureReference =
            mesh_objects_[static_cast<std::size_t>(instances[original].mesh)].blas->address;
    });
    const VkDeviceSize bytes = records.size() * sizeof(VkAccelerationStructureInstanceKHR);
    instance_buffer_ = std::make_unique<Buffer>(ctx, bytes, kBuildInputUsage, kHostCoherent);
    instance_buffer_->upload(records.data(), bytes, 0);

    VkAccelerationStructureGeometryKHR geometry{};
    geometry.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
    geometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    geometry.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
    geometry.geometry.instances.arrayOfPointers = VK_FALSE;
    geometry.geometry.instances.data.deviceAddress = instance_buffer_->device_address();

    VkAccelerationStructureBuildGeometryInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
    info.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
    info.flags = VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR |
                 VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    info.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    info.geometryCount = 1;
    info.pGeometries = &geometry;
    tlas_ = std::make_unique<AccelerationStructure>(ctx);
    build_structure(*tlas_, info, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR,
                    static_cast<std::uint32_t>(records.size()), "vkCreateAccelerationStructureKHR(TLAS)");
    // Stored only once the build has succeeded, so that set_repetitive() compares against the
    // copies that really are in the structure.
    periodic_copies_ = std::move(copies);
    periodic_copies_stale_ = false;
}

// World-space box over all instances, lower corner in entries 0 to 2 and upper in 3 to 5. Every
// vertex is transformed, since a rotated box would not be tight. Periodic copies are not included.
// An empty scene gets zeros and not the inverted start values.
void VulkanSceneManager::update_scene_bounds() {
    if (geometry_.instances.empty()) {
        std::fill(scene_bounds_, scene_bounds_ + 6, 0.0f);
        return;
    }
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (const scene::SceneInstance& instance : geometry_.instances) {
        for (const physics::Vec3& v : geometry_.meshes[static_cast<std::size_t>(instance.mesh)].vertices) {
            const physics::Vec3 p = physics::transform_point(instance.transform, v);
            const float w[3] = {p.x, p.y, p.z};
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], w[k]);
                hi[k] = std::max(hi[k], w[k]);
            }
        }
    }
    for (int k = 0; k < 3; ++k) {
        scene_bounds_[k] = lo[k];
        scene_bounds_[3 + k] = hi[k];
    }
}

void VulkanSceneManager::create_trace_pipeline() { create_trace_bundle(*context_, trace_shader_, trace_bundle_); }

// Makes only the layouts that are missing, so a second try after a failed pipeline creation goes
// on from what is there. The three bindings are the top-level structure, the rays and the hits.
void create_trace_bundle(VulkanContext& context, const std::string& shader, ComputePipelineBundle& b) {
    VkDevice device = context.device;
    if (b.set_layout == VK_NULL_HANDLE) b.set_layout = create_scene_set_layout(device, 3);
    if (b.pipeline_layout == VK_NULL_HANDLE) b.pipeline_layout = create_pipeline_layout(device, b.set_layout, sizeof(TracePush));
    b.pipeline = create_compute_pipeline(device, context.pipeline_cache, shader, b.pipeline_layout);
    ensure_persistent_descriptor_set(device, b);
}

// --- queries --------------------------------------------------------------------------

std::int32_t VulkanSceneManager::n_primitives() const {
    // Triangles are counted once per instance: a mesh of 100 triangles placed three times counts
    // as 300. This is the length that the per-primitive setters below pass on.
    const std::uint64_t n = geometry_.instanced_triangles();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::overflow_error("Vulkan primitive count exceeds int range");
    return static_cast<std::int32_t>(n);
}

std::vector<std::int32_t> VulkanSceneManager::instance_triangle_counts() const {
    std::vector<std::int32_t> counts;
    counts.reserve(geometry_.instances.size());
    for (const auto& instance : geometry_.instances)
        counts.push_back(static_cast<std::int32_t>(
            geometry_.meshes[static_cast<std::size_t>(instance.mesh)].triangles.size()));
    return counts;
}

// A running sum with one entry more than there are instances: counts 100 and 50 give 0, 100, 150.
// The last entry is the total, and the first offset is present even for an empty scene.
std::vector<std::int32_t> VulkanSceneManager::get_instance_primitive_offsets() const {
    n_primitives();  // refuses sums that do not fit
    std::vector<std::int32_t> offsets(1, 0);
    for (std::int32_t count : instance_triangle_counts()) offsets.push_back(offsets.back() + count);
    return offsets;
}

std::int32_t VulkanSceneManager::total_triangles() const {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(geometry_.total_mesh_triangles()));
}

std::int32_t VulkanSceneManager::add_material(std::int32_t type, std::int32_t spectral_offset,
                                             std::int32_t energy_policy, std::uint32_t surface_id,
                                             const std::array<float, 8>& scalar_params) {
    // The id is returned as a 32-bit integer, so the list may not grow beyond that range.
    if (content_.materials.materials.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("Vulkan scene cannot hold more materials");
    const auto index = content_.materials.add_material(type, spectral_offset, energy_policy, surface_id, scalar_params);
    // Set only after the add has succeeded, so a refused material causes no needless compile. The
    // texture methods below follow the same order.
    material_tables_dirty_ = true;
    return static_cast<std::int32_t>(index);
}

std::int32_t VulkanSceneManager::add_texture2d(std::int32_t width, std::int32_t height, std::int32_t channels,
                                              const std::vector<float>& values,
                                              const std::vector<float>& wavelengths,
                                              const scene::TextureSampling& sampling,
                                              const std::vector<std::uint8_t>& validity) {
    const auto index = content_.textures.add_texture2d(width, height, channels, values, wavelengths, sampling, validity);
    material_tables_dirty_ = true;
    return static_cast<std::int32_t>(index);
}

std::int32_t VulkanSceneManager::add_rgb_texture2d(std::int32_t width, std::int32_t height,
                                                  const std::vector<float>& values, bool decode_srgb,
                                                  const std::vector<float>& model_scale,
                                                  const std::vector<float>& model_data,
                                                  const scene::TextureSampling& sampling,
                                                  const std::vector<std::uint8_t>& validity) {
    const auto index = content_.textures.add_rgb_texture2d(width, height, values, decode_srgb, model_scale, model_data,
                                                           sampling, validity);
    material_tables_dirty_ = true;
    return static_cast<std::int32_t>(index);
}

void VulkanSceneManager::bind_material_texture(std::int32_t material_id, std::int32_t quantity,
                                               std::int32_t resource_id, std::int32_t fallback_kind,
                                               float fallback_value) {
    content_.textures.bind_material_texture(material_id, quantity, resource_id, fallback_kind, fallback_value);
    material_tables_dirty_ = true;
}

void VulkanSceneManager::update_spectral_params(std::int32_t offset, const float* values, std::uint64_t count) {
    std::vector<float>& table = content_.spectral_params;
    // The count is tested first so that the subtraction cannot wrap below zero. In a table of 100,
    // offset 90 with 10 values passes, while 11 values give 90 > 89 and are refused.
    if (offset < 0 || count > table.size() || static_cast<std::uint64_t>(offset) > table.size() - count)
        throw std::out_of_range("Vulkan spectral update is outside the buffer");
    content_.update_spectral_params(static_cast<std::size_t>(offset), values, static_cast<std::size_t>(count));
}

// Compiles the material tables when they are out of date and returns the state revision they
// belong to. They count as current only if no edit marked them dirty and the state has not moved
// on since the last compile.
std::uint64_t VulkanSceneManager::prepare_optical_tables() {
    if (!material_tables_dirty_ && prepared_revision_ == state_.revision()) return state_.revision();
    content_.compile_materials();  // all or nothing; a failure leaves the tables dirty
    state_.bind_prepared_tables(content_.closures.property_fields);
    // Taken after the bind, so that a revision raised by the bind itself does not make the next
    // call compile again.
    prepared_revision_ = state_.revision();
    material_tables_dirty_ = false;
    return state_.revision();
}

void VulkanSceneManager::set_thermal_mode(bool enabled, std::vector<float> wavelengths) {
    content_.set_thermal_mode(enabled, std::move(wavelengths));
    material_tables_dirty_ = true;
}

void VulkanSceneManager::set_sif_only_mode(bool enabled) {
    // thermal_mode is left alone, so switching this mode off returns to thermal radiance if that
    // was set and to reflective radiance if not.
    content_.sif_only_mode = enabled;
    content_.radiance_mode = enabled ? scene::kRadianceFluorescenceOnly
                                     : (content_.thermal_mode ? scene::kRadianceThermal : scene::kRadianceReflective);
}

void VulkanSceneManager::set_primitive_temperatures(std::vector<float> temperatures) {
    // The count is taken before the values are handed over, so a scene too large for an int throws
    // with the stored state unchanged. The other per-primitive setters do the same.
    const std::int32_t n = n_primitives();
    state_.set_primitive_temperatures(std::move(temperatures), static_cast<std::uint64_t>(n), content_);
}

void VulkanSceneManager::clear_primitive_temperatures() { state_.clear_primitive_temperatures(content_); }

void VulkanSceneManager::set_primitive_emissivities(std::vector<float> emissivities) {
    const std::int32_t n = n_primitives();
    state_.set_primitive_emissivities(std::move(emissivities), static_cast<std::uint64_t>(n));
}

void VulkanSceneManager::set_primitive_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands) {
    // Both faces get the same spectra. The copy has to be made before the original is moved away.
    std::vector<float> back = spectra;
    set_primitive_sif_spectra_sided(std::move(spectra), std::move(back), n_sif_bands);
}

void VulkanSceneManager::set_primitive_sif_spectra_sided(std::vector<float> front, std::vector<float> back,
                                                         std::int32_t n_sif_bands) {
    const std::int32_t n = n_primitives();
    state_.set_primitive_sif_spectra_sided(std::move(front), std::move(back), n_sif_bands,
                                           static_cast<std::uint64_t>(n), content_);
}

void VulkanSceneManager::set_primitive_fluorescence_state_sided(
    std::vector<float> normal_face, std::vector<float> reverse_face, std::int32_t n_sif_bands, std::vector<float> apar,
    std::int32_t n_apar_bands, std::vector<float> absorption_partition, std::vector<float> fluorescence_yield,
    std::int32_t matrix_set_id) {
    const std::int32_t n = n_primitives();
    state_.set_primitive_fluorescence_state_sided(std::move(normal_face), std::move(reverse_face), n_sif_bands,
                                                  std::move(apar), n_apar_bands, std::move(absorption_partition),
                                                  std::move(fluorescence_yield), matrix_set_id,
                                                  static_cast<std::uint64_t>(n), content_);
}

void VulkanSceneManager::clear_primitive_sif_spectra() { state_.clear_primitive_sif_spectra(content_); }

// One of the setters measured by instances and not by primitives; the count passed on is that of
// the instance list.
void VulkanSceneManager::set_instance_turbid_thermal_state(std::vector<float> temperature_sunlit,
                                                          std::vector<float> temperature_shaded,
                                                          std::vector<float> sunlit_fraction,
                                                          std::vector<float> emissivity) {
    state_.set_instance_turbid_thermal_state(std::move(temperature_sunlit), std::move(temperature_shaded),
                                             std::move(sunlit_fraction), std::move(emissivity),
                                             geometry_.instances.size());
}

void VulkanSceneManager::set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands) {
    state_.set_instance_sif_spectra(std::move(spectra), n_sif_bands, geometry_.instances.size());
}

void VulkanSceneManager::set_instance_sif_source_fields(InstanceSifSourceFields fields) {
    // Handed to state_ as a callback that takes the fields and the instance count. The expected
    // lengths come from the fields' own layout, so spectra and grid sizes must agree with each
    // other. The direct joint field has the same length as the joint one, and bounds and grid dims
    // hold three values per instance.
    const auto check_lengths = [](const InstanceSifSourceFields& f, std::uint64_t n) {
        const InstanceSifLayout l = instance_sif_layout(f, n);
        if (f.spatial_spectra.size() != l.spatial_spectra)
            throw std::invalid_argument("Vulkan instance SIF spatial spectra size mismatch");
        if (f.orientation_spectra.size() != l.orientation_spectra)
            throw std::invalid_argument("Vulkan instance SIF orientation spectra size mismatch");
        if (f.joint_spectra.size() != l.joint_spectra)
            throw std::invalid_argument("Vulkan instance SIF joint spectra size mismatch");
        if (f.direct_joint_spectra.size() != l.joint_spectra)
            throw std::invalid_argument("Vulkan instance SIF direct joint spectra size mismatch");
        if (f.bounds_min.size() != l.per_instance_triples || f.bounds_max.size() != l.per_instance_triples ||
            f.grid_dims.size() != l.per_instance_triples)
            throw std::invalid_argument("Vulkan instance SIF bounds / grid dims size mismatch");
    };
    state_.set_instance_sif_source_fields(std::move(fields), geometry_.instances.size(), check_lengths);
}

// Clears the content but leaves the geometry and the device structures in place, so
// build_reuse_gas() can follow without a rebuild. The dirty flag forces the next prepare to
// compile, whatever the revision says.
void VulkanSceneManager::clear_for_reuse() {
    content_.clear_for_reuse();
    prepared_revision_ = 0;
    material_tables_dirty_ = true;
    built_ = false;
}

std::vector<scene::WorldPrimitive> VulkanSceneManager::build_world_primitive_table() const {
    return scene::build_world_primitive_table(geometry_, "Vulkan primitive count exceeds int range");
}

// --- closest-hit queries ---------------------------------------------------------------

float VulkanSceneManager::lookup_lidar_material_reflectance(std::int32_t material, std::int32_t band,
                                                            bool back_face) const {
    const auto& materials = content_.materials.materials;
    // An unknown material reflects nothing and returns 0, while an invalid band is an error. The
    // material is tested first, so an unknown one with a bad band gives 0 too.
    if (material < 0 || static_cast<std::size_t>(material) >= materials.size()) return 0.0f;
    if (band < 0 || band >= content_.num_bands) throw std::out_of_range("Vulkan LiDAR band is invalid");
    // Quantity 1 stands for the front face and 2 for the back. A texture bound to the other face
    // alone does not block the lookup.
    const std::int32_t face_quantity = back_face ? 2 : 1;
    for (const scene::TextureBinding& binding : content_.textures.bindings) {
        if (binding.material == material && binding.quantity == face_quantity)
            throw std::runtime_error(
                "Vulkan trace_rays reflectance requires an interaction-aware spatial Field; no representative "
                "fallback was performed. Use the native LiDAR workflow.");
    }
    const scene::SceneMaterial& m = materials[static_cast<std::size_t>(material)];
    // Summed in 64 bits so that band plus offset cannot overflow. A diffuse transmitter keeps its
    // back face's values after the front's: with offset 10, 4 bands and band 2, the front is entry
    // 12 and the back 16. Other materials use the same entry for both faces.
    std::int64_t k = std::int64_t{band} + m.spectral_offset;
    if (scene::material_surface_kind(m) == physics::kSurfaceModelDiffuseTransmitter && back_face) k += content_.num_bands;
    if (k < 0 || static_cast<std::uint64_t>(k) >= content_.spectral_params.size())
        throw std::out_of_range("Vulkan LiDAR material spectrum is invalid");
    return content_.spectral_params[static_cast<std::size_t>(k)];
}

// Traces n rays in batches that each fit one storage binding. `fill(first, count, out)` writes the
// rays of a batch, so the callers need not hold all of them in device form. Hits come back in ray
// order, still with the device's triangle numbers.
std::vector<DeviceHit> VulkanSceneManager::trace_device_hits(std::uint64_t n, const RayFill& fill) {
    if (!built_) throw std::runtime_error("Vulkan: build the scene before tracing rays");
    if (n == 0) return {};
    VulkanContext& ctx = *context_;
    // Structures kept from a build whose pipeline creation failed can be
    // marked built again by a refit or reuse; the pipeline is made here then.
    if (trace_bundle_.pipeline == VK_NULL_HANDLE) create_trace_pipeline();
    const std::uint64_t per_dispatch = max_trace_rays_per_dispatch(ctx.limits.max_storage_buffer_range);
    const std::uint64_t chunk = std::min(n, per_dispatch);

    // The buffers only grow and are kept between calls. All three are made as locals and moved in
    // together, so a failed allocation leaves the old buffers and capacity matching each other.
    if (chunk > trace_capacity_) {
        const std::uint64_t capacity = trace_capacity(trace_capacity_, chunk, per_dispatch);
        const VkDeviceSize bytes = capacity * sizeof(DeviceRay);
        check_storage_binding(bytes, ctx.limits.max_storage_buffer_range, "trace_closest");
        const MemoryProfile host = memory_profile(MemoryClass::HostStorage);
        const MemoryProfile local = memory_profile(MemoryClass::DeviceLocal);
        const MemoryProfile back = memory_profile(MemoryClass::Readback);
        auto rays_buffer =
            std::make_unique<Buffer>(ctx, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host.required, host.preferred);
        // Sized with the ray's byte count as well, so a DeviceHit may not be larger than a
        // DeviceRay.
        auto hits_buffer = std::make_unique<Buffer>(
            ctx, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, local.required,
            local.preferred);
        auto readback =
            std::make_unique<Buffer>(ctx, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, back.required, back.preferred);
        trace_rays_ = std::move(rays_buffer);
        trace_hits_ = std::move(hits_buffer);
        trace_readback_ = std::move(readback);
        trace_capacity_ = capacity;
    }

    // Written on every call, because a rebuild or larger buffers may have replaced what the set
    // pointed to. The set is shared by all traces, so none may still be running here.
    write_scene_descriptors(ctx.device, trace_bundle_.descriptor_set, tlas_->handle,
                            {{trace_rays_->handle(), 0, VK_WHOLE_SIZE}, {trace_hits_->handle(), 0, VK_WHOLE_SIZE}});

    std::vector<DeviceHit> device_hits(n);
    std::vector<DeviceRay> device_rays(chunk);
    // With n = 10 and 4 rays per dispatch the batches start at 0, 4 and 8 and hold 4, 4 and 2
    // rays.
    for (std::uint64_t start = 0; start < n; start += per_dispatch) {
        const std::uint64_t m = std::min(per_dispatch, n - start);
        fill(start, m, device_rays.data());
        trace_rays_->upload(device_rays.data(), m * sizeof(DeviceRay), 0);
        const TracePush push{static_cast<std::uint32_t>(m)};
        static_assert(kTraceLocalSize == 64, "the 1-D batch geometry has groups of 64");
        // 1000 rays take 16 groups of 64, which is 1024 invocations; the pushed count m is what
        // marks where the real rays end.
        const GroupCount groups = batch_groups(m, ctx.limits.max_compute_work_group_count, "trace_closest");
        const VkDeviceSize hit_bytes = m * sizeof(DeviceHit);
        ctx.submit_immediate([&](VkCommandBuffer cmd) {
            // Orders the ray queries after any structure build submitted earlier and makes its
            // writes visible to them.
            barrier(cmd, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                    VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                    VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, trace_bundle_.pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, trace_bundle_.pipeline_layout, 0, 1,
                                    &trace_bundle_.descriptor_set, 0, nullptr);
            vkCmdPushConstants(cmd, trace_bundle_.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
            vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
            barrier_b1(cmd);
            // The shader writes its hits to device-local memory, so they are copied to a buffer
            // that the host can read. Only the batch's m hits are copied, not the whole buffer.
            VkBufferCopy copy{0, 0, hit_bytes};
            vkCmdCopyBuffer(cmd, trace_hits_->handle(), trace_readback_->handle(), 1, &copy);
            barrier_b2(cmd);
        });
        trace_readback_->download(device_hits.data() + start, hit_bytes, 0);
    }

    return device_hits;
}

namespace {

// What completing a hit on the host needs of the scene, gathered once per batch.
struct HitCompletion {
    // Both are references into the scene, so geometry and mesh objects must not change while a
    // batch is being completed.
    const scene::SceneGeometry& geometry;
    const std::vector<MeshDeviceObjects>& mesh_objects;
    std::vector<std::int32_t> offsets;  // first global primitive of each instance
    // Normals go through the cofactor matrix, as on the CPU; the sign of the
    // determinant does not matter, the normals are turned against the ray.
    std::vector<std::array<float, 9>> normal_matrices;
    std::vector<char> singular;  // a linear part without inverse, for meshes with normals

    // Prepares one normal matrix per instance, and only for meshes that have vertex normals. A
    // flattened instance of a mesh without them is therefore not marked singular and can still be
    // hit.
    HitCompletion(const scene::SceneGeometry& g, const std::vector<MeshDeviceObjects>& objects,
                  std::vector<std::int32_t> primitive_offsets)
        : geometry(g), mesh_objects(objects), offsets(std::move(primitive_offsets)),
          normal_matrices(g.instances.size()), singular(g.instances.size(), 0) {
        for (std::size_t k = 0; k < g.instances.size(); ++k) {
            const scene::SceneInstance& inst = g.instances[k];
            if (g.meshes[static_cast<std::size_t>(inst.mesh)].normals.empty()) continue;
            try {
                // Called only for its test: the inverse is dropped, and the exception says that
                // there is none.
                invert_instance_transform(inst.transform);
            } catch (const std::invalid_argument&) {
                singular[k] = 1;
            }
            physics::cofactor_matrix(inst.transform, normal_matrices[k].data());
        }
    }

    // The hit of a ray from `origin` along `direction`; false when it lies on
    // an instance whose normals cannot be transformed.
    bool complete(const DeviceHit& d, const float (&origin)[3], const float (&direction)[3], TraceHit& h) const {
        // Starts from a fresh hit, so whatever is not filled in before an early return keeps its
        // default value. A miss returns after the device's own fields, without position or
        // material.
        h = TraceHit{};
        h.t = d.t;
        h.instance_id = d.instance_index;
        h.primitive_id = d.primitive_index;
        h.hit = d.hit != 0;
        h.back_face = d.front_face == 0;
        if (!h.hit) return true;
        // From origin (0, 0, 10) along (0, 0, -1), t = 4 gives (0, 0, 6).
        for (int k = 0; k < 3; ++k) h.position[k] = origin[k] + d.t * direction[k];
        const auto& instances = geometry.instances;
        // Indices from the device are range-checked before they are used on host arrays. A hit
        // that fails the check is returned with what has been filled in so far.
        if (d.instance_index < 0 || static_cast<std::size_t>(d.instance_index) >= instances.size()) return true;
        const auto inst_index = static_cast<std::size_t>(d.instance_index);
        const scene::SceneInstance& inst = instances[inst_index];
        const auto mesh_index = static_cast<std::size_t>(inst.mesh);
        const scene::SceneMesh& mesh = geometry.meshes[mesh_index];
        // Replaces the device's number, which follows the spatial order of the upload, with the
        // mesh's own triangle number. The global id below must be formed from this one.
        h.primitive_id = mesh_triangle(mesh_objects, mesh_index, d.primitive_index);
        // With offsets 0, 100, 150, triangle 7 of instance 1 has the global id 107.
        h.global_primitive_id = h.primitive_id + offsets[inst_index];
        h.material_id = mesh.material;
        if (h.primitive_id < 0 || static_cast<std::size_t>(h.primitive_id) >= mesh.triangles.size()) return true;
        const scene::TriangleIndices& tri = mesh.triangles[static_cast<std::size_t>(h.primitive_id)];
        const physics::Vec3 w0 = physics::transform_point(inst.transform, mesh.vertices[static_cast<std::size_t>(tri.v0)]);
        const physics::Vec3 w1 = physics::transform_point(inst.transform, mesh.vertices[static_cast<std::size_t>(tri.v1)]);
        const physics::Vec3 w2 = physics::transform_point(inst.transform, mesh.vertices[static_cast<std::size_t>(tri.v2)]);
        // Formed from world-space edges, so it needs no normal matrix and works for singular
        // transforms too. A triangle without area has a zero cross product, and its normal keeps
        // the default value.
        physics::Vec3 ng = physics::cross(w1 - w0, w2 - w0);
        if (normalise(ng)) store_facing(ng, direction, h.geometric_normal);
        // Without vertex normals the shading normal is the geometric one.
        std::memcpy(h.shading_normal, h.geometric_normal, sizeof h.shading_normal);
        if (mesh.normals.empty()) return true;
        // Tested only after the geometric normal has been stored, so the hit is filled in as far
        // as possible even when false is returned.
        if (singular[inst_index]) return false;
        const physics::Vec3 local = physics::interpolate_vertex_normal(
            mesh.normals[static_cast<std::size_t>(tri.v0)], mesh.normals[static_cast<std::size_t>(tri.v1)],
            mesh.normals[static_cast<std::size_t>(tri.v2)], d.barycentric_u, d.barycentric_v);
        physics::Vec3 ns = physics::multiply3x3(normal_matrices[inst_index].data(), local);
        // When the interpolated normal has no usable length, the geometric normal copied above
        // stays as the shading normal.
        if (normalise(ns)) store_facing(ns, direction, h.shading_normal);
        return true;
    }
};

// Both trace_closest overloads end here, so a singular instance gives the same error whichever one
// is called.
[[noreturn]] void refuse_singular_instance() {
    throw std::invalid_argument("Vulkan: instance transform has a singular linear component");
}

}  // namespace

std::vector<TraceHit> VulkanSceneManager::trace_closest(const std::vector<TraceRay>& rays) {
    const std::vector<DeviceHit> device_hits =
        trace_device_hits(rays.size(), [&](std::uint64_t first, std::uint64_t count, DeviceRay* out) {
            // Copies the bytes as they are, so a TraceRay must begin with the same layout as a
            // DeviceRay.
            for (std::uint64_t k = 0; k < count; ++k) std::memcpy(&out[k], &rays[first + k], sizeof(DeviceRay));
        });
    const HitCompletion completion(geometry_, mesh_objects_, get_instance_primitive_offsets());
    std::vector<TraceHit> out(rays.size());
    for (std::size_t i = 0; i < rays.size(); ++i) {
        // The first ray that lands on an instance with untransformable normals ends the call, and
        // no hits are returned.
        if (!completion.complete(device_hits[i], rays[i].origin, rays[i].direction, out[i])) refuse_singular_instance();
    }
    return out;
}

// Writes its results straight into the caller's column arrays. `reflectance` may be null;
// otherwise it holds one row of `bands` values for each ray.
void VulkanSceneManager::trace_closest(const scene::RayRows& rays, const scene::TraceColumnRows& columns,
                                       float* reflectance) {
    const std::vector<DeviceHit> device_hits =
        trace_device_hits(rays.count, [&](std::uint64_t first, std::uint64_t count, DeviceRay* out) {
            for (std::uint64_t k = 0; k < count; ++k) {
                const float* o = rays.origins + 3 * (first + k);
                const float* d = rays.directions + 3 * (first + k);
                // Origins and directions are packed in threes, while t_min and t_max are shared by
                // all rays of the call.
                out[k] = DeviceRay{o[0], o[1], o[2], rays.t_min, d[0], d[1], d[2], rays.t_max};
            }
        });
    const HitCompletion completion(geometry_, mesh_objects_, get_instance_primitive_offsets());
    const std::int32_t bands = std::max<std::int32_t>(content_.num_bands, 0);
    // Each material's reflectance per band and face, or why it is refused,
    // looked up once here so that the rows below cannot throw.
    const std::size_t materials = content_.materials.materials.size();
    const auto entry = [&](std::int32_t material, std::int32_t band, bool back) {
        // Material first, then band, then face. With 4 bands, the back face of material 1 in band
        // 2 is (1 * 4 + 2) * 2 + 1 = 13.
        return (static_cast<std::size_t>(material) * static_cast<std::size_t>(bands) + static_cast<std::size_t>(band)) * 2 +
               (back ? 1 : 0);
    };
    std::vector<float> material_reflectance;
    std::vector<std::exception_ptr> material_refusal;
    if (reflectance != nullptr) {
        material_reflectance.assign(materials * static_cast<std::size_t>(bands) * 2, 0.0f);
        material_refusal.resize(material_reflectance.size());
        for (std::size_t m = 0; m < materials; ++m) {
            for (std::int32_t b = 0; b < bands; ++b) {
                for (bool back : {false, true}) {
                    const std::size_t e = entry(static_cast<std::int32_t>(m), b, back);
                    // A refusal is stored and not thrown, because it matters only if some ray hits
                    // this material on this face. Without such a hit the call succeeds.
                    try {
                        material_reflectance[e] = lookup_lidar_material_reflectance(static_cast<std::int32_t>(m), b, back);
                    } catch (...) {
                        material_refusal[e] = std::current_exception();
                    }
                }
            }
        }
    }
    // Rows are independent: complete them on every core (the driver's
    // threads have finished with the batch). Failures are raised afterwards,
    // the first row's first.
    const auto n = static_cast<std::int64_t>(rays.count);
    bool refused = false;
    std::int64_t first_refused_entry = std::numeric_limits<std::int64_t>::max();  // row * bands + band
#pragma omp parallel for schedule(static) reduction(|| : refused) reduction(min : first_refused_entry) if (n > 16384)
    // Each iteration writes only its own row. An exception may not leave an OpenMP region, so
    // failures are noted in the two reduction variables, and the minimum makes the reported one
    // independent of the number of threads.
    for (std::int64_t i = 0; i < n; ++i) {
        const auto row = static_cast<std::size_t>(i);
        const float origin[3] = {rays.origins[3 * row], rays.origins[3 * row + 1], rays.origins[3 * row + 2]};
        const float direction[3] = {rays.directions[3 * row], rays.directions[3 * row + 1],
                                    rays.directions[3 * row + 2]};
        TraceHit h;
        // The row is still written below after a failure; the error is raised once all rows are
        // done.
        if (!completion.complete(device_hits[row], origin, direction, h)) refused = true;
        columns.set(row, {h.t,
                          h.instance_id,
                          h.primitive_id,
                          h.global_primitive_id,
                          h.hit,
                          h.back_face,
                          {h.shading_normal[0], h.shading_normal[1], h.shading_normal[2]},
                          {h.geometric_normal[0], h.geometric_normal[1], h.geometric_normal[2]},
                          h.material_id});
        if (reflectance == nullptr) continue;
        float* r = reflectance + row * static_cast<std::size_t>(bands);
        // Misses and hits without a known material get 0 in every band.
        const bool known = h.hit && h.material_id >= 0 && static_cast<std::size_t>(h.material_id) < materials;
        for (std::int32_t b = 0; b < bands; ++b) {
            r[b] = 0.0f;
            if (!known) continue;
            const std::size_t e = entry(h.material_id, b, h.back_face);
            if (material_refusal[e]) {
                // Row 5, band 2 of 4 gives 22. Later bands of the row could only give larger
                // numbers, so the loop can stop here.
                first_refused_entry = std::min(first_refused_entry, i * bands + b);
                break;
            }
            r[b] = material_reflectance[e];
        }
    }
    // A singular instance is reported ahead of a refused material, even if the material's row
    // comes earlier.
    if (refused) refuse_singular_instance();
    if (first_refused_entry != std::numeric_limits<std::int64_t>::max()) {
        // Undoes the numbering above: 22 / 4 is row 5 and 22 % 4 is band 2.
        const auto row = static_cast<std::size_t>(first_refused_entry / bands);
        const auto band = static_cast<std::int32_t>(first_refused_entry % bands);
        const scene::TraceColumnRows& c = columns;
        // Material and face are read back from the columns that the loop has just filled, which
        // leads to the stored exception of exactly that entry.
        std::rethrow_exception(material_refusal[entry(c.material_id[row], band, c.is_back_face[row])]);
    }
}

}  // namespace vorn::vulkan
