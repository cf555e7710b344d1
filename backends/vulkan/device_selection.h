// Evaluation and ranking of Vulkan physical devices. The decisions are pure
// functions over plain device records, so that they can be checked without
// the hardware they describe; the queries that fill those records live in
// device_selection.cpp.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::vulkan {

struct DeviceCandidate {
    std::uint32_t physical_index = 0;
    std::string name;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::int32_t device_type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    std::uint32_t api_version = 0;
    std::uint64_t device_local_bytes = 0;
    bool has_compute_queue = false;
    bool has_acceleration_structure = false;
    bool has_ray_query = false;
    bool has_buffer_device_address = false;
    bool compatible = false;
    std::string unavailable_reason;
};

// Everything the evaluation reads from one physical device.
struct DeviceFacts {
    std::string name;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::int32_t device_type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    std::uint32_t api_version = 0;
    std::vector<VkMemoryHeap> memory_heaps;
    std::vector<VkQueueFamilyProperties> queue_families;
    std::vector<std::string> extensions;
    bool buffer_device_address = false;
    bool acceleration_structure = false;
    bool ray_query = false;
};

DeviceCandidate evaluate_device_facts(const DeviceFacts& facts, std::uint32_t physical_index);

// True when `a` ranks before `b`: compatible first, then discrete, integrated,
// virtual, CPU, other; more device-local memory; smaller vendor id, device id,
// name; smaller enumeration position.
bool device_candidate_precedes(const DeviceCandidate& a, const DeviceCandidate& b);

// Stable sort under device_candidate_precedes.
void rank_device_candidates(std::vector<DeviceCandidate>& candidates);

// The compute queue family to use: the first compute family without graphics,
// else the first compute family; families without queues never count.
// Throws std::runtime_error "Vulkan: selected device has no compute queue".
std::uint32_t choose_compute_queue_family(const std::vector<VkQueueFamilyProperties>& families);

// --- queries of real devices ---------------------------------------------
// Sets LP_NATIVE_VECTOR_WIDTH=128 for lavapipe unless the environment has it;
// create_vulkan_instance calls it first.
void prefer_short_lavapipe_vectors();
VkInstance create_vulkan_instance();
std::vector<VkPhysicalDevice> enumerate_physical_devices(VkInstance instance);
DeviceFacts query_device_facts(VkPhysicalDevice device);
DeviceCandidate evaluate_physical_device(VkPhysicalDevice device, std::uint32_t physical_index);
std::uint32_t find_compute_queue_family(VkPhysicalDevice device);

// Every physical device of the machine, compatible or not, ranked; uses its
// own short-lived instance.
std::vector<DeviceCandidate> enumerate_vulkan_devices();

}  // namespace vorn::vulkan
