// The resident Turbid fields a backward image in thermal or fluorescence mode
// sees as emitting canopies: the fields whose source is of the run's kind,
// checked against the run's bands, as one set of device buffers. One field
// is used as it is; several are merged for the call (the records joined on
// the host, their bins and spectra copied on the device).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "backends/vulkan/turbid_residency.h"

namespace vorn::vulkan {

using ResidentFieldEntry = ResidentTurbidFieldBuffers<VulkanTurbidDevice::Buffer>;

// Radiance mode 1 takes thermal fields, 2 fluorescence fields, 0 none. A
// field of that kind without source buffers or instance map, or of another
// band count, is std::runtime_error; stale fields raise the stale-field
// error. The result shares the buffers it names, so a commit during the run
// cannot free them.
std::optional<ResidentFieldEntry> collect_turbid_observation_fields(const VulkanTurbidResidency& residency,
                                                                    std::uint8_t radiance_mode, std::int32_t bands,
                                                                    std::int32_t instances);

// Copies each field's bins and front and back sources into the merged
// buffers at the offsets of its cells (`cells_before`), in order.
void record_observation_merge(VkCommandBuffer cmd, const std::vector<const ResidentFieldEntry*>& fields,
                              const std::vector<std::uint64_t>& cells_before, const ResidentFieldEntry& merged,
                              std::int32_t bands);

}  // namespace vorn::vulkan
