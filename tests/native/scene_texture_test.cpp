// Texture table: pyramid sizes, validation order, deduplication, RGB to
// spectrum conversion and texture bindings.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/capabilities/scene/texture_table.h"
#include "tests/native/test_support.h"

namespace {

using vorn::test::message_of;

using namespace vorn::scene;

// Ordered comparisons with NaN are false, so a range check written as "refuse if below or above"
// would let it through. The NaN rows below guard against that form.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Everything a failed call must leave as it was.
struct Snapshot {
    // Lengths of the table's pools, not their contents. An overwrite inside a pool leaves the
    // snapshot equal, which is why the binding test also reads back a stored fallback value.
    std::size_t records, values, wavelengths, validity, hashes, bindings;
    bool operator==(const Snapshot& o) const {
        return records == o.records && values == o.values && wavelengths == o.wavelengths &&
               validity == o.validity && hashes == o.hashes && bindings == o.bindings;
    }
};
Snapshot snapshot(const TextureTable& t) {
    // Values are matched to the fields by position, and the fields share one type, so a swapped
    // pair would still compile. Keep this order in step with the declaration.
    return {t.records.size(), t.values.size(), t.wavelengths.size(), t.validity.size(), t.hashes.size(),
            t.bindings.size()};
}

// Counts the texels of a texture whose MIP levels are stored one after another. Each level halves
// both sides, rounding up and stopping at 1: 5x3 gives 5x3, 3x2, 2x1 and 1x1, so 15 + 6 + 2 + 1 =
// 24 texels.
TEST(TexturePyramid, PackedTexelCounts) {
    struct Case {
        int w, h, levels;
        std::uint64_t texels;  // 0 = refused
        const char* message;
    };
    const char* dims = "texture dimensions and MIP level count must be positive";
    const char* pyramid = "texture MIP level count exceeds the complete pyramid";
    // A complete pyramid ends at 1x1, so 5x3 allows 4 levels and refuses a fifth. In the 1x8 row
    // the width stays at 1 while the height keeps halving, giving 8 + 4 + 2 + 1 = 15.
    const std::vector<Case> cases = {
        {1, 1, 1, 1, ""},       {1, 1, 2, 0, pyramid}, {4, 4, 3, 21, ""},   {5, 3, 4, 15 + 6 + 2 + 1, ""},
        {5, 3, 5, 0, pyramid},  {0, 1, 1, 0, dims},    {1, -2, 1, 0, dims}, {2, 2, 0, 0, dims},
        {1, 8, 4, 8 + 4 + 2 + 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " L" << c.levels);
        // A refused call throws before the assignment, so n keeps this 0 and matches the table's
        // mark for refusal.
        std::uint64_t n = 0;
        EXPECT_EQ(message_of<std::invalid_argument>([&] { n = packed_mip_texel_count(c.w, c.h, c.levels); }),
                  c.message);
        EXPECT_EQ(n, c.texels);
    }
}

// Arguments of one add_texture2d call, preset to a valid 2x1 texture with three channels: 2 texels
// * 3 channels = 6 values, and one wavelength per channel. Tests change just the members they care
// about. An empty validity means that no mask is given.
struct TextureCall {
    int w = 2, h = 1, channels = 3;
    std::vector<float> values = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    std::vector<float> wavelengths = {400, 500, 600};
    TextureSampling sampling;
    std::vector<std::uint8_t> validity;
    // Passes the members on unchanged and returns the record index. It is const, so the same call
    // can be repeated to test deduplication.
    std::size_t add(TextureTable& t) const { return t.add_texture2d(w, h, channels, values, wavelengths, sampling, validity); }
};

TEST(TextureTableAdd, ValidationMessagesInOrder) {
    struct Case {
        const char* what;
        std::function<void(TextureCall&)> edit;
        const char* message;
    };
    // The expected count is texels over the stored levels times channels. Asking for two levels of
    // the 2x1 preset needs (2 + 1) * 3 = 9 values, so its 6 are refused. Zero channels with no
    // values are refused too, although 2 * 0 = 0 would match.
    const char* values_msg = "texture values must match all packed MIP levels and channels";
    // Increasing is meant strictly: 400, 400, 500 is refused, as is a first wavelength of 0.
    const char* wl_msg = "texture wavelengths must be positive and increasing";
    // The value -1 is accepted outside this range and means that no fallback is set.
    const char* outside_msg = "texture outside-spectral fallback must lie in [0, 1]";
    // The later rows carry two faults each and fix the order of the checks: dimensions, values,
    // validity, wavelengths, outside value, then mapping. Within the mapping checks, clamp
    // wrapping and finite coefficients are demanded for world-XY textures, while the preset
    // mapping accepts both a repeat wrap and an infinite coefficient.
    const std::vector<Case> cases = {
        {"valid spectral", [](TextureCall&) {}, ""},
        {"scalar without wavelength", [](TextureCall& c) { c.channels = 1; c.values = {1, 2}; c.wavelengths = {}; }, ""},
        {"scalar with one wavelength", [](TextureCall& c) { c.channels = 1; c.values = {1, 2}; c.wavelengths = {550}; }, ""},
        {"scalar with two wavelengths", [](TextureCall& c) { c.channels = 1; c.values = {1, 2}; c.wavelengths = {5, 6}; },
         "scalar texture accepts at most one wavelength"},
        {"bad pyramid", [](TextureCall& c) { c.sampling.mip_level_count = 3; },
         "texture MIP level count exceeds the complete pyramid"},
        {"one value short", [](TextureCall& c) { c.values.pop_back(); }, values_msg},
        {"zero channels", [](TextureCall& c) { c.channels = 0; c.values = {}; }, values_msg},
        {"two MIP levels need three texels", [](TextureCall& c) { c.sampling.mip_level_count = 2; }, values_msg},
        {"validity short", [](TextureCall& c) { c.validity = {1}; },
         "texture validity must contain one entry per packed MIP texel"},
        {"validity entry 2", [](TextureCall& c) { c.validity = {1, 2}; }, "texture validity entries must be zero or one"},
        {"wavelength count", [](TextureCall& c) { c.wavelengths = {400, 500}; },
         "spectral texture wavelengths must match channel count"},
        {"repeated wavelength", [](TextureCall& c) { c.wavelengths = {400, 400, 500}; }, wl_msg},
        {"zero wavelength", [](TextureCall& c) { c.wavelengths = {0, 400, 500}; }, wl_msg},
        {"NaN wavelength", [](TextureCall& c) { c.wavelengths = {400, kNaN, 500}; }, wl_msg},
        {"outside -1 means none", [](TextureCall& c) { c.sampling.outside_spectral_value = -1.0f; }, ""},
        {"outside 1", [](TextureCall& c) { c.sampling.outside_spectral_value = 1.0f; }, ""},
        {"outside 1.5", [](TextureCall& c) { c.sampling.outside_spectral_value = 1.5f; }, outside_msg},
        {"outside NaN", [](TextureCall& c) { c.sampling.outside_spectral_value = kNaN; }, outside_msg},
        {"world XY with repeat", [](TextureCall& c) { c.sampling.mapping = kTextureMapWorldXY; c.sampling.wrap = 1; },
         "world-XY textures currently require clamp sampling"},
        {"world XY with infinite map", [](TextureCall& c) { c.sampling.mapping = kTextureMapWorldXY; c.sampling.world_to_texel[4] = kInf; },
         "world-to-texel coefficients must be finite"},
        {"surface mapping ignores the map", [](TextureCall& c) { c.sampling.world_to_texel[4] = kInf; c.sampling.wrap = 1; }, ""},
        // First failure wins.
        {"dims before values", [](TextureCall& c) { c.w = 0; c.values.clear(); }, "texture dimensions and MIP level count must be positive"},
        {"values before validity", [](TextureCall& c) { c.values.pop_back(); c.validity = {7}; }, values_msg},
        {"validity before wavelengths", [](TextureCall& c) { c.validity = {1, 1, 1}; c.wavelengths = {1}; },
         "texture validity must contain one entry per packed MIP texel"},
        {"scalar count before order", [](TextureCall& c) { c.channels = 1; c.values = {1, 2}; c.wavelengths = {6, 5}; },
         "scalar texture accepts at most one wavelength"},
        {"wavelengths before outside", [](TextureCall& c) { c.wavelengths = {500, 400, 600}; c.sampling.outside_spectral_value = 2; }, wl_msg},
        {"outside before mapping", [](TextureCall& c) { c.sampling.outside_spectral_value = 2; c.sampling.mapping = 1; c.sampling.wrap = 1; }, outside_msg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TextureTable table;
        TextureCall first;
        // These values must differ from the preset. Otherwise a row that passes would be
        // recognised as a duplicate, and the table would stay at one record instead of growing to
        // two.
        first.values = {9, 9, 9, 9, 9, 9};
        first.add(table);
        // Gives the table a binding as well as a texture, so that the snapshot can also show a
        // lost binding.
        table.bind_material_texture(0, 1, 0);
        const Snapshot before = snapshot(table);
        TextureCall call;
        c.edit(call);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { call.add(table); }), c.message);
        // A refused texture must leave nothing behind, not even values appended before a later
        // check failed. An accepted one adds exactly one record to the seeded one.
        if (*c.message) EXPECT_TRUE(snapshot(table) == before);
        else EXPECT_EQ(table.records.size(), 2u);
    }
}

TEST(TextureTableAdd, RecordPointsIntoPools) {
    TextureTable table;
    TextureCall a;
    a.validity = {1, 0};
    TextureCall b;
    b.channels = 1;
    // Two levels of a 2x2 scalar texture take 4 + 1 = 5 values.
    b.w = 2, b.h = 2, b.sampling.mip_level_count = 2;
    b.values = {1, 2, 3, 4, 5};
    b.wavelengths = {};
    EXPECT_EQ(a.add(table), 0u);
    EXPECT_EQ(b.add(table), 1u);
    const TextureRecord& r = table.records[1];
    // The first texture filled 2 texels * 3 channels = 6 slots, so the second starts at index 6.
    // Offsets count single floats, not texels.
    EXPECT_EQ(r.value_offset, 6);
    // An offset of -1 marks an absent array. It cannot be 0, because 0 is a real position, as the
    // first record's validity_offset shows below.
    EXPECT_EQ(r.wavelength_offset, -1);
    EXPECT_EQ(r.validity_offset, -1);
    EXPECT_EQ(r.mip_level_count, 2);
    EXPECT_EQ(r.representation, kTextureSampled);
    EXPECT_EQ(table.records[0].validity_offset, 0);
    EXPECT_EQ(table.records[0].wavelength_count, 3);
    // Both textures share one pool: 6 + 5 = 11 floats.
    EXPECT_EQ(table.values.size(), 11u);
    // Levels follow each other from the finest down, so offset 4 within the record is the single
    // texel of the second level.
    EXPECT_EQ(table.values[r.value_offset + 4], 5.0f);
}

// Adding a texture that equals a stored one returns the existing index and leaves the pools alone.
// Equality covers shape, sampling settings, wavelengths and mask as well as values, since a lookup
// through the record depends on more than the floats.
TEST(TextureTableAdd, IdenticalContentIsStoredOnce) {
    struct Case {
        const char* what;
        std::function<void(TextureCall&)> edit;
        bool same;
    };
    // Some rows differ in form rather than in visible effect and still need their own record: a
    // mask of ones is not the same as no mask, and a changed world-to-texel map counts even though
    // the preset mapping is not world-XY.
    const std::vector<Case> cases = {
        {"identical", [](TextureCall&) {}, true},
        {"negative zero equals zero", [](TextureCall& c) { c.values[0] = -0.0f; }, true},
        {"one value changed", [](TextureCall& c) { c.values[5] = 0.61f; }, false},
        {"filter changed", [](TextureCall& c) { c.sampling.filter = kTextureBilinear; }, false},
        {"wrap changed", [](TextureCall& c) { c.sampling.wrap = kTextureRepeat; }, false},
        {"wavelength changed", [](TextureCall& c) { c.wavelengths[2] = 601; }, false},
        {"outside value changed", [](TextureCall& c) { c.sampling.outside_spectral_value = 0.5f; }, false},
        {"map changed", [](TextureCall& c) { c.sampling.world_to_texel[2] = 3.0f; }, false},
        {"all-valid mask given", [](TextureCall& c) { c.validity = {1, 1}; }, false},
        {"same values, other shape", [](TextureCall& c) { c.w = 1; c.h = 2; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TextureTable table;
        TextureCall base;
        // Sets up the negative zero row: 0.0f and -0.0f compare equal but differ in their sign
        // bit, so a hash over the raw bytes would separate them.
        base.values[0] = 0.0f;
        ASSERT_EQ(base.add(table), 0u);
        const Snapshot before = snapshot(table);
        TextureCall other = base;
        c.edit(other);
        const std::size_t index = other.add(table);
        if (c.same) {
            EXPECT_EQ(index, 0u);
            EXPECT_TRUE(snapshot(table) == before);
        } else {
            EXPECT_EQ(index, 1u);
            // Two stored textures of 6 floats each. Repeating the add then has to find the newer
            // record and not stop at the first.
            EXPECT_EQ(table.values.size(), 12u);
            // Adding it again now finds the second record.
            EXPECT_EQ(other.add(table), 1u);
        }
    }
}

// A model whose coefficients are linear in the grid coordinates, so that the
// trilinear lookup must return (x, y, z + 10 i) exactly.
struct LinearModel {
    // Unevenly spaced on purpose: the z lookup has to interpolate by the scale values. Treating
    // the nodes as evenly spaced would give a wrong third coefficient.
    std::vector<float> scale = {0.0f, 0.1f, 0.3f, 0.7f, 1.0f};
    std::vector<float> data;
    LinearModel() {
        const std::size_t res = scale.size();
        // Three tables, one per choice of largest channel, times three coefficients, times res
        // cubed grid points: 9 * 125 = 1125 floats here.
        data.resize(9 * res * res * res);
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t z = 0; z < res; ++z)
                for (std::size_t y = 0; y < res; ++y)
                    for (std::size_t x = 0; x < res; ++x) {
                        // The table index varies slowest, then z, then y, and x fastest. For i =
                        // 1, z = 2, y = 3, x = 4 this gives ((5 + 2) * 5 + 3) * 5 + 4 = 194, so
                        // the three coefficients start at 582.
                        const std::size_t e = ((i * res + z) * res + y) * res + x;
                        // Stores the grid index itself, 0 to 4, so the interpolated first
                        // coefficient reads back directly as the x position used by the lookup.
                        data[3 * e] = static_cast<float>(x);
                        data[3 * e + 1] = static_cast<float>(y);
                        // The step of 10 per table shows which one was read: scale values stay
                        // within 0 to 1, so 10.6 can only come from table 1 at z = 0.6.
                        data[3 * e + 2] = scale[z] + 10.0f * static_cast<float>(i);
                    }
    }
};

// Equal channels need no model, which the null pointers and zero resolution prove. The first two
// coefficients are 0, so the polynomial in wavelength shrinks to its constant term and the
// reflectance is the same at 360, 550 and 830.
TEST(RgbToSpectrum, GreyTexelsBecomeFlatSpectra) {
    for (float v : {0.0f, 0.05f, 0.25f, 0.5f, 0.8f, 0.999f, 1.0f}) {
        SCOPED_TRACE(v);
        const auto c = rgb_to_spectrum_coefficients(v, v, v, nullptr, 0, nullptr);
        EXPECT_EQ(c[0], 0.0f);
        EXPECT_EQ(c[1], 0.0f);
        for (float wl : {360.0f, 550.0f, 830.0f}) EXPECT_NEAR(rgb2spec_reflectance(c, wl), v, 2e-6f);
    }
    // The sigmoid is one half at 0, so mid grey needs a constant of exactly 0. It reaches 0 and 1
    // only in the limit, so black and white use the large finite constants -8192 and 8192.
    EXPECT_EQ(rgb_to_spectrum_coefficients(0.5f, 0.5f, 0.5f, nullptr, 0, nullptr)[2], 0.0f);
    EXPECT_EQ(rgb_to_spectrum_coefficients(1, 1, 1, nullptr, 0, nullptr)[2], 8192.0f);
    EXPECT_EQ(rgb_to_spectrum_coefficients(0, 0, 0, nullptr, 0, nullptr)[2], -8192.0f);
}

TEST(RgbToSpectrum, LookupPicksLargestChannelAndBlendsTrilinearly) {
    LinearModel model;
    const std::size_t res = model.scale.size();
    struct Case {
        float r, g, b;
        int largest;  // ties go to the later channel
    };
    // The first three rows let each channel be the largest once. The next two are ties, where red
    // and green give 1 and red and blue give 2. The last has blue ahead by only 0.0001, so nearly
    // equal channels must not be taken for grey.
    const std::vector<Case> cases = {
        {0.2f, 0.6f, 0.4f, 1}, {0.9f, 0.3f, 0.1f, 0}, {0.1f, 0.2f, 0.55f, 2},
        {0.5f, 0.5f, 0.2f, 1}, {0.5f, 0.2f, 0.5f, 2}, {0.4f, 0.4f, 0.4001f, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.r << " " << c.g << " " << c.b);
        const float rgb[3] = {c.r, c.g, c.b};
        const float z = rgb[c.largest];
        // Divides the other two channels by the largest and stretches the ratio over the grid, so
        // 0 maps to index 0 and 1 to index res - 1 = 4.
        const float s = static_cast<float>(res - 1) / z;
        const auto coeff = rgb_to_spectrum_coefficients(c.r, c.g, c.b, model.scale.data(), res, model.data.data());
        // The x axis belongs to the channel after the largest, counted cyclically, and y to the
        // one after that. For 0.2, 0.6, 0.4 the largest is green and s = 4 / 0.6 = 6.667, so x is
        // blue at 2.667, y is red at 1.333 and the third coefficient is 10.6.
        EXPECT_NEAR(coeff[0], rgb[(c.largest + 1) % 3] * s, 1e-5f);
        EXPECT_NEAR(coeff[1], rgb[(c.largest + 2) % 3] * s, 1e-5f);
        EXPECT_NEAR(coeff[2], z + 10.0f * c.largest, 1e-5f);
    }
    // A subnormal largest channel still gives finite coefficients from inside the table.
    const float tiny = std::numeric_limits<float>::denorm_min();
    for (const auto& rgb : {std::array<float, 3>{tiny, 0.0f, 0.0f}, std::array<float, 3>{tiny, tiny, 0.0f}}) {
        const auto coeff = rgb_to_spectrum_coefficients(rgb[0], rgb[1], rgb[2], model.scale.data(), res, model.data.data());
        for (float v : coeff) EXPECT_TRUE(std::isfinite(v));
        // In this model the first coefficient equals the x position, so the bounds check that the
        // lookup stayed between the first and last grid node.
        EXPECT_GE(coeff[0], 0.0f);
        EXPECT_LE(coeff[0], static_cast<float>(res - 1));
    }
}

TEST(RgbToSpectrum, AddRgbTextureValidatesThenConvertsACopy) {
    LinearModel model;
    struct Case {
        const char* what;
        // The edit receives the image, the model scale, the model data and the validity mask, in
        // that order.
        std::function<void(std::vector<float>&, std::vector<float>&, std::vector<float>&, std::vector<std::uint8_t>&)> edit;
        const char* message;
    };
    using V = std::vector<float>;
    using B = std::vector<std::uint8_t>;
    // A one-entry scale is refused even though its 9 data values satisfy 9 * 1 * 1 * 1, because
    // interpolation needs two nodes.
    const char* dims = "RGB2Spec model scale/data dimensions are invalid";
    const char* samples = "RGB texture samples must lie in [0, 1]";
    // The order pinned here is value count, model dimensions, scale, samples, then validity. The
    // mask is checked last because that happens when the converted coefficients are added as an
    // ordinary texture would be.
    const std::vector<Case> cases = {
        {"valid", [](V&, V&, V&, B&) {}, ""},
        {"value count", [](V& rgb, V&, V&, B&) { rgb.pop_back(); }, "RGB texture values must match all packed MIP levels * 3"},
        {"scale of one entry", [](V&, V& s, V& d, B&) { s = {0.5f}; d.assign(9, 0.0f); }, dims},
        {"data one short", [](V&, V&, V& d, B&) { d.pop_back(); }, dims},
        {"scale not increasing", [](V&, V& s, V&, B&) { s[2] = s[1]; }, "RGB2Spec model scale must be finite and increasing"},
        {"scale NaN", [](V&, V& s, V&, B&) { s[4] = kNaN; }, "RGB2Spec model scale must be finite and increasing"},
        {"model data infinite", [](V&, V&, V& d, B&) { d[7] = -std::numeric_limits<float>::infinity(); },
         "RGB2Spec model data contains a non-finite value"},
        {"sample above one", [](V& rgb, V&, V&, B&) { rgb[4] = 1.0001f; }, samples},
        {"sample NaN", [](V& rgb, V&, V&, B&) { rgb[0] = kNaN; }, samples},
        {"sample negative", [](V& rgb, V&, V&, B&) { rgb[5] = -0.01f; }, samples},
        {"validity checked after conversion", [](V&, V&, V&, B& valid) { valid = {1}; },
         "texture validity must contain one entry per packed MIP texel"},
        // First failure wins.
        {"count before model", [](V& rgb, V& s, V&, B&) { rgb.push_back(0); s = {1}; }, "RGB texture values must match all packed MIP levels * 3"},
        {"dimensions before scale order", [](V&, V& s, V& d, B&) { s[1] = -1; d.pop_back(); }, dims},
        {"scale before samples", [](V& rgb, V& s, V&, B&) { s[1] = -1; rgb[0] = 2; }, "RGB2Spec model scale must be finite and increasing"},
        {"samples before validity", [](V& rgb, V&, V&, B& valid) { rgb[0] = 2; valid = {3, 3}; }, samples},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TextureTable table;
        TextureCall other;
        other.add(table);
        const Snapshot before = snapshot(table);
        V rgb = {0.2f, 0.6f, 0.4f, 0.5f, 0.5f, 0.5f};
        // Copies, because the edits write into them and the model is shared by the rows.
        V scale = model.scale, data = model.data;
        B validity;
        c.edit(rgb, scale, data, validity);
        const V rgb_copy = rgb;
        TextureSampling sampling;
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { table.add_rgb_texture2d(2, 1, rgb, false, scale, data, sampling, validity); }),
                  c.message);
        EXPECT_EQ(rgb.size(), rgb_copy.size());
        if (*c.message) {
            EXPECT_TRUE(snapshot(table) == before);
            // The checks below read record 1, which exists only after a successful add.
            continue;
        }
        ASSERT_EQ(table.records.size(), 2u);
        const TextureRecord& r = table.records[1];
        EXPECT_EQ(r.representation, kTextureRgb2Spec);
        EXPECT_EQ(r.channels, 3);
        // The three channels hold polynomial coefficients, not samples at wavelengths, so the
        // record carries no wavelength list.
        EXPECT_EQ(r.wavelength_count, 0);
        EXPECT_EQ(r.wavelength_offset, -1);
        // Coefficients are packed three per texel, so texel 0 is at 0 to 2 and texel 1 at 3 to 5.
        const float* coeff = &table.values[r.value_offset];
        EXPECT_NEAR(coeff[2], 0.6f + 10.0f, 1e-5f);  // green is largest in texel 0
        EXPECT_EQ(coeff[3], 0.0f);                  // texel 1 is grey 0.5
        EXPECT_EQ(coeff[5], 0.0f);
        EXPECT_EQ(rgb[0], 0.2f);  // the caller's image is not converted in place
        // The same image converts to the same coefficients and is stored once.
        EXPECT_EQ(table.add_rgb_texture2d(2, 1, rgb, false, scale, data, sampling, validity), 1u);
    }
}

TEST(RgbToSpectrum, SrgbDecodingHappensBeforeConversion) {
    LinearModel model;
    TextureTable table;
    // One grey texel for each branch of the sRGB curve, which changes from linear to power at
    // 0.04045. Grey keeps the model's blending out of the result.
    const std::vector<float> rgb = {0.04045f, 0.04045f, 0.04045f, 0.5f, 0.5f, 0.5f};
    table.add_rgb_texture2d(2, 1, rgb, true, model.scale, model.data, TextureSampling{}, {});
    const float* c = table.values.data();
    // The linear branch gives about 0.00313 and the power branch turns 0.5 into about 0.214.
    // Without decoding, the reflectances would stay at 0.04045 and 0.5.
    const float low = 0.04045f / 12.92f;
    const float mid = std::pow((0.5f + 0.055f) / 1.055f, 2.4f);
    // Grey spectra are flat, so one wavelength is enough to read the decoded value back.
    EXPECT_NEAR(rgb2spec_reflectance({c[0], c[1], c[2]}, 500.0f), low, 1e-6f);
    EXPECT_NEAR(rgb2spec_reflectance({c[3], c[4], c[5]}, 500.0f), mid, 1e-6f);
}

TEST(TextureBindings, FallbackRulesAndReplacement) {
    struct Case {
        int material, quantity, resource, kind;
        float value;
        const char* message;
    };
    const char* invalid = "texture binding references an invalid material or resource";
    const char* spectral = "spectral texture fallback must lie in [0, 1]";
    // Kind 2 is the one that uses the explicit value, so its limits depend on the quantity: 5 must
    // be above 0, 12 refuses -1 and 1 but takes -0.99, and 11 takes 2 but not 2.01. References are
    // checked first, then quantity, kind, finiteness and range.
    const std::vector<Case> cases = {
        {0, 1, 0, 0, 0.0f, ""},
        {-1, 1, 0, 0, 0.0f, invalid},
        {0, 1, 1, 0, 0.0f, invalid},
        {0, 1, -1, 0, 0.0f, invalid},
        {5000, 1, 0, 0, 0.0f, ""},  // the material bound is checked at build
        {0, 7, 0, 0, 0.0f, "texture binding quantity is not a Property parameter"},
        {0, 14, 0, 0, 0.0f, "texture binding quantity is not a Property parameter"},
        {0, 1, 0, 3, 0.0f, "texture fallback kind is invalid"},
        {0, 1, 0, -1, 0.0f, "texture fallback kind is invalid"},
        {0, 1, 0, 1, kNaN, ""},  // kinds 0 and 1 ignore the value
        {0, 1, 0, 2, kNaN, "explicit texture fallback must be finite"},
        {0, 5, 0, 2, 0.0f, "temperature texture fallback must be positive"},
        {0, 5, 0, 2, 250.0f, ""},
        {0, 12, 0, 2, -1.0f, spectral},
        {0, 12, 0, 2, 1.0f, spectral},
        {0, 12, 0, 2, -0.99f, ""},
        {0, 11, 0, 2, 2.0f, ""},
        {0, 11, 0, 2, 2.01f, spectral},
        {0, 3, 0, 2, 1.01f, spectral},
        {0, 6, 0, 2, 0.0f, ""},
        // First failure wins.
        {-1, 7, 0, 9, kNaN, invalid},
        {0, 7, 0, 9, kNaN, "texture binding quantity is not a Property parameter"},
        {0, 5, 0, 9, kNaN, "texture fallback kind is invalid"},
        {0, 5, 0, 2, kInf, "explicit texture fallback must be finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "m" << c.material << " q" << c.quantity << " r" << c.resource << " k"
                                          << c.kind << " v" << c.value);
        TextureTable table;
        TextureCall().add(table);
        // An existing binding for another material, with a known fallback. A refused call must
        // neither remove it nor change its value, which is read back below because the snapshot
        // compares lengths.
        table.bind_material_texture(9, 2, 0, 2, 0.5f);
        const Snapshot before = snapshot(table);
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { table.bind_material_texture(c.material, c.quantity, c.resource, c.kind, c.value); }),
                  c.message);
        if (*c.message) {
            EXPECT_TRUE(snapshot(table) == before);
            EXPECT_EQ(table.bindings[0].fallback_value, 0.5f);
        }
    }

    TextureTable table;
    TextureCall().add(table);
    TextureCall second;
    // Makes the second texture differ from the first, so it gets index 1 instead of being merged
    // into record 0.
    second.values[0] = 0.9f;
    second.add(table);
    table.bind_material_texture(3, 1, 0, 2, 0.25f);
    table.bind_material_texture(3, 2, 0);
    // Same material and quantity as the first binding, so it replaces that entry where it stands:
    // still two bindings, with entry 0 now at resource 1 and kind 1. Quantity 2 of the same
    // material keeps its own entry.
    table.bind_material_texture(3, 1, 1, 1, 0.0f);
    ASSERT_EQ(table.bindings.size(), 2u);
    EXPECT_EQ(table.bindings[0].quantity, 1);
    EXPECT_EQ(table.bindings[0].resource, 1);
    EXPECT_EQ(table.bindings[0].fallback_kind, 1);
    EXPECT_EQ(table.bindings[1].quantity, 2);
}

}  // namespace
