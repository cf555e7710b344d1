// Emulated OptiX: a function table of our own, filled with host functions.
// Device contexts keep their cache settings and log callback; modules are
// program manifests whose entries the module registered at start-up, and
// compile through tasks as the driver's library does; program groups are
// checked against those entries; SBT headers name their program group.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "backends/optix/platform/emulated/optix_objects.h"
#include "backends/optix/platform/emulated/state.h"
#include "backends/optix/platform/error_texts.h"
#include "backends/optix/platform/optix_api.h"
#include "backends/optix/platform/program_registry.h"

namespace vorn::optix::platform {

namespace {

using emulated::state;

// The tag an emulated SBT record header carries after its group handle.
constexpr char kSbtHeaderTag[8] = {'V', 'O', 'R', 'N', 'S', 'B', 'T', 0};
// How many tasks the first compile task splits a module into.
constexpr unsigned kCompileTasks = 3;

// Contexts are the handles whose validity is tracked by membership here. The set is built on first
// use and handed out by reference, so a caller must hold state().mutex for as long as it uses the
// result.
std::set<OptixDeviceContext>& live_contexts() {
    static std::set<OptixDeviceContext> contexts;  // guarded by state().mutex
    return contexts;
}

// Gives the status of a failure armed for this call, or kOptixSuccess when there is none. The
// entry points use it as `if (OptixResult r = injected(...)) return r;`, which works because
// success is zero. They call it ahead of their argument checks and before they lock state().mutex,
// so an injected failure wins over a bad argument.
OptixResult injected(const char* call) {
    int status = 0;
    return emulated::take_injected_failure(call, nullptr, kOptixErrorUnknown, &status) ? status : kOptixSuccess;
}

// Adjusts one live-object counter, chosen by member pointer. A delta of -1 becomes the largest
// size_t, and the unsigned addition wraps round to subtract one: 3 plus that value is 2. It locks
// state().mutex itself, and that mutex is not recursive, so callers must not hold it.
void count(std::size_t EmulatedPlatformState::*field, int delta) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().live.*field += static_cast<std::size_t>(delta);
}

// *log_size is the buffer's capacity on entry and the size of the full text, terminator included,
// on return. A null log with a non-null log_size therefore asks for the size alone. Since the
// capacity is overwritten, a caller that reuses the buffer has to set it again before the next
// call.
void write_log(char* log, std::size_t* log_size, const std::string& text) {
    if (log_size == nullptr) return;
    if (log != nullptr && *log_size > 0) {
        // One byte is kept for the terminator, and the test for a non-zero size stops the
        // subtraction from wrapping. A text of 20 characters with a capacity of 8 is cut to 7
        // characters and a zero byte, and the size reported is 21.
        const std::size_t n = std::min(text.size(), *log_size - 1);
        std::memcpy(log, text.data(), n);
        log[n] = '\0';
    }
    *log_size = text.size() + 1;
}

// The library's texts for the codes the emulation reports beyond the built-in ones.
constexpr ErrorText kLibraryTexts[] = {
    {kOptixErrorHostOutOfMemory, "OPTIX_ERROR_HOST_OUT_OF_MEMORY", "Host is out of memory"},
    {kOptixErrorInvalidOperation, "OPTIX_ERROR_INVALID_OPERATION", "Invalid operation"},
    {kOptixErrorDiskCacheInvalidPath, "OPTIX_ERROR_DISK_CACHE_INVALID_PATH", "Invalid path to disk cache directory"},
    {kOptixErrorCudaNotInitialized, "OPTIX_ERROR_CUDA_NOT_INITIALIZED", "CUDA not initialized"},
    {kOptixErrorInvalidInput, "OPTIX_ERROR_INVALID_INPUT", "Invalid input"},
    {kOptixErrorInvalidFunctionUse, "OPTIX_ERROR_INVALID_FUNCTION_USE", "Invalid function use"},
    {kOptixErrorNotCompatible, "OPTIX_ERROR_NOT_COMPATIBLE", "Not compatible"},
    {kOptixErrorUnknown, "OPTIX_ERROR_UNKNOWN", "Unknown error"},
};

// Looks in the texts above first, then in the built-in ones. It returns null when neither knows
// the code, which both callers turn into a fixed fallback text.
const ErrorText* result_text(OptixResult r) {
    const ErrorText* t = find_error_text(kLibraryTexts, r);
    return t ? t : builtin_optix_error_text(r);
}

const char* get_error_name(OptixResult r) {
    const ErrorText* t = result_text(r);
    return t ? t->name : "Unknown OptixResult code";
}

const char* get_error_string(OptixResult r) {
    const ErrorText* t = result_text(r);
    return t ? t->text : "Unknown OptixResult code";
}

// Builds the context outside the lock, then copies the cache defaults and registers the handle in
// one locked step, so the set and the live counter change together. Options may be null, which
// leaves a context without a log callback.
OptixResult device_context_create(void* cuda_context, const OptixDeviceContextOptions* options,
                                  OptixDeviceContext* out) {
    if (OptixResult r = injected("optixDeviceContextCreate")) return r;
    // The context argument has to be null here; any other value is refused as invalid.
    if (out == nullptr || cuda_context != nullptr) return kOptixErrorInvalidValue;
    auto context = std::make_unique<OptixDeviceContextObject>();
    if (options != nullptr) {
        context->log_callback = options->log_callback;
        context->log_callback_data = options->log_callback_data;
        context->log_level = options->log_callback_level;
    }
    std::lock_guard<std::mutex> lock(state().mutex);
    // The defaults are copied into the context, so changing them later affects contexts created
    // afterwards and not the existing ones.
    const EmulatedOptixCacheDefaults& defaults = state().cache_defaults;
    context->cache_enabled = defaults.enabled;
    context->cache_location = defaults.location;
    context->low_water_mark = defaults.low_water_mark;
    context->high_water_mark = defaults.high_water_mark;
    *out = context.release();
    // From this point live() accepts the handle. The context is fully filled in before it is put
    // in the set, because emulated_optix_log can pick it up as soon as the lock is released.
    live_contexts().insert(*out);
    ++state().live.live_device_contexts;
    return kOptixSuccess;
}

// Compares the pointer value and never follows it, so a handle that was already destroyed can
// still be asked about. The lock is released on return, while callers go on to use the context; a
// context must therefore not be destroyed while another call is working with it.
bool live(OptixDeviceContext context) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return live_contexts().count(context) != 0;
}

// Modules, program groups and pipelines keep a plain pointer to their context and are not
// destroyed with it. task_execute follows that pointer when a module completes, so outstanding
// tasks must be run before their context goes.
OptixResult device_context_destroy(OptixDeviceContext context) {
    if (OptixResult r = injected("optixDeviceContextDestroy")) return r;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // The erase is also the validity check: null, an unknown handle or a second destroy
        // removes nothing and is refused before the counter or the memory is touched.
        if (live_contexts().erase(context) == 0) return kOptixErrorInvalidValue;
        --state().live.live_device_contexts;
    }
    // The handle has already left the set, so no new lookup finds it, and the object can be freed
    // without holding the lock.
    delete context;
    return kOptixSuccess;
}

OptixResult set_cache_enabled(OptixDeviceContext context, int enabled) {
    if (OptixResult r = injected("optixDeviceContextSetCacheEnabled")) return r;
    if (!live(context)) return kOptixErrorInvalidValue;
    context->cache_enabled = enabled != 0;
    return kOptixSuccess;
}

OptixResult set_cache_location(OptixDeviceContext context, const char* location) {
    if (OptixResult r = injected("optixDeviceContextSetCacheLocation")) return r;
    if (!live(context) || location == nullptr) return kOptixErrorInvalidValue;
    // The library creates the directory; a path it cannot create is refused.
    std::error_code ec;
    const std::filesystem::path path(location);
    // The error code is not looked at here, since the is_directory test below decides: an existing
    // directory passes, while a path that names a file or could not be created fails.
    std::filesystem::create_directories(path, ec);
    if (!std::filesystem::is_directory(path, ec)) return kOptixErrorDiskCacheInvalidPath;
    // Stored only after the directory check, so a refused path leaves the previous location in
    // force.
    context->cache_location = location;
    return kOptixSuccess;
}

OptixResult get_cache_enabled(OptixDeviceContext context, int* enabled) {
    if (OptixResult r = injected("optixDeviceContextGetCacheEnabled")) return r;
    if (!live(context) || enabled == nullptr) return kOptixErrorInvalidValue;
    *enabled = context->cache_enabled ? 1 : 0;
    return kOptixSuccess;
}

OptixResult get_cache_location(OptixDeviceContext context, char* buffer, std::size_t size) {
    if (OptixResult r = injected("optixDeviceContextGetCacheLocation")) return r;
    if (!live(context) || buffer == nullptr) return kOptixErrorInvalidValue;
    // The terminator has to fit as well: a location of 10 characters needs a size of at least 11.
    // Unlike write_log, this call does not shorten the text, and it leaves the buffer untouched on
    // refusal.
    if (context->cache_location.size() + 1 > size) return kOptixErrorInvalidValue;
    std::memcpy(buffer, context->cache_location.c_str(), context->cache_location.size() + 1);
    return kOptixSuccess;
}

OptixResult get_cache_database_sizes(OptixDeviceContext context, std::size_t* low, std::size_t* high) {
    if (OptixResult r = injected("optixDeviceContextGetCacheDatabaseSizes")) return r;
    if (!live(context) || low == nullptr || high == nullptr) return kOptixErrorInvalidValue;
    *low = context->low_water_mark;
    *high = context->high_water_mark;
    return kOptixSuccess;
}

// Checks the manifest against the program registry, then creates a module that is either complete
// at once or waits for its tasks. Each compile error is reported through the log with
// kOptixErrorInvalidInput, before anything is allocated for the module, so *out and *first_task
// stay unwritten on failure.
OptixResult module_create_with_tasks(OptixDeviceContext context, const OptixModuleCompileOptions* module_options,
                                     const OptixPipelineCompileOptions* pipeline_options, const char* input,
                                     std::size_t input_size, char* log, std::size_t* log_size, OptixModule* out,
                                     OptixTask* first_task) {
    if (OptixResult r = injected("optixModuleCreateWithTasks")) return r;
    if (!live(context) || module_options == nullptr || pipeline_options == nullptr || out == nullptr ||
        first_task == nullptr || (input == nullptr && input_size > 0))
        return kOptixErrorInvalidValue;
    ProgramManifest manifest;
    std::string error;
    // A null input is allowed with size 0. It is parsed as empty text, which has no header line
    // and so ends as a compile error rather than an invalid value.
    if (!parse_program_manifest(input ? input : "", input_size, &manifest, &error)) {
        write_log(log, log_size, "COMPILE ERROR: " + error);
        return kOptixErrorInvalidInput;
    }
    if (!program_module_registered(manifest.module)) {
        write_log(log, log_size, "COMPILE ERROR: program module '" + manifest.module + "' is not part of this build");
        return kOptixErrorInvalidInput;
    }
    // The list holds kernels as well as programs, so the kernel lines of a manifest pass the same
    // check as its entry lines.
    const std::vector<std::string> registered = program_entries(manifest.module);
    for (const std::string& entry : manifest.entries) {
        if (std::find(registered.begin(), registered.end(), entry) == registered.end()) {
            write_log(log, log_size, "COMPILE ERROR: entry '" + entry + "' of program module '" + manifest.module +
                                         "' is not part of this build");
            return kOptixErrorInvalidInput;
        }
    }
    auto module = std::make_unique<OptixModuleObject>();
    module->context = context;
    module->name = manifest.module;
    // Keeps the module's whole registered list, not just the entries the manifest names.
    // check_entry searches this list, so a program group may use a registered entry that the
    // manifest leaves out.
    module->entries = registered;
    // The complete manifest text doubles as the key of the context's cached_inputs, so a change of
    // a single character counts as a new module to compile.
    module->input.assign(input ? input : "", input_size);
    write_log(log, log_size, "");
    // A module compiled before while the cache was on is ready at once.
    if (context->cache_enabled && context->cached_inputs.count(module->input) != 0) {
        // A null first task tells the caller that there is nothing to execute.
        module->state = OptixModuleCompileState::completed;
        *first_task = nullptr;
    } else {
        module->state = OptixModuleCompileState::started;
        // The count covers the first task itself, which is created with splits set. The module
        // stays in the started state until task_execute has brought the count to zero.
        module->pending_tasks = 1;
        *first_task = new OptixTaskObject{module.get(), true};
    }
    *out = module.release();
    count(&EmulatedPlatformState::live_modules, 1);
    return kOptixSuccess;
}

OptixResult module_get_compilation_state(OptixModule module, OptixModuleCompileState* out) {
    if (OptixResult r = injected("optixModuleGetCompilationState")) return r;
    if (module == nullptr || out == nullptr) return kOptixErrorInvalidValue;
    *out = module->state;
    return kOptixSuccess;
}

// Runs one compile task and uses it up: the task is freed on every path past the null check,
// failures included, so a task handle must be executed once and not touched again. The module is
// reached through a plain pointer and has to outlive all of its tasks.
OptixResult task_execute(OptixTask task, OptixTask* additional, unsigned max_additional, unsigned* created) {
    if (task == nullptr) return kOptixErrorInvalidValue;
    std::unique_ptr<OptixTaskObject> owned(task);
    OptixModule module = task->module;
    // The module's bookkeeping is shared by the worker threads that run its tasks.
    std::lock_guard<std::mutex> lock(state().mutex);
    if (created) *created = 0;
    int status = 0;
    // The armed failure is read straight from the state because the mutex is already held here. It
    // fires once, as the flag is cleared, and an armed status of 0 is reported as
    // kOptixErrorUnknown so that it cannot pass for success.
    if (state().failure_armed && state().failure_call == "optixTaskExecute") {
        state().failure_armed = false;
        status = state().failure_status != 0 ? state().failure_status : kOptixErrorUnknown;
    }
    // The finished task is taken off before any new ones are added. With room for three more, the
    // count goes from 1 to 0 and then to 3, and the three later tasks bring it to 2, 1 and 0.
    --module->pending_tasks;
    if (status != 0) {
        // Failure is final. Completion below requires the started state, so the remaining tasks
        // may still run and return success, but the module stays failed.
        module->state = OptixModuleCompileState::failed;
        return status;
    }
    if (task->splits && additional != nullptr && created != nullptr) {
        // The caller's array limits the split: with max_additional at 2, two tasks are made and
        // two are counted. With 0, or without the output pointers, nothing is added and the first
        // task completes the module by itself.
        const unsigned n = std::min(kCompileTasks, max_additional);
        for (unsigned i = 0; i < n; ++i) additional[i] = new OptixTaskObject{module, false};
        *created = n;
        module->pending_tasks += static_cast<int>(n);
    }
    // Workers may finish in any order; whichever brings the count to zero completes the module.
    // The count also has to be tested after the split, or the first task would complete the module
    // while its followers were still to run.
    if (module->pending_tasks == 0 && module->state == OptixModuleCompileState::started) {
        module->state = OptixModuleCompileState::completed;
        // The input is remembered per context, and only if the cache is on at this moment. A later
        // module_create_with_tasks with the same text on this context then skips the tasks.
        if (module->context->cache_enabled) module->context->cached_inputs.insert(module->input);
    }
    return kOptixSuccess;
}

// Modules have no set of live handles as contexts do, and null is the one bad handle refused here.
// The caller must pass a live module and destroy it once, after its tasks have run.
OptixResult module_destroy(OptixModule module) {
    if (OptixResult r = injected("optixModuleDestroy")) return r;
    if (module == nullptr) return kOptixErrorInvalidValue;
    delete module;
    count(&EmulatedPlatformState::live_modules, -1);
    return kOptixSuccess;
}

bool has_prefix(const char* entry, const char* prefix) {
    return entry != nullptr && std::strncmp(entry, prefix, std::strlen(prefix)) == 0;
}

// The entry must be a registered program of the module and carry its kind's prefix.
bool check_entry(OptixModule module, const char* entry, const char* prefix, std::string* error) {
    if (module == nullptr || entry == nullptr) {
        *error = "program group names no module or entry";
        return false;
    }
    // The prefix is tested before the lookup, so an entry of the wrong kind gets a message about
    // its name even if the module has it: `__miss__sky` given for a raygen group fails here.
    if (!has_prefix(entry, prefix)) {
        *error = std::string("entry function '") + entry + "' does not begin with '" + prefix + "'";
        return false;
    }
    if (std::find(module->entries.begin(), module->entries.end(), entry) == module->entries.end()) {
        *error = std::string("entry function '") + entry + "' not found in module '" + module->name + "'";
        return false;
    }
    return true;
}

// Works in two passes: all descriptions are checked first, and objects are created only if every
// one is good. A bad third description therefore leaves no groups behind from the first two, and
// out is not written. The log carries the error of the first description that fails.
OptixResult program_group_create(OptixDeviceContext context, const OptixProgramGroupDesc* descs, unsigned n,
                                 char* log, std::size_t* log_size, OptixProgramGroup* out) {
    if (OptixResult r = injected("optixProgramGroupCreate")) return r;
    if (!live(context) || descs == nullptr || out == nullptr) return kOptixErrorInvalidValue;
    std::string error;
    for (unsigned i = 0; i < n; ++i) {
        const OptixProgramGroupDesc& d = descs[i];
        bool ok = true;
        switch (d.kind) {
            case OptixProgramGroupKind::raygen: ok = check_entry(d.module, d.entry, "__raygen__", &error); break;
            case OptixProgramGroupKind::miss: ok = check_entry(d.module, d.entry, "__miss__", &error); break;
            case OptixProgramGroupKind::exception: ok = check_entry(d.module, d.entry, "__exception__", &error); break;
            case OptixProgramGroupKind::hitgroup:
                // Both programs of a hit group are optional, and a null module means that the
                // program is absent. A group with neither is accepted, and an entry name given
                // without its module is not checked.
                ok = d.closest_hit_module == nullptr ||
                     check_entry(d.closest_hit_module, d.closest_hit_entry, "__closesthit__", &error);
                // Testing ok first skips the any-hit check after a closest-hit error, which keeps
                // the first message from being overwritten.
                ok = ok && (d.any_hit_module == nullptr || check_entry(d.any_hit_module, d.any_hit_entry, "__anyhit__", &error));
                break;
            default: error = "program group kind is not supported"; ok = false;
        }
        if (!ok) {
            write_log(log, log_size, error);
            return kOptixErrorInvalidValue;
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        const OptixProgramGroupDesc& d = descs[i];
        // Copies of the entry names: the caller's strings need not outlive the call.
        auto* g = new OptixProgramGroupObject;
        g->context = context;
        g->kind = d.kind;
        g->module = d.module;
        g->entry = d.entry ? d.entry : "";
        g->closest_hit_module = d.closest_hit_module;
        g->closest_hit_entry = d.closest_hit_entry ? d.closest_hit_entry : "";
        g->any_hit_module = d.any_hit_module;
        g->any_hit_entry = d.any_hit_entry ? d.any_hit_entry : "";
        out[i] = g;
    }
    write_log(log, log_size, "");
    // All n groups are counted in one step, while program_group_destroy takes them off one at a
    // time.
    count(&EmulatedPlatformState::live_program_groups, static_cast<int>(n));
    return kOptixSuccess;
}

OptixResult program_group_destroy(OptixProgramGroup group) {
    if (OptixResult r = injected("optixProgramGroupDestroy")) return r;
    if (group == nullptr) return kOptixErrorInvalidValue;
    delete group;
    count(&EmulatedPlatformState::live_program_groups, -1);
    return kOptixSuccess;
}

// Checks that each group was created for this very context and logs the index of the first that
// was not. The pipeline stores the group handles without owning the groups, so pipeline_destroy
// does not free them.
OptixResult pipeline_create(OptixDeviceContext context, const OptixPipelineCompileOptions* compile_options,
                            const OptixPipelineLinkOptions* link_options, const OptixProgramGroup* groups, unsigned n,
                            char* log, std::size_t* log_size, OptixPipeline* out) {
    if (OptixResult r = injected("optixPipelineCreate")) return r;
    if (!live(context) || compile_options == nullptr || link_options == nullptr || out == nullptr ||
        (groups == nullptr && n > 0))
        return kOptixErrorInvalidValue;
    for (unsigned i = 0; i < n; ++i) {
        if (groups[i] == nullptr || groups[i]->context != context) {
            write_log(log, log_size, "program group " + std::to_string(i) + " does not belong to this context");
            return kOptixErrorInvalidValue;
        }
    }
    // The values follow the field order of OptixPipelineObject. The two zeros are
    // continuation_stack and max_graph_depth, which stay zero until pipeline_set_stack_size is
    // called. The variable name is copied, with null becoming an empty string.
    auto* p = new OptixPipelineObject{context, std::vector<OptixProgramGroup>(groups, groups + n),
                                      link_options->max_trace_depth, 0, 0,
                                      compile_options->launch_params_variable_name
                                          ? compile_options->launch_params_variable_name
                                          : ""};
    *out = p;
    write_log(log, log_size, "");
    count(&EmulatedPlatformState::live_pipelines, 1);
    return kOptixSuccess;
}

OptixResult pipeline_destroy(OptixPipeline pipeline) {
    if (OptixResult r = injected("optixPipelineDestroy")) return r;
    if (pipeline == nullptr) return kOptixErrorInvalidValue;
    delete pipeline;
    count(&EmulatedPlatformState::live_pipelines, -1);
    return kOptixSuccess;
}

// The two unnamed sizes are accepted and ignored. A graph depth of 0 is refused, so a pipeline
// whose max_graph_depth is 0 is one whose stack size was never set.
OptixResult pipeline_set_stack_size(OptixPipeline pipeline, unsigned, unsigned, unsigned continuation,
                                    unsigned max_graph_depth) {
    if (OptixResult r = injected("optixPipelineSetStackSize")) return r;
    if (pipeline == nullptr || max_graph_depth == 0) return kOptixErrorInvalidValue;
    pipeline->continuation_stack = continuation;
    pipeline->max_graph_depth = max_graph_depth;
    return kOptixSuccess;
}

// Writes the header that program_group_of_sbt_header reads back: the group handle in bytes 0 to 7,
// the tag in bytes 8 to 15, and zeros in the rest. The two functions must keep the same layout.
OptixResult sbt_record_pack_header(OptixProgramGroup group, void* header) {
    if (OptixResult r = injected("optixSbtRecordPackHeader")) return r;
    if (group == nullptr || header == nullptr) return kOptixErrorInvalidValue;
    unsigned char bytes[kOptixSbtRecordHeaderSize] = {};
    const std::uint64_t handle = reinterpret_cast<std::uintptr_t>(group);
    std::memcpy(bytes, &handle, sizeof handle);
    std::memcpy(bytes + 8, kSbtHeaderTag, sizeof kSbtHeaderTag);
    // The header is put together in a local array and copied as bytes, so the caller's pointer
    // needs no particular alignment, only room for kOptixSbtRecordHeaderSize bytes.
    std::memcpy(header, bytes, sizeof bytes);
    return kOptixSuccess;
}

}  // namespace

// Makes the file-local check available to the other emulated entry points through optix_objects.h.
bool emulated::live_context(OptixDeviceContext context) { return live(context); }

// Fills the shared table, or returns the reason it cannot. The checks run from library to entry
// symbol, injected failure and ABI version, so a missing library is reported first and leaves an
// armed failure unused.
OptixResult load_optix_function_table(int abi_version) {
    OptixFunctionTable& table = optix_api();
    // The two text functions are cleared up front, so after a failed load they are null even if an
    // earlier load had set them. The other entries are left as they were.
    table.get_error_name = nullptr;
    table.get_error_string = nullptr;
    EmulatedOptixLibrary library;
    {
        // The setting is copied in its own scope so that the mutex is free again before injected()
        // is called.
        std::lock_guard<std::mutex> lock(state().mutex);
        library = state().optix_library;
    }
    if (library == EmulatedOptixLibrary::missing) return kOptixErrorLibraryNotFound;
    if (library == EmulatedOptixLibrary::entry_missing) return kOptixErrorEntrySymbolNotFound;
    if (OptixResult r = injected("optixQueryFunctionTable")) return r;
    if (abi_version != kOptixAbiVersion) return kOptixErrorUnsupportedAbiVersion;
    table.get_error_name = get_error_name;
    table.get_error_string = get_error_string;
    table.device_context_create = device_context_create;
    table.device_context_destroy = device_context_destroy;
    table.device_context_set_cache_enabled = set_cache_enabled;
    table.device_context_set_cache_location = set_cache_location;
    table.device_context_get_cache_enabled = get_cache_enabled;
    table.device_context_get_cache_location = get_cache_location;
    table.device_context_get_cache_database_sizes = get_cache_database_sizes;
    table.module_create_with_tasks = module_create_with_tasks;
    table.module_get_compilation_state = module_get_compilation_state;
    table.module_destroy = module_destroy;
    table.task_execute = task_execute;
    table.program_group_create = program_group_create;
    table.program_group_destroy = program_group_destroy;
    table.pipeline_create = pipeline_create;
    table.pipeline_destroy = pipeline_destroy;
    table.pipeline_set_stack_size = pipeline_set_stack_size;
    table.sbt_record_pack_header = sbt_record_pack_header;
    table.accel_compute_memory_usage = emulated::accel_compute_memory_usage;
    table.accel_build = emulated::accel_build;
    table.launch = emulated::launch;
    return kOptixSuccess;
}

// Reads a header written by sbt_record_pack_header and returns its group, or null if the tag does
// not match. The header must be non-null and readable for its full size. The tag shows how the
// header was made, not that the group still exists; the group must still be alive when the result
// is used.
OptixProgramGroup program_group_of_sbt_header(const void* header) {
    unsigned char bytes[kOptixSbtRecordHeaderSize];
    std::memcpy(bytes, header, sizeof bytes);
    if (std::memcmp(bytes + 8, kSbtHeaderTag, sizeof kSbtHeaderTag) != 0) return nullptr;
    std::uint64_t handle = 0;
    std::memcpy(&handle, bytes, sizeof handle);
    return reinterpret_cast<OptixProgramGroup>(static_cast<std::uintptr_t>(handle));
}

// Sends a message to each live context whose level admits it. Lower numbers pass: a context with
// log_level 3 receives levels up to 3 and not 4. The message text belongs to the caller, so a
// callback that needs it later must copy it.
void emulated_optix_log(unsigned level, const std::string& tag, const std::string& message) {
    std::vector<OptixDeviceContext> targets;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // The handles are copied so that callbacks run without the mutex; one that calls back into
        // the table would otherwise block on it. In return, no context may be destroyed until the
        // loop has ended.
        targets.assign(live_contexts().begin(), live_contexts().end());
    }
    for (OptixDeviceContext c : targets)
        if (c->log_callback && static_cast<int>(level) <= c->log_level)
            c->log_callback(level, tag.c_str(), message.c_str(), c->log_callback_data);
}

}  // namespace vorn::optix::platform
