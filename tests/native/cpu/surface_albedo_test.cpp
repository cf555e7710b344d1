// What a photon keeps at a surface: the diffuse albedo of built-in Surfaces
// against their closed forms, and the absorption partition of a closure.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/transport/scene_shading_view.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/capabilities/scene/surface_albedo.h"
#include "core/transport/surface_shading.h"

using namespace vorn;

namespace {

// What a surface sends on of light arriving along its normal.
float sent_on(const transport::ShadingView& view, const scene::SceneMaterial& material,
              const transport::ShadingQuery& q) {
    // The same vector serves as shading normal and as direction, so the light meets the surface
    // head-on. Which side it meets is set by q.back_face and not by the sign of this direction.
    const physics::Vec3 up{0.0f, 0.0f, 1.0f};
    return transport::surface_albedo_from(view, material, q, physics::shading_frame(up), up);
}

// Two bands; every material's parameters are consecutive band blocks.
struct Materials {
    // Owns the scene content that the views are made from, so it has to outlive them.
    scene::SceneContent c;
    // `flat` sets field_requirements_present. The first test runs its cases with both values and
    // expects the same albedo.
    explicit Materials(std::vector<float> table, bool flat) {
        c.num_bands = 2;
        // With 2 bands, a block at offset o holds band b at o + b. A transmitter at offset 2 thus
        // has R at 2 and 3, Rb at 4 and 5, and T at 6 and 7.
        c.spectral_params = std::move(table);
        c.field_requirements_present = flat;
    }
    // `offset` is where the material's first block starts in the table. Policy 1, the default,
    // allows R + T above 1 to be rescaled; policy 0 does not. The result is the index that
    // albedo() takes.
    std::size_t add(std::uint32_t surface_id, std::int32_t offset, std::int32_t policy = 1,
                    std::int32_t type = scene::kMaterialBuiltinSurface) {
        return c.materials.add_material(type, offset, policy, surface_id);
    }
    float albedo(std::size_t m, std::int32_t band, bool back) {
        // Compiles on each call, so materials added since the last one are included. The view is
        // made afterwards so that it sees the compiled tables.
        c.compile_materials();
        const transport::ShadingView view = transport::make_shading_view(c);
        transport::ShadingQuery q;
        q.band = band;
        q.back_face = back;
        return sent_on(view, c.materials.materials[m], q);
    }
};

}  // namespace

TEST(SurfaceAlbedo, BuiltInSurfacesKeepWhatTheyDoNotAbsorb) {
    for (bool flat : {false, true}) {
        // Lambertian rho = (0.3, 0.8); transmitter R = (0.2, 0.7), Rb = (0.4, 0.7), T = (0.5, 0.5).
        Materials m({0.3f, 0.8f, 0.2f, 0.7f, 0.4f, 0.7f, 0.5f, 0.5f}, flat);
        const std::size_t lambert = m.add(physics::kLambertianSurfaceId, 0);
        const std::size_t leaf = m.add(physics::kDiffuseTransmitterSurfaceId, 2);
        // Shares the parameters of `leaf` and differs in the policy alone, so the different
        // results in band 1 come from the policy.
        const std::size_t strict = m.add(physics::kDiffuseTransmitterSurfaceId, 2, 0);
        const std::size_t other = m.add(0x12345678u, 0);
        // With this surface id the material type decides the model, so this material must give the
        // same albedo as `lambert` and the next one the same as `leaf`.
        const std::size_t type_0 = m.add(0xffffffffu, 0, 1, scene::kMaterialDiffuse);  // the Lambertian twin
        const std::size_t type_13 = m.add(0xffffffffu, 2, 1, scene::kMaterialLeaf);    // the transmitter twin
        const std::size_t unknown_type = m.add(0xffffffffu, 0, 1, 7);
        struct Case {
            std::size_t material;
            std::int32_t band;
            bool back;
            float albedo;
        };
        // An expected 0 stands for a surface that sends nothing on: an unknown surface id, an
        // unknown type, a band outside 0 and 1, or a closure that was rejected.
        const std::vector<Case> cases = {
            {lambert, 0, false, 0.3f},  // a Lambertian surface keeps rho on either side
            {lambert, 1, true, 0.8f},
            {leaf, 0, false, 0.2f + 0.5f},  // R + T of the side met
            {leaf, 0, true, 0.4f + 0.5f},
            // R + T = 1.2 exceeds 1: rescaled to R = Rb = 0.583333, T = 0.416667, nothing absorbed.
            {leaf, 1, false, 1.0f},
            {strict, 1, false, 0.0f},  // rejected without the rescaling policy: absorbs everything
            {other, 0, false, 0.0f},
            {type_0, 1, true, 0.8f},
            {type_13, 0, true, 0.4f + 0.5f},
            {unknown_type, 0, false, 0.0f},
            {lambert, 2, false, 0.0f},  // no such band
        };
        for (const Case& k : cases) {
            EXPECT_NEAR(m.albedo(k.material, k.band, k.back), k.albedo, 1e-6f)
                << "flat " << flat << " material " << k.material << " band " << k.band << " back " << k.back;
        }
    }
}

TEST(SurfaceAlbedo, ReflectedTransmittedAndAbsorbedPartsMakeTheWhole) {
    // R = (0.1, 0.45), Rb = (0.3, 0.05), T = (0.6, 0.5). The largest sum is 0.45 + 0.5 = 0.95, so
    // nothing is rescaled and the reflectance can be compared with the table directly.
    Materials m({0.1f, 0.45f, 0.3f, 0.05f, 0.6f, 0.5f}, false);
    m.add(physics::kDiffuseTransmitterSurfaceId, 0);
    m.c.compile_materials();
    const transport::ShadingView view = transport::make_shading_view(m.c);
    for (std::int32_t band : {0, 1}) {
        for (bool back : {false, true}) {
            transport::ShadingQuery q;
            q.band = band;
            q.back_face = back;
            const physics::ResolvedSurfaceClosure c = transport::resolve_surface_closure(view, m.c.materials.materials[0], q);
            // Stops here for an invalid closure, whose parts would say nothing in the sums below.
            ASSERT_TRUE(c.valid);
            const float albedo = sent_on(view, m.c.materials.materials[0], q);
            EXPECT_NEAR(c.side_reflectance + c.transmittance + c.absorptance, 1.0f, 1e-6f);
            // Ties two routes together: the albedo function and the resolved closure. On the back
            // in band 1 the surface sends on 0.05 + 0.5 = 0.55 and absorbs 0.45.
            EXPECT_NEAR(albedo, 1.0f - c.absorptance, 1e-6f);
            // The back reflectance block follows the two front values, hence 2 + band.
            EXPECT_NEAR(c.side_reflectance, back ? m.c.spectral_params[2 + band] : m.c.spectral_params[band], 1e-6f);
        }
    }
}

TEST(SurfaceAlbedo, AbsorptionPartitionReadsTheClosuresPartitionField) {
    Materials m({0.3f, 0.8f, 0.25f, 0.75f}, false);
    m.add(physics::kLambertianSurfaceId, 0);
    m.c.compile_materials();
    // A reference to the vector itself stays valid when push_back moves the elements, and the
    // fields are addressed by index for the same reason.
    auto& fields = m.c.closures.property_fields;
    auto& closures = m.c.closures.surface_closures;
    // Appends one field and returns its index. An offset of 2 with count 2 reads 0.25 and 0.75
    // from the spectral table, while offset -1 with count 1 uses `value` itself.
    const auto field = [&](std::int32_t quantity, std::int32_t offset, std::int32_t count, float value) {
        fields.push_back({scene::kFieldSpectralOrConstant, 1, quantity, offset, count, value, -1});
        return static_cast<std::int32_t>(fields.size() - 1);
    };
    const std::int32_t per_band = field(kQuantityAbsorptionPartition, 2, 2, 0.0f);
    const std::int32_t constant = field(kQuantityAbsorptionPartition, -1, 1, 0.4f);
    // Equals `constant` except for its quantity, so its refusal can be put down to the quantity
    // check.
    const std::int32_t wrong_quantity = field(kQuantityReflectance, -1, 1, 0.4f);
    struct Case {
        std::int32_t field;
        std::int32_t closure;
        std::int32_t band;
        bool valid;
        float value;
    };
    // Besides the two good fields, the cases cover a band past the end, a field of another
    // quantity, no field (-1), and closure indices just above and below the one closure of this
    // scene.
    const std::vector<Case> cases = {
        {per_band, 0, 0, true, 0.25f}, {per_band, 0, 1, true, 0.75f}, {per_band, 0, 2, false, 0.0f},
        {constant, 0, 1, true, 0.4f},  {wrong_quantity, 0, 0, false, 0.0f}, {-1, 0, 0, false, 0.0f},
        {per_band, 1, 0, false, 0.0f}, {per_band, -1, 0, false, 0.0f},
    };
    for (const Case& k : cases) {
        closures[0].absorption_partition = k.field;
        // Made anew for each case, after the closure has been pointed at the field under test.
        const transport::ShadingView view = transport::make_shading_view(m.c);
        transport::ShadingQuery q;
        q.band = k.band;
        // Starts at a value that no case expects, so a refused lookup passes only if it writes 0
        // and does not leave the argument alone.
        float value = -1.0f;
        const bool valid = scene::material_absorption_partition(
            view, closures.data(), static_cast<std::int64_t>(closures.size()), k.closure, q, value);
        EXPECT_EQ(valid, k.valid) << "field " << k.field << " closure " << k.closure << " band " << k.band;
        EXPECT_FLOAT_EQ(value, k.value) << "field " << k.field << " closure " << k.closure << " band " << k.band;
    }
}
