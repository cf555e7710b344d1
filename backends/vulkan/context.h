// The one Vulkan device of the _engine_vk module: instance, selected physical
// device, device, one compute queue, one command buffer with its fence, and a
// pipeline cache that may persist in a file between processes.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "backends/vulkan/device_selection.h"

namespace vorn::vulkan {

// Records commands into the command buffer it is given.
using CommandRecorder = std::function<void(VkCommandBuffer)>;

// Limits of the selected device that every workflow must respect.
struct DeviceLimits {
    std::uint64_t max_storage_buffer_range = 0;
    std::uint32_t max_compute_work_group_count[3] = {0, 0, 0};
    std::uint32_t min_scratch_offset_alignment = 1;  // acceleration-structure build scratch
};

class VulkanContext {
public:
    VulkanContext(std::int32_t device_index, const std::string& pipeline_cache_directory);
    ~VulkanContext();
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;

    // Records one command buffer with `recorder`, submits it and waits until
    // the device has finished it. Every use of the queue (this and wait_idle)
    // is serialised: scenes on other threads share the one queue. A caller
    // that finds the queue taken waits for it looking for Ctrl-C (see
    // hold_queue), unless `interruptible` is false.
    void submit_immediate(const CommandRecorder& recorder, bool interruptible = true);

    // As submit_immediate, but while the device works the calling thread
    // looks for Ctrl-C every few milliseconds (without running its handler,
    // as the queue is held). When it is pending, `on_interrupt` runs (it may
    // tell the shaders to stop early) and the device is waited for; the
    // handler then runs once the queue is let go, and its KeyboardInterrupt
    // leaves here. A handler that raises nothing leaves a run whose shaders
    // may have stopped early: std::runtime_error then says so.
    void submit_watched(const CommandRecorder& recorder, const std::function<void()>& on_interrupt);

    // Waits until the device is idle, taking the queue like a submission.
    void wait_idle() noexcept;

    // First memory type (ascending index) allowed by `type_bits` whose flags
    // hold every bit of `required`; throws "Vulkan: no compatible memory type".
    std::uint32_t find_memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags required) const;

    // Writes the pipeline cache to its file; true only when the file was
    // replaced. Never throws.
    bool persist_pipeline_cache() noexcept;

    VkDevice device_handle() const { return device; }

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
    std::string pipeline_cache_path;
    std::uint32_t queue_family_index = 0;
    std::int32_t requested_device_index = 0;
    DeviceCandidate selected_device;
    PFN_vkCreateAccelerationStructureKHR vkCreateAccelerationStructureKHR = nullptr;
    PFN_vkDestroyAccelerationStructureKHR vkDestroyAccelerationStructureKHR = nullptr;
    PFN_vkGetAccelerationStructureBuildSizesKHR vkGetAccelerationStructureBuildSizesKHR = nullptr;
    PFN_vkCmdBuildAccelerationStructuresKHR vkCmdBuildAccelerationStructuresKHR = nullptr;
    PFN_vkGetAccelerationStructureDeviceAddressKHR vkGetAccelerationStructureDeviceAddressKHR = nullptr;
    DeviceLimits limits;

private:
    std::timed_mutex queue_mutex_;  // the queue, command buffer and fence
    // Takes the queue. Another thread may hold it for minutes: the compile of
    // a pipeline left running by an interrupted run makes its machine code
    // in an empty dispatch on lavapipe. An `interruptible` caller on an
    // interpreter thread, with or without the interpreter's lock, therefore
    // waits in slices and lets a pending Ctrl-C leave as its
    // KeyboardInterrupt, having submitted nothing.
    std::unique_lock<std::timed_mutex> hold_queue(bool interruptible);
    void destroy_handles() noexcept;
    // Records with `recorder` and submits with the fence; the queue is held.
    void record_and_submit(const CommandRecorder& recorder);
    // Makes the fence signalled again after a submission that never reached
    // the queue, so that the next submission does not wait for ever.
    void restore_fence() noexcept;
};

}  // namespace vorn::vulkan
