/*
 * Resamples a medium's absorption, scattering and asymmetry onto the requested wavelengths and
 * derives a thermal source for each band. The whole input grid and all coefficients are validated
 * first, because the interpolation relies on a strictly increasing grid and matching lengths. Each
 * band is then checked for coverage, interpolated, tested for overflow and written to the table,
 * while the two maxima are updated.
 */
#include "core/capabilities/homogeneous_spectrum.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "core/physics/planck.h"

namespace vorn {
namespace {

// A single value needs no grid; with an empty grid it is the only length that passes. Asymmetry
// must lie strictly between -1 and 1, the other coefficients at or above 0.
void check_coefficients(const std::vector<float>& values, std::size_t grid_size, bool is_asymmetry) {
    if (values.empty() || (values.size() != 1 && values.size() != grid_size)) {
        throw std::invalid_argument("spectral coefficients require explicit matching wavelengths");
    }
    for (const float v : values) {
        const bool ok = std::isfinite(v) && (is_asymmetry ? std::fabs(v) < 1.0f : v >= 0.0f);
        if (!ok) throw std::invalid_argument("invalid homogeneous spectral coefficient");
    }
}

// Linear interpolation on the grid; lambda lies within the grid's range.
float coefficient_at(const std::vector<float>& grid, const std::vector<float>& values, float lambda) {
    if (values.size() == 1) return values[0];
    // h is the first grid point not below lambda. On a grid of 400, 500, 600, lambda = 450 gives h
    // = 1 and w = 0.5; h is 0 only when lambda equals the first point, which has no left
    // neighbour.
    const std::size_t h =
        static_cast<std::size_t>(std::lower_bound(grid.begin(), grid.end(), lambda) - grid.begin());
    if (h == 0) return values[0];
    const float w = (lambda - grid[h - 1]) / (grid[h] - grid[h - 1]);
    return (1.0f - w) * values[h - 1] + w * values[h];
}

}  // namespace

HomogeneousSpectrum compile_homogeneous_spectrum(const std::vector<float>& grid,
                                                 const std::vector<float>& absorption,
                                                 const std::vector<float>& scattering,
                                                 const std::vector<float>& asymmetry,
                                                 const std::vector<float>& requested,
                                                 double temperature) {
    if (!std::isfinite(temperature) || temperature < 0.0) {
        throw std::invalid_argument("invalid homogeneous temperature in native precision");
    }
    if (requested.empty()) throw std::invalid_argument("empty requested wavelengths");
    for (std::size_t i = 0; i < grid.size(); ++i) {
        const float g = grid[i];
        if (!std::isfinite(g) || !(g > 0.0f) || (i > 0 && !(g > grid[i - 1]))) {
            throw std::invalid_argument("wavelength grid must increase strictly in nm");
        }
    }
    check_coefficients(absorption, grid.size(), false);
    check_coefficients(scattering, grid.size(), false);
    check_coefficients(asymmetry, grid.size(), true);

    const std::size_t m = requested.size();
    HomogeneousSpectrum out;
    out.table.assign(4 * m, 0.0f);
    for (std::size_t i = 0; i < m; ++i) {
        const float lambda = requested[i];
        // Without a grid the coefficients are constants, so any positive finite wavelength is
        // covered.
        const bool covered =
            std::isfinite(lambda) && lambda > 0.0f &&
            (grid.empty() || (lambda >= grid.front() && lambda <= grid.back()));
        if (!covered) {
            throw std::invalid_argument(
                "requested wavelength outside medium coverage; no extrapolation performed");
        }
        const float a = coefficient_at(grid, absorption, lambda);
        const float s = coefficient_at(grid, scattering, lambda);
        const float g = coefficient_at(grid, asymmetry, lambda);
        float source = 0.0f;
        // A band that does not absorb, or a medium at 0 K, keeps a zero source without evaluating
        // the Planck function.
        if (a > 0.0f && temperature > 0.0) {
            source = static_cast<float>(static_cast<double>(a) *
                                        physics::planck_radiance_nm(lambda, temperature));
        }
        if (!std::isfinite(source)) throw std::invalid_argument("homogeneous source overflows native precision");
        const float extinction = a + s;
        if (!std::isfinite(extinction)) throw std::invalid_argument("extinction overflows native precision");
        // Blocks are laid out one after another: with m = 3, band 1 fills entries 1, 4, 7 and 10.
        out.table[i] = a;
        out.table[m + i] = s;
        out.table[2 * m + i] = g;
        out.table[3 * m + i] = source;
        // The maximum is taken over per-band sums, not summed from separate maxima: absorption {1,
        // 0} with scattering {0, 2} gives 2, not 3.
        out.max_extinction = std::max(out.max_extinction, extinction);
        out.max_scattering = std::max(out.max_scattering, s);
    }
    return out;
}

}  // namespace vorn
