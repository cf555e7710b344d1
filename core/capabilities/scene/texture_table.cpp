/*
 * Validates textures, packs them into the shared pools and hands back resource indices, reusing an
 * index when the content is already stored. RGB images first pass through the coefficient lookup,
 * then take the same path as sampled textures, so the checks, hashing and duplicate search exist
 * once. Records refer to the pools by offset and bindings refer to records by index, so pools and
 * records grow only at the end and are emptied together. A texture must be added before a binding
 * can name it. Bad arguments are refused before any table changes.
 */
#include "core/capabilities/scene/texture_table.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/capabilities/input_checks.h"
#include "core/capabilities/scene/field_program_types.h"

namespace vorn::scene {
namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// FNV-1a: each byte is XORed in before the multiplication, so the result depends on byte order as
// well as byte values. With n = 0 it returns the offset basis and never reads the pointer.
std::uint64_t fnv1a_64(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t h = kFnvOffset;
    for (std::size_t k = 0; k < n; ++k) {
        h ^= bytes[k];
        h *= kFnvPrime;
    }
    return h;
}

// Splits the word by shifts, lowest byte first, so the hash is the same whatever the byte order of
// the host.
std::uint64_t hash_word(std::uint32_t word) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                   static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    return fnv1a_64(bytes, 4);
}

std::uint64_t hash_int(std::int32_t v) { return hash_word(static_cast<std::uint32_t>(v)); }

std::uint64_t hash_float(float v) {
    if (v == 0.0f) return hash_word(0);  // -0 and +0 hash alike, as they compare equal
    std::uint32_t bits;
    // Copying the bits avoids reading a float through an integer pointer, which the aliasing rules
    // forbid.
    std::memcpy(&bits, &v, sizeof bits);
    return hash_word(bits);
}

// Folds v into the running hash h. The shifted copies of h make the order of calls matter, so the
// same values in another sequence normally give another hash, and equal pairs do not simply cancel
// as they would under plain XOR.
void combine(std::uint64_t& h, std::uint64_t v) { h ^= v + 0x9e3779b9ull + (h << 6) + (h >> 2); }

// Compares by value, not by bits: -0 equals +0, in step with hash_float, and NaN differs even from
// itself. A texture holding a NaN value is therefore never recognised as a duplicate and gets a
// new record each time.
bool floats_equal(const float* a, const float* b, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        if (!(a[k] == b[k])) return false;
    }
    return true;
}

// sRGB transfer curve to linear light: a straight segment near black, a power curve above it. For
// example 0.5 decodes to about 0.214.
float decode_srgb_channel(float v) {
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

}  // namespace

// Adds up the levels with each dimension halved rounding up. For 5 x 3 texels and 3 levels the
// sizes are 5 x 3, 3 x 2 and 2 x 1, giving 15 + 6 + 2 = 23. The 64-bit sum cannot overflow, since
// two positive 32-bit dimensions give less than 2^62 texels at level 0 and the further levels add
// far less than that again.
std::uint64_t packed_mip_texel_count(std::int32_t width, std::int32_t height, std::int32_t mip_level_count) {
    if (width <= 0 || height <= 0 || mip_level_count <= 0) {
        fail("texture dimensions and MIP level count must be positive");
    }
    std::uint64_t w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height), sum = 0;
    for (std::int32_t level = 1; level <= mip_level_count; ++level) {
        sum += w * h;
        // Reaching 1 x 1 with levels still to come means too many were asked for. A 5 x 3 texture
        // ends at level 4, so a count of 5 fails here. This also bounds the loop for huge level
        // counts.
        if (level < mip_level_count && w == 1 && h == 1) fail("texture MIP level count exceeds the complete pyramid");
        w = w < 2 ? 1 : (w + 1) / 2;
        h = h < 2 ? 1 : (h + 1) / 2;
    }
    return sum;
}

// The record's offsets are left out because they tell where a texture is stored, not what it
// holds, and add_texture hashes before it assigns them. The lists are fed in without separators,
// so equal hashes are only a hint and add_texture compares the content afterwards.
std::uint64_t texture_content_hash(const TextureRecord& r, const float* values, std::size_t value_count,
                                   const float* wavelengths, std::size_t wavelength_count,
                                   const std::uint8_t* validity, std::size_t validity_count) {
    std::uint64_t h = 0;
    for (std::int32_t field : {r.width, r.height, r.channels, r.mip_level_count, r.mapping, r.filter, r.wrap,
                               r.representation}) {
        combine(h, hash_int(field));
    }
    combine(h, hash_float(r.outside_spectral_value));
    for (std::size_t k = 0; k < value_count; ++k) combine(h, hash_float(values[k]));
    for (std::size_t k = 0; k < wavelength_count; ++k) combine(h, hash_float(wavelengths[k]));
    for (std::size_t k = 0; k < validity_count; ++k) combine(h, fnv1a_64(&validity[k], 1));
    for (float a : r.world_to_texel) combine(h, hash_float(a));
    return h;
}

std::array<float, 3> rgb_to_spectrum_coefficients(float r, float g, float b, const float* scale, std::size_t res,
                                                  const float* data) {
    // A grey needs no model: a constant polynomial c2 = c solves rgb2spec_reflectance for v at
    // every wavelength. For v = 0.8, c = 0.3 / sqrt(0.16) = 0.75, and back again 0.5 + 0.5 * 0.75
    // / 1.25 = 0.8. At 0 and 1 the formula would divide by zero, so a large finite constant takes
    // its place.
    if (r == g && g == b) {
        const float v = r;
        float c;
        if (v <= 0.0f) c = -8192.0f;
        else if (v >= 1.0f) c = 8192.0f;
        else c = (v - 0.5f) / std::sqrt(v * (1.0f - v));
        return {0.0f, 0.0f, c};
    }
    const float rgb[3] = {r, g, b};
    // Picks the largest channel, which selects one of the three model tables; on a tie the later
    // channel wins. The other two, divided by it, become grid coordinates. With res = 65 and (0.2,
    // 0.8, 0.4), i = 1, s = 80, x = 0.4 * 80 = 32 and y = 0.2 * 80 = 16.
    int i = 0;
    if (g >= r) i = 1;
    if (b >= rgb[i]) i = 2;
    const float z = rgb[i];  // > 0: an all-zero triple is grey
    const float s = static_cast<float>(res - 1) / z;
    // A subnormal largest channel makes s infinite: keep the grid coordinates
    // inside [0, res - 1] instead of converting NaN or infinity to an index.
    const float top = static_cast<float>(res - 1);
    auto grid = [top](float v) { return !(v >= 0.0f) ? 0.0f : (v > top ? top : v); };
    const float x = grid(rgb[(i + 1) % 3] * s);
    const float y = grid(rgb[(i + 2) % 3] * s);
    // Cells are named by their lower corner, so the index stops at res - 2 to keep the upper
    // neighbour inside the table. A coordinate of exactly res - 1 then uses the last cell with
    // fraction 1.
    const std::size_t last = res - 2;
    std::size_t xi = static_cast<std::size_t>(x), yi = static_cast<std::size_t>(y);
    if (xi > last) xi = last;
    if (yi > last) yi = last;
    // The z axis is spaced by the scale table, so its cell is searched for instead of computed.
    // With scale {0, 0.5, 1} and z = 0.8, two entries are not above z, so zi = 1 and fz = 0.3 /
    // 0.5 = 0.6.
    std::size_t not_above = 0;
    while (not_above < res && scale[not_above] <= z) ++not_above;
    std::size_t zi = not_above == 0 ? 0 : not_above - 1;
    if (zi > last) zi = last;
    const float fx = x - static_cast<float>(xi);
    const float fy = y - static_cast<float>(yi);
    // The scale must be strictly increasing, or this would divide by zero; add_rgb_texture2d
    // checks that before calling.
    const float fz = (z - scale[zi]) / (scale[zi + 1] - scale[zi]);
    const std::size_t dx = 1, dy = res, dz = res * res;
    // Entry index with x running fastest, then y, then z, then the table of the largest channel.
    // Entries are coefficient triples, hence the factor 3 in `at`.
    const std::size_t base = ((static_cast<std::size_t>(i) * res + zi) * res + yi) * res + xi;
    std::array<float, 3> out{};
    for (int c = 0; c < 3; ++c) {
        auto at = [&](std::size_t entry) { return data[3 * entry + static_cast<std::size_t>(c)]; };
        auto lerp = [](float a, float b2, float f) { return (1.0f - f) * a + f * b2; };
        const float x00 = lerp(at(base), at(base + dx), fx);
        const float x10 = lerp(at(base + dy), at(base + dy + dx), fx);
        const float x01 = lerp(at(base + dz), at(base + dz + dx), fx);
        const float x11 = lerp(at(base + dz + dy), at(base + dz + dy + dx), fx);
        out[c] = lerp(lerp(x00, x10, fy), lerp(x01, x11, fy), fz);
    }
    return out;
}

// Evaluates the quadratic in the wavelength by Horner's rule, then squeezes it into [0, 1] with a
// sigmoid; t = 0 gives 0.5.
float rgb2spec_reflectance(const std::array<float, 3>& c, float wavelength_nm) {
    const float t = (c[0] * wavelength_nm + c[1]) * wavelength_nm + c[2];
    return 0.5f + 0.5f * t / std::sqrt(1.0f + t * t);
}

std::size_t TextureTable::add_texture2d(std::int32_t width, std::int32_t height, std::int32_t channels,
                                        const std::vector<float>& texel_values,
                                        const std::vector<float>& texel_wavelengths, const TextureSampling& sampling,
                                        const std::vector<std::uint8_t>& texel_validity) {
    return add_texture(width, height, channels, texel_values, texel_wavelengths, kTextureSampled, sampling,
                       texel_validity);
}

// Shared tail of both add operations: check everything, look for an identical texture, and only
// then append. A refused texture leaves the table as it was.
std::size_t TextureTable::add_texture(std::int32_t width, std::int32_t height, std::int32_t channels,
                                      const std::vector<float>& texel_values,
                                      const std::vector<float>& texel_wavelengths, std::int32_t representation,
                                      const TextureSampling& sampling,
                                      const std::vector<std::uint8_t>& texel_validity) {
    const std::uint64_t texels = packed_mip_texel_count(width, height, sampling.mip_level_count);
    // The division tests for overflow before texels * channels is formed, so a wrapped product
    // cannot match the size of the value list by accident.
    if (channels <= 0 || texels > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(channels) ||
        texel_values.size() != texels * static_cast<std::uint64_t>(channels)) {
        fail("texture values must match all packed MIP levels and channels");
    }
    if (!texel_validity.empty()) {
        if (texel_validity.size() != texels) fail("texture validity must contain one entry per packed MIP texel");
        for (std::uint8_t v : texel_validity) {
            if (v > 1) fail("texture validity entries must be zero or one");
        }
    }
    if (representation == kTextureSampled) {
        if (channels < 2 && texel_wavelengths.size() > 1) fail("scalar texture accepts at most one wavelength");
        if (channels >= 2 && texel_wavelengths.size() != static_cast<std::size_t>(channels)) {
            fail("spectral texture wavelengths must match channel count");
        }
    }
    // The comparisons are negated so that NaN is refused as well. Equal neighbours fail too: the
    // order is strict.
    for (std::size_t k = 0; k < texel_wavelengths.size(); ++k) {
        if (!(texel_wavelengths[k] > 0.0f) || (k > 0 && !(texel_wavelengths[k] > texel_wavelengths[k - 1]))) {
            fail("texture wavelengths must be positive and increasing");
        }
    }
    if (representation == kTextureRgb2Spec && (channels != 3 || !texel_wavelengths.empty())) {
        fail("RGB2Spec texture must contain three coefficient channels");
    }
    // NaN is refused too: it is neither a value in [0, 1] nor the negative "none".
    if (!(sampling.outside_spectral_value <= 1.0f) && !(sampling.outside_spectral_value < 0.0f)) {
        fail("texture outside-spectral fallback must lie in [0, 1]");
    }
    if (sampling.mapping == kTextureMapWorldXY) {
        if (sampling.wrap != kTextureClamp) fail("world-XY textures currently require clamp sampling");
        for (float a : sampling.world_to_texel) {
            if (!std::isfinite(a)) fail("world-to-texel coefficients must be finite");
        }
    }

    TextureRecord record{};
    record.width = width;
    record.height = height;
    record.channels = channels;
    record.wavelength_count = static_cast<std::int32_t>(texel_wavelengths.size());
    record.mapping = sampling.mapping;
    record.filter = sampling.filter;
    record.wrap = sampling.wrap;
    record.representation = representation;
    record.outside_spectral_value = sampling.outside_spectral_value;
    for (int k = 0; k < 6; ++k) record.world_to_texel[k] = sampling.world_to_texel[k];
    record.mip_level_count = sampling.mip_level_count;

    const std::uint64_t hash =
        texture_content_hash(record, texel_values.data(), texel_values.size(), texel_wavelengths.data(),
                             texel_wavelengths.size(), texel_validity.data(), texel_validity.size());
    // Linear search over the stored textures. The hash rules out nearly all of them cheaply; a
    // match is confirmed field by field and value by value, so a collision cannot merge two
    // different textures.
    for (std::size_t index = 0; index < records.size(); ++index) {
        if (hashes[index] != hash) continue;
        const TextureRecord& other = records[index];
        const bool same_fields =
            other.width == width && other.height == height && other.channels == channels &&
            other.mip_level_count == record.mip_level_count && other.wavelength_count == record.wavelength_count &&
            other.mapping == record.mapping && other.filter == record.filter && other.wrap == record.wrap &&
            other.representation == representation &&
            other.outside_spectral_value == record.outside_spectral_value &&
            (other.validity_offset >= 0) == !texel_validity.empty() &&
            floats_equal(other.world_to_texel, record.world_to_texel, 6);
        // This must come before the pool comparisons: equal dimensions, levels, channels and
        // wavelength count mean equal list lengths, which keeps the reads below inside the other
        // record's ranges.
        if (!same_fields) continue;
        if (!floats_equal(values.data() + other.value_offset, texel_values.data(), texel_values.size())) continue;
        if (other.wavelength_count > 0 &&
            !floats_equal(wavelengths.data() + other.wavelength_offset, texel_wavelengths.data(),
                          texel_wavelengths.size())) {
            continue;
        }
        if (other.validity_offset >= 0 &&
            std::memcmp(validity.data() + other.validity_offset, texel_validity.data(), texel_validity.size()) != 0) {
            continue;
        }
        return index;
    }

    // Pool offsets are 32-bit in the record: refuse pools that would outgrow them.
    check_device_index(values.size() + texel_values.size(), "texture value pool");
    check_device_index(wavelengths.size() + texel_wavelengths.size(), "texture wavelength pool");
    check_device_index(validity.size() + texel_validity.size(), "texture validity pool");
    check_device_index(records.size() + 1, "texture resource table");
    // Offsets are the pool sizes before the append: a pool holding 12 values puts the new
    // texture's first value at 12. The -1 for a missing mask is what the duplicate search tests by
    // sign.
    record.value_offset = static_cast<std::int32_t>(values.size());
    record.wavelength_offset = texel_wavelengths.empty() ? -1 : static_cast<std::int32_t>(wavelengths.size());
    record.validity_offset = texel_validity.empty() ? -1 : static_cast<std::int32_t>(validity.size());

    // Grow every table first; the appends below then cannot fail.
    records.reserve(records.size() + 1);
    hashes.reserve(hashes.size() + 1);
    values.reserve(values.size() + texel_values.size());
    wavelengths.reserve(wavelengths.size() + texel_wavelengths.size());
    validity.reserve(validity.size() + texel_validity.size());
    records.push_back(record);
    hashes.push_back(hash);
    values.insert(values.end(), texel_values.begin(), texel_values.end());
    wavelengths.insert(wavelengths.end(), texel_wavelengths.begin(), texel_wavelengths.end());
    validity.insert(validity.end(), texel_validity.begin(), texel_validity.end());
    return records.size() - 1;
}

// Converts each texel to three coefficients and stores only those, neither the RGB values nor the
// model. Duplicates are thus found on the coefficients, after the whole image has been converted.
std::size_t TextureTable::add_rgb_texture2d(std::int32_t width, std::int32_t height,
                                            const std::vector<float>& rgb_values, bool decode_srgb,
                                            const std::vector<float>& model_scale,
                                            const std::vector<float>& model_data, const TextureSampling& sampling,
                                            const std::vector<std::uint8_t>& texel_validity) {
    const std::uint64_t texels = packed_mip_texel_count(width, height, sampling.mip_level_count);
    if (texels > std::numeric_limits<std::uint64_t>::max() / 3 || rgb_values.size() != texels * 3) {
        fail("RGB texture values must match all packed MIP levels * 3");
    }
    const std::size_t res = model_scale.size();
    // res <= 2^20 keeps 9 res^3 inside 64 bits; a larger table cannot match anyway.
    if (res < 2 || res > (std::size_t{1} << 20) ||
        static_cast<std::uint64_t>(model_data.size()) != 9ull * res * res * res) {
        fail("RGB2Spec model scale/data dimensions are invalid");
    }
    for (std::size_t k = 0; k < res; ++k) {
        if (!std::isfinite(model_scale[k]) || (k > 0 && !(model_scale[k] > model_scale[k - 1]))) {
            fail("RGB2Spec model scale must be finite and increasing");
        }
    }
    check_finite_buffer(model_data.data(), model_data.size(), "RGB2Spec model data");
    for (float v : rgb_values) {
        // Written as a negated range test so that NaN fails too.
        if (!(v >= 0.0f && v <= 1.0f)) fail("RGB texture samples must lie in [0, 1]");
    }
    std::vector<float> coefficients(rgb_values.size());
    for (std::size_t t = 0; t < texels; ++t) {
        float c[3];
        for (int k = 0; k < 3; ++k) {
            float v = rgb_values[3 * t + static_cast<std::size_t>(k)];
            if (decode_srgb) v = decode_srgb_channel(v);
            // Decoding comes first because the lookup expects linear values; the clamp then
            // removes any rounding of the power curve beyond [0, 1].
            c[k] = clamp01(v);
        }
        const std::array<float, 3> coeff =
            rgb_to_spectrum_coefficients(c[0], c[1], c[2], model_scale.data(), res, model_data.data());
        for (int k = 0; k < 3; ++k) coefficients[3 * t + static_cast<std::size_t>(k)] = coeff[k];
    }
    // The empty wavelength list is required: add_texture refuses an RGB2Spec texture that carries
    // wavelengths.
    return add_texture(width, height, 3, coefficients, {}, kTextureRgb2Spec, sampling, texel_validity);
}

void TextureTable::bind_material_texture(std::int32_t material_id, std::int32_t quantity, std::int32_t resource_id,
                                         std::int32_t fallback_kind, float fallback_value) {
    // The resource must already be in the table, but a material index is only checked for its
    // sign, as the table holds no list of materials.
    if (material_id < 0 || resource_id < 0 || static_cast<std::size_t>(resource_id) >= records.size()) {
        fail("texture binding references an invalid material or resource");
    }
    if (!is_texture_bindable_quantity(quantity)) fail("texture binding quantity is not a Property parameter");
    // The unsigned cast covers both ends in one test: -1 becomes 4294967295 and is refused like 3.
    if (static_cast<std::uint32_t>(fallback_kind) > 2u) fail("texture fallback kind is invalid");
    // The value is checked only for the explicit kind; with the other kinds it is stored as given.
    if (fallback_kind == kTextureFallbackExplicit) {
        if (!std::isfinite(fallback_value)) fail("explicit texture fallback must be finite");
        if (quantity == kQuantityTemperature) {
            if (!(fallback_value > 0.0f)) fail("temperature texture fallback must be positive");
        } else {
            bool inside;
            // The allowed range depends on the quantity: 1.5 passes for kQuantityRpvK but not for
            // the quantities of the last branch, and kQuantityRpvTheta excludes both of its ends.
            if (quantity == kQuantityRpvK) inside = fallback_value >= 0.0f && fallback_value <= 2.0f;
            else if (quantity == kQuantityRpvTheta) inside = fallback_value > -1.0f && fallback_value < 1.0f;
            else inside = fallback_value >= 0.0f && fallback_value <= 1.0f;
            if (!inside) fail("spectral texture fallback must lie in [0, 1]");
        }
    }
    // Replacing in place keeps at most one binding per (material, quantity) and leaves the order
    // of the others unchanged.
    for (TextureBinding& binding : bindings) {
        if (binding.material == material_id && binding.quantity == quantity) {
            binding.resource = resource_id;
            binding.fallback_kind = fallback_kind;
            binding.fallback_value = fallback_value;
            return;
        }
    }
    bindings.push_back({material_id, quantity, resource_id, fallback_kind, fallback_value});
}

// Everything goes at once because offsets and resource indices would otherwise point into emptied
// tables. Indices returned earlier are void afterwards.
void TextureTable::clear() {
    records.clear();
    values.clear();
    wavelengths.clear();
    validity.clear();
    hashes.clear();
    bindings.clear();
}

}  // namespace vorn::scene
