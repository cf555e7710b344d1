// What a surface point looks like to the transport: the resolved surface
// closure of its material in one band, its thermal closure and its
// fluorescence source, and the built-in BSDFs evaluated and sampled with them.
// Values come either straight from the flat spectral table (a compiler
// profile of "constant") or through the material's Property fields
// (constants, spectral ranges, textures, StateFields).
//
// Written once for host and device code: the scene's tables are read through
// plain views (pointer and count), nothing allocates or throws, and every
// failure is an invalid result.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/capabilities/scene/materials.h"
#include "core/capabilities/scene/texture_table.h"
#include "core/physics/bsdf.h"
#include "core/physics/hd.h"
#include "core/physics/shading_frame.h"
#include "core/physics/surface_closure.h"
#include "core/physics/texture_sampling.h"
#include "core/physics/vec3.h"
#include "core/capabilities/scene/field_program_types.h"
#include "core/processes/state_field_types.h"
#include "core/transport/table_view.h"

namespace vorn::transport {

inline constexpr int kProcessBindingSlots = 6;

// One evaluation point: a hit or a bare point, one band.
struct ShadingQuery {
    float position[3] = {0, 0, 0};
    float geometric_normal[3] = {0, 0, 1};
    float shading_normal[3] = {0, 0, 1};
    float texcoord[2] = {0, 0};
    float du_dx = 0, dv_dx = 0, du_dy = 0, dv_dy = 0;          // pixel footprint, 0 when absent
    float dpdx_x = 0, dpdx_y = 0, dpdy_x = 0, dpdy_y = 0;
    int32_t local_primitive = -1;
    int32_t global_primitive = -1;
    int32_t instance = -1;
    int32_t material = -1;
    int32_t band = 0;
    float wavelength = 0;  // nm, 0 when the scene has none for the band
    bool has_texcoords = false;
    bool back_face = false;
};

// Per-primitive fluorescence spectra of the scene: front block then back
// block, each bands x primitives, band-major.
struct PrimitiveFluorescence {
    TableView<float> spectra;
    int32_t bands = 0;
    int64_t primitive_count = 0;
    int32_t source_id = -1;  // >= 0 when a source is published
    bool authoritative = false;
};

// Everything resolution reads, as views of the scene's tables.
struct ShadingView {
    TableView<scene::SceneMaterial> materials;
    TableView<scene::PropertyField> property_fields;
    TableView<scene::SurfaceClosure> surface_closures;
    TableView<scene::ThermalClosure> thermal_closures;
    TableView<float> spectral_params;
    TableView<float> band_wavelengths;  // may be shorter than the band count
    int32_t num_bands = 0;
    TableView<scene::TextureRecord> textures;
    physics::TexturePools texture_pools;
    bool flat_path = false;  // compiler requirements present with profile "constant"
    // Process StateFields; without a registry StateField sources are invalid.
    bool has_state_fields = false;
    TableView<StateFieldResource> state_field_resources;
    TableView<float> state_field_values;
    int32_t process_bindings[kProcessBindingSlots] = {-1, -1, -1, -1, -1, -1};
    PrimitiveFluorescence fluorescence;
};

namespace detail {

inline constexpr int32_t kSpectralValue = 1;
inline constexpr int32_t kScalarValue = 0;

VORN_HD inline const scene::PropertyField* field_at(const ShadingView& view, int32_t index) {
    return view.property_fields.at(index);
}

VORN_HD inline bool finite_value(float v, float& out) {
    if (!isfinite(v)) return false;
    out = v;
    return true;
}

// Source 0: the inline constant, or one entry of a spectral-table range.
VORN_HD inline bool table_value(const ShadingView& view, const scene::PropertyField& f, int32_t j, float& out) {
    if (j < 0 || j >= f.count) return false;
    if (f.offset < 0) return f.count == 1 && finite_value(f.value, out);
    if (static_cast<uint64_t>(f.offset) + static_cast<uint64_t>(f.count) > view.spectral_params.size()) return false;
    return finite_value(view.spectral_params[static_cast<int64_t>(f.offset) + j], out);
}

// Source 2: one host-resident per-element StateField value.
VORN_HD inline bool state_field_value(const ShadingView& view, const scene::PropertyField& f, const ShadingQuery& q,
                                      bool per_band, float& out) {
    if (!view.has_state_fields || f.offset < 0) return false;
    const StateFieldResource* found = view.state_field_resources.at(f.offset);
    if (found == nullptr) return false;
    const StateFieldResource& r = *found;
    if (r.value_type != f.per_band || r.quantity != f.quantity || r.domain != 0) return false;
    if (r.count <= 0 || r.bands <= 0 || r.bands != f.count || r.value_offset < 0) return false;
    const int64_t g = q.global_primitive >= 0 ? q.global_primitive : q.local_primitive;
    const int64_t h = per_band ? q.band : 0;
    if (g < 0 || g >= r.count || h < 0 || h >= r.bands) return false;
    const int64_t d = r.count, e = r.bands;
    if (static_cast<uint64_t>(r.value_offset) + static_cast<uint64_t>(d * e) > view.state_field_values.size()) {
        return false;
    }
    const int64_t index = r.value_offset + (r.layout_code != 0 ? g + d * h : h + e * g);
    return finite_value(view.state_field_values[index], out);
}

VORN_HD inline physics::TextureLayout texture_layout(const scene::TextureRecord& r) {
    physics::TextureLayout t;
    t.width = r.width;
    t.height = r.height;
    t.channels = r.channels;
    t.texel_offset = r.value_offset;
    t.wavelength_offset = r.wavelength_offset;
    t.wavelength_count = r.wavelength_count;
    t.coordinate_mode = r.mapping == scene::kTextureMapWorldXY ? physics::kTextureWorldAffine : physics::kTextureCoordinates;
    t.filter = r.filter;
    t.wrap = r.wrap;
    t.encoding = r.representation == scene::kTextureRgb2Spec ? physics::kEncodingRgbCoefficients
                                                             : physics::kEncodingSpectral;
    t.fallback_value = r.outside_spectral_value;
    for (int k = 0; k < 6; ++k) t.affine[k] = r.world_to_texel[k];
    t.levels = r.mip_level_count;
    t.mask_offset = r.validity_offset;
    return t;
}

VORN_HD inline physics::TextureLookup texture_lookup(const ShadingQuery& q) {
    physics::TextureLookup l;
    l.x = q.position[0];
    l.y = q.position[1];
    l.u = q.texcoord[0];
    l.v = q.texcoord[1];
    l.has_texcoords = q.has_texcoords;
    l.du_dx = q.du_dx, l.dv_dx = q.dv_dx, l.du_dy = q.du_dy, l.dv_dy = q.dv_dy;
    l.dpdx_x = q.dpdx_x, l.dpdx_y = q.dpdx_y, l.dpdy_x = q.dpdy_x, l.dpdy_y = q.dpdy_y;
    l.wavelength = q.wavelength;
    return l;
}

// Source 1, spectral: the texture's value for the band; an invalid texel
// hands over to the field's fallback field (source 0, same kind).
VORN_HD inline bool texture_value(const ShadingView& view, const scene::PropertyField& f, const ShadingQuery& q,
                                  float& out) {
    const scene::TextureRecord* record = view.textures.at(f.offset);
    if (record == nullptr || record->channels != f.count) return false;
    const physics::SpectralTextureSample s =
        physics::sample_spectral_texture(texture_layout(*record), view.texture_pools, texture_lookup(q));
    if (s.sample.valid) {
        out = s.sample.value;
        return true;
    }
    if (!s.may_fall_back) return false;
    const scene::PropertyField* fb = field_at(view, f.fallback);
    if (fb == nullptr || fb->source != scene::kFieldSpectralOrConstant || fb->per_band != kSpectralValue ||
        fb->quantity != f.quantity) {
        return false;
    }
    return table_value(view, *fb, fb->count == 1 ? 0 : q.band, out);
}

// Source 1, scalar: channel 0 of a one-channel texture, no wavelength logic.
VORN_HD inline bool scalar_texture_value(const ShadingView& view, const scene::PropertyField& f,
                                         const ShadingQuery& q, float& out) {
    const scene::TextureRecord* record = view.textures.at(f.offset);
    if (record != nullptr && record->channels == 1) {
        const physics::TextureSample s =
            physics::sample_texture_lod(texture_layout(*record), view.texture_pools, texture_lookup(q), 0);
        if (s.valid) {
            out = s.value;
            return true;
        }
    }
    const scene::PropertyField* fb = field_at(view, f.fallback);
    if (fb == nullptr || fb->source != scene::kFieldSpectralOrConstant || fb->per_band != kScalarValue ||
        fb->quantity != f.quantity) {
        return false;
    }
    return table_value(view, *fb, 0, out);
}

}  // namespace detail

// A spectral Property field's value for the query's band (quantity must match).
VORN_HD inline bool property_field_value(const ShadingView& view, int32_t index, const ShadingQuery& q,
                                         int32_t quantity, float& value) {
    const scene::PropertyField* f = detail::field_at(view, index);
    if (f == nullptr || f->quantity != quantity || f->per_band != detail::kSpectralValue) return false;
    switch (f->source) {
        case scene::kFieldSpectralOrConstant: return detail::table_value(view, *f, f->count == 1 ? 0 : q.band, value);
        case scene::kFieldStateField: return detail::state_field_value(view, *f, q, true, value);
        case scene::kFieldTexture: return detail::texture_value(view, *f, q, value);
        default: return false;
    }
}

// A scalar Property field's value (temperatures).
VORN_HD inline bool scalar_field_value(const ShadingView& view, int32_t index, const ShadingQuery& q,
                                       int32_t quantity, float& value) {
    const scene::PropertyField* f = detail::field_at(view, index);
    if (f == nullptr || f->quantity != quantity || f->per_band != detail::kScalarValue || f->count != 1) return false;
    switch (f->source) {
        case scene::kFieldSpectralOrConstant: return detail::table_value(view, *f, 0, value);
        case scene::kFieldStateField: return detail::state_field_value(view, *f, q, false, value);
        case scene::kFieldTexture: return detail::scalar_texture_value(view, *f, q, value);
        default: return false;
    }
}

namespace detail {

VORN_HD inline physics::ResolvedSurfaceClosure flat_closure(const ShadingView& view, const scene::SceneMaterial& m,
                                                            const scene::SurfaceClosure& c, int32_t energy_policy,
                                                            const ShadingQuery& q) {
    const int64_t n = view.num_bands;
    const int64_t b = q.band;
    const int64_t o = m.spectral_offset;
    if (b < 0 || b >= n || o < 0 || !scene::builtin_surface_material(m)) return physics::invalid_surface_closure();
    const TableView<float>& table = view.spectral_params;
    auto param = [&](int64_t k) {
        const int64_t index = o + k * n + b;
        return static_cast<uint64_t>(index) < table.size() ? table[index] : nanf("");
    };
    switch (c.model) {
        case scene::kSurfaceModelDiffuse: {
            const float r = param(0);
            if (scene::material_surface_kind(m) < physics::kSurfaceModelDiffuseTransmitter) {
                return physics::diffuse_surface_closure(r, r, 0.0f, energy_policy, q.back_face);
            }
            return physics::diffuse_surface_closure(r, param(1), param(2), energy_policy, q.back_face);
        }
        case scene::kSurfaceModelRpv: return physics::rpv_surface_closure(param(0), param(1), param(2), param(3));
        case scene::kSurfaceModelWater:
            return physics::water_surface_closure(param(0), param(1), param(2), param(3), param(4));
        default: return physics::invalid_surface_closure();
    }
}

VORN_HD inline physics::ResolvedSurfaceClosure field_closure(const ShadingView& view, const scene::SurfaceClosure& c,
                                                             const ShadingQuery& q) {
    float v[5];
    switch (c.model) {
        case scene::kSurfaceModelDiffuse:
            if (!property_field_value(view, c.reflectance, q, kQuantityReflectance, v[0]) ||
                !property_field_value(view, c.back_reflectance, q, kQuantityBackReflectance, v[1]) ||
                !property_field_value(view, c.transmittance, q, kQuantityTransmittance, v[2])) {
                return physics::invalid_surface_closure();
            }
            return physics::diffuse_surface_closure(v[0], v[1], v[2], c.energy_policy, q.back_face);
        case scene::kSurfaceModelRpv:
            for (int k = 0; k < 4; ++k) {
                if (!property_field_value(view, c.rpv[k], q, kQuantityRpvRho0 + k, v[k])) {
                    return physics::invalid_surface_closure();
                }
            }
            return physics::rpv_surface_closure(v[0], v[1], v[2], v[3]);
        case scene::kSurfaceModelWater:
            for (int k = 0; k < 5; ++k) {
                if (!property_field_value(view, c.water[k], q, kQuantityWater0 + k, v[k])) {
                    return physics::invalid_surface_closure();
                }
            }
            return physics::water_surface_closure(v[0], v[1], v[2], v[3], v[4]);
        default: return physics::invalid_surface_closure();
    }
}

}  // namespace detail

// Wavelength of band b, 0 when the scene has none for it.
VORN_HD inline float band_wavelength(const ShadingView& view, int32_t band) {
    const float* w = view.band_wavelengths.at(band);
    return w != nullptr ? *w : 0.0f;
}

VORN_HD inline physics::ResolvedSurfaceClosure resolve_surface_closure(const ShadingView& view,
                                                                       const scene::SceneMaterial& material,
                                                                       const ShadingQuery& query) {
    const scene::SurfaceClosure* c = view.surface_closures.at(material.closure_index);
    if (c == nullptr) return physics::invalid_surface_closure();
    if (view.flat_path) return detail::flat_closure(view, material, *c, c->energy_policy, query);
    return detail::field_closure(view, *c, query);
}

namespace detail {

// Whether a material's thermal values come straight from the material
// record and the flat spectral table.
VORN_HD inline bool flat_thermal(const ShadingView& view, const scene::SceneMaterial& material) {
    return view.flat_path && scene::builtin_surface_material(material);
}

// The flat table's emissivity of the material in the query's band (its
// first band block); false outside the table.
VORN_HD inline bool flat_emissivity(const ShadingView& view, const scene::SceneMaterial& material,
                                    const ShadingQuery& query, float& emissivity) {
    const int64_t band = query.band;
    const int64_t offset = material.spectral_offset;
    if (band < 0 || band >= view.num_bands || offset < 0 ||
        static_cast<uint64_t>(offset + band) >= view.spectral_params.size()) {
        return false;
    }
    emissivity = view.spectral_params[offset + band];
    return true;
}

}  // namespace detail

VORN_HD inline physics::ResolvedThermalClosure resolve_thermal_closure(const ShadingView& view,
                                                                       const scene::SceneMaterial& material,
                                                                       const ShadingQuery& query) {
    const scene::ThermalClosure* found = view.thermal_closures.at(material.closure_index);
    if (found == nullptr) return physics::ResolvedThermalClosure{};
    if (detail::flat_thermal(view, material)) {
        float emissivity = 0.0f;
        if (!detail::flat_emissivity(view, material, query, emissivity)) return physics::ResolvedThermalClosure{};
        return physics::material_thermal_closure(material.scalar_params[2], material.scalar_params[3],
                                                 material.scalar_params[4], emissivity);
    }
    const scene::ThermalClosure& c = *found;
    const int32_t process_temperature = view.process_bindings[0];
    const int32_t first = process_temperature >= 0 ? process_temperature : c.temperature;
    float t = 0, sunlit = 0, shaded = 0, emissivity = 0;
    if (!scalar_field_value(view, first, query, kQuantityTemperature, t) ||
        !scalar_field_value(view, c.sunlit_temperature, query, kQuantityTemperature, sunlit) ||
        !scalar_field_value(view, c.shaded_temperature, query, kQuantityTemperature, shaded) ||
        !property_field_value(view, c.emissivity, query, kQuantityEmissivity, emissivity)) {
        return physics::ResolvedThermalClosure{};
    }
    return physics::thermal_closure(t, sunlit, shaded, emissivity, c.sunlit_shaded != 0);
}

// The emissivity of a material's thermal closure in the query's band,
// whatever its temperatures (a surface without a temperature of its own
// still reflects 1 - emissivity, and emits at the temperature its primitive
// is given). False where the closure has none, or one outside [0, 1].
VORN_HD inline bool resolve_thermal_emissivity(const ShadingView& view, const scene::SceneMaterial& material,
                                               const ShadingQuery& query, float& emissivity) {
    const scene::ThermalClosure* found = view.thermal_closures.at(material.closure_index);
    if (found == nullptr) return false;
    float e = 0.0f;
    const bool read = detail::flat_thermal(view, material)
                          ? detail::flat_emissivity(view, material, query, e)
                          : property_field_value(view, found->emissivity, query, kQuantityEmissivity, e);
    if (!read) return false;
    if (!physics::closure_unit_interval(e)) return false;
    emissivity = e;
    return true;
}

struct FluorescenceSource {
    float front = 0, back = 0, selected = 0;
    int32_t source_id = -1;
    bool valid = false;
};

VORN_HD inline FluorescenceSource resolve_fluorescence_source(const ShadingView& view, const ShadingQuery& q) {
    FluorescenceSource out;
    const PrimitiveFluorescence& pf = view.fluorescence;
    const int64_t p = q.global_primitive >= 0 ? q.global_primitive : q.local_primitive;
    if (pf.authoritative && pf.spectra.data != nullptr && pf.bands > 0 && q.band >= 0 && q.band < pf.bands && p >= 0 &&
        p < pf.primitive_count && pf.spectra.size() == static_cast<uint64_t>(2 * pf.bands * pf.primitive_count)) {
        const int64_t P = pf.primitive_count;
        const float front = pf.spectra[q.band * P + p];
        const float back = pf.spectra[pf.bands * P + q.band * P + p];
        if (isfinite(front) && front >= 0.0f && isfinite(back) && back >= 0.0f && pf.source_id >= 0) {
            out.front = front;
            out.back = back;
            out.selected = q.back_face ? back : front;
            out.source_id = pf.source_id;
            out.valid = true;
        }
        return out;
    }
    if (pf.source_id < 0) return out;
    if (!pf.authoritative) {
        const scene::PropertyField* partition = detail::field_at(view, view.process_bindings[2]);
        const scene::PropertyField* yield = detail::field_at(view, view.process_bindings[3]);
        if (partition == nullptr || partition->quantity != kQuantityAbsorptionPartition ||
            partition->per_band != detail::kSpectralValue || yield == nullptr ||
            yield->quantity != kQuantityFluorescenceYield || yield->per_band != detail::kScalarValue) {
            return out;
        }
    }
    float front = 0, back = 0;
    if (!property_field_value(view, view.process_bindings[4], q, kQuantitySifSource, front) ||
        !property_field_value(view, view.process_bindings[5], q, kQuantitySifSource, back) || front < 0.0f ||
        back < 0.0f) {
        return out;
    }
    out.front = front;
    out.back = back;
    out.selected = q.back_face ? back : front;
    out.source_id = pf.source_id;
    out.valid = true;
    return out;
}

// Band means of the side reflectance and transmittance through the Property
// fields, whatever the profile; false when a band is invalid or both are 0.
VORN_HD inline bool band_averaged_surface_response(const ShadingView& view, const scene::SceneMaterial& material,
                                                   const ShadingQuery& query, float& side_reflectance,
                                                   float& transmittance) {
    side_reflectance = 0.0f;
    transmittance = 0.0f;
    const scene::SurfaceClosure* c = view.surface_closures.at(material.closure_index);
    if (c == nullptr) return false;
    const int32_t n = view.num_bands;
    if (n <= 0) return false;
    double sr = 0.0, st = 0.0;
    ShadingQuery q = query;
    for (int32_t i = 0; i < n; ++i) {
        q.band = i;
        if (const float* w = view.band_wavelengths.at(i)) q.wavelength = *w;
        const physics::ResolvedSurfaceClosure r = detail::field_closure(view, *c, q);
        if (!r.valid) return false;
        sr += r.side_reflectance;
        st += r.transmittance;
    }
    side_reflectance = static_cast<float>(sr / n);
    transmittance = static_cast<float>(st / n);
    return side_reflectance + transmittance > 0.0f;
}

namespace detail {

VORN_HD inline physics::Wind2 closure_wind(uint32_t surface_id, const physics::ResolvedSurfaceClosure& c,
                                           const physics::ShadingFrame& frame) {
    if (physics::surface_closure_kind(surface_id) != physics::kSurfaceModelWater) return {1.0f, 0.0f};
    return physics::water_wind_in_frame(frame, c.water_wind_direction);
}

}  // namespace detail

// The thermal form of a built-in Surface material that emits with
// `emissivity` in a band, directions local to a frame turned towards the
// incoming ray: whatever its scattering model, it reflects the 1 - emissivity
// it does not emit, diffusely on either face, and transmits nothing. The
// emissivity must be the one its emission uses (a value held for the
// primitive or the leaf region, else its thermal closure's). 0 for any other
// material.
VORN_HD inline float evaluate_thermal_surface(const scene::SceneMaterial& material, float emissivity,
                                              physics::Vec3 wo, physics::Vec3 wi) {
    if (!scene::builtin_surface_material(material)) return 0.0f;
    return physics::thermal_reflection_bsdf(emissivity, wo.z, wi.z);
}

// The BSDF of a built-in Surface material for the query's band, directions
// local to `frame`; in thermal form (see evaluate_thermal_surface) with the
// emissivity of its thermal closure. 0 for any other material or an invalid
// closure.
VORN_HD inline float evaluate_surface_bsdf(const ShadingView& view, const scene::SceneMaterial& material,
                                           const ShadingQuery& query, const physics::ShadingFrame& frame,
                                           physics::Vec3 wo, physics::Vec3 wi, bool thermal) {
    if (!scene::builtin_surface_material(material)) return 0.0f;
    if (thermal) {
        const physics::ResolvedThermalClosure t = resolve_thermal_closure(view, material, query);
        return t.valid ? evaluate_thermal_surface(material, t.emissivity, wo, wi) : 0.0f;
    }
    const physics::ResolvedSurfaceClosure c = resolve_surface_closure(view, material, query);
    if (!c.valid) return 0.0f;
    const uint32_t surface = scene::material_surface_id(material);
    physics::BsdfEvalInput in =
        physics::surface_bsdf_parameters(surface, c, detail::closure_wind(surface, c, frame));
    in.wo = wo;
    in.wi = wi;
    in.back_face = query.back_face;
    return physics::evaluate_builtin_surface(surface, in);
}

// The RPV or water face of a built-in Surface with closure c (one band) in
// the shading frame about the unit normal n, on side `back_face`: an invalid
// (black) face for an invalid closure or any other surface.
VORN_HD inline physics::DirectionalFace directional_face_about(uint32_t surface,
                                                               const physics::ResolvedSurfaceClosure& c,
                                                               physics::Vec3 n, bool back_face) {
    return physics::directional_face(surface, c, detail::closure_wind(surface, c, physics::shading_frame(n)),
                                     back_face);
}

// The share of the power arriving at a built-in Surface from local direction
// wo (in `frame`, pointing back along the arriving light) that it sends on,
// in the query's band and on the query's side: its side reflectance plus
// transmittance, or for RPV and water the directional-hemispherical
// reflectance R(wo) of the BRDF. 0 for any other material and for an
// invalid closure (black): the surface keeps all of it.
VORN_HD inline float surface_albedo_from(const ShadingView& view, const scene::SceneMaterial& material,
                                         const ShadingQuery& query, const physics::ShadingFrame& frame,
                                         physics::Vec3 wo) {
    if (!scene::builtin_surface_material(material)) return 0.0f;
    const physics::ResolvedSurfaceClosure c = resolve_surface_closure(view, material, query);
    if (!c.valid) return 0.0f;
    const uint32_t surface = scene::material_surface_id(material);
    if (!physics::directional_surface(surface)) return physics::closure_diffuse_albedo(c);
    const physics::DirectionalFace face =
        physics::directional_face(surface, c, detail::closure_wind(surface, c, frame), query.back_face);
    return physics::directional_face_reflectance(face, wo);
}

// A new local direction at a built-in Surface: in thermal mode from the
// cosine lobe of its thermal form (u1, u2), whatever its closures; otherwise
// drawn with the band-0 closure and band-averaged diffuse responses. pdf 0
// when nothing can be sampled.
VORN_HD inline physics::BsdfSample sample_surface_bsdf(const ShadingView& view, const scene::SceneMaterial& material,
                                                       const ShadingQuery& query, const physics::ShadingFrame& frame,
                                                       physics::Vec3 wo, bool thermal_mode, float u1, float u2,
                                                       float u3) {
    if (thermal_mode) {
        if (!scene::builtin_surface_material(material)) return physics::make_bsdf_sample({0.0f, 0.0f, 1.0f}, 0.0f);
        physics::Vec3 d;
        const float pdf = physics::cosine_lobe_sample(u1, u2, d);
        return physics::make_bsdf_sample(d, pdf);
    }
    ShadingQuery q = query;
    q.band = 0;
    if (view.band_wavelengths.size() > 0) q.wavelength = view.band_wavelengths[0];
    physics::ResolvedSurfaceClosure c = resolve_surface_closure(view, material, q);
    if (!c.valid) return physics::make_bsdf_sample({0.0f, 0.0f, 1.0f}, 0.0f);
    float side = 0.0f, transmittance = 0.0f;
    if (band_averaged_surface_response(view, material, q, side, transmittance)) {
        c.transmittance = transmittance;
        if (q.back_face) {
            c.back_reflectance = side;
        } else {
            c.reflectance = side;
        }
    }
    const uint32_t surface = scene::material_surface_id(material);
    const physics::BsdfEvalInput params =
        physics::surface_bsdf_parameters(surface, c, detail::closure_wind(surface, c, frame));
    physics::BsdfSample s =
        physics::sample_builtin_surface(surface, physics::to_sample_input(params, wo, u1, u2, u3, q.back_face));
    if (!s.valid) s.pdf = 0.0f;
    return s;
}

}  // namespace vorn::transport
