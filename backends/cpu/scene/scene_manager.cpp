#include "backends/cpu/scene/scene_manager.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/capabilities/scene/medium_hulls.h"
#include "core/capabilities/scene/periodic_copies.h"

namespace vorn::embree {

namespace {

constexpr RTCSceneFlags kFilteredFlags = static_cast<RTCSceneFlags>(
    static_cast<int>(RTC_SCENE_FLAG_ROBUST) | static_cast<int>(RTC_SCENE_FLAG_FILTER_FUNCTION_IN_ARGUMENTS));
constexpr RTCSceneFlags kUnfilteredFlags = RTC_SCENE_FLAG_FILTER_FUNCTION_IN_ARGUMENTS;
constexpr const char* kPrimitiveOverflow = "Embree primitive count exceeds int range";

// Row-major 3 x 4 to Embree's column-major 4 x 4.
void column_major(const float* m, float out[16]) {
    const float columns[16] = {m[0], m[4], m[8],  0.0f, m[1], m[5], m[9],  0.0f,
                               m[2], m[6], m[10], 0.0f, m[3], m[7], m[11], 1.0f};
    for (int i = 0; i < 16; ++i) out[i] = columns[i];
}

// Embree reads the scene's own vertex and index arrays when it can: they
// never change after add_mesh and live as long as the scene manager, which
// releases its Embree scenes first. Embree's vector loads read up to 4 bytes
// past the last vertex, so the vertex array is shared only when its storage
// reaches that far (add_mesh leaves one spare element); otherwise Embree
// gets copies.
void set_mesh_buffers(RTCDevice device, RTCGeometry geometry, const scene::SceneMesh& mesh) {
    static_assert(sizeof(physics::Vec3) == 3 * sizeof(float) && sizeof(scene::TriangleIndices) == 3 * sizeof(std::uint32_t),
                  "mesh arrays are Embree's FLOAT3 and UINT3 layouts");
    if (mesh.vertices.capacity() > mesh.vertices.size()) {
        rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, mesh.vertices.data(), 0,
                                   sizeof(physics::Vec3), mesh.vertices.size());
        check_embree(device, "rtcSetSharedGeometryBuffer(vertex)");
        // Indices were checked to lie in [0, vertex count) when the mesh was added.
        rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, mesh.triangles.data(), 0,
                                   sizeof(scene::TriangleIndices), mesh.triangles.size());
        check_embree(device, "rtcSetSharedGeometryBuffer(index)");
        return;
    }
    auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, mesh.vertices.size()));
    check_embree(device, "rtcSetNewGeometryBuffer(vertex)");
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        vertices[3 * i + 0] = mesh.vertices[i].x;
        vertices[3 * i + 1] = mesh.vertices[i].y;
        vertices[3 * i + 2] = mesh.vertices[i].z;
    }
    auto* indices = static_cast<std::uint32_t*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, mesh.triangles.size()));
    check_embree(device, "rtcSetNewGeometryBuffer(index)");
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        indices[3 * t + 0] = static_cast<std::uint32_t>(mesh.triangles[t].v0);
        indices[3 * t + 1] = static_cast<std::uint32_t>(mesh.triangles[t].v1);
        indices[3 * t + 2] = static_cast<std::uint32_t>(mesh.triangles[t].v2);
    }
}

SceneHandle build_prototype(RTCDevice device, const scene::SceneMesh& mesh, bool set_flags, bool filtered) {
    SceneHandle prototype = create_scene(device, filtered ? kFilteredFlags : kUnfilteredFlags, set_flags);
    GeometryHandle triangles(rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE));
    check_embree(device, "rtcNewGeometry");
    set_mesh_buffers(device, triangles.get(), mesh);
    if (filtered) {
        rtcSetGeometryEnableFilterFunctionFromArguments(triangles.get(), true);
        check_embree(device, "rtcSetGeometryEnableFilterFunctionFromArguments");
    }
    rtcCommitGeometry(triangles.get());
    check_embree(device, "rtcCommitGeometry(mesh)");
    rtcAttachGeometryByID(prototype.get(), triangles.get(), 0);
    check_embree(device, "rtcAttachGeometryByID(mesh)");
    triangles.reset();
    rtcCommitScene(prototype.get());
    check_embree(device, "rtcCommitScene(mesh)");
    return prototype;
}

InstanceFrame make_frame(const float* m) {
    InstanceFrame f{};
    for (int i = 0; i < 12; ++i) f.xform[i] = m[i];
    const float a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], g = m[6], h = m[8], i = m[9], k = m[10];
    const float cof[9] = {e * k - g * i, g * h - d * k, d * i - e * h,
                          c * i - b * k, a * k - c * h, b * h - a * i,
                          b * g - c * e, c * d - a * g, a * e - b * d};
    for (int j = 0; j < 9; ++j) f.cofactor[j] = cof[j];
    const float det = a * cof[0] + b * cof[1] + c * cof[2];
    f.det_sign = det > 0.0f ? 1.0f : (det < 0.0f ? -1.0f : 0.0f);
    return f;
}

}  // namespace

std::vector<InstanceFrame> EmbreeSceneManager::committed_frames(const std::vector<scene::SceneInstance>& instances,
                                                                const std::vector<scene::PeriodicCopy>& copies) const {
    std::vector<InstanceFrame> frames;
    frames.reserve(instances.size() + copies.size());
    scene::place_top_level_instances(instances, copies, content_.repetition,
                                     [&](std::size_t, const float* transform, std::size_t) {
                                         frames.push_back(make_frame(transform));
                                     });
    return frames;
}

EmbreeSceneManager::EmbreeSceneManager() : device_(create_device()) { content_.num_bands = 1; }

// Members are released in reverse order: prototype scenes, then the
// top-level scene, then the device, and last the host tables Embree read.
EmbreeSceneManager::~EmbreeSceneManager() = default;

void EmbreeSceneManager::require_built_structures() const {
    if (!built_ || !top_level_) throw std::runtime_error("Embree: build the scene before tracing rays");
}

void EmbreeSceneManager::require_built() const {
    require_runnable();
    require_built_structures();
}

void EmbreeSceneManager::require_current_build() const {
    require_built();
    if (content_.geometry.instances.size() != built_instance_count_ ||
        content_.geometry.meshes.size() != built_mesh_count_) {
        throw std::runtime_error("Embree: meshes or instances were added after the last build; "
                                 "build the scene before tracing rays");
    }
}

std::uint32_t EmbreeSceneManager::prototype_scene_flags(std::size_t mesh) const {
    return mesh < prototype_flags_.size() ? prototype_flags_[mesh] : 0u;
}
std::uint32_t EmbreeSceneManager::top_level_scene_flags() const { return top_level_flags_; }

// A mesh may name a material that does not exist yet when it is added; by
// the time the material tables are compiled it must exist, or the transport
// would read past the material table.
void EmbreeSceneManager::compile_material_tables() {
    scene::check_mesh_materials(content_);
    content_.compile_materials();
    // The compile rebuilt the Property field table: the process StateFields
    // are appended behind the material entries again.
    state_.refresh_bindings(content_);
}

void EmbreeSceneManager::build() {
    scene::check_medium_hulls(content_);
    compile_material_tables();
    if (n_primitives() > kMaxGlobalPrimitives) {
        throw std::overflow_error("Embree primitive count exceeds int range");
    }
    build_embree_geometry();
    recompute_bounds();
    ++geometry_build_revision_;
}

// The top-level scene over `prototypes`: instance k as geometry k, then the
// wrapped copies of a periodic scene's wall-crossing instances, each with its
// original's table entry (mesh, material, first global primitive).
EmbreeSceneManager::TopLevel EmbreeSceneManager::stage_top_level(const std::vector<SceneHandle>& prototypes,
                                                                 const std::vector<scene::SceneInstance>& instances,
                                                                 bool filters) const {
    RTCDevice device = device_.get();
    const auto& meshes = content_.geometry.meshes;
    TopLevel t;
    t.top = create_scene(device, kFilteredFlags, filters);
    t.copies = scene::periodic_copies(meshes, instances, content_.repetition);
    t.table.reserve(instances.size() + t.copies.size());
    t.frames.reserve(instances.size() + t.copies.size());
    std::vector<std::int32_t> firsts(instances.size());
    std::int32_t first = 0;
    for (std::size_t k = 0; k < instances.size(); ++k) {
        firsts[k] = first;
        first += static_cast<std::int32_t>(meshes[static_cast<std::size_t>(instances[k].mesh)].triangles.size());
    }
    scene::place_top_level_instances(instances, t.copies, content_.repetition, [&](std::size_t k, const float* transform,
                                                                                   std::size_t original) {
        const std::int32_t mesh = instances[original].mesh;
        GeometryHandle geometry(rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE));
        check_embree(device, "rtcNewGeometry(instance)");
        rtcSetGeometryInstancedScene(geometry.get(), prototypes[static_cast<std::size_t>(mesh)].get());
        check_embree(device, "rtcSetGeometryInstancedScene");
        float xform[16];
        column_major(transform, xform);
        rtcSetGeometryTransform(geometry.get(), 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, xform);
        check_embree(device, "rtcSetGeometryTransform");
        rtcCommitGeometry(geometry.get());
        check_embree(device, "rtcCommitGeometry(instance)");
        const unsigned id = rtcAttachGeometry(t.top.get(), geometry.get());
        check_embree(device, "rtcAttachGeometry(instance)");
        if (id != k) throw std::runtime_error("Embree error in rtcAttachGeometry(instance): unexpected geometry id");
        t.frames.push_back(make_frame(transform));
        t.table.push_back({mesh, meshes[static_cast<std::size_t>(mesh)].material, firsts[original]});
    });
    rtcCommitScene(t.top.get());
    check_embree(device, "rtcCommitScene(top level)");
    return t;
}

void EmbreeSceneManager::commit_top_level(TopLevel& t) noexcept {
    top_level_ = std::move(t.top);
    instance_table_ = std::move(t.table);
    instance_frames_ = std::move(t.frames);
    periodic_copies_ = std::move(t.copies);
}

// Everything is built aside and swapped in at the end, so a failing Embree
// call leaves the previous scenes, instance table and flags in place.
void EmbreeSceneManager::build_embree_geometry() {
    RTCDevice device = device_.get();
    const auto& meshes = content_.geometry.meshes;

    const scene::OpticalTurbidMediaTable& media = content_.media;
    bool filters = false;
    for (const scene::SceneMesh& mesh : meshes) {
        const std::int32_t medium = medium_for_material(mesh.material);
        if (medium >= 0 && media.media[static_cast<std::size_t>(medium)].medium_kind == scene::kMediumHomogeneous) {
            filters = true;
        }
    }

    std::vector<SceneHandle> prototypes;
    std::vector<std::uint32_t> prototype_flags;
    prototypes.reserve(meshes.size());
    prototype_flags.reserve(meshes.size());
    for (const scene::SceneMesh& mesh : meshes) {
        const bool boundary = filters && medium_for_material(mesh.material) >= 0;
        prototypes.push_back(build_prototype(device, mesh, filters, boundary));
        prototype_flags.push_back(filters ? static_cast<std::uint32_t>(boundary ? kFilteredFlags : kUnfilteredFlags)
                                          : 0u);
    }
    TopLevel top = stage_top_level(prototypes, content_.geometry.instances, filters);

    // Commit: nothing below can throw.
    commit_top_level(top);
    prototypes_ = std::move(prototypes);
    prototype_flags_ = std::move(prototype_flags);
    top_level_flags_ = filters ? static_cast<std::uint32_t>(kFilteredFlags) : 0u;
    filters_enabled_ = filters;
    built_instance_count_ = content_.geometry.instances.size();
    built_mesh_count_ = meshes.size();
    periodic_copies_stale_ = false;
    built_ = true;
}

void EmbreeSceneManager::recompute_bounds() {
    float lo[3] = {1e30f, 1e30f, 1e30f};
    float hi[3] = {-1e30f, -1e30f, -1e30f};
    for (const scene::SceneInstance& instance : content_.geometry.instances) {
        const scene::SceneMesh& mesh = content_.geometry.meshes[static_cast<std::size_t>(instance.mesh)];
        physics::Vec3 mlo = mesh.vertices.front(), mhi = mesh.vertices.front();
        for (const physics::Vec3& v : mesh.vertices) {
            mlo = {std::min(mlo.x, v.x), std::min(mlo.y, v.y), std::min(mlo.z, v.z)};
            mhi = {std::max(mhi.x, v.x), std::max(mhi.y, v.y), std::max(mhi.z, v.z)};
        }
        for (int corner = 0; corner < 8; ++corner) {
            const physics::Vec3 p{(corner & 1) ? mhi.x : mlo.x, (corner & 2) ? mhi.y : mlo.y,
                                  (corner & 4) ? mhi.z : mlo.z};
            const float* m = instance.transform;
            const float w[3] = {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3],
                                m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                                m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], w[a]);
                hi[a] = std::max(hi[a], w[a]);
            }
        }
    }
    if (content_.geometry.instances.empty()) {
        for (int a = 0; a < 3; ++a) lo[a] = hi[a] = 0.0f;
    }
    bounds_max_z_ = hi[2];
    bounds_min_z_ = lo[2];
    bounds_min_x_ = lo[0];
    bounds_max_x_ = hi[0];
    bounds_min_y_ = lo[1];
    bounds_max_y_ = hi[1];
}

void EmbreeSceneManager::build_reuse_gas() {
    // Without geometry from a full build there is nothing to reuse; marking
    // the scene built here would let queries run without a top-level scene.
    if (!top_level_) throw std::runtime_error("build_reuse_gas: scene geometry not built. Call build() first.");
    if (periodic_copies_stale_) {
        throw std::runtime_error("build_reuse_gas: the periodic tile changed after the last build. Call build() first.");
    }
    scene::check_medium_hulls(content_);
    compile_material_tables();
    built_ = true;
}

void EmbreeSceneManager::refit_ias() {
    if (!built_ || !top_level_) throw std::runtime_error("refit_ias: scene not built. Call build() first.");
    // Moved instances may cross the tile's walls differently: the copies are
    // made again, and with them the top-level scene when they changed.
    // Instances added since the build wait for the next build.
    const auto& all = content_.geometry.instances;
    const std::vector<scene::SceneInstance> instances(all.begin(),
                                                      all.begin() + static_cast<std::ptrdiff_t>(built_instance_count_));
    const std::vector<scene::PeriodicCopy> copies =
        scene::periodic_copies(content_.geometry.meshes, instances, content_.repetition);
    if (copies != periodic_copies_) {
        TopLevel top = stage_top_level(prototypes_, instances, filters_enabled_);
        commit_top_level(top);
        recompute_bounds();
        ++geometry_build_revision_;
        return;
    }
    std::vector<InstanceFrame> frames = committed_frames(instances, copies);
    // Transforms reach Embree only here: an instance geometry committed
    // earlier would be traversed with its new transform inside the old
    // top-level bounds, so rays would see it only where the two overlap.
    RTCDevice device = device_.get();
    for (std::size_t k = 0; k < frames.size(); ++k) {
        RTCGeometry geometry = rtcGetGeometry(top_level_.get(), static_cast<unsigned>(k));
        check_embree(device, "rtcGetGeometry");
        if (geometry == nullptr) throw std::runtime_error("refit_ias: rtcGetGeometry returned null");
        float columns[16];
        column_major(frames[k].xform, columns);
        rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, columns);
        check_embree(device, "rtcSetGeometryTransform");
        rtcCommitGeometry(geometry);
        check_embree(device, "rtcCommitGeometry(instance)");
    }
    rtcCommitScene(top_level_.get());
    check_embree(device, "rtcCommitScene(refit)");
    instance_frames_ = std::move(frames);
    recompute_bounds();
    ++geometry_build_revision_;
}

void EmbreeSceneManager::set_repetitive(std::int32_t repetitions, float x_size, float y_size) {
    // A built scene whose wrapped copies the new tile would change must be
    // built again before it is traced.
    const bool stale =
        top_level_ && scene::periodic_copies_differ(periodic_copies_, content_.repetition, content_.geometry.meshes,
                                                    content_.geometry.instances, {repetitions, x_size, y_size});
    content_.set_repetition(repetitions, x_size, y_size);
    if (stale) {
        periodic_copies_stale_ = true;
        built_ = false;
    }
}

void EmbreeSceneManager::update_instance_transform(std::int64_t id, const float* xform) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= content_.geometry.instances.size()) {
        throw std::runtime_error("update_instance_transform: id out of range");
    }
    scene::check_instance_transforms(xform, 1);
    scene::SceneInstance& instance = content_.geometry.instances[static_cast<std::size_t>(id)];
    for (int i = 0; i < 12; ++i) instance.transform[i] = xform[i];
    // The Embree copy is updated by refit_ias (or the next build).
    if (top_level_ && instance_geometry_id(static_cast<std::size_t>(id)) >= 0) {
        RTCGeometry geometry = rtcGetGeometry(top_level_.get(), static_cast<unsigned>(id));
        check_embree(device_.get(), "rtcGetGeometry");
        if (geometry == nullptr) throw std::runtime_error("update_instance_transform: rtcGetGeometry returned null");
    }
}

void EmbreeSceneManager::clear_for_reuse() {
    content_.clear_for_reuse();
    // The material tables are gone: queries and runs wait for build or build_reuse_gas.
    built_ = false;
}

// --- modes ---------------------------------------------------------------

void EmbreeSceneManager::set_thermal_mode(bool enabled, std::vector<float> wavelengths) {
    content_.set_thermal_mode(enabled, std::move(wavelengths));
}

void EmbreeSceneManager::set_sif_only_mode(bool enabled) {
    content_.sif_only_mode = enabled;
    content_.radiance_mode = enabled ? scene::kRadianceFluorescenceOnly
                                     : (content_.thermal_mode ? scene::kRadianceThermal : scene::kRadianceReflective);
}

std::vector<std::uint64_t> EmbreeSceneManager::instance_triangle_counts() const {
    std::vector<std::uint64_t> counts;
    counts.reserve(content_.geometry.instances.size());
    for (const scene::SceneInstance& instance : content_.geometry.instances) {
        counts.push_back(content_.geometry.meshes[static_cast<std::size_t>(instance.mesh)].triangles.size());
    }
    return counts;
}

std::vector<std::uint64_t> EmbreeSceneManager::get_instance_primitive_offsets() const {
    std::vector<std::uint64_t> offsets(1, 0);
    for (std::uint64_t count : instance_triangle_counts()) offsets.push_back(offsets.back() + count);
    return offsets;
}

std::vector<scene::WorldPrimitive> EmbreeSceneManager::build_world_primitive_table() const {
    return scene::build_world_primitive_table(content_.geometry, kPrimitiveOverflow);
}

std::vector<scene::WorldPrimitive> EmbreeSceneManager::committed_world_primitive_table() const {
    // An instance the last build did not attach has no committed frame; runs
    // refuse such a scene (require_current_build) before they ask.
    return scene::build_world_primitive_table(content_.geometry, kPrimitiveOverflow, [this](std::size_t k) {
        return k < instance_frames_.size() ? instance_frames_[k].xform : content_.geometry.instances[k].transform;
    });
}

}  // namespace vorn::embree
