/*
 * Flattens host scene tables into device records field by field and builds the texel value array
 * that goes with the texture records. Each packing function appends one record per source entry,
 * so index i on the host stays index i on the device; after padding, a size of one no longer tells
 * an empty table from a table of one entry. The value array keeps the host's layout, so offsets
 * copied into the texture records still fit it.
 */
#include "backends/vulkan/scene_tables.h"

#include <cstring>

namespace vorn::vulkan {

namespace {

float quiet_nan() {
    // All exponent bits and the top mantissa bit are set, a quiet NaN in IEEE single precision;
    // memcpy moves the bits without breaking the aliasing rules.
    const std::uint32_t bits = 0x7fc00000u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

void pack_material_spectral_table(const std::vector<scene::PropertyField>& fields,
                                  const std::vector<scene::SurfaceClosure>& closures,
                                  std::vector<PropertyFieldRecord>& field_records,
                                  std::vector<SurfaceClosureRecord>& closure_records) {
    field_records.clear();
    field_records.reserve(fields.size());
    for (const scene::PropertyField& f : fields) {
        PropertyFieldRecord r{};
        r.kind = f.source;
        r.spectral = f.per_band;
        r.property_code = f.quantity;
        r.offset = f.offset;
        // Float holds whole numbers exactly only up to 16777216.
        r.count = static_cast<float>(f.count);
        r.value = f.value;
        r.fallback = static_cast<float>(f.fallback);
        field_records.push_back(r);
    }
    one_record_if_empty(field_records);

    closure_records.clear();
    closure_records.reserve(closures.size());
    for (const scene::SurfaceClosure& c : closures) {
        SurfaceClosureRecord r{};
        // The meaning of params and extra depends on kind. This model has five values: four fill
        // params and the fifth goes to extra.
        if (c.model == scene::kSurfaceModelWater) {
            for (int k = 0; k < 4; ++k) r.params[k] = c.water[k];
            r.extra = c.water[4];
        } else if (c.model == scene::kSurfaceModelRpv) {
            for (int k = 0; k < 4; ++k) r.params[k] = c.rpv[k];
            r.extra = -1;
        } else {
            // Every other model lands here with three values, and -1 fills both slots left over.
            r.params[0] = c.reflectance;
            r.params[1] = c.back_reflectance;
            r.params[2] = c.transmittance;
            r.params[3] = -1;
            r.extra = -1;
        }
        r.kind = c.model;
        r.energy_policy = c.energy_policy;
        r.absorption_partition = c.absorption_partition;
        closure_records.push_back(r);
    }
    one_record_if_empty(closure_records);
}

void pack_thermal_closures(const std::vector<scene::ThermalClosure>& closures,
                           std::vector<ThermalClosureRecord>& records) {
    records.clear();
    records.reserve(closures.size());
    for (const scene::ThermalClosure& c : closures) {
        ThermalClosureRecord r{};
        r.temperature[0] = c.temperature;
        r.temperature[1] = c.sunlit_temperature;
        r.temperature[2] = c.shaded_temperature;
        r.emissivity = c.emissivity;
        // Any nonzero flag becomes exactly 1, so 2 and -1 both give 1.
        r.sunlit_shaded = c.sunlit_shaded != 0 ? 1u : 0u;
        records.push_back(r);
    }
    one_record_if_empty(records);
}

void pack_state_field_resources(const std::vector<StateFieldResource>& resources,
                                std::vector<StateFieldResourceRecord>& records) {
    records.clear();
    records.reserve(resources.size());
    for (const StateFieldResource& s : resources) {
        StateFieldResourceRecord r{};
        // Position in this list is the record's layout, so a reordering here must be matched
        // wherever words is read.
        const std::int32_t words[7] = {s.value_type, s.quantity, s.domain, s.layout_code,
                                       s.value_offset, s.count, s.bands};
        std::memcpy(r.words, words, sizeof words);
        records.push_back(r);
    }
    one_record_if_empty(records);
}

void pack_texture_records(const scene::TextureTable& textures, std::vector<TextureDeviceRecord>& records) {
    records.clear();
    records.reserve(textures.records.size());
    for (const scene::TextureRecord& t : textures.records) {
        TextureDeviceRecord r{};
        const std::int32_t fields[10] = {t.width,  t.height, t.channels, t.value_offset, t.wavelength_offset,
                                         t.wavelength_count, t.mapping, t.filter, t.wrap, t.representation};
        std::memcpy(r.fields, fields, sizeof fields);
        r.outside_spectral_value = t.outside_spectral_value;
        r.mip_level_count = t.mip_level_count;
        for (int k = 0; k < 3; ++k) {
            // Elements 0 to 2 form the x row, 3 to 5 the y row.
            r.world_to_texel_x[k] = t.world_to_texel[k];
            r.world_to_texel_y[k] = t.world_to_texel[3 + k];
        }
        records.push_back(r);
    }
    one_record_if_empty(records);
}

std::vector<float> build_texture_value_buffer(const scene::TextureTable& textures) {
    std::vector<float> values = textures.values;
    if (textures.validity.empty()) return values;
    const float nan = quiet_nan();
    for (const scene::TextureRecord& t : textures.records) {
        // A negative validity offset leaves the texture's values as they are, as does a record
        // without levels.
        if (t.validity_offset < 0 || t.mip_level_count < 1) continue;
        // The arithmetic is 64-bit because texel counts can outgrow 32 bits: 65536 by 65536 is
        // already 2^32.
        std::uint64_t validity = static_cast<std::uint64_t>(t.validity_offset);
        std::uint64_t value = static_cast<std::uint64_t>(t.value_offset);
        std::uint64_t w = static_cast<std::uint64_t>(t.width), h = static_cast<std::uint64_t>(t.height);
        const auto channels = static_cast<std::uint64_t>(t.channels);
        for (std::int32_t level = 0; level < t.mip_level_count; ++level) {
            for (std::uint64_t texel = 0; texel < w * h; ++texel) {
                const std::uint64_t v = validity + texel;
                // A texel past the end of the mask counts as valid and keeps its value.
                if (v >= textures.validity.size() || textures.validity[v] != 0) continue;
                for (std::uint64_t c = 0; c < channels; ++c) {
                    // Channels are interleaved: with value 100, 3 channels, texel 5 and c 2, k is
                    // 100 + 15 + 2 = 117.
                    const std::uint64_t k = value + texel * channels + c;
                    if (k < values.size()) values[k] = nan;
                }
            }
            // Levels lie back to back. The mask advances one entry per texel, the values one per
            // channel of each texel.
            validity += w * h;
            value += w * h * channels;
            // Halving rounds up, unlike Vulkan's own mip sizes: 5x3 goes to 3x2, 2x1, 1x1, so the
            // mask offsets grow by 15, 6 and 2.
            w = w > 1 ? (w + 1) / 2 : 1;
            h = h > 1 ? (h + 1) / 2 : 1;
        }
    }
    return values;
}

}  // namespace vorn::vulkan
