// Turbid residency of a Vulkan scene: the shared resident tables with
// shared device buffers (an entry copied into a staged table refers to the
// same Buffer; a Buffer goes with the last entry or transaction holding it),
// and the reads of resident states: the per-owner reduction on the pinned
// turbid_state shader and the readback of single sample values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/vulkan/buffer.h"
#include "core/processes/turbid_resident_tables.h"

namespace vorn::vulkan {

class VulkanSceneManager;

// Resident buffers: storage and transfer both ways, host-visible and
// coherent, device-local where the device has such memory; each checked
// against maxStorageBufferRange before the first of a commit is made.
struct VulkanTurbidDevice {
    using Buffer = std::shared_ptr<vulkan::Buffer>;
    VulkanContext* context = nullptr;

    Buffer allocate(std::size_t bytes, const char* what) const;
    void upload(Buffer& buffer, const void* data, std::size_t bytes, const char* what) const;
    void check_binding(std::uint64_t bytes, const char* what) const;
    void download(const Buffer& buffer, void* target, std::size_t bytes, std::size_t offset, const char* what) const;

    static constexpr std::uint8_t kResidencyCode = 2;
    static constexpr const char* kInjectedFailure = "Injected Vulkan Turbid commit failure: ";
    static constexpr const char* kInvalidRadiation = "invalid staged Vulkan device radiation state";
    static constexpr const char* kInvalidPhysiology = "invalid staged Vulkan device physiology/energy-balance state";
    static constexpr const char* kLostRadiation = "Vulkan device radiation transaction lost retained state";
    static constexpr const char* kLostPhysiology = "Vulkan device static-physiology transaction lost retained state";
    // Only state and convergence buffers count when a host-committed or
    // pruned state entry goes.
    static constexpr bool kCountsDroppedSpectra = false;
    static constexpr const char* kNoFieldBuffers =
        "Resident Vulkan TurbidField has no device buffers. No fallback was performed.";
    static constexpr const char* kNoFieldSources =
        "Resident Vulkan TurbidField has no spectral source buffers. No fallback was performed.";
    static constexpr const char* kSpectralDiagnostic = "Vulkan Turbid spectral diagnostic";
};

struct VulkanTurbidResidency : TurbidResidentTables<VulkanTurbidDevice> {
    explicit VulkanTurbidResidency(VulkanContext& context) { device.context = &context; }
};

// The stage transaction commits: the buffers are shared with the caller's
// transaction (its handles stay), not taken.
void commit_turbid_radiation_state(VulkanTurbidResidency& residency, TurbidStateRegistry& staged,
                                   const TurbidStateToken& token, const VulkanTurbidDevice::Buffer& values,
                                   const VulkanTurbidDevice::Buffer& convergence,
                                   const VulkanTurbidDevice::Buffer& direct_spectrum,
                                   const VulkanTurbidDevice::Buffer& diffuse_spectrum, std::int32_t band_count);
void commit_static_physiology_state(VulkanTurbidResidency& residency, TurbidStateRegistry& staged,
                                    const TurbidStateToken& token, const VulkanTurbidDevice::Buffer& values,
                                    const VulkanTurbidDevice::Buffer& convergence);

// The per-owner moments of `fields` of the state of `token`, reduced on the
// device from its resident values (turbid_state.spv beside the scene's
// trace shader); the token and the request are checked as the host
// aggregation checks them. Counts one device reduction.
std::vector<TurbidOwnerGroup> reduce_resident_turbid_state(VulkanSceneManager& scene, const TurbidStateToken& token,
                                                           const std::vector<std::uint8_t>& fields);

// The values at sample `positions` of the resident state of `token`, one
// 4-byte read each.
TurbidStateSampleValues download_turbid_state_samples(const VulkanTurbidResidency& residency,
                                                      const TurbidStateToken& token,
                                                      const std::vector<std::size_t>& positions,
                                                      const std::vector<std::uint8_t>& fields);

}  // namespace vorn::vulkan
