/*
 * Creates, fills, reads and frees Vulkan buffers, and checks sizes against device limits. A Buffer
 * owns one VkBuffer and one allocation bound at offset 0; host-visible memory is mapped at
 * construction and stays mapped until release, so upload and download are bounds-checked memory
 * copies with a flush or invalidate where the memory is not coherent. Both add to process-wide
 * byte counters that buffer_traffic reads. The free functions compute slot growth and split large
 * dispatches, and throw std::length_error for requests the device cannot serve.
 */
#include "backends/vulkan/buffer.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "backends/vulkan/context.h"
#include "backends/vulkan/vk_result.h"
#include "backends/vulkan/workflows/frame.h"

namespace vorn::vulkan {

// The order is fixed by Vulkan: the buffer must exist before its memory requirements can be asked,
// and memory must be bound before use. memory_flags_ records the flags that were asked for, not
// every property of the chosen type, and it later decides whether the buffer is mapped and
// flushed.
Buffer::Buffer(VulkanContext& context, VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
               VkMemoryPropertyFlags preferred)
    : context_(&context), size_(size), memory_flags_(required) {
    if (size == 0) {
        context_ = nullptr;
        throw std::invalid_argument("Vulkan buffer size must be non-zero");
    }
    VkDevice device = context.device;
    try {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = usage;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        check_vk_result(vkCreateBuffer(device, &info, nullptr, &buffer_), "vkCreateBuffer");
        VkMemoryRequirements requirements{};
        vkGetBufferMemoryRequirements(device, buffer_, &requirements);
        // The required type is looked up first, so a device without it throws here even when the
        // preferred flags could be met.
        std::uint32_t type = context.find_memory_type(requirements.memoryTypeBits, required);
        // The preferred flags replace the required ones rather than adding to them, so a caller
        // that needs host access must repeat the host-visible bit in both.
        if (preferred != 0) {
            try {
                type = context.find_memory_type(requirements.memoryTypeBits, preferred);
                memory_flags_ = preferred;
            } catch (const std::runtime_error&) {
                // No such memory here: the required type serves.
            }
        }
        VkMemoryAllocateFlagsInfo flags{};
        flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
        flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = requirements.size;
        alloc.memoryTypeIndex = type;
        // Vulkan demands the device-address allocate flag on memory bound to a buffer with this
        // usage. The flags struct is declared outside the condition so that it is still alive at
        // vkAllocateMemory.
        if (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) alloc.pNext = &flags;
        check_vk_result(vkAllocateMemory(device, &alloc, nullptr, &memory_), "vkAllocateMemory");
        check_vk_result(vkBindBufferMemory(device, buffer_, memory_, 0), "vkBindBufferMemory");
        if (memory_flags_ & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
            check_vk_result(vkMapMemory(device, memory_, 0, VK_WHOLE_SIZE, 0, &mapped_),
                            "vkMapMemory(persistent buffer)");
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so whatever was made
        // so far is freed here. Handles not yet created are still null and are skipped.
        release();
        throw;
    }
}

// The move constructor also goes through here, starting from default members, in which case
// release does nothing. Clearing the source's context turns its later release into a no-op, so
// each handle is freed once.
Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this == &other) return *this;
    release();
    context_ = other.context_;
    buffer_ = other.buffer_;
    memory_ = other.memory_;
    mapped_ = other.mapped_;
    size_ = other.size_;
    memory_flags_ = other.memory_flags_;
    other.context_ = nullptr;
    other.buffer_ = VK_NULL_HANDLE;
    other.memory_ = VK_NULL_HANDLE;
    other.mapped_ = nullptr;
    other.size_ = 0;
    other.memory_flags_ = 0;
    return *this;
}

// A null context marks an empty buffer, which makes repeated calls harmless. The device must have
// finished with the buffer, since nothing here waits for it.
void Buffer::release() noexcept {
    if (!context_) return;
    VkDevice device = context_->device;
    if (buffer_ != VK_NULL_HANDLE) vkDestroyBuffer(device, buffer_, nullptr);
    if (memory_ != VK_NULL_HANDLE) {
        if (mapped_) vkUnmapMemory(device, memory_);
        vkFreeMemory(device, memory_, nullptr);
    }
    context_ = nullptr;
    buffer_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
    mapped_ = nullptr;
    size_ = 0;
}

namespace {
VkMappedMemoryRange mapped_range(VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize bytes) {
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = memory;
    range.offset = offset;
    range.size = bytes;
    return range;
}

// Comparing against size - offset avoids the sum offset + bytes, which could wrap. With size 16
// and offset 4, 12 bytes fit and 13 do not; an offset of 16 allows zero bytes only.
bool outside(VkDeviceSize offset, VkDeviceSize bytes, VkDeviceSize size) {
    return offset > size || bytes > size - offset;
}

// Atomic because buffers may be used from several threads. The two counters are loaded one after
// the other, so a reading taken during transfers is not a single snapshot.
std::atomic<std::uint64_t> g_uploaded{0}, g_downloaded{0};
}  // namespace

BufferTraffic buffer_traffic() noexcept { return {g_uploaded.load(), g_downloaded.load()}; }

void Buffer::upload(const void* source, VkDeviceSize bytes, VkDeviceSize offset) {
    if (!(memory_flags_ & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
        throw std::runtime_error("Vulkan: buffer memory is not host visible");
    if (!source || outside(offset, bytes, size_)) throw std::out_of_range("Vulkan: buffer upload is outside allocation");
    if (!mapped_) throw std::runtime_error("Vulkan: host-visible buffer is not mapped");
    // The checks above still apply to an empty copy, so a null source throws even for zero bytes.
    // Returning here also avoids a zero-sized flush range, which Vulkan forbids.
    if (bytes == 0) return;
    std::memcpy(static_cast<char*>(mapped_) + offset, source, static_cast<std::size_t>(bytes));
    g_uploaded += bytes;
    // Without the flush, writes to non-coherent memory might not become visible to the device.
    if (!(memory_flags_ & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        const VkMappedMemoryRange range = mapped_range(memory_, offset, bytes);
        check_vk_result(vkFlushMappedMemoryRanges(context_->device, 1, &range), "vkFlushMappedMemoryRanges");
    }
}

void Buffer::download(void* target, VkDeviceSize bytes, VkDeviceSize offset) const {
    if (!(memory_flags_ & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
        throw std::runtime_error("Vulkan: buffer memory is not host visible");
    if (!target || outside(offset, bytes, size_))
        throw std::out_of_range("Vulkan: buffer download is outside allocation");
    if (!mapped_) throw std::runtime_error("Vulkan: host-visible buffer is not mapped");
    if (bytes == 0) return;
    // The invalidate has to come before the copy, or the host could read stale cached bytes. The
    // device's writes must already be complete.
    if (!(memory_flags_ & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        const VkMappedMemoryRange range = mapped_range(memory_, offset, bytes);
        check_vk_result(vkInvalidateMappedMemoryRanges(context_->device, 1, &range),
                        "vkInvalidateMappedMemoryRanges");
    }
    std::memcpy(target, static_cast<const char*>(mapped_) + offset, static_cast<std::size_t>(bytes));
    g_downloaded += bytes;
}

// Needs a live buffer created with the shader-device-address usage bit.
VkDeviceAddress Buffer::device_address() const {
    VkBufferDeviceAddressInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    info.buffer = buffer_;
    return vkGetBufferDeviceAddress(context_->device, &info);
}

// An empty slot asked for 1000 bytes goes 256, 512, 1024; a slot of 1024 asked for 1025 becomes
// 2048; a slot of 300 asked for 200 stays at 300.
VkDeviceSize grown_workflow_capacity(VkDeviceSize current, VkDeviceSize request) {
    if (current != 0 && current >= request) return current;
    VkDeviceSize capacity = current;
    if (capacity == 0) {
        capacity = 256;
    } else {
        capacity *= 2;
    }
    while (capacity < request) {
        // Beyond half the largest VkDeviceSize another doubling would wrap, and the loop might
        // never reach the request.
        if (capacity > (~VkDeviceSize{0}) / 2) throw std::length_error("Vulkan workflow buffer request is too large");
        capacity *= 2;
    }
    return capacity;
}

Buffer& grow_workflow_buffer(VulkanContext& context, VkBufferUsageFlags usage, std::unique_ptr<Buffer>& slot,
                             VkDeviceSize bytes) {
    return grow_host_storage_buffer(context, slot, bytes, usage);
}

void check_storage_binding(std::uint64_t bytes, std::uint64_t max_storage_buffer_range, const std::string& what) {
    if (bytes > max_storage_buffer_range)
        throw std::length_error("Vulkan: " + what + " needs a storage buffer of " + std::to_string(bytes) +
                                " bytes, more than the device's maxStorageBufferRange of " +
                                std::to_string(max_storage_buffer_range) + " bytes");
}

std::array<std::uint32_t, 3> split_dispatch(std::uint64_t groups, const std::uint32_t (&max_count)[3],
                                            const std::string& what) {
    // Zero groups give a dispatch that runs nothing, and this comes before the limit check, so it
    // never throws.
    if (groups == 0) return {0, 1, 1};
    // Widened to 64 bits so that the product of two 32-bit limits cannot overflow in the check
    // below.
    const std::uint64_t max_x = max_count[0], max_y = max_count[1];
    if (max_x == 0 || max_y == 0 || groups > max_x * max_y)
        throw std::length_error("Vulkan: " + what + " needs " + std::to_string(groups) +
                                " work groups, more than the device's maxComputeWorkGroupCount allows (" +
                                std::to_string(max_x) + " x " + std::to_string(max_y) + ")");
    if (groups <= max_x) return {static_cast<std::uint32_t>(groups), 1, 1};
    // Rounds up to full rows. With a limit of 65535 per dimension, 100000 groups give y = 2, so
    // 131070 groups are dispatched and the shader has 31070 to skip.
    const std::uint64_t y = (groups + max_x - 1) / max_x;
    return {static_cast<std::uint32_t>(max_x), static_cast<std::uint32_t>(y), 1};
}

}  // namespace vorn::vulkan
