// Tables of Bessel functions of orders 0 .. orders-1 for the cylinder
// series; 32 orders unless a thicker cylinder needs more.
#pragma once

#include <complex>

namespace vorn {

constexpr int kBesselOrders = 32;

// J_n(x), real x, by normalised downward recurrence.
void bessel_j_table(double x, double* j, int orders);
// Y_0 and Y_1 for x > 0.
void bessel_y01(double x, double& y0, double& y1);
// Y_n(x), x > 0, by upward recurrence from Y_0 and Y_1 (orders >= 2).
void bessel_y_table(double x, double* y, int orders);
// J_0(z) from its power series.
std::complex<double> bessel_j0_series(std::complex<double> z);
// J_n(z), complex z: downward recurrence, scaled to J_0.
void bessel_j_table_complex(std::complex<double> z, std::complex<double>* j, int orders);
// The same, 32 orders stored in single precision.
void bessel_j_table_complex(std::complex<double> z, std::complex<float> (&j)[kBesselOrders]);

inline void bessel_j_table(double x, double (&j)[kBesselOrders]) { bessel_j_table(x, j, kBesselOrders); }
inline void bessel_y_table(double x, double (&y)[kBesselOrders]) { bessel_y_table(x, y, kBesselOrders); }

}  // namespace vorn
