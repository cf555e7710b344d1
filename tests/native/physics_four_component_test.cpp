// The shared four-component rules: the sample ray of an orthographic sensor,
// the label of a pixel's class counts and the fractions.
#include <gtest/gtest.h>

#include <vector>

#include "core/physics/four_component.h"

namespace phys = vorn::physics;

TEST(FourComponent, LabelIsTheLargestClassTiesGoingToTheLowerOne) {
    struct Case {
        int c0, c1, c2, c3, hits, label;
    };
    for (const Case c : std::vector<Case>{{0, 0, 0, 0, 0, 0},     // nothing hit
                                          {3, 3, 0, 0, 6, 1},     // tie: sunlit terrain
                                          {0, 2, 2, 2, 6, 2},     // three-way tie
                                          {1, 0, 4, 4, 9, 3},     // tie between the shaded classes
                                          {0, 0, 0, 5, 5, 4},
                                          {2, 1, 0, 3, 6, 4}}) {
        EXPECT_EQ(phys::four_component_label(c.c0, c.c1, c.c2, c.c3, c.hits), c.label)
            << c.c0 << " " << c.c1 << " " << c.c2 << " " << c.c3;
    }
    // Fractions are of the requested samples: misses lower them.
    EXPECT_EQ(phys::four_component_fraction(2, 4, 8), 0.25f);
    EXPECT_EQ(phys::four_component_fraction(0, 0, 8), 0.0f);
}

TEST(FourComponentRay, OrthographicRayStartsOnTheImagePlaneAndLooksDownTheCameraAxis) {
    phys::CameraModel c;
    c.width = 4;
    c.height = 2;
    c.ortho_w = 8.0f;
    c.ortho_h = 2.0f;
    // A camera at (5, 6, 10) looking straight down, its axis given with length 3.
    const float xf[16] = {1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 3, 10, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) c.xform[i] = xf[i];
    phys::Vec3 o, d;
    ASSERT_TRUE(phys::four_component_ray(c, 3, 1, 0.5f, 0.5f, o, d));
    // Pixel (3, 1) centre: u = (3.5 / 4 - 0.5) 8 = 3, v = (1.5 / 2 - 0.5) 2 = 0.5.
    EXPECT_FLOAT_EQ(o.x, 8.0f);
    EXPECT_FLOAT_EQ(o.y, 6.5f);
    EXPECT_FLOAT_EQ(o.z, 10.0f);
    EXPECT_FLOAT_EQ(d.x, 0.0f);
    EXPECT_FLOAT_EQ(d.y, 0.0f);
    EXPECT_FLOAT_EQ(d.z, -1.0f);
    // A camera without a z axis gives no ray.
    c.xform[10] = 0.0f;
    EXPECT_FALSE(phys::four_component_ray(c, 0, 0, 0.5f, 0.5f, o, d));
}
