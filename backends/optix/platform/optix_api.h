// Our own view of the OptiX API: the result codes, handles, option records
// and function-table entries that this module calls. The emulated build fills
// the table with the emulation; the real build fills it from the driver's
// OptiX library, loaded at run time. Every OptiX call of the module goes
// through `optix_api()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::optix::platform {

using OptixResult = int;
inline constexpr OptixResult kOptixSuccess = 0;
inline constexpr OptixResult kOptixErrorInvalidValue = 7001;
inline constexpr OptixResult kOptixErrorHostOutOfMemory = 7002;
inline constexpr OptixResult kOptixErrorInvalidOperation = 7003;
inline constexpr OptixResult kOptixErrorDiskCacheInvalidPath = 7010;
inline constexpr OptixResult kOptixErrorInvalidInput = 7200;
inline constexpr OptixResult kOptixErrorInvalidFunctionUse = 7201;
inline constexpr OptixResult kOptixErrorNotCompatible = 7400;
inline constexpr OptixResult kOptixErrorLaunchFailure = 7050;
inline constexpr OptixResult kOptixErrorCudaNotInitialized = 7052;
inline constexpr OptixResult kOptixErrorUnsupportedAbiVersion = 7801;
inline constexpr OptixResult kOptixErrorFunctionTableSizeMismatch = 7802;
inline constexpr OptixResult kOptixErrorInvalidEntryFunctionOptions = 7803;
inline constexpr OptixResult kOptixErrorLibraryNotFound = 7804;
inline constexpr OptixResult kOptixErrorEntrySymbolNotFound = 7805;
inline constexpr OptixResult kOptixErrorLibraryUnloadFailure = 7806;
inline constexpr OptixResult kOptixErrorUnknown = 7999;

// The ABI this module is written against, and the size of the driver's table.
inline constexpr int kOptixAbiVersion = 118;
inline constexpr std::size_t kOptixFunctionTableEntries = 60;
inline constexpr std::size_t kOptixFunctionTableBytes = kOptixFunctionTableEntries * sizeof(void*);

// Opaque handles.
struct OptixDeviceContextObject;
struct OptixModuleObject;
struct OptixTaskObject;
struct OptixProgramGroupObject;
struct OptixPipelineObject;
using OptixDeviceContext = OptixDeviceContextObject*;
using OptixModule = OptixModuleObject*;
using OptixTask = OptixTaskObject*;
using OptixProgramGroup = OptixProgramGroupObject*;
using OptixPipeline = OptixPipelineObject*;

using OptixLogCallback = void (*)(unsigned int level, const char* tag, const char* message, void* data);

struct OptixDeviceContextOptions {
    OptixLogCallback log_callback = nullptr;
    void* log_callback_data = nullptr;
    int log_callback_level = 0;
    int validation_mode = 0;  // 0: off
};

enum class OptixCompileDebugLevel { none, minimal, moderate, full };
enum class OptixCompileOptimizationLevel { level_default, level_0, level_1, level_2, level_3 };

struct OptixModuleCompileOptions {
    int max_register_count = 0;  // 0: no limit
    OptixCompileOptimizationLevel optimization_level = OptixCompileOptimizationLevel::level_default;
    OptixCompileDebugLevel debug_level = OptixCompileDebugLevel::none;
};

inline constexpr unsigned kOptixTraversableGraphAllowAny = 0;

struct OptixPipelineCompileOptions {
    int uses_motion_blur = 0;
    unsigned traversable_graph_flags = kOptixTraversableGraphAllowAny;
    int num_payload_values = 0;
    int num_attribute_values = 0;
    unsigned exception_flags = 0;
    const char* launch_params_variable_name = nullptr;
    unsigned uses_primitive_type_flags = 0;  // 0: the default (triangles and custom primitives)
    int allow_opacity_micromaps = 0;
};

struct OptixPipelineLinkOptions {
    unsigned max_trace_depth = 0;
};

enum class OptixModuleCompileState { not_started, started, impending_failure, failed, completed };

enum class OptixProgramGroupKind { raygen, miss, exception, hitgroup, callables };

// One program group: for raygen, miss and exception kinds `module` and
// `entry` name the program; a hit group may name a closest-hit, an any-hit
// and an intersection program.
struct OptixProgramGroupDesc {
    OptixProgramGroupKind kind = OptixProgramGroupKind::raygen;
    OptixModule module = nullptr;
    const char* entry = nullptr;
    OptixModule closest_hit_module = nullptr;
    const char* closest_hit_entry = nullptr;
    OptixModule any_hit_module = nullptr;
    const char* any_hit_entry = nullptr;
};

inline constexpr std::size_t kOptixSbtRecordHeaderSize = 32;
inline constexpr std::size_t kOptixSbtRecordAlignment = 16;

struct OptixShaderBindingTable {
    std::uint64_t raygen_record = 0;
    std::uint64_t exception_record = 0;
    std::uint64_t miss_record_base = 0;
    unsigned miss_record_stride_in_bytes = 0;
    unsigned miss_record_count = 0;
    std::uint64_t hitgroup_record_base = 0;
    unsigned hitgroup_record_stride_in_bytes = 0;
    unsigned hitgroup_record_count = 0;
    std::uint64_t callables_record_base = 0;
    unsigned callables_record_stride_in_bytes = 0;
    unsigned callables_record_count = 0;
};

// --- acceleration structures ----------------------------------------------------

// A traversable (acceleration structure) as the device programs name it.
using OptixTraversableHandle = std::uint64_t;

// Build flags and operations.
inline constexpr unsigned kOptixBuildFlagNone = 0;
inline constexpr unsigned kOptixBuildFlagAllowUpdate = 1u << 0;
inline constexpr unsigned kOptixBuildFlagAllowCompaction = 1u << 1;
inline constexpr unsigned kOptixBuildFlagPreferFastTrace = 1u << 2;
enum class OptixBuildOperation { build, update };

enum class OptixBuildInputType { triangles, instances };

// Triangles of three float32 vertex coordinates indexed by three uint32 each.
struct OptixBuildInputTriangleArray {
    const std::uint64_t* vertex_buffers = nullptr;  // one device address (no motion)
    unsigned num_vertices = 0;
    unsigned vertex_stride_in_bytes = 0;  // 0: tightly packed (12)
    std::uint64_t index_buffer = 0;
    unsigned num_index_triplets = 0;
    unsigned index_stride_in_bytes = 0;  // 0: tightly packed (12)
    const unsigned* flags = nullptr;     // one per SBT record
    unsigned num_sbt_records = 0;
};

// `num_instances` consecutive OptixInstance records at a device address.
struct OptixBuildInputInstanceArray {
    std::uint64_t instances = 0;
    unsigned num_instances = 0;
};

struct OptixBuildInput {
    OptixBuildInputType type = OptixBuildInputType::triangles;
    OptixBuildInputTriangleArray triangle_array;
    OptixBuildInputInstanceArray instance_array;
};

struct OptixAccelBuildOptions {
    unsigned build_flags = kOptixBuildFlagNone;
    OptixBuildOperation operation = OptixBuildOperation::build;
};

struct OptixAccelBufferSizes {
    std::size_t output_size_in_bytes = 0;
    std::size_t temp_size_in_bytes = 0;
    std::size_t temp_update_size_in_bytes = 0;
};

// One instance of an instance build, 80 bytes in device memory.
struct OptixInstance {
    float transform[12];  // row-major 3 x 4, object to world
    unsigned instance_id;
    unsigned sbt_offset;
    unsigned visibility_mask;
    unsigned flags;
    OptixTraversableHandle traversable_handle;
    unsigned pad[2];
};
static_assert(sizeof(OptixInstance) == 80, "instance records are 80 bytes");
static_assert(offsetof(OptixInstance, instance_id) == 48 && offsetof(OptixInstance, sbt_offset) == 52);
static_assert(offsetof(OptixInstance, visibility_mask) == 56 && offsetof(OptixInstance, traversable_handle) == 64);
inline constexpr unsigned kOptixInstanceFlagNone = 0;

// The entries this module calls. The first two (error name and error text of
// a result code) are cleared before each load, so the lookups fall back to
// built-in texts while no table is loaded.
struct OptixFunctionTable {
    const char* (*get_error_name)(OptixResult) = nullptr;
    const char* (*get_error_string)(OptixResult) = nullptr;
    OptixResult (*device_context_create)(void* cuda_context, const OptixDeviceContextOptions*, OptixDeviceContext*) = nullptr;
    OptixResult (*device_context_destroy)(OptixDeviceContext) = nullptr;
    OptixResult (*device_context_set_cache_enabled)(OptixDeviceContext, int) = nullptr;
    OptixResult (*device_context_set_cache_location)(OptixDeviceContext, const char*) = nullptr;
    OptixResult (*device_context_get_cache_enabled)(OptixDeviceContext, int*) = nullptr;
    OptixResult (*device_context_get_cache_location)(OptixDeviceContext, char*, std::size_t) = nullptr;
    OptixResult (*device_context_get_cache_database_sizes)(OptixDeviceContext, std::size_t*, std::size_t*) = nullptr;
    OptixResult (*module_create_with_tasks)(OptixDeviceContext, const OptixModuleCompileOptions*,
                                            const OptixPipelineCompileOptions*, const char* input, std::size_t input_size,
                                            char* log, std::size_t* log_size, OptixModule*, OptixTask* first_task) = nullptr;
    OptixResult (*module_get_compilation_state)(OptixModule, OptixModuleCompileState*) = nullptr;
    OptixResult (*module_destroy)(OptixModule) = nullptr;
    OptixResult (*task_execute)(OptixTask, OptixTask* additional, unsigned max_additional, unsigned* created) = nullptr;
    OptixResult (*program_group_create)(OptixDeviceContext, const OptixProgramGroupDesc*, unsigned count, char* log,
                                        std::size_t* log_size, OptixProgramGroup*) = nullptr;
    OptixResult (*program_group_destroy)(OptixProgramGroup) = nullptr;
    OptixResult (*pipeline_create)(OptixDeviceContext, const OptixPipelineCompileOptions*, const OptixPipelineLinkOptions*,
                                   const OptixProgramGroup*, unsigned count, char* log, std::size_t* log_size,
                                   OptixPipeline*) = nullptr;
    OptixResult (*pipeline_destroy)(OptixPipeline) = nullptr;
    OptixResult (*pipeline_set_stack_size)(OptixPipeline, unsigned direct_callable_from_traversal,
                                           unsigned direct_callable_from_state, unsigned continuation,
                                           unsigned max_traversable_graph_depth) = nullptr;
    OptixResult (*sbt_record_pack_header)(OptixProgramGroup, void* header) = nullptr;
    OptixResult (*accel_compute_memory_usage)(OptixDeviceContext, const OptixAccelBuildOptions*,
                                              const OptixBuildInput*, unsigned count, OptixAccelBufferSizes*) = nullptr;
    // No emitted properties are supported: `emitted` must be null with count 0.
    OptixResult (*accel_build)(OptixDeviceContext, void* stream, const OptixAccelBuildOptions*,
                               const OptixBuildInput*, unsigned count, std::uint64_t temp, std::size_t temp_bytes,
                               std::uint64_t output, std::size_t output_bytes, OptixTraversableHandle* handle,
                               const void* emitted, unsigned emitted_count) = nullptr;
    // Runs the raygen program of `sbt` over width x height x depth with the
    // `params_bytes` launch parameters at device address `params`.
    OptixResult (*launch)(OptixPipeline, void* stream, std::uint64_t params, std::size_t params_bytes,
                          const OptixShaderBindingTable* sbt, unsigned width, unsigned height, unsigned depth) = nullptr;
};

// The process-wide table.
OptixFunctionTable& optix_api();

// Clears the error-name and error-text entries, then fills the table from the
// driver's OptiX library for `abi_version`. Returns the result code: 7804
// when no library loads, 7805 when it has no table entry point, else the
// entry point's own result.
OptixResult load_optix_function_table(int abi_version);

struct ErrorText;
// The built-in name and text of a result code, or null for a code they lack.
const ErrorText* builtin_optix_error_text(OptixResult result);

// Error name and text of a result code: from the loaded table when it has
// them, else built-in texts.
std::string optix_error_name(OptixResult result);
std::string optix_error_string(OptixResult result);

// "OptiX: " + label + " (" + code + ")" for a failed result.
void check_optix(OptixResult result, const char* label);

}  // namespace vorn::optix::platform
