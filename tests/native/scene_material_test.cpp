// Material compile: the Property fields and closures each material type and
// built-in Surface produces, thermal mode, and texture bindings with their
// fallbacks.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/capabilities/identities.h"
#include "core/capabilities/scene/materials.h"
#include "core/capabilities/scene/scene_content.h"
#include "tests/native/test_support.h"

namespace {

using vorn::test::message_of;

using namespace vorn::scene;
using vorn::builtin_surface_id;

// Passed as the surface id where a material is described by its type alone. The cases that go
// through a surface use type 14 with a real id instead.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Builds the record through a real table, so the words the tests do not set hold what add_material
// gives them, and returns a copy that no longer belongs to the table. Scalars left out of the
// argument are 0.
SceneMaterial material(std::int32_t type, std::uint32_t surface, std::int32_t offset, std::array<float, 8> scalars = {}) {
    MaterialTable t;
    t.add_material(type, offset, 0, surface, {});
    SceneMaterial m = t.materials[0];
    // Set directly: the compiler must cope with records add_material refuses.
    for (int k = 0; k < 8; ++k) m.scalar_params[k] = scalars[k];
    return m;
}

// A field as (quantity, offset, count, per_band); constants have offset -1.
struct F {
    int quantity, offset, count, per_band;
    float value;
    // Also demands source 0 and fallback -1, which F does not list: a compiled field is never
    // taken for a texture field or for one with a fallback.
    bool operator==(const PropertyField& f) const {
        return f.source == 0 && f.quantity == quantity && f.offset == offset && f.count == count &&
               f.per_band == per_band && f.value == value && f.fallback == -1;
    }
};

// Compiles each kind of material behind an existing one and checks the three results that must
// agree: the appended fields, the closure slots that index them, and the model word in the
// material. With s = 8 and n = 4, the spectral block k starts at 8 + 4 * k.
TEST(MaterialCompile, ReflectiveFieldsAndClosurePerSurface) {
    const int s = 8, n = 4;
    struct Case {
        const char* what;
        std::int32_t type;
        std::uint32_t surface;
        int material_model;     // word 3 of the material after the compile
        std::vector<F> fields;
        int closure_model;      // -1: null closure
    };
    // Quantities 1 and 2 read the same spectral block at offset 8, so both sides reflect alike.
    // Quantity 3 is a constant 0 and takes no spectral data.
    const std::vector<F> diffuse = {{1, s, n, 1, 0}, {2, s, n, 1, 0}, {3, -1, 1, 1, 0}};
    // Three blocks in a row, at 8, 12 and 16, so here the two sides can differ, unlike in the
    // diffuse list.
    const std::vector<F> leaf = {{1, s, n, 1, 0}, {2, s + n, n, 1, 0}, {3, s + 2 * n, n, 1, 0}};
    const std::vector<F> rpv = {{10, s, n, 1, 0}, {11, s + n, n, 1, 0}, {12, s + 2 * n, n, 1, 0}, {13, s + 3 * n, n, 1, 0}};
    const std::vector<F> water = {{14, s, n, 1, 0}, {15, s + n, n, 1, 0}, {16, s + 2 * n, n, 1, 0},
                                  {17, s + 3 * n, n, 1, 0}, {18, s + 4 * n, n, 1, 0}};
    // The material model and the closure model are separate numberings. Type 1 and the rpv surface
    // share fields and closure model 1 but store 5 and 4 in the material, and the water surface
    // stores 5 as well. An unknown surface gives model 0, whereas an unknown type gives 1.
    const std::vector<Case> cases = {
        {"type 0", 0, kNone, 1, diffuse, 0},
        {"type 13", 13, kNone, 3, leaf, 0},
        {"type 1", 1, kNone, 5, rpv, 1},
        {"lambertian", 14, builtin_surface_id("surface.lambertian"), 1, diffuse, 0},
        {"diffuse transmitter", 14, builtin_surface_id("surface.diffuse_transmitter"), 3, leaf, 0},
        {"rpv", 14, builtin_surface_id("surface.rpv"), 4, rpv, 1},
        {"water", 14, builtin_surface_id("surface.water"), 5, water, 2},
        {"unknown surface", 14, 0x12345678u, 0, {}, -1},
        {"unknown type", 7, kNone, 1, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClosureTables tables;
        // The one entry in each table makes every new index start at 1. Code that forgot to add
        // the table size would return 0 and be caught. Both closure tables get an entry because
        // the compile refuses tables of different length.
        tables.property_fields.push_back({0, 1, 1, 0, 1, 0.0f, -1});  // an earlier material's field
        tables.surface_closures.push_back(null_surface_closure());
        tables.thermal_closures.push_back(null_thermal_closure());
        SceneMaterial m = material(c.type, c.surface, s);
        // The return value is the index of the new closure pair, and the same index is stored in
        // the material. The 6 is the energy policy, which has to reappear in a surface closure
        // that is not null.
        EXPECT_EQ(compile_material_closure(m, n, false, tables, 6), 1);
        EXPECT_EQ(m.closure_index, 1);
        EXPECT_EQ(m.surface_model, c.material_model);
        // Must stop the test on failure, since the loop below indexes the table without a bounds
        // check.
        ASSERT_EQ(tables.property_fields.size(), 1 + c.fields.size());
        for (std::size_t k = 0; k < c.fields.size(); ++k) EXPECT_TRUE(c.fields[k] == tables.property_fields[1 + k]) << k;
        ASSERT_EQ(tables.surface_closures.size(), 2u);
        // A reflective compile still appends a thermal closure, a null one, so that one closure
        // index serves both tables.
        ASSERT_EQ(tables.thermal_closures.size(), 2u);
        const SurfaceClosure& sc = tables.surface_closures[1];
        const ThermalClosure& tc = tables.thermal_closures[1];
        EXPECT_EQ(tc.temperature, -1);
        EXPECT_EQ(tc.emissivity, -1);
        EXPECT_EQ(tc.sunlit_shaded, 0);
        // Materials without a model get a null closure, and the policy 6 passed to the compile
        // must not appear in it.
        if (c.closure_model < 0) {
            EXPECT_EQ(sc.model, 0);
            EXPECT_EQ(sc.energy_policy, 0);
            EXPECT_EQ(sc.reflectance, -1);
            EXPECT_EQ(sc.rpv[0], -1);
            EXPECT_EQ(sc.water[0], -1);
            continue;
        }
        EXPECT_EQ(sc.model, c.closure_model);
        EXPECT_EQ(sc.energy_policy, 6);
        EXPECT_EQ(sc.absorption_partition, -1);
        // Every slot names the field of its own quantity, the rest are -1.
        const std::vector<std::pair<const std::int32_t*, int>> slots = {
            {&sc.reflectance, 1}, {&sc.back_reflectance, 2}, {&sc.transmittance, 3}, {&sc.rpv[0], 10},
            {&sc.rpv[1], 11},     {&sc.rpv[2], 12},          {&sc.rpv[3], 13},       {&sc.water[0], 14},
            {&sc.water[1], 15},   {&sc.water[2], 16},        {&sc.water[3], 17},     {&sc.water[4], 18}};
        // Slot values are indices into the whole field table, not into the fields of this
        // material. The diffuse material, for instance, has its quantity 3 in field 3, because
        // field 0 belongs to the earlier material.
        for (const auto& [slot, quantity] : slots) {
            bool produced = false;
            for (const F& f : c.fields) produced |= f.quantity == quantity;
            if (!produced) {
                EXPECT_EQ(*slot, -1) << quantity;
                continue;
            }
            // Keeps a slot of -1 from being cast to a huge index below, and rejects 0, the field
            // of the earlier material.
            ASSERT_GE(*slot, 1) << quantity;
            EXPECT_EQ(tables.property_fields[static_cast<std::size_t>(*slot)].quantity, quantity);
        }
    }
}

TEST(MaterialCompile, NoBandsOrNegativeOffsetGiveNullClosures) {
    // The third pair is about overflow: the leaf type needs three blocks of one band, and (max -
    // 2) + 3 is one more than an int can hold. All three pairs must be refused before a field is
    // appended.
    for (auto [offset, bands] : {std::pair{-1, 4}, std::pair{0, 0}, std::pair{std::numeric_limits<int>::max() - 2, 1}}) {
        SCOPED_TRACE(::testing::Message() << offset << " " << bands);
        ClosureTables tables;
        SceneMaterial m = material(13, kNone, offset);
        // A refused offset is not an error: the call returns the valid index 0 and appends null
        // closures, so later materials keep their numbering.
        EXPECT_EQ(compile_material_closure(m, bands, false, tables, 0), 0);
        EXPECT_TRUE(tables.property_fields.empty());
        EXPECT_EQ(tables.surface_closures[0].model, 0);
        EXPECT_EQ(tables.surface_closures[0].reflectance, -1);
    }
}

// With one surface closure and no thermal closure, a single index could not name the new entry in
// both tables. The compile reports -1 and must leave the tables untouched, fields included.
TEST(MaterialCompile, UnevenClosureTablesRefuseTheCompile) {
    ClosureTables tables;
    tables.surface_closures.push_back(null_surface_closure());
    SceneMaterial m = material(0, kNone, 0);
    EXPECT_EQ(compile_material_closure(m, 2, false, tables, 0), -1);
    EXPECT_EQ(m.closure_index, -1);
    EXPECT_TRUE(tables.property_fields.empty());
    EXPECT_EQ(tables.thermal_closures.size(), 0u);
}

// In thermal mode scalar 2 is the temperature, 3 the sunlit and 4 the shaded temperature. Each
// temperature becomes a constant that holds for all bands (offset -1, per_band 0), while the
// emissivity is read from the spectral block the material points to.
TEST(MaterialCompile, ThermalModeFields) {
    struct Case {
        const char* what;
        std::int32_t type;
        std::uint32_t surface;
        std::array<float, 8> scalars;
        std::vector<F> fields;
        int flag;
    };
    const int s = 2, n = 3;
    const F emissivity{4, s, n, 1, 0};
    // The sunlit and shaded pair is used only if both are given and the plain temperature is valid
    // too. With 310 but no shaded value the pair is dropped, and with 310 and 290 but no plain
    // temperature only the emissivity remains.
    const std::vector<Case> cases = {
        {"one temperature", 0, kNone, {0, 0, 300, 0, 0}, {{5, -1, 1, 0, 300}, emissivity}, 0},
        {"sunlit and shaded", 0, kNone, {0, 0, 300, 310, 290}, {{5, -1, 1, 0, 300}, {5, -1, 1, 0, 310}, {5, -1, 1, 0, 290}, emissivity}, 1},
        {"only one of sunlit and shaded", 0, kNone, {0, 0, 300, 310, 0}, {{5, -1, 1, 0, 300}, emissivity}, 0},
        {"lambertian", 14, builtin_surface_id("surface.lambertian"), {0, 0, 280}, {{5, -1, 1, 0, 280}, emissivity}, 0},
        {"rpv has no thermal fields", 14, builtin_surface_id("surface.rpv"), {0, 0, 300}, {}, 0},
        {"leaf type has no thermal fields", 13, kNone, {0, 0, 300}, {}, 0},
        // Without a temperature the emissivity stays: the surface reflects
        // 1 - e and emits at the temperatures its primitives are given.
        {"no temperature", 0, kNone, {0, 0, 0}, {emissivity}, 0},
        {"NaN temperature", 0, kNone, {0, 0, std::numeric_limits<float>::quiet_NaN()}, {emissivity}, 0},
        {"sunlit and shaded without a temperature", 0, kNone, {0, 0, 0, 310, 290}, {emissivity}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClosureTables tables;
        SceneMaterial m = material(c.type, c.surface, s, c.scalars);
        EXPECT_EQ(compile_material_closure(m, n, true, tables, 4), 0);
        // Thermal mode stores model 1 for every case in the list, also for the rpv surface and the
        // leaf type, which produce other numbers in reflective mode.
        EXPECT_EQ(m.surface_model, 1);
        const SurfaceClosure& sc = tables.surface_closures.at(0);
        EXPECT_EQ(sc.model, 0);
        // The policy 4 passed above must not show up: in thermal mode the surface closure stays
        // null.
        EXPECT_EQ(sc.energy_policy, 0);
        EXPECT_EQ(sc.reflectance, -1);
        ASSERT_EQ(tables.property_fields.size(), c.fields.size());
        for (std::size_t k = 0; k < c.fields.size(); ++k) EXPECT_TRUE(c.fields[k] == tables.property_fields[k]) << k;
        const ThermalClosure& tc = tables.thermal_closures.at(0);
        EXPECT_EQ(tc.sunlit_shaded, c.flag);
        if (c.fields.empty()) {
            EXPECT_EQ(tc.temperature, -1);
            EXPECT_EQ(tc.emissivity, -1);
            continue;
        }
        // The emissivity is appended after the temperatures, so it is always the last field: index
        // 3 with all three temperatures, 1 with one, 0 with none.
        const int last = static_cast<int>(c.fields.size()) - 1;
        EXPECT_EQ(tc.emissivity, last);
        if (last == 0) {
            EXPECT_EQ(tc.temperature, -1);
            EXPECT_EQ(tc.sunlit_temperature, -1);
            EXPECT_EQ(tc.shaded_temperature, -1);
            continue;
        }
        EXPECT_EQ(tc.temperature, 0);
        // Without the pair both slots point at the plain temperature, field 0, so a reader of
        // either slot gets a valid temperature without looking at the flag. With the pair they are
        // fields 1 and 2.
        EXPECT_EQ(tc.sunlit_temperature, c.flag ? 1 : 0);
        EXPECT_EQ(tc.shaded_temperature, c.flag ? 2 : 0);
    }
}

// A scene with one textured material, compiled through the shared content.
struct BindingScene {
    SceneContent content;
    BindingScene() {
        // Two bands, matching the two wavelengths of the texture below. The tests rely on this 2
        // as the count of the compiled spectral fields.
        content.num_bands = 2;
        content.materials.add_material(0, 0, 0, kNone);    // diffuse: slots 0..2 filled
        content.materials.add_material(1, 0, 0, kNone);    // RPV
        content.materials.add_material(0, 0, 0, kNone, {0, 0, 300, 310, 290});
        const std::vector<float> values(4, 0.5f);
        // The value list has 2 * 1 * 2 = 4 entries, the product of the three sizes, and one
        // wavelength belongs to each of the two channels.
        content.textures.add_texture2d(2, 1, 2, values, {500, 600}, TextureSampling{}, {});
    }
};

TEST(TextureBindingResolve, FallbacksAndSlots) {
    BindingScene scene;
    // The arguments are the material, the quantity, the texture and then the fallback. Binding
    // only records the request; the slots change in compile_materials, so all bindings have to be
    // made before it.
    scene.content.textures.bind_material_texture(0, 1, 0, kTextureFallbackComponentDefault);
    scene.content.textures.bind_material_texture(1, 12, 0, kTextureFallbackExplicit, -0.5f);
    scene.content.textures.bind_material_texture(0, 6, 0);
    scene.content.compile_materials();
    const auto& fields = scene.content.closures.property_fields;
    // The count takes in the texture fields and the fallback constants as well, not just the
    // fields made from the materials.
    EXPECT_EQ(scene.content.material_property_field_count, fields.size());

    // Material 0: three compiled fields, then the texture of binding 1.
    const SurfaceClosure& m0 = scene.content.closures.surface_closures[0];
    const PropertyField& reflectance = fields.at(static_cast<std::size_t>(m0.reflectance));
    EXPECT_EQ(reflectance.source, kFieldTexture);
    EXPECT_EQ(reflectance.quantity, 1);
    EXPECT_EQ(reflectance.offset, 0);
    EXPECT_EQ(reflectance.count, 2);  // texture channels
    EXPECT_EQ(reflectance.fallback, 0);  // the spectral field the compile made
    // Material 1: an explicit fallback constant, then the texture pointing at it.
    const SurfaceClosure& m1 = scene.content.closures.surface_closures[1];
    // Quantity 12 is rpv[2], since the four rpv slots take quantities 10 to 13 in order.
    const PropertyField& theta = fields.at(static_cast<std::size_t>(m1.rpv[2]));
    ASSERT_GE(theta.fallback, 0);
    // An explicit fallback is appended directly before the texture field that refers to it, so the
    // texture's index minus one names the constant.
    EXPECT_EQ(theta.fallback, m1.rpv[2] - 1);
    const PropertyField& constant = fields[static_cast<std::size_t>(theta.fallback)];
    EXPECT_EQ(constant.source, 0);
    EXPECT_EQ(constant.offset, -1);
    EXPECT_EQ(constant.count, 1);
    EXPECT_EQ(constant.value, -0.5f);
    EXPECT_EQ(constant.quantity, 12);
    // Absorption partition had no field: a texture without fallback fills the slot.
    EXPECT_EQ(fields.at(static_cast<std::size_t>(m0.absorption_partition)).fallback, -1);
    EXPECT_EQ(m0.back_reflectance, 1);  // untouched slots keep the compiled fields
}

TEST(TextureBindingResolve, TemperatureTextureReplacesAllThreeSlots) {
    BindingScene scene;
    scene.content.thermal_mode = true;
    // Material 2 has the temperatures 300, 310 and 290 and would compile to three separate fields
    // with the sunlit flag set. A texture on quantity 5 must override all of that, or shaded parts
    // would keep the old constant.
    scene.content.textures.bind_material_texture(2, 5, 0, kTextureFallbackExplicit, 295.0f);
    scene.content.compile_materials();
    const ThermalClosure& tc = scene.content.closures.thermal_closures[2];
    EXPECT_EQ(tc.temperature, tc.sunlit_temperature);
    EXPECT_EQ(tc.temperature, tc.shaded_temperature);
    EXPECT_EQ(tc.sunlit_shaded, 0);
    const auto& fields = scene.content.closures.property_fields;
    const PropertyField& texture = fields.at(static_cast<std::size_t>(tc.temperature));
    EXPECT_EQ(texture.source, kFieldTexture);
    // A temperature holds for all bands, so neither the texture field nor its fallback constant
    // may be marked as per band.
    EXPECT_EQ(texture.per_band, 0);
    EXPECT_EQ(fields.at(static_cast<std::size_t>(texture.fallback)).value, 295.0f);
    EXPECT_EQ(fields.at(static_cast<std::size_t>(texture.fallback)).per_band, 0);
}

// A failing compile must be all or nothing. Each case starts from a good compile, adds a bad
// binding, and then looks for the state the first compile left.
TEST(TextureBindingResolve, FailuresLeaveTheCompiledTablesAsTheyWere) {
    struct Case {
        const char* what;
        std::function<void(SceneContent&)> bind;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"material outside the table", [](SceneContent& c) { c.textures.bind_material_texture(3, 1, 0); },
         "texture binding material is outside the material table"},
        {"component default of an empty slot",
         [](SceneContent& c) { c.textures.bind_material_texture(0, 6, 0, kTextureFallbackComponentDefault); },
         "component-default texture fallback requires an existing constant Property field"},
        {"component default of an RPV slot on a diffuse material",
         [](SceneContent& c) { c.textures.bind_material_texture(0, 10, 0, kTextureFallbackComponentDefault); },
         "component-default texture fallback requires an existing constant Property field"},
        // The first failing binding in binding order wins.
        {"first binding fails first",
         [](SceneContent& c) {
             // Both bindings are bad, and the second names material 7 of 3. The expected message
             // belongs to the first, so checking all material indices up front would break this
             // case.
             c.textures.bind_material_texture(0, 6, 0, kTextureFallbackComponentDefault);
             c.textures.bind_material_texture(7, 1, 0);
         },
         "component-default texture fallback requires an existing constant Property field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BindingScene scene;
        scene.content.compile_materials();
        const auto fields = scene.content.closures.property_fields.size();
        const auto count = scene.content.material_property_field_count;
        // Stands outside the guarded call below, because binding itself does not throw here, not
        // even for a material beyond the table.
        c.bind(scene.content);
        const std::string message = message_of<std::invalid_argument>([&] {
            scene.content.num_bands = 5;  // a recompile would change every spectral field
            scene.content.compile_materials();
        });
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(scene.content.closures.property_fields.size(), fields);
        // The first compile ran with 2 bands, the failed one with 5. A count still at 2 shows that
        // the old fields were kept and not rebuilt with an equal number of entries, which the size
        // check could not tell.
        EXPECT_EQ(scene.content.closures.property_fields[0].count, 2);
        EXPECT_EQ(scene.content.material_property_field_count, count);
    }
}

// Fills every part of the content first, so that each check after clearing tells a reset value
// from one that was never set.
TEST(SceneContentReuse, ClearForReuseKeepsGeometryAndSensor) {
    BindingScene scene;
    SceneContent& c = scene.content;
    SceneMesh mesh;
    mesh.vertices = {{0, 0, 0}};
    mesh.triangles = {{0, 0, 0}};
    c.geometry.add_mesh(mesh);
    c.geometry.add_instance(0, 0, 0, 0, 1);
    c.textures.bind_material_texture(0, 1, 0);
    // The map has three entries, one for each material the BindingScene adds; another length would
    // be refused.
    c.set_optical_turbid_media({1.0f}, {0}, {1}, {0.1f}, {0, -1, -1});
    c.set_emitter(2, {0.0f, 0.0f, 1.0f}, 4);
    c.sky.set_hw_sky(3, 0, 1, 0);
    SensorBlock sensor{};
    sensor.width = 64;
    c.set_sensor(sensor, SensorTail{}, true);
    c.repetition.num_repetitions = 2;
    c.thermal_mode = true;
    // Gives the closure tables and the field count something to lose before the clear.
    c.compile_materials();
    c.clear_for_reuse();
    EXPECT_TRUE(c.materials.materials.empty());
    EXPECT_TRUE(c.materials.energy_policies.empty());
    EXPECT_TRUE(c.closures.property_fields.empty());
    EXPECT_EQ(c.material_property_field_count, 0u);
    EXPECT_TRUE(c.textures.records.empty());
    EXPECT_TRUE(c.textures.bindings.empty());
    EXPECT_TRUE(c.media.media.empty());
    EXPECT_TRUE(c.media.material_medium_ids.empty());
    EXPECT_EQ(c.emitter.type, 0);
    EXPECT_EQ(c.emitter.spectral_offset, 0);
    EXPECT_EQ(c.sky.hw_sky_offset, -1);
    // The call to set_hw_sky made the direction (0, 1, 0), so a z of 1 proves that the default
    // direction came back.
    EXPECT_EQ(c.sky.sun_direction[2], 1.0f);
    EXPECT_FALSE(c.thermal_mode);
    EXPECT_EQ(c.num_bands, 0);
    EXPECT_EQ(c.geometry.instances.size(), 1u);
    EXPECT_EQ(c.sensor.width, 64);
    EXPECT_TRUE(c.terrain_following);
    EXPECT_EQ(c.repetition.num_repetitions, 2);
}

// The clearing is not symmetric. Setting the directional sky keeps the sky offset, 3 and 5 side by
// side, but setting the sky drops the directional one, so the sky has to be set first when both
// are wanted.
TEST(SceneContentSky, OffsetsClearEachOther) {
    SkySettings sky;
    sky.set_sky(3);
    sky.set_directional_sky(5);
    EXPECT_EQ(sky.sky_offset, 3);
    EXPECT_EQ(sky.directional_sky_offset, 5);
    // Passing the offset that is already stored still clears the directional sky; there is no
    // shortcut for an unchanged value.
    sky.set_sky(3);
    EXPECT_EQ(sky.directional_sky_offset, -1);
    sky.set_hw_sky(7, 0.0f, 2.0f, 0.0f);
    EXPECT_EQ(sky.sky_offset, -1);
    EXPECT_EQ(sky.hw_sky_offset, 7);
    EXPECT_EQ(sky.sun_direction[1], 2.0f);  // not normalised
    sky.set_directional_sky(1);
    EXPECT_EQ(sky.hw_sky_offset, -1);
}

}  // namespace
