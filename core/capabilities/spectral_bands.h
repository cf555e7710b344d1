// Sensor band values from spectra sampled on the simulation's wavelength
// grid: each band's spectral response function (SRF) is resampled onto the
// grid and turned into normalised trapezoid weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

struct SrfTable {
    std::int32_t wavelength_count = 0;  // M
    std::int32_t band_count = 0;        // B
    std::vector<float> weights;         // B x M, each row sums to 1
};

// Non-empty, finite, positive and strictly increasing; the message starts
// with the label.
void check_wavelength_list(const std::vector<float>& values, const std::string& label);

SrfTable compile_srf_table(const std::vector<float>& simulation_wavelengths,
                           const std::vector<std::vector<float>>& srf_wavelengths,
                           const std::vector<std::vector<float>>& srf_responses);

// out[row * B + b] = sum_k weights[b * M + k] * spectra[row * M + k], summed in
// double precision. Runs rows in parallel; safe to call without the
// interpreter lock.
void integrate_srf_table(const float* spectra, std::uint64_t row_count, const SrfTable& table, float* out);

}  // namespace vorn
