// Translates the module's OptiX records into the SDK's and forwards to the
// driver's table. The SDK headers come from the user's OptiX SDK, given at
// configure time (VORN_OPTIX_INCLUDE_DIR); a build without them (the nvcc
// compile check) keeps only the error texts of the driver's table.
#include "backends/optix/platform/real/optix_bridge.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if __has_include(<optix_function_table.h>)
#include <optix.h>
#include <optix_function_table.h>
// Gives the module a function table whose entries accept its own OptiX records and handles,
// rebuild them as the SDK's types and call the driver through a second table kept in static
// storage. query_optix_table fills that second table, so it must succeed before a forwarding entry
// is used. Handles cross by cast, while option records are zeroed and then filled field by field.
// In a build without the SDK headers the other query_optix_table installs just the two error text
// functions and still reports an error.
#define VORN_HAVE_OPTIX_SDK 1
#else
#define VORN_HAVE_OPTIX_SDK 0
#endif

namespace vorn::optix::platform {

#if VORN_HAVE_OPTIX_SDK

namespace {

// The query passes this size to the driver and the wrappers call through the SDK's field
// positions, so an SDK with a table of another size must stop the build instead of reaching the
// wrong entries at run time.
static_assert(sizeof(::OptixFunctionTable) == kOptixFunctionTableBytes,
              "the OptiX SDK given at configure time does not have the function table this module expects");

::OptixFunctionTable& sdk() {
    // One table serves the whole process: query_optix_table writes it and the wrappers read it.
    // Static storage starts zeroed, so its entries are null until a query fills them.
    static ::OptixFunctionTable table;
    return table;
}

// Reinterprets an opaque handle as the other side's type. Only the target type is written at the
// call, the source being deduced. The bits do not change, null stays null and no ownership moves.
template <class To, class From>
To handle(From from) {
    return reinterpret_cast<To>(from);
}

::OptixCompileOptimizationLevel to_sdk(OptixCompileOptimizationLevel level) {
    // Mapped by name, so the module's numeric values need not equal the SDK's. A value outside the
    // four levels falls back to the SDK's default level.
    switch (level) {
        case OptixCompileOptimizationLevel::level_0: return OPTIX_COMPILE_OPTIMIZATION_LEVEL_0;
        case OptixCompileOptimizationLevel::level_1: return OPTIX_COMPILE_OPTIMIZATION_LEVEL_1;
        case OptixCompileOptimizationLevel::level_2: return OPTIX_COMPILE_OPTIMIZATION_LEVEL_2;
        case OptixCompileOptimizationLevel::level_3: return OPTIX_COMPILE_OPTIMIZATION_LEVEL_3;
        default: return OPTIX_COMPILE_OPTIMIZATION_DEFAULT;
    }
}

::OptixCompileDebugLevel to_sdk(OptixCompileDebugLevel level) {
    // The fallback here is no debug information, which covers the module's remaining values.
    switch (level) {
        case OptixCompileDebugLevel::minimal: return OPTIX_COMPILE_DEBUG_LEVEL_MINIMAL;
        case OptixCompileDebugLevel::moderate: return OPTIX_COMPILE_DEBUG_LEVEL_MODERATE;
        case OptixCompileDebugLevel::full: return OPTIX_COMPILE_DEBUG_LEVEL_FULL;
        default: return OPTIX_COMPILE_DEBUG_LEVEL_NONE;
    }
}

::OptixPipelineCompileOptions to_sdk(const OptixPipelineCompileOptions& o) {
    ::OptixPipelineCompileOptions s;
    // Zeroing first gives a defined value to SDK fields that are not assigned below. Without it
    // they would hold stack garbage that the driver reads as options.
    std::memset(&s, 0, sizeof s);
    s.usesMotionBlur = o.uses_motion_blur;
    s.traversableGraphFlags = o.traversable_graph_flags;
    s.numPayloadValues = o.num_payload_values;
    s.numAttributeValues = o.num_attribute_values;
    s.exceptionFlags = o.exception_flags;
    // Only the pointer is copied, so the caller's string must live until the driver call that uses
    // these options returns.
    s.pipelineLaunchParamsVariableName = o.launch_params_variable_name;
    s.usesPrimitiveTypeFlags = o.uses_primitive_type_flags;
    s.allowOpacityMicromaps = o.allow_opacity_micromaps;
    return s;
}

OptixResult device_context_create(void* cuda_context, const OptixDeviceContextOptions* options,
                                  OptixDeviceContext* out) {
    ::OptixDeviceContextOptions s;
    std::memset(&s, 0, sizeof s);
    // The context can report through this callback after creation, so the callback and its data
    // must stay valid for as long as the context does.
    s.logCallbackFunction = options->log_callback;
    s.logCallbackData = options->log_callback_data;
    s.logCallbackLevel = options->log_callback_level;
    // The module's setting is a plain on or off: any nonzero value asks for all validation checks.
    s.validationMode = options->validation_mode ? OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_ALL
                                                : OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_OFF;
    ::OptixDeviceContext context = nullptr;
    // The local context starts null, so a failure that sets nothing gives the caller a null handle
    // beside the error code.
    const OptixResult r = sdk().optixDeviceContextCreate(static_cast<CUcontext>(cuda_context), &s, &context);
    *out = handle<OptixDeviceContext>(context);
    return r;
}

OptixResult device_context_destroy(OptixDeviceContext c) {
    return sdk().optixDeviceContextDestroy(handle<::OptixDeviceContext>(c));
}
OptixResult set_cache_enabled(OptixDeviceContext c, int enabled) {
    return sdk().optixDeviceContextSetCacheEnabled(handle<::OptixDeviceContext>(c), enabled);
}
OptixResult set_cache_location(OptixDeviceContext c, const char* location) {
    return sdk().optixDeviceContextSetCacheLocation(handle<::OptixDeviceContext>(c), location);
}
OptixResult get_cache_enabled(OptixDeviceContext c, int* enabled) {
    return sdk().optixDeviceContextGetCacheEnabled(handle<::OptixDeviceContext>(c), enabled);
}
// size is the capacity of buffer in bytes, and the driver writes the path into it.
OptixResult get_cache_location(OptixDeviceContext c, char* buffer, std::size_t size) {
    return sdk().optixDeviceContextGetCacheLocation(handle<::OptixDeviceContext>(c), buffer, size);
}
OptixResult get_cache_database_sizes(OptixDeviceContext c, std::size_t* low, std::size_t* high) {
    return sdk().optixDeviceContextGetCacheDatabaseSizes(handle<::OptixDeviceContext>(c), low, high);
}

// Starts a compilation split into tasks. The caller runs first_task through task_execute, then the
// further tasks that call hands back, and follows progress with module_get_compilation_state. On
// input *log_size is the capacity of log; the driver replaces it with the size of the full
// message.
OptixResult module_create_with_tasks(OptixDeviceContext c, const OptixModuleCompileOptions* module_options,
                                     const OptixPipelineCompileOptions* pipeline_options, const char* input,
                                     std::size_t input_size, char* log, std::size_t* log_size, OptixModule* out,
                                     OptixTask* first_task) {
    ::OptixModuleCompileOptions m;
    // Fields of the module options that are not set below, such as bound values, stay zero and so
    // mean none.
    std::memset(&m, 0, sizeof m);
    m.maxRegisterCount = module_options->max_register_count;
    m.optLevel = to_sdk(module_options->optimization_level);
    m.debugLevel = to_sdk(module_options->debug_level);
    const ::OptixPipelineCompileOptions p = to_sdk(*pipeline_options);
    ::OptixModule module = nullptr;
    ::OptixTask task = nullptr;
    const OptixResult r = sdk().optixModuleCreateWithTasks(handle<::OptixDeviceContext>(c), &m, &p, input, input_size,
                                                           log, log_size, &module, &task);
    *out = handle<OptixModule>(module);
    *first_task = handle<OptixTask>(task);
    return r;
}

OptixResult module_get_compilation_state(OptixModule module, OptixModuleCompileState* out) {
    ::OptixModuleCompileState s = OPTIX_MODULE_COMPILE_STATE_NOT_STARTED;
    // s starts as not started, so a query that fails without writing it reports not_started. The
    // result code must be checked before the state is believed.
    const OptixResult r = sdk().optixModuleGetCompilationState(handle<::OptixModule>(module), &s);
    switch (s) {
        case OPTIX_MODULE_COMPILE_STATE_STARTED: *out = OptixModuleCompileState::started; break;
        case OPTIX_MODULE_COMPILE_STATE_IMPENDING_FAILURE: *out = OptixModuleCompileState::impending_failure; break;
        case OPTIX_MODULE_COMPILE_STATE_FAILED: *out = OptixModuleCompileState::failed; break;
        case OPTIX_MODULE_COMPILE_STATE_COMPLETED: *out = OptixModuleCompileState::completed; break;
        // Covers the SDK's not started state and values this switch does not know.
        default: *out = OptixModuleCompileState::not_started;
    }
    return r;
}

OptixResult module_destroy(OptixModule module) { return sdk().optixModuleDestroy(handle<::OptixModule>(module)); }

// Runs one task, which may split off more. The driver writes at most max_additional new handles
// straight into the caller's array and their number into *created; the caller has to execute those
// too for the compilation to finish.
OptixResult task_execute(OptixTask task, OptixTask* additional, unsigned max_additional, unsigned* created) {
    // The handles are pointers on both sides.
    return sdk().optixTaskExecute(handle<::OptixTask>(task), reinterpret_cast<::OptixTask*>(additional), max_additional,
                                  created);
}

OptixResult program_group_create(OptixDeviceContext c, const OptixProgramGroupDesc* descs, unsigned n, char* log,
                                 std::size_t* log_size, OptixProgramGroup* out) {
    // The driver takes one contiguous array of its own descriptors, so all n are translated before
    // the single call.
    std::vector<::OptixProgramGroupDesc> s(n);
    for (unsigned i = 0; i < n; ++i) {
        const OptixProgramGroupDesc& d = descs[i];
        std::memset(&s[i], 0, sizeof s[i]);
        // The SDK keeps the per-kind fields in a union, so only the member that belongs to the
        // chosen kind may be filled.
        switch (d.kind) {
            case OptixProgramGroupKind::raygen:
                s[i].kind = OPTIX_PROGRAM_GROUP_KIND_RAYGEN;
                s[i].raygen.module = handle<::OptixModule>(d.module);
                s[i].raygen.entryFunctionName = d.entry;
                break;
            case OptixProgramGroupKind::miss:
                s[i].kind = OPTIX_PROGRAM_GROUP_KIND_MISS;
                s[i].miss.module = handle<::OptixModule>(d.module);
                s[i].miss.entryFunctionName = d.entry;
                break;
            case OptixProgramGroupKind::exception:
                s[i].kind = OPTIX_PROGRAM_GROUP_KIND_EXCEPTION;
                s[i].exception.module = handle<::OptixModule>(d.module);
                s[i].exception.entryFunctionName = d.entry;
                break;
            // The intersection module and entry stay null from the zeroing, as built-in triangles
            // need none. A null closest-hit or any-hit pair likewise means the group has no such
            // program.
            case OptixProgramGroupKind::hitgroup:
                s[i].kind = OPTIX_PROGRAM_GROUP_KIND_HITGROUP;
                s[i].hitgroup.moduleCH = handle<::OptixModule>(d.closest_hit_module);
                s[i].hitgroup.entryFunctionNameCH = d.closest_hit_entry;
                s[i].hitgroup.moduleAH = handle<::OptixModule>(d.any_hit_module);
                s[i].hitgroup.entryFunctionNameAH = d.any_hit_entry;
                break;
            // An unknown kind ends the call before the driver is reached: no group is created, and
            // out and the log are left as they were.
            default: return kOptixErrorInvalidValue;
        }
    }
    ::OptixProgramGroupOptions options;
    std::memset(&options, 0, sizeof options);
    // Starts as nulls so that the copy below, which also runs after a failure, hands out null for
    // groups the driver did not set.
    std::vector<::OptixProgramGroup> groups(n, nullptr);
    const OptixResult r = sdk().optixProgramGroupCreate(handle<::OptixDeviceContext>(c), s.data(), n, &options, log,
                                                        log_size, groups.data());
    for (unsigned i = 0; i < n; ++i) out[i] = handle<OptixProgramGroup>(groups[i]);
    return r;
}

OptixResult program_group_destroy(OptixProgramGroup g) {
    return sdk().optixProgramGroupDestroy(handle<::OptixProgramGroup>(g));
}

// The compile options should be those the modules were compiled with, because OptiX requires them
// to agree across a pipeline. The handle array is needed only during the call, but the groups
// themselves must outlive the pipeline's use of them.
OptixResult pipeline_create(OptixDeviceContext c, const OptixPipelineCompileOptions* compile_options,
                            const OptixPipelineLinkOptions* link_options, const OptixProgramGroup* groups, unsigned n,
                            char* log, std::size_t* log_size, OptixPipeline* out) {
    const ::OptixPipelineCompileOptions p = to_sdk(*compile_options);
    ::OptixPipelineLinkOptions l;
    std::memset(&l, 0, sizeof l);
    l.maxTraceDepth = link_options->max_trace_depth;
    std::vector<::OptixProgramGroup> g(n);
    // The two handle types are distinct to the compiler, so the array is converted element by
    // element.
    for (unsigned i = 0; i < n; ++i) g[i] = handle<::OptixProgramGroup>(groups[i]);
    ::OptixPipeline pipeline = nullptr;
    const OptixResult r =
        sdk().optixPipelineCreate(handle<::OptixDeviceContext>(c), &p, &l, g.data(), n, log, log_size, &pipeline);
    *out = handle<OptixPipeline>(pipeline);
    return r;
}

OptixResult pipeline_destroy(OptixPipeline p) { return sdk().optixPipelineDestroy(handle<::OptixPipeline>(p)); }

// The three stack sizes are in bytes. max_graph_depth counts the levels a ray can pass through: 1
// for a lone triangle structure, 2 for an instance structure over triangle structures.
OptixResult pipeline_set_stack_size(OptixPipeline p, unsigned from_traversal, unsigned from_state, unsigned continuation,
                                    unsigned max_graph_depth) {
    return sdk().optixPipelineSetStackSize(handle<::OptixPipeline>(p), from_traversal, from_state, continuation,
                                           max_graph_depth);
}

// The driver writes the 32-byte header that ties a shader binding table record to its program
// group. header must have room for it; the record's own data follows.
OptixResult sbt_record_pack_header(OptixProgramGroup g, void* header) {
    return sdk().optixSbtRecordPackHeader(handle<::OptixProgramGroup>(g), header);
}

// --- acceleration structures and launches ---

static_assert(sizeof(::OptixInstance) == sizeof(OptixInstance) &&
                  offsetof(::OptixInstance, instanceId) == offsetof(OptixInstance, instance_id) &&
                  offsetof(::OptixInstance, sbtOffset) == offsetof(OptixInstance, sbt_offset) &&
                  offsetof(::OptixInstance, visibilityMask) == offsetof(OptixInstance, visibility_mask) &&
                  offsetof(::OptixInstance, flags) == offsetof(OptixInstance, flags) &&
                  offsetof(::OptixInstance, traversableHandle) == offsetof(OptixInstance, traversable_handle),
              "instance records are uploaded as the device reads them");

// Translates bit by bit, so the two sides may number their flags differently. With allow update
// and prefer fast trace set, the result holds exactly those two SDK flags; bits not tested here
// are dropped.
unsigned to_sdk_build_flags(unsigned flags) {
    unsigned s = OPTIX_BUILD_FLAG_NONE;
    if (flags & kOptixBuildFlagAllowUpdate) s |= OPTIX_BUILD_FLAG_ALLOW_UPDATE;
    if (flags & kOptixBuildFlagAllowCompaction) s |= OPTIX_BUILD_FLAG_ALLOW_COMPACTION;
    if (flags & kOptixBuildFlagPreferFastTrace) s |= OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    return s;
}

::OptixAccelBuildOptions to_sdk(const OptixAccelBuildOptions& o) {
    ::OptixAccelBuildOptions s;
    // The motion options are left at zero, which means a build without motion.
    std::memset(&s, 0, sizeof s);
    s.buildFlags = to_sdk_build_flags(o.build_flags);
    // Whatever is not an update becomes a full build. An update also relies on the structure
    // having been built with the allow update flag.
    s.operation = o.operation == OptixBuildOperation::update ? OPTIX_BUILD_OPERATION_UPDATE : OPTIX_BUILD_OPERATION_BUILD;
    return s;
}

// The SDK's build inputs for ours; they point into `vertex_buffers`, which
// must outlive the call (one vertex buffer per triangle input, no motion).
struct SdkBuildInputs {
    std::vector<::OptixBuildInput> inputs;
    // One slot per input, at the same index. Inputs hold the addresses of these slots, so the
    // vector must not grow or be reassigned once they are set.
    std::vector<CUdeviceptr> vertex_buffers;
};

// Returns false for an input it cannot express, leaving out partly filled; both callers then give
// up before reaching the driver. On success out must stay in place until the driver call returns.
bool to_sdk(const OptixBuildInput* inputs, unsigned count, SdkBuildInputs& out) {
    out.inputs.assign(count, ::OptixBuildInput{});
    // Sized in full before the loop because the address of each slot is taken below. Appending one
    // at a time could reallocate and leave earlier inputs pointing at freed memory.
    out.vertex_buffers.assign(count, 0);
    for (unsigned i = 0; i < count; ++i) {
        const OptixBuildInput& in = inputs[i];
        ::OptixBuildInput& s = out.inputs[i];
        std::memset(&s, 0, sizeof s);
        if (in.type == OptixBuildInputType::triangles) {
            const OptixBuildInputTriangleArray& t = in.triangle_array;
            // The list is host memory and its first element is read next, so a null list must be
            // refused here.
            if (t.vertex_buffers == nullptr) return false;
            out.vertex_buffers[i] = static_cast<CUdeviceptr>(t.vertex_buffers[0]);
            s.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
            // The SDK expects a host array of device addresses, one per motion key. Without motion
            // that array has a single element, this input's slot.
            s.triangleArray.vertexBuffers = &out.vertex_buffers[i];
            s.triangleArray.numVertices = t.num_vertices;
            s.triangleArray.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
            s.triangleArray.vertexStrideInBytes = t.vertex_stride_in_bytes;
            s.triangleArray.indexBuffer = static_cast<CUdeviceptr>(t.index_buffer);
            // Counts triangles, not indices: 2 triangles are 6 unsigned 32-bit indices, 24 bytes
            // when tightly packed.
            s.triangleArray.numIndexTriplets = t.num_index_triplets;
            s.triangleArray.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
            s.triangleArray.indexStrideInBytes = t.index_stride_in_bytes;
            // A host pointer that is passed on and not copied, with one flag word per SBT record,
            // so the caller's array must hold num_sbt_records entries and live through the call.
            s.triangleArray.flags = t.flags;
            s.triangleArray.numSbtRecords = t.num_sbt_records;
        } else if (in.type == OptixBuildInputType::instances) {
            s.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
            // A device address: the instance records already lie in device memory and are not
            // translated, which is why the layout assertion above must hold.
            s.instanceArray.instances = static_cast<CUdeviceptr>(in.instance_array.instances);
            s.instanceArray.numInstances = in.instance_array.num_instances;
        } else {
            return false;
        }
    }
    return true;
}

OptixResult accel_compute_memory_usage(OptixDeviceContext c, const OptixAccelBuildOptions* options,
                                       const OptixBuildInput* inputs, unsigned count, OptixAccelBufferSizes* sizes) {
    SdkBuildInputs s;
    if (!to_sdk(inputs, count, s)) return kOptixErrorInvalidValue;
    const ::OptixAccelBuildOptions o = to_sdk(*options);
    ::OptixAccelBufferSizes b;
    // If the driver fails without writing, the caller gets sizes of zero and not garbage. The
    // sizes are copied out whatever the result, so the code has to be checked first.
    std::memset(&b, 0, sizeof b);
    const OptixResult r =
        sdk().optixAccelComputeMemoryUsage(handle<::OptixDeviceContext>(c), &o, s.inputs.data(), count, &b);
    sizes->output_size_in_bytes = b.outputSizeInBytes;
    sizes->temp_size_in_bytes = b.tempSizeInBytes;
    // Scratch space for an update, reported apart from that of a full build, so a caller that
    // refits can size its buffer for each case.
    sizes->temp_update_size_in_bytes = b.tempUpdateSizeInBytes;
    return r;
}

// Queues a build or update on the stream. The temp and output buffers should be sized by
// accel_compute_memory_usage for the same options and inputs, and they and the input buffers must
// stay allocated until the stream has done the work.
OptixResult accel_build(OptixDeviceContext c, void* stream, const OptixAccelBuildOptions* options,
                        const OptixBuildInput* inputs, unsigned count, std::uint64_t temp, std::size_t temp_bytes,
                        std::uint64_t output, std::size_t output_bytes, OptixTraversableHandle* out,
                        const void* emitted, unsigned emitted_count) {
    // The module asks for no emitted properties.
    if (emitted != nullptr || emitted_count != 0) return kOptixErrorInvalidValue;
    SdkBuildInputs s;
    if (!to_sdk(inputs, count, s)) return kOptixErrorInvalidValue;
    const ::OptixAccelBuildOptions o = to_sdk(*options);
    ::OptixTraversableHandle traversable = 0;
    const OptixResult r = sdk().optixAccelBuild(handle<::OptixDeviceContext>(c), static_cast<CUstream>(stream), &o,
                                                s.inputs.data(), count, static_cast<CUdeviceptr>(temp), temp_bytes,
                                                static_cast<CUdeviceptr>(output), output_bytes, &traversable, nullptr, 0);
    *out = static_cast<OptixTraversableHandle>(traversable);
    return r;
}

// Queues a launch. params and the record addresses in sbt are device addresses, and what they
// point to must stay valid until the stream has run it. A width, height and depth of 640, 480 and
// 1 start 307200 ray generation calls.
OptixResult launch(OptixPipeline p, void* stream, std::uint64_t params, std::size_t params_bytes,
                   const OptixShaderBindingTable* sbt, unsigned width, unsigned height, unsigned depth) {
    ::OptixShaderBindingTable s;
    std::memset(&s, 0, sizeof s);
    s.raygenRecord = static_cast<CUdeviceptr>(sbt->raygen_record);
    s.exceptionRecord = static_cast<CUdeviceptr>(sbt->exception_record);
    s.missRecordBase = static_cast<CUdeviceptr>(sbt->miss_record_base);
    s.missRecordStrideInBytes = sbt->miss_record_stride_in_bytes;
    s.missRecordCount = sbt->miss_record_count;
    // Records are found by base plus index times stride: with a stride of 48 bytes, hit group
    // record 2 begins 96 bytes after the base.
    s.hitgroupRecordBase = static_cast<CUdeviceptr>(sbt->hitgroup_record_base);
    s.hitgroupRecordStrideInBytes = sbt->hitgroup_record_stride_in_bytes;
    s.hitgroupRecordCount = sbt->hitgroup_record_count;
    s.callablesRecordBase = static_cast<CUdeviceptr>(sbt->callables_record_base);
    s.callablesRecordStrideInBytes = sbt->callables_record_stride_in_bytes;
    s.callablesRecordCount = sbt->callables_record_count;
    return sdk().optixLaunch(handle<::OptixPipeline>(p), static_cast<CUstream>(stream), static_cast<CUdeviceptr>(params),
                             params_bytes, &s, width, height, depth);
}

// The module's result codes carry the driver's numeric values, so a cast is enough. Both text
// functions go through the shared table and need a successful query first.
const char* get_error_name(OptixResult r) { return sdk().optixGetErrorName(static_cast<::OptixResult>(r)); }
const char* get_error_string(OptixResult r) { return sdk().optixGetErrorString(static_cast<::OptixResult>(r)); }

}  // namespace

OptixResult query_optix_table(OptixTableQuery query, int abi_version, OptixFunctionTable* table) {
    // Clears what an earlier query left, so entries the driver does not fill are null and not
    // stale.
    std::memset(&sdk(), 0, sizeof(::OptixFunctionTable));
    const OptixResult r = query(abi_version, 0, nullptr, nullptr, &sdk(), sizeof(::OptixFunctionTable));
    // On failure the caller's table is not touched, but the shared table has already been cleared.
    if (r != kOptixSuccess) return r;
    // From here the caller's table receives this file's wrappers and not the driver's own
    // addresses, since the driver's entries expect the SDK's records.
    table->get_error_name = get_error_name;
    table->get_error_string = get_error_string;
    table->device_context_create = device_context_create;
    table->device_context_destroy = device_context_destroy;
    table->device_context_set_cache_enabled = set_cache_enabled;
    table->device_context_set_cache_location = set_cache_location;
    table->device_context_get_cache_enabled = get_cache_enabled;
    table->device_context_get_cache_location = get_cache_location;
    table->device_context_get_cache_database_sizes = get_cache_database_sizes;
    table->module_create_with_tasks = module_create_with_tasks;
    table->module_get_compilation_state = module_get_compilation_state;
    table->module_destroy = module_destroy;
    table->task_execute = task_execute;
    table->program_group_create = program_group_create;
    table->program_group_destroy = program_group_destroy;
    table->pipeline_create = pipeline_create;
    table->pipeline_destroy = pipeline_destroy;
    table->pipeline_set_stack_size = pipeline_set_stack_size;
    table->sbt_record_pack_header = sbt_record_pack_header;
    table->accel_compute_memory_usage = accel_compute_memory_usage;
    table->accel_build = accel_build;
    table->launch = launch;
    return kOptixSuccess;
}

#else

namespace {

// The driver's table as it fills it; its first two entries are the error
// name and error text of a result code.
struct DriverTable {
    // Untyped slots, enough to receive the table without the SDK's declarations.
    void* entries[kOptixFunctionTableEntries];
};
// The driver is told this size and writes accordingly; with 8-byte pointers it is 480 bytes.
static_assert(sizeof(DriverTable) == kOptixFunctionTableBytes, "the driver's table is 60 pointers");

}  // namespace

OptixResult query_optix_table(OptixTableQuery query, int abi_version, OptixFunctionTable* table) {
    // Static, so the table outlives the call along with the driver's addresses in it.
    static DriverTable driver;
    std::memset(&driver, 0, sizeof driver);
    const OptixResult r = query(abi_version, 0, nullptr, nullptr, &driver, sizeof driver);
    if (r != kOptixSuccess) return r;
    // The driver's own functions are installed directly, as a result code in and a C string out
    // need no record translation.
    table->get_error_name = reinterpret_cast<const char* (*)(OptixResult)>(driver.entries[0]);
    table->get_error_string = reinterpret_cast<const char* (*)(OptixResult)>(driver.entries[1]);
    // The query succeeded, yet an error is returned because no other entry was filled. The caller
    // must treat OptiX as unavailable, but can already turn this code into text through the two
    // entries set above.
    return kOptixErrorEntrySymbolNotFound;
}

#endif

}  // namespace vorn::optix::platform
