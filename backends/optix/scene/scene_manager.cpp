/*
 * Keeps a scene's geometry and material content on the host and mirrors it in CUDA buffers and
 * OptiX acceleration structures that launches read. Changes run in two stages: stage functions
 * build new buffers aside and may throw, then noexcept commit functions move them into the
 * members. build() makes one geometry structure per mesh and one instance structure above them,
 * refit_ias() follows moved instances, and build_reuse_gas() renews the material and instance
 * tables around existing structures. The flag built_ tells whether the device side may be
 * launched. build_scene_launch_block() finally gathers the device addresses, so a block it returns
 * goes stale once a buffer it names is replaced.
 */
#include "backends/optix/scene/scene_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/capabilities/identities.h"
#include "core/capabilities/input_checks.h"
#include "core/capabilities/scene/materials.h"
#include "core/capabilities/scene/medium_hulls.h"
#include "core/capabilities/scene/periodic_copies.h"
#include "core/physics/transform.h"
#include "core/physics/vec3.h"

namespace vorn {

namespace platform = optix::platform;
using optix::DeviceBuffer;

namespace {

// Row-major 3x4 transform: entries 0 to 3 are the first row, and the translation sits at indices
// 3, 7 and 11, the layout scene_bounds() reads as m[4 * r + 3].
constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// The context's OptiX handles and the one build input a structure takes.
struct AccelInput {
    // Holds pointers to the two members below once upload_mesh() has filled it, so a filled
    // AccelInput must stay where it is until the build call has returned; a copy would still point
    // into the first object.
    platform::OptixBuildInput input;
    // OptiX takes the vertex buffers as a pointer to an array of device addresses; this member is
    // that array, with one element.
    std::uint64_t vertex_buffer = 0;
    // One flag word per SBT record of the geometry, so its length must match num_sbt_records,
    // which upload_mesh() sets to 1.
    unsigned flags[1] = {0};
};

// Builds one structure into a new output buffer; the temporary buffer is
// released on every path. `update_bytes` receives the update size.
struct BuiltStructure {
    // Owns the memory that the handle refers to. The two have to be kept together and replaced
    // together, because the handle means nothing once this buffer is released.
    DeviceBuffer output;
    platform::OptixTraversableHandle handle = 0;
    // Scratch size for a later update. It has a use where the build flags allow updates, as for
    // the instance structure; upload_mesh() drops it.
    std::size_t update_bytes = 0;
};

// Asks OptiX for the sizes, allocates scratch and output, then puts the build on the context's
// stream. The size query and the build must see the same options and input, since the sizes hold
// for that pair alone. No compacted size is requested, so the output keeps the size first
// reported. A failing step throws with its own label, and the buffers made so far go with their
// owners.
BuiltStructure build_structure(const OptiXContext& context, const platform::OptixBuildInput& input,
                               unsigned build_flags, const char* mem_label, const char* temp_label,
                               const char* out_label, const char* build_label) {
    const auto& api = platform::optix_api();
    platform::OptixAccelBuildOptions options;
    options.build_flags = build_flags;
    options.operation = platform::OptixBuildOperation::build;
    platform::OptixAccelBufferSizes sizes;
    platform::check_optix(api.accel_compute_memory_usage(context.device_context(), &options, &input, 1, &sizes),
                          mem_label);
    DeviceBuffer temp = DeviceBuffer::allocate(sizes.temp_size_in_bytes, temp_label);
    BuiltStructure built;
    built.output = DeviceBuffer::allocate(sizes.output_size_in_bytes, out_label);
    built.update_bytes = sizes.temp_update_size_in_bytes;
    platform::check_optix(api.accel_build(context.device_context(), context.stream(), &options, &input, 1,
                                          temp.address(), temp.bytes(), built.output.address(), built.output.bytes(),
                                          &built.handle, nullptr, 0),
                          build_label);
    return built;
}

// One instance record per instance: its transform and index, SBT offset
// 2 x mesh (a radiance and a shadow record per mesh), its mesh's structure;
// then the wrapped copies of a periodic scene's wall-crossing instances,
// whose instance id is their original's: the hit programs report a hit's
// instance by id, so a hit on a copy is its original's.
std::vector<platform::OptixInstance> instance_records(const std::vector<scene::SceneInstance>& instances,
                                                      const std::vector<GpuMesh>& meshes,
                                                      const std::vector<scene::PeriodicCopy>& copies,
                                                      const scene::RepetitionSettings& repetition) {
    // Originals fill the first instances.size() records and periodic copies follow. refit_ias()
    // writes a copy's transform at originals + c, so this order is a contract between the two.
    std::vector<platform::OptixInstance> records(instances.size() + copies.size());
    scene::place_top_level_instances(instances, copies, repetition, [&](std::size_t i, const float* transform,
                                                                        std::size_t original) {
        platform::OptixInstance& r = records[i];
        std::memcpy(r.transform, transform, sizeof r.transform);
        // With 5 instances and one copy of instance 2, record 5 gets instance id 2, the same as
        // record 2, and a hit on either is looked up in the tables as instance 2.
        r.instance_id = static_cast<unsigned>(original);
        // Mesh 3 gives offset 6, so its two ray types use records 6 and 7. This holds as long as
        // the hit group records are laid out in mesh order, which is the order
        // collect_hit_group_data() returns, and each geometry has one SBT record.
        r.sbt_offset = 2u * static_cast<unsigned>(instances[original].mesh);
        // All eight mask bits are set, so any ray whose own mask is not zero can meet the
        // instance.
        r.visibility_mask = 255;
        r.flags = platform::kOptixInstanceFlagNone;
        r.traversable_handle = meshes[static_cast<std::size_t>(instances[original].mesh)].gas_handle;
    });
    return records;
}

// Stores the address of the records and not the records themselves: the buffer passed in must stay
// allocated until the build or update has consumed it.
platform::OptixBuildInput instance_input(const DeviceBuffer& records, std::size_t count) {
    platform::OptixBuildInput input;
    input.type = platform::OptixBuildInputType::instances;
    input.instance_array.instances = records.address();
    input.instance_array.num_instances = static_cast<unsigned>(count);
    return input;
}

// Shared by the first build and by update_instance_structure(), because OptiX requires an update
// to carry the build flags of the structure it updates. Dropping the update flag here would break
// refit_ias().
constexpr unsigned kIasFlags = platform::kOptixBuildFlagAllowUpdate | platform::kOptixBuildFlagPreferFastTrace;

// The mesh's buffers and geometry structure, made aside.
GpuMesh upload_mesh(const OptiXContext& context, const scene::SceneMesh& mesh) {
    // Uploads the four arrays of a mesh, then builds its geometry structure over the uploaded
    // vertices and indices. The result owns everything it refers to and touches no member of the
    // manager, so build() can discard a half-made list when a later mesh fails.
    GpuMesh g;
    g.vertex_count = static_cast<std::uint32_t>(mesh.vertices.size());
    g.triangle_count = static_cast<std::uint32_t>(mesh.triangles.size());
    g.material = mesh.material;
    g.vertices = DeviceBuffer::upload(mesh.vertices, "mesh verts", "mesh verts");
    g.indices = DeviceBuffer::upload(mesh.triangles, "mesh idx", "mesh idx");
    g.normals = DeviceBuffer::upload(mesh.normals, "mesh norms", "mesh norms");
    // The product is formed first and then cut to a whole multiple of 8 bytes; a product that is
    // already a multiple stays as it is, for example 24 / 8 * 8 = 24.
    g.texcoords = DeviceBuffer::upload(mesh.texcoords.data(), mesh.texcoords.size() * sizeof(scene::Float2) / 8 * 8,
                                       "mesh texcoords", "mesh texcoords");
    // Must live until build_structure() returns, since the triangle input below points at its
    // address slot and its flags.
    AccelInput in;
    in.vertex_buffer = g.vertices.address();
    in.input.type = platform::OptixBuildInputType::triangles;
    auto& t = in.input.triangle_array;
    t.vertex_buffers = &in.vertex_buffer;
    t.num_vertices = g.vertex_count;
    // Vertices are read as three packed floats, so the element type of mesh.vertices has to be
    // exactly 12 bytes; padding added to it would shift every vertex after the first.
    t.vertex_stride_in_bytes = 12;
    t.index_buffer = g.indices.address();
    t.num_index_triplets = g.triangle_count;
    // Three packed 4-byte indices per triangle, under the same condition on the element type of
    // mesh.triangles.
    t.index_stride_in_bytes = 12;
    t.flags = in.flags;
    // One SBT record for the whole mesh is what allows instance_records() to step by two per mesh.
    t.num_sbt_records = 1;
    // Built without the update flag, so a geometry structure cannot be refitted: changed vertices
    // need a new structure from build().
    BuiltStructure gas = build_structure(context, in.input, platform::kOptixBuildFlagPreferFastTrace, "gas mem",
                                         "gas temp", "gas out", "gas build");
    g.gas = std::move(gas.output);
    g.gas_handle = gas.handle;
    return g;
}

// z max, z min, x min, x max, y min, y max over the eight corners of each
// instance's mesh box; all 0 without instances.
void scene_bounds(const scene::SceneGeometry& geometry, const std::vector<scene::SceneInstance>& instances,
                  float (&out)[6]) {
    // Returning early keeps the inverted start values below, 1e30 and -1e30, from being reported
    // as the bounds of an empty scene.
    if (instances.empty()) {
        std::fill(out, out + 6, 0.0f);
        return;
    }
    // Each mesh is scanned once and its box reused by all its instances, so an instance costs
    // eight corner transforms instead of a pass over its vertices. The price is a looser result:
    // under rotation the corners of the box can reach further out than the mesh does.
    std::vector<std::array<float, 6>> boxes;  // min xyz, max xyz per mesh
    boxes.reserve(geometry.meshes.size());
    for (const scene::SceneMesh& mesh : geometry.meshes) {
        // The box starts inverted, minima high and maxima low, so the first vertex replaces all
        // six values. Coordinates are expected to stay inside plus or minus 1e30.
        std::array<float, 6> b = {1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f};
        for (const physics::Vec3& v : mesh.vertices) {
            const float p[3] = {v.x, v.y, v.z};
            for (int k = 0; k < 3; ++k) {
                b[k] = std::min(b[k], p[k]);
                b[3 + k] = std::max(b[3 + k], p[k]);
            }
        }
        boxes.push_back(b);
    }
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (const scene::SceneInstance& inst : instances) {
        // Indexes without a check; build() has passed the mesh ids through
        // check_instance_mesh_id() before it gets here.
        const std::array<float, 6>& b = boxes[static_cast<std::size_t>(inst.mesh)];
        const float* m = inst.transform;
        // The bits of c choose the corner: bit 0 for x, bit 1 for y, bit 2 for z, a set bit taking
        // the maximum. For c = 5, binary 101, the corner is (x max, y min, z max).
        for (int c = 0; c < 8; ++c) {
            const float p[3] = {(c & 1) ? b[3] : b[0], (c & 2) ? b[4] : b[1], (c & 4) ? b[5] : b[2]};
            for (int r = 0; r < 3; ++r) {
                // Row r of the 3x4 matrix times the corner, plus the translation in the fourth
                // column. With scale 2 and x translation 10, a corner at x = 3 lands at 16.
                const float w = m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3];
                lo[r] = std::min(lo[r], w);
                hi[r] = std::max(hi[r], w);
            }
        }
    }
    // The order starts with z and has its maximum first, unlike the other two axes. bounds_ is
    // stored in this order, so code that reads it has to use the same indices; index 0 is not x
    // min.
    out[0] = hi[2];
    out[1] = lo[2];
    out[2] = lo[0];
    out[3] = hi[0];
    out[4] = lo[1];
    out[5] = hi[1];
}

}  // namespace

// --- staged device tables -------------------------------------------------------------

struct SceneManager::MaterialTables {
    bool present = false;  // false: no material, the material side is left as it is
    scene::MaterialTable materials;
    scene::ClosureTables closures;
    // Number of Property fields that come from materials, counted before the process fields are
    // added. With 12 material entries followed by 3 process entries it is 12, the index where the
    // process part begins.
    std::uint64_t material_property_fields = 0;
    // A clone of the process StateFields. The registry is rebuilt on it, so a failure during
    // staging leaves the published set as it was.
    ProcessStateFieldSetHandle state_fields;
    ProcessBindingIndices bindings = kNoProcessBindings;
    DeviceBuffer materials_buffer, property_fields, surface_closures, thermal_closures;
    DeviceBuffer texture_resources, texture_values, texture_wavelengths, texture_validity;
    DeviceBuffer state_resources, state_values;
    DeviceBuffer emitter, media, medium_map;
    // Host copies of the emitter and media exactly as uploaded. After the commit,
    // require_runnable() compares them with the current content to find changes that the device
    // has not received.
    scene::EmitterBlock emitter_block{};
    scene::OpticalTurbidMediaTable media_table;
};

// Compiles and uploads everything on the material side without changing a member. The material
// table is copied first and compiled in the copy. Order matters in the middle: closures are
// compiled, their Property fields counted, the process fields added to the same list, and only
// then is the list uploaded, so the device sees both parts in one buffer.
SceneManager::MaterialTables SceneManager::stage_material_tables() {
    MaterialTables t;
    if (!content_.materials.materials.empty()) {
        t.present = true;
        t.materials = content_.materials;
        scene::compile_material_tables(t.materials, content_.textures, content_.num_bands, content_.thermal_mode,
                                       t.closures);
        // Has to be read here: after the registry rebuild below, the size of the list would count
        // the process fields as well.
        t.material_property_fields = t.closures.property_fields.size();
        // The process StateFields follow the material entries of the Property field list.
        t.state_fields = clone_process_state_fields(state_.fields().set);
        // Besides filling the registry, this yields the binding indices that launches use to find
        // the process fields. They depend on the number of material entries before them, so they
        // must be committed with this very list.
        t.bindings = rebuild_process_state_field_registry(*t.state_fields, t.closures.property_fields);
        t.materials_buffer = DeviceBuffer::upload(t.materials.materials, "mat", "mat");
        t.property_fields =
            DeviceBuffer::upload(t.closures.property_fields, "field descriptor alloc", "field descriptor upload");
        t.surface_closures =
            DeviceBuffer::upload(t.closures.surface_closures, "optical property alloc", "optical property upload");
        t.thermal_closures =
            DeviceBuffer::upload(t.closures.thermal_closures, "thermal property alloc", "thermal property upload");
        const scene::TextureTable& tex = content_.textures;
        t.texture_resources = DeviceBuffer::upload(tex.records, "texture resource upload", "texture resource upload");
        t.texture_values = DeviceBuffer::upload(tex.values, "texture value upload", "texture value upload");
        t.texture_wavelengths =
            DeviceBuffer::upload(tex.wavelengths, "texture wavelength upload", "texture wavelength upload");
        t.texture_validity = DeviceBuffer::upload(tex.validity, "texture validity upload", "texture validity upload");
        // Taken from the clone and after the rebuild, so that the resource and value buffers agree
        // with the bindings and the field list uploaded above.
        const StateFieldRegistry& registry = get_process_state_field_registry(*t.state_fields);
        t.state_resources = DeviceBuffer::upload(registry.resources, "state resource upload", "state resource upload");
        t.state_values = DeviceBuffer::upload(registry.host_values, "state value upload", "state value upload");
    }
    // The emitter and the media are uploaded even when the scene has no material, which is why
    // they stand outside the condition.
    t.emitter = DeviceBuffer::upload(&content_.emitter, sizeof content_.emitter, "emit", "emit");
    t.emitter_block = content_.emitter;
    t.media_table = content_.media;
    t.media = DeviceBuffer::upload(content_.media.media, "optical turbid medium alloc", "optical turbid medium upload");
    t.medium_map = DeviceBuffer::upload(content_.media.material_medium_ids, "material medium map alloc",
                                        "material medium map upload");
    return t;
}

// Moves staged tables into service and does nothing that can throw, so callers finish all their
// staging before they call it. Host content, process fields and device buffers change together
// here; leaving one out would let bindings point into a list of another build.
void SceneManager::commit_material_tables(MaterialTables& t) noexcept {
    // Without materials the staged material buffers are empty. Moving them in would wipe the
    // tables in service, so the whole group is skipped and the previous ones stay.
    if (t.present) {
        content_.materials = std::move(t.materials);
        content_.closures = std::move(t.closures);
        content_.material_property_field_count = t.material_property_fields;
        state_.install_prepared_fields(std::move(t.state_fields), t.bindings);
        materials_ = std::move(t.materials_buffer);
        property_fields_ = std::move(t.property_fields);
        surface_closures_ = std::move(t.surface_closures);
        thermal_closures_ = std::move(t.thermal_closures);
        texture_resources_ = std::move(t.texture_resources);
        texture_values_ = std::move(t.texture_values);
        texture_wavelengths_ = std::move(t.texture_wavelengths);
        texture_validity_ = std::move(t.texture_validity);
        state_resources_ = std::move(t.state_resources);
        state_values_ = std::move(t.state_values);
    }
    emitter_ = std::move(t.emitter);
    media_ = std::move(t.media);
    medium_map_ = std::move(t.medium_map);
    uploaded_emitter_ = t.emitter_block;
    // Swapping exchanges the vectors without allocating. The previous lists end up in the staged
    // object and are freed with it.
    uploaded_media_.media.swap(t.media_table.media);
    uploaded_media_.material_medium_ids.swap(t.media_table.material_medium_ids);
}

// Tables that map a global primitive number to its instance, mesh and triangle, plus optional host
// arrays of areas and normals. Default values stand for a configuration without per-primitive
// tables, and committing them empties the tables in service.
struct SceneManager::InstanceTables {
    bool per_primitive = false;
    // Running triangle totals with a leading 0, one entry more than there are instances. Instance
    // i owns the primitives from prefix[i] up to, but not including, prefix[i + 1].
    std::vector<std::int32_t> prefix;
    DeviceBuffer prefix_buffer;
    DeviceBuffer mesh_ids, transforms, vertex_ptrs, texcoord_ptrs, index_ptrs, triangle_counts, material_ids;
    std::int32_t count = 0, max_triangles = 0;
    // Tells newly computed areas and normals from ones that were left alone because they were
    // still current; commit_instance_tables() replaces the host arrays only in the first case.
    bool arrays_rebuilt = false;
    std::vector<float> areas, normals;
};

// Works from the instances and meshes passed in, since build() calls it before either is
// committed. The mesh list must be in the order of geometry_.meshes: triangle counts come from the
// device meshes, vertices and indices from the host ones.
SceneManager::InstanceTables SceneManager::stage_instance_tables(const std::vector<scene::SceneInstance>& instances,
                                                                 const std::vector<GpuMesh>& meshes,
                                                                 bool per_primitive) {
    InstanceTables t;
    t.per_primitive = per_primitive;
    if (!per_primitive) return t;
    t.prefix.reserve(instances.size() + 1);
    // Triangle counts 12, 2 and 12 give the prefix 0, 12, 14, 26, so triangle 1 of instance 1 is
    // primitive 13 and the last entry is the total.
    t.prefix.push_back(0);
    for (const scene::SceneInstance& inst : instances) {
        // Summed in 64 bits, because the 32-bit sum could overflow before the comparison sees it.
        // A total of exactly 2147483647 still passes.
        const std::uint64_t next = static_cast<std::uint64_t>(t.prefix.back()) +
                                   meshes[static_cast<std::size_t>(inst.mesh)].triangle_count;
        if (next > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            throw std::overflow_error("OptiX primitive count exceeds int range");
        t.prefix.push_back(static_cast<std::int32_t>(next));
    }
    // Transforming every triangle on the host is costly, so it is skipped while the stored arrays
    // are current. Adding meshes or instances and moving an instance set the stale flag.
    if (populate_primitive_soa_ && primitive_arrays_stale_) {
        // World areas and unit normals per primitive, (0, 0, 1) when degenerate.
        const auto n = static_cast<std::size_t>(t.prefix.back());
        t.areas.assign(n, 0.0f);
        t.normals.assign(3 * n, 0.0f);
        for (std::size_t p = 0; p < n; ++p) t.normals[3 * p + 2] = 1.0f;
        for (std::size_t i = 0; i < instances.size(); ++i) {
            const scene::SceneMesh& mesh = geometry_.meshes[static_cast<std::size_t>(instances[i].mesh)];
            const float* m = instances[i].transform;
            for (std::size_t tri = 0; tri < mesh.triangles.size(); ++tri) {
                const scene::TriangleIndices& ix = mesh.triangles[tri];
                const physics::Vec3 a = physics::transform_point(m, mesh.vertices[static_cast<std::size_t>(ix.v0)]);
                const physics::Vec3 b = physics::transform_point(m, mesh.vertices[static_cast<std::size_t>(ix.v1)]);
                const physics::Vec3 c = physics::transform_point(m, mesh.vertices[static_cast<std::size_t>(ix.v2)]);
                // The edges are taken after the transform, so scaling is included in the result.
                // The cross product is twice the area long: edges (2, 0, 0) and (0, 3, 0) give (0,
                // 0, 6), hence area 3 and normal (0, 0, 1). The normal's side follows the v0, v1,
                // v2 winding in world space.
                const physics::Vec3 x = physics::cross(b - a, c - a);
                const float len = std::sqrt(physics::dot(x, x));
                const std::size_t p = static_cast<std::size_t>(t.prefix[i]) + tri;
                t.areas[p] = 0.5f * len;
                // A degenerate triangle has length 0; the test avoids the division and leaves the
                // preset normal (0, 0, 1) with area 0.
                if (len > 0.0f) {
                    t.normals[3 * p] = x.x / len;
                    t.normals[3 * p + 1] = x.y / len;
                    t.normals[3 * p + 2] = x.z / len;
                }
            }
        }
        t.arrays_rebuilt = true;
    }
    t.prefix_buffer = DeviceBuffer::upload(t.prefix, "primitive int alloc", "primitive int upload");
    // Stops before the maximum is taken below, which would dereference the end of an empty list.
    // The prefix, here just 0, has already been uploaded, while the count and the largest triangle
    // count stay 0.
    if (instances.empty() || meshes.empty()) return t;
    // Two kinds of table follow: mesh ids and transforms have one entry per instance, the others
    // one per mesh. Device code reaches mesh data in two steps, from instance to mesh id and from
    // there to the mesh entry.
    std::vector<std::int32_t> mesh_ids, triangle_counts, material_ids;
    std::vector<float> transforms;
    std::vector<std::uint64_t> vertex_ptrs, texcoord_ptrs, index_ptrs;
    for (const scene::SceneInstance& inst : instances) {
        mesh_ids.push_back(inst.mesh);
        // Twelve floats per instance without padding, so the transform of instance i starts at
        // float 12 * i.
        transforms.insert(transforms.end(), inst.transform, inst.transform + 12);
    }
    for (const GpuMesh& g : meshes) {
        // These are raw device addresses that own nothing. They hold as long as the meshes passed
        // in, so build() must commit this table together with the mesh list it was made from.
        vertex_ptrs.push_back(g.vertices.address());
        texcoord_ptrs.push_back(g.texcoords.address());
        index_ptrs.push_back(g.indices.address());
        triangle_counts.push_back(static_cast<std::int32_t>(g.triangle_count));
        material_ids.push_back(g.material);
    }
    t.mesh_ids = DeviceBuffer::upload(mesh_ids, "instance mesh ids alloc", "instance mesh ids upload");
    t.transforms = DeviceBuffer::upload(transforms, "instance transforms alloc", "instance transforms upload");
    t.vertex_ptrs = DeviceBuffer::upload(vertex_ptrs, "mesh vertex ptrs alloc", "mesh vertex ptrs upload");
    t.texcoord_ptrs = DeviceBuffer::upload(texcoord_ptrs, "mesh texcoord ptrs alloc", "mesh texcoord ptrs upload");
    t.index_ptrs = DeviceBuffer::upload(index_ptrs, "mesh index ptrs alloc", "mesh index ptrs upload");
    t.triangle_counts = DeviceBuffer::upload(triangle_counts, "mesh tri counts alloc", "mesh tri counts upload");
    t.material_ids = DeviceBuffer::upload(material_ids, "mesh material ids alloc", "mesh material ids upload");
    t.count = static_cast<std::int32_t>(instances.size());
    t.max_triangles = *std::max_element(triangle_counts.begin(), triangle_counts.end());
    return t;
}

// Installs staged tables with moves alone. An empty set is installed like any other, so tables of
// an earlier configuration do not linger after a build that needs none.
void SceneManager::commit_instance_tables(InstanceTables& t) noexcept {
    prefix_ = std::move(t.prefix);
    prefix_buffer_ = std::move(t.prefix_buffer);
    instance_mesh_ids_ = std::move(t.mesh_ids);
    instance_transforms_ = std::move(t.transforms);
    mesh_vertex_ptrs_ = std::move(t.vertex_ptrs);
    mesh_texcoord_ptrs_ = std::move(t.texcoord_ptrs);
    mesh_index_ptrs_ = std::move(t.index_ptrs);
    mesh_triangle_counts_ = std::move(t.triangle_counts);
    mesh_material_ids_ = std::move(t.material_ids);
    instance_table_count_ = t.count;
    max_triangles_per_mesh_ = t.max_triangles;
    // The host arrays are dropped when this configuration does not use them. When it does but
    // nothing was recomputed, neither branch runs and the current arrays stay.
    if (!t.per_primitive || !populate_primitive_soa_) {
        primitive_areas_.clear();
        primitive_normals_.clear();
    } else if (t.arrays_rebuilt) {
        primitive_areas_ = std::move(t.areas);
        primitive_normals_ = std::move(t.normals);
        // Cleared at the commit and not during staging, so a failure between the two leaves the
        // flag set and the next attempt computes the arrays again.
        primitive_arrays_stale_ = false;
    }
}

// Shared by build(), refit_ias() and build_reuse_gas() so that they agree on when the tables are
// made. Thermal or SIF-only mode by itself brings the prefix and mesh tables, but not the areas
// and normals, which depend on populate_primitive_soa_.
bool SceneManager::per_primitive_configuration() const {
    return populate_primitive_soa_ || content_.thermal_mode || content_.sif_only_mode;
}

// --- construction -----------------------------------------------------------------------

SceneManager::SceneManager(OptiXContext& context) : context_(&context) {}

SceneManager::~SceneManager() { release_device_resources(); }

// Drops the device side and leaves host geometry and content in place. A later build() makes the
// structures, material tables and instance tables again, but it does not upload spectral
// parameters, thermal wavelengths, or per-primitive and per-instance inputs; those need their
// setters called again.
void SceneManager::release_device_resources() noexcept {
    // The instance structure goes before the geometry structures it names.
    ias_.release();
    update_buffer_.release();
    instance_buffer_.release();
    // Reset with the buffer it refers to, so that a launch block made afterwards does not carry
    // the handle of a released structure.
    ias_handle_ = 0;
    gpu_meshes_.clear();
    for (DeviceBuffer* b : {&materials_, &property_fields_, &surface_closures_, &thermal_closures_,
                            &texture_resources_, &texture_values_, &texture_wavelengths_, &texture_validity_,
                            &state_resources_, &state_values_, &spectral_params_, &emitter_, &media_, &medium_map_,
                            &thermal_wavelengths_, &prefix_buffer_, &instance_mesh_ids_, &instance_transforms_,
                            &mesh_vertex_ptrs_, &mesh_texcoord_ptrs_, &mesh_index_ptrs_, &mesh_triangle_counts_,
                            &mesh_material_ids_, &primitive_temperatures_, &primitive_emissivities_,
                            &primitive_sif_spectra_, &instance_sif_spectra_})
        b->release();
    for (DeviceBuffer& b : instance_thermal_) b.release();
    for (DeviceBuffer& b : instance_sif_sources_) b.release();
    observation_.release();
    joint_.values.release();
    instance_table_count_ = 0;
    max_triangles_per_mesh_ = 0;
    built_ = false;
}

// --- geometry -----------------------------------------------------------------------------

std::int32_t SceneManager::add_mesh(scene::SceneMesh mesh) {
    // Ids are returned as signed 32-bit values, so a mesh whose index would not fit is refused
    // before the host list grows.
    if (geometry_.meshes.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("OptiX scene cannot hold more meshes");
    const auto index = geometry_.add_mesh(std::move(mesh));
    // Reached only if the host list accepted the mesh; a refused mesh leaves a built scene
    // runnable. The device has no structure for the new mesh until the next build().
    built_ = false;
    primitive_arrays_stale_ = true;
    return static_cast<std::int32_t>(index);
}

std::int32_t SceneManager::add_instance(std::int32_t mesh_id, float x, float y, float z, float scale) {
    const auto index = geometry_.add_instance(mesh_id, x, y, z, scale);
    built_ = false;
    primitive_arrays_stale_ = true;
    return static_cast<std::int32_t>(index);
}

std::int32_t SceneManager::add_instance_xform(std::int32_t mesh_id, const float* transform) {
    const auto index = geometry_.add_instance_xform(mesh_id, transform);
    built_ = false;
    primitive_arrays_stale_ = true;
    return static_cast<std::int32_t>(index);
}

std::int32_t SceneManager::add_instances_xform(std::int32_t mesh_id, const float* transforms, std::uint64_t count) {
    const auto first = geometry_.add_instances_xform(mesh_id, transforms, count);
    // Adding zero instances changes nothing, so it does not force a rebuild.
    if (count > 0) {
        built_ = false;
        primitive_arrays_stale_ = true;
    }
    return static_cast<std::int32_t>(first);
}

// Moves one instance in the host list and in its device record, without touching the instance
// structure: rays see the new place after refit_ias(). built_ stays set for that reason.
// committed_instances_ deliberately keeps the old transform, which is what
// restore_committed_instances() falls back on.
void SceneManager::update_instance_transform(std::int32_t id, const float* transform) {
    const auto count = geometry_.instances.size();
    if (id < 0 || static_cast<std::size_t>(id) >= count)
        throw std::runtime_error("update_instance_transform: id " + std::to_string(id) + " out of range [0, " +
                                 std::to_string(count) + ")");
    scene::check_instance_transforms(transform, 1);
    // Device record first: a failed copy changes nothing.
    if (instance_buffer_ && static_cast<std::size_t>(id) * sizeof(platform::OptixInstance) < instance_buffer_.bytes()) {
        // Only the transform inside the record is overwritten; its id, SBT offset and structure
        // handle stay. Records of periodic copies are not written here, refit_ias() derives them
        // from the originals.
        auto* record = static_cast<char*>(instance_buffer_.get()) + static_cast<std::size_t>(id) * sizeof(platform::OptixInstance);
        platform::check_cuda(platform::cuda_memcpy_async(record + offsetof(platform::OptixInstance, transform),
                                                         transform, 12 * sizeof(float),
                                                         platform::CopyKind::host_to_device, context_->stream()),
                             "update inst xform");
    }
    std::memcpy(geometry_.instances[static_cast<std::size_t>(id)].transform, transform, 12 * sizeof(float));
    primitive_arrays_stale_ = true;
}

// --- build and refit -----------------------------------------------------------------------

void SceneManager::build() {
    // Meshes without instances are accepted and handled below. This refuses the case where there
    // is nothing at all.
    if (geometry_.meshes.empty() && geometry_.instances.empty())
        throw std::runtime_error("Scene is empty, nothing to build");
    // The content checks come before any upload, so a scene they refuse costs no device work.
    scene::check_medium_hulls(content_);
    scene::check_mesh_materials_once_given(content_);
    // A scene without instances gets one identity instance per mesh.
    std::vector<scene::SceneInstance> instances = geometry_.instances;
    if (instances.empty()) {
        for (std::size_t i = 0; i < geometry_.meshes.size(); ++i) {
            scene::SceneInstance inst{static_cast<std::int32_t>(i), {}};
            std::memcpy(inst.transform, kIdentity, sizeof kIdentity);
            instances.push_back(inst);
        }
    }
    // Later steps index the mesh list by these ids without a check of their own, among them
    // instance_records() and scene_bounds(), so a bad id has to be caught here.
    for (const scene::SceneInstance& inst : instances)
        scene::check_instance_mesh_id(inst.mesh, geometry_.meshes.size());

    // Everything new is made aside; the structures and buffers in service
    // stay until the commit below, so a failure at any step leaves them.
    std::vector<GpuMesh> meshes;
    meshes.reserve(geometry_.meshes.size());
    for (const scene::SceneMesh& mesh : geometry_.meshes) meshes.push_back(upload_mesh(*context_, mesh));
    // The records embed the handles of the geometry structures just made in meshes, not of those
    // in service. The new instance structure is therefore valid only together with this mesh list.
    InstanceStructure structure = stage_instance_structure(instances, meshes);
    float bounds[6];
    scene_bounds(geometry_, instances, bounds);
    MaterialTables tables = stage_material_tables();
    InstanceTables instance_tables = stage_instance_tables(instances, meshes, per_primitive_configuration());

    // Commit: nothing below can fail. The new instance structure replaces the
    // old one before the old geometry structures are released.
    commit_instance_structure(structure);
    // Assigning the new list releases the previous geometry structures. By now ias_ no longer
    // refers to them, which is why the instance structure is committed first.
    gpu_meshes_ = std::move(meshes);
    // The sizes differ when the identity instances were made up above. They are then taken into
    // the host list, so 3 meshes without instances become instances 0 to 2, which can be moved by
    // id and are joined by those added later.
    if (geometry_.instances.size() != instances.size()) {
        geometry_.instances = instances;
        // Set before commit_instance_tables() runs, which clears it again if the arrays were
        // computed for these instances.
        primitive_arrays_stale_ = true;
    }
    // Remembers the transforms that the instance structure was really built from, as the state to
    // return to when a later refit fails.
    committed_instances_ = std::move(instances);
    std::copy(bounds, bounds + 6, bounds_);
    commit_material_tables(tables);
    commit_instance_tables(instance_tables);
    built_ = true;
    // Advanced by build() and refit_ias(), so a stored value that no longer matches means the
    // geometry or its placement has been renewed. build_reuse_gas() does not advance it.
    ++geometry_build_revision_;
}

// Makes the periodic copies, the records, the instance structure and its update scratch without
// changing a member. The handles inside the records come from the given mesh list, which lets
// build() pass new meshes and refit_ias() pass the ones in service.
SceneManager::InstanceStructure SceneManager::stage_instance_structure(
    const std::vector<scene::SceneInstance>& instances, const std::vector<GpuMesh>& meshes) const {
    InstanceStructure s;
    s.copies = scene::periodic_copies(geometry_.meshes, instances, content_.repetition);
    const std::vector<platform::OptixInstance> records =
        instance_records(instances, meshes, s.copies, content_.repetition);
    s.instance_buffer = DeviceBuffer::upload(records, "ias inst", "ias inst");
    BuiltStructure ias = build_structure(*context_, instance_input(s.instance_buffer, records.size()), kIasFlags,
                                         "ias mem", "ias temp", "ias out", "ias build");
    // Allocated once with the size OptiX reported for updates and kept, so refits need no scratch
    // allocation of their own.
    s.update_buffer = DeviceBuffer::allocate(ias.update_bytes, "ias update buf");
    s.ias = std::move(ias.output);
    s.handle = ias.handle;
    return s;
}

// Replaces structure, handle, records, scratch and copy list as one unit. The copy list must match
// the record buffer, because refit_ias() uses its length and order to address records.
void SceneManager::commit_instance_structure(InstanceStructure& s) noexcept {
    ias_ = std::move(s.ias);
    ias_handle_ = s.handle;
    instance_buffer_ = std::move(s.instance_buffer);
    update_buffer_ = std::move(s.update_buffer);
    periodic_copies_ = std::move(s.copies);
    periodic_copies_stale_ = false;
}

void SceneManager::set_repetitive(std::int32_t count, float x_size, float y_size) {
    // Evaluated before the new repetition is stored, since it needs the old one for comparison.
    // Without an instance buffer nothing on the device can be out of date.
    const bool stale = instance_buffer_ && scene::periodic_copies_differ(periodic_copies_, content_.repetition,
                                                                         geometry_.meshes, geometry_.instances,
                                                                         {count, x_size, y_size});
    content_.set_repetition(count, x_size, y_size);
    // When the tile change yields different copies, the instance structure no longer fits the
    // content. Clearing built_ makes refit_ias() refuse, and the separate flag makes
    // build_reuse_gas() refuse too, as it would otherwise set built_ again over the old structure.
    if (stale) {
        periodic_copies_stale_ = true;
        built_ = false;
    }
}

// Brings moved instances into service. If the set of wrapped copies is unchanged, the structure is
// updated in place; otherwise the number or meaning of the records changes, which an update cannot
// express, and the instance structure is built anew over the same geometry structures.
void SceneManager::refit_ias() {
    if (!built_ || !instance_buffer_ || !update_buffer_)
        throw std::runtime_error("refit_ias: scene not built or update buffer not allocated. Call build() first.");
    // Moved instances may cross the tile's walls differently: with other
    // wrapped copies the instance structure is built anew.
    if (scene::periodic_copies(geometry_.meshes, geometry_.instances, content_.repetition) != periodic_copies_) {
        InstanceStructure structure = stage_instance_structure(geometry_.instances, gpu_meshes_);
        float bounds[6];
        scene_bounds(geometry_, geometry_.instances, bounds);
        InstanceTables instance_tables =
            stage_instance_tables(geometry_.instances, gpu_meshes_, per_primitive_configuration());
        // Copied before the first commit because the copy can throw; afterwards it is only moved.
        std::vector<scene::SceneInstance> committed = geometry_.instances;
        commit_instance_structure(structure);
        std::copy(bounds, bounds + 6, bounds_);
        commit_instance_tables(instance_tables);
        committed_instances_ = std::move(committed);
        ++geometry_build_revision_;
        return;
    }
    // The copies follow their originals' new transforms.
    const std::size_t originals = geometry_.instances.size();
    // Copy c lives at record originals + c, as instance_records() placed it: with 5 originals,
    // copy 1 is record 6. The originals' own records were already written by
    // update_instance_transform().
    for (std::size_t c = 0; c < periodic_copies_.size(); ++c) {
        const scene::PeriodicCopy& copy = periodic_copies_[c];
        float transform[12];
        scene::periodic_copy_transform(geometry_.instances[static_cast<std::size_t>(copy.instance)].transform, copy,
                                       content_.repetition, transform);
        auto* record = static_cast<char*>(instance_buffer_.get()) + (originals + c) * sizeof(platform::OptixInstance);
        // Queued on the same stream as the update below, so the new transforms are in the records
        // before the structure reads them.
        platform::check_cuda(platform::cuda_memcpy_async(record + offsetof(platform::OptixInstance, transform),
                                                         transform, 12 * sizeof(float),
                                                         platform::CopyKind::host_to_device, context_->stream()),
                             "update inst xform");
    }
    float bounds[6];
    // Taken over the originals alone; wrapped copies do not widen the scene bounds.
    scene_bounds(geometry_, geometry_.instances, bounds);
    // The instance tables and the per-primitive areas and normals that
    // element runs read follow the moved instances too; made aside first.
    InstanceTables instance_tables =
        stage_instance_tables(geometry_.instances, gpu_meshes_, per_primitive_configuration());
    std::vector<scene::SceneInstance> committed = geometry_.instances;
    // Failure has two routes. An OptiX refusal throws from inside the call and skips this branch,
    // with nothing committed. A CUDA error comes back as a non-zero status after the update was
    // queued, and then the state of the structure is unknown and the branch has to repair it.
    if (const platform::CudaStatus status =
            update_instance_structure(instance_buffer_, geometry_.instances.size() + periodic_copies_.size(),
                                      "ias refit")) {
        // The update may or may not have reached the structure: it goes back
        // to the committed transforms, so the scene stays as it was and a
        // retry can take the new ones. Only a structure that cannot be put
        // back keeps every run away until the next build.
        if (!restore_committed_instances()) built_ = false;
        // Throws the status of the failed refit once the repair has been tried, so the commits
        // below are not reached.
        platform::check_cuda(status, "ias refit");
    }
    std::copy(bounds, bounds + 6, bounds_);
    commit_instance_tables(instance_tables);
    committed_instances_ = std::move(committed);
    ++geometry_build_revision_;
}

// Updates the instance structure in place from the given records: ias_ is both source and target.
// The count must equal that of the last build, as OptiX does not let an update add or remove
// instances. The records may come from another buffer than instance_buffer_, which
// restore_committed_instances() relies on.
platform::CudaStatus SceneManager::update_instance_structure(const DeviceBuffer& records, std::size_t count,
                                                             const char* label) {
    platform::OptixAccelBuildOptions options;
    options.build_flags = kIasFlags;
    options.operation = platform::OptixBuildOperation::update;
    const platform::OptixBuildInput input = instance_input(records, count);
    // A local copy, so that ias_handle_ changes only after the call has been accepted.
    platform::OptixTraversableHandle handle = ias_handle_;
    // The update either takes the new transforms or leaves the structure as it was.
    platform::check_optix(platform::optix_api().accel_build(context_->device_context(), context_->stream(), &options,
                                                            &input, 1, update_buffer_.address(),
                                                            update_buffer_.bytes(), ias_.address(), ias_.bytes(),
                                                            &handle, nullptr, 0),
                          label);
    ias_handle_ = handle;
    // Waiting here turns errors of the queued work into a status the caller can act on. It also
    // means the records have been read when the function returns, so the caller may release its
    // buffer.
    return platform::cuda_stream_synchronize(context_->stream());
}

// Repeats the update with the transforms of the last commit. Meshes and periodic copies have not
// changed since then, so the record count fits the structure.
bool SceneManager::restore_committed_instances() noexcept {
    try {
        // The instance buffer keeps the new transforms for a retry; the
        // committed ones go up aside.
        const DeviceBuffer records = DeviceBuffer::upload(
            instance_records(committed_instances_, gpu_meshes_, periodic_copies_, content_.repetition), "ias restore",
            "ias restore");
        return update_instance_structure(records, committed_instances_.size() + periodic_copies_.size(),
                                         "ias restore") == platform::kCudaSuccess;
    } catch (...) {
        // An allocation, upload or OptiX failure counts as not restored. It must not escape, since
        // refit_ias() still has its own error to report.
        return false;
    }
}

// Renews material and instance tables while keeping the geometry and instance structures as last
// built or refitted, which is the route back to a runnable scene after clear_for_reuse(). Both
// sets are staged before either is committed, so a failure leaves the tables in service.
void SceneManager::build_reuse_gas() {
    if (gpu_meshes_.empty()) throw std::runtime_error("No GPU meshes to reuse. Call build() first.");
    if (periodic_copies_stale_)
        throw std::runtime_error("build_reuse_gas: the periodic tile changed after the last build. Call build() first.");
    scene::check_medium_hulls(content_);
    MaterialTables tables = stage_material_tables();
    InstanceTables instance_tables = stage_instance_tables(geometry_.instances, gpu_meshes_, per_primitive_configuration());
    commit_material_tables(tables);
    commit_instance_tables(instance_tables);
    built_ = true;
}

// Drops the material side and keeps structures, instance tables and per-primitive buffers.
// Spectral parameters and thermal wavelengths are released as well, and build_reuse_gas() does not
// upload those two, so their setters have to be called again.
void SceneManager::clear_for_reuse() {
    content_.clear_for_reuse();
    for (DeviceBuffer* b : {&materials_, &property_fields_, &surface_closures_, &thermal_closures_,
                            &texture_resources_, &texture_values_, &texture_wavelengths_, &texture_validity_,
                            &state_resources_, &state_values_, &emitter_, &spectral_params_, &thermal_wavelengths_,
                            &media_, &medium_map_})
        b->release();
    built_ = false;
}

// --- queries ----------------------------------------------------------------------------------

namespace {

// The medium records are compared byte by byte, so 0.0 against -0.0 counts as a change. Sizes are
// compared first to keep the read in range, and the empty case skips memcmp, whose pointers must
// not be null.
bool same_media(const scene::OpticalTurbidMediaTable& a, const scene::OpticalTurbidMediaTable& b) {
    return a.material_medium_ids == b.material_medium_ids && a.media.size() == b.media.size() &&
           (a.media.empty() ||
            std::memcmp(a.media.data(), b.media.data(), a.media.size() * sizeof(scene::OpticalTurbidMedium)) == 0);
}

}  // namespace

// Called before a run to catch content that was changed on the host after the last upload; without
// it a launch would silently use the older device copies. The emitter is compared as raw bytes, so
// a change in any part of the block counts.
void SceneManager::require_runnable() const {
    if (!built_) return;  // the run's own message says to build
    content_.build_refusal.require_none();
    // The emitter and the media reach the device at build (and
    // build_reuse_gas) only; the launches read those copies.
    if (emitter_ && std::memcmp(&uploaded_emitter_, &content_.emitter, sizeof uploaded_emitter_) != 0)
        throw std::runtime_error(
            "The scene's emitter changed since build() (set_emitter): call build() again before running it, or "
            "move the sun of a built scene with update_emitter_direction.");
    if (!same_media(uploaded_media_, content_.media))
        throw std::runtime_error(
            "The scene's optical turbid media changed since build() (set_optical_turbid_media or "
            "set_homogeneous_medium): call build() again before running it.");
}

// Counts triangles per instance, not per mesh: a mesh of 12 triangles placed 3 times adds 36.
// Instances whose mesh id is out of range are skipped. The host lists are used, so no build is
// needed.
std::uint32_t SceneManager::total_triangles() const {
    std::uint64_t n = 0;
    for (const scene::SceneInstance& inst : geometry_.instances)
        if (inst.mesh >= 0 && static_cast<std::size_t>(inst.mesh) < geometry_.meshes.size())
            n += geometry_.meshes[static_cast<std::size_t>(inst.mesh)].triangles.size();
    return static_cast<std::uint32_t>(n);
}

// One count per instance in instance order. Mesh ids are used as indices without a check, so they
// must be valid.
std::vector<std::int32_t> SceneManager::instance_triangle_counts() const {
    std::vector<std::int32_t> counts;
    counts.reserve(geometry_.instances.size());
    for (const scene::SceneInstance& inst : geometry_.instances)
        counts.push_back(static_cast<std::int32_t>(geometry_.meshes[static_cast<std::size_t>(inst.mesh)].triangles.size()));
    return counts;
}

// The prefix of the last committed tables has priority, so with tables in place this is the size
// of the scene on the device, even if instances were added since. Setters compare array lengths
// with this number, which keeps their arrays in step with the prefix that launches use.
std::uint32_t SceneManager::n_primitives() const {
    if (!prefix_.empty()) return static_cast<std::uint32_t>(prefix_.back());
    return static_cast<std::uint32_t>(geometry_.instanced_triangles());
}

void SceneManager::require_primitive_tables(const char* caller, bool areas) const {
    const std::uint64_t n = geometry_.instanced_triangles();
    // A scene without primitives needs no tables, so their absence is not an error.
    if (n == 0) return;
    // Areas are tested separately because thermal or SIF-only mode produces the prefix without
    // them.
    const bool made = areas ? (!prefix_.empty() && !primitive_areas_.empty()) : !prefix_.empty();
    if (made) return;
    throw std::runtime_error(std::string(caller) + ": the scene holds " + std::to_string(n) +
                             " primitives but its last build made no per-primitive tables; call "
                             "set_populate_primitive_soa(True), then build().");
}

std::vector<std::int32_t> SceneManager::primitive_material_ids() const {
    if (prefix_.empty()) return {};
    std::vector<std::int32_t> ids(static_cast<std::size_t>(prefix_.back()), 0);
    // The prefix describes the last committed tables and the instance list may have changed length
    // since. The smaller count keeps both indexable; primitives of instances not covered keep
    // material 0.
    const std::size_t covered = std::min(prefix_.size() - 1, geometry_.instances.size());
    for (std::size_t i = 0; i < covered; ++i) {
        const std::int32_t mesh = geometry_.instances[i].mesh;
        const std::int32_t material = geometry_.meshes[static_cast<std::size_t>(mesh)].material;
        // With the prefix 0, 12, 14, instance 1 fills the entries 12 and 13 with the material of
        // its mesh.
        std::fill(ids.begin() + prefix_[i], ids.begin() + prefix_[i + 1], material);
    }
    return ids;
}

// Computes the same running totals as the committed prefix, but from the host lists, so it works
// before a build. Counts 12 and 2 give 0, 12, 14.
std::vector<std::int32_t> SceneManager::instance_primitive_offsets() const {
    std::vector<std::int32_t> offsets(1, 0);
    for (std::int32_t count : instance_triangle_counts()) {
        // The sum is widened to 64 bits for the test, so the 32-bit addition below cannot
        // overflow.
        if (static_cast<std::int64_t>(offsets.back()) + count > std::numeric_limits<std::int32_t>::max())
            throw std::overflow_error("OptiX primitive count exceeds int range");
        offsets.push_back(offsets.back() + count);
    }
    return offsets;
}

std::vector<scene::WorldPrimitive> SceneManager::build_world_primitive_table() const {
    return scene::build_world_primitive_table(geometry_, "OptiX primitive count exceeds int range");
}

bool SceneManager::all_materials_diffuse() const {
    const auto& materials = content_.materials.materials;
    // Needed because all_of is true for an empty range, which would report a scene without
    // materials as diffuse.
    if (materials.empty()) return false;
    return std::all_of(materials.begin(), materials.end(), [](const scene::SceneMaterial& m) {
        const std::int32_t kind = scene::material_surface_kind(m);
        return kind == physics::kSurfaceModelLambertian || kind == physics::kSurfaceModelDiffuseTransmitter;
    });
}

// --- materials, spectra, modes ----------------------------------------------------------------

void SceneManager::set_num_bands(std::int32_t bands) {
    if (bands <= 0) throw std::invalid_argument("num_bands must be positive");
    // Changes the host value alone. Compiled closure tables take the band count when
    // stage_material_tables() next runs, so a scene already built keeps its tables until then.
    content_.num_bands = bands;
}

std::int32_t SceneManager::add_material(std::int32_t type, std::int32_t spectral_offset, std::int32_t energy_policy,
                                        std::uint32_t surface_id, const std::array<float, 8>& scalar_params) {
    const auto index = content_.materials.add_material(type, spectral_offset, energy_policy, surface_id, scalar_params);
    // The device material table is made during staging, so the scene has to pass through build()
    // or build_reuse_gas() before the new material can be used.
    built_ = false;
    return static_cast<std::int32_t>(index);
}

// Extends the host texture table and uploads nothing; the texture buffers follow when material
// tables are next staged, which requires at least one material in the scene. The returned value is
// the index the table reports.
std::int32_t SceneManager::add_texture2d(std::int32_t width, std::int32_t height, std::int32_t channels,
                                         const std::vector<float>& values, const std::vector<float>& wavelengths,
                                         const scene::TextureSampling& sampling,
                                         const std::vector<std::uint8_t>& validity) {
    return static_cast<std::int32_t>(
        content_.textures.add_texture2d(width, height, channels, values, wavelengths, sampling, validity));
}

std::int32_t SceneManager::add_rgb_texture2d(std::int32_t width, std::int32_t height, const std::vector<float>& values,
                                             bool decode_srgb, const std::vector<float>& model_scale,
                                             const std::vector<float>& model_data,
                                             const scene::TextureSampling& sampling,
                                             const std::vector<std::uint8_t>& validity) {
    return static_cast<std::int32_t>(content_.textures.add_rgb_texture2d(width, height, values, decode_srgb,
                                                                        model_scale, model_data, sampling, validity));
}

void SceneManager::bind_material_texture(std::int32_t material_id, std::int32_t quantity, std::int32_t resource_id,
                                         std::int32_t fallback_kind, float fallback_value) {
    content_.textures.bind_material_texture(material_id, quantity, resource_id, fallback_kind, fallback_value);
}

void SceneManager::upload_spectral_params(std::vector<float> values) {
    // Checked first, so a refused or failed upload keeps both sides.
    check_finite_buffer(values.data(), values.size(), "spectral parameters");
    DeviceBuffer staged = DeviceBuffer::upload(values, "spectral alloc", "spectral upload");
    // Swapping cannot fail, so host table and device buffer change together once the upload has
    // succeeded.
    content_.spectral_params.swap(values);
    spectral_params_ = std::move(staged);
}

void SceneManager::update_spectral_params(std::int32_t offset, const float* values, std::uint64_t count) {
    if (!spectral_params_) throw std::runtime_error("Spectral params not uploaded yet");
    const std::vector<float>& table = content_.spectral_params;
    // The count is compared before it is subtracted, because size minus count is unsigned and
    // would wrap. With 10 parameters and a count of 4 the largest offset is 6; an offset equal to
    // the size is accepted for a count of 0.
    if (offset < 0 || count > table.size() || static_cast<std::uint64_t>(offset) > table.size() - count)
        throw std::out_of_range("update_spectral_params: offset and length must lie inside the uploaded parameters");
    check_finite_buffer(values, count, "spectral parameters");
    // The device is written before the host table, so a copy that throws leaves the host values as
    // they were. An empty range skips the copy and its pointer.
    if (count > 0)
        platform::copy_host_to_device(static_cast<float*>(spectral_params_.get()) + offset, values,
                                      count * sizeof(float), "spectral update");
    content_.update_spectral_params(static_cast<std::size_t>(offset), values, static_cast<std::size_t>(count));
}

void SceneManager::update_emitter_direction(const std::array<float, 3>& direction) {
    // Kept for the way back: the new direction is stored on the host first, because that step also
    // validates it, and a failed device copy then has to undo it.
    const scene::EmitterBlock before = content_.emitter;
    content_.update_emitter_direction(direction);  // checks the values
    try {
        if (emitter_)
            platform::copy_host_to_device(emitter_.get(), &content_.emitter, sizeof content_.emitter, "emitter update");
    } catch (...) {
        content_.emitter = before;
        throw;
    }
    // The whole block went up, with whatever set_emitter changed since the build.
    if (emitter_) uploaded_emitter_ = content_.emitter;
}

// The wavelengths are checked and uploaded before the mode changes, whether thermal mode is being
// switched on or off. The mode also decides whether per-primitive tables are made, which takes
// effect when the instance tables are next staged.
void SceneManager::set_thermal_mode(bool enabled, std::vector<float> wavelengths) {
    scene::check_band_wavelengths(wavelengths);
    DeviceBuffer staged =
        DeviceBuffer::upload(wavelengths, "allocate thermal wavelengths", "upload thermal wavelengths");
    content_.set_thermal_mode(enabled, std::move(wavelengths));
    thermal_wavelengths_ = std::move(staged);
}

void SceneManager::set_sif_only_mode(bool enabled) {
    content_.sif_only_mode = enabled;
    // Leaving SIF-only mode returns to thermal radiance if thermal mode is still set and to
    // reflective otherwise. The thermal flag itself is not changed here, which is what makes this
    // return possible.
    content_.radiance_mode = enabled ? scene::kRadianceFluorescenceOnly
                                     : (content_.thermal_mode ? scene::kRadianceThermal : scene::kRadianceReflective);
}

// --- per-primitive and per-instance state -------------------------------------------------------
//
// Each setter checks first, makes its device copies aside (or, for the
// buffers reused at every call, writes them last), and publishes on the host
// state all-or-nothing; the device StateField tables of a publication or clear
// are uploaded aside before it is installed. So a refused call and a failed
// upload both leave the host copy, the device buffers and the publication as
// they were.

namespace {

// A buffer that already has the values' size is written in place instead of
// being replaced (the per-primitive temperatures change at every iteration of
// a process). When that write fails, the previous values are written back as
// far as the device allows, so the buffer keeps matching its host copy.
bool reusable(const DeviceBuffer& buffer, std::size_t bytes) { return buffer && bytes > 0 && buffer.bytes() == bytes; }

// Takes the length from the buffer and not from the vector, so the caller must have confirmed with
// reusable() that both have the same size; a shorter vector would be read past its end.
void overwrite(const DeviceBuffer& buffer, const std::vector<float>& values, const std::vector<float>& previous,
               const char* label) {
    try {
        platform::copy_host_to_device(buffer.get(), values.data(), buffer.bytes(), label);
    } catch (...) {
        // Previous values of another size do not belong to this buffer, for instance on the first
        // set after a change in primitive count, so they are not written back.
        if (previous.size() == values.size()) {
            try {
                platform::copy_host_to_device(buffer.get(), previous.data(), buffer.bytes(), label);
            } catch (...) {
            }
        }
        // Passes on the first failure. An error during the write-back was swallowed above, so it
        // does not hide the cause.
        throw;
    }
}

}  // namespace

// Returns a callback that state_ runs with the field set it is about to publish. If the uploads
// throw, the publication is abandoned. The callback keeps a reference to staged, so that object
// must outlive the call it is passed to.
PrimitiveProcessState::TablePreparation SceneManager::stage_state_field_tables(
    std::optional<StateFieldTables>& staged) const {
    return [this, &staged](const ProcessStateFieldSet& set, const std::vector<scene::PropertyField>& list) {
        // An unbuilt scene uploads nothing here: staging the material tables at the next build
        // clones the published fields and uploads them.
        if (!built_) return;
        const StateFieldRegistry& registry = get_process_state_field_registry(set);
        // Filled completely before it goes into staged, so a failure at the second or third upload
        // does not leave a partial set to install.
        StateFieldTables t;
        t.property_fields = DeviceBuffer::upload(list, "process field descriptor alloc", "process field descriptor upload");
        t.resources = DeviceBuffer::upload(registry.resources, "state resource upload", "state resource upload");
        t.values = DeviceBuffer::upload(registry.host_values, "state value upload", "state value upload");
        staged = std::move(t);
    };
}

void SceneManager::install_state_field_tables(std::optional<StateFieldTables>& staged) noexcept {
    // Empty when the scene was not built at the time of the call; the buffers in service then
    // stay.
    if (!staged) return;
    property_fields_ = std::move(staged->property_fields);
    state_resources_ = std::move(staged->resources);
    state_values_ = std::move(staged->values);
    staged.reset();
}

// Stages what it can, lets state_ publish, then installs the device side. Temperatures are also
// process StateFields, so besides their own buffer the field tables have to be renewed in the same
// call.
void SceneManager::set_primitive_temperatures(std::vector<float> temperatures) {
    const std::uint32_t n = n_primitives();
    if (n == 0)
        throw std::runtime_error(
            "set_primitive_temperatures: per-instance prefix sum not populated. Build the scene in thermal/SIF mode, "
            "or call set_populate_primitive_soa(true) before build().");
    if (temperatures.size() != n)
        throw std::invalid_argument("set_primitive_temperatures: array length " + std::to_string(temperatures.size()) +
                                 " does not match n_primitives() = " + std::to_string(n));
    // The usual case for repeated calls: with the same primitive count the buffer keeps its
    // address and no allocation takes place. Otherwise a new buffer is filled aside.
    const bool reuse = reusable(primitive_temperatures_, temperatures.size() * sizeof(float));
    DeviceBuffer fresh;
    if (!reuse)
        fresh = DeviceBuffer::upload(temperatures, "primitive temperatures alloc", "primitive temperatures upload");
    std::optional<StateFieldTables> tables;
    const PrimitiveProcessState::TablePreparation stage_tables = stage_state_field_tables(tables);
    // The vector has been moved from by the time the callback runs, so the callback reads the new
    // values from slot 0 of the set. state_.primitive_temperatures() still gives the previous ones
    // there, which overwrite() needs in case the write fails.
    state_.set_primitive_temperatures(
        std::move(temperatures), n, content_,
        [&](const ProcessStateFieldSet& set, const std::vector<scene::PropertyField>& list) {
            stage_tables(set, list);
            // The published slot holds the new temperatures; written last, as
            // the only step that touches a buffer in service.
            if (reuse)
                overwrite(primitive_temperatures_, set.slots[0].values, state_.primitive_temperatures(),
                          "primitive temperatures upload");
        });
    if (!reuse) primitive_temperatures_ = std::move(fresh);
    install_state_field_tables(tables);
}

// The process state is cleared first because the staging inside it can fail; the buffer is
// released after that, so a failed clear leaves the temperatures usable.
void SceneManager::clear_primitive_temperatures() {
    std::optional<StateFieldTables> tables;
    state_.clear_primitive_temperatures(content_, stage_state_field_tables(tables));
    install_state_field_tables(tables);
    primitive_temperatures_.release();
}

void SceneManager::set_primitive_emissivities(std::vector<float> emissivities) {
    if (emissivities.size() != n_primitives())
        throw std::invalid_argument("set_primitive_emissivities: array length " + std::to_string(emissivities.size()) +
                                 " does not match n_primitives() = " + std::to_string(n_primitives()));
    // Checked before the device sees them, so the host state below takes them.
    check_primitive_emissivities(emissivities);
    const bool reuse = reusable(primitive_emissivities_, emissivities.size() * sizeof(float));
    DeviceBuffer fresh;
    // In the reuse case the device is written before the host takes the values. A refusal by
    // state_ after that would leave the two apart, hence the check above.
    if (reuse)
        overwrite(primitive_emissivities_, emissivities, state_.primitive_emissivities(), "primitive emissivities upload");
    else
        fresh = DeviceBuffer::upload(emissivities, "primitive emissivities alloc", "primitive emissivities upload");
    state_.set_primitive_emissivities(std::move(emissivities), n_primitives());
    if (!reuse) primitive_emissivities_ = std::move(fresh);
}

// Releases the device buffer and leaves state_ as it is. Without a buffer reusable() is false, so
// the next set uploads into a new one.
void SceneManager::clear_primitive_emissivities() noexcept { primitive_emissivities_.release(); }

namespace {

// An empty buffer yields an empty copy, so restoring a snapshot also restores the absence of a
// buffer.
DeviceBuffer device_copy(const DeviceBuffer& from, const char* label) {
    if (!from) return {};
    DeviceBuffer copy = DeviceBuffer::allocate(from.bytes(), label);
    platform::check_cuda(platform::cuda_memcpy(copy.get(), from.get(), from.bytes(),
                                               platform::CopyKind::device_to_device),
                         label);
    return copy;
}

}  // namespace

// Takes real copies, because the setters may overwrite a buffer of matching size in place and
// would change a snapshot that only shared it. The scene stays in service meanwhile.
SceneManager::ThermalSnapshot SceneManager::snapshot_primitive_thermal_state() const {
    ThermalSnapshot s;
    s.temperatures = device_copy(primitive_temperatures_, "thermal snapshot copy");
    s.emissivities = device_copy(primitive_emissivities_, "thermal snapshot copy");
    s.property_fields = device_copy(property_fields_, "thermal snapshot copy");
    s.state_resources = device_copy(state_resources_, "thermal snapshot copy");
    s.state_values = device_copy(state_values_, "thermal snapshot copy");
    s.host = state_.snapshot_thermal_state(content_);
    return s;
}

// Consumes the snapshot, so it can be restored once. Its Property field list also holds the
// material entries of the time it was taken, so it belongs to the material tables that were in
// service then.
void SceneManager::restore_primitive_thermal_state(ThermalSnapshot&& s) noexcept {
    state_.restore_thermal_state(std::move(s.host), content_);
    primitive_temperatures_ = std::move(s.temperatures);
    primitive_emissivities_ = std::move(s.emissivities);
    property_fields_ = std::move(s.property_fields);
    state_resources_ = std::move(s.state_resources);
    state_values_ = std::move(s.state_values);
}

// Gives both faces of a primitive the same spectra by passing a copy as the back side.
void SceneManager::set_primitive_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands) {
    std::vector<float> back = spectra;
    set_primitive_sif_spectra_sided(std::move(spectra), std::move(back), n_sif_bands);
}

void SceneManager::set_primitive_sif_spectra_sided(std::vector<float> front, std::vector<float> back,
                                                   std::int32_t n_sif_bands) {
    // Checked before anything is staged on the device.
    state_.check_sided_sif_spectra(front.size(), back.size(), n_sif_bands, n_primitives());
    // One buffer holds the whole front block and then the whole back block: with 6 floats per side
    // the back starts at float 6 of 12.
    std::vector<float> both(front);
    both.insert(both.end(), back.begin(), back.end());
    DeviceBuffer staged = DeviceBuffer::upload(
        both, primitive_sif_spectra_ ? "primitive sif spectra realloc" : "primitive sif spectra alloc",
        "primitive sif spectra upload");
    std::optional<StateFieldTables> tables;
    // Host publication comes before the buffer is replaced; if it throws, the staged buffer is
    // discarded and the old spectra stay in service.
    state_.set_primitive_sif_spectra_sided(std::move(front), std::move(back), n_sif_bands, n_primitives(), content_,
                                           stage_state_field_tables(tables));
    primitive_sif_spectra_ = std::move(staged);
    install_state_field_tables(tables);
}

// Has no device buffer of its own: the values reach the device through the StateField tables
// staged during publication. The lengths are checked by state_, which gets the primitive count for
// that.
void SceneManager::set_primitive_fluorescence_state_sided(std::vector<float> normal_face,
                                                          std::vector<float> reverse_face, std::int32_t n_sif_bands,
                                                          std::vector<float> apar, std::int32_t n_apar_bands,
                                                          std::vector<float> absorption_partition,
                                                          std::vector<float> fluorescence_yield,
                                                          std::int32_t matrix_set_id) {
    std::optional<StateFieldTables> tables;
    state_.set_primitive_fluorescence_state_sided(std::move(normal_face), std::move(reverse_face), n_sif_bands,
                                                  std::move(apar), n_apar_bands, std::move(absorption_partition),
                                                  std::move(fluorescence_yield), matrix_set_id, n_primitives(),
                                                  content_, stage_state_field_tables(tables));
    install_state_field_tables(tables);
}

void SceneManager::clear_primitive_sif_spectra() {
    std::optional<StateFieldTables> tables;
    state_.clear_primitive_sif_spectra(content_, stage_state_field_tables(tables));
    install_state_field_tables(tables);
    primitive_sif_spectra_.release();
}

void SceneManager::set_instance_turbid_thermal_state(std::vector<float> temperature_sunlit,
                                                     std::vector<float> temperature_shaded,
                                                     std::vector<float> sunlit_fraction,
                                                     std::vector<float> emissivity) {
    // Taken from the host instance list, not from the prefix, since these values belong to
    // instances and need no per-primitive tables.
    const std::size_t n = geometry_.instances.size();
    if (temperature_sunlit.size() != n || temperature_shaded.size() != n || sunlit_fraction.size() != n ||
        emissivity.size() != n)
        throw std::invalid_argument("set_instance_turbid_thermal_state: every array length must equal num_instances()");
    check_instance_turbid_thermal_values(temperature_sunlit, temperature_shaded, sunlit_fraction, emissivity);
    std::array<DeviceBuffer, 4> staged;
    // The order sunlit temperature, shaded temperature, sunlit fraction, emissivity is fixed:
    // publish_thermal_state() stores the same order and build_scene_launch_block() passes the
    // buffers on by index.
    const std::vector<float>* lists[4] = {&temperature_sunlit, &temperature_shaded, &sunlit_fraction, &emissivity};
    const char* labels[4] = {"instance turbid sunlit temperature upload", "instance turbid shaded temperature upload",
                             "instance turbid sunlit fraction upload", "instance turbid emissivity upload"};
    for (int k = 0; k < 4; ++k) staged[static_cast<std::size_t>(k)] = DeviceBuffer::upload(*lists[k], labels[k], labels[k]);
    state_.set_instance_turbid_thermal_state(std::move(temperature_sunlit), std::move(temperature_shaded),
                                             std::move(sunlit_fraction), std::move(emissivity),
                                             geometry_.instances.size());
    instance_thermal_ = std::move(staged);
}

void SceneManager::clear_instance_turbid_thermal_state() noexcept {
    state_.clear_instance_turbid_thermal_state();
    for (DeviceBuffer& b : instance_thermal_) b.release();
}

// Publishes temperatures, emissivities and the four instance lists as one step. All lengths and
// values are checked first, then all device copies are made, then state_ publishes, and the
// buffers are swapped in last, so a failure on the way leaves the previous state complete.
void SceneManager::publish_thermal_state(ThermalStatePublication&& p, const std::function<void()>& last_step) {
    const std::uint32_t n = n_primitives();
    if (n == 0)
        throw std::runtime_error(
            "set_primitive_temperatures: per-instance prefix sum not populated. Build the scene in thermal/SIF mode, "
            "or call set_populate_primitive_soa(true) before build().");
    if (p.primitive_temperature.size() != n)
        throw std::invalid_argument("set_primitive_temperatures: array length " +
                                 std::to_string(p.primitive_temperature.size()) + " does not match n_primitives() = " +
                                 std::to_string(n));
    if (p.primitive_emissivity.size() != n)
        throw std::invalid_argument("set_primitive_emissivities: array length " +
                                 std::to_string(p.primitive_emissivity.size()) + " does not match n_primitives() = " +
                                 std::to_string(n));
    const std::size_t instances = geometry_.instances.size();
    // Points into p, so these lists must not be used after p is moved into state_ below.
    const std::vector<float>* lists[4] = {&p.instance_temperature_sunlit, &p.instance_temperature_shaded,
                                          &p.instance_sunlit_fraction, &p.instance_emissivity};
    for (const std::vector<float>* list : lists) {
        if (list->size() != instances)
            throw std::runtime_error(
                "set_instance_turbid_thermal_state: every array length must equal num_instances()");
    }
    // The lengths were confirmed above, which is what allows n and instances to serve as element
    // counts here.
    check_finite_buffer(p.primitive_temperature.data(), n, "primitive temperatures");
    check_finite_buffer(p.primitive_emissivity.data(), n, "primitive emissivities");
    check_finite_buffer(p.instance_temperature_sunlit.data(), instances, "instance temperature_sunlit");
    check_finite_buffer(p.instance_temperature_shaded.data(), instances, "instance temperature_shaded");
    check_finite_buffer(p.instance_sunlit_fraction.data(), instances, "instance sunlit_fraction");
    check_finite_buffer(p.instance_emissivity.data(), instances, "instance emissivity");
    // Fresh device copies: no buffer in service is written before the install.
    DeviceBuffer temperatures =
        DeviceBuffer::upload(p.primitive_temperature, "primitive temperatures alloc", "primitive temperatures upload");
    DeviceBuffer emissivities =
        DeviceBuffer::upload(p.primitive_emissivity, "primitive emissivities alloc", "primitive emissivities upload");
    std::array<DeviceBuffer, 4> thermal;
    const char* labels[4] = {"instance turbid sunlit temperature upload", "instance turbid shaded temperature upload",
                             "instance turbid sunlit fraction upload", "instance turbid emissivity upload"};
    for (std::size_t k = 0; k < 4; ++k) thermal[k] = DeviceBuffer::upload(*lists[k], labels[k], labels[k]);
    std::optional<StateFieldTables> tables;
    const PrimitiveProcessState::TablePreparation stage_tables = stage_state_field_tables(tables);
    state_.publish_thermal_state(std::move(p), content_,
                                 [&](const ProcessStateFieldSet& set, const std::vector<scene::PropertyField>& list) {
                                     stage_tables(set, list);
                                     // Runs after every upload and still inside the publication,
                                     // so a caller can attach a step of its own: if it throws,
                                     // nothing has been installed and the old state stays in
                                     // service.
                                     if (last_step) last_step();
                                 });
    // Nothing below can fail.
    primitive_temperatures_ = std::move(temperatures);
    primitive_emissivities_ = std::move(emissivities);
    instance_thermal_ = std::move(thermal);
    install_state_field_tables(tables);
}

// Addresses in the order in which the setters store the lists. They own nothing and hold until the
// lists are set again, published or cleared.
std::array<std::uint64_t, 4> SceneManager::instance_thermal_buffers() const {
    std::array<std::uint64_t, 4> out{};
    for (std::size_t k = 0; k < 4; ++k) out[k] = instance_thermal_[k].address();
    return out;
}

void SceneManager::set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands) {
    // Multiplied in 64 bits: 50000 bands times 50000 instances is 2500000000, more than a 32-bit
    // integer holds.
    const std::int64_t b = static_cast<std::int64_t>(n_sif_bands) * static_cast<std::int64_t>(geometry_.instances.size());
    if (static_cast<std::int64_t>(spectra.size()) != b)
        throw std::runtime_error("set_instance_sif_spectra: array length " + std::to_string(spectra.size()) +
                                 " != n_sif_bands * num_instances = " + std::to_string(b));
    DeviceBuffer staged = DeviceBuffer::upload(spectra, "instance sif spectra alloc", "instance sif spectra upload");
    state_.set_instance_sif_spectra(std::move(spectra), n_sif_bands, geometry_.instances.size());
    instance_sif_spectra_ = std::move(staged);
}

void SceneManager::clear_instance_sif_spectra() noexcept {
    state_.clear_instance_sif_spectra();
    instance_sif_spectra_.release();
}

void SceneManager::set_instance_sif_source_fields(InstanceSifSourceFields fields, std::int32_t n_sif_bands,
                                                  std::int32_t spatial_cell_stride, std::int32_t theta_bins,
                                                  std::int32_t phi_bins) {
    // The previous fields go first whatever the outcome: a refused or failed
    // call leaves the scene without instance source fields.
    clear_instance_sif_source_fields();
    // The layout values are stored in the fields first, because the length check reads them from
    // there.
    fields.n_sif_bands = n_sif_bands;
    fields.spatial_cell_stride = spatial_cell_stride;
    fields.orientation_theta_bins = theta_bins;
    fields.orientation_phi_bins = phi_bins;
    const std::uint64_t n = geometry_.instances.size();
    // Used twice: here before the uploads, and again by state_, which receives it with the fields.
    const auto check_lengths = [](const InstanceSifSourceFields& f, std::uint64_t instances) {
        if (!instance_sif_layout_matches(f, instance_sif_layout(f, instances)))
            throw std::runtime_error("set_instance_sif_source_fields: array length mismatch");
        for (std::uint64_t i = 0; i < instances; ++i) {
            // The cells of each instance must fit in the common stride. A grid of 4 x 4 x 2 has 32
            // cells and fits a stride of 32, but not one of 31. The array lengths were checked
            // just before, so three dimensions per instance can be read.
            const std::int64_t nx = f.grid_dims[3 * i], ny = f.grid_dims[3 * i + 1], nz = f.grid_dims[3 * i + 2];
            if (nx <= 0 || ny <= 0 || nz <= 0 || nx * ny * nz > f.spatial_cell_stride)
                throw std::runtime_error("set_instance_sif_source_fields: invalid instance grid");
        }
    };
    // Comes before the length check, as the expected lengths are derived from these dimensions.
    if (n_sif_bands < 1 || spatial_cell_stride < 1 || theta_bins < 1 || phi_bins < 1)
        throw std::runtime_error("set_instance_sif_source_fields: dimensions must be positive");
    check_lengths(fields, n);
    // The index of each buffer is its slot in the launch block's instance_fluorescence_sources, so
    // a reordering here has to be matched by the code that reads those slots.
    std::array<DeviceBuffer, 7> staged;
    staged[0] = DeviceBuffer::upload(fields.spatial_spectra, "instance SIF spatial field upload",
                                     "instance SIF spatial field upload");
    staged[1] = DeviceBuffer::upload(fields.orientation_spectra, "instance SIF orientation field upload",
                                     "instance SIF orientation field upload");
    staged[2] = DeviceBuffer::upload(fields.joint_spectra, "instance SIF joint field upload",
                                     "instance SIF joint field upload");
    staged[3] = DeviceBuffer::upload(fields.direct_joint_spectra, "instance SIF direct joint field upload",
                                     "instance SIF direct joint field upload");
    staged[4] = DeviceBuffer::upload(fields.bounds_min, "instance SIF bounds min upload", "instance SIF bounds min upload");
    staged[5] = DeviceBuffer::upload(fields.bounds_max, "instance SIF bounds max upload", "instance SIF bounds max upload");
    staged[6] = DeviceBuffer::upload(fields.grid_dims, "instance SIF grid dimensions upload",
                                     "instance SIF grid dimensions upload");
    state_.set_instance_sif_source_fields(std::move(fields), n, check_lengths);
    instance_sif_sources_ = std::move(staged);
}

void SceneManager::clear_instance_sif_source_fields() noexcept {
    state_.clear_instance_sif_source_fields();
    for (DeviceBuffer& b : instance_sif_sources_) b.release();
}

// --- launches ---------------------------------------------------------------------------------

std::vector<HitGroupData> SceneManager::collect_hit_group_data() const {
    // One entry per device mesh in mesh order, matching the SBT offset of twice the mesh index in
    // instance_records(). The addresses belong to gpu_meshes_, so entries have to be collected
    // again after a build.
    std::vector<HitGroupData> data;
    data.reserve(gpu_meshes_.size());
    for (const GpuMesh& g : gpu_meshes_)
        data.push_back({g.vertices.address(), g.normals.address(), g.texcoords.address(), g.indices.address(),
                        g.material, 0});
    return data;
}

// Collects addresses and counts into three tables and lets the scene code assemble the block. It
// uploads nothing and checks nothing; require_runnable() covers changed content. The addresses are
// those of the moment, so a setter that replaces a buffer makes an earlier block outdated.
scene::SceneLaunchBlock SceneManager::build_scene_launch_block() const {
    scene::DeviceSceneTables t;
    t.ias_handle = ias_handle_;
    t.materials = materials_.address();
    t.spectral_params = spectral_params_.address();
    t.property_fields = property_fields_.address();
    t.surface_closures = surface_closures_.address();
    t.thermal_closures = thermal_closures_.address();
    t.texture_resources = texture_resources_.address();
    t.texture_values = texture_values_.address();
    t.texture_wavelengths = texture_wavelengths_.address();
    t.texture_validity = texture_validity_.address();
    t.emitter = emitter_.address();
    t.thermal_wavelengths = thermal_wavelengths_.address();
    t.optical_turbid_media = media_.address();
    t.material_medium_map = medium_map_.address();
    t.mesh_material_ids = mesh_material_ids_.address();
    t.gpu_mesh_count = static_cast<std::uint32_t>(gpu_meshes_.size());
    t.instance_mesh_ids = instance_mesh_ids_.address();
    t.instance_transforms = instance_transforms_.address();
    t.mesh_triangle_counts = mesh_triangle_counts_.address();
    // Comes from the committed tables and not from the instance list: without per-primitive tables
    // it is 0, in step with the empty table buffers beside it.
    t.instance_count = instance_table_count_;
    t.max_triangles_per_mesh = max_triangles_per_mesh_;
    t.mesh_vertex_buffers = mesh_vertex_ptrs_.address();
    t.mesh_texcoord_buffers = mesh_texcoord_ptrs_.address();
    t.mesh_index_buffers = mesh_index_ptrs_.address();
    // Read as minimum x, y, z followed by maximum x, y, z, which is a different order from the one
    // scene_bounds() writes.
    const std::array<float, 6> box = aabb();
    for (int k = 0; k < 3; ++k) {
        t.bounds_min[k] = box[static_cast<std::size_t>(k)];
        t.bounds_max[k] = box[static_cast<std::size_t>(3 + k)];
    }
    scene::DeviceStateFieldTables s;
    // The counts come from the host registry and the addresses from the device buffers. They agree
    // because both are replaced in the same publication or commit.
    const StateFieldRegistry& registry = get_process_state_field_registry(*state_.fields().set);
    s.resources = state_resources_.address();
    s.resource_count = static_cast<std::uint32_t>(registry.resources.size());
    s.values = state_values_.address();
    s.value_count = static_cast<std::uint32_t>(registry.host_values.size());
    for (int k = 0; k < 6; ++k) s.binding_slots[k] = state_.fields().binding_indices[static_cast<std::size_t>(k)];
    scene::DevicePrimitiveState p;
    // The length that launches assume for the per-primitive buffers, and the one the setters
    // checked their arrays against.
    p.n_primitives = n_primitives();
    p.primitive_temperatures = primitive_temperatures_.address();
    p.instance_primitive_prefix = prefix_buffer_.address();
    p.primitive_emissivities = primitive_emissivities_.address();
    for (int k = 0; k < 4; ++k) p.instance_turbid_thermal[k] = instance_thermal_[static_cast<std::size_t>(k)].address();
    p.primitive_fluorescence = primitive_sif_spectra_.address();
    p.instance_fluorescence = instance_sif_spectra_.address();
    for (int k = 0; k < 7; ++k)
        p.instance_fluorescence_sources[k] = instance_sif_sources_[static_cast<std::size_t>(k)].address();
    // Grid stride and bin counts describe how the seven source buffers are indexed, so they are
    // read from the same fields those buffers were uploaded from.
    const InstanceSifSourceFields& f = state_.instance_sif_source_fields();
    p.spatial_cell_stride = f.spatial_cell_stride;
    p.orientation_theta_bins = f.orientation_theta_bins;
    p.orientation_phi_bins = f.orientation_phi_bins;
    p.fluorescence_band_count = state_.sif_band_count();
    p.fluorescence_matrix_set = state_.fluorescence_matrix_set_id();
    p.face_resolved_fluorescence = state_.sif_spectra_given_directly();
    // Thermal and fluorescence launches see the resident fields of their kind.
    const scene::DeviceObservationField observation =
        optix::select_observation_field(turbid_, observation_, content_.radiance_mode, num_instances());
    return scene::assemble_scene_launch_block(content_, t, s, p, observation);
}

}  // namespace vorn
