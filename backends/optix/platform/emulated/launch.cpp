// Emulated optixLaunch and the device calls of the programs it runs. The
// raygen program runs once per launch index on the worker pool (the depth
// of each (x, y) in order on one thread), in waves of (x, y) columns; the
// sums the programs add to (atomic_add_sum) are added after each wave in
// column order, z within a column, so a launch gives the same sums bit for
// bit at any thread count. A trace is
// an Embree query on the traversable's scene, with the any-hit program of
// the candidate's hit record as per-query filter, then the closest-hit or
// miss program of the records the binding table holds at the computed
// indices. Everything a program asks about its ray and hit is per-thread
// state, saved and restored around nested traces.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/platform/emulated/acceleration.h"
#include "backends/optix/platform/emulated/optix_objects.h"
#include "backends/optix/platform/emulated/state.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/platform/program_registry.h"
#include "backends/optix/programs/device_api.h"
#include "core/physics/transform.h"
#include "core/runtime/host_interpreter.h"
#include "core/runtime/worker_pool.h"

namespace vorn::optix::platform {
namespace emulated {
namespace {

// A failure of a device program: ends the launch with its text.
struct LaunchFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct HitRecord {
    HostProgram closest_hit = nullptr;
    HostProgram any_hit = nullptr;
    const void* data = nullptr;
};

struct MissRecord {
    HostProgram miss = nullptr;
    const void* data = nullptr;
};

// What one launch fixed before its programs run.
struct Launch {
    unsigned dims[3] = {1, 1, 1};
    unsigned max_trace_depth = 0;
    std::vector<HitRecord> hits;
    std::vector<MissRecord> misses;
    bool any_hit_programs = false;
    TraversableSnapshot traversables;
};

// A program's addition to a sum, applied after its wave.
struct SumAddition {
    double* sum;
    double value;
};
using SumAdditions = std::vector<SumAddition>;

// (x, y) columns run in one wave; their additions are held until it ends.
constexpr std::uint64_t kWaveColumns = std::uint64_t{1} << 14;

// The ray and hit a program running on this thread asks about.
struct ProgramState {
    const Launch* launch = nullptr;
    unsigned index[3] = {0, 0, 0};
    unsigned depth = 0;
    unsigned* payload[2] = {nullptr, nullptr};
    device::Vec3 origin{0, 0, 0}, direction{0, 0, 1};
    float tmin = 0.0f, tmax = 0.0f;
    unsigned primitive = 0, instance_index = 0, instance_id = 0;
    float u = 0.0f, v = 0.0f;
    const void* data = nullptr;
    const float* transform = nullptr;
    bool back_face = false;
    bool ignore = false, terminate = false;
    SumAdditions* additions = nullptr;  // of this launch index's column
    const runtime::RunState* run = nullptr;  // of the launch, stopped on Ctrl-C
};

thread_local ProgramState current;

constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

std::mutex failure_mutex;
std::string last_failure;

void set_last_failure(const std::string& text) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    last_failure = text;
}

const ProgramState& in_launch() {
    if (current.launch == nullptr) throw LaunchFault("device call outside a launch");
    return current;
}

const void* at(std::uint64_t a) { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(a)); }

std::string hex(std::uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// The group of the record header at `address`, when it is one of the pipeline's.
OptixProgramGroup record_group(const OptixPipelineObject& pipeline, std::uint64_t address) {
    if (!device_range_live(at(address), kOptixSbtRecordHeaderSize)) return nullptr;
    OptixProgramGroup g = program_group_of_sbt_header(at(address));
    for (OptixProgramGroup p : pipeline.groups)
        if (p == g) return g;
    return nullptr;
}

bool records_live(std::uint64_t base, unsigned stride, unsigned count) {
    if (count == 0) return true;
    if (stride < kOptixSbtRecordHeaderSize || stride % kOptixSbtRecordAlignment != 0) return false;
    return device_range_live(at(base), std::size_t{stride} * count);
}

// --- the trace ---------------------------------------------------------------------

struct TraceQuery {
    RTCRayQueryContext base;  // first: Embree hands the filter this address
    const AccelStructure* structure;
    unsigned sbt_offset;
    unsigned visibility_mask;
    unsigned flags;
    bool accepted_final = false;  // a hit was accepted for good (terminate)
    std::exception_ptr fault;
};

// The hit record index of a candidate on instance `k` (or of the geometry
// structure traced directly when k is invalid).
std::size_t hit_record_index(const TraceQuery& q, unsigned k) {
    const unsigned instance_offset =
        k < q.structure->instances.size() ? q.structure->instances[k].sbt_offset : 0;
    return std::size_t{instance_offset} + q.sbt_offset;
}

void check_hit_index(std::size_t index) {
    const std::size_t count = current.launch->hits.size();
    if (index >= count)
        throw LaunchFault("optixTrace: hit record " + std::to_string(index) + " outside the binding table's " +
                          std::to_string(count) + " hit records");
}

// Fills the hit part of the state from Embree's answer for lane i.
void set_hit_state(const TraceQuery& q, unsigned k, unsigned primitive, float t, float u, float v, float ng_x,
                   float ng_y, float ng_z) {
    const bool instanced = k < q.structure->instances.size();
    current.tmax = t;
    current.primitive = primitive;
    current.instance_index = instanced ? k : 0;
    current.instance_id = instanced ? q.structure->instances[k].instance_id : 0;
    current.u = u;
    current.v = v;
    current.transform = instanced ? q.structure->instances[k].transform : kIdentity;
    // Facing is decided in object space: the sign of the object direction
    // against the winding normal is sign(world direction . cofactor Ng) x sign(det).
    float cof[9];
    const float det_sign = physics::cofactor_matrix(current.transform, cof);
    const physics::Vec3 w = physics::multiply3x3(cof, {ng_x, ng_y, ng_z});
    const float s = physics::dot(current.direction, w);
    current.back_face = det_sign < 0.0f ? s < 0.0f : s > 0.0f;
}

void any_hit_filter(const RTCFilterFunctionNArguments* args) {
    auto* q = reinterpret_cast<TraceQuery*>(args->context);
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] == 0) continue;
        if (q->accepted_final || q->fault) {
            args->valid[i] = 0;
            continue;
        }
        const unsigned k = RTCHitN_instID(args->hit, args->N, i, 0);
        const bool instanced = k < q->structure->instances.size();
        const unsigned mask = instanced ? q->structure->instances[k].visibility_mask : 0xFFu;
        if ((mask & q->visibility_mask & 0xFFu) == 0) {
            args->valid[i] = 0;
            continue;
        }
        try {
            const std::size_t index = hit_record_index(*q, k);
            check_hit_index(index);
            const HitRecord& record = current.launch->hits[index];
            if (record.any_hit != nullptr && (q->flags & device::kRayFlagDisableAnyHit) == 0) {
                set_hit_state(*q, k, RTCHitN_primID(args->hit, args->N, i), RTCRayN_tfar(args->ray, args->N, i),
                              RTCHitN_u(args->hit, args->N, i), RTCHitN_v(args->hit, args->N, i),
                              RTCHitN_Ng_x(args->hit, args->N, i), RTCHitN_Ng_y(args->hit, args->N, i),
                              RTCHitN_Ng_z(args->hit, args->N, i));
                current.data = record.data;
                current.ignore = false;
                current.terminate = false;
                record.any_hit();
                if (current.ignore) {
                    args->valid[i] = 0;
                    continue;
                }
                if (current.terminate) q->accepted_final = true;
            }
            if (q->flags & device::kRayFlagTerminateOnFirstHit) q->accepted_final = true;
        } catch (...) {
            // Nothing may unwind through Embree: the fault ends the trace after the query.
            q->fault = std::current_exception();
            args->valid[i] = 0;
        }
    }
}

}  // namespace

// --- the launch ------------------------------------------------------------------

OptixResult launch(OptixPipeline pipeline, void*, std::uint64_t params, std::size_t params_bytes,
                   const OptixShaderBindingTable* sbt, unsigned width, unsigned height, unsigned depth) {
    int injected_status = 0;
    if (take_injected_failure("optixLaunch", nullptr, kOptixErrorLaunchFailure, &injected_status))
        return injected_status;
    if (pipeline == nullptr || sbt == nullptr) return kOptixErrorInvalidValue;
    if (params_bytes > 0 && !device_range_live(at(params), params_bytes)) return kOptixErrorInvalidValue;
    std::lock_guard<std::mutex> work(device_work_mutex());

    Launch l;
    l.dims[0] = width;
    l.dims[1] = height;
    l.dims[2] = depth;
    l.max_trace_depth = pipeline->max_trace_depth;
    OptixProgramGroup raygen = record_group(*pipeline, sbt->raygen_record);
    if (raygen == nullptr || raygen->kind != OptixProgramGroupKind::raygen) return kOptixErrorInvalidValue;
    HostProgram raygen_program = find_program(raygen->module->name, raygen->entry);
    if (raygen_program == nullptr) return kOptixErrorInvalidValue;
    if (!records_live(sbt->miss_record_base, sbt->miss_record_stride_in_bytes, sbt->miss_record_count) ||
        !records_live(sbt->hitgroup_record_base, sbt->hitgroup_record_stride_in_bytes, sbt->hitgroup_record_count))
        return kOptixErrorInvalidValue;
    for (unsigned r = 0; r < sbt->miss_record_count; ++r) {
        const std::uint64_t a = sbt->miss_record_base + std::uint64_t{r} * sbt->miss_record_stride_in_bytes;
        OptixProgramGroup g = record_group(*pipeline, a);
        if (g == nullptr || g->kind != OptixProgramGroupKind::miss) return kOptixErrorInvalidValue;
        l.misses.push_back({find_program(g->module->name, g->entry), at(a + kOptixSbtRecordHeaderSize)});
    }
    for (unsigned r = 0; r < sbt->hitgroup_record_count; ++r) {
        const std::uint64_t a = sbt->hitgroup_record_base + std::uint64_t{r} * sbt->hitgroup_record_stride_in_bytes;
        OptixProgramGroup g = record_group(*pipeline, a);
        if (g == nullptr || g->kind != OptixProgramGroupKind::hitgroup) return kOptixErrorInvalidValue;
        HitRecord h;
        if (g->closest_hit_module) h.closest_hit = find_program(g->closest_hit_module->name, g->closest_hit_entry);
        if (g->any_hit_module) h.any_hit = find_program(g->any_hit_module->name, g->any_hit_entry);
        h.data = at(a + kOptixSbtRecordHeaderSize);
        l.any_hit_programs = l.any_hit_programs || h.any_hit != nullptr;
        l.hits.push_back(h);
    }

    // Every module of the pipeline sees the launch parameters in its own variable.
    std::set<std::string> modules;
    for (OptixProgramGroup g : pipeline->groups)
        for (OptixModule m : {g->module, g->closest_hit_module, g->any_hit_module})
            if (m != nullptr) modules.insert(m->name);
    std::vector<LaunchParamsSlot> slots;
    for (const std::string& m : modules) {
        const LaunchParamsSlot slot = find_launch_params(m, pipeline->launch_params_name);
        if (slot.address == nullptr) continue;
        if (slot.bytes != params_bytes) return kOptixErrorInvalidValue;
        slots.push_back(slot);
    }
    for (const LaunchParamsSlot& slot : slots) std::memcpy(slot.address, at(params), params_bytes);
    l.traversables = snapshot_traversables();

    // Launch indices that differ only in z run one after another on one
    // thread, in z order: a program that adds over z into outputs of its
    // (x, y) gets the same sums at any thread count, as the runs need for
    // reproducible results.
    const std::uint64_t columns = std::uint64_t{width} * height;
    if (columns == 0 || depth == 0) return kOptixSuccess;
    runtime::RunState run;
    const int threads = static_cast<int>(std::min<std::uint64_t>(columns, runtime::resolve_thread_count(0)));
    std::vector<SumAdditions> additions(static_cast<std::size_t>(std::min(columns, kWaveColumns)));
    try {
        for (std::uint64_t first = 0; first < columns; first += kWaveColumns) {
            const std::uint64_t count = std::min(kWaveColumns, columns - first);
            runtime::run_counted_items(threads, static_cast<std::int64_t>(count), run, [&](int, std::int64_t k) {
                const std::uint64_t i = first + static_cast<std::uint64_t>(k);
                struct Leave {
                    ~Leave() { current = ProgramState{}; }
                } leave;
                current = ProgramState{};
                current.launch = &l;
                current.index[0] = static_cast<unsigned>(i % width);
                current.index[1] = static_cast<unsigned>(i / width);
                current.additions = &additions[static_cast<std::size_t>(k)];
                current.run = &run;
                // A trace restores the state it found, so between indices only z moves.
                for (unsigned z = 0; z < depth && !run.stopped(); ++z) {
                    current.index[2] = z;
                    raygen_program();
                }
            });
            // Each wave's pool looks for Ctrl-C, also when it is short.
            run.rethrow_if_failed();
            for (std::uint64_t k = 0; k < count; ++k) {
                SumAdditions& made = additions[static_cast<std::size_t>(k)];
                for (const SumAddition& a : made) *a.sum += a.value;
                made.clear();
            }
        }
    } catch (const std::exception& e) {
        // The host's Ctrl-C, seen while the emulated device worked: it leaves
        // the launch as it came, where a device would have finished it.
        if (run.interrupted()) throw;
        set_last_failure(e.what());
        return kOptixErrorLaunchFailure;
    }
    set_last_failure("");
    return kOptixSuccess;
}

}  // namespace emulated

namespace emulated {
// Traces per ray SBT offset (the ray type) since the process started.
std::atomic<std::uint64_t> trace_counts[kCountedRayTypes];
}  // namespace emulated

std::uint64_t emulated_trace_count(unsigned ray_sbt_offset) {
    return ray_sbt_offset < kCountedRayTypes ? emulated::trace_counts[ray_sbt_offset].load() : 0;
}

std::string emulated_last_launch_failure() {
    std::lock_guard<std::mutex> lock(emulated::failure_mutex);
    return emulated::last_failure;
}

}  // namespace vorn::optix::platform

// --- device calls ----------------------------------------------------------------------

namespace vorn::optix::device {

using platform::emulated::current;
using platform::emulated::in_launch;
using platform::emulated::LaunchFault;

LaunchIndex launch_index() {
    const auto& s = in_launch();
    return {s.index[0], s.index[1], s.index[2]};
}

LaunchIndex launch_dimensions() {
    const auto& s = in_launch();
    return {s.launch->dims[0], s.launch->dims[1], s.launch->dims[2]};
}

void trace(std::uint64_t handle, Vec3 origin, Vec3 direction, float tmin, float tmax, unsigned visibility_mask,
           unsigned ray_flags, unsigned sbt_offset, unsigned, unsigned miss_index, unsigned& p0, unsigned& p1) {
    using namespace platform::emulated;
    if (sbt_offset < platform::kCountedRayTypes) trace_counts[sbt_offset].fetch_add(1, std::memory_order_relaxed);
    const Launch& l = *in_launch().launch;
    auto found = l.traversables.find(handle);
    if (found == l.traversables.end())
        throw LaunchFault("optixTrace: traversable " + hex(handle) + " is no acceleration structure (freed or never built)");
    if (!found->second.valid)
        throw LaunchFault("optixTrace: traversable " + hex(handle) +
                          " is stale: an instance names a geometry structure that was freed or built again");
    if (current.depth + 1 > l.max_trace_depth)
        throw LaunchFault("optixTrace: trace depth " + std::to_string(current.depth + 1) +
                          " exceeds the pipeline's maximum " + std::to_string(l.max_trace_depth));
    const ProgramState saved = current;
    struct Restore {
        const ProgramState& saved;
        ~Restore() { current = saved; }
    } restore{saved};
    current.depth = saved.depth + 1;
    current.payload[0] = &p0;
    current.payload[1] = &p1;
    current.origin = origin;
    current.direction = direction;
    current.tmin = tmin;
    current.tmax = tmax;

    const AccelStructure& structure = *found->second.structure;
    TraceQuery q{};
    rtcInitRayQueryContext(&q.base);
    q.structure = &structure;
    q.sbt_offset = sbt_offset;
    q.visibility_mask = visibility_mask;
    q.flags = ray_flags;
    RTCRayHit rh{};
    rh.ray.org_x = origin.x;
    rh.ray.org_y = origin.y;
    rh.ray.org_z = origin.z;
    rh.ray.dir_x = direction.x;
    rh.ray.dir_y = direction.y;
    rh.ray.dir_z = direction.z;
    rh.ray.tnear = tmin;
    rh.ray.tfar = tmax;
    rh.ray.mask = 0xffffffffu;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    bool masked = (visibility_mask & 0xFFu) != 0xFFu;
    for (const InstanceLink& link : structure.instances) masked = masked || (link.visibility_mask & 0xFFu) != 0xFFu;
    const bool filtered =
        l.any_hit_programs || masked || (ray_flags & kRayFlagTerminateOnFirstHit) != 0;
    if (filtered) {
        RTCIntersectArguments args;
        rtcInitIntersectArguments(&args);
        args.flags = static_cast<RTCRayQueryFlags>(args.flags | RTC_RAY_QUERY_FLAG_INVOKE_ARGUMENT_FILTER);
        args.feature_mask = RTC_FEATURE_FLAG_ALL;
        args.context = &q.base;
        args.filter = any_hit_filter;
        rtcIntersect1(structure.scene, &rh, &args);
    } else {
        rtcIntersect1(structure.scene, &rh, nullptr);
    }
    if (q.fault) std::rethrow_exception(q.fault);

    if (rh.hit.geomID != RTC_INVALID_GEOMETRY_ID) {
        const std::size_t index = hit_record_index(q, rh.hit.instID[0]);
        check_hit_index(index);
        const HitRecord& record = l.hits[index];
        set_hit_state(q, rh.hit.instID[0], rh.hit.primID, rh.ray.tfar, rh.hit.u, rh.hit.v, rh.hit.Ng_x, rh.hit.Ng_y,
                      rh.hit.Ng_z);
        current.data = record.data;
        if (record.closest_hit != nullptr && (ray_flags & kRayFlagDisableClosestHit) == 0) record.closest_hit();
    } else {
        if (miss_index >= l.misses.size())
            throw LaunchFault("optixTrace: miss record " + std::to_string(miss_index) + " outside the binding table's " +
                              std::to_string(l.misses.size()) + " miss records");
        const MissRecord& record = l.misses[miss_index];
        current.tmax = tmax;
        current.data = record.data;
        if (record.miss != nullptr) record.miss();
    }
}

namespace {
unsigned* payload_word(int i) {
    unsigned* p = in_launch().payload[i];
    if (p == nullptr) throw LaunchFault("payload read outside a trace");
    return p;
}
}  // namespace

unsigned payload_0() { return *payload_word(0); }
unsigned payload_1() { return *payload_word(1); }
void set_payload_0(unsigned v) { *payload_word(0) = v; }
void set_payload_1(unsigned v) { *payload_word(1) = v; }
float ray_tmin() { return in_launch().tmin; }
float ray_tmax() { return in_launch().tmax; }
Vec3 world_ray_origin() { return in_launch().origin; }
Vec3 world_ray_direction() { return in_launch().direction; }
unsigned primitive_index() { return in_launch().primitive; }
unsigned instance_index() { return in_launch().instance_index; }
unsigned instance_id() { return in_launch().instance_id; }
void triangle_barycentrics(float& u, float& v) {
    u = in_launch().u;
    v = in_launch().v;
}
const void* sbt_data() { return in_launch().data; }
void object_to_world(float m[12]) {
    const float* t = in_launch().transform;
    std::memcpy(m, t ? t : platform::emulated::kIdentity, 12 * sizeof(float));
}
bool back_face_hit() { return in_launch().back_face; }
void ignore_intersection() { current.ignore = true; }
void terminate_ray() { current.terminate = true; }

bool launch_stopped() { return current.run != nullptr && current.run->stopped(); }

void atomic_add_sum(double* sum, double value) {
    if (current.additions != nullptr) {
        current.additions->push_back({sum, value});
        return;
    }
    // Outside a launch (kernel grids): at once.
    double seen;
    __atomic_load(sum, &seen, __ATOMIC_RELAXED);
    double next = seen + value;
    while (!__atomic_compare_exchange(sum, &seen, &next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) next = seen + value;
}

}  // namespace vorn::optix::device
