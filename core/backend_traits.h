// Identity of the backend a module is built for. Shared shells take this
// record instead of being copied per backend.
#pragma once

#include <cstdint>

namespace vorn {

// Backend identity byte, as published in execution records.
enum class BackendIdentity : std::uint8_t { optix = 0, vulkan = 1, embree = 2 };

struct BackendTraits {
    BackendIdentity identity;
    const char* word;               // "optix", "vulkan", "embree"
    const char* backend_suffix;     // suffix of backend-specific hooks: "_optix", "_vulkan", "_embree"
    const char* process_suffix;     // suffix of process and simulation functions: "_optix", "_vulkan", "_cpu"
    const char* message_word;       // how messages name the backend: "OptiX", "Vulkan", "Embree"
};

inline constexpr BackendTraits kOptixBackend{BackendIdentity::optix, "optix", "_optix", "_optix", "OptiX"};
inline constexpr BackendTraits kVulkanBackend{BackendIdentity::vulkan, "vulkan", "_vulkan", "_vulkan", "Vulkan"};
inline constexpr BackendTraits kEmbreeBackend{BackendIdentity::embree, "embree", "_embree", "_cpu", "Embree"};

}  // namespace vorn
