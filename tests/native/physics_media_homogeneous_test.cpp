// Homogeneous media read from the flat spectral table: the compiled blocks
// are found at the medium's offset and never read past the table, and an
// absorbing, emitting slab in front of a background follows Beer's law and
// Kirchhoff's law (a thick slab radiates as a black body at its temperature).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/capabilities/homogeneous_spectrum.h"
#include "core/physics/homogeneous_medium.h"
#include "core/physics/planck.h"

using namespace vorn::physics;

TEST(HomogeneousMedium, BandsAreReadFromTheMediumsBlocks) {
    const std::vector<float> grid = {400.0f, 800.0f};
    const auto spectrum =
        vorn::compile_homogeneous_spectrum(grid, {0.1f, 0.5f}, {2.0f}, {0.3f, 0.7f}, {400.0f, 600.0f, 800.0f}, 1500.0);
    // The medium's blocks sit after 5 values of something else in the table.
    std::vector<float> table(5, -1.0f);
    table.insert(table.end(), spectrum.table.begin(), spectrum.table.end());
    table.push_back(-1.0f);
    ASSERT_TRUE(homogeneous_blocks_fit(5, 3, static_cast<int64_t>(table.size())));
    for (int b = 0; b < 3; ++b) {
        const HomogeneousBand band = homogeneous_band(table.data(), 5, 3, b);
        const float lambda = 400.0f + 200.0f * b;
        EXPECT_FLOAT_EQ(band.absorption, 0.1f + 0.2f * b);
        EXPECT_FLOAT_EQ(band.scattering, 2.0f);
        EXPECT_FLOAT_EQ(band.asymmetry, 0.3f + 0.2f * b);
        // The source is absorption times the Planck radiance at the medium's temperature.
        EXPECT_NEAR(band.source, band.absorption * planck_radiance_nm(lambda, 1500.0),
                    1e-5 * band.absorption * planck_radiance_nm(lambda, 1500.0));
    }
}

TEST(HomogeneousMedium, BlocksMustLieInsideTheTable) {
    struct Case {
        int64_t offset;
        int32_t bands;
        int64_t size;
        bool fits;
    };
    for (const Case c : std::vector<Case>{{0, 3, 12, true},
                                          {5, 3, 17, true},
                                          {5, 3, 16, false},
                                          {-1, 3, 100, false},
                                          {0, 0, 100, false},
                                          {2147483647, 3, 100, false}}) {
        EXPECT_EQ(homogeneous_blocks_fit(c.offset, c.bands, c.size), c.fits) << c.offset << " " << c.bands;
    }
}

TEST(HomogeneousMedium, AbsorbingSlabFollowsBeerAndKirchhoff) {
    // A slab of absorption sigma at temperature T seen against a background Lb
    // gives Lb e^(-sigma L) + B(T) (1 - e^(-sigma L)).
    const double lambda = 10000.0;  // thermal infrared, nm
    const double temperature = 290.0;
    const double planck = planck_radiance_nm(lambda, temperature);
    const auto spectrum = vorn::compile_homogeneous_spectrum({}, {0.0f}, {0.0f}, {0.0f}, {10000.0f}, temperature);
    ASSERT_EQ(spectrum.table[3], 0.0f);  // nothing absorbs, nothing emits
    struct Case {
        float sigma, length, background;
    };
    for (const Case c : std::vector<Case>{{0.2f, 1.0f, 3.0f}, {1.0f, 0.5f, 0.0f}, {0.05f, 10.0f, 12.0f},
                                          {3.0f, 2.0f, 5.0f}}) {
        const float source = static_cast<float>(c.sigma * planck);
        const AbsorbingSegment s = absorbing_segment(c.sigma, source, c.length);
        const double e = std::exp(-static_cast<double>(c.sigma) * c.length);
        const double expected = c.background * e + planck * (1.0 - e);
        EXPECT_NEAR(c.background * s.transmittance + s.emitted, expected, 1e-5 * expected) << c.sigma;
        // In equilibrium with a black-body background the slab changes nothing.
        EXPECT_NEAR(planck * s.transmittance + s.emitted, planck, 1e-5 * planck);
    }
    // Thick: the background is gone and the slab radiates B(T).
    const AbsorbingSegment thick = absorbing_segment(2.0f, static_cast<float>(2.0 * planck), 50.0f);
    EXPECT_LT(thick.transmittance, 1e-30f);
    EXPECT_NEAR(thick.emitted, planck, 1e-6 * planck);
    // Nearly transparent: the optically thin limit S L, continuous at sigma = 0.
    EXPECT_NEAR(absorbing_segment(1e-7f, 2.0f, 3.0f).emitted, 6.0f, 1e-5f);
    EXPECT_EQ(absorbing_segment(0.0f, 2.0f, 3.0f).emitted, 6.0f);
    EXPECT_EQ(absorbing_segment(0.0f, 2.0f, 3.0f).transmittance, 1.0f);
}
