// Turbid fields of a Vulkan scene: the all-or-nothing commit that makes a
// staged field set resident under each field's hard byte budget (a cell
// capacity planned before any buffer is made; cells, owner bounds, bins, the
// instance map and spectral sources), and the reads of the shared field
// tables (core/processes/turbid_resident_fields.h).
//
// The octree and its bins are assembled on the host by the core
// (core/turbid/field_build.h, field_source.h) from the state's host values
// and copied into the device buffers in the records of
// core/turbid/field_device_records.h; the buffers keep the planned capacity.
#pragma once

#include <cstdint>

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
void commit_turbid_field(VulkanTurbidResidency& residency, TurbidFieldRegistry& staged, std::int64_t instance_count);

}  // namespace vorn::vulkan
