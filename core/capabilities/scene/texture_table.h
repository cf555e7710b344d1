// The scene's texture store: texture records pointing into flat pools of
// texel values, wavelengths and validity bytes, with content deduplication.
// RGB images are converted to RGB2Spec sigmoid-polynomial coefficients when
// they are added. Shared by every scene manager; device copies are uploaded
// byte for byte from these tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/capabilities/scene/texture_binding.h"

namespace vorn::scene {

enum TextureMapping : std::int32_t { kTextureMapSurfaceUV = 0, kTextureMapWorldXY = 1 };
enum TextureFilter : std::int32_t { kTextureNearest = 0, kTextureBilinear = 1, kTextureTrilinear = 2 };
enum TextureWrap : std::int32_t { kTextureClamp = 0, kTextureRepeat = 1 };
enum TextureRepresentation : std::int32_t { kTextureSampled = 0, kTextureRgb2Spec = 1 };

// One texture resource, 19 words. Level 0 is width x height texels; each
// further level halves both dimensions rounding up. Texels run level by
// level, row by row, column by column, with the channels of a texel adjacent.
struct TextureRecord {
    std::int32_t width;
    std::int32_t height;
    std::int32_t channels;
    std::int32_t value_offset;        // first value in the value pool
    std::int32_t wavelength_offset;   // first wavelength, -1 when none
    std::int32_t wavelength_count;
    std::int32_t mapping;             // TextureMapping
    std::int32_t filter;              // TextureFilter
    std::int32_t wrap;                // TextureWrap
    std::int32_t representation;      // TextureRepresentation
    float outside_spectral_value;     // in [0, 1]; negative: none
    float world_to_texel[6];          // texel x = a0 X + a1 Y + a2, texel y = a3 X + a4 Y + a5 (level 0)
    std::int32_t mip_level_count;
    std::int32_t validity_offset;     // first validity byte, -1 when no mask
};
static_assert(sizeof(TextureRecord) == 76, "texture record is 19 words");
static_assert(offsetof(TextureRecord, value_offset) == 12 && offsetof(TextureRecord, wavelength_offset) == 16);
static_assert(offsetof(TextureRecord, representation) == 36 && offsetof(TextureRecord, outside_spectral_value) == 40);
static_assert(offsetof(TextureRecord, world_to_texel) == 44 && offsetof(TextureRecord, mip_level_count) == 68);
static_assert(offsetof(TextureRecord, validity_offset) == 72);

inline constexpr std::array<float, 6> kIdentityWorldToTexel{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};

// Texel count of a packed MIP pyramid (all levels). Fails (std::invalid_argument)
// for non-positive arguments or more levels than the complete pyramid has.
std::uint64_t packed_mip_texel_count(std::int32_t width, std::int32_t height, std::int32_t mip_level_count);

// Sampling settings shared by both add operations.
struct TextureSampling {
    std::int32_t mapping = kTextureMapSurfaceUV;
    std::int32_t filter = kTextureNearest;
    std::int32_t wrap = kTextureClamp;
    float outside_spectral_value = -1.0f;
    std::array<float, 6> world_to_texel = kIdentityWorldToTexel;
    std::int32_t mip_level_count = 1;
};

// 64-bit content hash of a texture: fields, values, wavelengths, validity and map.
std::uint64_t texture_content_hash(const TextureRecord& record, const float* values, std::size_t value_count,
                                   const float* wavelengths, std::size_t wavelength_count,
                                   const std::uint8_t* validity, std::size_t validity_count);

// RGB2Spec coefficients (c0, c1, c2) of one linear RGB triple, each channel in
// [0, 1]: exact for grey, else the trilinear lookup in the model (res = scale
// length, data = 3 tables of res^3 coefficient triples). The model must have
// been checked.
std::array<float, 3> rgb_to_spectrum_coefficients(float r, float g, float b, const float* model_scale,
                                                  std::size_t res, const float* model_data);

// Reflectance of an RGB2Spec coefficient triple at a wavelength (nm).
float rgb2spec_reflectance(const std::array<float, 3>& c, float wavelength_nm);

struct TextureTable {
    std::vector<TextureRecord> records;     // the resource index is the position
    std::vector<float> values;
    std::vector<float> wavelengths;
    std::vector<std::uint8_t> validity;
    std::vector<std::uint64_t> hashes;      // one per record
    std::vector<TextureBinding> bindings;   // at most one per (material, quantity)

    // Sampled (spectral or scalar) texture. Returns the resource index; an
    // identical texture already stored is returned instead of a new one.
    std::size_t add_texture2d(std::int32_t width, std::int32_t height, std::int32_t channels,
                              const std::vector<float>& texel_values, const std::vector<float>& texel_wavelengths,
                              const TextureSampling& sampling, const std::vector<std::uint8_t>& texel_validity);

    // RGB image (3 values per texel), converted to coefficients and then added
    // as an RGB2Spec texture (deduplicated like any other).
    std::size_t add_rgb_texture2d(std::int32_t width, std::int32_t height, const std::vector<float>& rgb_values,
                                  bool decode_srgb, const std::vector<float>& model_scale,
                                  const std::vector<float>& model_data, const TextureSampling& sampling,
                                  const std::vector<std::uint8_t>& texel_validity);

    // Records or replaces the binding of (material, quantity).
    void bind_material_texture(std::int32_t material_id, std::int32_t quantity, std::int32_t resource_id,
                               std::int32_t fallback_kind = kTextureFallbackNone, float fallback_value = 0.0f);

    // Empties records, pools, hashes and bindings together.
    void clear();

private:
    std::size_t add_texture(std::int32_t width, std::int32_t height, std::int32_t channels,
                            const std::vector<float>& texel_values, const std::vector<float>& texel_wavelengths,
                            std::int32_t representation, const TextureSampling& sampling,
                            const std::vector<std::uint8_t>& texel_validity);
};

}  // namespace vorn::scene
