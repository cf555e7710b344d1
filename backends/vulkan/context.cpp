/*
 * Sets up one Vulkan device with ray query support and runs command buffers on its single compute
 * queue. The constructor picks a device, creates the logical device, pipeline cache, command pool
 * and fence, and undoes everything if a step fails. Later submissions share one command buffer and
 * one fence, so hold_queue takes the queue mutex first, record_and_submit records and submits
 * under it, and the caller waits for the fence before letting go. A submission can wait plainly or
 * keep looking for an interrupt. On destruction the pipeline cache is written out before the
 * handles are destroyed.
 */
#include "backends/vulkan/context.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <vector>

#include "backends/vulkan/pipeline_cache.h"
#include "backends/vulkan/pipeline_compiler.h"
#include "backends/vulkan/vk_result.h"
#include "core/runtime/host_interpreter.h"
#include "core/runtime/interrupt_taking_lock.h"

namespace vorn::vulkan {

namespace {

// Extension functions are fetched from the device by name. A null result throws at once, so no
// null pointer is left to be called later.
template <typename Fn>
Fn load_device_function(VkDevice device, const char* name) {
    auto fn = reinterpret_cast<Fn>(vkGetDeviceProcAddr(device, name));
    if (!fn) throw std::runtime_error(std::string("Vulkan: failed to load ") + name);
    return fn;
}

VkFence create_signalled_fence(VkDevice device, const char* label) {
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence fence = VK_NULL_HANDLE;
    check_vk_result(vkCreateFence(device, &info, nullptr, &fence), label);
    return fence;
}

}  // namespace

// device_index counts compatible devices in ranked order, not in the order Vulkan lists them. With
// three devices of which one is incompatible, the valid indices are 0 and 1.
VulkanContext::VulkanContext(std::int32_t device_index, const std::string& pipeline_cache_directory)
    : requested_device_index(device_index) {
    if (device_index < 0) throw std::out_of_range("Vulkan device index must be non-negative");
    instance = create_vulkan_instance();
    try {
        const auto devices = enumerate_physical_devices(instance);
        std::vector<DeviceCandidate> candidates;
        for (std::uint32_t i = 0; i < devices.size(); ++i) {
            // The candidate is given its place in the device list, because filtering and ranking
            // below change its position; physical_index leads back to the handle.
            DeviceCandidate c = evaluate_physical_device(devices[i], i);
            if (!c.compatible) continue;
            candidates.push_back(std::move(c));
        }
        rank_device_candidates(candidates);
        if (candidates.empty())
            throw std::runtime_error("Vulkan: no device supports acceleration structures and ray query");
        // The cast cannot turn a negative index into a large one, since negatives were refused at
        // the top.
        if (static_cast<std::size_t>(device_index) >= candidates.size())
            throw std::out_of_range("Vulkan compatible device index " + std::to_string(device_index) +
                                    " is outside [0, " + std::to_string(candidates.size()) + ")");
        selected_device = candidates[static_cast<std::size_t>(device_index)];
        physical_device = devices[selected_device.physical_index];
        queue_family_index = find_compute_queue_family(physical_device);

        VkPhysicalDeviceAccelerationStructurePropertiesKHR as_props{};
        as_props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR;
        VkPhysicalDeviceProperties2 props{};
        props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        // Chaining the acceleration-structure properties lets one query fill both structs.
        props.pNext = &as_props;
        vkGetPhysicalDeviceProperties2(physical_device, &props);
        limits.max_storage_buffer_range = props.properties.limits.maxStorageBufferRange;
        for (int i = 0; i < 3; ++i)
            limits.max_compute_work_group_count[i] = props.properties.limits.maxComputeWorkGroupCount[i];
        // A reported alignment of 0 becomes 1, so code that rounds up to this value has a usable
        // divisor.
        limits.min_scratch_offset_alignment = std::max(1u, as_props.minAccelerationStructureScratchOffsetAlignment);

        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue_info{};
        queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue_info.queueFamilyIndex = queue_family_index;
        queue_info.queueCount = 1;
        queue_info.pQueuePriorities = &priority;
        // The acceleration-structure extension depends on deferred host operations, so that one
        // must be enabled too. enabledExtensionCount below has to match this list.
        const char* extensions[] = {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_RAY_QUERY_EXTENSION_NAME,
                                    VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME};
        // The feature structs are linked from the last to the first: device_info points to bda,
        // bda to accel, accel to ray_query. All of them must stay alive until vkCreateDevice
        // returns, and a struct left out of the chain leaves its feature disabled.
        VkPhysicalDeviceRayQueryFeaturesKHR ray_query{};
        ray_query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR;
        ray_query.rayQuery = VK_TRUE;
        VkPhysicalDeviceAccelerationStructureFeaturesKHR accel{};
        accel.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR;
        accel.accelerationStructure = VK_TRUE;
        accel.pNext = &ray_query;
        VkPhysicalDeviceBufferDeviceAddressFeatures bda{};
        bda.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES;
        bda.bufferDeviceAddress = VK_TRUE;
        bda.pNext = &accel;
        // The shared formulas (PCG32) need 64-bit integers in shaders.
        VkPhysicalDeviceFeatures supported{};
        vkGetPhysicalDeviceFeatures(physical_device, &supported);
        VkPhysicalDeviceFeatures enabled{};
        // Copied from what the device supports, because asking for an unsupported feature makes
        // vkCreateDevice fail.
        enabled.shaderInt64 = supported.shaderInt64;
        enabled.shaderFloat64 = supported.shaderFloat64;
        VkDeviceCreateInfo device_info{};
        device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        device_info.pNext = &bda;
        device_info.pEnabledFeatures = &enabled;
        device_info.queueCreateInfoCount = 1;
        device_info.pQueueCreateInfos = &queue_info;
        device_info.enabledExtensionCount = 3;
        device_info.ppEnabledExtensionNames = extensions;
        check_vk_result(vkCreateDevice(physical_device, &device_info, nullptr, &device), "vkCreateDevice");
        vkGetDeviceQueue(device, queue_family_index, 0, &queue);

        pipeline_cache_path = prepare_pipeline_cache_path(pipeline_cache_directory, physical_device);
        std::vector<std::uint8_t> seed;
        // An empty path means no cache file is used; the cache then starts cold, and
        // persist_pipeline_cache later writes nothing.
        if (!pipeline_cache_path.empty()) seed = read_pipeline_cache_file(pipeline_cache_path);
        VkPipelineCacheCreateInfo cache_info{};
        cache_info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        cache_info.initialDataSize = seed.size();
        cache_info.pInitialData = seed.empty() ? nullptr : seed.data();
        VkResult cache_result = vkCreatePipelineCache(device, &cache_info, nullptr, &pipeline_cache);
        // Only a failure with seed data is worth a second try, as an unseeded attempt would just
        // be repeated.
        if (cache_result != VK_SUCCESS && !seed.empty()) {
            // A stale or damaged file costs only a cold cache.
            pipeline_cache = VK_NULL_HANDLE;
            cache_info.initialDataSize = 0;
            cache_info.pInitialData = nullptr;
            cache_result = vkCreatePipelineCache(device, &cache_info, nullptr, &pipeline_cache);
        }
        // Cleared before the check throws, so that destroy_handles does not try to destroy a cache
        // that was never made.
        if (cache_result != VK_SUCCESS) pipeline_cache = VK_NULL_HANDLE;
        check_vk_result(cache_result, "vkCreatePipelineCache");

        vkCreateAccelerationStructureKHR =
            load_device_function<PFN_vkCreateAccelerationStructureKHR>(device, "vkCreateAccelerationStructureKHR");
        vkDestroyAccelerationStructureKHR =
            load_device_function<PFN_vkDestroyAccelerationStructureKHR>(device, "vkDestroyAccelerationStructureKHR");
        vkGetAccelerationStructureBuildSizesKHR = load_device_function<PFN_vkGetAccelerationStructureBuildSizesKHR>(
            device, "vkGetAccelerationStructureBuildSizesKHR");
        vkCmdBuildAccelerationStructuresKHR = load_device_function<PFN_vkCmdBuildAccelerationStructuresKHR>(
            device, "vkCmdBuildAccelerationStructuresKHR");
        vkGetAccelerationStructureDeviceAddressKHR =
            load_device_function<PFN_vkGetAccelerationStructureDeviceAddressKHR>(
                device, "vkGetAccelerationStructureDeviceAddressKHR");

        VkCommandPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // The reset flag is what allows the one command buffer to be reset and recorded again for
        // each submission.
        pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool_info.queueFamilyIndex = queue_family_index;
        check_vk_result(vkCreateCommandPool(device, &pool_info, nullptr, &command_pool), "vkCreateCommandPool");
        VkCommandBufferAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = command_pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        check_vk_result(vkAllocateCommandBuffers(device, &alloc, &command_buffer),
                        "vkAllocateCommandBuffers(immediate)");
        // Starts signalled because record_and_submit waits on the fence before its first use; an
        // unsignalled one would block there forever.
        fence = create_signalled_fence(device, "vkCreateFence(immediate)");
        // Comes last, so no later step of the constructor can fail and destroy a device that is
        // still registered.
        register_pipeline_compiler(*this);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the partly built handles are
        // freed here.
        destroy_handles();
        throw;
    }
}

VulkanContext::~VulkanContext() {
    if (device != VK_NULL_HANDLE) {
        // A compile left running by an interrupted run ends before the
        // device, queue and cache it uses go.
        unregister_pipeline_compiler(device);
        // The queue has to be idle before the pool and fence are destroyed, and the cache can only
        // be read while the device still exists.
        wait_idle();
        persist_pipeline_cache();
    }
    destroy_handles();
}

// Child objects go before the device and the device before the instance. The command buffer is
// freed along with its pool. Null checks and the final clearing make this usable at any stage of
// construction and harmless when repeated.
void VulkanContext::destroy_handles() noexcept {
    if (device != VK_NULL_HANDLE) {
        if (fence != VK_NULL_HANDLE) vkDestroyFence(device, fence, nullptr);
        if (command_pool != VK_NULL_HANDLE) vkDestroyCommandPool(device, command_pool, nullptr);
        if (pipeline_cache != VK_NULL_HANDLE) vkDestroyPipelineCache(device, pipeline_cache, nullptr);
        vkDestroyDevice(device, nullptr);
    }
    fence = VK_NULL_HANDLE;
    command_pool = VK_NULL_HANDLE;
    command_buffer = VK_NULL_HANDLE;
    pipeline_cache = VK_NULL_HANDLE;
    device = VK_NULL_HANDLE;
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
}

// Called when recording or submitting fails after the fence was reset. Left as it was, that fence
// would never be signalled and the next call would wait on it without end.
void VulkanContext::restore_fence() noexcept {
    // Nothing was submitted with the fence since its reset, so replacing it
    // is safe; a fence that cannot be made is re-created by the next call.
    vkResetCommandBuffer(command_buffer, 0);
    if (fence != VK_NULL_HANDLE) vkDestroyFence(device, fence, nullptr);
    fence = VK_NULL_HANDLE;
    try {
        fence = create_signalled_fence(device, "vkCreateFence(immediate)");
    } catch (...) {
        fence = VK_NULL_HANDLE;
    }
}

// Takes the queue mutex because Vulkan forbids other threads to use the queue during
// vkDeviceWaitIdle. The mutex is not recursive, so a thread that already holds the queue must not
// call this.
void VulkanContext::wait_idle() noexcept {
    std::lock_guard<std::timed_mutex> lock(queue_mutex_);
    if (device != VK_NULL_HANDLE) vkDeviceWaitIdle(device);
}

// The caller must hold the queue mutex. This returns once the work is submitted, with the fence
// pending, and the caller does the waiting.
void VulkanContext::record_and_submit(const CommandRecorder& recorder) {
    constexpr std::uint64_t kNoTimeout = std::numeric_limits<std::uint64_t>::max();
    // The fence is null only when restore_fence could not make a new one.
    if (fence == VK_NULL_HANDLE) fence = create_signalled_fence(device, "vkCreateFence(immediate)");
    // An earlier submission may still be running if its caller left before completion, and the
    // command buffer cannot be reset while the device is using it.
    check_vk_result(vkWaitForFences(device, 1, &fence, VK_TRUE, kNoTimeout), "vkWaitForFences(immediate)");
    check_vk_result(vkResetFences(device, 1, &fence), "vkResetFences(immediate)");
    // From the reset of the fence until a successful submit, every failure has to pass through
    // restore_fence, so the try block begins right here.
    try {
        check_vk_result(vkResetCommandBuffer(command_buffer, 0), "vkResetCommandBuffer(immediate)");
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        check_vk_result(vkBeginCommandBuffer(command_buffer, &begin), "vkBeginCommandBuffer");
        if (!recorder) throw std::bad_function_call();
        recorder(command_buffer);
        check_vk_result(vkEndCommandBuffer(command_buffer), "vkEndCommandBuffer");
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &command_buffer;
        check_vk_result(vkQueueSubmit(queue, 1, &submit, fence), "vkQueueSubmit");
    } catch (...) {
        restore_fence();
        throw;
    }
}

// Returns with the queue mutex held, and the lock keeps it until the caller's scope ends. A plain
// wait blocks as long as it takes; an interruptible one wakes every 10 ms to look. If that look
// throws, the queue was never taken and nothing has been submitted.
std::unique_lock<std::timed_mutex> VulkanContext::hold_queue(bool interruptible) {
    constexpr std::chrono::milliseconds kLook{10};  // between looks for Ctrl-C
    std::unique_lock<std::timed_mutex> lock(queue_mutex_, std::defer_lock);
    if (!interruptible) {
        lock.lock();
        return lock;
    }
    // Whoever holds the queue never waits for the interpreter's lock, so a
    // waiter that let it go (a trace piece) may take it back to look.
    while (!lock.try_lock_for(kLook)) runtime::check_interrupt_taking_lock();
    return lock;
}

// The flag affects only the wait for the queue. Once submitted, the work is waited for without a
// timeout, with the mutex still held because fence and command buffer are shared. A recorder must
// therefore not submit through the same context.
void VulkanContext::submit_immediate(const CommandRecorder& recorder, bool interruptible) {
    constexpr std::uint64_t kNoTimeout = std::numeric_limits<std::uint64_t>::max();
    const std::unique_lock<std::timed_mutex> lock = hold_queue(interruptible);
    record_and_submit(recorder);
    check_vk_result(vkWaitForFences(device, 1, &fence, VK_TRUE, kNoTimeout),
                    "vkWaitForFences(immediate completion)");
}

// Lets an interrupt cut a long run short without abandoning work on the device: on_interrupt is
// given the chance to make the shaders stop early, the submission is still waited for, and only
// then does the call throw.
void VulkanContext::submit_watched(const CommandRecorder& recorder, const std::function<void()>& on_interrupt) {
    constexpr std::uint64_t kNoTimeout = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t kLook = 10'000'000;  // ns between looks for Ctrl-C
    bool interrupted = false;
    {
        const std::unique_lock<std::timed_mutex> lock = hold_queue(true);
        record_and_submit(recorder);
        for (;;) {
            // Before an interrupt the wait is cut into 10 ms slices. After one there is no
            // timeout, so the loop ends with completion or an error and on_interrupt is not called
            // twice.
            const VkResult waited = vkWaitForFences(device, 1, &fence, VK_TRUE, interrupted ? kNoTimeout : kLook);
            if (waited == VK_SUCCESS) break;
            // A timeout is the normal result of a slice; other non-success results, such as a lost
            // device, go to the check.
            if (waited != VK_TIMEOUT) check_vk_result(waited, "vkWaitForFences(immediate completion)");
            if (!runtime::pending_interrupt()) continue;
            interrupted = true;
            if (on_interrupt) on_interrupt();
        }
    }
    // The inner block has ended, so the queue is free again before check_interrupt runs and
    // anything it calls can submit work.
    if (!interrupted) return;
    runtime::check_interrupt();
    // Reached when check_interrupt returns normally. Returning as well would let the caller take
    // the output of a shortened run for a complete one.
    throw std::runtime_error("Vulkan: a signal stopped the run's shaders early and its handler raised nothing; the "
                             "run's results were discarded");
}

// Returns the first type that is allowed by type_bits and has all the required flags; extra flags
// do not matter. With type_bits 0b0110, type 0 is passed over and types 1 and 2 are tried in turn.
// Finding none throws std::runtime_error, which the Buffer constructor catches for its preferred
// flags.
std::uint32_t VulkanContext::find_memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags required) const {
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physical_device, &memory);
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & required) == required) return i;
    }
    throw std::runtime_error("Vulkan: no compatible memory type");
}

// Saving the cache is optional, so every failure, exceptions included, ends as false; the
// destructor can call it without risk of throwing.
bool VulkanContext::persist_pipeline_cache() noexcept {
    try {
        if (device == VK_NULL_HANDLE || pipeline_cache == VK_NULL_HANDLE || pipeline_cache_path.empty()) return false;
        std::size_t size = 0;
        if (vkGetPipelineCacheData(device, pipeline_cache, &size, nullptr) != VK_SUCCESS) return false;
        // The size is checked before the vector is allocated, so an oversized cache is not saved
        // at all rather than cut short.
        if (size == 0 || size > kMaxPipelineCacheBytes) return false;
        std::vector<std::uint8_t> data(size);
        // If the cache has grown since the size was asked, Vulkan returns VK_INCOMPLETE, which
        // counts as failure here and keeps a partial cache from being written.
        if (vkGetPipelineCacheData(device, pipeline_cache, &size, data.data()) != VK_SUCCESS) return false;
        // The second call sets size to the bytes actually written, which can be fewer than were
        // reserved.
        data.resize(size);
        return write_pipeline_cache_file(pipeline_cache_path, data);
    } catch (...) {
        return false;
    }
}

}  // namespace vorn::vulkan
