// Emulated acceleration-structure builds (see acceleration.h). Every input is
// read from emulated device memory and range-checked first; the Embree scene
// is made aside and registered only once it is complete, so a failed build
// leaves the registry as it was.
#include "backends/optix/platform/emulated/acceleration.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "backends/optix/platform/emulated/optix_objects.h"
#include "backends/optix/platform/emulated/state.h"

namespace vorn::optix::platform::emulated {

// A build request passes the injected-failure check and validation, must bring buffers as large as
// sizes_for reports, and then runs under the device work lock, with the registry lock taken for
// shorter stretches inside it. A new build fills a private AccelStructure from copied triangles,
// or from instances attached to scenes already registered, so geometry has to be built before the
// instances that name it. An update takes another path and rewrites the transforms of a registered
// instance scene. Serial numbers tell a rebuilt child from the one an instance structure read, and
// snapshot_traversables uses them to mark stale entries.
AccelStructure::~AccelStructure() {
    if (scene != nullptr) rtcReleaseScene(scene);
}

namespace {

// Three 4-byte values: the size of one vertex and also of one index triplet. It serves as the
// default stride and as the smallest one accepted.
constexpr std::size_t kTriangleBytes = 12;

// The map is ordered by address so that a freed range can be erased in one sweep. Shared ownership
// lets a snapshot keep a scene alive after its entry is erased or replaced. Serials start at 1, so
// 0 stays the mark of a structure not yet registered.
struct Registry {
    std::mutex mutex;
    std::map<OptixTraversableHandle, std::shared_ptr<const AccelStructure>> structures;
    std::uint64_t next_serial = 1;
};

Registry& registry() {
    static Registry r;
    return r;
}

// One Embree device serves every emulated structure; made on first use.
RTCDevice embree_device() {
    static RTCDevice device = rtcNewDevice(nullptr);
    return device;
}

// Callers test the result directly in an if, which relies on success being zero. It takes the
// platform state mutex, so it must not be called with that lock held.
OptixResult injected(const char* call) {
    int status = 0;
    return take_injected_failure(call, nullptr, kOptixErrorUnknown, &status) ? status : kOptixSuccess;
}

// Emulated device addresses are host addresses, so a cast is the whole translation. It proves
// nothing about the range; callers check that with device_range_live before reading.
const void* address(std::uint64_t a) { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(a)); }

// Sizes the emulation asks for: enough that callers must allocate real
// buffers of their own, so a missing or short buffer shows.
std::size_t items(const OptixBuildInput& input) {
    return input.type == OptixBuildInputType::triangles ? input.triangle_array.num_index_triplets
                                                        : input.instance_array.num_instances;
}
// The size query and the build both use this, so a buffer of the reported size is accepted. Ten
// triangles with updates allowed give 896 output bytes, 448 temporary bytes and 288 for an update;
// without the flag the update size is 0.
OptixAccelBufferSizes sizes_for(const OptixAccelBuildOptions& options, const OptixBuildInput& input) {
    const std::size_t n = items(input);
    OptixAccelBufferSizes s;
    s.output_size_in_bytes = 256 + 64 * n;
    s.temp_size_in_bytes = 128 + 32 * n;
    s.temp_update_size_in_bytes = (options.build_flags & kOptixBuildFlagAllowUpdate) ? 128 + 16 * n : 0;
    return s;
}

// The emulation takes one build input, as the module passes.
bool valid_request(OptixDeviceContext context, const OptixAccelBuildOptions* options, const OptixBuildInput* inputs,
                   unsigned count) {
    // Only the context, host pointers and counts are checked here. Device ranges are left to
    // read_triangles and read_instances, which know the strides and record sizes.
    if (!live_context(context) || options == nullptr || inputs == nullptr || count != 1) return false;
    const OptixBuildInput& in = *inputs;
    if (in.type == OptixBuildInputType::triangles) {
        const OptixBuildInputTriangleArray& t = in.triangle_array;
        return t.vertex_buffers != nullptr && t.flags != nullptr && t.num_sbt_records == 1;
    }
    return in.type == OptixBuildInputType::instances;
}

struct Triangles {
    std::vector<float> vertices;  // 3 per vertex
    std::vector<std::uint32_t> indices;  // 3 per triangle
};

// Reads the triangle input from device memory; false when a range is not
// device memory or an index names no vertex.
bool read_triangles(const OptixBuildInputTriangleArray& t, Triangles* out) {
    // A stride of zero means tightly packed. A nonzero stride below 12 is refused below, since
    // neighbouring elements would overlap.
    const std::size_t vstride = t.vertex_stride_in_bytes ? t.vertex_stride_in_bytes : kTriangleBytes;
    const std::size_t istride = t.index_stride_in_bytes ? t.index_stride_in_bytes : kTriangleBytes;
    if (vstride < kTriangleBytes || istride < kTriangleBytes) return false;
    const auto* vbase = static_cast<const unsigned char*>(address(t.vertex_buffers[0]));
    const auto* ibase = static_cast<const unsigned char*>(address(t.index_buffer));
    // The last vertex needs only its own 12 bytes, not a full stride: four vertices at stride 16
    // need 16 * 3 + 12 = 60 bytes. The count is tested first because zero minus one would wrap.
    if (t.num_vertices > 0 && !device_range_live(vbase, vstride * (t.num_vertices - 1) + kTriangleBytes)) return false;
    if (t.num_index_triplets > 0 && !device_range_live(ibase, istride * (t.num_index_triplets - 1) + kTriangleBytes))
        return false;
    out->vertices.resize(3 * std::size_t{t.num_vertices});
    // Copying bytes allows strides and addresses that are not aligned for float, and leaves the
    // vertices packed for Embree.
    for (std::size_t v = 0; v < t.num_vertices; ++v) std::memcpy(&out->vertices[3 * v], vbase + v * vstride, kTriangleBytes);
    out->indices.resize(3 * std::size_t{t.num_index_triplets});
    for (std::size_t i = 0; i < t.num_index_triplets; ++i) {
        std::memcpy(&out->indices[3 * i], ibase + i * istride, kTriangleBytes);
        // Valid indices run from 0 to num_vertices - 1, so with four vertices an index of 4 is
        // refused. With no vertices, every triplet fails. The caller drops the partly filled
        // output on failure.
        for (int k = 0; k < 3; ++k)
            if (out->indices[3 * i + k] >= t.num_vertices) return false;
    }
    return true;
}

// Reads the instance records; false when they are not device memory.
bool read_instances(const OptixBuildInputInstanceArray& a, std::vector<OptixInstance>* out) {
    out->resize(a.num_instances);
    // An empty instance list succeeds without looking at the address, so the address may then be
    // null.
    if (a.num_instances == 0) return true;
    const std::size_t bytes = sizeof(OptixInstance) * a.num_instances;
    if (!device_range_live(address(a.instances), bytes)) return false;
    std::memcpy(out->data(), address(a.instances), bytes);
    return true;
}

// Asking for the error also clears it, and Embree keeps it per thread. One call therefore answers
// for the Embree calls this thread made since the last query, and a second call would report none.
bool embree_failed() { return rtcGetDeviceError(embree_device()) != RTC_ERROR_NONE; }

// A scene that owns its reference; released on every failure path.
struct SceneRef {
    RTCScene scene = nullptr;
    ~SceneRef() {
        if (scene != nullptr) rtcReleaseScene(scene);
    }
    // Hands the reference to the caller and leaves null behind, so the destructor then releases
    // nothing.
    RTCScene release() { return std::exchange(scene, nullptr); }
};

RTCScene new_scene() {
    RTCScene scene = rtcNewScene(embree_device());
    // Without this flag Embree ignores filter functions passed in the query arguments. It is set
    // before the scene is committed.
    if (scene != nullptr) rtcSetSceneFlags(scene, RTC_SCENE_FLAG_FILTER_FUNCTION_IN_ARGUMENTS);
    return scene;
}

// Row-major 3 x 4 to Embree's column-major 4 x 4.
void column_major(const float* m, float out[16]) {
    // The translation m[3], m[7], m[11] lands in elements 12 to 14, and m[1], from the second
    // column of the first row, in element 4. The added bottom row is 0 0 0 1.
    const float c[16] = {m[0], m[4], m[8], 0.0f, m[1], m[5], m[9], 0.0f, m[2], m[6], m[10], 0.0f, m[3], m[7], m[11], 1.0f};
    std::memcpy(out, c, sizeof c);
}

// Returns a committed scene whose reference the caller owns, or null on failure.
RTCScene build_triangle_scene(const Triangles& t) {
    SceneRef scene{new_scene()};
    if (scene.scene == nullptr) return nullptr;
    RTCGeometry g = rtcNewGeometry(embree_device(), RTC_GEOMETRY_TYPE_TRIANGLE);
    if (g == nullptr) return nullptr;
    const std::size_t nv = t.vertices.size() / 3, nt = t.indices.size() / 3;
    // Embree allocates and owns both buffers, so the Triangles object may go away once they are
    // filled. Null results are tolerated here and turned into a failure after the geometry has
    // been released.
    auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, nv));
    auto* i = static_cast<std::uint32_t*>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, nt));
    if (v != nullptr && nv > 0) std::memcpy(v, t.vertices.data(), sizeof(float) * t.vertices.size());
    if (i != nullptr && nt > 0) std::memcpy(i, t.indices.data(), sizeof(std::uint32_t) * t.indices.size());
    // Any-hit programs run as per-query filters.
    rtcSetGeometryEnableFilterFunctionFromArguments(g, true);
    // The geometry is committed before the scene, or the scene would not see its data. Attaching
    // takes a reference of its own, which is why the local one can be released straight after.
    rtcCommitGeometry(g);
    rtcAttachGeometryByID(scene.scene, g, 0);
    rtcReleaseGeometry(g);
    rtcCommitScene(scene.scene);
    if (embree_failed() || v == nullptr || i == nullptr) return nullptr;
    return scene.release();
}

// Caller holds the registry lock. Null when the record names no live
// geometry structure.
const AccelStructure* find_geometry(const Registry& r, OptixTraversableHandle handle) {
    // An instance structure counts as not found, which limits nesting to instances of geometry.
    // The returned pointer holds no reference, so it is good only while the lock is held.
    auto it = r.structures.find(handle);
    if (it == r.structures.end() || it->second->type != OptixBuildInputType::triangles) return nullptr;
    return it->second.get();
}

OptixResult build_instances(const std::vector<OptixInstance>& records, AccelStructure* out) {
    Registry& r = registry();
    // Held for the whole build, so a child cannot be retired between its lookup and its use.
    std::lock_guard<std::mutex> lock(r.mutex);
    SceneRef scene{new_scene()};
    if (scene.scene == nullptr) return kOptixErrorUnknown;
    out->instances.resize(records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        const OptixInstance& rec = records[k];
        const AccelStructure* child = find_geometry(r, rec.traversable_handle);
        if (child == nullptr) return kOptixErrorInvalidValue;  // a freed, stale or foreign handle
        RTCGeometry g = rtcNewGeometry(embree_device(), RTC_GEOMETRY_TYPE_INSTANCE);
        if (g == nullptr) return kOptixErrorUnknown;
        rtcSetGeometryInstancedScene(g, child->scene);
        float xform[16];
        column_major(rec.transform, xform);
        rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, xform);
        rtcCommitGeometry(g);
        // The geometry ID is the record index. update_instances relies on this to find the
        // geometry of record k, and links are stored at the same index.
        rtcAttachGeometryByID(scene.scene, g, static_cast<unsigned>(k));
        rtcReleaseGeometry(g);
        InstanceLink& link = out->instances[k];
        link.child = rec.traversable_handle;
        // The handle is only an address and may be reused; the serial pins the exact build that
        // was instanced.
        link.child_serial = child->serial;
        link.instance_id = rec.instance_id;
        link.sbt_offset = rec.sbt_offset;
        link.visibility_mask = rec.visibility_mask;
        std::memcpy(link.transform, rec.transform, sizeof link.transform);
    }
    rtcCommitScene(scene.scene);
    if (embree_failed()) return kOptixErrorUnknown;
    out->scene = scene.release();
    return kOptixSuccess;
}

// Re-reads the transforms of an instance structure in place. The instances
// must name the same structures as at the build; everything is checked
// before the scene changes.
OptixResult update_instances(const std::vector<OptixInstance>& records, AccelStructure& target) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // An update can neither add nor remove instances: a structure built from three records accepts
    // exactly three.
    if (records.size() != target.instances.size()) return kOptixErrorInvalidValue;
    for (std::size_t k = 0; k < records.size(); ++k) {
        const AccelStructure* child = find_geometry(r, records[k].traversable_handle);
        // Equal handles are not enough. If the child was rebuilt at the same address, its serial
        // has moved on, say from 5 to 9, while this scene still instances the old one, so the
        // update is refused.
        if (child == nullptr || records[k].traversable_handle != target.instances[k].child ||
            child->serial != target.instances[k].child_serial)
            return kOptixErrorInvalidValue;
    }
    for (std::size_t k = 0; k < records.size(); ++k) {
        // rtcGetGeometry lends the geometry without adding a reference, so there is nothing to
        // release here.
        RTCGeometry g = rtcGetGeometry(target.scene, static_cast<unsigned>(k));
        float xform[16];
        column_major(records[k].transform, xform);
        rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, xform);
        rtcCommitGeometry(g);
        // The child and its serial are not rewritten, because the first loop has shown them
        // unchanged.
        InstanceLink& link = target.instances[k];
        link.instance_id = records[k].instance_id;
        link.sbt_offset = records[k].sbt_offset;
        link.visibility_mask = records[k].visibility_mask;
        std::memcpy(link.transform, records[k].transform, sizeof link.transform);
    }
    rtcCommitScene(target.scene);
    return embree_failed() ? kOptixErrorUnknown : kOptixSuccess;
}

}  // namespace

// accel_build takes this lock before the registry lock; code needing both must keep that order. It
// is not recursive, so a holder must not call accel_build.
std::mutex& device_work_mutex() {
    static std::mutex m;
    return m;
}

// Works from the item count and flags alone and reads no device memory, so input addresses are not
// checked at this stage.
OptixResult accel_compute_memory_usage(OptixDeviceContext context, const OptixAccelBuildOptions* options,
                                       const OptixBuildInput* inputs, unsigned count, OptixAccelBufferSizes* sizes) {
    if (OptixResult r = injected("optixAccelComputeMemoryUsage")) return r;
    if (!valid_request(context, options, inputs, count) || sizes == nullptr) return kOptixErrorInvalidValue;
    *sizes = sizes_for(*options, *inputs);
    return kOptixSuccess;
}

// The unnamed second parameter is ignored: the build is finished when the call returns. Emitted
// properties are not supported, and a request for them is refused.
OptixResult accel_build(OptixDeviceContext context, void*, const OptixAccelBuildOptions* options,
                        const OptixBuildInput* inputs, unsigned count, std::uint64_t temp, std::size_t temp_bytes,
                        std::uint64_t output, std::size_t output_bytes, OptixTraversableHandle* handle,
                        const void* emitted, unsigned emitted_count) {
    if (OptixResult r = injected("optixAccelBuild")) return r;
    if (!valid_request(context, options, inputs, count) || handle == nullptr || emitted != nullptr ||
        emitted_count != 0)
        return kOptixErrorInvalidValue;
    const OptixAccelBufferSizes need = sizes_for(*options, *inputs);
    const bool update = options->operation == OptixBuildOperation::update;
    // An update request without the allow-update flag needs 0 temporary bytes, so its temp address
    // is not examined. Whether the update is permitted depends on the flag stored at the original
    // build.
    const std::size_t temp_need = update ? need.temp_update_size_in_bytes : need.temp_size_in_bytes;
    if (temp_bytes < temp_need || (temp_need > 0 && !device_range_live(address(temp), temp_need)) ||
        output_bytes < need.output_size_in_bytes || !device_range_live(address(output), need.output_size_in_bytes))
        return kOptixErrorInvalidValue;
    std::lock_guard<std::mutex> work(device_work_mutex());
    Registry& r = registry();

    if (update) {
        std::shared_ptr<const AccelStructure> existing;
        {
            // The lock covers only the lookup, because update_instances takes the same mutex. The
            // copied pointer keeps the structure alive in between.
            std::lock_guard<std::mutex> lock(r.mutex);
            auto it = r.structures.find(output);
            if (it != r.structures.end()) existing = it->second;
        }
        if (!existing || !existing->allow_update || existing->type != OptixBuildInputType::instances ||
            inputs->type != OptixBuildInputType::instances)
            return kOptixErrorInvalidValue;
        std::vector<OptixInstance> records;
        if (!read_instances(inputs->instance_array, &records)) return kOptixErrorInvalidValue;
        // Launches and builds are serialised by the work lock; nothing traces meanwhile.
        if (OptixResult res = update_instances(records, const_cast<AccelStructure&>(*existing))) return res;
        *handle = output;
        return kOptixSuccess;
    }

    // Created as a non-const object, which is what makes the const_cast in the update path legal
    // later. On an early return its destructor releases any scene it has.
    auto built = std::make_shared<AccelStructure>();
    built->type = inputs->type;
    built->allow_update = (options->build_flags & kOptixBuildFlagAllowUpdate) != 0;
    if (inputs->type == OptixBuildInputType::triangles) {
        Triangles t;
        if (!read_triangles(inputs->triangle_array, &t)) return kOptixErrorInvalidValue;
        built->scene = build_triangle_scene(t);
        if (built->scene == nullptr) return kOptixErrorUnknown;
    } else {
        std::vector<OptixInstance> records;
        if (!read_instances(inputs->instance_array, &records)) return kOptixErrorInvalidValue;
        built->instance_buffer = inputs->instance_array.instances;
        if (OptixResult res = build_instances(records, built.get())) return res;
    }
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Numbered only on registration, so a failed build uses up no serial. The lock makes the
        // number and the map entry appear together.
        built->serial = r.next_serial++;
        // A structure built before into this memory is retired.
        r.structures[output] = std::move(built);
    }
    *handle = output;
    return kOptixSuccess;
}

void forget_acceleration_structures(const void* base, std::size_t bytes) noexcept {
    const auto first = static_cast<OptixTraversableHandle>(reinterpret_cast<std::uintptr_t>(base));
    // The range is half open: base 4096 with 512 bytes erases handles 4096 to 4607 and keeps 4608.
    // A size of zero still covers the base address itself.
    const OptixTraversableHandle end = first + (bytes == 0 ? 1 : bytes);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.structures.lower_bound(first);
    while (it != r.structures.end() && it->first < end) it = r.structures.erase(it);
}

TraversableSnapshot snapshot_traversables() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    TraversableSnapshot snapshot;
    // Everything starts out valid and the next loop withdraws that where needed. Geometry
    // structures have no instances, so they stay valid. The copied pointers keep the scenes alive
    // after the lock is released.
    for (const auto& [handle, structure] : r.structures) snapshot[handle] = TraversableEntry{structure, true};
    for (auto& [handle, entry] : snapshot) {
        for (const InstanceLink& link : entry.structure->instances) {
            auto child = r.structures.find(link.child);
            // One missing or rebuilt child is enough to make the whole instance structure invalid,
            // so the search stops there.
            if (child == r.structures.end() || child->second->serial != link.child_serial) {
                entry.valid = false;
                break;
            }
        }
    }
    return snapshot;
}

}  // namespace vorn::optix::platform::emulated
