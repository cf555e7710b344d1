// What a surface point looks like to the backward optical shaders, step for
// step as core/transport/surface_shading.h: a material's closures resolved in
// one band, either straight from the spectral table (the "constant" profile)
// or through its Property fields (constants, spectral ranges, textures,
// StateFields), its fluorescence source, and the built-in BSDFs evaluated and
// sampled with them. Every failure is an invalid result.
//
// The includer declares `spectral` and defines shading_band_count(), the
// run's band count, and shading_spectral_length(), the spectral table's
// length, after which the band wavelengths follow.
//
// Modes, so that a family binds only what it reads:
// - default: every table of the backward optical layout, counted by the
//   shading-table words;
// - VORN_SHADING_SURFACE_FIELDS: the surface closures through their Property
//   fields and textures only (no thermal closures, fluorescence, StateFields
//   or BSDFs), at the includer's binding numbers; each table is counted by its
//   buffer's length, an empty one bound as one all-zero record, which resolves
//   to invalid as a missing one does (quantity 0 is no field's, a zero closure
//   names field 0 for three quantities, a zero texture has no texels);
//   StateField values are invalid, and the includer defines
//   shading_flat_path(m), whether closures come straight from the spectral table;
// - VORN_SHADING_FLAT_ONLY: the spectral-table closures alone, no buffer of
//   its own: the closure kind follows the material's surface model and word 3
//   of the material is its energy policy.
#ifndef VORN_SURFACE_SHADING_GLSL
#define VORN_SURFACE_SHADING_GLSL

#define VORN_I32 int
#define VORN_U32 uint
#include "scene_records.glsl"
#include "../../../core/physics/subset/closure_rules.glsl"
#include "../../../core/physics/subset/surface_model.glsl"
#if !defined(VORN_SHADING_SURFACE_FIELDS) && !defined(VORN_SHADING_FLAT_ONLY)
#define VORN_SHADING_FULL
#endif
#ifndef VORN_SHADING_FLAT_ONLY
#include "../../../core/physics/subset/texture_lookup.glsl"
#endif

// Binding numbers of the shading tables: the backward optical layout's,
// unless the includer's family numbers them otherwise.
#ifndef VORN_SHADING_BINDINGS_DEFINED
#define VORN_BINDING_PRIMITIVE_SIF 12
#define VORN_BINDING_PROPERTY_FIELDS 30
#define VORN_BINDING_SURFACE_CLOSURES 31
#define VORN_BINDING_THERMAL_CLOSURES 32
#define VORN_BINDING_TEXTURES 34
#define VORN_BINDING_TEXTURE_VALUES 35
#define VORN_BINDING_TEXTURE_WAVELENGTHS 36
#define VORN_BINDING_STATE_FIELD_RESOURCES 37
#define VORN_BINDING_STATE_FIELD_VALUES 38
#define VORN_BINDING_SHADING_TABLES 39
#endif

#ifndef VORN_SHADING_FLAT_ONLY
#ifdef VORN_SHADING_FULL
layout(std430, set = 0, binding = VORN_BINDING_PRIMITIVE_SIF) readonly buffer PrimitiveSif { float primitive_sif[]; };
#endif
layout(std430, set = 0, binding = VORN_BINDING_PROPERTY_FIELDS) readonly buffer PropertyFields {
    PropertyFieldRecord property_fields[];
};
layout(std430, set = 0, binding = VORN_BINDING_SURFACE_CLOSURES) readonly buffer SurfaceClosures {
    SurfaceClosureRecord surface_closures[];
};
#ifdef VORN_SHADING_FULL
layout(std430, set = 0, binding = VORN_BINDING_THERMAL_CLOSURES) readonly buffer ThermalClosures {
    ThermalClosureRecord thermal_closures[];
};
#endif
layout(std430, set = 0, binding = VORN_BINDING_TEXTURES) readonly buffer Textures { TextureDeviceRecord textures[]; };
layout(std430, set = 0, binding = VORN_BINDING_TEXTURE_VALUES) readonly buffer TextureValues { float texture_values[]; };
layout(std430, set = 0, binding = VORN_BINDING_TEXTURE_WAVELENGTHS) readonly buffer TextureWavelengths {
    float texture_wavelengths[];
};
#ifdef VORN_SHADING_FULL
layout(std430, set = 0, binding = VORN_BINDING_STATE_FIELD_RESOURCES) readonly buffer StateFieldResources {
    StateFieldResourceRecord state_field_resources[];
};
layout(std430, set = 0, binding = VORN_BINDING_STATE_FIELD_VALUES) readonly buffer StateFieldValues {
    float state_field_values[];
};
// The six process StateField slot indices, then the table sizes and flags
// below (the buffers themselves may be larger than their tables).
layout(std430, set = 0, binding = VORN_BINDING_SHADING_TABLES) readonly buffer ShadingTables { int shading_tables[]; };
#define VORN_COUNT_PROPERTY_FIELDS shading_tables[kTablePropertyFields]
#define VORN_COUNT_SURFACE_CLOSURES shading_tables[kTableSurfaceClosures]
#define VORN_COUNT_TEXTURES shading_tables[kTableTextures]
#define VORN_COUNT_TEXTURE_VALUES shading_tables[kTableTextureValues]
#define VORN_COUNT_TEXTURE_WAVELENGTHS shading_tables[kTableTextureWavelengths]
#define VORN_FLAT_PATH(m) (shading_tables[kTableFlatPath] != 0)
#else
#define VORN_COUNT_PROPERTY_FIELDS int(property_fields.length())
#define VORN_COUNT_SURFACE_CLOSURES int(surface_closures.length())
#define VORN_COUNT_TEXTURES int(textures.length())
#define VORN_COUNT_TEXTURE_VALUES int(texture_values.length())
#define VORN_COUNT_TEXTURE_WAVELENGTHS int(texture_wavelengths.length())
#define VORN_FLAT_PATH(m) shading_flat_path(m)
#endif
#endif

const int kTablePropertyFields = 6;
const int kTableSurfaceClosures = 7;
const int kTableThermalClosures = 8;
const int kTableTextures = 9;
const int kTableTextureValues = 10;
const int kTableTextureWavelengths = 11;
const int kTableStateFieldResources = 12;
const int kTableStateFieldValues = 13;
const int kTableHasStateFields = 14;
const int kTableFlatPath = 15;
const int kTableSifBands = 16;
const int kTableSifPrimitives = 17;
const int kTableSifSourceId = 18;
const int kTableSifAuthoritative = 19;
const int kTableSifValues = 20;
const int kTableMaterials = 21;
const int kTableFootprints = 22;  // the Field programs need ray footprints
const int kTableInstances = 23;   // scene instances
const int kTableInstanceSifValues = 24;
const int kShadingTableWords = 23;

// Material types and surface models as the host numbers them.
const int kMaterialBuiltinSurface = 14;
const int kClosureDiffuse = 0;
const int kClosureRpv = 1;
const int kClosureWater = 2;
const int kQuantityRpvRho0 = 10;
const int kQuantityWater0 = 14;

const int kQuantityReflectance = 1;
const int kQuantityBackReflectance = 2;
const int kQuantityTransmittance = 3;
const int kQuantityEmissivity = 4;
const int kQuantityTemperature = 5;
const int kQuantityAbsorptionPartition = 6;
const int kQuantityFluorescenceYield = 7;
const int kQuantitySifSource = 8;

const int kFieldSpectralOrConstant = 0;
const int kFieldTexture = 1;
const int kFieldStateField = 2;

float band_wavelength(int band) { return spectral[shading_spectral_length() + band]; }

// The built-in Surface a material scatters as (types 0, 13 and 1 as their
// twins), and its model code, kModelNone for other kinds. A pipeline
// compiled with VORN_DIFFUSE_SURFACES_ONLY (scenes whose every material is
// Lambertian or a diffuse transmitter) knows no other model.
int material_surface_model(OpticalMaterialRecord m) {
    return builtin_surface_model(material_surface_word(m.kind.x, m.surface.x));
}

int material_model(OpticalMaterialRecord m) {
    const int model = material_surface_model(m);
#ifdef VORN_DIFFUSE_SURFACES_ONLY
    if (model != kModelLambertian && model != kModelDiffuseTransmitter) return kModelNone;
#endif
    return model;
}

bool builtin_surface(OpticalMaterialRecord m) { return material_model(m) != kModelNone; }

// One evaluation point: a hit, one band.
struct ShadingQuery {
    vec3 position;
    vec2 texcoord;
    vec4 duv;  // du/dx, dv/dx, du/dy, dv/dy of the pixel footprint, 0 when absent
    vec4 dp;   // x and y of dp/dx, then of dp/dy
    int local_primitive;
    int global_primitive;
    int band;
    float wavelength;
    bool has_texcoords;
    bool back_face;
};

struct Closure {
    float reflectance;
    float back_reflectance;
    float transmittance;
    float side_reflectance;  // the back reflectance on the back face, else the reflectance
    vec4 model;              // RPV: rho0, k, Theta, rho_c; water: albedo, upwind and crosswind slope variance,
    float water_index;       // wind direction (degrees), and the refractive index here
    bool valid;
};

struct ThermalClosure {
    float temperature;
    float sunlit_temperature;
    float shaded_temperature;
    float emissivity;
    bool sunlit_shaded;
    bool valid;
};

Closure invalid_closure() { return Closure(0.0, 0.0, 0.0, 0.0, vec4(0.0), 0.0, false); }
ThermalClosure invalid_thermal() { return ThermalClosure(0.0, 0.0, 0.0, 0.0, false, false); }

Closure diffuse_closure(float r, float rb, float t, int energy_policy, bool back_face) {
    if (!diffuse_closure_rule(r, rb, t, energy_policy)) return invalid_closure();
    return Closure(r, rb, t, back_face ? rb : r, vec4(0.0), 0.0, true);
}

Closure rpv_closure(float rho0, float k, float theta, float rho_c) {
    if (!rpv_closure_rule(rho0, k, theta, rho_c)) return invalid_closure();
    return Closure(rho0, rho0, 0.0, rho0, vec4(rho0, k, theta, rho_c), 0.0, true);
}

Closure water_closure(float albedo, float slope_upwind, float slope_crosswind, float wind_direction, float index) {
    if (!water_closure_rule(albedo, slope_upwind, slope_crosswind, wind_direction, index)) return invalid_closure();
    return Closure(albedo, albedo, 0.0, albedo, vec4(albedo, slope_upwind, slope_crosswind, wind_direction), index,
                   true);
}

#ifdef VORN_SHADING_FULL
ThermalClosure thermal_closure(float temperature, float sunlit, float shaded, float emissivity, bool sunlit_shaded) {
    if (!thermal_closure_rule(temperature, sunlit, shaded, emissivity)) return invalid_thermal();
    return ThermalClosure(temperature, sunlit, shaded, emissivity, sunlit_shaded, true);
}

// A material's own temperatures: distinct sunlit and shaded ones only when both are set.
ThermalClosure material_thermal_closure(float temperature, float sunlit, float shaded, float emissivity) {
    if (sunlit > 0.0 && shaded > 0.0) return thermal_closure(temperature, sunlit, shaded, emissivity, true);
    return thermal_closure(temperature, temperature, temperature, emissivity, false);
}

#endif

#ifndef VORN_SHADING_FLAT_ONLY
bool field_exists(int index) { return index >= 0 && index < VORN_COUNT_PROPERTY_FIELDS; }

bool finite_value(float v, out float value) {
    value = v;
    return VORN_ISFINITE(v);
}

// Source 0: the inline constant, or one entry of a spectral-table range.
bool table_value(PropertyFieldRecord f, int j, out float value) {
    value = 0.0;
    const int count = int(f.count);
    if (j < 0 || j >= count) return false;
    if (f.offset < 0) return count == 1 && finite_value(f.value, value);
    if (int64_t(f.offset) + int64_t(count) > int64_t(shading_spectral_length())) return false;
    return finite_value(spectral[f.offset + j], value);
}

#ifdef VORN_SHADING_FULL
// Source 2: one per-element StateField value.
bool state_field_value(PropertyFieldRecord f, ShadingQuery q, bool per_band, out float value) {
    value = 0.0;
    if (shading_tables[kTableHasStateFields] == 0 || f.offset < 0 ||
        f.offset >= shading_tables[kTableStateFieldResources]) {
        return false;
    }
    const StateFieldResourceRecord r = state_field_resources[f.offset];
    const int value_type = r.words[0], quantity = r.words[1], domain = r.words[2], layout_code = r.words[3];
    const int value_offset = r.words[4], count = r.words[5], bands = r.words[6];
    if (value_type != f.spectral || quantity != f.property_code || domain != 0) return false;
    if (count <= 0 || bands <= 0 || bands != int(f.count) || value_offset < 0) return false;
    const int g = q.global_primitive >= 0 ? q.global_primitive : q.local_primitive;
    const int h = per_band ? q.band : 0;
    if (g < 0 || g >= count || h < 0 || h >= bands) return false;
    if (int64_t(value_offset) + int64_t(count) * int64_t(bands) > int64_t(shading_tables[kTableStateFieldValues])) {
        return false;
    }
    const int index = value_offset + (layout_code != 0 ? g + count * h : h + bands * g);
    return finite_value(state_field_values[index], value);
}
#endif

// ---- textures ----
struct TextureSample {
    float value;
    bool valid;
};

TextureSample texture_sample(float v) { return TextureSample(v, VORN_ISFINITE(v)); }
TextureSample no_texture_sample() { return TextureSample(0.0, false); }

TextureSample outside_spectral_sample(float outside_value) {
    if (!(outside_value >= 0.0)) return no_texture_sample();
    return texture_sample(outside_value);
}

// The device values of a masked texture are NaN where the mask is 0
// (reserved0 marks a texture with a mask).
TextureSample fetch_texture_level(TextureDeviceRecord t, ShadingQuery q, int channel, int level) {
    const int width = t.fields[0], height = t.fields[1], channels = t.fields[2], texel_offset = t.fields[3];
    const int levels = t.mip_level_count;
    if (width <= 0 || height <= 0 || channels <= 0 || channel < 0 || channel >= channels || texel_offset < 0 ||
        level < 0 || level >= levels) {
        return no_texture_sample();
    }
    int w, h;
    texture_level_size(width, height, level, w, h);
    const int64_t start = int64_t(texel_offset) + int64_t(channels) * texture_level_texels_before(width, height, level);
    if (start + int64_t(channels) * int64_t(w) * int64_t(h) > int64_t(VORN_COUNT_TEXTURE_VALUES)) {
        return no_texture_sample();
    }
    const bool masked = t.reserved0 != 0u;
    float fx, fy;
    const int mode = t.fields[6] == 1 ? 1 : 0;
    if (!texture_texel_position(mode, t.fields[8], t.world_to_texel_x[0], t.world_to_texel_x[1],
                                t.world_to_texel_x[2], t.world_to_texel_y[0], t.world_to_texel_y[1],
                                t.world_to_texel_y[2], ldexp(1.0, -level), w, h, q.position.x, q.position.y,
                                q.texcoord.x, q.texcoord.y, q.has_texcoords, fx, fy)) {
        return no_texture_sample();
    }
    const int base = int(start);
    const int filter_mode = t.fields[7];
    if (filter_mode == 0) {
        int x = int(fx + 0.5), y = int(fy + 0.5);
        x = x < w ? x : w - 1;
        y = y < h ? y : h - 1;
        const float v = texture_values[base + channels * (x + w * y) + channel];
        if (masked && isnan(v)) return no_texture_sample();
        return texture_sample(v);
    }
    if (filter_mode != 1 && filter_mode != 2) return no_texture_sample();
    const int x0 = int(floor(fx)), y0 = int(floor(fy));
    const int x1 = x0 + 1 < w ? x0 + 1 : x0, y1 = y0 + 1 < h ? y0 + 1 : y0;
    const float tx = fx - float(x0), ty = fy - float(y0);
    const float wt[4] = float[4]((1.0 - tx) * (1.0 - ty), tx * (1.0 - ty), (1.0 - tx) * ty, tx * ty);
    const int xs[4] = int[4](x0, x1, x0, x1);
    const int ys[4] = int[4](y0, y0, y1, y1);
    float sum = 0.0, weight = 0.0;
    // Kept rolled, as the loops below over a closure's fields: a loop that
    // indexes an array by its counter is otherwise unrolled, one copy of its
    // body (here a buffer read, there a whole field lookup) per pass.
    VORN_DONT_UNROLL for (int k = 0; k < 4; ++k) {
        const float v = texture_values[base + channels * (xs[k] + w * ys[k]) + channel];
        if (masked && isnan(v)) continue;
        sum += wt[k] * v;
        weight += wt[k];
    }
    if (!masked) return texture_sample(sum);
    if (weight <= 0.0) return no_texture_sample();
    return texture_sample(sum / weight);
}

// Level of detail from the pixel footprint (filter 2 with reduced levels
// only). Every lookup goes through one fetch call: the shader compiler
// inlines each call, so call sites are kept few.
TextureSample sample_texture_lod(TextureDeviceRecord t, ShadingQuery q, int channel) {
    const int levels = t.mip_level_count;
    int first = 0, count = 1;
    float lod = 0.0;
    if (t.fields[7] == 2 && levels > 1) {
        float xx, xy, yx, yy;
        if (t.fields[6] == 1) {
            xx = t.world_to_texel_x[0] * q.dp.x + t.world_to_texel_x[1] * q.dp.y;
            xy = t.world_to_texel_y[0] * q.dp.x + t.world_to_texel_y[1] * q.dp.y;
            yx = t.world_to_texel_x[0] * q.dp.z + t.world_to_texel_x[1] * q.dp.w;
            yy = t.world_to_texel_y[0] * q.dp.z + t.world_to_texel_y[1] * q.dp.w;
        } else {
            xx = float(t.fields[0]) * q.duv.x;
            xy = float(t.fields[1]) * q.duv.y;
            yx = float(t.fields[0]) * q.duv.z;
            yy = float(t.fields[1]) * q.duv.w;
        }
        lod = texture_footprint_lod(xx, xy, yx, yy, levels);
        first = int(floor(lod));
        count = first + 1 >= levels ? 1 : 2;
    }
    TextureSample s[2] = TextureSample[2](no_texture_sample(), no_texture_sample());
    VORN_DONT_UNROLL for (int k = 0; k < count; ++k) s[k] = fetch_texture_level(t, q, channel, first + k);
    if (count == 1) return s[0];
    if (s[0].valid && s[1].valid) {
        const float f = lod - float(first);
        return texture_sample((1.0 - f) * s[0].value + f * s[1].value);
    }
    return s[0].valid ? s[0] : s[1];
}

// A texture's value at the query: for a spectral field the value at the
// query's wavelength (RGB coefficients, one wavelength-free channel, or
// interpolated between the channels' wavelengths), for a scalar one channel
// 0 of a one-channel texture. may_fall_back is set when the texture itself
// gave an invalid sample.
TextureSample texture_lookup(TextureDeviceRecord t, ShadingQuery q, bool spectral_field, out bool may_fall_back) {
    may_fall_back = false;
    const float lambda = q.wavelength;
    const int channels = t.fields[2];
    int channel[3] = int[3](0, 0, 0);
    int count = 1;
    float f = 0.0;
    const bool rgb = spectral_field && t.fields[9] == 1;
    if (!spectral_field) {
        if (channels != 1) return no_texture_sample();
    } else if (rgb) {
        if (channels != 3 || !(lambda > 0.0)) return no_texture_sample();
        if (lambda < 360.0 || lambda > 830.0) {
            const float fallback = t.outside_spectral_value;
            if (fallback >= 0.0 && fallback <= 1.0) return texture_sample(fallback);
            return no_texture_sample();
        }
        channel = int[3](0, 1, 2);
        count = 3;
    } else {
        if (t.fields[9] != 0) return no_texture_sample();
        const int wavelength_offset = t.fields[4], wavelength_count = t.fields[5];
        const bool have_wavelengths =
            wavelength_offset >= 0 && wavelength_offset + wavelength_count <= VORN_COUNT_TEXTURE_WAVELENGTHS;
        if (channels == 1) {
            if (wavelength_count == 1) {
                if (!have_wavelengths) return no_texture_sample();
                if (lambda != texture_wavelengths[wavelength_offset]) {
                    return outside_spectral_sample(t.outside_spectral_value);
                }
            } else if (wavelength_count != 0) {
                return no_texture_sample();
            }
        } else {
            const int k = channels;
            if (wavelength_count != k || !have_wavelengths || !(lambda > 0.0)) return no_texture_sample();
            if (lambda < texture_wavelengths[wavelength_offset] ||
                lambda > texture_wavelengths[wavelength_offset + k - 1]) {
                return outside_spectral_sample(t.outside_spectral_value);
            }
            int i = k - 1;
            VORN_DONT_UNROLL for (int c = 1; c < k; ++c) {
                if (lambda <= texture_wavelengths[wavelength_offset + c]) {
                    i = c;
                    break;
                }
            }
            const float wl_i = texture_wavelengths[wavelength_offset + i];
            const float wl_p = texture_wavelengths[wavelength_offset + i - 1];
            if (lambda == wl_i) {
                channel[0] = i;
            } else if (lambda == wl_p) {
                channel[0] = i - 1;
            } else {
                channel[0] = i - 1;
                channel[1] = i;
                count = 2;
                f = (lambda - wl_p) / (wl_i - wl_p);
            }
        }
    }
    float v[3] = float[3](0.0, 0.0, 0.0);
    VORN_DONT_UNROLL for (int k = 0; k < count; ++k) {
        const TextureSample s = sample_texture_lod(t, q, channel[k]);
        if (!s.valid) {
            may_fall_back = true;
            return no_texture_sample();
        }
        v[k] = s.value;
    }
    TextureSample out_sample;
    if (rgb) {
        out_sample = texture_sample(rgb_sigmoid_reflectance(v[0], v[1], v[2], lambda));
    } else if (count == 2) {
        out_sample = texture_sample((1.0 - f) * v[0] + f * v[1]);
    } else {
        out_sample = texture_sample(v[0]);
    }
    may_fall_back = !out_sample.valid;
    return out_sample;
}

bool texture_exists(int index) { return index >= 0 && index < VORN_COUNT_TEXTURES; }

// Source 1: an invalid texel hands over to the field's fallback field (a
// spectral field's only when the texture itself failed).
bool texture_value(PropertyFieldRecord f, ShadingQuery q, bool spectral_field, out float value) {
    value = 0.0;
    bool may_fall_back = !spectral_field;
    if (texture_exists(f.offset)) {
        const TextureDeviceRecord record = textures[f.offset];
        if (!spectral_field || record.fields[2] == int(f.count)) {
            bool texture_failed;
            const TextureSample s = texture_lookup(record, q, spectral_field, texture_failed);
            if (s.valid) {
                value = s.value;
                return true;
            }
            if (spectral_field) may_fall_back = texture_failed;
        }
    }
    if (!may_fall_back) return false;
    const int fallback = int(f.fallback);
    if (!field_exists(fallback)) return false;
    const PropertyFieldRecord fb = property_fields[fallback];
    if (fb.kind != kFieldSpectralOrConstant || fb.spectral != f.spectral || fb.property_code != f.property_code) {
        return false;
    }
    return table_value(fb, spectral_field && int(fb.count) != 1 ? q.band : 0, value);
}

// A Property field's value: spectral fields for the query's band, scalar
// ones (temperatures) a single value; the quantity must match.
bool field_value(int index, ShadingQuery q, int quantity, bool spectral_field, out float value) {
    value = 0.0;
    if (!field_exists(index)) return false;
    const PropertyFieldRecord f = property_fields[index];
    if (f.property_code != quantity || f.spectral != (spectral_field ? 1 : 0)) return false;
    if (!spectral_field && int(f.count) != 1) return false;
    if (f.kind == kFieldSpectralOrConstant) return table_value(f, spectral_field && int(f.count) != 1 ? q.band : 0, value);
#ifdef VORN_SHADING_FULL
    if (f.kind == kFieldStateField) return state_field_value(f, q, spectral_field, value);
#endif
    if (f.kind == kFieldTexture) return texture_value(f, q, spectral_field, value);
    return false;
}

#endif

// ---- closures ----
float flat_param(int offset, int k, int band) {
    const int64_t index = int64_t(offset) + int64_t(k) * int64_t(shading_band_count()) + int64_t(band);
    return index < int64_t(shading_spectral_length()) ? spectral[int(index)] : uintBitsToFloat(0x7fc00000u);
}

// A closure from its model's values in quantity order (diffuse R, Rb, T;
// RPV rho0, k, Theta, rho_c; water's five): the one place both profiles
// build one.
Closure closure_from_fields(SurfaceClosureRecord c, float v[5], bool back_face) {
    if (c.kind == kClosureRpv) return rpv_closure(v[0], v[1], v[2], v[3]);
    if (c.kind == kClosureWater) return water_closure(v[0], v[1], v[2], v[3], v[4]);
    return diffuse_closure(v[0], v[1], v[2], c.energy_policy, back_face);
}

// The spectral table's values of a built-in Surface's closure in the query's
// band, in quantity order (a Lambertian's R twice and T 0); false where it
// has none.
bool flat_values(OpticalMaterialRecord m, SurfaceClosureRecord c, ShadingQuery q, out float v[5]) {
    v = float[5](0.0, 0.0, 0.0, 0.0, 0.0);
    const int b = q.band, o = m.kind.y;
    if (b < 0 || b >= shading_band_count() || o < 0 || material_surface_model(m) == kModelNone) return false;
    const bool reflector = c.kind == kClosureDiffuse && material_model(m) < kModelDiffuseTransmitter;
    const int n = c.kind == kClosureRpv       ? 4
                  : c.kind == kClosureWater   ? 5
                  : c.kind == kClosureDiffuse ? (reflector ? 1 : 3)
                                              : 0;
    if (n == 0) return false;
    VORN_DONT_UNROLL for (int k = 0; k < n; ++k) v[k] = flat_param(o, k, b);
    if (reflector) v[1] = v[0];
    return true;
}

Closure flat_closure(OpticalMaterialRecord m, SurfaceClosureRecord c, ShadingQuery q) {
    float v[5];
    if (!flat_values(m, c, q, v)) return invalid_closure();
    return closure_from_fields(c, v, q.back_face);
}

#ifdef VORN_SHADING_FLAT_ONLY
// The closure the compile gives a built-in Surface: its model's kind, the
// material's energy policy.
Closure resolve_surface_closure(OpticalMaterialRecord m, ShadingQuery q) {
    const int model = material_model(m);
    const int kind = model == kModelRpv ? kClosureRpv : model == kModelWater ? kClosureWater
                                                      : model == kModelNone  ? -1 : kClosureDiffuse;
    return flat_closure(m, SurfaceClosureRecord(int[4](-1, -1, -1, -1), kind, m.kind.w, -1, -1), q);
}
#else
// The Property fields a closure reads, in order: index, quantity, and
// whether the field is spectral (bit k of `spectral`); n 0 for none.
struct FieldList {
    int index[5];
    int quantity[5];
    int spectral;
    int n;
};

FieldList no_fields() { return FieldList(int[5](-1, -1, -1, -1, -1), int[5](0, 0, 0, 0, 0), 0, 0); }

// The model's Property fields in quantity order: diffuse R, Rb, T (quantities
// 1-3), RPV (10-13), water (14-18, the fifth in `extra`).
FieldList surface_closure_fields(SurfaceClosureRecord c) {
    const int n = c.kind == kClosureDiffuse ? 3 : c.kind == kClosureRpv ? 4 : c.kind == kClosureWater ? 5 : 0;
    const int first = c.kind == kClosureDiffuse ? kQuantityReflectance
                                                : c.kind == kClosureRpv ? kQuantityRpvRho0 : kQuantityWater0;
    return FieldList(int[5](c.params[0], c.params[1], c.params[2], c.params[3], c.extra),
                     int[5](first, first + 1, first + 2, first + 3, first + 4), 31, n);
}

// The fields' values in order; false at the first that is invalid. Every
// field, texture and StateField lookup of the file is made here, so a caller
// that resolves at one place inlines them once.
bool read_fields(FieldList l, ShadingQuery q, out float v[5]) {
    v = float[5](0.0, 0.0, 0.0, 0.0, 0.0);
    VORN_DONT_UNROLL for (int k = 0; k < l.n; ++k) {
        if (!field_value(l.index[k], q, l.quantity[k], ((l.spectral >> k) & 1) != 0, v[k])) return false;
    }
    return true;
}


bool surface_closure_exists(int index) { return index >= 0 && index < VORN_COUNT_SURFACE_CLOSURES; }

// The surface closure alone, by the run's profile or (by_profile false)
// through its Property fields whatever the profile: a caller that resolves
// nothing else calls this (resolve_shading below carries every kind's setup).
Closure resolve_surface_closure_as(OpticalMaterialRecord m, ShadingQuery q, bool by_profile) {
    if (!surface_closure_exists(m.kind.w)) return invalid_closure();
    const SurfaceClosureRecord c = surface_closures[m.kind.w];
    float v[5];
    if (by_profile && VORN_FLAT_PATH(m)) {
        if (!flat_values(m, c, q, v)) return invalid_closure();
    } else {
        const FieldList l = surface_closure_fields(c);
        if (l.n == 0 || !read_fields(l, q, v)) return invalid_closure();
    }
    return closure_from_fields(c, v, q.back_face);
}

Closure resolve_surface_closure(OpticalMaterialRecord m, ShadingQuery q) {
    return resolve_surface_closure_as(m, q, true);
}
#endif

#ifdef VORN_SHADING_FULL

// Whether a material's thermal values come straight from the material
// record and the flat spectral table.
bool flat_thermal(OpticalMaterialRecord m) {
    return shading_tables[kTableFlatPath] != 0 && material_surface_model(m) != kModelNone;
}

// The flat table's emissivity of the material in the query's band (its
// first band block); false outside the table.
bool flat_emissivity(OpticalMaterialRecord m, ShadingQuery q, out float emissivity) {
    emissivity = 0.0;
    const int band = q.band, offset = m.kind.y;
    if (band < 0 || band >= shading_band_count() || offset < 0 || offset + band >= shading_spectral_length()) {
        return false;
    }
    emissivity = spectral[offset + band];
    return true;
}

bool thermal_closure_exists(int index) { return index >= 0 && index < shading_tables[kTableThermalClosures]; }

// What resolve_shading resolves at a query.
const int kResolveSurface = 0;        // the surface closure, by the run's profile
const int kResolveThermal = 1;        // the thermal closure
const int kResolveEmissivity = 2;     // the thermal closure's emissivity alone, in [0, 1]
const int kResolveFluorescence = 3;   // the fluorescence source of the query's side
const int kResolveSurfaceFields = 4;  // the surface closure through its Property fields, whatever the profile

struct Resolved {
    Closure closure;
    ThermalClosure thermal;
    float value;  // the emissivity or the fluorescence source
    bool valid;   // of value
};

// One resolve of a material at a query, `what` choosing which: the thermal
// and fluorescence resolves below come here, and a caller that resolves
// several kinds calls it at one place of a loop, so that it inlines the
// field, texture and StateField lookups once (lavapipe compiles each inlined
// copy anew).
Resolved resolve_shading(int what, OpticalMaterialRecord m, ShadingQuery q) {
    Resolved r = Resolved(invalid_closure(), invalid_thermal(), 0.0, false);
    FieldList l = no_fields();
    SurfaceClosureRecord sc = SurfaceClosureRecord(int[4](-1, -1, -1, -1), -1, 0, -1, -1);
    bool sunlit_shaded = false;
    float v[5];
    bool from_table = false;
    if (what == kResolveSurface || what == kResolveSurfaceFields) {
        if (!surface_closure_exists(m.kind.w)) return r;
        sc = surface_closures[m.kind.w];
        if (what == kResolveSurface && VORN_FLAT_PATH(m)) {
            if (!flat_values(m, sc, q, v)) return r;
            from_table = true;
        } else {
            l = surface_closure_fields(sc);
            if (l.n == 0) return r;
        }
    } else if (what == kResolveThermal || what == kResolveEmissivity) {
        const int index = m.kind.w;
        if (!thermal_closure_exists(index)) return r;
        if (flat_thermal(m)) {
            float emissivity;
            if (!flat_emissivity(m, q, emissivity)) return r;
            if (what == kResolveThermal) {
                r.thermal = material_thermal_closure(m.params_lo.z, m.params_lo.w, m.params_hi.x, emissivity);
            } else if (closure_unit_interval(emissivity)) {
                r.value = emissivity;
                r.valid = true;
            }
            return r;
        }
        const ThermalClosureRecord c = thermal_closures[index];
        if (what == kResolveThermal) {
            const int process_temperature = shading_tables[0];
            l.index = int[5](process_temperature >= 0 ? process_temperature : c.temperature[0], c.temperature[1],
                             c.temperature[2], c.emissivity, -1);
            l.quantity = int[5](kQuantityTemperature, kQuantityTemperature, kQuantityTemperature,
                                kQuantityEmissivity, 0);
            l.spectral = 8;
            l.n = 4;
            sunlit_shaded = c.sunlit_shaded != 0u;
        } else {
            l.index[0] = c.emissivity;
            l.quantity[0] = kQuantityEmissivity;
            l.spectral = 1;
            l.n = 1;
        }
    } else if (what == kResolveFluorescence) {
        const int bands = shading_tables[kTableSifBands];
        const int primitives = shading_tables[kTableSifPrimitives];
        const int source_id = shading_tables[kTableSifSourceId];
        const bool authoritative = shading_tables[kTableSifAuthoritative] != 0;
        const int p = q.global_primitive >= 0 ? q.global_primitive : q.local_primitive;
        if (authoritative && bands > 0 && q.band >= 0 && q.band < bands && p >= 0 && p < primitives &&
            shading_tables[kTableSifValues] == 2 * bands * primitives) {
            const float front = primitive_sif[q.band * primitives + p];
            const float back = primitive_sif[bands * primitives + q.band * primitives + p];
            if (VORN_ISFINITE(front) && front >= 0.0 && VORN_ISFINITE(back) && back >= 0.0 && source_id >= 0) {
                r.value = q.back_face ? back : front;
                r.valid = true;
            }
            return r;
        }
        if (source_id < 0) return r;
        if (!authoritative) {
            const int partition_field = shading_tables[2], yield_field = shading_tables[3];
            if (!field_exists(partition_field) || !field_exists(yield_field)) return r;
            const PropertyFieldRecord fp = property_fields[partition_field];
            const PropertyFieldRecord fy = property_fields[yield_field];
            if (fp.property_code != kQuantityAbsorptionPartition || fp.spectral != 1 ||
                fy.property_code != kQuantityFluorescenceYield || fy.spectral != 0) {
                return r;
            }
        }
        l.index[0] = shading_tables[4];
        l.index[1] = shading_tables[5];
        l.quantity[0] = kQuantitySifSource;
        l.quantity[1] = kQuantitySifSource;
        l.spectral = 3;
        l.n = 2;
    } else {
        return r;
    }
    if (!from_table && !read_fields(l, q, v)) return r;
    if (what == kResolveSurface || what == kResolveSurfaceFields) {
        r.closure = closure_from_fields(sc, v, q.back_face);
    } else if (what == kResolveThermal) {
        r.thermal = thermal_closure(v[0], v[1], v[2], v[3], sunlit_shaded);
    } else if (what == kResolveEmissivity) {
        if (closure_unit_interval(v[0])) {
            r.value = v[0];
            r.valid = true;
        }
    } else if (v[0] >= 0.0 && v[1] >= 0.0) {
        r.value = q.back_face ? v[1] : v[0];
        r.valid = true;
    }
    return r;
}

ThermalClosure resolve_thermal_closure(OpticalMaterialRecord m, ShadingQuery q) {
    return resolve_shading(kResolveThermal, m, q).thermal;
}

// The emissivity of a material's thermal closure in the query's band,
// whatever its temperatures; false where the closure has none, or one
// outside [0, 1].
bool resolve_thermal_emissivity(OpticalMaterialRecord m, ShadingQuery q, out float emissivity) {
    const Resolved r = resolve_shading(kResolveEmissivity, m, q);
    emissivity = r.value;
    return r.valid;
}

// The fluorescence source of the query's side; false when there is none.
bool resolve_fluorescence_source(ShadingQuery q, out float selected) {
    OpticalMaterialRecord none;
    const Resolved r = resolve_shading(kResolveFluorescence, none, q);
    selected = r.value;
    return r.valid;
}

// Band means of the side reflectance and transmittance through the Property
// fields, whatever the profile; false when a band is invalid or both are 0.
// A caller that resolves every band itself sums them in band order with
// add_band_response (false at the first invalid one), then takes
// band_mean_response.
bool add_band_response(Closure r, inout double sr, inout double st) {
    if (!r.valid) return false;
    sr += double(r.side_reflectance);
    st += double(r.transmittance);
    return true;
}

bool band_mean_response(double sr, double st, int n, out float side_reflectance, out float transmittance) {
    side_reflectance = float(sr / double(n));
    transmittance = float(st / double(n));
    return side_reflectance + transmittance > 0.0;
}

bool band_averaged_surface_response(OpticalMaterialRecord m, ShadingQuery query, out float side_reflectance,
                                    out float transmittance) {
    side_reflectance = 0.0;
    transmittance = 0.0;
    if (!surface_closure_exists(m.kind.w)) return false;
    const int n = shading_band_count();
    if (n <= 0) return false;
    double sr = 0.0lf, st = 0.0lf;
    ShadingQuery q = query;
    VORN_DONT_UNROLL for (int i = 0; i < n; ++i) {
        q.band = i;
        q.wavelength = band_wavelength(i);
        if (!add_band_response(resolve_surface_closure_as(m, q, false), sr, st)) return false;
    }
    return band_mean_response(sr, st, n, side_reflectance, transmittance);
}

// Model parameters of a built-in Surface (p0..p3 as the model reads them)
// and the water's wind in the local frame (t, b).
struct BsdfParameters {
    vec4 p;
    vec2 wind;
    bool valid;
};

BsdfParameters surface_bsdf_parameters(int model, Closure c, vec3 t, vec3 b) {
    BsdfParameters r = BsdfParameters(vec4(0.0), vec2(1.0, 0.0), c.valid);
    if (model == kModelLambertian) {
        r.p.x = c.reflectance;
    } else if (model == kModelDiffuseTransmitter) {
        r.p.xyz = vec3(c.reflectance, c.back_reflectance, c.transmittance);
#ifndef VORN_DIFFUSE_SURFACES_ONLY
    } else if (model == kModelRpv) {
        r.p = c.model;
    } else if (model == kModelWater) {
        r.p = vec4(c.model.x, c.water_index, c.model.y, c.model.z);
        const Wind2 w = water_wind_in_frame(t, b, c.model.w);
        r.wind = vec2(w.x, w.y);
#endif
    } else {
        r.valid = false;
    }
    return r;
}

float evaluate_builtin_surface(int model, BsdfParameters in_p, bool back_face, vec3 wo, vec3 wi) {
    if (!in_p.valid) return 0.0;
    const vec4 p = in_p.p;
    if (model == kModelLambertian) return lambertian_bsdf(p.x, wo.z, wi.z);
    if (model == kModelDiffuseTransmitter) return diffuse_transmitter_bsdf(p.x, p.y, p.z, back_face, wo.z, wi.z);
#ifndef VORN_DIFFUSE_SURFACES_ONLY
    if (model == kModelRpv) return rpv_bsdf(p.x, p.y, p.z, p.w, wo, wi);
    if (model == kModelWater) return water_bsdf(p.x, p.y, p.z, p.w, in_p.wind.x, in_p.wind.y, back_face, wo, wi);
#endif
    return 0.0;
}

// The thermal form of a built-in Surface that emits with `emissivity` in a
// band, local directions in a frame turned towards the incoming ray: whatever
// its model, it reflects the 1 - emissivity it does not emit, diffusely on
// either face, and transmits nothing. The emissivity is the one its emission
// uses. 0 for any other material.
float evaluate_thermal_surface(OpticalMaterialRecord m, float emissivity, vec3 wo, vec3 wi) {
    if (!builtin_surface(m)) return 0.0;
    return thermal_reflection_bsdf(emissivity, wo.z, wi.z);
}

// The BSDF of a built-in Surface with the closures of one band, local
// directions in the frame (t, b, n); in thermal form with the emissivity of
// its thermal closure t.
float evaluate_surface_bsdf(OpticalMaterialRecord m, Closure c, ThermalClosure t, bool back_face, vec3 frame_t,
                            vec3 frame_b, vec3 wo, vec3 wi, bool thermal) {
    if (!builtin_surface(m)) return 0.0;
    if (thermal) return t.valid ? evaluate_thermal_surface(m, t.emissivity, wo, wi) : 0.0;
    if (!c.valid) return 0.0;
    return evaluate_builtin_surface(material_model(m), surface_bsdf_parameters(material_model(m), c, frame_t, frame_b), back_face, wo,
                                    wi);
}

#ifdef VORN_SUBSET_DIRECTIONAL_REFLECTANCE_GLSL
// The RPV or water face (`model`) of closure c in the local frame (t, b) of
// a face on side `back_face`; invalid (black) with an invalid closure.
DirectionalFace directional_face_of(int model, Closure c, bool back_face, vec3 frame_t, vec3 frame_b) {
    const BsdfParameters p = surface_bsdf_parameters(model, c, frame_t, frame_b);
    return DirectionalFace(model, p.p.x, p.p.y, p.p.z, p.p.w, p.wind.x, p.wind.y, back_face, c.valid);
}

// The same face in the shading frame about the unit normal n.
DirectionalFace directional_face_about(int model, Closure c, bool back_face, vec3 n) {
    const vec3 b = shading_frame_bitangent(n);
    return directional_face_of(model, c, back_face, cross3(b, n), b);
}

// The share of the power arriving at a built-in Surface from local direction
// wo (frame (t, b, n)) that it sends on, with the closures of one band: its
// side reflectance plus transmittance, or for RPV and water the directional-
// hemispherical reflectance R(wo) of the BRDF; 0 for any other material and
// for an invalid closure (black).
float surface_albedo_from(OpticalMaterialRecord m, Closure c, bool back_face, vec3 frame_t, vec3 frame_b, vec3 wo) {
    if (!builtin_surface(m) || !c.valid) return 0.0;
    const int model = material_model(m);
#ifndef VORN_DIFFUSE_SURFACES_ONLY
    if (model == kModelRpv || model == kModelWater) {
        return directional_face_reflectance(directional_face_of(model, c, back_face, frame_t, frame_b), wo);
    }
#endif
    return c.side_reflectance + c.transmittance;
}
#endif

// A new local direction: in thermal mode from the cosine lobe of the thermal
// form (u1, u2), whatever the closures; otherwise drawn with the band-0
// closure c0 and, where `averaged`, the band-averaged diffuse responses
// (side, transmittance) of band_averaged_surface_response. pdf 0 when
// nothing can be sampled.
vec3 sample_surface_bsdf_averaged(OpticalMaterialRecord m, Closure c0, bool averaged, float side,
                                  float transmittance, ShadingQuery query, vec3 frame_t, vec3 frame_b, vec3 wo,
                                  bool thermal_mode, float u1, float u2, float u3, out float pdf) {
    pdf = 0.0;
    if (thermal_mode) {
        if (!builtin_surface(m)) return vec3(0.0, 0.0, 1.0);
        vec3 d;
        pdf = cosine_lobe_sample(u1, u2, d);
        return d;
    }
    ShadingQuery q = query;
    q.band = 0;
    q.wavelength = band_wavelength(0);
    Closure c = c0;
    if (!c.valid) return vec3(0.0, 0.0, 1.0);
    if (averaged) {
        c.transmittance = transmittance;
        if (q.back_face) {
            c.back_reflectance = side;
        } else {
            c.reflectance = side;
        }
    }
    if (material_model(m) == kModelLambertian || material_model(m) == kModelRpv) {
        vec3 d;
        pdf = cosine_lobe_sample(u1, u2, d);
        return d;
    }
    if (material_model(m) == kModelDiffuseTransmitter) {
        const float rs = q.back_face ? c.back_reflectance : c.reflectance;
        vec3 d;
        pdf = diffuse_transmitter_sample(rs, c.transmittance, u1, u2, u3, d);
        return d;
    }
#ifndef VORN_DIFFUSE_SURFACES_ONLY
    if (material_model(m) == kModelWater) {
        const BsdfParameters p = surface_bsdf_parameters(material_model(m), c, frame_t, frame_b);
        vec3 wi;
        pdf = water_sample(p.p.x, p.p.y, p.p.z, p.p.w, p.wind.x, p.wind.y, q.back_face, wo, u1, u2, u3, wi);
        if (!(pdf > 0.0)) pdf = 0.0;
        return wi;
    }
#endif
    return vec3(0.0, 0.0, 1.0);
}

// The same, averaging the responses itself (its own resolve of every band).
vec3 sample_surface_bsdf(OpticalMaterialRecord m, Closure c0, ShadingQuery query, vec3 frame_t, vec3 frame_b, vec3 wo,
                         bool thermal_mode, float u1, float u2, float u3, out float pdf) {
    float side = 0.0, transmittance = 0.0;
    const bool averaged = !thermal_mode && c0.valid && band_averaged_surface_response(m, query, side, transmittance);
    return sample_surface_bsdf_averaged(m, c0, averaged, side, transmittance, query, frame_t, frame_b, wo,
                                        thermal_mode, u1, u2, u3, pdf);
}

#endif  // VORN_SHADING_FULL

#endif
