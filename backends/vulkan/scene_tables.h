// The scene's host tables repacked into the records the shaders read.
// Every table is rebuilt whole, in source order; an empty source gives one
// all-zero record so that a binding is never empty.
#pragma once

#include <vector>

#include "backends/vulkan/device_records.h"
#include "core/capabilities/scene/materials.h"
#include "core/capabilities/scene/texture_table.h"
#include "core/processes/state_field_types.h"

namespace vorn::vulkan {

// A binding is never empty: an empty table gets one record, all zero unless
// the table names its own placeholder.
template <typename Record>
void one_record_if_empty(std::vector<Record>& records, const Record& placeholder = Record{}) {
    if (records.empty()) records.push_back(placeholder);
}

void pack_material_spectral_table(const std::vector<scene::PropertyField>& fields,
                                  const std::vector<scene::SurfaceClosure>& closures,
                                  std::vector<PropertyFieldRecord>& field_records,
                                  std::vector<SurfaceClosureRecord>& closure_records);
void pack_thermal_closures(const std::vector<scene::ThermalClosure>& closures,
                           std::vector<ThermalClosureRecord>& records);
void pack_state_field_resources(const std::vector<StateFieldResource>& resources,
                                std::vector<StateFieldResourceRecord>& records);
void pack_texture_records(const scene::TextureTable& textures, std::vector<TextureDeviceRecord>& records);

// The texel values of every texture, with each channel of an invalid texel
// (validity byte 0) replaced by a quiet NaN, so that shaders need no mask.
std::vector<float> build_texture_value_buffer(const scene::TextureTable& textures);

}  // namespace vorn::vulkan
