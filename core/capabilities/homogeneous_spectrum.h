// Per-band table of a homogeneous participating medium: absorption,
// scattering and asymmetry resampled from the medium's own wavelength grid
// onto the requested bands, plus the medium's thermal source.
#pragma once

#include <vector>

namespace vorn {

struct HomogeneousSpectrum {
    // Four blocks of M values: absorption, scattering, asymmetry, source.
    std::vector<float> table;
    float max_extinction = 0.0f;
    float max_scattering = 0.0f;
};

// Wavelengths in nm, coefficients in the medium's units (one value, constant
// over wavelength, or one per grid wavelength), temperature in K. The source
// is absorption times Planck radiance in W m^-2 sr^-1 nm^-1. Throws
// std::invalid_argument; never extrapolates beyond the grid.
HomogeneousSpectrum compile_homogeneous_spectrum(const std::vector<float>& grid,
                                                 const std::vector<float>& absorption,
                                                 const std::vector<float>& scattering,
                                                 const std::vector<float>& asymmetry,
                                                 const std::vector<float>& requested,
                                                 double temperature);

}  // namespace vorn
