#include "core/capabilities/bessel_tables.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/physics/constants.h"

namespace vorn {
namespace {

using physics::kPiDouble;

// Starting order of the downward recurrence. It must lie well above the
// argument, by a margin that grows like its cube root, or the recurrence
// mixes in the second solution; and above the highest order wanted. Decided
// in floating point so that a huge or non-finite argument never reaches an
// integer conversion.
int recurrence_start(double magnitude, int orders) {
    int start = 80;  // far beyond any use, or not finite: the table is not meaningful
    if (magnitude < 60.0) {
        start = std::max(51, static_cast<int>(magnitude) + 20);
    } else if (magnitude < 1e5) {
        start = static_cast<int>(magnitude + 20.0 + 10.0 * std::cbrt(magnitude));
    }
    return std::max(start, orders + 19);
}

}  // namespace

void bessel_j_table(double x, double* j, int orders) {
    std::fill(j, j + orders, 0.0);
    if (std::fabs(x) < 1e-12) {
        j[0] = 1.0;
        return;
    }
    const int n_start = recurrence_start(std::fabs(x), orders);
    std::vector<double> v(static_cast<std::size_t>(n_start) + 2, 0.0);
    v[n_start + 1] = 0.0;
    v[n_start] = 1e-30;
    for (int k = n_start; k >= 1; --k) {
        v[k - 1] = (2.0 * k / x) * v[k] - v[k + 1];
        if (std::fabs(v[k - 1]) > 1e30) {
            for (int i = k - 1; i <= n_start + 1; ++i) v[i] *= 1e-30;
        }
    }
    double norm = v[0];
    for (int k = 2; k <= n_start; k += 2) norm += 2.0 * v[k];
    for (int n = 0; n < orders; ++n) j[n] = v[n] / norm;
}

void bessel_y01(double x, double& y0, double& y1) {
    if (x < 8.0) {
        const double gamma = 0.5772157;
        const double w = -x * x / 4.0;
        double t = 1.0;        // (-x^2/4)^k / (k!)^2
        double u = 1.0;        // (-x^2/4)^k / (k! (k+1)!)
        double harmonic = 0.0;  // H_k
        double sum_t = 0.0, sum_ht = 0.0, sum_u = 0.0, sum_hu = 0.0;
        for (int k = 0; k < 40; ++k) {
            if (k > 0) {
                t *= w / (static_cast<double>(k) * k);
                u *= w / (static_cast<double>(k) * (k + 1));
                harmonic += 1.0 / k;
            }
            const double next_harmonic = harmonic + 1.0 / (k + 1);
            sum_t += t;
            sum_ht += harmonic * t;
            sum_u += u;
            sum_hu += (harmonic + next_harmonic) * u;
            if (k >= 4 && std::fabs(t) < 1e-12 * std::fabs(sum_t)) break;
        }
        const double log_term = std::log(x / 2.0) + gamma;
        const double j1 = x / 2.0 * sum_u;
        y0 = 2.0 / kPiDouble * (log_term * sum_t - sum_ht);
        y1 = 2.0 / kPiDouble * (log_term * j1 - 1.0 / x) - x / (2.0 * kPiDouble) * sum_hu;
        return;
    }
    const double y = 8.0 / x;
    const double z = y * y;
    const double a = std::sqrt(0.63661975 / x);
    const double p0 = 1.0 + z * (-0.0010986286 + z * (2.7345104e-5 + z * (-2.0733708e-6 + z * 2.0938872e-7)));
    const double q0 = -0.015625 + z * (0.00014304888 + z * (-6.9111475e-6 + z * (7.621095e-7 - z * 9.349352e-8)));
    const double p1 = 1.0 + z * (0.00183105 + z * (-3.5163965e-5 + z * (2.4575202e-6 - z * 2.4033702e-7)));
    const double q1 = 0.046875 + z * (-0.00020026909 + z * (8.449199e-6 + z * (-8.822899e-7 + z * 1.05787414e-7)));
    y0 = a * (std::sin(x - 0.7853982) * p0 + std::cos(x - 0.7853982) * y * q0);
    y1 = a * (std::sin(x - 2.3561945) * p1 + std::cos(x - 2.3561945) * y * q1);
}

void bessel_y_table(double x, double* y, int orders) {
    bessel_y01(x, y[0], y[1]);
    for (int n = 1; n + 1 < orders; ++n) y[n + 1] = (2.0 * n / x) * y[n] - y[n - 1];
}

std::complex<double> bessel_j0_series(std::complex<double> z) {
    const std::complex<double> w = -z * z / 4.0;
    std::complex<double> term = 1.0;
    std::complex<double> sum = term;
    for (int k = 1; k < 249; ++k) {
        term *= w / (static_cast<double>(k) * k);
        sum += term;
        if (k > 8 && std::abs(term) < 1e-14 * std::abs(sum)) break;
    }
    return sum;
}

void bessel_j_table_complex(std::complex<double> z, std::complex<double>* j, int orders) {
    std::fill(j, j + orders, std::complex<double>(0.0, 0.0));
    if (std::abs(z) < 1e-12) {
        j[0] = 1.0f;
        return;
    }
    const int n_start = recurrence_start(std::abs(z), orders);
    std::vector<std::complex<double>> v(static_cast<std::size_t>(n_start) + 2, 0.0);
    v[n_start] = 1e-30;
    for (int k = n_start; k >= 1; --k) {
        v[k - 1] = (2.0 * k / z) * v[k] - v[k + 1];
        if (std::norm(v[k - 1]) > 1e200) {
            for (int i = k - 1; i <= n_start + 1; ++i) v[i] *= 1e-100;
        }
    }
    // Fix the scale of the recurred values. The power series of J_0 loses
    // about exp(|Re z|) of its precision to cancellation, the sum rule
    // J_0 + 2 sum J_2k = 1 (true for every z) about exp(|Im z|); take the
    // better conditioned one. The series also cannot be used where the
    // recurred J_0 is near a zero of J_0.
    double table_norm = 0.0;
    for (int n = 0; n < orders; ++n) table_norm += std::norm(v[n]);
    const bool series_better = std::fabs(z.imag()) > std::fabs(z.real()) && std::norm(v[0]) >= 1e-6 * table_norm;
    std::complex<double> scale;
    if (series_better) {
        scale = bessel_j0_series(z) / v[0];
    } else {
        std::complex<double> sum = v[0];
        for (int k = 2; k <= n_start; k += 2) sum += 2.0 * v[k];
        scale = 1.0 / sum;
    }
    for (int n = 0; n < orders; ++n) j[n] = v[n] * scale;
}

void bessel_j_table_complex(std::complex<double> z, std::complex<float> (&j)[kBesselOrders]) {
    std::complex<double> wide[kBesselOrders];
    bessel_j_table_complex(z, wide, kBesselOrders);
    for (int n = 0; n < kBesselOrders; ++n) j[n] = std::complex<float>(wide[n]);
}

}  // namespace vorn
