// What the single-pipeline runs (photon, four-component, LiDAR) share around
// their launches: the raygen record of a program group and the run's
// transport status word.
#pragma once

#include <cstdint>

#include "backends/optix/platform/optix_api.h"
#include "backends/optix/scene/device_buffer.h"

namespace vorn::optix {

// A 48-byte raygen record of `group` (its header, then zero bytes) in a new
// device buffer.
DeviceBuffer raygen_record(platform::OptixProgramGroup group, const char* alloc_label, const char* upload_label);

// The run's transport status word, zeroed; the programs set the error bits
// of paths the media walks cannot follow.
DeviceBuffer transport_status_word();

// The bits the programs set.
std::uint32_t transport_status(const DeviceBuffer& word);

}  // namespace vorn::optix
