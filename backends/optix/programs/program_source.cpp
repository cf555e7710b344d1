#include "backends/optix/programs/program_source.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace vorn::optix {

namespace platform = optix::platform;

std::string load_program_source(const std::string& directory, const std::string& name) {
    std::ifstream ir(directory + name + ".optixir", std::ios::binary);
    if (ir) return std::string(std::istreambuf_iterator<char>(ir), std::istreambuf_iterator<char>());
    const std::string ptx_path = directory + name + ".ptx";
    std::ifstream ptx(ptx_path, std::ios::binary);
    if (!ptx) throw std::runtime_error("Cannot open PTX file: " + ptx_path);
    return std::string(std::istreambuf_iterator<char>(ptx), std::istreambuf_iterator<char>());
}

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

ProgramObjects::~ProgramObjects() {
    const auto& api = platform::optix_api();
    // Each pipeline before the groups it links, each group before its module.
    if (pipeline_) api.pipeline_destroy(pipeline_);
    for (unsigned i = group_count_; i-- > 0;) api.program_group_destroy(groups_[i]);
    for (unsigned i = module_count_; i-- > 0;) api.module_destroy(modules_[i]);
}

platform::OptixModule ProgramObjects::compile_module(const std::string& source, const std::string& name) {
    if (module_count_ == std::size(modules_)) throw std::logic_error("too many program modules");
    const auto& api = platform::optix_api();
    platform::OptixModuleCompileOptions module_options;
    const platform::OptixPipelineCompileOptions pipeline_options = shared_pipeline_compile_options();
    char log[4096] = {};
    std::size_t log_size = sizeof log;
    platform::OptixModule module = nullptr;
    platform::OptixTask first = nullptr;
    platform::OptixResult r = api.module_create_with_tasks(context_, &module_options, &pipeline_options,
                                                           source.data(), source.size(), log, &log_size, &module,
                                                           &first);
    if (r == platform::kOptixSuccess) modules_[module_count_++] = module;
    std::vector<platform::OptixTask> queue;
    if (r == platform::kOptixSuccess && first != nullptr) queue.push_back(first);
    while (r == platform::kOptixSuccess && !queue.empty()) {
        platform::OptixTask task = queue.back();
        queue.pop_back();
        platform::OptixTask more[4];
        unsigned created = 0;
        r = api.task_execute(task, more, 4, &created);
        queue.insert(queue.end(), more, more + created);
    }
    if (r == platform::kOptixSuccess) {
        platform::OptixModuleCompileState state{};
        r = api.module_get_compilation_state(module, &state);
        if (r == platform::kOptixSuccess && state != platform::OptixModuleCompileState::completed)
            r = platform::kOptixErrorUnknown;
    }
    if (r != platform::kOptixSuccess) {
        std::cerr << "[Module " << name << "] " << log << std::endl;
        throw std::runtime_error("Module create failed: " + name);
    }
    return module;
}

platform::OptixProgramGroup ProgramObjects::program_group(platform::OptixProgramGroupKind kind,
                                                          platform::OptixModule module, const char* entry) {
    if (group_count_ == std::size(groups_)) throw std::logic_error("too many program groups");
    platform::OptixProgramGroupDesc d;
    d.kind = kind;
    if (kind == platform::OptixProgramGroupKind::hitgroup) {
        d.closest_hit_module = module;
        d.closest_hit_entry = entry;
    } else {
        d.module = module;
        d.entry = entry;
    }
    char log[4096];
    std::size_t log_size = sizeof log;
    platform::OptixProgramGroup group = nullptr;
    platform::check_optix(platform::optix_api().program_group_create(context_, &d, 1, log, &log_size, &group), entry);
    groups_[group_count_++] = group;
    return group;
}

platform::OptixPipeline ProgramObjects::pipeline(const platform::OptixProgramGroup* groups, unsigned count,
                                                 unsigned max_trace_depth, unsigned max_graph_depth, const char* label,
                                                 const char* stack_label) {
    const auto& api = platform::optix_api();
    const platform::OptixPipelineCompileOptions options = shared_pipeline_compile_options();
    platform::OptixPipelineLinkOptions link;
    link.max_trace_depth = max_trace_depth;
    char log[4096];
    std::size_t log_size = sizeof log;
    platform::check_optix(api.pipeline_create(context_, &options, &link, groups, count, log, &log_size, &pipeline_),
                          label);
    platform::check_optix(api.pipeline_set_stack_size(pipeline_, 0, 0, 4096, max_graph_depth), stack_label);
    return pipeline_;
}

}  // namespace vorn::optix
