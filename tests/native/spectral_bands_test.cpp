/*
 * Exercises the integration of spectra against a compiled SRF table, first its refusals and then
 * its results. Tables come from compile_srf_table, and the bad ones are copies of a good table
 * with one field spoiled. Flat spectra keep the expected output simple, since a flat row must
 * return its own constant in each band.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/capabilities/spectral_bands.h"
#include "tests/native/test_support.h"

namespace {

using vorn::test::message_of;

using vorn::SrfTable;

std::string integration_failure(const float* spectra, const SrfTable& table, float* out) {
    return message_of<std::invalid_argument>([&] { vorn::integrate_srf_table(spectra, 1, table, out); });
}

TEST(SrfIntegration, RejectsNullBuffersAndInconsistentTables) {
    const SrfTable good = vorn::compile_srf_table({400.0f, 500.0f}, {{400.0f, 500.0f}}, {{1.0f, 1.0f}});
    float in[2] = {2.0f, 2.0f};
    float out[1] = {0.0f};
    EXPECT_EQ(integration_failure(nullptr, good, out), "SRF integration buffers cannot be null");
    EXPECT_EQ(integration_failure(in, good, nullptr), "SRF integration buffers cannot be null");

    // Each copy breaks one rule and leaves the rest intact, so no other fault can cause the
    // refusal.
    SrfTable no_bands = good;
    no_bands.band_count = 0;
    SrfTable no_wavelengths = good;
    no_wavelengths.wavelength_count = 0;
    SrfTable short_weights = good;
    short_weights.weights.pop_back();
    for (const SrfTable& bad : {no_bands, no_wavelengths, short_weights}) {
        EXPECT_EQ(integration_failure(in, bad, out), "compiled SRF table is invalid");
    }
    EXPECT_EQ(integration_failure(in, good, out), "");
    EXPECT_FLOAT_EQ(out[0], 2.0f);
}

TEST(SrfIntegration, ManyRowsMatchTheirOwnSums) {
    // Rows are split among threads; each row's result depends only on its row.
    const std::vector<float> grid = {400.0f, 450.0f, 520.0f, 700.0f};
    const SrfTable table = vorn::compile_srf_table(grid, {{400.0f, 700.0f}, {450.0f, 520.0f}},
                                                   {{1.0f, 3.0f}, {2.0f, 2.0f}});
    const std::uint64_t rows = 10000;
    // The -1 fill lies outside the expected range of 0 to 9999, so a row that no thread wrote
    // would fail.
    std::vector<float> spectra(rows * 4), out(rows * 2, -1.0f);
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (int k = 0; k < 4; ++k) spectra[r * 4 + k] = static_cast<float>(r);  // constant per row
    }
    vorn::integrate_srf_table(spectra.data(), rows, table, out.data());
    for (std::uint64_t r = 0; r < rows; ++r) {
        // The tolerance grows with the row value: 1e-6 for row 0, about 0.01 for row 9999.
        ASSERT_NEAR(out[r * 2], static_cast<float>(r), 1e-6 * static_cast<double>(r) + 1e-6) << r;
        ASSERT_NEAR(out[r * 2 + 1], static_cast<float>(r), 1e-6 * static_cast<double>(r) + 1e-6) << r;
    }
}

}  // namespace
