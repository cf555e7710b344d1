// Property textures: level sizes, wrap modes, nearest and bilinear filters
// with coverage masks, world-affine placement, level of detail from the pixel
// footprint, and the band wavelength rules of spectral and RGB textures.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/physics/texture_sampling.h"

using namespace vorn::physics;

namespace {

// A one-channel texture whose texel (x, y) of level l holds 100 l + 10 y + x.
struct Pyramid {
    TextureLayout layout;
    std::vector<float> texels;
    std::vector<std::uint8_t> masks;
    TexturePools pools() const {
        TexturePools p;
        p.texels = texels.data();
        p.texel_count = std::int64_t(texels.size());
        p.masks = masks.empty() ? nullptr : masks.data();
        p.mask_count = std::int64_t(masks.size());
        return p;
    }
};

Pyramid pyramid(int w, int h, int levels, int offset = 2) {
    Pyramid p;
    p.layout.width = w;
    p.layout.height = h;
    p.layout.channels = 1;
    p.layout.levels = levels;
    p.layout.texel_offset = offset;
    p.texels.assign(std::size_t(offset), -1.0f);
    for (int l = 0; l < levels; ++l) {
        int lw, lh;
        texture_level_size(w, h, l, lw, lh);
        for (int y = 0; y < lh; ++y)
            for (int x = 0; x < lw; ++x) p.texels.push_back(float(100 * l + 10 * y + x));
    }
    return p;
}

TextureLookup at_uv(float u, float v) {
    TextureLookup q;
    q.u = u;
    q.v = v;
    q.has_texcoords = true;
    return q;
}

}  // namespace

TEST(Texture, LevelSizesHalveUpwards) {
    const int expected[4][2] = {{5, 3}, {3, 2}, {2, 1}, {1, 1}};
    for (int l = 0; l < 4; ++l) {
        int w, h;
        texture_level_size(5, 3, l, w, h);
        EXPECT_EQ(w, expected[l][0]);
        EXPECT_EQ(h, expected[l][1]);
    }
    // Each level is found after the earlier ones.
    const Pyramid p = pyramid(5, 3, 4);
    const TextureLookup q = at_uv(0.0f, 1.0f);  // top-left texel
    for (int l = 0; l < 4; ++l) EXPECT_EQ(fetch_texture_level(p.layout, p.pools(), q, 0, l).value, 100.0f * l);
    EXPECT_FALSE(fetch_texture_level(p.layout, p.pools(), q, 0, 4).valid);
    // A pool too short for a level makes it unavailable.
    Pyramid short_pool = p;
    short_pool.texels.pop_back();
    EXPECT_FALSE(fetch_texture_level(short_pool.layout, short_pool.pools(), q, 0, 3).valid);
    EXPECT_TRUE(fetch_texture_level(short_pool.layout, short_pool.pools(), q, 0, 2).valid);
}

TEST(Texture, WrapModesAndNearestTexel) {
    Pyramid p = pyramid(5, 3, 1);
    struct Case {
        int wrap;
        float u, v;
        bool valid;
        float value;
    };
    // fx = 4 u, fy = 2 (1 - v): v = 1 is the top row.
    const std::vector<Case> cases = {
        {kWrapRepeat, 1.25f, 0.9f, true, 1.0f},   // u = 0.25 -> column 1, top row
        {kWrapRepeat, 0.5f, 1.0f, true, 22.0f},   // v = 1 wraps to 0: bottom row
        {kWrapClamp, 1.25f, 1.0f, true, 4.0f},    // u = 1 -> last column
        {kWrapClamp, -3.0f, 0.0f, true, 20.0f},   // bottom-left
        {kWrapRepeat, -0.25f, 0.5f, true, 13.0f}, // u = 0.75 -> column 3, middle row
        {7, 0.5f, 0.5f, false, 0.0f},
    };
    for (const Case& c : cases) {
        p.layout.wrap = c.wrap;
        const TextureSample s = fetch_texture_level(p.layout, p.pools(), at_uv(c.u, c.v), 0, 0);
        EXPECT_EQ(s.valid, c.valid) << c.u;
        if (c.valid) {
            EXPECT_EQ(s.value, c.value) << c.u;
        }
    }
    // Texture coordinates are required in texture-coordinate mode.
    TextureLookup no_uv = at_uv(0.5f, 0.5f);
    no_uv.has_texcoords = false;
    EXPECT_FALSE(fetch_texture_level(p.layout, p.pools(), no_uv, 0, 0).valid);
}

TEST(Texture, BilinearWeightsAndCoverageMasks) {
    Pyramid p = pyramid(3, 2, 1);
    p.layout.filter = kFilterBilinear;
    // Between the four top-left texels: 0, 1, 10, 11 -> plain average.
    const TextureLookup mid = at_uv(0.25f, 0.5f);  // fx = 0.5, fy = 0.5
    EXPECT_FLOAT_EQ(fetch_texture_level(p.layout, p.pools(), mid, 0, 0).value, 5.5f);
    // A linear ramp is reproduced exactly anywhere.
    for (float u : {0.1f, 0.37f, 0.8f}) {
        for (float v : {0.05f, 0.6f}) {
            const float fx = 2 * u, fy = 1 - v;
            EXPECT_NEAR(fetch_texture_level(p.layout, p.pools(), at_uv(u, v), 0, 0).value, 10 * fy + fx, 1e-5);
        }
    }
    // Masks: all four zero -> invalid; only one non-zero -> that texel.
    p.layout.mask_offset = 1;
    p.masks = {9, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(fetch_texture_level(p.layout, p.pools(), mid, 0, 0).valid);
    p.masks = {9, 0, 0, 0, 200, 0, 0};  // texel (0, 1) = 10
    EXPECT_FLOAT_EQ(fetch_texture_level(p.layout, p.pools(), mid, 0, 0).value, 10.0f);
    p.layout.filter = kFilterNearest;
    EXPECT_FALSE(fetch_texture_level(p.layout, p.pools(), at_uv(0.0f, 1.0f), 0, 0).valid);
    p.masks.pop_back();  // mask pool too short
    EXPECT_FALSE(fetch_texture_level(p.layout, p.pools(), at_uv(0.0f, 0.0f), 0, 0).valid);
}

TEST(Texture, WorldAffinePlacement) {
    Pyramid p = pyramid(4, 4, 2);
    p.layout.coordinate_mode = kTextureWorldAffine;
    // One texel per metre, origin at (10, 20), rows growing with y.
    const float affine[6] = {1, 0, -10, 0, 1, -20};
    std::copy(affine, affine + 6, p.layout.affine);
    TextureLookup q;
    q.x = 12.2f, q.y = 21.1f;  // column 2, row 1
    EXPECT_EQ(fetch_texture_level(p.layout, p.pools(), q, 0, 0).value, 12.0f);
    EXPECT_EQ(fetch_texture_level(p.layout, p.pools(), q, 0, 1).value, 100.0f + 10 * 0 + 1);  // half resolution
    q.x = -50.0f;  // clamped onto the raster
    EXPECT_EQ(fetch_texture_level(p.layout, p.pools(), q, 0, 0).value, 10.0f);
    p.layout.wrap = kWrapRepeat;
    EXPECT_FALSE(fetch_texture_level(p.layout, p.pools(), q, 0, 0).valid);
}

TEST(Texture, LevelOfDetailFollowsTheFootprint) {
    // Constant levels: level l holds 100 l everywhere.
    Pyramid p = pyramid(8, 8, 4);
    for (std::size_t i = 0; i < p.texels.size(); ++i) p.texels[i] = std::floor(p.texels[i] / 100) * 100;
    p.layout.filter = kFilterBilinearLod;
    struct Case {
        float du, expected;
    };
    // Footprint in level-0 texels: 8 du. 1 texel or less -> level 0; 2 -> 1; 2.83 -> 1.5; huge -> last level.
    for (const Case c : {Case{0.0f, 0.0f}, Case{0.125f, 0.0f}, Case{0.25f, 100.0f}, Case{0.353553f, 150.0f},
                         Case{100.0f, 300.0f}}) {
        TextureLookup q = at_uv(0.5f, 0.5f);
        q.du_dx = c.du;
        EXPECT_NEAR(sample_texture_lod(p.layout, p.pools(), q, 0).value, c.expected, 0.01f) << c.du;
    }
    // Other filters always read level 0.
    p.layout.filter = kFilterBilinear;
    TextureLookup q = at_uv(0.5f, 0.5f);
    q.du_dx = 100.0f;
    EXPECT_EQ(sample_texture_lod(p.layout, p.pools(), q, 0).value, 0.0f);
}

TEST(Texture, SpectralAndRgbWavelengthRules) {
    // Three channels at 500, 600, 700 nm holding 0.1, 0.3, 0.9 on a 1 x 1 raster.
    TextureLayout t;
    t.width = t.height = 1;
    t.texel_offset = 0;
    t.channels = 3;
    t.wavelength_offset = 1;
    t.wavelength_count = 3;
    t.fallback_value = 0.42f;
    const std::vector<float> texels = {0.1f, 0.3f, 0.9f};
    const std::vector<float> wavelengths = {0.0f, 500.0f, 600.0f, 700.0f};
    TexturePools pools;
    pools.texels = texels.data();
    pools.texel_count = 3;
    pools.wavelengths = wavelengths.data();
    pools.wavelength_count = 4;
    struct Case {
        float lambda;
        bool valid;
        float value;
    };
    for (const Case c : {Case{500, true, 0.1f}, Case{550, true, 0.2f}, Case{600, true, 0.3f}, Case{675, true, 0.75f},
                         Case{700, true, 0.9f}, Case{499, true, 0.42f}, Case{701, true, 0.42f}, Case{0, false, 0}}) {
        TextureLookup q = at_uv(0.5f, 0.5f);
        q.wavelength = c.lambda;
        const SpectralTextureSample s = sample_spectral_texture(t, pools, q);
        EXPECT_EQ(s.sample.valid, c.valid) << c.lambda;
        if (c.valid) {
            EXPECT_NEAR(s.sample.value, c.value, 1e-6f) << c.lambda;
        }
        EXPECT_FALSE(s.may_fall_back);
    }
    // One channel with one wavelength: valid only at exactly that wavelength.
    TextureLayout one = t;
    one.channels = 1;
    one.wavelength_offset = 2;  // 600 nm
    one.wavelength_count = 1;
    TextureLookup q = at_uv(0.5f, 0.5f);
    q.wavelength = 600.0f;
    EXPECT_EQ(sample_spectral_texture(one, pools, q).sample.value, 0.1f);
    q.wavelength = 600.5f;
    EXPECT_EQ(sample_spectral_texture(one, pools, q).sample.value, 0.42f);
    // A negative outside value means "no value": outside the covered bands
    // the sample stays invalid (structurally, like RGB) for both layouts.
    for (TextureLayout* layout : {&t, &one}) {
        layout->fallback_value = -0.5f;
        for (float lambda : {450.0f, 750.0f, layout == &one ? 600.5f : 499.0f}) {
            q.wavelength = lambda;
            const SpectralTextureSample s = sample_spectral_texture(*layout, pools, q);
            EXPECT_FALSE(s.sample.valid) << lambda;
            EXPECT_FALSE(s.may_fall_back) << lambda;
        }
        layout->fallback_value = 0.42f;
    }
    q.wavelength = 600.0f;
    one.fallback_value = -0.5f;
    EXPECT_EQ(sample_spectral_texture(one, pools, q).sample.value, 0.1f);  // covered: the data
    one.fallback_value = 0.42f;
    // RGB coefficients: the sigmoid of a quadratic in wavelength; outside
    // 360..830 nm the fallback value, when it is a valid reflectance.
    TextureLayout rgb = t;
    rgb.encoding = kEncodingRgbCoefficients;
    const std::vector<float> coeffs = {1e-4f, -0.1f, 20.0f};
    pools.texels = coeffs.data();
    q.wavelength = 830.0f;
    const double x = (1e-4 * 830 - 0.1) * 830 + 20;
    EXPECT_NEAR(sample_spectral_texture(rgb, pools, q).sample.value, 0.5 + x / (2 * std::sqrt(1 + x * x)), 1e-5);
    q.wavelength = 830.5f;
    EXPECT_EQ(sample_spectral_texture(rgb, pools, q).sample.value, 0.42f);
    rgb.fallback_value = 1.5f;
    const SpectralTextureSample bad = sample_spectral_texture(rgb, pools, q);
    EXPECT_FALSE(bad.sample.valid);
    EXPECT_FALSE(bad.may_fall_back);
    // A texel that is not finite lets the property's fallback field take over.
    const std::vector<float> nan_texels = {NAN, NAN, NAN};
    pools.texels = nan_texels.data();
    q.wavelength = 550.0f;
    const SpectralTextureSample nan = sample_spectral_texture(t, pools, q);
    EXPECT_FALSE(nan.sample.valid);
    EXPECT_TRUE(nan.may_fall_back);
}
