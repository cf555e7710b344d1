// The leaf model against physics computed here: the dark-adapted fluorescence
// yield Kf / (Kf + Kp + Kd), respiration in darkness with Fick's law for Ci,
// the leaf energy budget, and the failure records of the Scope search.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "core/physics/leaf_physiology.h"

namespace {

using namespace vorn::physics;

LeafPhysiologyInput scope_leaf(float apar, float kelvin) {
    LeafPhysiologyInput in{};
    in.apar = apar;
    in.temperature = kelvin;
    in.co2 = 400.0f;
    in.relative_humidity = 0.6f;
    in.vcmax25 = 60.0f;
    in.jmax25 = 0.0f;
    in.rd25 = 1.2f;
    in.ball_berry_slope = 8.0f;
    in.ball_berry_intercept = 0.01f;
    in.quantum_yield = 0.01f;
    in.max_iterations = 100;
    in.tolerance = 1e-4f;
    in.formulation = kLeafFormulationScope;
    in.pressure = 101325.0f;
    in.oxygen = 209.0f;
    in.vapor_pressure = 1500.0f;
    return in;
}

// A two-sided leaf 5 cm wide with stomata on one face, emissivity 0.97, at
// sea-level pressure.
LeafEnergyEnvironment leaf_in_air(float shortwave, float longwave, float air, float vapor_pressure,
                                  float wind = 1.0f) {
    LeafEnergyEnvironment env{};
    env.absorbed_shortwave = shortwave;
    env.absorbed_longwave = longwave;
    env.air_temperature = air;
    env.vapor_pressure = vapor_pressure;
    env.pressure = 101325.0f;
    env.wind = wind;
    env.emissivity = 0.97f;
    env.sidedness = 2.0f;
    env.leaf_width = 0.05f;
    env.stomata_sides = 1.0f;
    return env;
}

// A leaf at 290 K in air at 295 K whose energy budget passes on the given
// fraction of its net radiation and 5 W m^-2 as ground heat.
LeafEnergyBalanceInput balance_at_290(float ground_heat_fraction) {
    LeafEnergyBalanceInput in{};
    in.temperature = 290.0f;
    in.absorbed_shortwave = 500.0f;
    in.absorbed_longwave = 650.0f;
    in.air_temperature = 295.0f;
    in.vapor_pressure = 1200.0f;
    in.emissivity = 0.96f;
    in.sidedness = 2.0f;
    in.sensible_derivative = 25.0f;
    in.latent_coefficient = 0.05f;
    in.ground_heat = 5.0f;
    in.max_iterations = 50;
    in.tolerance = 1e-4f;
    in.ground_heat_fraction = ground_heat_fraction;
    return in;
}

TEST(LeafPhysiology, DarkAdaptedFluorescenceYieldOfTheRateConstants) {
    // Kf = 0.05, Kp = 4; heat dissipation Kd = max(0.8738, 0.0301 Tc + 0.0773).
    const struct {
        float kelvin;
        double expected;
    } cases[] = {{298.15f, 0.0101548}, {308.15f, 0.0096510}};
    for (const auto& c : cases) {
        const double tc = c.kelvin - 273.15;
        const double kd = std::max(0.8738, 0.0301 * tc + 0.0773);
        EXPECT_NEAR(0.05 / (0.05 + 4.0 + kd), c.expected, 5e-8);
        for (float apar : {0.0f, 300.0f, 1500.0f}) {
            const LeafPhysiologyOutput o = solve_leaf_physiology(scope_leaf(apar, c.kelvin));
            ASSERT_EQ(o.converged, 1);
            EXPECT_NEAR(o.fo0, c.expected, 1e-7) << apar;
            // Light-adapted yields never exceed the dark-adapted maximum.
            EXPECT_LE(o.fm, o.fm0 * (1.0f + 1e-6f));
        }
    }
}

TEST(LeafPhysiology, DarkLeavesRespire) {
    // Capacity: no light, no stomatal term, so Ci settles at the ambient CO2.
    LeafPhysiologyInput cap = scope_leaf(0.0f, 298.15f);
    cap.formulation = kLeafFormulationCapacity;
    cap.jmax25 = 110.0f;
    cap.ball_berry_intercept = 0.02f;
    const LeafPhysiologyOutput c = solve_leaf_physiology(cap);
    EXPECT_EQ(c.converged, 1);
    EXPECT_FLOAT_EQ(c.an, -1.2f);
    EXPECT_FLOAT_EQ(c.gs, 0.02f);
    EXPECT_FLOAT_EQ(c.ci, 400.0f);

    // Scope keeps the sign of An: CO2 flows out through g0, Ci = Ca + 1.6 Rd / g0.
    const LeafPhysiologyOutput s = solve_leaf_physiology(scope_leaf(0.0f, 298.15f));
    EXPECT_EQ(s.converged, 1);
    EXPECT_NEAR(s.an, -1.2, 1e-6);
    EXPECT_NEAR(s.gs, 0.01, 1e-6);
    EXPECT_NEAR(s.ci, 400.0 + 1.6 * 1.2 / 0.01, 0.05);
}

TEST(LeafPhysiology, ScopeSolutionSatisfiesFickAndBallBerry) {
    for (float apar : {50.0f, 400.0f, 1800.0f}) {
        const LeafPhysiologyInput in = scope_leaf(apar, 300.0f);
        const LeafPhysiologyOutput o = solve_leaf_physiology(in);
        ASSERT_EQ(o.converged, 1);
        ASSERT_GT(o.an, 0.0f);
        // Fick's law with the reported conductance.
        EXPECT_NEAR(o.ci, 400.0 - 1.6 * o.an / o.gs, 0.1);
        // Ball-Berry at the humidity of the air's vapour pressure (Magnus form).
        const double tc = 300.0 - 273.15;
        const double rh = std::min(1.0, 1500.0 / (610.7 * std::pow(10.0, 7.5 * tc / (tc + 237.3))));
        EXPECT_NEAR(o.gs, 0.01 + 8.0 * o.an * rh / 400.0, 1e-3 * o.gs);
        EXPECT_NEAR(o.fluorescence_flux, o.phi_f * apar, 1e-6 * o.fluorescence_flux);
    }
}

TEST(LeafPhysiology, FailedScopeSolvesReportNaN) {
    LeafPhysiologyInput cases[5] = {scope_leaf(100.0f, 300.0f), scope_leaf(100.0f, 300.0f),
                                    scope_leaf(-1.0f, 300.0f), scope_leaf(100.0f, 300.0f),
                                    scope_leaf(100.0f, NAN)};
    cases[0].max_iterations = 0;
    cases[1].max_iterations = 101;
    cases[3].oxygen = 0.0f;
    for (const LeafPhysiologyInput& in : cases) {
        const LeafPhysiologyOutput o = solve_leaf_physiology(in);
        EXPECT_EQ(o.converged, 0);
        EXPECT_EQ(o.iterations, 0);
        EXPECT_TRUE(std::isnan(o.an) && std::isnan(o.gs) && std::isnan(o.ci) && std::isnan(o.phi_f));
    }
    // Fluorescence switched off, assimilation still solved.
    LeafPhysiologyInput off = scope_leaf(300.0f, 300.0f);
    off.quantum_yield = 0.0f;
    EXPECT_EQ(solve_leaf_physiology(off).phi_f, 0.0f);
    EXPECT_GT(solve_leaf_physiology(off).an, 0.0f);
}

TEST(LeafPhysiology, CapacityIterationLimits) {
    LeafPhysiologyInput in = scope_leaf(500.0f, 298.15f);
    in.formulation = kLeafFormulationCapacity;
    in.jmax25 = 110.0f;
    in.max_iterations = 0;
    const LeafPhysiologyOutput none = solve_leaf_physiology(in);
    EXPECT_EQ(none.converged, 0);
    EXPECT_FLOAT_EQ(none.an, -1.2f);
    EXPECT_FLOAT_EQ(none.ci, 0.7f * 400.0f);
    in.max_iterations = 1;
    EXPECT_EQ(solve_leaf_physiology(in).converged, 0);
}

TEST(LeafPhysiology, EnergyBalanceAloneClosesTheBudget) {
    // Rn - H - LE - G = 0 with G = fraction Rn + ground heat.
    for (float fraction : {0.0f, 0.3f, 1.0f}) {
        const LeafEnergyBalanceOutput o = solve_leaf_energy_balance(balance_at_290(fraction));
        ASSERT_EQ(o.converged, 1);
        const double t = o.temperature;
        const double emitted = 2.0 * 0.96 * 5.670374419e-8 * t * t * t * t;
        EXPECT_NEAR(o.emitted_longwave, emitted, 1e-5 * emitted);
        const double rn = 1150.0 - emitted;
        const double es = 610.78 * std::exp(17.27 * (t - 273.15) / (t - 273.15 + 237.3));
        const double residual = rn - 25.0 * (t - 295.0) - 0.05 * (es - 1200.0) - (fraction * rn + 5.0);
        EXPECT_NEAR(residual, 0.0, 0.05);
    }
}

TEST(LeafPhysiology, CoupledLeafStaysWithinItsTemperatureBounds) {
    LeafPhysiologyInput in = scope_leaf(800.0f, 298.0f);
    in.formulation = kLeafFormulationCapacity;
    in.jmax25 = 110.0f;
    in.max_iterations = 200;
    // Shortwave far beyond any real sky: pushes the leaf to the upper bound.
    LeafEnergyEnvironment env = leaf_in_air(1.0e5f, 400.0f, 298.0f, 1500.0f);
    const CoupledLeafSolution hot = solve_coupled_leaf(in, env);
    EXPECT_EQ(hot.temperature, kLeafTemperatureMax);
    EXPECT_EQ(in.temperature, kLeafTemperatureMax);

    // A prescribed aerodynamic resistance: one convecting face, emission still from both.
    LeafPhysiologyInput at = scope_leaf(800.0f, 300.0f);
    at.formulation = kLeafFormulationCapacity;
    at.jmax25 = 110.0f;
    env.absorbed_shortwave = 400.0f;
    env.aerodynamic_resistance = 50.0f;
    const CoupledLeafSolution s = evaluate_leaf_at_temperature(at, env);
    EXPECT_NEAR(s.sensible_heat, 2.0 * 1.225 * 1005.0 / 50.0, 1e-3);
    const double emitted = 2.0 * 0.97 * 5.670374419e-8 * std::pow(300.0, 4);
    EXPECT_NEAR(s.net_radiation, 800.0 - emitted, 1e-3);
}

TEST(LeafPhysiology, CoupledLeafBalancesTheHeatItPassesOnAsGroundHeat) {
    // Rn - H - LE - (g Rn + h) = 0 at the solved temperature; without ground
    // heat the solve is the free leaf's, bit for bit.
    const LeafEnergyEnvironment env = leaf_in_air(450.0f, 330.0f, 296.0f, 1500.0f, 1.5f);
    const auto solve = [&env](float fraction, float heat) {
        LeafPhysiologyInput in = scope_leaf(900.0f, 290.0f);
        in.formulation = kLeafFormulationCapacity;
        in.jmax25 = 110.0f;
        in.max_iterations = 50;
        in.tolerance = 1e-4f;
        LeafEnergyEnvironment e = env;
        e.ground_heat_fraction = fraction;
        e.ground_heat = heat;
        return solve_coupled_leaf(in, e);
    };
    const CoupledLeafSolution free_leaf = solve(0.0f, 0.0f);
    LeafPhysiologyInput in = scope_leaf(900.0f, 290.0f);
    in.formulation = kLeafFormulationCapacity;
    in.jmax25 = 110.0f;
    in.max_iterations = 50;
    in.tolerance = 1e-4f;
    const CoupledLeafSolution unchanged = solve_coupled_leaf(in, env);
    EXPECT_EQ(free_leaf.temperature, unchanged.temperature);
    for (const auto& [fraction, heat] : {std::pair{0.1f, 5.0f}, std::pair{0.3f, -20.0f}}) {
        const CoupledLeafSolution s = solve(fraction, heat);
        ASSERT_EQ(s.physiology.converged, 1);
        const double residual =
            s.net_radiation - s.sensible_heat - s.latent_heat - (fraction * s.net_radiation + heat);
        EXPECT_NEAR(residual, 0.0, 0.05);
        EXPECT_NE(s.temperature, free_leaf.temperature);
    }
}

// A tolerance finer than the float32 spacing of the iterate (3e-5 K at
// 300 K, 3e-5 ppm at 300 ppm) is met once a step moves the iterate by at most
// one spacing: the Newton steps and the CO2 iteration end converged at any
// temperature and tolerance, and the temperature they end on balances the
// budget.
TEST(LeafPhysiology, IterationsConvergeBelowTheFloatSpacingOfTheIterate) {
    int solves = 0;
    for (float tolerance : {1e-7f, 1e-6f, 1e-5f, 1e-4f}) {
        for (float air : {260.0f, 285.0f, 300.0f, 330.0f}) {
            for (int k = 0; k < 24; ++k) {
                const float shortwave = 25.0f * static_cast<float>(k);
                for (float emissivity : {0.9f, 1.0f}) {
                    LeafEnergyBalanceInput in{};
                    in.temperature = air - 15.0f;
                    in.absorbed_shortwave = shortwave;
                    in.absorbed_longwave = 2.0f * emissivity * kStefanBoltzmann * air * air * air * air;
                    in.air_temperature = air;
                    in.vapor_pressure = 1000.0f;
                    in.emissivity = emissivity;
                    in.sidedness = 2.0f;
                    in.sensible_derivative = 20.0f;
                    in.latent_coefficient = 0.02f;
                    in.max_iterations = 50;
                    in.tolerance = tolerance;
                    const LeafEnergyBalanceOutput o = solve_leaf_energy_balance(in);
                    ASSERT_EQ(o.converged, 1) << tolerance << " " << air << " " << shortwave << " " << emissivity;
                    const double balance = o.net_radiation - o.sensible_heat - o.latent_heat - o.ground_heat;
                    EXPECT_NEAR(balance, 0.0, 0.01) << tolerance << " " << air << " " << shortwave;
                    ++solves;
                }
                // The coupled leaf: the Newton step with the CO2 iteration inside.
                LeafPhysiologyInput leaf = scope_leaf(4.0f * shortwave, air - 5.0f);
                leaf.formulation = kLeafFormulationCapacity;
                leaf.jmax25 = 110.0f;
                leaf.max_iterations = 100;
                leaf.tolerance = tolerance;
                const LeafPhysiologyOutput alone = solve_leaf_physiology(leaf);
                ASSERT_EQ(alone.converged, 1) << tolerance << " " << air << " " << shortwave;
                const LeafEnergyEnvironment env =
                    leaf_in_air(shortwave, 2.0f * 0.97f * kStefanBoltzmann * air * air * air * air, air, 1000.0f);
                const CoupledLeafSolution s = solve_coupled_leaf(leaf, env);
                ASSERT_EQ(s.physiology.converged, 1) << tolerance << " " << air << " " << shortwave;
                EXPECT_NEAR(s.net_radiation - s.sensible_heat - s.latent_heat, 0.0, 0.01);
                solves += 2;
            }
        }
    }
    EXPECT_EQ(solves, 4 * 4 * 24 * 4);
}

// Within the tolerance or one float32 step of the iterate, whichever is larger.
TEST(LeafPhysiology, ASettledIterateIsOneFloatStepAtMost) {
    const float t = 300.0f;
    const float up = std::nextafter(t, 400.0f), down = std::nextafter(t, 200.0f);
    EXPECT_TRUE(iterate_settled(up, t, 1e-9f));
    EXPECT_TRUE(iterate_settled(down, t, 1e-9f));
    EXPECT_FALSE(iterate_settled(std::nextafter(up, 400.0f), t, 1e-9f));
    EXPECT_TRUE(iterate_settled(t + 0.5f, t, 1.0f));
    EXPECT_FALSE(iterate_settled(t + 1.0f, t, 1.0f));
    // Just below a power of two the spacing above is twice the one below.
    const float below = std::nextafter(256.0f, 0.0f);
    EXPECT_TRUE(iterate_settled(256.0f, below, 1e-9f));
}

// A host run that was stopped ends every solve at the iterate it started
// from (the run discards it); outside the stop's scope the solves run again.
TEST(LeafPhysiology, AStoppedHostRunEndsTheSolvesAtOnce) {
    LeafPhysiologyInput capacity = scope_leaf(500.0f, 298.15f);
    capacity.formulation = kLeafFormulationCapacity;
    capacity.jmax25 = 110.0f;
    const LeafEnergyBalanceInput balance = balance_at_290(0.0f);
    const LeafEnergyEnvironment env = leaf_in_air(400.0f, 650.0f, 300.0f, 1500.0f);
    int asked = 0;
    {
        const auto stopped = [&asked] { return ++asked > 0; };
        const HostStopScope scope(stopped);
        EXPECT_TRUE(host_run_stopped());
        const LeafPhysiologyOutput c = solve_leaf_physiology(capacity);
        EXPECT_EQ(c.converged, 0);
        EXPECT_FLOAT_EQ(c.an, -1.2f);
        EXPECT_FLOAT_EQ(c.ci, 0.7f * 400.0f);
        const LeafPhysiologyOutput s = solve_leaf_physiology(scope_leaf(500.0f, 298.15f));
        EXPECT_EQ(s.converged, 0);
        EXPECT_TRUE(std::isnan(s.an));
        const LeafEnergyBalanceOutput b = solve_leaf_energy_balance(balance);
        EXPECT_EQ(b.converged, 0);
        EXPECT_EQ(b.temperature, 290.0f);
        LeafPhysiologyInput coupled = capacity;
        coupled.temperature = 290.0f;
        const CoupledLeafSolution l = solve_coupled_leaf(coupled, env);
        EXPECT_EQ(l.physiology.converged, 0);
        EXPECT_EQ(l.temperature, 290.0f);
    }
    EXPECT_GT(asked, 0);
    EXPECT_FALSE(host_run_stopped());
    EXPECT_EQ(solve_leaf_physiology(capacity).converged, 1);
    EXPECT_EQ(solve_leaf_physiology(scope_leaf(500.0f, 298.15f)).converged, 1);
    EXPECT_EQ(solve_leaf_energy_balance(balance).converged, 1);
    LeafPhysiologyInput coupled = capacity;
    EXPECT_EQ(solve_coupled_leaf(coupled, env).physiology.converged, 1);
}

}  // namespace
