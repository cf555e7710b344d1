/*
 * Resolves the optical, thermal and fluorescence values of a surface hit for one band, then
 * evaluates or samples the surface's BSDF with them. Values normally come through property fields:
 * the field's quantity and kind are checked first, then its source selects a spectral table, a
 * texture or a per-element state array. A view with flat_path set makes the surface and thermal
 * resolvers read a builtin material's block of the spectral table directly instead. Failure is
 * passed up as false or as an invalid closure rather than thrown, and evaluate_surface_bsdf turns
 * it into 0. The view points into the scene content, which must outlive it and stay unchanged
 * while it is in use.
 */
#include "backends/cpu/surface_shading.h"

#include <cmath>
#include <limits>

#include "core/physics/texture_sampling.h"
#include "core/capabilities/scene/field_program_types.h"

namespace vorn::embree {

namespace {

using physics::ResolvedSurfaceClosure;
using physics::ResolvedThermalClosure;

// These are the two values of PropertyField::per_band: one number per band, or a single number for
// the element. A field of one kind is refused where the other is asked for.
constexpr std::int32_t kSpectralValue = 1;
constexpr std::int32_t kScalarValue = 0;

// A negative index gives null just as one past the end does, so an unset binding of -1 reads as no
// field. The pointer goes into the content's own vector and dies with any change that reallocates
// it.
const scene::PropertyField* field_at(const ShadingSceneView& view, std::int32_t index) {
    const auto& fields = view.content->closures.property_fields;
    if (index < 0 || static_cast<std::size_t>(index) >= fields.size()) return nullptr;
    return &fields[static_cast<std::size_t>(index)];
}

// A NaN or infinity in a table counts as a missing value, and out is then left as it was.
bool finite_value(float v, float& out) {
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
}

// Source 0: the inline constant, or one entry of a spectral-table range.
bool table_value(const ShadingSceneView& view, const scene::PropertyField& f, std::int32_t j, float& out) {
    if (j < 0 || j >= f.count) return false;
    // A negative offset marks the inline constant, which must have a count of 1; the check above
    // has then already forced j to 0.
    if (f.offset < 0) return f.count == 1 && finite_value(f.value, out);
    const std::vector<float>& table = view.content->spectral_params;
    // The whole range must lie in the table, not just entry j: offset 10 with count 5 needs 15
    // entries, so a table of 14 fails even for j = 0. The sum is taken in 64 bits so that it
    // cannot wrap.
    if (static_cast<std::uint64_t>(f.offset) + static_cast<std::uint64_t>(f.count) > table.size()) return false;
    return finite_value(table[static_cast<std::size_t>(f.offset) + static_cast<std::size_t>(j)], out);
}

// Source 2: one host-resident per-element StateField value.
bool state_field_value(const ShadingSceneView& view, const scene::PropertyField& f, const ShadingQuery& q,
                       bool per_band, float& out) {
    if (view.state_fields == nullptr || f.offset < 0) return false;
    const auto& resources = view.state_fields->resources;
    if (static_cast<std::size_t>(f.offset) >= resources.size()) return false;
    const StateFieldResource& r = resources[static_cast<std::size_t>(f.offset)];
    // The field and the resource it points at must agree on kind and quantity, so an offset that
    // names the wrong resource fails here instead of giving a plausible number.
    if (r.value_type != f.per_band || r.quantity != f.quantity || r.domain != 0) return false;
    if (r.count <= 0 || r.bands <= 0 || r.bands != f.count || r.value_offset < 0) return false;
    // The scene-wide primitive number is preferred; the local one stands in when the query carries
    // a negative global number.
    const std::int64_t g = q.global_primitive >= 0 ? q.global_primitive : q.local_primitive;
    // A scalar field reads band slot 0 whatever band the query asks for.
    const std::int64_t h = per_band ? q.band : 0;
    if (g < 0 || g >= r.count || h < 0 || h >= r.bands) return false;
    const std::int64_t d = r.count, e = r.bands;
    const std::vector<float>& values = view.state_fields->host_values;
    if (static_cast<std::uint64_t>(r.value_offset) + static_cast<std::uint64_t>(d * e) > values.size()) return false;
    // A nonzero layout code stores the elements of one band together, zero the bands of one
    // element together. With 100 elements and 3 bands, element 7 in band 2 sits at 7 + 100 * 2 =
    // 207 in the first case and at 2 + 3 * 7 = 23 in the second, both counted from value_offset.
    const std::int64_t index = r.value_offset + (r.layout_code != 0 ? g + d * h : h + e * g);
    return finite_value(values[static_cast<std::size_t>(index)], out);
}

physics::TextureLayout texture_layout(const scene::TextureRecord& r) {
    physics::TextureLayout t;
    t.width = r.width;
    t.height = r.height;
    t.channels = r.channels;
    t.texel_offset = r.value_offset;
    t.wavelength_offset = r.wavelength_offset;
    t.wavelength_count = r.wavelength_count;
    // Just the world XY mapping selects the affine mode; any other mapping value is read through
    // texture coordinates. The affine coefficients are copied below in either case.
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

// The pools are raw pointers into the table's vectors with their lengths beside them, so they hold
// only until a texture is added. They are built afresh for each lookup.
physics::TexturePools texture_pools(const scene::TextureTable& table) {
    physics::TexturePools p;
    p.texels = table.values.data();
    p.texel_count = static_cast<std::int64_t>(table.values.size());
    p.wavelengths = table.wavelengths.data();
    p.wavelength_count = static_cast<std::int64_t>(table.wavelengths.size());
    p.masks = table.validity.data();
    p.mask_count = static_cast<std::int64_t>(table.validity.size());
    return p;
}

// Carries both coordinate sets, world x and y as well as u and v with their derivatives, because
// the mapping that picks between them belongs to the texture and not to the query.
physics::TextureLookup texture_lookup(const ShadingQuery& q) {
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
bool texture_value(const ShadingSceneView& view, const scene::PropertyField& f, const ShadingQuery& q, float& out) {
    const scene::TextureTable& textures = view.content->textures;
    if (f.offset < 0 || static_cast<std::size_t>(f.offset) >= textures.records.size()) return false;
    const scene::TextureRecord& record = textures.records[static_cast<std::size_t>(f.offset)];
    // A spectral texture must have as many channels as the field has bands; a mismatch fails
    // outright and does not reach the fallback.
    if (record.channels != f.count) return false;
    const physics::SpectralTextureSample s =
        physics::sample_spectral_texture(texture_layout(record), texture_pools(textures), texture_lookup(q));
    if (s.sample.valid) {
        out = s.sample.value;
        return true;
    }
    // The sampler decides whether a failed lookup may be replaced; without its leave the value
    // stays missing even if a fallback field exists.
    if (!s.may_fall_back) return false;
    const scene::PropertyField* fb = field_at(view, f.fallback);
    if (fb == nullptr || fb->source != scene::kFieldSpectralOrConstant || fb->per_band != kSpectralValue ||
        fb->quantity != f.quantity) {
        return false;
    }
    // The fallback is read straight from the table and not through property_field_value, so
    // fallbacks cannot chain or loop. A count of 1 serves as a constant for every band.
    return table_value(view, *fb, fb->count == 1 ? 0 : q.band, out);
}

// Source 1, scalar: channel 0 of a one-channel texture, no wavelength logic.
bool scalar_texture_value(const ShadingSceneView& view, const scene::PropertyField& f, const ShadingQuery& q,
                          float& out) {
    const scene::TextureTable& textures = view.content->textures;
    // Unlike texture_value, a bad texture index or a channel count other than 1 does not fail at
    // once here: both drop through to the fallback field, as an invalid texel does.
    if (f.offset >= 0 && static_cast<std::size_t>(f.offset) < textures.records.size()) {
        const scene::TextureRecord& record = textures.records[static_cast<std::size_t>(f.offset)];
        if (record.channels == 1) {
            const physics::TextureSample s =
                physics::sample_texture_lod(texture_layout(record), texture_pools(textures), texture_lookup(q), 0);
            if (s.valid) {
                out = s.value;
                return true;
            }
        }
    }
    const scene::PropertyField* fb = field_at(view, f.fallback);
    if (fb == nullptr || fb->source != scene::kFieldSpectralOrConstant || fb->per_band != kScalarValue ||
        fb->quantity != f.quantity) {
        return false;
    }
    return table_value(view, *fb, 0, out);
}

ResolvedSurfaceClosure flat_closure(const ShadingSceneView& view, const scene::SceneMaterial& m,
                                    const scene::SurfaceClosure& c, std::int32_t energy_policy, const ShadingQuery& q) {
    const scene::SceneContent& s = *view.content;
    const std::int64_t n = s.num_bands;
    const std::int64_t b = q.band;
    const std::int64_t o = m.spectral_offset;
    // The band is checked against num_bands first, because a band past the end would otherwise
    // land in the next parameter's block and still give a valid-looking index.
    if (b < 0 || b >= n || o < 0 || m.type != scene::kMaterialBuiltinSurface) return physics::invalid_surface_closure();
    const std::vector<float>& table = s.spectral_params;
    auto param = [&](std::int64_t k) {
        // Parameters lie in consecutive blocks of n bands from the material's offset: with o = 40,
        // n = 4, k = 2 and b = 1 the entry is 40 + 8 + 1 = 49. An index past the table gives NaN
        // instead of a read out of bounds.
        const std::int64_t index = o + k * n + b;
        return static_cast<std::uint64_t>(index) < table.size() ? table[static_cast<std::size_t>(index)]
                                                                : std::numeric_limits<float>::quiet_NaN();
    };
    switch (c.model) {
        case scene::kSurfaceModelDiffuse: {
            const float r = param(0);
            // Surface kinds below the diffuse transmitter have a single block, used for both faces
            // with zero transmittance. Reading param(1) or param(2) for them would pick up
            // whatever follows that block in the table.
            if (physics::surface_closure_kind(m.surface_id) < physics::kSurfaceModelDiffuseTransmitter) {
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

ResolvedSurfaceClosure field_closure(const ShadingSceneView& view, const scene::SurfaceClosure& c,
                                     const ShadingQuery& q) {
    // Sized for the largest model, water with five values. A model that fails on one field returns
    // at once, so unset entries never reach a closure.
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
            // Relies on the RPV quantity codes being consecutive from kQuantityRpvRho0 and in the
            // same order as c.rpv and the closure's arguments. Reordering one of the three breaks
            // the quantity check or swaps parameters.
            for (int k = 0; k < 4; ++k) {
                if (!property_field_value(view, c.rpv[k], q, kQuantityRpvRho0 + k, v[k])) {
                    return physics::invalid_surface_closure();
                }
            }
            return physics::rpv_surface_closure(v[0], v[1], v[2], v[3]);
        case scene::kSurfaceModelWater:
            // The same rule holds for water: five consecutive codes from kQuantityWater0, matching
            // the order of c.water.
            for (int k = 0; k < 5; ++k) {
                if (!property_field_value(view, c.water[k], q, kQuantityWater0 + k, v[k])) {
                    return physics::invalid_surface_closure();
                }
            }
            return physics::water_surface_closure(v[0], v[1], v[2], v[3], v[4]);
        default: return physics::invalid_surface_closure();
    }
}

}  // namespace

// Sets the content pointer and the path choice and nothing else; state fields, process bindings
// and fluorescence are left as the view's defaults have them. The flat path needs the requirements
// to be present as well as profile 0, so content without them goes through the fields.
ShadingSceneView make_shading_view(const scene::SceneContent& content) {
    ShadingSceneView view;
    view.content = &content;
    view.flat_path = content.field_requirements_present && content.field_requirements.profile == 0;
    return view;
}

// Returns 0 when the band has no wavelength, so a caller has to treat 0 as unknown and not as a
// real wavelength.
float band_wavelength(const scene::SceneContent& content, std::int32_t band) {
    if (band < 0 || static_cast<std::size_t>(band) >= content.thermal_wavelengths.size()) return 0.0f;
    return content.thermal_wavelengths[static_cast<std::size_t>(band)];
}

// Resolves one per-band value, and checks the quantity so that an index bound to the wrong field
// fails. Only the table source spreads a single entry over all bands; a state field with one band
// fails for any band but 0, and a texture needs as many channels as the field's count.
bool property_field_value(const ShadingSceneView& view, std::int32_t index, const ShadingQuery& q,
                          std::int32_t quantity, float& value) {
    const scene::PropertyField* f = field_at(view, index);
    if (f == nullptr || f->quantity != quantity || f->per_band != kSpectralValue) return false;
    switch (f->source) {
        case scene::kFieldSpectralOrConstant: return table_value(view, *f, f->count == 1 ? 0 : q.band, value);
        case scene::kFieldStateField: return state_field_value(view, *f, q, true, value);
        case scene::kFieldTexture: return texture_value(view, *f, q, value);
        default: return false;
    }
}

// The counterpart of property_field_value for values without a band: the field must be scalar with
// a count of 1, and the query's band plays no part in picking the table or state entry.
bool scalar_field_value(const ShadingSceneView& view, std::int32_t index, const ShadingQuery& q,
                        std::int32_t quantity, float& value) {
    const scene::PropertyField* f = field_at(view, index);
    if (f == nullptr || f->quantity != quantity || f->per_band != kScalarValue || f->count != 1) return false;
    switch (f->source) {
        case scene::kFieldSpectralOrConstant: return table_value(view, *f, 0, value);
        case scene::kFieldStateField: return state_field_value(view, *f, q, false, value);
        case scene::kFieldTexture: return scalar_texture_value(view, *f, q, value);
        default: return false;
    }
}

// The material's closure index must be valid on the flat path too, since the closure record still
// supplies the model and the energy policy there.
ResolvedSurfaceClosure resolve_surface_closure(const ShadingSceneView& view, const scene::SceneMaterial& material,
                                               const ShadingQuery& query) {
    const auto& closures = view.content->closures.surface_closures;
    if (material.closure_index < 0 || static_cast<std::size_t>(material.closure_index) >= closures.size()) {
        return physics::invalid_surface_closure();
    }
    const scene::SurfaceClosure& c = closures[static_cast<std::size_t>(material.closure_index)];
    if (view.flat_path) return flat_closure(view, material, c, c.energy_policy, query);
    return field_closure(view, c, query);
}

ResolvedThermalClosure resolve_thermal_closure(const ShadingSceneView& view, const scene::SceneMaterial& material,
                                               const ShadingQuery& query) {
    const scene::SceneContent& s = *view.content;
    const auto& closures = s.closures.thermal_closures;
    if (material.closure_index < 0 || static_cast<std::size_t>(material.closure_index) >= closures.size()) {
        return ResolvedThermalClosure{};
    }
    // The flat path covers builtin surfaces only; other material types go on to the thermal fields
    // below even when flat_path is set.
    if (view.flat_path && material.type == scene::kMaterialBuiltinSurface) {
        const std::int64_t band = query.band;
        const std::int64_t offset = material.spectral_offset;
        if (band < 0 || band >= s.num_bands || offset < 0 ||
            static_cast<std::uint64_t>(offset + band) >= s.spectral_params.size()) {
            return ResolvedThermalClosure{};
        }
        // The spectral entry at offset + band is the one that param(0) reads in flat_closure, so
        // the thermal values follow the same first block as the optical ones.
        return physics::material_thermal_closure(material.scalar_params[2], material.scalar_params[3],
                                                 material.scalar_params[4],
                                                 s.spectral_params[static_cast<std::size_t>(offset + band)]);
    }
    const scene::ThermalClosure& c = closures[static_cast<std::size_t>(material.closure_index)];
    const std::int32_t process_temperature = view.process_bindings[0];
    // A temperature bound by a process, in slot 0, takes the place of the closure's own. It
    // replaces just the general temperature; the sunlit and shaded ones still come from the
    // closure.
    const std::int32_t first = process_temperature >= 0 ? process_temperature : c.temperature;
    float t = 0, sunlit = 0, shaded = 0, emissivity = 0;
    // All four values must resolve, even when sunlit_shaded is zero, so a closure without that
    // split still needs usable sunlit and shaded fields.
    if (!scalar_field_value(view, first, query, kQuantityTemperature, t) ||
        !scalar_field_value(view, c.sunlit_temperature, query, kQuantityTemperature, sunlit) ||
        !scalar_field_value(view, c.shaded_temperature, query, kQuantityTemperature, shaded) ||
        !property_field_value(view, c.emissivity, query, kQuantityEmissivity, emissivity)) {
        return ResolvedThermalClosure{};
    }
    return physics::thermal_closure(t, sunlit, shaded, emissivity, c.sunlit_shaded != 0);
}

FluorescenceSource resolve_fluorescence_source(const ShadingSceneView& view, const ShadingQuery& q) {
    FluorescenceSource out;
    const PrimitiveFluorescence& pf = view.fluorescence;
    const std::int64_t p = q.global_primitive >= 0 ? q.global_primitive : q.local_primitive;
    // The direct array is used only if its size is exactly two faces times bands times primitives
    // and the query falls inside it. Otherwise control goes on to the bound fields below.
    if (pf.authoritative && pf.spectra != nullptr && pf.bands > 0 && q.band >= 0 && q.band < pf.bands && p >= 0 &&
        p < pf.primitive_count &&
        pf.spectra->size() == static_cast<std::size_t>(2 * pf.bands * pf.primitive_count)) {
        const std::int64_t P = pf.primitive_count;
        // The front block comes first, then the back block, each ordered by band and then by
        // primitive. With 3 bands and 100 primitives, band 1 of primitive 7 is at 107 for the
        // front and at 300 + 107 = 407 for the back.
        const float front = (*pf.spectra)[static_cast<std::size_t>(q.band * P + p)];
        const float back = (*pf.spectra)[static_cast<std::size_t>(pf.bands * P + q.band * P + p)];
        // Once the array has been chosen, a negative or non-finite value on either face makes the
        // source invalid; the bound fields are not tried in its place.
        if (std::isfinite(front) && front >= 0.0f && std::isfinite(back) && back >= 0.0f && pf.source_id >= 0) {
            out.front = front;
            out.back = back;
            out.selected = q.back_face ? back : front;
            out.source_id = pf.source_id;
            out.valid = true;
        }
        return out;
    }
    if (pf.source_id < 0) return out;
    // Without an authoritative array, the partition and yield fields must be bound with the right
    // quantity and kind. Their values are not read here; they act as a precondition for using the
    // source fields.
    if (!pf.authoritative) {
        const scene::PropertyField* partition = field_at(view, view.process_bindings[2]);
        const scene::PropertyField* yield = field_at(view, view.process_bindings[3]);
        if (partition == nullptr || partition->quantity != kQuantityAbsorptionPartition ||
            partition->per_band != kSpectralValue || yield == nullptr || yield->quantity != kQuantityFluorescenceYield ||
            yield->per_band != kScalarValue) {
            return out;
        }
    }
    float front = 0, back = 0;
    // Both faces must resolve and be non-negative, even though a hit selects just one, because the
    // result carries both.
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

// Averages the reflectance of the hit side and the transmittance over the bands, with equal
// weight: side values 0.1, 0.2 and 0.6 give 0.3. The bands are resolved through field_closure
// whatever flat_path says. Both outputs are zeroed first, so an early failure leaves them at 0.
bool band_averaged_surface_response(const ShadingSceneView& view, const scene::SceneMaterial& material,
                                    const ShadingQuery& query, float& side_reflectance, float& transmittance) {
    side_reflectance = 0.0f;
    transmittance = 0.0f;
    const auto& closures = view.content->closures.surface_closures;
    if (material.closure_index < 0 || static_cast<std::size_t>(material.closure_index) >= closures.size()) return false;
    const scene::SurfaceClosure& c = closures[static_cast<std::size_t>(material.closure_index)];
    const std::int32_t n = view.content->num_bands;
    if (n <= 0) return false;
    double sr = 0.0, st = 0.0;
    ShadingQuery q = query;
    for (std::int32_t i = 0; i < n; ++i) {
        q.band = i;
        // The wavelength has to move with the band, since a spectral texture is looked up by it. A
        // band without a listed wavelength keeps the one already in q.
        if (static_cast<std::size_t>(i) < view.content->thermal_wavelengths.size()) {
            q.wavelength = view.content->thermal_wavelengths[static_cast<std::size_t>(i)];
        }
        const ResolvedSurfaceClosure r = field_closure(view, c, q);
        // One unresolved band gives up the whole average, as a mean over the remaining bands would
        // be skewed.
        if (!r.valid) return false;
        sr += r.side_reflectance;
        st += r.transmittance;
    }
    side_reflectance = static_cast<float>(sr / n);
    transmittance = static_cast<float>(st / n);
    // A surface that neither reflects nor transmits returns false, which makes the sampler keep
    // its band 0 closure.
    return side_reflectance + transmittance > 0.0f;
}

namespace {

bool builtin_surface(const scene::SceneMaterial& m) {
    return m.type == scene::kMaterialBuiltinSurface && physics::surface_closure_kind(m.surface_id) != physics::kSurfaceModelNone;
}

// Only water depends on the wind, so its direction is turned into the shading frame; other kinds
// get the fixed unit vector (1, 0).
physics::Wind2 closure_wind(std::uint32_t surface_id, const ResolvedSurfaceClosure& c, const physics::ShadingFrame& frame) {
    if (physics::surface_closure_kind(surface_id) != physics::kSurfaceModelWater) return {1.0f, 0.0f};
    return physics::water_wind_in_frame(frame, c.water_wind_direction);
}

}  // namespace

// Returns 0 for a material that is not a builtin surface and for values that do not resolve, so
// such a hit adds nothing. In thermal mode the parameters come from the emissivity alone and the
// optical fields are not read.
float evaluate_surface_bsdf(const ShadingSceneView& view, const scene::SceneMaterial& material, const ShadingQuery& query,
                            const physics::ShadingFrame& frame, physics::Vec3 wo, physics::Vec3 wi, bool thermal) {
    if (!builtin_surface(material)) return 0.0f;
    physics::BsdfEvalInput in;
    if (thermal) {
        const ResolvedThermalClosure t = resolve_thermal_closure(view, material, query);
        if (!t.valid) return 0.0f;
        in = physics::thermal_bsdf_parameters(t.emissivity);
    } else {
        const ResolvedSurfaceClosure c = resolve_surface_closure(view, material, query);
        if (!c.valid) return 0.0f;
        in = physics::surface_bsdf_parameters(material.surface_id, c, closure_wind(material.surface_id, c, frame));
    }
    // The directions and the face are set after the branches, because each branch assigns the
    // whole struct and would overwrite them.
    in.wo = wo;
    in.wi = wi;
    in.back_face = query.back_face;
    return physics::evaluate_builtin_surface(material.surface_id, in);
}

// Draws one direction to serve all bands, so the query's own band is replaced by band 0 and the
// choice cannot depend on which band was asked for.
physics::BsdfSample sample_surface_bsdf(const ShadingSceneView& view, const scene::SceneMaterial& material,
                                        const ShadingQuery& query, const physics::ShadingFrame& frame, physics::Vec3 wo,
                                        bool thermal_mode, float u1, float u2, float u3) {
    ShadingQuery q = query;
    q.band = 0;
    if (!view.content->thermal_wavelengths.empty()) q.wavelength = view.content->thermal_wavelengths[0];
    ResolvedSurfaceClosure c = resolve_surface_closure(view, material, q);
    if (!c.valid) {
        // In thermal mode a Lambertian surface may lack optical values and still needs a
        // direction, so it goes on with a reflectance of 1. Other unresolved surfaces stop here.
        if (!(thermal_mode && physics::surface_closure_kind(material.surface_id) == physics::kSurfaceModelLambertian)) {
            return physics::make_bsdf_sample({0.0f, 0.0f, 1.0f}, 0.0f);
        }
        c.reflectance = c.back_reflectance = c.side_reflectance = 1.0f;
        c.valid = 1;
    }
    if (!thermal_mode) {
        float side = 0.0f, transmittance = 0.0f;
        // Band averages replace the band 0 values, so that a surface dark in band 0 but bright in
        // others can still be sampled. If averaging fails, the band 0 closure stays as it is.
        if (band_averaged_surface_response(view, material, q, side, transmittance)) {
            c.transmittance = transmittance;
            // The average describes the side that was hit, so it goes into that face's reflectance
            // and leaves the other face at its band 0 value.
            if (q.back_face) {
                c.back_reflectance = side;
            } else {
                c.reflectance = side;
            }
        }
    }
    const physics::BsdfEvalInput params =
        physics::surface_bsdf_parameters(material.surface_id, c, closure_wind(material.surface_id, c, frame));
    physics::BsdfSample s =
        physics::sample_builtin_surface(material.surface_id, physics::to_sample_input(params, wo, u1, u2, u3, q.back_face));
    // Forces the density to 0 on an invalid sample, so a caller that tests just the pdf rejects it
    // too.
    if (!s.valid) s.pdf = 0.0f;
    return s;
}

}  // namespace vorn::embree
