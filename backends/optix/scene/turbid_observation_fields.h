// The passive Turbid observation field of a CUDA scene: in the thermal and
// fluorescence radiance modes the launch block points at the resident
// fields whose source matches the mode. One such field is shown straight
// from its resident buffers; several are merged into scene-owned buffers,
// kept until the selected fields or one of their revisions change.
#pragma once

#include <cstdint>

#include "backends/optix/scene/device_buffer.h"
#include "backends/optix/scene/turbid_residency.h"
#include "core/capabilities/scene/scene_launch_block.h"
#include "core/turbid/observation_fields.h"

namespace vorn::optix {

// The merged buffers, in the layouts of one field's resident buffers with
// indices global over the merged fields, their counts and what they were
// made from.
struct ObservationFieldBuffers {
    DeviceBuffer cells, bounds, bins, front_source, back_source, instance_map;
    std::int32_t cell_count = 0;
    std::int32_t owner_count = 0;
    std::int32_t band_count = 0;
    std::int32_t instance_map_length = 0;
    ObservationCacheTag tag;  // no fields: nothing cached

    // Frees the six buffers and forgets what they held.
    void release() noexcept;
};

// The observation field of radiance mode `mode` (1 thermal, 2 fluorescence;
// any other mode sees none) for a scene of `instance_count` instances. May
// rebuild `merged`; a failed rebuild leaves it holding nothing cached (the
// buffers made before the failure stay until the next rebuild or release).
scene::DeviceObservationField select_observation_field(const TurbidResidency& residency,
                                                       ObservationFieldBuffers& merged, std::uint8_t mode,
                                                       std::int64_t instance_count);

}  // namespace vorn::optix
