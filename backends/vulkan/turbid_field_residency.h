// Turbid fields of a Vulkan scene: the all-or-nothing commit that makes a
// staged field set resident under each field's hard byte budget (a cell
// capacity planned before any buffer is made; cells, owner bounds, bins, the
// instance map and spectral sources), and the reads of the shared field
// tables (core/processes/turbid_resident_fields.h).
//
// The octree, its bins and its spectral sources are assembled on the device
// (turbid_field_assembly.h) from the resident domain and state, in the
// records of core/turbid/field_device_records.h; the buffers keep the
// planned capacity.
#pragma once

#include <cstdint>
#include <string>

#include "backends/vulkan/turbid_residency.h"
#include "core/processes/turbid_resident_fields.h"

namespace vorn::vulkan {

// Installs `staged` with device copies of every new or changed field (a
// different field revision); unchanged fields keep their buffers and
// generation. `instance_count` is the scene's instance count, the length of
// each new instance map. Failure steps: field_allocation:n and
// field_upload:n numbered across the commit, "field_assembly", then
// "field_table_stage", "field_table_replace", "field_removal". On any
// failure the registry and the table are unchanged and the buffers the call
// made are freed (and counted).
// The pinned shaders of a field build, beside the scene's trace shader.
struct TurbidFieldShaders {
    std::string assemble;     // turbid_field_assemble.spv
    std::string observation;  // turbid_observation_source.spv
};

void commit_turbid_field(VulkanTurbidResidency& residency, TurbidFieldRegistry& staged, std::int64_t instance_count,
                         const TurbidFieldShaders& shaders);

}  // namespace vorn::vulkan
