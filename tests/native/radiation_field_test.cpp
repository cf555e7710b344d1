// The radiation-field element estimator under an open sky (a tracer that
// never hits anything): absorbed sun and sky per band and face, and the
// absorption-partition copies weighted by the closure's partition field.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/capabilities/scene/scene_content.h"
#include "core/transport/radiation_field.h"
#include "core/transport/scene_shading_view.h"

using namespace vorn;
using physics::Vec3;

namespace {

struct OpenSky {
    // A miss is reported as a hit at t_far with every index set to -1. The other ray queries
    // forward here, so they all agree on what a miss looks like.
    transport::SurfaceHit closest_hit(Vec3, Vec3, float, float t_far) const {
        transport::SurfaceHit h{};
        h.t = t_far;
        h.material = h.primitive = h.global_primitive = h.instance = -1;
        return h;
    }
    transport::SurfaceHit closest_hit_past_boundary(Vec3 o, Vec3 d, float t_near, float t_far) const {
        return closest_hit(o, d, t_near, t_far);
    }
    transport::SurfaceHit opaque_hit_on_segment(Vec3 o, Vec3 d, float t_far) const {
        return closest_hit(o, d, 0.0f, t_far);
    }
    // The sun is never blocked, which is why the sunlit sum is expected to be 1 below.
    bool sun_occluded(Vec3, Vec3, float) const { return false; }
    std::uint32_t containing_media(Vec3, Vec3, float, physics::ActiveMediumList& out) const {
        // The caller's list is overwritten, so no medium left from an earlier query can attenuate
        // the light.
        out = physics::ActiveMediumList{};
        return 0;
    }
    bool boundaries_on_segment(Vec3, Vec3, float, std::int32_t, physics::ActiveMediumList& out) const {
        out = physics::ActiveMediumList{};
        return true;
    }
};

struct Sums {
    // Must be declared before s, whose pointers are taken from this vector during initialisation.
    // A copied Sums would still point into the original's storage.
    std::vector<double> v = std::vector<double>(16, 0.0);  // eight vectors of two bands
    transport::RadiationFieldSums s{v.data(),     v.data() + 2,  v.data() + 4,  v.data() + 6,
                                    v.data() + 8, v.data() + 10, v.data() + 12, v.data() + 14};
};

}  // namespace

TEST(RadiationField, OpenSkyAbsorptionAndItsPartition) {
    // A Lambertian element, rho = (0.3, 0.6), partition = (0.25, 0.75) per band.
    scene::SceneContent c;
    c.num_bands = 2;
    c.spectral_params = {0.3f, 0.6f, 0.25f, 0.75f};
    c.materials.add_material(scene::kMaterialBuiltinSurface, 0, 1, physics::kLambertianSurfaceId);
    c.compile_materials();
    // Appended after compiling, so the entry comes behind the compiled ones. It reads two bands
    // from parameter 2 onwards, which gives 0.25 and 0.75.
    c.closures.property_fields.push_back({scene::kFieldSpectralOrConstant, 1, kQuantityAbsorptionPartition, 2, 2,
                                          0.0f, -1});
    const std::int32_t partition_field = static_cast<std::int32_t>(c.closures.property_fields.size() - 1);

    transport::BackwardPathScene k;
    transport::MediaPathScene m;
    scene::WorldPrimitive e{};
    e.a = {0.0f, 0.0f, 0.0f};
    e.b = {1.0f, 0.0f, 0.0f};
    e.c = {0.0f, 1.0f, 0.0f};
    e.normal = {0.0f, 0.0f, 1.0f};
    e.area = 0.5f;
    e.material_id = 0;
    const float sun_e[2] = {500.0f, 200.0f};
    const float sky[2] = {10.0f, 4.0f};
    transport::RadiationFieldScene f;
    // The table only refers to e, so e has to outlive f. The same holds for the sun and sky
    // arrays.
    f.elements.table = {&e, 1};
    f.n = 1;
    f.bands = 2;
    f.n_samples = 8;
    f.max_depth = 4;
    f.two_sided = true;
    // A unit vector (0.36 + 0.64 = 1) whose cosine with the element's normal is 0.8.
    f.sun = {0.6f, 0.0f, 0.8f};
    f.sun_irradiance = {sun_e, 2};
    f.sky_diffuse = {sky, 2};
    const float rho[2] = {0.3f, 0.6f};
    const float part[2] = {0.25f, 0.75f};

    for (bool with_field : {true, false}) {
        c.closures.surface_closures[0].absorption_partition = with_field ? partition_field : -1;
        // Built again after the closure is edited, so the view cannot carry the previous partition
        // setting.
        k.shading = transport::make_shading_view(c);
        for (bool partitioning : {true, false}) {
            f.partitioning = partitioning;
            Sums sums;
            float scratch[6];
            std::uint32_t failure = 0;
            transport::integrate_radiation_element(k, m, f, OpenSky{}, 0, sums.s, scratch, scratch + 2, scratch + 4,
                                                   failure);
            ASSERT_EQ(failure, 0u);
            // The copies need both the closure's field and the request; with either one absent,
            // their expected weight below is 0.
            const bool partitioned = with_field && partitioning;
            EXPECT_EQ(sums.s.partition, partitioned);
            EXPECT_NEAR(sums.s.sunlit, 1.0, 1e-6);
            for (int b = 0; b < 2; ++b) {
                const double a = 1.0 - rho[b];
                // Band 0 gives 0.7 * 500 * 0.8 = 280 and band 1 gives 0.4 * 200 * 0.8 = 64.
                const double direct = a * sun_e[b] * 0.8;
                // A uniform sky of radiance L delivers pi * L to a face, so band 0 absorbs 0.7 *
                // pi * 10, about 21.99. With no ground below, the bottom face receives the same,
                // but no sun.
                const double diffuse = a * 3.14159265 * sky[b];
                EXPECT_NEAR(sums.s.top[b], direct + diffuse, 1e-4 * (direct + diffuse)) << b;
                EXPECT_NEAR(sums.s.bottom[b], diffuse, 1e-4 * diffuse) << b;
                EXPECT_NEAR(sums.s.direct_top[b], direct, 1e-4 * direct) << b;
                EXPECT_EQ(sums.s.direct_bottom[b], 0.0);
                const double w = partitioned ? part[b] : 0.0;
                // Measured against the estimator's own sum, hence the tighter tolerance. The
                // direct part below is compared with the analytic value and gets 1e-4.
                EXPECT_NEAR(sums.s.part_top[b], w * sums.s.top[b], 1e-6 * sums.s.top[b]) << b;
                EXPECT_NEAR(sums.s.part_bottom[b], w * sums.s.bottom[b], 1e-6 * sums.s.bottom[b]) << b;
                EXPECT_NEAR(sums.s.part_direct_top[b], w * direct, 1e-4 * direct) << b;
            }
        }
    }
}
