/*
 * Checks the microwave models against results known independently of them: closed formulas,
 * limiting cases, mathematical identities and required trends. A typical test works out a
 * reference in double precision, calls the model with the same inputs and compares within a
 * tolerance set by single-precision rounding or by how rough the limit is. Where no closed value
 * is at hand, as for wet soil, it checks ordering, continuity or linearity instead. The tests
 * share nothing but constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "core/capabilities/bessel_tables.h"
#include "core/capabilities/cylinder_scattering.h"
#include "core/capabilities/microwave_soil.h"
#include "core/capabilities/microwave_trunk.h"
#include "core/physics/fresnel.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// --- Fresnel reflectivity of a dielectric half-space ------------------------

TEST(Fresnel, LosslessDielectricMatchesSnellAndVanishesAtBrewster) {
    // The reference amplitudes come from Snell's law in double precision. Squaring them gives
    // reflectivity, so their sign drops out of the comparison.
    for (const float eps : {1.5f, 4.0f, 25.0f}) {
        const double n = std::sqrt(static_cast<double>(eps));
        for (const double deg : {0.0, 10.0, 35.0, 60.0, 80.0, 89.0}) {
            const double ci = std::cos(deg * kPi / 180.0);
            const double st = std::sin(deg * kPi / 180.0) / n;
            const double ct = std::sqrt(1.0 - st * st);
            const double rs = (ci - n * ct) / (ci + n * ct);
            const double rp = (n * ci - ct) / (n * ci + ct);
            const vorn::physics::FresnelPair r = vorn::physics::fresnel_reflectivity(static_cast<float>(ci), eps, 0.0f);
            EXPECT_NEAR(r.h, rs * rs, 2e-6) << eps << " " << deg;
            EXPECT_NEAR(r.v, rp * rp, 2e-6) << eps << " " << deg;
        }
        // The Brewster angle has tangent n, hence cosine 1 / sqrt(1 + eps). For eps = 4 that is
        // 0.447, the refracted cosine is 0.894, and n * ci = 2 * 0.447 equals it, so the numerator
        // of rp is zero.
        const float brewster_cos = static_cast<float>(1.0 / std::sqrt(1.0 + eps));
        EXPECT_LT(vorn::physics::fresnel_reflectivity(brewster_cos, eps, 0.0f).v, 1e-6f) << eps;
    }
}

TEST(Fresnel, LossyDielectricPolarisationsAgreeAtNadirAndReachOneAtGrazing) {
    // The value -3 repeats the loss of 3 with the opposite sign. The reference follows it to the
    // conjugate root, whose reflectivity is the same.
    for (const float im : {0.5f, 3.0f, -3.0f}) {
        const vorn::physics::FresnelPair nadir = vorn::physics::fresnel_reflectivity(1.0f, 12.0f, im);
        const std::complex<double> root = std::sqrt(std::complex<double>(12.0, im));
        EXPECT_NEAR(nadir.h, std::norm((1.0 - root) / (1.0 + root)), 1e-6);
        EXPECT_NEAR(nadir.h, nadir.v, 1e-6);
        // With a cosine of zero the interface terms alone remain in both ratios, so each amplitude
        // has magnitude one whatever the permittivity.
        const vorn::physics::FresnelPair grazing = vorn::physics::fresnel_reflectivity(0.0f, 12.0f, im);
        EXPECT_FLOAT_EQ(grazing.h, 1.0f);
        EXPECT_FLOAT_EQ(grazing.v, 1.0f);
    }
    // The sign convention of the loss does not matter.
    const auto plus = vorn::physics::fresnel_reflectivity(0.4f, 8.0f, 2.0f);
    const auto minus = vorn::physics::fresnel_reflectivity(0.4f, 8.0f, -2.0f);
    EXPECT_FLOAT_EQ(plus.h, minus.h);
    EXPECT_FLOAT_EQ(plus.v, minus.v);
}

// --- Bessel tables ----------------------------------------------------------

TEST(Bessel, WronskianHoldsOnBothSidesOfTheAsymptoticSwitch) {
    for (const double x : {0.05, 0.5, 3.0, 7.99, 8.0, 12.5, 40.0, 70.0, 90.0, 150.0}) {
        double j[vorn::kBesselOrders], y[vorn::kBesselOrders];
        vorn::bessel_j_table(x, j);
        vorn::bessel_y_table(x, y);
        // The Wronskian J_{n+1} Y_n - J_n Y_{n+1} equals 2 / (pi x) for every order. It runs from
        // about 12.7 at x = 0.05 down to 0.0042 at x = 150, so the check below uses the ratio to
        // keep one tolerance fair to all arguments.
        const double expected = 2.0 / (kPi * x);
        // Each step reads order n + 1 as well, so the loop stops one short of the table's end.
        for (int n = 0; n + 1 < vorn::kBesselOrders; ++n) {
            const double w = j[n + 1] * y[n] - j[n] * y[n + 1];
            if (!std::isfinite(w)) continue;  // Y of high order overflows at small x
            EXPECT_NEAR(w / expected, 1.0, 2e-6) << "x=" << x << " n=" << n;
        }
    }
}

TEST(Bessel, RecurrenceAgreesWithTheSeriesAndTheComplexTable) {
    // Includes a zero of J_0 and arguments where the power series of J_0
    // cancels badly.
    for (const double x : {0.3, 2.404825557695773, 5.0, 11.0, 25.0, 40.0, 55.0, 90.0}) {
        double j[vorn::kBesselOrders];
        vorn::bessel_j_table(x, j);
        // At x = 25 the largest series terms are near 1e9, which leaves an error of about 1e-7 in
        // double precision. The series is therefore a usable reference at 1e-12 only for the
        // smaller arguments.
        if (x < 12.0) {
            EXPECT_NEAR(j[0], vorn::bessel_j0_series(x).real(), 1e-12) << x;
        }
        std::complex<float> z[vorn::kBesselOrders];
        vorn::bessel_j_table_complex(x, z);
        for (int n = 0; n < vorn::kBesselOrders; ++n) {
            // The tolerance is absolute for tiny values and at most doubles for large ones, since
            // |J_n| does not exceed 1 for a real argument. High orders close to zero would fail a
            // purely relative check.
            EXPECT_NEAR(z[n].real(), j[n], 2e-6 * (1.0 + std::fabs(j[n]))) << x << " " << n;
            EXPECT_NEAR(z[n].imag(), 0.0, 1e-6) << x << " " << n;
        }
    }
}

TEST(Bessel, ComplexTableSatisfiesTheSumOfSquaresIdentity) {
    // J_0(z)^2 + 2 sum_k J_k(z)^2 = 1 for every complex z.
    for (const std::complex<double> z : {std::complex<double>(3.0, 0.5), std::complex<double>(15.0, 2.0),
                                         std::complex<double>(12.0, 4.0), std::complex<double>(1.0, 6.0)}) {
        std::complex<float> j[vorn::kBesselOrders];
        vorn::bessel_j_table_complex(z, j);
        // Widening before multiplying keeps the sum itself from adding single-precision error, so
        // what is left comes from the table entries.
        std::complex<double> sum = std::complex<double>(j[0]) * std::complex<double>(j[0]);
        double magnitude = std::norm(j[0]);  // scale of the cancellation in single precision
        for (int k = 1; k < vorn::kBesselOrders; ++k) {
            // The factor 2 stands for the orders k and -k, whose squares are equal.
            sum += 2.0 * std::complex<double>(j[k]) * std::complex<double>(j[k]);
            magnitude += 2.0 * std::norm(j[k]);
        }
        // Away from the real axis the entries grow roughly as exp(|Im z|) and large squares cancel
        // down to 1. The allowed error must follow the size of what cancels, not the size of the
        // result.
        EXPECT_NEAR(sum.real(), 1.0, 3e-7 * magnitude) << z;
        EXPECT_NEAR(sum.imag(), 0.0, 3e-7 * magnitude) << z;
    }
}

TEST(Bessel, ImaginaryArgumentGivesModifiedBesselFunctions) {
    // J_n(i) = i^n I_n(1).
    std::complex<float> z[vorn::kBesselOrders];
    vorn::bessel_j_table_complex(std::complex<double>(0.0, 1.0), z);
    // The powers of i decide which part holds the value: order 0 is real and positive, order 1
    // imaginary, and order 2 real and negative because i^2 = -1.
    EXPECT_NEAR(z[0].real(), 1.2660658777520082, 1e-6);
    EXPECT_NEAR(z[1].imag(), 0.5651591039924851, 1e-6);
    EXPECT_NEAR(z[2].real(), -0.1357476697670383, 1e-6);
}

TEST(Bessel, HugeOrNonFiniteArgumentsStayDefined) {
    // The recurrence start is decided without converting the argument to an integer.
    double j[vorn::kBesselOrders];
    // Converting a double outside the range of an integer type is undefined behaviour in C++, and
    // NaN fails ordinary comparisons. No value is asserted here: the test passes when the calls
    // return.
    vorn::bessel_j_table(1e300, j);
    vorn::bessel_j_table(std::nan(""), j);
    std::complex<float> z[vorn::kBesselOrders];
    vorn::bessel_j_table_complex(std::complex<double>(1e300, 1.0), z);
    SUCCEED();
}

// --- Cylinder scattering ----------------------------------------------------

const vorn::DirectionAngles kHorizontalX{kPi / 2, 0.0};
// Paired with incidence along +x, this direction is straight back towards the source, at broadside
// to a vertical axis.
const vorn::DirectionAngles kHorizontalMinusX{kPi / 2, kPi};
const vorn::DirectionAngles kVertical{0.0, 0.0};

TEST(Cylinder, ThinCylinderMatchesTheRayleighLimit) {
    // A needle much thinner than the wavelength: the internal field is the
    // incident one along the axis and 2 / (eps + 1) of it across the axis.
    const double frequency = 1e8;
    const double k0 = 6.2831855 * frequency / 2.998e8;
    // Here k0 * radius is about 0.004, and about 0.019 inside the cylinder at eps = 20, so
    // corrections of second order stay under the 1e-3 tolerance.
    for (const double eps : {1.5, 5.0, 20.0}) {
        const double radius = 0.002, length = 1.0;
        const vorn::CoPolarAmplitudes f = vorn::cylinder_scattering_amplitudes(
            kHorizontalX, kHorizontalMinusX, kVertical, frequency, radius, length, {eps, 0.0});
        // This is k0^2 (eps - 1) / (4 pi) times the volume pi a^2 L. For eps = 5 it gives about
        // 1.76e-5 for vv, whose field lies along the axis, and a third of that, 2 / 6, for hh
        // across it.
        const double axial = k0 * k0 * (eps - 1.0) * radius * radius * length / 4.0;
        EXPECT_NEAR(std::abs(f.vv) / axial, 1.0, 1e-3) << eps;
        EXPECT_NEAR(std::abs(f.hh) / (axial * 2.0 / (eps + 1.0)), 1.0, 1e-3) << eps;
    }
}

TEST(Cylinder, ThickLossyCylinderMatchesPhysicalOpticsBackscatter) {
    // Broadside backscatter of a cylinder many wavelengths thick whose
    // interior absorbs: cross-section k0 a L^2 times the normal-incidence
    // Fresnel reflectivity, i.e. |f| = L sqrt(k0 a R / (4 pi)). Covers
    // cylinders whose series needs more than 31 orders and whose internal
    // Bessel values exceed single precision.
    const std::complex<double> eps(18.0, 5.0);
    const std::complex<double> n = std::sqrt(eps);
    // At normal incidence both polarisations reflect equally, so one reflectivity, about 0.39
    // here, serves vv and hh.
    const double reflectivity = std::norm((1.0 - n) / (1.0 + n));
    const double frequency = 5e9, length = 3.0;
    const double k0 = 6.2831855 * frequency / 2.998e8;
    // The radius passed is ka / k0, so the loop fixes the size in wavelengths. Even at ka = 19 a
    // wave crossing the cylinder and back fades by about exp(-44) in amplitude, so only the front
    // surface contributes to the reference.
    for (const double ka : {19.0, 30.0, 50.0, 200.0}) {
        const vorn::CoPolarAmplitudes f = vorn::cylinder_scattering_amplitudes(
            kHorizontalX, kHorizontalMinusX, kVertical, frequency, ka / k0, length, eps);
        // For ka = 50 this is 3 * sqrt(50 * 0.39 / 12.57), about 3.75.
        const double optics = length * std::sqrt(ka * reflectivity / (4.0 * kPi));
        EXPECT_NEAR(std::abs(f.vv) / optics, 1.0, 5e-3) << ka;
        EXPECT_NEAR(std::abs(f.hh) / optics, 1.0, 5e-3) << ka;
    }
}

TEST(Cylinder, VacuumDoesNotScatterAndWeakContrastScattersLinearly) {
    // Oblique directions and a tilted axis keep the result from resting on the symmetry of the
    // broadside cases.
    const vorn::DirectionAngles ki{2.0, 0.3}, ks{1.1, 2.5}, axis{0.2, 0.4};
    const double frequency = 1.4e9, radius = 0.1, length = 5.0;
    const auto amplitude = [&](double eps) {
        return vorn::cylinder_scattering_amplitudes(ki, ks, axis, frequency, radius, length, {eps, 0.0});
    };
    const auto strong = amplitude(10.0);
    const auto vacuum = amplitude(1.0);
    // The bound is relative to a strong scatterer of the same geometry, which allows for rounding
    // left over when the contrast terms cancel.
    EXPECT_LT(std::abs(vacuum.vv), 1e-5 * std::abs(strong.vv));
    EXPECT_LT(std::abs(vacuum.hh), 1e-5 * std::abs(strong.hh));
    // Scattering from a weak contrast follows eps - 1, so going from 0.01 to 0.02 doubles the
    // amplitude. The 0.05 margin leaves room for the next-order term.
    const auto a = amplitude(1.01), b = amplitude(1.02);
    EXPECT_NEAR(std::abs(b.vv) / std::abs(a.vv), 2.0, 0.05);
    EXPECT_NEAR(std::abs(b.hh) / std::abs(a.hh), 2.0, 0.05);
}

TEST(Cylinder, DirectionsAlongTheAxisGiveNoScattering) {
    EXPECT_EQ(vorn::cylinder_modal_sums(1.4e9, 0.1, {10.0, 1.0}, kPi / 2, 0.3).e, std::complex<float>(0.0f));
    const auto along_in = vorn::cylinder_scattering_amplitudes(kVertical, kHorizontalX, kVertical, 1.4e9, 0.1,
                                                               5.0, {10.0, 1.0});
    // The sine of kPi rounds to about 1.2e-16 rather than zero, yet the results are compared
    // exactly. The model therefore has to treat directions this near the axis as lying on it.
    const auto along_out = vorn::cylinder_scattering_amplitudes(kHorizontalX, {kPi, 0.0}, kVertical, 1.4e9, 0.1,
                                                                5.0, {10.0, 1.0});
    for (const auto& f : {along_in, along_out}) {
        EXPECT_EQ(f.vv, std::complex<double>(0.0));
        EXPECT_EQ(f.hh, std::complex<double>(0.0));
    }
}

// --- Soil and wood permittivity ---------------------------------------------

TEST(SoilPermittivity, WetterSoilHasHigherPermittivityInEveryModel) {
    for (const float f : {1.4e9f, 5.3e9f, 10e9f}) {
        // Starting again from zero at each frequency makes the first moisture step require a
        // positive permittivity, and later steps compare within one frequency.
        float previous[3] = {0.0f, 0.0f, 0.0f};
        for (const float mv : {0.02f, 0.1f, 0.2f, 0.3f, 0.4f}) {
            const float now[3] = {vorn::soil_permittivity_mironov(f, 0.2f, mv).re,
                                  vorn::soil_permittivity_dobson(f, 0.3f, 0.3f, mv, 293.15f).re,
                                  vorn::soil_permittivity_hallikainen(f, 0.3f, 0.3f, mv).re};
            // The index printed on failure names the model in the order of the array above: 0
            // Mironov, 1 Dobson, 2 Hallikainen.
            for (int m = 0; m < 3; ++m) {
                EXPECT_GT(now[m], previous[m]) << m << " " << f << " " << mv;
                previous[m] = now[m];
            }
        }
    }
}

TEST(SoilPermittivity, DryDobsonSoilHasNoLossAndApproachesItContinuously) {
    const vorn::Permittivity dry = vorn::soil_permittivity_dobson(1.4e9f, 0.2f, 0.4f, 0.0f, 293.15f);
    EXPECT_TRUE(std::isfinite(dry.re));
    EXPECT_GT(dry.re, 1.0f);
    EXPECT_EQ(dry.im, 0.0f);
    // Starting from the dry loss of exactly zero, the smallest moisture must already give a
    // positive loss, and each tenfold step must raise it.
    float previous = dry.im;
    for (const float mv : {1e-5f, 1e-4f, 1e-3f, 1e-2f}) {
        const vorn::Permittivity e = vorn::soil_permittivity_dobson(1.4e9f, 0.2f, 0.4f, mv, 293.15f);
        EXPECT_GT(e.im, previous) << mv;
        previous = e.im;
    }
    // A rising loss could still jump just above zero moisture, so this bounds the first step.
    EXPECT_LT(vorn::soil_permittivity_dobson(1.4e9f, 0.2f, 0.4f, 1e-5f, 293.15f).im, 1e-3f);
}

TEST(SoilPermittivity, HallikainenHoldsAboveItsTableAndIsLinearInFrequencyBelowIt) {
    const auto at = [](float f) { return vorn::soil_permittivity_hallikainen(f, 0.4f, 0.2f, 0.25f); };
    EXPECT_EQ(at(20e9f).re, at(40e9f).re);
    EXPECT_EQ(at(20e9f).im, at(40e9f).im);
    // Exact equality at 20 and 40 GHz shows the value is held. This line adds that it joins the
    // value just below 18 GHz without a jump.
    EXPECT_NEAR(at(20e9f).re, at(17.9999e9f).re, 1e-3f);
    // The three frequencies are 0.4 GHz apart, so a linear model gives equal differences between
    // neighbours.
    const vorn::Permittivity a = at(1.0e9f), b = at(1.4e9f), c = at(1.8e9f);
    EXPECT_NEAR(b.re - a.re, c.re - b.re, 1e-4f);
    EXPECT_NEAR(b.im - a.im, c.im - b.im, 1e-4f);
    // A constant would also pass the equal-difference checks, so the real part must change with
    // frequency.
    EXPECT_NE(a.re, b.re);
}

TEST(WoodPermittivity, DryWoodIsLosslessAndWaterAddsLoss) {
    const vorn::Permittivity dry = vorn::wood_permittivity(1.4e9f, 0.0f, 293.15f);
    EXPECT_FLOAT_EQ(dry.re, 1.5f);
    EXPECT_FLOAT_EQ(dry.im, 0.0f);
    // The moistures 0, 0.2 and 0.8 form a chain in which both the real part and the loss must rise
    // strictly.
    const vorn::Permittivity bound = vorn::wood_permittivity(1.4e9f, 0.2f, 293.15f);
    const vorn::Permittivity wet = vorn::wood_permittivity(1.4e9f, 0.8f, 293.15f);
    EXPECT_GT(bound.re, dry.re);
    EXPECT_GT(wet.re, bound.re);
    EXPECT_GT(bound.im, 0.0f);
    EXPECT_GT(wet.im, bound.im);
}

}  // namespace
