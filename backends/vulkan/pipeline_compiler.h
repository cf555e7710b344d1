// Compute pipelines made where the calling thread can wait for them
// interruptibly. A driver may spend minutes compiling a pipeline on a cold
// shader cache (lavapipe makes its machine code at the first dispatch); the
// compile runs on a worker thread owned by the device's compiler, while the
// calling thread looks for Ctrl-C, reports to the run's progress callback and,
// once a compile has taken a few seconds, says once that it is compiling.
#pragma once

#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorn::vulkan {

class VulkanContext;

// A compile that has taken this long is announced (once per pipeline name
// and process); VORN_VULKAN_COMPILE_NOTICE_SECONDS, a non-negative number in
// the environment, sets another time.
inline constexpr double kAnnounceCompileSeconds = 3.0;
double announce_compile_seconds();

// Everything a compile reads, owned by it (a compile may outlive its caller).
struct PipelineRequest {
    std::string name;  // the SPIR-V file's name, as the announcement gives it
    std::vector<std::uint32_t> words;
    std::string entry_point = "main";
    std::vector<VkSpecializationMapEntry> specialization_entries;
    std::vector<std::uint8_t> specialization_data;
    bool specialized = false;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipelineCache cache = VK_NULL_HANDLE;
    VkPipelineCreateFlags flags = 0;
};

// Makes the pipeline of `request` on `device` and, where the driver compiles
// at the first dispatch, runs an empty dispatch of it so that the compile
// happens here. Returns the creation's VkResult (the pipeline is null unless
// it is VK_SUCCESS). While the compile runs, the calling thread looks for
// Ctrl-C every tenth of a second, reports to its CompileWaitReport, and
// announces a compile that takes announce_compile_seconds() through
// runtime::announce ("compiling Vulkan pipeline <name> on first use; it is
// cached afterwards"). The pending interrupt leaves here as the host's
// exception; the compile, which cannot be stopped, goes on to its end on its
// worker, which then destroys what it made, and an identical request made
// meanwhile waits for that compile instead of starting another one; a run
// that needs the queue while the compile's empty dispatch holds it waits
// for it looking for Ctrl-C (VulkanContext::submit_immediate). A device
// without a compiler (no context registered it) makes the pipeline on the
// calling thread.
VkResult compile_compute_pipeline(VkDevice device, const PipelineRequest& request, VkPipeline* pipeline);

// Says once per compile, through runtime::announce, that a closing scene
// or context waits for the compiles an interrupted run left going on
// `device` (naming their pipelines; when the host is exiting, that a second
// Ctrl-C quits at once). Called before the waits of a scene's and a
// context's destruction; unregister_pipeline_compiler says it too.
void announce_compile_wait(VkDevice device) noexcept;

// Called by the context after it made its device, and before it destroys
// it: the compiler's workers are joined there (a compile still running is
// waited for), so no worker outlives the device, its queue or its cache.
void register_pipeline_compiler(VulkanContext& context);
void unregister_pipeline_compiler(VkDevice device) noexcept;

// Records the one set layout and the push-constant bytes of a pipeline layout
// made by this module, which the empty dispatch of a compile binds: every
// pipeline layout creator calls it.
void record_pipeline_layout(VkDevice device, VkPipelineLayout layout, VkDescriptorSetLayout set_layout,
                            std::uint32_t push_bytes);

// Destroys `layout`, or, while a compile left running by an interrupted
// caller still reads it, hands it to that compile, which destroys it when it
// ends. Every pipeline layout is destroyed through here.
void release_pipeline_layout(VkDevice device, VkPipelineLayout layout) noexcept;

// While one lives, a compile that this thread waits for reports to a run's
// progress callback, about twice a second: progress(0, total, milliseconds
// since the report was made), so that a run with a callback says that it is
// still starting. An empty callback reports nothing (an outer report of the
// same thread still does). An exception from the callback stops the wait as
// an interrupt does.
class CompileWaitReport {
public:
    using Progress = std::function<void(std::int64_t, std::int64_t, float)>;
    CompileWaitReport(const Progress& progress, std::int64_t total);
    ~CompileWaitReport();
    CompileWaitReport(const CompileWaitReport&) = delete;
    CompileWaitReport& operator=(const CompileWaitReport&) = delete;

    // The innermost report of this thread, or null.
    static const CompileWaitReport* current();
    void report() const;

private:
    Progress progress_;
    std::int64_t total_;
    std::chrono::steady_clock::time_point start_;
    const CompileWaitReport* outer_;
    bool installed_;
};

}  // namespace vorn::vulkan
