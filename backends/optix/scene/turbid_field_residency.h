// Turbid fields of a CUDA scene: the all-or-nothing commit that makes a
// staged field set resident (cells, owner bounds, bins, the instance map and
// spectral sources, under each field's hard byte budget), the resident
// lookup, the source downloads and the residency summary. The core plans the
// octree (core/turbid/field_build.h); the commit uploads its cells and owner
// bounds and assembles the bins and spectral sources on the device from the
// resident domain samples and state values (kernels/turbid_field.h).
#pragma once

#include <cstdint>
#include <vector>

#include "backends/optix/scene/turbid_residency.h"
#include "core/processes/turbid_resident_fields.h"
#include "core/turbid/field_lookup.h"

namespace vorn::optix {

// Installs `staged` with device copies of every new or changed field (a
// different field revision); unchanged fields keep their buffers and
// generation. `instance_count` is the scene's instance count, the length of
// each new instance map. Failure steps: field_allocation:n and
// field_upload:n numbered across the commit, "field_assembly", then
// "field_table_stage", "field_table_replace", "field_removal". On any
// failure the registry and the table are unchanged and the buffers the call
// allocated are freed (and counted).
void commit_turbid_field(TurbidResidency& residency, TurbidFieldRegistry& staged, std::int64_t instance_count);

// One lookup in the resident field of `token`: the owner chosen on the host
// from the scene relations, the cell, bin and fallback found by the device
// lookup kernel; counts a device lookup when it succeeds.
TurbidFieldLookup lookup_resident_turbid_field(TurbidResidency& residency, const TurbidFieldToken& token,
                                               const float position[3], const float normal[3],
                                               TurbidFieldChannel channel, const TurbidFieldSelector* selector);

TurbidFieldSources download_turbid_field_sources(const TurbidResidency& residency, const TurbidFieldToken& token);

// The sum over the owners' root cells of weight times source mean, read
// from the device bins.
double download_turbid_field_integrated_source(const TurbidResidency& residency, const TurbidFieldToken& token);

using vorn::turbid_field_root_cells;

TurbidFieldResidencySummary turbid_field_residency_summary(const TurbidResidency& residency);

}  // namespace vorn::optix
