/*
 * Loads compiled OptiX programs from disk and turns them into modules, program groups and a linked
 * pipeline. The steps depend on each other in that order: the loaded bytes feed module creation,
 * module handles feed the groups, and groups feed the pipeline. Module compilation and pipeline
 * linking take their compile options from one function, so the two agree. The free functions hand
 * the created handle to the caller, while ProgramObjects records its handles in fixed arrays and
 * destroys them in its destructor, so handles its methods return must not be used after the object
 * is gone.
 */
#include "backends/optix/programs/program_source.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn::optix {

namespace platform = optix::platform;

namespace {

// Continuation stack of every pipeline, in bytes.
constexpr unsigned kContinuationStackBytes = 4096;

// `file_name` in `directory`, whether the directory text ends with a
// separator or not; an empty directory is the working directory.
std::string program_file_path(const std::string& directory, const std::string& file_name) {
    return (std::filesystem::path(directory) / file_name).string();
}

}  // namespace

// Prefers the .optixir file and falls back to .ptx when the first cannot be opened. Both are read
// in binary mode so the bytes reach the compiler unaltered. When neither opens, the error names
// the .ptx path alone.
std::string load_program_source(const std::string& directory, const std::string& name) {
    std::ifstream ir(program_file_path(directory, name + ".optixir"), std::ios::binary);
    if (ir) return std::string(std::istreambuf_iterator<char>(ir), std::istreambuf_iterator<char>());
    const std::string ptx_path = program_file_path(directory, name + ".ptx");
    std::ifstream ptx(ptx_path, std::ios::binary);
    if (!ptx) throw std::runtime_error("Cannot open PTX file: " + ptx_path);
    return std::string(std::istreambuf_iterator<char>(ptx), std::istreambuf_iterator<char>());
}

// OptiX requires modules and the pipeline that links them to be compiled with matching options, so
// a change here affects both. Device programs must declare their launch parameters under the name
// "params" and use no more than two payload words.
platform::OptixPipelineCompileOptions shared_pipeline_compile_options() {
    platform::OptixPipelineCompileOptions o;
    o.uses_motion_blur = 0;
    o.traversable_graph_flags = platform::kOptixTraversableGraphAllowAny;
    o.num_payload_values = 2;
    o.num_attribute_values = 2;
    o.exception_flags = 0;
    o.launch_params_variable_name = "params";
    return o;
}

// Compiles by running OptiX's task graph on local threads. The first task comes from module
// creation, and executing a task may yield more, which go back into a shared queue until none is
// queued or running. On failure *module may already hold a handle, which the caller has to
// release.
platform::OptixResult compile_module_parallel(platform::OptixDeviceContext context,
                                              const platform::OptixModuleCompileOptions& module_options,
                                              const platform::OptixPipelineCompileOptions& options,
                                              const std::string& input, char* log, std::size_t* log_size,
                                              platform::OptixModule* module, unsigned hardware_threads) {
    const auto& api = platform::optix_api();
    // Keeps the count between 1 and 16: a reported 0 (hardware count unknown) gives 1 worker, and
    // 64 gives 16.
    const unsigned workers = std::min(16u, std::max(1u, hardware_threads));
    platform::OptixTask first = nullptr;
    platform::OptixResult r = api.module_create_with_tasks(context, &module_options, &options, input.data(),
                                                           input.size(), log, log_size, module, &first);
    if (r != platform::kOptixSuccess) return r;
    platform::OptixModuleCompileState state{};
    if ((r = api.module_get_compilation_state(*module, &state)) != platform::kOptixSuccess) return r;
    if (state == platform::OptixModuleCompileState::completed) return platform::kOptixSuccess;
    if (first == nullptr) return platform::kOptixErrorUnknown;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<platform::OptixTask> queue{first};
    // Counts tasks queued or still executing, starting with the first one. An empty queue alone
    // does not mean the end, because a running task may still add others.
    int pending = 1;
    platform::OptixResult first_error = platform::kOptixSuccess;
    const unsigned room = std::max(2u, workers);
    auto work = [&] {
        std::vector<platform::OptixTask> created(room);
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !queue.empty() || pending == 0; });
            if (queue.empty()) return;
            platform::OptixTask task = queue.front();
            queue.pop_front();
            // The lock is released while the task executes; otherwise the workers would run one at
            // a time.
            lock.unlock();
            unsigned made = 0;
            const platform::OptixResult result = api.task_execute(task, created.data(), room, &made);
            lock.lock();
            // The finished task is subtracted and its children added under one hold of the lock,
            // so no worker sees a false 0. A last task that makes three takes pending from 1 to 0
            // to 3 before anyone else can look.
            --pending;
            // Keeps the first error but goes on draining the queue, so pending still reaches 0 and
            // the workers return.
            if (result != platform::kOptixSuccess && first_error == platform::kOptixSuccess) first_error = result;
            for (unsigned i = 0; i < made; ++i) {
                queue.push_back(created[i]);
                ++pending;
            }
            // Wakes all waiters, since several tasks may have been added, or pending may be 0 and
            // each worker has to leave.
            wake.notify_all();
        }
    };
    std::vector<std::thread> threads;
    std::exception_ptr start_failure;
    for (unsigned i = 0; i < workers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (...) {
            // If a thread cannot start, those already running finish the queue; the exception is
            // held until they are joined, because destroying a joinable thread terminates the
            // process.
            start_failure = std::current_exception();
            break;
        }
    }
    if (threads.empty() && start_failure) std::rethrow_exception(start_failure);
    for (std::thread& t : threads) t.join();
    if (start_failure) std::rethrow_exception(start_failure);
    if (first_error != platform::kOptixSuccess) return first_error;
    // Successful tasks are not taken as proof of a finished module, so its state is read again.
    if ((r = api.module_get_compilation_state(*module, &state)) != platform::kOptixSuccess) return r;
    return state == platform::OptixModuleCompileState::completed ? platform::kOptixSuccess
                                                                  : platform::kOptixErrorUnknown;
}

// Writes the handle to *created before checking the result, so a caller that catches the exception
// can still destroy a module left by a failed compilation.
platform::OptixModule create_module(platform::OptixDeviceContext context, const std::string& source,
                                    const std::string& name, platform::OptixModule* created) {
    const platform::OptixModuleCompileOptions module_options;
    const platform::OptixPipelineCompileOptions options = shared_pipeline_compile_options();
    // Zeroed so that the failure message prints an empty string when nothing was logged.
    char log[4096] = {};
    std::size_t log_size = sizeof log;
    platform::OptixModule module = nullptr;
    const platform::OptixResult r = compile_module_parallel(context, module_options, options, source, log, &log_size,
                                                            &module, std::thread::hardware_concurrency());
    *created = module;
    if (r != platform::kOptixSuccess) {
        std::cerr << "[Module " << name << "] " << log << std::endl;
        throw std::runtime_error("Module create failed: " + name);
    }
    return module;
}

ProgramObjects::~ProgramObjects() {
    const auto& api = platform::optix_api();
    // Each pipeline before the groups it links, each group before its module.
    if (pipeline_) api.pipeline_destroy(pipeline_);
    for (unsigned i = group_count_; i-- > 0;) api.program_group_destroy(groups_[i]);
    for (unsigned i = module_count_; i-- > 0;) api.module_destroy(modules_[i]);
}

// Checks for a free slot before compiling, so a new module can always be recorded.
platform::OptixModule ProgramObjects::compile_module(const std::string& source, const std::string& name) {
    if (module_count_ == std::size(modules_)) throw std::logic_error("too many program modules");
    platform::OptixModule created = nullptr;
    try {
        create_module(context_, source, name, &created);
    } catch (...) {
        // A module from a failed compilation takes a slot too, which leaves its release to the
        // destructor.
        if (created) modules_[module_count_++] = created;
        throw;
    }
    modules_[module_count_++] = created;
    return created;
}

// For a hit group, entry names the closest-hit program, and the radiance entry overrides any
// any_hit_entry passed in. Both programs come from the same module.
platform::OptixProgramGroup make_program_group(platform::OptixDeviceContext context,
                                               platform::OptixProgramGroupKind kind, platform::OptixModule module,
                                               const char* entry, const char* label, const char* any_hit_entry) {
    platform::OptixProgramGroupDesc d;
    d.kind = kind;
    if (kind == platform::OptixProgramGroupKind::hitgroup) {
        d.closest_hit_module = module;
        d.closest_hit_entry = entry;
        // Radiance rays pass the medium boundary they start on.
        if (std::strcmp(entry, "__closesthit__radiance") == 0) any_hit_entry = "__anyhit__medium_boundary";
        if (any_hit_entry != nullptr) {
            d.any_hit_module = module;
            d.any_hit_entry = any_hit_entry;
        }
    } else {
        d.module = module;
        d.entry = entry;
    }
    char log[4096];
    std::size_t log_size = sizeof log;
    platform::OptixProgramGroup group = nullptr;
    platform::check_optix(platform::optix_api().program_group_create(context, &d, 1, log, &log_size, &group),
                          label ? label : entry);
    return group;
}

platform::OptixProgramGroup ProgramObjects::program_group(platform::OptixProgramGroupKind kind,
                                                          platform::OptixModule module, const char* entry) {
    if (group_count_ == std::size(groups_)) throw std::logic_error("too many program groups");
    platform::OptixProgramGroup group = make_program_group(context_, kind, module, entry);
    groups_[group_count_++] = group;
    return group;
}

platform::OptixPipeline link_sized_pipeline(platform::OptixDeviceContext context,
                                            const platform::OptixProgramGroup* groups, unsigned count,
                                            unsigned max_trace_depth, unsigned max_graph_depth, const char* label,
                                            const char* stack_label) {
    const auto& api = platform::optix_api();
    const platform::OptixPipelineCompileOptions options = shared_pipeline_compile_options();
    platform::OptixPipelineLinkOptions link;
    link.max_trace_depth = max_trace_depth;
    char log[4096];
    std::size_t log_size = sizeof log;
    platform::OptixPipeline created = nullptr;
    platform::check_optix(api.pipeline_create(context, &options, &link, groups, count, log, &log_size, &created),
                          label);
    // The two zeros reserve no stack for direct callables; the continuation stack is fixed, and
    // max_graph_depth must cover the deepest traversable graph traced.
    const platform::OptixResult sized =
        api.pipeline_set_stack_size(created, 0, 0, kContinuationStackBytes, max_graph_depth);
    if (sized != platform::kOptixSuccess) {
        // Destroyed before the error is reported, since the handle has not reached the caller yet.
        api.pipeline_destroy(created);
        platform::check_optix(sized, stack_label);
    }
    return created;
}

// The object keeps ownership of the pipeline it returns. If linking throws, pipeline_ stays as it
// was.
platform::OptixPipeline ProgramObjects::pipeline(const platform::OptixProgramGroup* groups, unsigned count,
                                                 unsigned max_trace_depth, unsigned max_graph_depth, const char* label,
                                                 const char* stack_label) {
    pipeline_ = link_sized_pipeline(context_, groups, count, max_trace_depth, max_graph_depth, label, stack_label);
    return pipeline_;
}

}  // namespace vorn::optix
