// Device memory of the Vulkan backend: one VkBuffer with its own dedicated
// memory, persistently mapped when host-visible; grow-only workflow slots;
// the device-limit checks every binding and dispatch goes through.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace vorn::vulkan {

class VulkanContext;

class Buffer {
public:
    Buffer() = default;
    Buffer(VulkanContext& context, VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
           VkMemoryPropertyFlags preferred = 0);
    ~Buffer() { release(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept { *this = std::move(other); }
    Buffer& operator=(Buffer&& other) noexcept;

    void release() noexcept;
    void upload(const void* source, VkDeviceSize bytes, VkDeviceSize offset = 0);
    void download(void* target, VkDeviceSize bytes, VkDeviceSize offset = 0) const;
    VkDeviceAddress device_address() const;

    VkBuffer handle() const { return buffer_; }
    VkDeviceSize size() const { return size_; }
    VkMemoryPropertyFlags memory_flags() const { return memory_flags_; }
    bool mapped() const { return mapped_ != nullptr; }

private:
    VulkanContext* context_ = nullptr;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    void* mapped_ = nullptr;
    VkDeviceSize size_ = 0;
    VkMemoryPropertyFlags memory_flags_ = 0;
};

// What the host has written into and read from buffers through their
// mappings since the process began: on a device whose buffers live in its
// own memory, the bytes that cross between host and device.
struct BufferTraffic {
    std::uint64_t host_to_device_bytes = 0;
    std::uint64_t device_to_host_bytes = 0;
};
BufferTraffic buffer_traffic() noexcept;

// Capacity a grow-only slot of `current` bytes (0: empty) takes for a request
// of `request` bytes: unchanged when it already fits; else doubled from the
// current size (at least once), or from 256 bytes for an empty slot.
VkDeviceSize grown_workflow_capacity(VkDeviceSize current, VkDeviceSize request);

// Keeps `slot` at least `bytes` large (host-visible, coherent, device-local
// when the device has it); old contents are not kept when it grows. When the
// new buffer cannot be made the slot keeps its old one.
Buffer& grow_workflow_buffer(VulkanContext& context, VkBufferUsageFlags usage, std::unique_ptr<Buffer>& slot,
                             VkDeviceSize bytes);

// Refuses a storage-buffer binding larger than the device can address in one
// descriptor (std::length_error naming `what`).
void check_storage_binding(std::uint64_t bytes, std::uint64_t max_storage_buffer_range, const std::string& what);

// Work-group counts (x, y, 1) covering `groups` 1-D work groups within the
// per-dimension limits; x * y may exceed `groups` and the shader skips the
// surplus. Throws std::length_error naming `what` when even that cannot fit.
std::array<std::uint32_t, 3> split_dispatch(std::uint64_t groups, const std::uint32_t (&max_count)[3],
                                            const std::string& what);

}  // namespace vorn::vulkan
