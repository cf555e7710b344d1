/*
 * Sums the series for an infinitely long dielectric cylinder over azimuthal orders and turns it
 * into the vv and hh amplitudes of one with finite length. The amplitude function reduces the
 * three directions to a tilt psi and an azimuth phi, gets the modal sums for them, and projects
 * each polarization onto frames built from the axis and the propagation directions. Those frames
 * vanish along the axis, so zeros are returned there before anything is divided.
 */
#include "core/capabilities/cylinder_scattering.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/capabilities/bessel_tables.h"
#include "core/physics/constants.h"
#include "core/physics/vec3.h"

namespace vorn {
namespace {

using physics::kPiDouble;
using cd = std::complex<double>;
const cd kI(0.0, 1.0);

using physics::Vec3d;

Vec3d unit(Vec3d a) {
    const double n = std::sqrt(dot(a, a));
    return {a.x / n, a.y / n, a.z / n};
}

Vec3d k_of(DirectionAngles a) {
    return {std::sin(a.theta) * std::cos(a.phi), std::sin(a.theta) * std::sin(a.phi), std::cos(a.theta)};
}
Vec3d v_of(DirectionAngles a) {
    return {std::cos(a.theta) * std::cos(a.phi), std::cos(a.theta) * std::sin(a.phi), -std::sin(a.theta)};
}
Vec3d h_of(DirectionAngles a) { return cross(v_of(a), k_of(a)); }

double wavenumber(double frequency) { return 6.2831855 * frequency / 2.998e8; }

// Frames become undefined for a direction along the axis.
constexpr double kAlongAxis = 1e-6;

// Highest order of the modal series. Orders up to 30 resolve cylinders up
// to x0 = k0 r cos(psi) of about 20; thicker ones need terms up to a margin
// above x0 that grows like its cube root before the series has converged.
constexpr double kLargestSeriesArgument = 1e4;
// x0 = 20 already takes the second branch and gives 20 + 16.3 + 5, cut to order 41, while anything
// below stops at 30.
int modal_series_last_order(double x0) {
    if (x0 < 20.0) return 30;
    return static_cast<int>(x0 + 6.0 * std::cbrt(x0) + 5.0);
}

}  // namespace

DirectionAngles direction_angles(const float* d) {
    return {std::acos(std::clamp(static_cast<double>(d[2]), -1.0, 1.0)),
            std::atan2(static_cast<double>(d[1]), static_cast<double>(d[0]))};
}

DirectionAngles axis_angles(const float* axis) {
    DirectionAngles a = direction_angles(axis);
    const double z = axis[2];
    // For an axis such as (1e-9, 1e-9, 1) atan2 would report pi/4 from mere residue, and the local
    // frames would turn with it.
    if (std::sqrt(std::max(0.0, 1.0 - z * z)) < 1e-6) a.phi = 0.0;
    return a;
}

CylinderModalSums cylinder_modal_sums(double frequency, double radius, cd eps, double psi, double phi) {
    CylinderModalSums out{};
    const double cos_psi = std::cos(psi);
    if (std::fabs(cos_psi) < kAlongAxis) return out;
    const double sin_psi = std::sin(psi);
    const double k0r = wavenumber(frequency) * radius;
    // Either sign convention for the imaginary part of the permittivity is accepted, as only its
    // magnitude enters.
    const cd e(eps.real(), std::fabs(eps.imag()));
    const double x0 = k0r * cos_psi;
    const cd s = std::sqrt(e - sin_psi * sin_psi);
    const cd x1 = k0r * s;
    // Negated comparisons make a NaN argument throw too. The limit on x0 also bounds the tables,
    // at 10136 entries for x0 = 1e4.
    if (!(x0 <= kLargestSeriesArgument) || !(std::abs(x1) < 10.0 * kLargestSeriesArgument)) {
        throw std::invalid_argument("trunk is too thick in wavelengths for the cylinder series");
    }

    const int last = modal_series_last_order(x0);
    const int orders = last + 2;  // order n uses n + 1
    std::vector<double> jn(orders), yn(orders);
    std::vector<cd> zn(orders);
    bessel_j_table(x0, jn.data(), orders);
    bessel_y_table(x0, yn.data(), orders);
    // Double precision: J_n grows like exp(|Im x1|) and lossy thick trunks
    // would overflow single precision.
    bessel_j_table_complex(x1, zn.data(), orders);

    // Couples the two polarizations. At normal incidence sin_psi is 0, so q and t vanish, en
    // reduces to -a_j / a_h, hn to -b_j / b_h, and sum_c stays 0.
    const cd q_factor = (sin_psi / k0r) * (1.0 / (e - sin_psi * sin_psi) - 1.0 / (cos_psi * cos_psi));
    cd sum_e = 0.0, sum_h = 0.0, sum_c = 0.0;
    for (int n = 0; n <= last; ++n) {
        const cd q = static_cast<double>(n) * q_factor;
        const double j = jn[n];
        // Derivatives come from the recurrence f_n' = (n / x) f_n - f_(n+1), which is why the
        // tables hold one order beyond the last.
        const double jp = (n / x0) * jn[n] - jn[n + 1];
        const double yp = (n / x0) * yn[n] - yn[n + 1];
        const cd hk(j, yn[n]);
        const cd hkp(jp, yp);
        const cd z = zn[n];
        const cd zp = (static_cast<double>(n) / x1) * zn[n] - zn[n + 1];
        const cd a_j = (e / s) * zp * j - jp * z / cos_psi;
        const cd b_j = (1.0 / s) * zp * j - jp * z / cos_psi;
        const cd a_h = (e / s) * zp * hk - z * hkp / cos_psi;
        const cd b_h = (1.0 / s) * zp * hk - z * hkp / cos_psi;
        const cd qzh = q * z * hk;
        const cd r = a_h * b_h - qzh * qzh;
        const cd t = q * q * z * z * j * hk;
        if (std::norm(r) <= 1e-60) continue;
        const cd en = (t - a_j * b_h) / r;
        const cd hn = (t - a_h * b_j) / r;
        const cd cn = kI * (2.0 / (kPiDouble * x0)) * q * z * z / (r * cos_psi);
        const double sign = (n % 2 == 0) ? 1.0 : -1.0;
        // Orders n and -n are folded together: the even cosine terms count twice except at n = 0,
        // and the odd sine terms have no order 0.
        const double weight = n == 0 ? 1.0 : 2.0;
        sum_e += weight * sign * std::cos(n * phi) * en;
        sum_h += weight * sign * std::cos(n * phi) * hn;
        if (n >= 1) sum_c += sign * 2.0 * kI * std::sin(n * phi) * cn;
    }
    out.e = std::complex<float>(sum_e);
    out.h = std::complex<float>(sum_h);
    out.c = std::complex<float>(sum_c);
    return out;
}

CoPolarAmplitudes cylinder_scattering_amplitudes(DirectionAngles incident, DirectionAngles scattered,
                                                 DirectionAngles axis, double frequency, double radius,
                                                 double length, cd eps) {
    const Vec3d ki = k_of(incident);
    const Vec3d ks = k_of(scattered);
    const Vec3d c = k_of(axis);
    const double ci = std::clamp(dot(c, ki), -1.0, 1.0);
    const double cs = std::clamp(dot(c, ks), -1.0, 1.0);
    // The sine of the angle to the axis equals cos(psi): incidence 30 degrees off the axis gives
    // ci = 0.866, cos_psi = 0.5 and psi = 60 degrees.
    const double cos_psi = std::sqrt(1.0 - ci * ci);
    const double sin_beta_s = std::sqrt(1.0 - cs * cs);
    if (cos_psi < kAlongAxis || sin_beta_s < kAlongAxis) return {0.0, 0.0};
    const double psi = std::fabs(std::asin(-ci));

    // Scattering azimuth about the axis, from the projections of -k_i and k_s.
    const Vec3d hc = h_of(axis);
    const Vec3d vc = v_of(axis);
    const double a1 = dot(hc, -ki), a2 = dot(vc, -ki);
    const double b1 = dot(hc, ks), b2 = dot(vc, ks);
    const double norms = std::sqrt((a1 * a1 + a2 * a2) * (b1 * b1 + b2 * b2));
    // Backscatter (ks = -ki) gives phi = 0 and forward scatter pi. acos loses the side, so the
    // next line restores the sign, which matters only to the sine sum c.
    double phi = std::acos(std::clamp((a1 * b1 + a2 * b2) / norms, -1.0, 1.0));
    if (dot(hc, ki) * dot(vc, ks) - dot(vc, ki) * dot(hc, ks) < 0.0) phi = -phi;

    const CylinderModalSums sums = cylinder_modal_sums(frequency, radius, eps, psi, phi);
    const cd se(sums.e), sh(sums.h);
    const cd cc = kI * cd(sums.c);

    // The unit vectors p, q and r, t are normal to ki and ks; the cross products with the axis
    // have non-zero length because of the early return above.
    const Vec3d p = unit(cross(ki, c));
    const Vec3d q = unit(cross(ki, p));
    const Vec3d r = unit(cross(ks, c));
    const Vec3d t = unit(cross(ks, r));

    const double axial = dot(c, ks - ki);
    double mu = 1.0;
    // sin(xl) / xl is the interference along the length, 1 in the limit of axial = 0; small values
    // keep mu at 1 and avoid 0 / 0.
    if (std::fabs(axial) >= 0.01) {
        const double xl = wavenumber(frequency) * axial * length / 2.0;
        mu = std::sin(xl) / xl;
    }
    const double prefactor = -(length * sin_beta_s / (kPiDouble * cos_psi)) * mu;

    auto amplitude = [&](Vec3d a, Vec3d b) {
        // Resolves the incident polarization a on p and q, mixes it through the modal sums, and
        // reads the result along b in the scattered frame r, t.
        const cd x = dot(a, p) * sh - dot(a, q) * cc;
        const cd y = dot(a, q) * se + dot(a, p) * cc;
        return kI * prefactor * (dot(b, r) * x + dot(b, t) * y);
    };
    return {amplitude(v_of(incident), v_of(scattered)), amplitude(h_of(incident), h_of(scattered))};
}

}  // namespace vorn
