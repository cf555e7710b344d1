/*
 * Traces a batch of rays through a built scene with a pipeline set up for this one call. The debug
 * programs are compiled and linked, their records laid out in a shader binding table, and the rays
 * copied to the device; one launch fills the hit rows, which come back to the host and into the
 * caller's columns. The launch runs asynchronously, so its device buffers have to live until the
 * stream is synchronised.
 */
#include "backends/optix/scene/debug_trace.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "backends/optix/programs/debug_trace_records.h"
#include "backends/optix/programs/hit_group_data.h"
#include "backends/optix/programs/program_source.h"

namespace vorn::optix {

namespace {

constexpr std::size_t kRecordHeader = platform::kOptixSbtRecordHeaderSize;
constexpr std::size_t kRaygenRecordBytes = 48;
constexpr std::size_t kMissRecordBytes = 48;
// OptiX wants record strides in multiples of 16. After its 32-byte header a hit record has 48
// bytes left, which HitGroupData must fit into.
constexpr std::size_t kHitRecordBytes = 80;

// The caller keeps header plus data_bytes within bytes; whatever the data does not cover stays
// zero. Raygen and miss records pass null and 0, which skips the copy.
std::vector<unsigned char> packed_record(platform::OptixProgramGroup group, std::size_t bytes, const void* data,
                                         std::size_t data_bytes) {
    std::vector<unsigned char> record(bytes, 0);
    platform::check_optix(platform::optix_api().sbt_record_pack_header(group, record.data()), "sbt pack");
    if (data_bytes > 0) std::memcpy(record.data() + kRecordHeader, data, data_bytes);
    return record;
}

}  // namespace

void debug_trace_closest(const SceneManager& scene, const std::string& program_directory, const scene::RayRows& rays,
                         const scene::TraceColumnRows& columns) {
    // Checked ahead of the empty case, so an unbuilt scene throws even for zero rays.
    if (!scene.is_built()) throw std::runtime_error("OptiX: build the scene before tracing rays");
    if (rays.count == 0) return;
    // 2^30 is OptiX's limit on the launch size; it also keeps the later cast of rays.count to 32
    // bits exact.
    if (rays.count > (std::size_t{1} << 30)) throw std::length_error("OptiX: too many rays for one launch");
    const OptiXContext& context = scene.context();
    ProgramObjects objects(context.device_context());
    platform::OptixModule module =
        objects.compile_module(load_program_source(program_directory, "debug_trace"), "debug_trace");
    // The order matters: the records below take group 0 for raygen, 1 for miss and 2 for hits.
    const platform::OptixProgramGroup groups[3] = {
        objects.program_group(platform::OptixProgramGroupKind::raygen, module, "__raygen__debug_trace_closest"),
        objects.program_group(platform::OptixProgramGroupKind::miss, module, "__miss__debug_trace"),
        objects.program_group(platform::OptixProgramGroupKind::hitgroup, module, "__closesthit__debug_trace")};
    // One trace from the raygen; the scene's graph is two levels deep.
    platform::OptixPipeline pipeline = objects.pipeline(groups, 3, 1, 2, "pipeline_debug_trace", "stack_debug_trace");

    // Two hit records per mesh (the instances' SBT offset is 2 x mesh), both the debug hit group.
    const std::vector<unsigned char> raygen = packed_record(groups[0], kRaygenRecordBytes, nullptr, 0);
    const std::vector<unsigned char> miss = packed_record(groups[1], kMissRecordBytes, nullptr, 0);
    std::vector<unsigned char> hits;
    // The hit data must come in mesh order, since an instance finds its records by position: mesh
    // 3 starts at record 2 x 3 = 6, byte 480, and owns records 6 and 7.
    for (const HitGroupData& data : scene.collect_hit_group_data()) {
        const std::vector<unsigned char> record = packed_record(groups[2], kHitRecordBytes, &data, sizeof data);
        hits.insert(hits.end(), record.begin(), record.end());
        hits.insert(hits.end(), record.begin(), record.end());
    }
    const DeviceBuffer raygen_buffer = DeviceBuffer::upload(raygen, "sbt rg debug", "sbt rg debug up");
    const DeviceBuffer miss_buffer = DeviceBuffer::upload(miss, "sbt miss debug", "sbt miss debug up");
    const DeviceBuffer hit_buffer = DeviceBuffer::upload(hits, "sbt hg debug", "sbt hg debug up");
    platform::OptixShaderBindingTable sbt;
    sbt.raygen_record = raygen_buffer.address();
    sbt.miss_record_base = miss_buffer.address();
    sbt.miss_record_stride_in_bytes = kMissRecordBytes;
    sbt.miss_record_count = 1;
    sbt.hitgroup_record_base = hit_buffer.address();
    sbt.hitgroup_record_stride_in_bytes = kHitRecordBytes;
    sbt.hitgroup_record_count = static_cast<unsigned>(hits.size() / kHitRecordBytes);

    const std::vector<std::int32_t> offsets = scene.instance_primitive_offsets();
    const DeviceBuffer origins = DeviceBuffer::upload(rays.origins, 3 * sizeof(float) * rays.count,
                                                      "debug trace rays", "debug trace rays");
    const DeviceBuffer directions = DeviceBuffer::upload(rays.directions, 3 * sizeof(float) * rays.count,
                                                         "debug trace rays", "debug trace rays");
    const DeviceBuffer offset_buffer = DeviceBuffer::upload(offsets, "debug trace offsets", "debug trace offsets");
    // The whole buffer is downloaded, so the programs have to write a row for misses too.
    const DeviceBuffer hit_rows = DeviceBuffer::allocate(sizeof(DebugTraceHit) * rays.count, "debug trace hits");
    DebugTraceParams params{};
    params.handle = scene.ias_handle();
    // These are device addresses typed for the programs; the host must not dereference them.
    params.origins = static_cast<const float*>(origins.get());
    params.directions = static_cast<const float*>(directions.get());
    params.hits = static_cast<DebugTraceHit*>(hit_rows.get());
    params.primitive_offsets = static_cast<const std::int32_t*>(offset_buffer.get());
    params.count = static_cast<std::uint32_t>(rays.count);
    params.t_min = rays.t_min;
    params.t_max = rays.t_max;
    // OptiX reads the parameters from device memory, so a field set after this upload would not
    // reach the launch.
    const DeviceBuffer params_buffer = DeviceBuffer::upload(&params, sizeof params, "params", "params");
    platform::check_optix(platform::optix_api().launch(pipeline, context.stream(), params_buffer.address(),
                                                       sizeof params, &sbt, params.count, 1, 1),
                          "debug trace launch");
    // copy_device_to_host is given no stream, so this wait is what ensures the rows are finished
    // before they are read.
    platform::check_cuda(platform::cuda_stream_synchronize(context.stream()), "debug trace sync");
    std::vector<DebugTraceHit> out(rays.count);
    platform::copy_device_to_host(out.data(), hit_rows.get(), sizeof(DebugTraceHit) * rays.count, "debug trace hits");
    // Each ray gets its row, misses included with the hit flag false. The columns are first
    // written here, so an earlier throw leaves them as they were.
    for (std::size_t i = 0; i < rays.count; ++i) {
        const DebugTraceHit& h = out[i];
        columns.set(i, {h.t,
                        h.instance,
                        h.primitive,
                        h.global_primitive,
                        h.hit != 0,
                        h.back_face != 0,
                        {h.normal[0], h.normal[1], h.normal[2]},
                        {h.geometric_normal[0], h.geometric_normal[1], h.geometric_normal[2]},
                        h.material});
    }
}

}  // namespace vorn::optix
