/*
 * Checks wavelength lists, compiles sensor response curves into weights on the simulation grid,
 * and applies those weights to spectra. compile_srf_table() resamples each band linearly,
 * multiplies in the trapezoid widths and scales the row, so integrate_srf_table() needs just one
 * dot product per spectrum and band. Because each row sums to 1, a constant spectrum comes back as
 * that constant, up to rounding.
 */
#include "core/capabilities/spectral_bands.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "core/capabilities/input_checks.h"

namespace vorn {

void check_wavelength_list(const std::vector<float>& values, const std::string& label) {
    if (values.empty()) throw std::invalid_argument(label + " wavelengths cannot be empty");
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float v = values[i];
        if (!std::isfinite(v) || !(v > 0.0f)) {
            throw std::invalid_argument(label + " wavelengths must be finite and positive");
        }
        // Strict order is what the binary search in resample_response() needs, and it keeps the
        // interpolation from dividing by zero on a repeated wavelength.
        if (i > 0 && !(v > values[i - 1])) {
            throw std::invalid_argument(label + " wavelengths must be strictly increasing");
        }
    }
}

namespace {

// The band's response at each simulation wavelength; zero outside the SRF.
std::vector<float> resample_response(const std::vector<float>& w, const std::vector<float>& l,
                                     const std::vector<float>& r) {
    std::vector<float> out(w.size(), 0.0f);
    for (std::size_t k = 0; k < w.size(); ++k) {
        const float wk = w[k];
        if (wk < l.front() || wk > l.back()) continue;
        // The range test above guarantees a sample at or above wk, so j is a valid index.
        const std::size_t j = static_cast<std::size_t>(std::lower_bound(l.begin(), l.end(), wk) - l.begin());
        // An exact hit takes the sample itself. j is 0 only when wk equals the first wavelength,
        // so l[j - 1] below always exists.
        if (j == 0 || l[j] == wk) {
            out[k] = r[j];
        } else {
            // With samples 0.2 at 500 and 0.6 at 510, wk = 505 gives 0.5 * 0.4 + 0.2 = 0.4.
            out[k] = ((wk - l[j - 1]) / (l[j] - l[j - 1])) * (r[j] - r[j - 1]) + r[j - 1];
        }
    }
    return out;
}

}  // namespace

SrfTable compile_srf_table(const std::vector<float>& w, const std::vector<std::vector<float>>& srf_wavelengths,
                           const std::vector<std::vector<float>>& srf_responses) {
    check_wavelength_list(w, "simulation");
    if (srf_wavelengths.empty() || srf_wavelengths.size() != srf_responses.size()) {
        throw std::invalid_argument("SRF wavelength and response band lists must be non-empty and have equal lengths");
    }
    check_device_index(w.size(), "simulation wavelength count");
    check_device_index(srf_wavelengths.size(), "SRF band count");
    const std::size_t m = w.size();
    const std::size_t b_count = srf_wavelengths.size();
    SrfTable table;
    // The zero fill matters: the trapezoid loop adds to the entries instead of setting them.
    table.weights.assign(checked_extent_product({b_count, m}, "SRF weight table"), 0.0f);
    for (std::size_t b = 0; b < b_count; ++b) {
        const std::vector<float>& l = srf_wavelengths[b];
        const std::vector<float>& r = srf_responses[b];
        check_wavelength_list(l, "SRF");
        const std::size_t n = l.size();
        if (r.size() != n) throw std::invalid_argument("each SRF response must match its wavelength count");
        if (n < 2) throw std::invalid_argument("each SRF requires at least two wavelength samples");
        bool positive = false;
        for (const float v : r) {
            if (!std::isfinite(v) || v < 0.0f) throw std::invalid_argument("SRF responses must be finite and non-negative");
            positive = positive || v > 0.0f;
        }
        if (!positive) throw std::invalid_argument("each SRF response must contain a positive value");
        // The tolerance grows with the larger end wavelength and forgives rounding at the edges.
        // For an SRF ending at 1000 it is about 0.00095, so a grid ending at 999.9995 still covers
        // it.
        const float tol = std::max({std::fabs(l[0]), std::fabs(l[n - 1]), 1.0f}) * 9.536743e-07f;
        if (l[0] + tol < w[0] || l[n - 1] - tol > w[m - 1]) {
            throw std::invalid_argument("simulation wavelengths must cover every SRF domain");
        }
        const std::vector<float> resampled = resample_response(w, l, r);
        float* row = table.weights.data() + b * m;
        float sum = 0.0f;
        // A single grid point has no interval to integrate over, so its response stands in as the
        // weight and scaling brings it to 1.
        if (m == 1) {
            row[0] = resampled[0];
            sum = resampled[0];
        } else {
            // Each interval gives half its width times the response to both its ends, so inner
            // points collect from two sides. On a grid of 500, 510, 530 with response 1 the row is
            // 5, 15, 10; divided by the sum 30 it becomes 1/6, 1/2, 1/3.
            for (std::size_t k = 1; k < m; ++k) {
                const float delta = w[k] - w[k - 1];
                const float a = resampled[k - 1] * 0.5f * delta;
                const float c = resampled[k] * 0.5f * delta;
                row[k - 1] += a;
                row[k] += c;
                sum = sum + c + a;
            }
        }
        // A narrow SRF can pass the coverage test and still miss every grid point, such as one
        // from 501 to 504 on a grid of 500 and 510. Its sum is 0 and could not be inverted below.
        if (!(sum > 0.0f) || !std::isfinite(sum)) {
            throw std::invalid_argument("SRF has zero overlap with simulation wavelengths");
        }
        const float inverse = 1.0f / sum;
        for (std::size_t k = 0; k < m; ++k) row[k] *= inverse;
    }
    table.wavelength_count = static_cast<std::int32_t>(m);
    table.band_count = static_cast<std::int32_t>(b_count);
    return table;
}

void integrate_srf_table(const float* spectra, std::uint64_t row_count, const SrfTable& table, float* out) {
    if (spectra == nullptr || out == nullptr) throw std::invalid_argument("SRF integration buffers cannot be null");
    // The table's fields are public and start at zero, so a default or hand-filled table can
    // arrive here; a size mismatch would make the loops read past the weights.
    if (table.wavelength_count <= 0 || table.band_count <= 0 ||
        table.weights.size() !=
            static_cast<std::size_t>(table.wavelength_count) * static_cast<std::size_t>(table.band_count)) {
        throw std::invalid_argument("compiled SRF table is invalid");
    }
    // Widened to 64 bits so that the products row * m and b * m are not formed in 32.
    const std::int64_t m = table.wavelength_count;
    const std::int64_t b_count = table.band_count;
    const float* weights = table.weights.data();
    // All throws come before the parallel loop, since an exception must not leave an OpenMP
    // region. Each row writes its own b_count outputs and sums in a fixed order, so the result
    // does not depend on the thread count.
    const std::int64_t rows = static_cast<std::int64_t>(row_count);
#pragma omp parallel for schedule(static)
    for (std::int64_t row = 0; row < rows; ++row) {
        const float* in = spectra + row * m;
        float* dst = out + row * b_count;
        for (std::int64_t b = 0; b < b_count; ++b) {
            const float* wb = weights + b * m;
            double sum = 0.0;
            for (std::int64_t k = 0; k < m; ++k) sum += static_cast<double>(wb[k]) * static_cast<double>(in[k]);
            dst[b] = static_cast<float>(sum);
        }
    }
}

}  // namespace vorn
