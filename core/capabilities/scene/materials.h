// Scene materials and their compilation into the three tables the transport
// reads: Property fields (where each material property comes from), surface
// closures and thermal closures (which Property fields make up a material's
// surface model and its temperatures and emissivity). Texture bindings then
// redirect single closure slots to textures. Shared by every scene manager.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/capabilities/scene/texture_table.h"
#include "core/physics/bsdf.h"
#include "core/physics/hd.h"

namespace vorn::scene {

enum MaterialType : std::int32_t {
    kMaterialDiffuse = 0,              // reflectance on both faces, no transmittance
    kMaterialRpv = 1,
    kMaterialMediumBoundary = 11,      // the boundary of a homogeneous optical medium
    kMaterialLeaf = 13,                // reflectance, back reflectance, transmittance
    kMaterialBuiltinSurface = 14,      // a built-in Surface named by its identifier
};
static_assert(kMaterialDiffuse == physics::kMaterialTypeDiffuse && kMaterialRpv == physics::kMaterialTypeRpv &&
                  kMaterialLeaf == physics::kMaterialTypeLeaf &&
                  kMaterialBuiltinSurface == physics::kMaterialTypeBuiltinSurface,
              "the shaders' material types are the host's");

// Surface model codes, in a closure and (with thermal 1) in the material.
enum SurfaceModel : std::int32_t { kSurfaceModelDiffuse = 0, kSurfaceModelRpv = 1, kSurfaceModelWater = 2 };

// One material, 24 words, uploaded byte for byte.
struct SceneMaterial {
    std::int32_t type;              // MaterialType
    std::uint32_t surface_id;       // built-in Surface identifier hash for type 14, else all ones
    std::int32_t spectral_offset;   // first band block in the spectral parameter table
    std::int32_t surface_model;     // written by the compile; 0 before
    float scalar_params[8];         // [2], [3], [4]: temperature, sunlit and shaded temperature
    std::int32_t reserved[11];
    std::int32_t closure_index;     // -1 until compiled
};
static_assert(sizeof(SceneMaterial) == 96, "material record is 24 words");
static_assert(offsetof(SceneMaterial, surface_model) == 12 && offsetof(SceneMaterial, scalar_params) == 16);
static_assert(offsetof(SceneMaterial, reserved) == 48 && offsetof(SceneMaterial, closure_index) == 92);

// The built-in Surface material m scatters as: a type-14 material's own, the
// twin's for types 0 (Lambertian), 13 (diffuse transmitter) and 1 (RPV),
// whose closures are compiled from the same band blocks; all ones for any
// other type.
VORN_HD inline std::uint32_t material_surface_id(const SceneMaterial& m) {
    return physics::material_surface_word(m.type, m.surface_id);
}

// Model code of that Surface (physics::kSurfaceModelNone when it is none).
VORN_HD inline std::int32_t material_surface_kind(const SceneMaterial& m) {
    return physics::surface_closure_kind(material_surface_id(m));
}

// Whether material m scatters as one of the built-in Surfaces.
VORN_HD inline bool builtin_surface_material(const SceneMaterial& m) {
    return material_surface_kind(m) != physics::kSurfaceModelNone;
}

enum PropertyFieldSource : std::int32_t {
    kFieldSpectralOrConstant = 0,
    kFieldTexture = 1,
    kFieldStateField = 2,
};

// Where one material property comes from, 7 words.
struct PropertyField {
    std::int32_t source;      // PropertyFieldSource
    std::int32_t per_band;    // 1: one value per band; 0: scalar (temperature)
    std::int32_t quantity;    // Property quantity code
    std::int32_t offset;      // spectral table offset (-1 constant), texture or StateField resource
    std::int32_t count;       // bands, texture channels, or 1 for a constant
    float value;              // the constant
    std::int32_t fallback;    // Property field used where the source has no value; -1 none
};
static_assert(sizeof(PropertyField) == 28, "Property field is 7 words");
static_assert(offsetof(PropertyField, value) == 20 && offsetof(PropertyField, fallback) == 24);

// Property fields of a material's surface model, 15 words; -1 = no field.
struct SurfaceClosure {
    std::int32_t reflectance;            // quantity 1
    std::int32_t back_reflectance;       // quantity 2
    std::int32_t transmittance;          // quantity 3
    std::int32_t energy_policy;
    std::int32_t rpv[4];                 // quantities 10..13
    std::int32_t water[5];               // quantities 14..18
    std::int32_t model;                  // SurfaceModel
    std::int32_t absorption_partition;   // quantity 6
};
static_assert(sizeof(SurfaceClosure) == 60, "surface closure is 15 words");
static_assert(offsetof(SurfaceClosure, rpv) == 16 && offsetof(SurfaceClosure, water) == 32);
static_assert(offsetof(SurfaceClosure, model) == 52 && offsetof(SurfaceClosure, absorption_partition) == 56);

// Property fields of a material's temperatures (quantity 5) and emissivity (quantity 4).
struct ThermalClosure {
    std::int32_t temperature;
    std::int32_t sunlit_temperature;
    std::int32_t shaded_temperature;
    std::int32_t emissivity;
    std::uint8_t sunlit_shaded;   // 1: distinct sunlit and shaded temperatures
    std::uint8_t padding[3];
};
static_assert(sizeof(ThermalClosure) == 20, "thermal closure is 20 bytes");
static_assert(offsetof(ThermalClosure, sunlit_shaded) == 16);

constexpr SurfaceClosure null_surface_closure() {
    return {-1, -1, -1, 0, {-1, -1, -1, -1}, {-1, -1, -1, -1, -1}, 0, -1};
}
constexpr ThermalClosure null_thermal_closure() { return {-1, -1, -1, -1, 0, {0, 0, 0}}; }

// The materials and their energy policies, in material order.
struct MaterialTable {
    std::vector<SceneMaterial> materials;
    std::vector<std::int32_t> energy_policies;

    // Appends a material (model 0, closure -1) and its energy policy; returns its index.
    std::size_t add_material(std::int32_t type, std::int32_t spectral_offset, std::int32_t energy_policy,
                             std::uint32_t surface_id, const std::array<float, 8>& scalar_params = {});
    void clear();
};

// Whether `type` is one of the material types above.
bool known_material_type(std::int32_t type);

// The band blocks material m reads from its spectral offset: its emissivity
// in thermal mode, else its Surface's blocks (1 Lambertian, 3 leaf, 4 RPV,
// 5 water; types 0, 1 and 13 as their built-in twins) and 1 for any other.
std::int32_t material_spectral_blocks(const SceneMaterial& m, bool thermal_mode);

// The three compiled tables. Derived data: rebuilt at every build.
struct ClosureTables {
    std::vector<PropertyField> property_fields;
    std::vector<SurfaceClosure> surface_closures;
    std::vector<ThermalClosure> thermal_closures;
    void clear();
};

// Appends the surface Property fields of a material with spectral offset s
// and n bands and fills `closure`; false (nothing appended, closure untouched)
// when the material has no surface model, s < 0, n <= 0, or its band blocks
// would end beyond 32-bit offsets.
bool append_surface_property_fields(std::int32_t type, std::uint32_t surface_id, std::int32_t s, std::int32_t n,
                                    std::int32_t energy_policy, std::vector<PropertyField>& fields,
                                    SurfaceClosure& closure);
// The built-in Surface half of the above: false when the identifier is not built in.
bool append_builtin_surface_property_fields(std::uint32_t surface_id, std::int32_t s, std::int32_t n,
                                            std::int32_t energy_policy, std::vector<PropertyField>& fields,
                                            SurfaceClosure& closure);
// Temperature constants and the emissivity block; false (nothing appended)
// unless the block is valid. The temperatures are appended only when every
// one used is positive; otherwise the closure holds the emissivity alone.
bool append_thermal_property_fields(std::int32_t offset, std::int32_t n, float t0, float t1, float t2, bool sunlit_shaded,
                                    std::vector<PropertyField>& fields, ThermalClosure& closure);

// The SurfaceModel of the surface closure material m compiles to: RPV and
// water for those Surfaces, diffuse for every other material and for every
// material in thermal mode (whose surface closures are null). It depends on
// the material alone, so a scene that is not built yet gives what its build
// will compile.
std::int32_t material_closure_model(const SceneMaterial& m, bool thermal_mode);

// Compiles one material: appends its Property fields and exactly one surface
// and one thermal closure, writes its surface model and closure index, and
// returns the closure index (-1, nothing changed, when the closure tables
// differ in length).
std::int32_t compile_material_closure(SceneMaterial& material, std::int32_t bands, bool thermal_mode,
                                      ClosureTables& tables, std::int32_t energy_policy);

// Maps every texture binding, in order, onto the compiled closures.
// Throws std::invalid_argument at the first binding that does not fit; the
// tables then hold what was resolved before it.
void resolve_texture_bindings(const TextureTable& textures, const std::vector<SceneMaterial>& materials,
                              ClosureTables& tables);

// The whole material compile of a build: compiles every material in order
// into fresh tables and resolves the bindings, then commits materials and
// tables together. A failure leaves both as they were.
void compile_material_tables(MaterialTable& materials, const TextureTable& textures, std::int32_t bands,
                             bool thermal_mode, ClosureTables& tables);

}  // namespace vorn::scene
