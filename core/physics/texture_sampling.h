// Sampling of property textures for one band at a shading point: wavelength
// handling, level of detail from the pixel footprint, wrap, filter and
// coverage masks. Textures are rasters in shared pools, level 0 first, then
// the reduced levels, rows from top to bottom.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

// Level sizes, texel positions, level of detail and the RGB sigmoid, shared
// with the shaders.
#include "core/physics/subset/texture_lookup.glsl"

enum TextureCoordinateMode : int32_t { kTextureCoordinates = 0, kTextureWorldAffine = 1 };
enum TextureFilter : int32_t { kFilterNearest = 0, kFilterBilinear = 1, kFilterBilinearLod = 2 };
enum TextureWrap : int32_t { kWrapClamp = 0, kWrapRepeat = 1 };
enum TextureEncoding : int32_t { kEncodingSpectral = 0, kEncodingRgbCoefficients = 1 };

// What sampling reads of a texture record.
struct TextureLayout {
    int32_t width = 0, height = 0, channels = 0;
    int32_t texel_offset = -1;
    int32_t wavelength_offset = 0, wavelength_count = 0;
    int32_t coordinate_mode = kTextureCoordinates;
    int32_t filter = kFilterNearest;
    int32_t wrap = kWrapClamp;
    int32_t encoding = kEncodingSpectral;
    float fallback_value = 0.0f;  // when the band lies outside what the texture covers
    float affine[6] = {};         // column = a x + b y + c, row = d x + e y + f (level-0 texels)
    int32_t levels = 1;
    int32_t mask_offset = -1;  // -1: no coverage mask
};

struct TexturePools {
    const float* texels = nullptr;
    int64_t texel_count = 0;
    const float* wavelengths = nullptr;
    int64_t wavelength_count = 0;
    const uint8_t* masks = nullptr;
    int64_t mask_count = 0;
};

// What sampling reads of a shading query.
struct TextureLookup {
    float x = 0, y = 0;  // world position
    float u = 0, v = 0;
    bool has_texcoords = false;
    float du_dx = 0, dv_dx = 0, du_dy = 0, dv_dy = 0;          // footprint, 0 when absent
    float dpdx_x = 0, dpdx_y = 0, dpdy_x = 0, dpdy_y = 0;
    float wavelength = 0;  // nm
};

struct TextureSample {
    float value = 0.0f;
    bool valid = false;
};

VORN_HD inline TextureSample texture_sample(float v) {
    TextureSample s;
    s.value = v;
    s.valid = isfinite(v);
    return s;
}

// The value of a spectral texture at a band it does not cover: its outside
// value, where a negative one means "no value" and leaves the sample invalid.
VORN_HD inline TextureSample outside_spectral_sample(float outside_value) {
    if (!(outside_value >= 0.0f)) return TextureSample{};
    return texture_sample(outside_value);
}

// First texel value and first mask byte of level l, relative to level 0.
VORN_HD inline void texture_level_starts(const TextureLayout& t, int32_t level, int64_t& texel_start, int64_t& mask_start) {
    mask_start = texture_level_texels_before(t.width, t.height, level);
    texel_start = static_cast<int64_t>(t.channels) * mask_start;
}

VORN_HD inline TextureSample fetch_texture_level(const TextureLayout& t, const TexturePools& pools,
                                                 const TextureLookup& q, int32_t channel, int32_t level) {
    TextureSample none;
    if (t.width <= 0 || t.height <= 0 || t.channels <= 0 || channel < 0 || channel >= t.channels ||
        t.texel_offset < 0 || level < 0 || level >= t.levels) {
        return none;
    }
    int32_t w, h;
    texture_level_size(t.width, t.height, level, w, h);
    int64_t texel_rel, mask_rel;
    texture_level_starts(t, level, texel_rel, mask_rel);
    const int64_t start = t.texel_offset + texel_rel;
    const int64_t level_values = static_cast<int64_t>(t.channels) * w * h;
    if (pools.texels == nullptr || start + level_values > pools.texel_count) return none;
    const bool masked = t.mask_offset >= 0;
    const int64_t mask_start = t.mask_offset + mask_rel;
    if (masked && (pools.masks == nullptr || mask_start + static_cast<int64_t>(w) * h > pools.mask_count)) return none;

    float fx, fy;
    const float* a = t.affine;
    if (!texture_texel_position(t.coordinate_mode, t.wrap, a[0], a[1], a[2], a[3], a[4], a[5], ldexpf(1.0f, -level), w,
                                h, q.x, q.y, q.u, q.v, q.has_texcoords, fx, fy)) {
        return none;
    }

    auto value_at = [&](int32_t x, int32_t y) {
        return pools.texels[start + static_cast<int64_t>(t.channels) * (x + static_cast<int64_t>(w) * y) + channel];
    };
    auto mask_at = [&](int32_t x, int32_t y) { return pools.masks[mask_start + x + static_cast<int64_t>(w) * y]; };

    if (t.filter == kFilterNearest) {
        int32_t x = static_cast<int32_t>(fx + 0.5f), y = static_cast<int32_t>(fy + 0.5f);
        x = x < w ? x : w - 1;  // fx never exceeds w - 1; the clamps only guard the index
        y = y < h ? y : h - 1;
        if (masked && mask_at(x, y) == 0) return none;
        return texture_sample(value_at(x, y));
    }
    if (t.filter != kFilterBilinear && t.filter != kFilterBilinearLod) return none;
    const int32_t x0 = static_cast<int32_t>(floorf(fx)), y0 = static_cast<int32_t>(floorf(fy));
    const int32_t x1 = x0 + 1 < w ? x0 + 1 : x0, y1 = y0 + 1 < h ? y0 + 1 : y0;
    const float tx = fx - static_cast<float>(x0), ty = fy - static_cast<float>(y0);
    float wt[4] = {(1 - tx) * (1 - ty), tx * (1 - ty), (1 - tx) * ty, tx * ty};
    const int32_t xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
    float sum = 0.0f, weight = 0.0f;
    for (int k = 0; k < 4; ++k) {
        const float m = masked ? static_cast<float>(mask_at(xs[k], ys[k])) : 1.0f;
        sum += wt[k] * m * value_at(xs[k], ys[k]);
        weight += wt[k] * m;
    }
    if (!masked) return texture_sample(sum);
    if (weight <= 0.0f) return none;
    return texture_sample(sum / weight);
}

// Level of detail from the pixel footprint (filter 2 with reduced levels
// only); other textures use level 0.
VORN_HD inline TextureSample sample_texture_lod(const TextureLayout& t, const TexturePools& pools,
                                                const TextureLookup& q, int32_t channel) {
    if (t.filter != kFilterBilinearLod || t.levels <= 1) return fetch_texture_level(t, pools, q, channel, 0);
    float xx, xy, yx, yy;
    if (t.coordinate_mode == kTextureWorldAffine) {
        const float* a = t.affine;
        xx = a[0] * q.dpdx_x + a[1] * q.dpdx_y;
        xy = a[3] * q.dpdx_x + a[4] * q.dpdx_y;
        yx = a[0] * q.dpdy_x + a[1] * q.dpdy_y;
        yy = a[3] * q.dpdy_x + a[4] * q.dpdy_y;
    } else {
        xx = static_cast<float>(t.width) * q.du_dx;
        xy = static_cast<float>(t.height) * q.dv_dx;
        yx = static_cast<float>(t.width) * q.du_dy;
        yy = static_cast<float>(t.height) * q.dv_dy;
    }
    const float lod = texture_footprint_lod(xx, xy, yx, yy, t.levels);
    const int32_t l = static_cast<int32_t>(floorf(lod));
    const TextureSample a = fetch_texture_level(t, pools, q, channel, l);
    if (l + 1 >= t.levels) return a;
    const TextureSample b = fetch_texture_level(t, pools, q, channel, l + 1);
    if (a.valid && b.valid) {
        const float f = lod - static_cast<float>(l);
        return texture_sample((1.0f - f) * a.value + f * b.value);
    }
    return a.valid ? a : b;
}

// Value of a texture for the lookup's band wavelength. `may_fall_back` is set
// when the texture itself gave an invalid sample, so that the property's
// fallback field may supply the value; structural failures (channel or
// wavelength counts that do not fit, no wavelength, an RGB fallback value
// outside [0, 1]) leave it clear.
struct SpectralTextureSample {
    TextureSample sample;
    bool may_fall_back = false;
};

VORN_HD inline SpectralTextureSample sample_spectral_texture(const TextureLayout& t, const TexturePools& pools,
                                                             const TextureLookup& q) {
    SpectralTextureSample out;
    const float lambda = q.wavelength;
    auto sampled = [&](TextureSample s) {
        out.sample = s;
        out.may_fall_back = !s.valid;
        return out;
    };
    if (t.encoding == kEncodingRgbCoefficients) {
        if (t.channels != 3 || !(lambda > 0.0f)) return out;
        if (lambda < 360.0f || lambda > 830.0f) {
            if (t.fallback_value >= 0.0f && t.fallback_value <= 1.0f) out.sample = texture_sample(t.fallback_value);
            return out;
        }
        const TextureSample c0 = sample_texture_lod(t, pools, q, 0);
        const TextureSample c1 = sample_texture_lod(t, pools, q, 1);
        const TextureSample c2 = sample_texture_lod(t, pools, q, 2);
        if (!c0.valid || !c1.valid || !c2.valid) return sampled(TextureSample{});
        return sampled(texture_sample(rgb_sigmoid_reflectance(c0.value, c1.value, c2.value, lambda)));
    }
    if (t.encoding != kEncodingSpectral) return out;
    const bool have_wavelengths = pools.wavelengths != nullptr && t.wavelength_offset >= 0 &&
                                  static_cast<int64_t>(t.wavelength_offset) + t.wavelength_count <= pools.wavelength_count;
    if (t.channels == 1) {
        if (t.wavelength_count == 1) {
            if (!have_wavelengths) return out;
            if (lambda != pools.wavelengths[t.wavelength_offset]) {
                out.sample = outside_spectral_sample(t.fallback_value);
                return out;
            }
        } else if (t.wavelength_count != 0) {
            return out;
        }
        return sampled(sample_texture_lod(t, pools, q, 0));
    }
    const int32_t k = t.channels;
    if (t.wavelength_count != k || !have_wavelengths || !(lambda > 0.0f)) return out;
    const float* wl = pools.wavelengths + t.wavelength_offset;
    if (lambda < wl[0] || lambda > wl[k - 1]) {
        out.sample = outside_spectral_sample(t.fallback_value);
        return out;
    }
    int32_t i = k - 1;
    for (int32_t c = 1; c < k; ++c) {
        if (lambda <= wl[c]) {
            i = c;
            break;
        }
    }
    if (lambda == wl[i]) return sampled(sample_texture_lod(t, pools, q, i));
    if (lambda == wl[i - 1]) return sampled(sample_texture_lod(t, pools, q, i - 1));
    const float f = (lambda - wl[i - 1]) / (wl[i] - wl[i - 1]);
    const TextureSample a = sample_texture_lod(t, pools, q, i - 1);
    const TextureSample b = sample_texture_lod(t, pools, q, i);
    if (!a.valid || !b.valid) return sampled(TextureSample{});
    return sampled(texture_sample((1.0f - f) * a.value + f * b.value));
}

}  // namespace vorn::physics
