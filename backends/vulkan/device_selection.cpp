/*
 * Turns what the driver reports about each physical device into a ranked list of candidates, and
 * makes the instance those queries need. query_device_facts gathers plain records,
 * evaluate_device_facts judges them without calling Vulkan, and rank_device_candidates orders the
 * results. enumerate_vulkan_devices runs the whole path on an instance that it destroys again on
 * success and on failure. The queue family is chosen separately, by the same compute test that the
 * evaluation uses, so a compatible device has a family to choose.
 */
#include "backends/vulkan/device_selection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "backends/vulkan/vk_result.h"

namespace vorn::vulkan {

namespace {

// A smaller rank comes earlier. The Vulkan enum values are not in this order (integrated is 1,
// discrete is 2), so they cannot be compared directly.
int device_type_rank(std::int32_t type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
        default: return 4;
    }
}

// Byte-wise unsigned comparison; a proper prefix comes first.
bool name_less(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Plain char may be signed, which would put bytes from 0x80 upwards before ASCII and make
        // the order depend on the platform.
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

}  // namespace

DeviceCandidate evaluate_device_facts(const DeviceFacts& facts, std::uint32_t physical_index) {
    DeviceCandidate c;
    c.physical_index = physical_index;
    c.name = facts.name;
    c.vendor_id = facts.vendor_id;
    c.device_id = facts.device_id;
    c.device_type = facts.device_type;
    c.api_version = facts.api_version;
    for (const VkMemoryHeap& heap : facts.memory_heaps) {
        // Sums every device-local heap, so a device with heaps of 8 GiB and 256 MiB counts both.
        // On integrated devices this can be shared system memory, but the type rank is compared
        // before the size.
        if (heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) c.device_local_bytes += heap.size;
    }
    for (const VkQueueFamilyProperties& family : facts.queue_families) {
        if (family.queueCount > 0 && (family.queueFlags & VK_QUEUE_COMPUTE_BIT)) c.has_compute_queue = true;
    }
    const std::unordered_set<std::string> extensions(facts.extensions.begin(), facts.extensions.end());
    const bool has_as_ext = extensions.count(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME) > 0;
    const bool has_deferred_ext = extensions.count(VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME) > 0;
    const bool has_rq_ext = extensions.count(VK_KHR_RAY_QUERY_EXTENSION_NAME) > 0;
    // The acceleration structure extension depends on deferred host operations, so both names must
    // be listed. The feature bit is needed too, because a driver may list an extension and still
    // report its feature as off.
    c.has_acceleration_structure = has_as_ext && has_deferred_ext && facts.acceleration_structure;
    c.has_ray_query = has_rq_ext && facts.ray_query;
    c.has_buffer_device_address = facts.buffer_device_address;
    // Packed versions compare as integers because the major number sits above the minor and the
    // patch: 1.1.250 is below 1.2.0 and 1.3.0 is above it.
    const bool api_ok = facts.api_version >= VK_API_VERSION_1_2;
    c.compatible = api_ok && c.has_compute_queue && c.has_acceleration_structure && c.has_ray_query &&
                   c.has_buffer_device_address;
    if (!c.compatible) {
        // Only the first failed requirement is reported, in this order: a 1.1 device that also
        // lacks ray query says "requires Vulkan 1.2". The last branch needs no test, since it is
        // the one requirement left.
        if (!api_ok) c.unavailable_reason = "requires Vulkan 1.2";
        else if (!c.has_compute_queue) c.unavailable_reason = "no compute queue";
        else if (!c.has_acceleration_structure) c.unavailable_reason = "acceleration structures unavailable";
        else if (!c.has_ray_query) c.unavailable_reason = "ray query unavailable";
        else c.unavailable_reason = "buffer device address unavailable";
    }
    return c;
}

bool device_candidate_precedes(const DeviceCandidate& a, const DeviceCandidate& b) {
    // When the flags differ exactly one side is compatible, so a compatible CPU device ranks
    // before an incompatible discrete GPU.
    if (a.compatible != b.compatible) return a.compatible;
    const int ra = device_type_rank(a.device_type), rb = device_type_rank(b.device_type);
    if (ra != rb) return ra < rb;
    if (a.device_local_bytes != b.device_local_bytes) return a.device_local_bytes > b.device_local_bytes;
    if (a.vendor_id != b.vendor_id) return a.vendor_id < b.vendor_id;
    if (a.device_id != b.device_id) return a.device_id < b.device_id;
    if (a.name != b.name) return name_less(a.name, b.name);
    // The enumeration position settles identical cards, so two entries of one enumeration never
    // tie. An entry compared with itself gives false, as the strict ordering of the sort requires.
    return a.physical_index < b.physical_index;
}

void rank_device_candidates(std::vector<DeviceCandidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), device_candidate_precedes);
}

std::uint32_t choose_compute_queue_family(const std::vector<VkQueueFamilyProperties>& families) {
    // The first pass looks for compute without graphics. With family 0 graphics and compute and
    // family 1 compute only, it returns 1; without family 1 the second pass returns 0.
    for (std::uint32_t i = 0; i < families.size(); ++i) {
        const auto& f = families[i];
        if (f.queueCount > 0 && (f.queueFlags & VK_QUEUE_COMPUTE_BIT) && !(f.queueFlags & VK_QUEUE_GRAPHICS_BIT))
            return i;
    }
    for (std::uint32_t i = 0; i < families.size(); ++i) {
        const auto& f = families[i];
        if (f.queueCount > 0 && (f.queueFlags & VK_QUEUE_COMPUTE_BIT)) return i;
    }
    throw std::runtime_error("Vulkan: selected device has no compute queue");
}

void prefer_short_lavapipe_vectors() {
    // Lavapipe (Mesa's CPU driver) reads this once, when it first starts in the
    // process. Its 256-bit code for these shaders takes LLVM about twice as
    // long to compile as 128-bit code and runs barely faster; other drivers
    // ignore the variable, and a value the user set is kept.
    static std::once_flag once;
    // The last argument 0 keeps a value that is already set. The call has to come before the first
    // instance is made, because the driver reads the variable only once.
    std::call_once(once, [] { ::setenv("LP_NATIVE_VECTOR_WIDTH", "128", 0); });
}

VkInstance create_vulkan_instance() {
    prefer_short_lavapipe_vectors();
    // Asks the loader before any instance exists, so an old installation gets the message below
    // and not a bare vkCreateInstance error.
    std::uint32_t version = VK_API_VERSION_1_0;
    check_vk_result(vkEnumerateInstanceVersion(&version), "vkEnumerateInstanceVersion");
    if (version < VK_API_VERSION_1_2)
        throw std::runtime_error("Vulkan 1.2 or newer is required for the VORN Ray Query backend");
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "VORNAPP";
    app.applicationVersion = 0x3002;
    app.pEngineName = "VORNAPP";
    app.engineVersion = 0x3002;
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    check_vk_result(vkCreateInstance(&info, nullptr, &instance), "vkCreateInstance");
    return instance;
}

std::vector<VkPhysicalDevice> enumerate_physical_devices(VkInstance instance) {
    std::uint32_t count = 0;
    check_vk_result(vkEnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices(count)");
    if (count == 0) throw std::runtime_error("Vulkan: no physical devices were found");
    std::vector<VkPhysicalDevice> devices(count);
    check_vk_result(vkEnumeratePhysicalDevices(instance, &count, devices.data()), "vkEnumeratePhysicalDevices");
    // The second call writes back how many handles it filled in. Shrinking to that count drops
    // null entries if a device vanished between the two calls.
    devices.resize(count);
    return devices;
}

DeviceFacts query_device_facts(VkPhysicalDevice device) {
    DeviceFacts facts;
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(device, &props);
    // The length is bounded by the array size, so the read stays inside the fixed array even
    // without a terminator.
    facts.name = std::string(props.deviceName, strnlen(props.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));
    facts.vendor_id = props.vendorID;
    facts.device_id = props.deviceID;
    facts.device_type = static_cast<std::int32_t>(props.deviceType);
    facts.api_version = props.apiVersion;

    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(device, &memory);
    facts.memory_heaps.assign(memory.memoryHeaps, memory.memoryHeaps + memory.memoryHeapCount);

    std::uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &family_count, nullptr);
    facts.queue_families.resize(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &family_count, facts.queue_families.data());
    facts.queue_families.resize(family_count);

    std::uint32_t ext_count = 0;
    check_vk_result(vkEnumerateDeviceExtensionProperties(device, nullptr, &ext_count, nullptr),
                    "vkEnumerateDeviceExtensionProperties(count)");
    std::vector<VkExtensionProperties> extensions(ext_count);
    check_vk_result(vkEnumerateDeviceExtensionProperties(device, nullptr, &ext_count, extensions.data()),
                    "vkEnumerateDeviceExtensionProperties");
    extensions.resize(ext_count);
    for (const auto& e : extensions)
        facts.extensions.emplace_back(e.extensionName, strnlen(e.extensionName, VK_MAX_EXTENSION_NAME_SIZE));

    // The feature structs are linked through pNext and filled by a single query. A driver skips a
    // struct type it does not know, which leaves the zero from the initialisation, and the feature
    // then reads as absent.
    VkPhysicalDeviceRayQueryFeaturesKHR ray_query{};
    ray_query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR;
    VkPhysicalDeviceAccelerationStructureFeaturesKHR accel{};
    accel.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR;
    accel.pNext = &ray_query;
    VkPhysicalDeviceBufferDeviceAddressFeatures bda{};
    bda.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES;
    bda.pNext = &accel;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &bda;
    vkGetPhysicalDeviceFeatures2(device, &features);
    facts.buffer_device_address = bda.bufferDeviceAddress == VK_TRUE;
    facts.acceleration_structure = accel.accelerationStructure == VK_TRUE;
    facts.ray_query = ray_query.rayQuery == VK_TRUE;
    return facts;
}

DeviceCandidate evaluate_physical_device(VkPhysicalDevice device, std::uint32_t physical_index) {
    return evaluate_device_facts(query_device_facts(device), physical_index);
}

std::uint32_t find_compute_queue_family(VkPhysicalDevice device) {
    std::uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
    // The returned index refers to the driver's own family order, so the list must not be filtered
    // or sorted before the choice.
    families.resize(count);
    return choose_compute_queue_family(families);
}

std::vector<DeviceCandidate> enumerate_vulkan_devices() {
    VkInstance instance = create_vulkan_instance();
    try {
        const auto devices = enumerate_physical_devices(instance);
        std::vector<DeviceCandidate> candidates;
        candidates.reserve(devices.size());
        // The enumeration position is stored in each candidate before ranking, so it still
        // identifies the device after the sort has moved the entry.
        for (std::uint32_t i = 0; i < devices.size(); ++i)
            candidates.push_back(evaluate_physical_device(devices[i], i));
        rank_device_candidates(candidates);
        vkDestroyInstance(instance, nullptr);
        return candidates;
    } catch (...) {
        // Physical device handles belong to the instance and die with it. The candidates hold only
        // copied values, so they can outlive it.
        vkDestroyInstance(instance, nullptr);
        throw;
    }
}

}  // namespace vorn::vulkan
