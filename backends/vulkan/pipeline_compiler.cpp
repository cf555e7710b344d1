/*
 * Compiles compute pipelines on worker threads so that the calling thread can notice an interrupt,
 * announce a long wait and report progress. A registry maps each device to one Compiler.
 * compile_compute_pipeline copies its request into a Job there, wakes at intervals while the
 * worker runs, and takes the pipeline out, or abandons the job if it is interrupted. Layouts are
 * recorded before compiles that should be warmed up and released through here, because a running
 * compile may still read them. A device must be unregistered, which joins its workers, before it
 * is destroyed.
 */
#include "backends/vulkan/pipeline_compiler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/descriptor_layouts.h"
#include "backends/vulkan/transient_compute.h"
#include "backends/vulkan/vk_result.h"
#include "core/runtime/announce.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::vulkan {

namespace {

using Clock = std::chrono::steady_clock;

// One compile: its request, its worker and what it made.
struct Job {
    // A copy, because the worker can go on using it after the caller has returned.
    PipelineRequest request;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable finished;
    // Set under the mutex together with the result, pipeline and error, and never cleared again.
    bool done = false;
    // It is also cleared once the caller has collected the result, so a job that is done and not
    // owned can be reaped.
    bool owned = true;  // false once its caller has left (interrupted)
    VkResult result = VK_NOT_READY;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Carries an exception from the worker to the thread that asked for the compile, which
    // rethrows it.
    std::exception_ptr error;
    bool wait_announced = false;  // a close said it waits for this compile
    std::vector<VkPipelineLayout> released_layouts;  // destroyed when the compile ends
    // The empty dispatch's set (from its own pool) and push-constant bytes;
    // no pool: no empty dispatch.
    VkDescriptorPool warm_pool = VK_NULL_HANDLE;
    // Never freed on its own: it goes when warm_pool is destroyed.
    VkDescriptorSet warm_set = VK_NULL_HANDLE;
    std::uint32_t warm_push_bytes = 0;
};

// What a pipeline layout of this module holds: its one set layout and its
// push-constant bytes, recorded at its creation.
struct LayoutRecord {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    std::uint32_t push_bytes = 0;
};

// Decides whether a running compile can serve a new request. The name is left out, as it only
// labels messages. Specialization entries are compared field by field because the Vulkan struct
// has no equality operator, and in order, so the same entries listed differently count as a
// different request.
bool same_request(const PipelineRequest& a, const PipelineRequest& b) {
    return a.words == b.words && a.entry_point == b.entry_point && a.specialized == b.specialized &&
           a.specialization_data == b.specialization_data &&
           a.specialization_entries.size() == b.specialization_entries.size() &&
           std::equal(a.specialization_entries.begin(), a.specialization_entries.end(),
                      b.specialization_entries.begin(),
                      [](const VkSpecializationMapEntry& x, const VkSpecializationMapEntry& y) {
                          return x.constantID == y.constantID && x.offset == y.offset && x.size == y.size;
                      }) &&
           a.layout == b.layout && a.cache == b.cache && a.flags == b.flags;
}

// vkCreateComputePipelines of the request; the module is made and destroyed here.
VkResult create_pipeline(VkDevice device, const PipelineRequest& r, VkPipeline* pipeline) {
    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the size in bytes, while the vector counts 32-bit words: 300 words give 1200.
    module_info.codeSize = r.words.size() * sizeof(std::uint32_t);
    module_info.pCode = r.words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    const VkResult made = vkCreateShaderModule(device, &module_info, nullptr, &module);
    if (made != VK_SUCCESS) return made;
    VkSpecializationInfo specialization{};
    specialization.mapEntryCount = static_cast<std::uint32_t>(r.specialization_entries.size());
    specialization.pMapEntries = r.specialization_entries.data();
    specialization.dataSize = r.specialization_data.size();
    specialization.pData = r.specialization_data.data();
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.flags = r.flags;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = r.entry_point.c_str();
    // A null pointer leaves the shader's specialization constants at the defaults compiled into
    // it.
    info.stage.pSpecializationInfo = r.specialized ? &specialization : nullptr;
    info.layout = r.layout;
    const VkResult result = vkCreateComputePipelines(device, r.cache, 1, &info, nullptr, pipeline);
    // Vulkan lets the module go as soon as pipeline creation has returned, so this holds for
    // success and failure alike.
    vkDestroyShaderModule(device, module, nullptr);
    // A null handle on failure lets later cleanup test the handle alone.
    if (result != VK_SUCCESS) *pipeline = VK_NULL_HANDLE;
    return result;
}

// Owns the compiles of one device and the resources their empty dispatches share. mutex_ guards
// the job list, the layout records and those resources, while each job's own mutex guards its
// outcome. Where both are held, mutex_ is taken first. A worker never takes mutex_, which is why a
// finished one can be joined while it is held.
class Compiler {
public:
    explicit Compiler(VulkanContext& context) : context_(context) {
        VkPhysicalDeviceDriverProperties driver{};
        driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
        VkPhysicalDeviceProperties2 props{};
        props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        props.pNext = &driver;
        vkGetPhysicalDeviceProperties2(context.physical_device, &props);
        // This driver id is lavapipe's, the CPU driver, which generates machine code at the first
        // dispatch and not at pipeline creation.
        compiles_at_first_dispatch_ = driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE;
    }

    ~Compiler() {
        // Workers use the context and the shared structure, so they end first. The structure is
        // destroyed next, and the buffer beneath it only after this body, as a member.
        join_all();
        if (warm_structure_ != VK_NULL_HANDLE)
            context_.vkDestroyAccelerationStructureKHR(context_.device, warm_structure_, nullptr);
    }

    void record_layout(VkPipelineLayout layout, VkDescriptorSetLayout set_layout, std::uint32_t push_bytes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Assignment replaces an old entry, so a handle value that the driver hands out again gets
        // its new description.
        layouts_[layout] = {set_layout, push_bytes};
    }

    // A compile of `request`: one left running by an interrupted caller, or a new one.
    std::shared_ptr<Job> start(const PipelineRequest& request) {
        const std::lock_guard<std::mutex> lock(mutex_);
        reap_locked();
        for (const std::shared_ptr<Job>& job : jobs_) {
            const std::lock_guard<std::mutex> job_lock(job->mutex);
            // Only an abandoned compile is adopted. Two callers waiting at once for equal requests
            // each get their own job, because each must receive a pipeline that it alone owns.
            if (!job->done && !job->owned && same_request(job->request, request)) {
                job->owned = true;
                return job;
            }
        }
        auto job = std::make_shared<Job>();
        job->request = request;
        jobs_.reserve(jobs_.size() + 1);  // a started worker is always listed, to be joined
        // Done before the thread exists, so these job fields need no lock: starting the thread
        // makes them visible to it.
        if (compiles_at_first_dispatch_) prepare_warm_dispatch_locked(*job);
        try {
            // The lambda holds its own reference to the job, so the job lives until the worker has
            // returned even if the list drops it earlier.
            job->worker = std::thread([this, job] { run(*job); });
        } catch (const std::system_error&) {
            // No thread to be had: the compile runs here, as it did before.
            run(*job);
        }
        jobs_.push_back(job);
        return job;
    }

    // The caller of `job` has left: what it makes is destroyed when it ends.
    void abandon(Job& job) noexcept {
        // The lock settles the race with the end of run: either the job is already done and the
        // pipeline is destroyed here, or run finds the job unowned and destroys it there.
        const std::lock_guard<std::mutex> lock(job.mutex);
        job.owned = false;
        if (job.done) discard_locked(job);
    }

    // True when a running compile reads `layout`: it then destroys it when it ends.
    bool keep_layout_until_compiled(VkPipelineLayout layout) {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Forgotten in either case, since the driver may reuse the handle value once the layout is
        // destroyed.
        layouts_.erase(layout);
        for (const std::shared_ptr<Job>& job : jobs_) {
            // Under this lock the job is either still running and receives the layout, or finished
            // and no longer reading it.
            const std::lock_guard<std::mutex> job_lock(job->mutex);
            if (!job->done && job->request.layout == layout) {
                job->released_layouts.push_back(layout);
                return true;
            }
        }
        return false;
    }

    // Says which compiles a closing scene or context is about to wait for,
    // each once: without a word the process would seem to hang for as long
    // as lavapipe compiles (a minute, for a walk through media).
    void announce_close_wait() noexcept {
        std::vector<std::shared_ptr<Job>> all;
        try {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Copying the list lets the message be built and shown without holding mutex_.
            all = jobs_;
        } catch (...) {
            return;
        }
        announce_close_wait(all);
    }

    void join_all() noexcept {
        std::vector<std::shared_ptr<Job>> all;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Emptying the list under the lock means a second call finds nothing to join, and the
            // long joins below run without holding mutex_.
            all.swap(jobs_);
        }
        if (all.empty()) return;
        announce_close_wait(all);
        const runtime::HostLockReleased released;
        // A job whose compile ran on the caller's thread has no worker, hence the joinable test.
        for (const std::shared_ptr<Job>& job : all)
            if (job->worker.joinable()) job->worker.join();
    }

private:
    static void announce_close_wait(const std::vector<std::shared_ptr<Job>>& jobs) noexcept {
        try {
            std::string names;
            for (const std::shared_ptr<Job>& job : jobs) {
                const std::lock_guard<std::mutex> lock(job->mutex);
                // Leaves out compiles that have ended and those named by an earlier message. If no
                // name remains, nothing is said.
                if (job->done || job->wait_announced) continue;
                job->wait_announced = true;
                names += (names.empty() ? "" : ", ") + job->request.name;
            }
            if (names.empty()) return;
            // While the process is exiting, the message also tells the user how to quit without
            // waiting.
            if (runtime::host_exiting()) {
                runtime::announce("waiting for the compile of Vulkan pipeline " + names +
                                  " to end before the process exits (a driver's compile cannot be stopped); press "
                                  "Ctrl-C again to quit at once");
            } else {
                runtime::announce("closing a Vulkan scene or context waits for the compile of pipeline " + names +
                                  " to end (a driver's compile cannot be stopped)");
            }
        } catch (...) {
            // Saying it must not stop the close: the wait goes on silently.
        }
    }

    // Compiles into local variables with no lock held, so the caller can keep checking the job or
    // abandon it meanwhile, and publishes everything in one locked step at the end. Nothing may
    // escape a thread function, so exceptions are stored in the job.
    void run(Job& job) noexcept {
        VkPipeline pipeline = VK_NULL_HANDLE;
        VkResult result = VK_ERROR_UNKNOWN;
        std::exception_ptr error;
        try {
            result = create_pipeline(context_.device, job.request, &pipeline);
            if (result == VK_SUCCESS && job.warm_pool != VK_NULL_HANDLE) {
                // Lavapipe makes the machine code when the pipeline first runs:
                // an empty dispatch makes it here, where the caller can wait
                // for it, and leaves it in the driver's caches for the run's
                // own dispatches.
                const std::vector<std::uint8_t> zeros(job.warm_push_bytes, 0);
                // It holds the queue while it compiles: a run of another
                // pipeline waits for it interruptibly (hold_queue).
                const Job& j = job;
                // The final false makes the submit uninterruptible. An interrupt belongs to the
                // caller's thread, which polls for it itself.
                context_.submit_immediate(
                    [&](VkCommandBuffer cmd) {
                        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
                        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, j.request.layout, 0, 1,
                                                &j.warm_set, 0, nullptr);
                        if (!zeros.empty())
                            vkCmdPushConstants(cmd, j.request.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                               static_cast<std::uint32_t>(zeros.size()), zeros.data());
                        // Zero groups is a valid dispatch that runs no shader invocation, yet the
                        // pipeline and its descriptors still have to be bound.
                        vkCmdDispatch(cmd, 0, 0, 0);
                    },
                    false);
            }
        } catch (...) {
            // When the empty dispatch throws, result may already say VK_SUCCESS. The caller
            // therefore looks at error first, and the pipeline is destroyed here.
            error = std::current_exception();
            if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(context_.device, pipeline, nullptr);
            pipeline = VK_NULL_HANDLE;
        }
        // Destroying the pool frees warm_set with it.
        if (job.warm_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(context_.device, job.warm_pool, nullptr);
        job.warm_pool = VK_NULL_HANDLE;
        const std::lock_guard<std::mutex> lock(job.mutex);
        job.result = result;
        job.pipeline = pipeline;
        job.error = error;
        // Set under the same lock as the fields above, so whoever sees done also sees the finished
        // outcome.
        job.done = true;
        // The caller left during the compile, so nobody will collect this pipeline.
        if (!job.owned) discard_locked(job);
        // Comes after both pipeline creation and the empty dispatch, the two steps that read the
        // layout.
        for (VkPipelineLayout layout : job.released_layouts) vkDestroyPipelineLayout(context_.device, layout, nullptr);
        job.released_layouts.clear();
        job.finished.notify_all();
    }

    // The set of the job's empty dispatch, written on the calling thread
    // while the caller's set layout surely exists: every buffer binding a
    // small buffer, the structure an empty top level. A layout this module
    // did not record, or a failure here, leaves the compile to the first
    // dispatch as before.
    void prepare_warm_dispatch_locked(Job& job) {
        const auto it = layouts_.find(job.request.layout);
        // warm_pool stays null here, and run takes that as the sign to skip the empty dispatch.
        if (it == layouts_.end()) return;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        try {
            const VkDevice device = context_.device;
            // The index in this list serves as the binding number below, so the set's bindings are
            // taken to run from 0 without gaps, with one descriptor each.
            const std::vector<VkDescriptorType> types = set_layout_bindings(device, it->second.set_layout);
            ensure_warm_resources_locked();
            if (create_layout_descriptor_pool(device, it->second.set_layout, &pool) != VK_SUCCESS) return;
            VkDescriptorSet set = VK_NULL_HANDLE;
            if (allocate_descriptor_set(device, pool, it->second.set_layout, &set) != VK_SUCCESS)
                throw std::runtime_error("no set");
            // One small buffer serves every buffer binding. With no invocation running, its
            // contents are never read by a shader.
            const VkDescriptorBufferInfo buffer{warm_buffer_->handle(), 0, VK_WHOLE_SIZE};
            VkWriteDescriptorSetAccelerationStructureKHR structure{};
            structure.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR;
            structure.accelerationStructureCount = 1;
            structure.pAccelerationStructures = &warm_structure_;
            std::vector<VkWriteDescriptorSet> writes(types.size());
            for (std::uint32_t i = 0; i < types.size(); ++i) {
                VkWriteDescriptorSet& w = writes[i];
                w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                w.dstSet = set;
                w.dstBinding = i;
                w.descriptorCount = 1;
                w.descriptorType = types[i];
                // Vulkan takes acceleration structures through the pNext chain and buffers through
                // pBufferInfo. Any other type throws, which gives up the empty dispatch but not
                // the compile.
                if (types[i] == VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR)
                    w.pNext = &structure;
                else if (types[i] == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER || types[i] == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)
                    w.pBufferInfo = &buffer;
                else
                    throw std::runtime_error("no stand-in for this descriptor");
            }
            vkUpdateDescriptorSets(device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
            // Filled in only after everything has succeeded. From here the job owns the pool and
            // run destroys it; until then the handler below does.
            job.warm_pool = pool;
            job.warm_set = set;
            job.warm_push_bytes = it->second.push_bytes;
        } catch (...) {
            // The exception stops here because the empty dispatch is optional: the pipeline is
            // compiled without it.
            if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(context_.device, pool, nullptr);
        }
    }

    // The stand-ins every empty dispatch binds, made once per device.
    void ensure_warm_resources_locked() {
        // The structure is stored last, so a handle here means the whole set is ready. After a
        // failed attempt the next job tries again and reuses the buffers that were already made.
        if (warm_structure_ != VK_NULL_HANDLE) return;
        VulkanContext& ctx = context_;
        if (!warm_buffer_) {
            warm_buffer_ = std::make_unique<Buffer>(
                ctx, 256,
                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                    VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                    VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR,
                VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        }
        VkAccelerationStructureGeometryKHR geometry{};
        geometry.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
        geometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
        geometry.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
        geometry.geometry.instances.data.deviceAddress = warm_buffer_->device_address();
        VkAccelerationStructureBuildGeometryInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
        info.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
        info.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
        info.geometryCount = 1;
        info.pGeometries = &geometry;
        // Zero instances. The build range further down is zero too, so the sizes asked for here
        // match what is built.
        const std::uint32_t none = 0;
        VkAccelerationStructureBuildSizesInfoKHR sizes{};
        sizes.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR;
        ctx.vkGetAccelerationStructureBuildSizesKHR(ctx.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &info,
                                                    &none, &sizes);
        if (!warm_structure_storage_) {
            warm_structure_storage_ = std::make_unique<Buffer>(
                ctx, std::max<VkDeviceSize>(sizes.accelerationStructureSize, 256),
                VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        }
        // At least 1, because the rounding below divides by it.
        const VkDeviceSize align = std::max<VkDeviceSize>(ctx.limits.min_scratch_offset_alignment, 1);
        // The extra align bytes leave room for moving the start up to an aligned address.
        Buffer scratch(ctx, sizes.buildScratchSize + align,
                       VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                       VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        VkAccelerationStructureCreateInfoKHR create{};
        create.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR;
        create.buffer = warm_structure_storage_->handle();
        create.size = sizes.accelerationStructureSize;
        create.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
        VkAccelerationStructureKHR structure = VK_NULL_HANDLE;
        // Checked outside the try block: if creation fails there is no structure to destroy.
        check_vk_result(ctx.vkCreateAccelerationStructureKHR(ctx.device, &create, nullptr, &structure),
                        "vkCreateAccelerationStructureKHR(empty)");
        try {
            info.dstAccelerationStructure = structure;
            // Rounds up to a multiple of align: with address 1000 and align 256, 1255 / 256 gives
            // 4 and the result is 1024. The shift is always smaller than align, so the scratch
            // range still fits.
            info.scratchData.deviceAddress = (scratch.device_address() + align - 1) / align * align;
            const VkAccelerationStructureBuildRangeInfoKHR range{};
            const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
            // Not interruptible: a failure here is swallowed by the caller, and
            // would lose a Ctrl-C with it.
            ctx.submit_immediate(
                [&](VkCommandBuffer cmd) { ctx.vkCmdBuildAccelerationStructuresKHR(cmd, 1, &info, &ranges); }, false);
        } catch (...) {
            // The member does not hold the structure yet, so neither the destructor nor a later
            // attempt would free it.
            ctx.vkDestroyAccelerationStructureKHR(ctx.device, structure, nullptr);
            throw;
        }
        warm_structure_ = structure;
    }

    // Needs the job's mutex held. Clearing the handle makes a second call do nothing.
    void discard_locked(Job& job) noexcept {
        if (job.pipeline != VK_NULL_HANDLE) vkDestroyPipeline(context_.device, job.pipeline, nullptr);
        job.pipeline = VK_NULL_HANDLE;
    }

    // Joins the workers of finished compiles that nobody waits for.
    void reap_locked() {
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            Job& job = **it;
            bool finished;
            {
                // The lock ends before the erase below, which may destroy the job and its mutex.
                // The answer cannot go stale in between: done is never reset, and only an
                // unfinished job can be adopted.
                const std::lock_guard<std::mutex> job_lock(job.mutex);
                finished = job.done && !job.owned;
            }
            if (finished) {
                // Destroying a std::thread that is still joinable ends the process, so the join
                // precedes the erase. It is short, because done is set near the end of run.
                if (job.worker.joinable()) job.worker.join();
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Only a reference: the context has to outlive the compiler and its workers.
    VulkanContext& context_;
    bool compiles_at_first_dispatch_ = false;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Job>> jobs_;
    std::map<VkPipelineLayout, LayoutRecord> layouts_;
    std::unique_ptr<Buffer> warm_buffer_;
    std::unique_ptr<Buffer> warm_structure_storage_;
    VkAccelerationStructureKHR warm_structure_ = VK_NULL_HANDLE;
};

// State for the whole process: the compilers by device, and the pipeline names already announced,
// both guarded by the one mutex.
struct Registry {
    std::mutex mutex;
    std::map<VkDevice, std::shared_ptr<Compiler>> compilers;
    std::set<std::string> announced;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every context, whatever order statics go in
    return *r;
}

std::shared_ptr<Compiler> compiler_of(VkDevice device) {
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.compilers.find(device);
    // Returns a shared reference, so a compiler in use stays alive even if its device is
    // unregistered meanwhile.
    return it == r.compilers.end() ? nullptr : it->second;
}

// True the first time `name` is given in this process.
bool first_announcement(const std::string& name) {
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    return r.announced.insert(name).second;
}

// One per thread. The waiting loop runs on the thread that asked for the compile, so it finds the
// report installed there and not another thread's.
thread_local const CompileWaitReport* current_report = nullptr;

}  // namespace

// The environment variable counts only if the whole text is a finite number of at least zero.
// "2.5" is taken, while "2.5s", "-1", "inf", "nan" and an empty text fall back to the default.
// Zero announces at the first wake-up of the wait.
double announce_compile_seconds() {
    if (const char* text = std::getenv("VORN_VULKAN_COMPILE_NOTICE_SECONDS")) {
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        if (end != text && *end == '\0' && seconds >= 0.0 && std::isfinite(seconds)) return seconds;
    }
    return kAnnounceCompileSeconds;
}

CompileWaitReport::CompileWaitReport(const Progress& progress, std::int64_t total)
    : progress_(progress), total_(total), start_(Clock::now()), outer_(current_report),
      installed_(static_cast<bool>(progress)) {
    // With an empty callback nothing is installed, so a report from an enclosing scope stays in
    // force.
    if (installed_) current_report = this;
}

CompileWaitReport::~CompileWaitReport() {
    // Puts back the enclosing report, which requires nested reports to end in reverse order and on
    // the thread that made them.
    if (installed_) current_report = outer_;
}

const CompileWaitReport* CompileWaitReport::current() { return current_report; }

void CompileWaitReport::report() const {
    // Counts from the construction of this report, not from the start of the current compile. The
    // count of finished items stays at 0.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    progress_(0, total_, static_cast<float>(ms));
}

void register_pipeline_compiler(VulkanContext& context) {
    // Built before the registry lock is taken, so the driver query in the constructor does not
    // hold up other devices.
    auto compiler = std::make_shared<Compiler>(context);
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    r.compilers[context.device] = std::move(compiler);
}

void announce_compile_wait(VkDevice device) noexcept {
    std::shared_ptr<Compiler> compiler;
    try {
        compiler = compiler_of(device);
    } catch (...) {
        return;
    }
    if (compiler) compiler->announce_close_wait();
}

void unregister_pipeline_compiler(VkDevice device) noexcept {
    std::shared_ptr<Compiler> compiler;
    {
        Registry& r = registry();
        const std::lock_guard<std::mutex> lock(r.mutex);
        const auto it = r.compilers.find(device);
        if (it == r.compilers.end()) return;
        // Moved out under the lock but joined after it, so a long compile on this device does not
        // block lookups for others.
        compiler = std::move(it->second);
        r.compilers.erase(it);
    }
    compiler->join_all();
}

void record_pipeline_layout(VkDevice device, VkPipelineLayout layout, VkDescriptorSetLayout set_layout,
                            std::uint32_t push_bytes) {
    // Without a registered compiler there is nothing to warm up, so the call does nothing.
    if (const std::shared_ptr<Compiler> compiler = compiler_of(device))
        compiler->record_layout(layout, set_layout, push_bytes);
}

void release_pipeline_layout(VkDevice device, VkPipelineLayout layout) noexcept {
    if (layout == VK_NULL_HANDLE) return;
    try {
        const std::shared_ptr<Compiler> compiler = compiler_of(device);
        // True means a running compile has taken the layout over and will destroy it; destroying
        // it below as well would free it twice.
        if (compiler && compiler->keep_layout_until_compiled(layout)) return;
    } catch (...) {
        // No memory to hand it over: leaked rather than destroyed under a
        // compile that may read it.
        return;
    }
    vkDestroyPipelineLayout(device, layout, nullptr);
}

VkResult compile_compute_pipeline(VkDevice device, const PipelineRequest& request, VkPipeline* pipeline) {
    *pipeline = VK_NULL_HANDLE;
    const std::shared_ptr<Compiler> compiler = compiler_of(device);
    // For an unregistered device the compile runs on this thread, with no interrupt checks,
    // messages or reports.
    if (!compiler) return create_pipeline(device, request, pipeline);
    const std::shared_ptr<Job> job = compiler->start(request);
    const Clock::time_point start = Clock::now();
    const double announce_after = announce_compile_seconds();
    bool announced = false;
    // Zero lets the first wake-up report at once. After that, reports are at least half a second
    // apart: one at 0.1 s puts the next at 0.6 s or later.
    double next_report = 0.0;
    try {
        for (;;) {
            {
                // The interpreter lock stays held, as for the rest of the run:
                // nothing of Python runs beside a run.
                std::unique_lock<std::mutex> lock(job->mutex);
                // The wait gives up the job's mutex while it sleeps, so the worker can publish. It
                // returns true once done is set and false on a timeout, which leads to the checks
                // below.
                if (job->finished.wait_for(lock, runtime::kInterruptCheckInterval, [&] { return job->done; })) break;
            }
            // May throw on an interrupt. The job's lock has been dropped by then, as it must be,
            // because abandon takes the same non-recursive mutex.
            runtime::check_interrupt();
            const double waited = std::chrono::duration<double>(Clock::now() - start).count();
            if (!announced && waited >= announce_after) {
                announced = true;
                // The local flag limits this to one lookup per call, and the registry to one
                // message per name in the process.
                if (first_announcement(request.name)) {
                    runtime::announce("compiling Vulkan pipeline " + request.name +
                                      " on first use; it is cached afterwards");
                }
            }
            if (current_report != nullptr && waited >= next_report) {
                next_report = waited + 0.5;
                current_report->report();
            }
        }
    } catch (...) {
        // The compile itself goes on. An equal request made before it ends picks it up again in
        // start; otherwise the worker destroys the pipeline.
        compiler->abandon(*job);
        throw;
    }
    const std::lock_guard<std::mutex> lock(job->mutex);
    // The worker is joined by the next compile or by the context; the job is
    // left to it as an abandoned, finished one.
    job->owned = false;
    // Ownership is given up before this throw, so a failed job is reaped like any other.
    if (job->error) std::rethrow_exception(job->error);
    *pipeline = job->pipeline;
    // The handle now belongs to the caller, and clearing it keeps later cleanup of the job from
    // destroying it.
    job->pipeline = VK_NULL_HANDLE;
    // A driver failure comes back as this code, with the caller's pipeline left null.
    return job->result;
}

}  // namespace vorn::vulkan
