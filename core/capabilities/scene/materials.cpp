/*
 * Turns material rows into the flat tables of property fields and closures, where a closure refers
 * to its fields by index. compile_material_tables drives the work: it compiles each row into
 * staged tables, lets the texture bindings redirect closure slots, and then swaps the results in.
 * The surface and thermal closure tables grow in step, so the one closure_index stored in a
 * material addresses both. Fields are appended and not moved, which keeps indices taken earlier
 * valid.
 */
#include "core/capabilities/scene/materials.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "core/capabilities/identities.h"
#include "core/capabilities/input_checks.h"
#include "core/capabilities/scene/field_program_types.h"

namespace vorn::scene {
namespace {

constexpr std::uint32_t kLambertian = fnv1a_32("surface.lambertian");
constexpr std::uint32_t kDiffuseTransmitter = fnv1a_32("surface.diffuse_transmitter");
constexpr std::uint32_t kRpv = fnv1a_32("surface.rpv");
constexpr std::uint32_t kWater = fnv1a_32("surface.water");
// Pins the hashes to literal values, so that a changed name or hash function stops the build
// instead of silently giving surfaces new ids.
static_assert(kLambertian == 0x3ad8a4a5u && kDiffuseTransmitter == 0x7bbe3950u && kRpv == 0x8c7944c6u &&
              kWater == 0xe7257071u);

// The band blocks [s, s + blocks * n) must stay addressable with 32-bit offsets.
bool blocks_fit(std::int32_t s, std::int32_t n, int blocks) {
    // The sum is made in 64 bits because it could overflow 32. With s = 2147483000 and n = 200,
    // three blocks end at 2147483600 and fit, while four end at 2147483800, past 2147483647, and
    // are refused.
    return s >= 0 && n > 0 &&
           static_cast<std::int64_t>(s) + static_cast<std::int64_t>(blocks) * n <=
               std::numeric_limits<std::int32_t>::max();
}

// A field whose values lie in the spectral table, n of them starting at offset. The final -1 means
// that it has no fallback field.
PropertyField spectral_field(std::int32_t quantity, std::int32_t offset, std::int32_t n) {
    return {kFieldSpectralOrConstant, 1, quantity, offset, n, 0.0f, -1};
}
// A field that carries its value in the record itself: offset -1 marks that no spectral values are
// read, and the count is 1.
PropertyField constant_field(std::int32_t quantity, bool per_band, float value) {
    return {kFieldSpectralOrConstant, per_band ? 1 : 0, quantity, -1, 1, value, -1};
}

// The index that the next push_back will give its field, so it must be read before that push.
std::int32_t next_index(const std::vector<PropertyField>& fields) { return static_cast<std::int32_t>(fields.size()); }

enum class Layout { diffuse, leaf, rpv, water };

// Appends the fields of one layout and points the closure's slots at them. The caller must have
// checked that layout_blocks(layout) blocks of n values fit after s. The closure is built in a
// local and assigned last. With 10 fields present, a leaf at s = 100 and n = 4 gets fields 10, 11
// and 12, which read from offsets 100, 104 and 108.
void append_layout(Layout layout, std::int32_t s, std::int32_t n, std::int32_t policy,
                   std::vector<PropertyField>& fields, SurfaceClosure& closure) {
    SurfaceClosure c = null_surface_closure();
    c.energy_policy = policy;
    const std::int32_t k = next_index(fields);
    switch (layout) {
        case Layout::diffuse:
            // Both faces read the same block, and transmittance is a constant zero, so this layout
            // takes one spectral block although it adds three fields.
            fields.push_back(spectral_field(kQuantityReflectance, s, n));
            fields.push_back(spectral_field(kQuantityBackReflectance, s, n));
            fields.push_back(constant_field(kQuantityTransmittance, true, 0.0f));
            c.reflectance = k, c.back_reflectance = k + 1, c.transmittance = k + 2;
            c.model = kSurfaceModelDiffuse;
            break;
        case Layout::leaf:
            fields.push_back(spectral_field(kQuantityReflectance, s, n));
            fields.push_back(spectral_field(kQuantityBackReflectance, s + n, n));
            fields.push_back(spectral_field(kQuantityTransmittance, s + 2 * n, n));
            c.reflectance = k, c.back_reflectance = k + 1, c.transmittance = k + 2;
            c.model = kSurfaceModelDiffuse;
            break;
        case Layout::rpv:
            // Relies on the four RPV quantity codes being consecutive (10 to 13) and in the order
            // of the blocks. With s = 200 and n = 3 the fields start at 200, 203, 206 and 209.
            for (int j = 0; j < 4; ++j) {
                fields.push_back(spectral_field(kQuantityRpvRho0 + j, s + j * n, n));
                c.rpv[j] = k + j;
            }
            c.model = kSurfaceModelRpv;
            break;
        case Layout::water:
            // The same scheme over five blocks, which needs the water codes 14 to 18 to stay
            // consecutive.
            for (int j = 0; j < 5; ++j) {
                fields.push_back(spectral_field(kQuantityWater0 + j, s + j * n, n));
                c.water[j] = k + j;
            }
            c.model = kSurfaceModelWater;
            break;
    }
    closure = c;
}

// Blocks of n values that append_layout reads for a layout. The two functions must change
// together, or the range check would pass offsets beyond the checked range.
int layout_blocks(Layout layout) {
    switch (layout) {
        case Layout::diffuse: return 1;
        case Layout::leaf: return 3;
        case Layout::rpv: return 4;
        case Layout::water: return 5;
    }
    return 5;
}

// Maps a surface id to its layout. On an unknown id it returns false and leaves layout as the
// caller set it.
bool builtin_layout(std::uint32_t surface_id, Layout& layout) {
    if (surface_id == kLambertian) layout = Layout::diffuse;
    else if (surface_id == kDiffuseTransmitter) layout = Layout::leaf;
    else if (surface_id == kRpv) layout = Layout::rpv;
    else if (surface_id == kWater) layout = Layout::water;
    else return false;
    return true;
}

// The closure slot that a bindable quantity redirects; null for others.
std::int32_t* surface_slot(SurfaceClosure& c, std::int32_t quantity) {
    switch (quantity) {
        case kQuantityReflectance: return &c.reflectance;
        case kQuantityBackReflectance: return &c.back_reflectance;
        case kQuantityTransmittance: return &c.transmittance;
        case kQuantityAbsorptionPartition: return &c.absorption_partition;
        case kQuantityRpvRho0:
        case kQuantityRpvK:
        case kQuantityRpvTheta:
        // The subtraction turns codes 10 to 13 into array positions 0 to 3.
        case kQuantityRpvRhoC: return &c.rpv[quantity - kQuantityRpvRho0];
        default: return nullptr;
    }
}

}  // namespace

// Appends a material and its energy policy at the same index and returns that index. The
// parameters are checked before either vector is touched.
std::size_t MaterialTable::add_material(std::int32_t type, std::int32_t spectral_offset, std::int32_t energy_policy,
                                        std::uint32_t surface_id, const std::array<float, 8>& scalar_params) {
    check_finite_buffer(scalar_params.data(), scalar_params.size(), "material scalar parameters");
    SceneMaterial m{};
    m.type = type;
    m.surface_id = surface_id;
    m.spectral_offset = spectral_offset;
    m.surface_model = 0;
    for (int k = 0; k < 8; ++k) m.scalar_params[k] = scalar_params[k];
    // No closure exists yet; compile_material_closure fills this in, and resolve_texture_bindings
    // rejects a negative index.
    m.closure_index = -1;
    // Room is made in both vectors before either grows, so running out of memory cannot leave a
    // material without its policy.
    materials.reserve(materials.size() + 1);
    energy_policies.reserve(energy_policies.size() + 1);
    materials.push_back(m);
    energy_policies.push_back(energy_policy);
    return materials.size() - 1;
}

void MaterialTable::clear() {
    materials.clear();
    energy_policies.clear();
}

// The three tables are emptied together because closures hold indices into property_fields.
void ClosureTables::clear() {
    property_fields.clear();
    surface_closures.clear();
    thermal_closures.clear();
}

// Returns false, with fields and closure untouched, when the id is not built in or its blocks do
// not fit.
bool append_builtin_surface_property_fields(std::uint32_t surface_id, std::int32_t s, std::int32_t n,
                                            std::int32_t energy_policy, std::vector<PropertyField>& fields,
                                            SurfaceClosure& closure) {
    Layout layout;
    if (!builtin_layout(surface_id, layout)) return false;
    if (!blocks_fit(s, n, layout_blocks(layout))) return false;
    append_layout(layout, s, n, energy_policy, fields, closure);
    return true;
}

bool append_surface_property_fields(std::int32_t type, std::uint32_t surface_id, std::int32_t s, std::int32_t n,
                                    std::int32_t energy_policy, std::vector<PropertyField>& fields,
                                    SurfaceClosure& closure) {
    if (s < 0 || n <= 0) return false;
    // Types 0, 13 and 1 compile as their built-in twins.
    return append_builtin_surface_property_fields(physics::material_surface_word(type, surface_id), s, n,
                                                  energy_policy, fields, closure);
}

// Adds the emission fields of one material: the temperatures if usable, then the emissivity
// spectrum. A false return leaves fields and closure unchanged. With 5 fields present, separate
// sunlit and shaded temperatures give fields 5, 6 and 7 and emissivity 8; a single temperature
// gives 5 and 6; no usable temperature gives emissivity 5.
bool append_thermal_property_fields(std::int32_t offset, std::int32_t n, float t0, float t1, float t2,
                                    bool sunlit_shaded, std::vector<PropertyField>& fields, ThermalClosure& closure) {
    if (!blocks_fit(offset, n, 1)) return false;
    ThermalClosure c = null_thermal_closure();
    // Without a positive temperature (NaN counts as none) the closure keeps
    // its emissivity alone: the surface still reflects what it does not
    // emit, and emits at the temperatures its primitives are given.
    const bool temperatures = t0 > 0.0f && (!sunlit_shaded || (t1 > 0.0f && t2 > 0.0f));
    if (temperatures) {
        c.temperature = next_index(fields);
        fields.push_back(constant_field(kQuantityTemperature, false, t0));
        if (sunlit_shaded) {
            c.sunlit_temperature = next_index(fields);
            fields.push_back(constant_field(kQuantityTemperature, false, t1));
            c.shaded_temperature = next_index(fields);
            fields.push_back(constant_field(kQuantityTemperature, false, t2));
        } else {
            // All three slots share one field, so a reader of the sunlit or shaded slot still
            // finds the single temperature.
            c.sunlit_temperature = c.shaded_temperature = c.temperature;
        }
        c.sunlit_shaded = sunlit_shaded ? 1 : 0;
    }
    c.emissivity = next_index(fields);
    fields.push_back(spectral_field(kQuantityEmissivity, offset, n));
    closure = c;
    return true;
}

// Thermal mode, unknown surfaces and the diffuse and leaf layouts all yield the diffuse model; RPV
// and water have their own.
std::int32_t material_closure_model(const SceneMaterial& m, bool thermal_mode) {
    Layout layout = Layout::diffuse;
    if (thermal_mode || !builtin_layout(material_surface_id(m), layout)) return kSurfaceModelDiffuse;
    switch (layout) {
        case Layout::rpv: return kSurfaceModelRpv;
        case Layout::water: return kSurfaceModelWater;
        default: return kSurfaceModelDiffuse;
    }
}

bool known_material_type(std::int32_t type) {
    switch (type) {
        case kMaterialDiffuse:
        case kMaterialRpv:
        case kMaterialMediumBoundary:
        case kMaterialLeaf:
        case kMaterialBuiltinSurface: return true;
        default: return false;
    }
}

// Number of band-long spectral blocks the material reads. Thermal mode reads just the emissivity
// block, and an unknown surface also counts as one. A leaf layout with 10 bands outside thermal
// mode needs 3 blocks, or 30 values.
std::int32_t material_spectral_blocks(const SceneMaterial& m, bool thermal_mode) {
    Layout layout = Layout::diffuse;
    if (thermal_mode || !builtin_layout(physics::material_surface_word(m.type, m.surface_id), layout)) return 1;
    return layout_blocks(layout);
}

// Appends one row to each closure table in either mode, filling the one that the mode does not use
// with a null closure. This keeps their sizes equal and the shared index valid. Returns that
// index, or -1 without any change if the tables are already out of step.
std::int32_t compile_material_closure(SceneMaterial& material, std::int32_t bands, bool thermal_mode,
                                      ClosureTables& tables, std::int32_t energy_policy) {
    if (tables.surface_closures.size() != tables.thermal_closures.size()) return -1;
    const auto index = static_cast<std::int32_t>(tables.surface_closures.size());
    if (thermal_mode) {
        material.surface_model = 1;
        tables.surface_closures.push_back(null_surface_closure());
        ThermalClosure thermal = null_thermal_closure();
        const bool emits = material_surface_id(material) == kLambertian;
        if (emits) {
            // The split into sunlit and shaded needs both extra temperatures to be positive. With
            // 300, 310 and 0 the closure therefore uses the single temperature 300.
            const float t0 = material.scalar_params[2], t1 = material.scalar_params[3], t2 = material.scalar_params[4];
            append_thermal_property_fields(material.spectral_offset, bands, t0, t1, t2, t1 > 0.0f && t2 > 0.0f,
                                           tables.property_fields, thermal);
        }
        // Pushed even when no field was added, because the surface row already exists and needs
        // its partner.
        tables.thermal_closures.push_back(thermal);
    } else {
        switch (material.type) {
            case kMaterialLeaf: material.surface_model = 3; break;
            case kMaterialRpv: material.surface_model = 5; break;
            case kMaterialBuiltinSurface:
                material.surface_model = material.surface_id == kLambertian           ? 1
                                         : material.surface_id == kDiffuseTransmitter ? 3
                                         : material.surface_id == kRpv                ? 4
                                         : material.surface_id == kWater              ? 5
                                                                                      : 0;
                break;
            default: material.surface_model = 1; break;
        }
        tables.thermal_closures.push_back(null_thermal_closure());
        SurfaceClosure surface = null_surface_closure();
        append_surface_property_fields(material.type, material.surface_id, material.spectral_offset, bands,
                                       energy_policy, tables.property_fields, surface);
        tables.surface_closures.push_back(surface);
    }
    material.closure_index = index;
    return index;
}

// Points closure slots at texture fields, in binding order, so a later binding on the same slot
// replaces an earlier one. It needs materials that are already compiled. A bad binding throws
// after earlier ones may have been applied, so the caller passes tables it can discard.
void resolve_texture_bindings(const TextureTable& textures, const std::vector<SceneMaterial>& materials,
                              ClosureTables& tables) {
    for (const TextureBinding& binding : textures.bindings) {
        if (binding.material < 0 || static_cast<std::size_t>(binding.material) >= materials.size()) {
            throw std::invalid_argument("texture binding material is outside the material table");
        }
        const std::int32_t closure = materials[static_cast<std::size_t>(binding.material)].closure_index;
        // The one index is used on both tables, so it is checked against both sizes.
        if (closure < 0 || static_cast<std::size_t>(closure) >= tables.surface_closures.size() ||
            static_cast<std::size_t>(closure) >= tables.thermal_closures.size()) {
            throw std::invalid_argument("texture binding property is outside the closure tables");
        }
        if (binding.resource < 0 || static_cast<std::size_t>(binding.resource) >= textures.records.size()) {
            throw std::invalid_argument("texture binding references an invalid material or resource");
        }
        // These references stay valid through the iteration because the code below grows
        // property_fields, not the closure tables.
        SurfaceClosure& surface = tables.surface_closures[static_cast<std::size_t>(closure)];
        ThermalClosure& thermal = tables.thermal_closures[static_cast<std::size_t>(closure)];
        const bool temperature = binding.quantity == kQuantityTemperature;
        std::int32_t* slot = temperature                               ? &thermal.temperature
                             : binding.quantity == kQuantityEmissivity ? &thermal.emissivity
                                                                       : surface_slot(surface, binding.quantity);
        if (slot == nullptr) throw std::invalid_argument("texture binding quantity is not a Property parameter");
        const std::int32_t current = *slot;

        // Stays -1, meaning no fallback, unless the binding asks for one of the two kinds below.
        std::int32_t fallback = -1;
        if (binding.fallback_kind == kTextureFallbackComponentDefault) {
            if (current < 0 || static_cast<std::size_t>(current) >= tables.property_fields.size()) {
                throw std::invalid_argument(
                    "component-default texture fallback requires an existing constant Property field");
            }
            // The field that the slot held so far stays in the table and becomes the fallback of
            // the texture field that replaces it.
            fallback = current;
        } else if (binding.fallback_kind == kTextureFallbackExplicit) {
            // The constant is pushed before the texture field that refers to it. With 12 fields
            // present, the constant becomes 12, the texture field 13, and the slot is set to 13.
            fallback = next_index(tables.property_fields);
            tables.property_fields.push_back(constant_field(binding.quantity, !temperature, binding.fallback_value));
        }
        const std::int32_t field = next_index(tables.property_fields);
        // In a texture field the fourth member holds the resource index instead of a spectral
        // offset, and the fifth holds the resource's channel count. Temperature is marked as a
        // scalar, the other quantities as per band.
        tables.property_fields.push_back({kFieldTexture, temperature ? 0 : 1, binding.quantity, binding.resource,
                                          textures.records[static_cast<std::size_t>(binding.resource)].channels, 0.0f,
                                          fallback});
        if (temperature) {
            // A temperature texture replaces the sunlit and shaded temperatures too, so the split
            // flag is cleared with them.
            thermal.temperature = thermal.sunlit_temperature = thermal.shaded_temperature = field;
            thermal.sunlit_shaded = 0;
        } else {
            *slot = field;
        }
    }
}

// Rebuilds the closure tables from nothing. The work is done on a copy of the materials and on
// staged tables, so an exception leaves the caller's materials and tables as they were. As the
// staged tables start empty and gain one row per material, material m gets closure index m.
void compile_material_tables(MaterialTable& materials, const TextureTable& textures, std::int32_t bands,
                             bool thermal_mode, ClosureTables& tables) {
    std::vector<SceneMaterial> compiled = materials.materials;
    ClosureTables staged;
    for (std::size_t m = 0; m < compiled.size(); ++m) {
        // A material without a recorded policy compiles with policy 0 instead of reading past the
        // end of the vector.
        const std::int32_t policy = m < materials.energy_policies.size() ? materials.energy_policies[m] : 0;
        compile_material_closure(compiled[m], bands, thermal_mode, staged, policy);
    }
    // Runs after every row is compiled, because bindings look up closure_index and may keep a
    // compiled field as their fallback.
    resolve_texture_bindings(textures, compiled, staged);
    // Both results are put in place last, once nothing remains that can refuse, so that materials
    // and closures change together.
    materials.materials.swap(compiled);
    std::swap(tables, staged);
}

}  // namespace vorn::scene
