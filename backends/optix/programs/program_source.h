// Program files of a program directory, and the modules compiled from them.
#pragma once

#include <cstddef>
#include <string>

#include "backends/optix/platform/optix_api.h"

namespace vorn::optix {

// The bytes of the program file `name` + ".optixir" in `directory` (with or
// without a trailing separator) when that file opens, whatever its length,
// else of the ".ptx" file. Throws "Cannot open PTX file: " + the ".ptx" path
// when neither opens.
std::string load_program_source(const std::string& directory, const std::string& name);

// The pipeline compile options every module and pipeline of the module
// shares: two payload and two attribute words, launch parameters "params".
platform::OptixPipelineCompileOptions shared_pipeline_compile_options();

// Compiles a module on min(16, max(1, hardware_threads)) worker threads that
// share the compile tasks; returns the first failed result, 7999 when the
// module did not complete. A thread that cannot start raises the thread
// library's error once the threads already started have joined.
platform::OptixResult compile_module_parallel(platform::OptixDeviceContext context,
                                              const platform::OptixModuleCompileOptions& module_options,
                                              const platform::OptixPipelineCompileOptions& options,
                                              const std::string& input, char* log, std::size_t* log_size,
                                              platform::OptixModule* module, unsigned hardware_threads);

// Compiles `source` with the shared options on the hardware's threads. A
// failure writes "[Module " + name + "] " + log to standard error and throws
// "Module create failed: " + name; a module handle made before the failure
// is returned through `created` so its owner destroys it.
platform::OptixModule create_module(platform::OptixDeviceContext context, const std::string& source,
                                    const std::string& name, platform::OptixModule* created);

// A program group with one program of `module`, for a hit group as its
// closest-hit program, to which the radiance hit group adds the any-hit
// program "__anyhit__medium_boundary" of the same module, and another hit
// group the any-hit program `any_hit_entry` when given. Failures raise the
// OptiX error under `label`, the entry's name when none is given.
platform::OptixProgramGroup make_program_group(platform::OptixDeviceContext context,
                                               platform::OptixProgramGroupKind kind, platform::OptixModule module,
                                               const char* entry, const char* label = nullptr,
                                               const char* any_hit_entry = nullptr);

// Links `groups` into a pipeline with the shared compile options and sizes
// its stack. A failed link raises the OptiX error under `label`; a failed
// sizing destroys the pipeline, then raises under `stack_label`.
platform::OptixPipeline link_sized_pipeline(platform::OptixDeviceContext context,
                                            const platform::OptixProgramGroup* groups, unsigned count,
                                            unsigned max_trace_depth, unsigned max_graph_depth, const char* label,
                                            const char* stack_label);

// Owned OptiX objects, destroyed with their owner in reverse order of creation.
class ProgramObjects {
public:
    explicit ProgramObjects(platform::OptixDeviceContext context) : context_(context) {}
    ~ProgramObjects();
    ProgramObjects(const ProgramObjects&) = delete;
    ProgramObjects& operator=(const ProgramObjects&) = delete;

    // Compiles `source` (running its compile tasks here); a failure writes
    // "[Module " + name + "] " + log to standard error and throws
    // "Module create failed: " + name.
    platform::OptixModule compile_module(const std::string& source, const std::string& name);
    // A group with one program: for a hit group, the closest-hit program.
    platform::OptixProgramGroup program_group(platform::OptixProgramGroupKind kind, platform::OptixModule module,
                                              const char* entry);
    platform::OptixPipeline pipeline(const platform::OptixProgramGroup* groups, unsigned count, unsigned max_trace_depth,
                                     unsigned max_graph_depth, const char* label, const char* stack_label);

private:
    platform::OptixDeviceContext context_;
    platform::OptixModule modules_[4] = {};
    unsigned module_count_ = 0;
    platform::OptixProgramGroup groups_[8] = {};
    unsigned group_count_ = 0;
    platform::OptixPipeline pipeline_ = nullptr;
};

}  // namespace vorn::optix
