// The shared closures of the scene-coupled plant processes, driven by stand-in
// hooks whose solutions are known: the damped iteration and its history, the
// convergence rule, the longwave absorption by face, what inactive elements
// report, and the length checks on what a backend returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <functional>
#include <string>
#include <vector>

#include "core/processes/process_closures.h"
#include "tests/native/plant_request_fixtures.h"
#include "tests/native/test_support.h"

namespace {

using namespace vorn;
using vorn::test::DynamicPhotosynthesisFixture;
using vorn::test::EnergyBalanceFixture;
using vorn::test::message_of;

constexpr ClosureIdentity kIdentity{BackendIdentity::embree, "test.closure"};

// Overwrites a fixture array in place: its request keeps pointing at it.
template <class T>
struct Same {
    using type = T;
};
template <class T>
void put(std::vector<T>& v, std::initializer_list<typename Same<T>::type> values) {
    ASSERT_EQ(v.size(), values.size());
    std::copy(values.begin(), values.end(), v.begin());
}

// A scene of n elements whose traces return fixed irradiances and whose
// uploads are recorded.
struct StandInScene {
    explicit StandInScene(std::size_t count, float top = 0.0f, float bottom = 0.0f)
        : n(count), longwave_top(top), longwave_bottom(bottom) {}

    std::size_t n;
    float longwave_top, longwave_bottom;
    std::vector<std::vector<float>> uploads;
    int longwave_short_by = 0;

    ClosureSceneHooks hooks() {
        ClosureSceneHooks h;
        h.upload_temperatures = [this](const std::vector<float>& t) { uploads.push_back(t); };
        h.trace_longwave = [this](float, std::int32_t) {
            const std::size_t m = n - static_cast<std::size_t>(longwave_short_by);
            return FaceIrradiance{std::vector<float>(m, longwave_top), std::vector<float>(m, longwave_bottom)};
        };
        return h;
    }
};

// A fixed-energy solver whose solution is `target` from any start; element
// converged flags as given.
struct TargetSolver {
    std::vector<float> target;
    std::vector<std::uint8_t> converged;
    int calls = 0;

    FixedEnergyResult operator()(const std::vector<float>& t, bool iterate) {
        ++calls;
        FixedEnergyResult o;
        o.temperature = iterate ? target : t;
        o.converged = iterate ? converged : std::vector<std::uint8_t>(t.size(), 0);
        for (auto* v : {&o.net_radiation, &o.sensible_heat, &o.latent_heat, &o.emitted_longwave}) {
            v->assign(t.size(), 7.0f);
        }
        return o;
    }
};

EnergyBalanceHooks energy_hooks(StandInScene& scene, std::function<FixedEnergyResult(const std::vector<float>&, bool)> solve) {
    EnergyBalanceHooks h;
    h.scene = scene.hooks();
    h.trace_shortwave = [&scene](const ShortwavePass&) {
        return FaceIrradiance{std::vector<float>(scene.n, 100.0f), std::vector<float>(scene.n, 40.0f)};
    };
    h.solve_fixed_energy = [solve](const EnergyBalanceProcessRequest&, const std::vector<float>& t,
                                   const std::vector<float>&, const std::vector<float>&, bool iterate) {
        return solve(t, iterate);
    };
    return h;
}

TEST(ProcessClosures, DampedIterationHalvesTheDistanceAndStopsBelowTheTolerance) {
    // Elements 0 and 1 solve to 300 K and 310 K from anywhere; element 2 takes no part.
    EnergyBalanceFixture f(3);
    put(f.t0, {290.0f, 290.0f, 280.0f});
    put(f.active, {1, 1, 0});
    f.r.damping = 0.5f;
    f.r.convergence_tolerance = 0.01f;
    f.r.max_iterations = 40;
    StandInScene scene{3};
    TargetSolver solver{{300.0f, 310.0f, 0.0f}, {1, 1, 1}};
    const EnergyBalanceProcessResult r = run_energy_balance_closure(
        f.r, energy_hooks(scene, std::ref(solver)), kIdentity);

    // Iteration k moves element 1 by 20 / 2^k (all exact in float); the
    // first move below 0.01 K (k = 11) is confirmed by a solve whose next
    // update, half the remaining distance, is also below it.
    ASSERT_EQ(r.iterations, 11);
    ASSERT_EQ(r.history.size(), 11u);
    for (int k = 1; k <= 10; ++k) EXPECT_EQ(r.history[k - 1], 20.0f / std::ldexp(1.0f, k)) << k;
    EXPECT_EQ(r.history.back(), 0.5f * 20.0f / std::ldexp(1.0f, 11));
    EXPECT_EQ(r.final_max_temperature_change, r.history.back());
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.temperature[1], 310.0f - 20.0f / std::ldexp(1.0f, 11));
    // The inactive element keeps its temperature and reports nothing.
    EXPECT_EQ(r.temperature[2], 280.0f);
    EXPECT_EQ(r.net_radiation[2], 0.0f);
    EXPECT_EQ(r.ground_heat[2], 0.0f);
    EXPECT_EQ(r.element_converged, (std::vector<std::uint8_t>{1, 1, 0}));
    EXPECT_EQ(r.ground_heat[0], -5.0f);
    // The scene was given the initial temperatures first and holds the final ones.
    EXPECT_EQ(scene.uploads.front(), f.t0);
    EXPECT_EQ(scene.uploads.back(), r.temperature);
    EXPECT_EQ(r.execution.executor, "test.closure");
    EXPECT_EQ(r.execution.workflow, static_cast<std::uint8_t>(WorkflowIdentity::energy_balance_process));
}

struct ConvergenceCase {
    const char* name;
    std::function<FixedEnergyResult(const std::vector<float>&, bool, int)> solve;  // (t, iterate, call)
    std::int32_t max_iterations;
    std::vector<float> history;
    bool converged;
};

FixedEnergyResult shifted(const std::vector<float>& t, float by, std::uint8_t converged) {
    FixedEnergyResult o;
    o.temperature = t;
    for (float& v : o.temperature) v += by;
    o.converged.assign(t.size(), converged);
    for (auto* v : {&o.net_radiation, &o.sensible_heat, &o.latent_heat, &o.emitted_longwave}) v->assign(t.size(), 0.0f);
    return o;
}

TEST(ProcessClosures, ConvergedNeedsTheFinalChangeBelowTheToleranceAndEveryElement) {
    const float tol = 0.25f;
    const std::vector<ConvergenceCase> cases = {
        // Never settles: the run ends at max_iterations with the final change last.
        {"always one kelvin away", [](auto& t, bool it, int) { return shifted(t, it ? 1.0f : 0.0f, 1); }, 3,
         {1.0f, 1.0f, 1.0f}, false},
        // A confirmed change equal to the tolerance ends the loop, but a final
        // change equal to it is not converged.
        {"confirmed at the tolerance",
         [tol](auto& t, bool it, int call) { return shifted(t, it && call % 2 == 0 ? tol : 0.0f, 1); }, 10, {tol},
         false},
        // Settled temperatures, but an element whose own solve did not converge.
        {"an element not converged", [](auto& t, bool it, int) { return shifted(t, 0.0f, it ? 0 : 1); }, 4,
         {0.0f, 0.0f, 0.0f, 0.0f}, false},
        {"settled at once", [](auto& t, bool it, int) { return shifted(t, 0.0f, it ? 1 : 0); }, 4, {0.0f}, true},
    };
    for (const ConvergenceCase& c : cases) {
        EnergyBalanceFixture f(2);
        f.r.damping = 1.0f;
        f.r.convergence_tolerance = tol;
        f.r.max_iterations = c.max_iterations;
        StandInScene scene{2};
        int calls = 0;
        const auto solve = [&](const std::vector<float>& t, bool iterate) { return c.solve(t, iterate, ++calls); };
        const EnergyBalanceProcessResult r = run_energy_balance_closure(f.r, energy_hooks(scene, solve), kIdentity);
        EXPECT_EQ(r.history, c.history) << c.name;
        EXPECT_EQ(r.iterations, static_cast<std::int32_t>(c.history.size())) << c.name;
        EXPECT_EQ(r.final_max_temperature_change, c.history.back()) << c.name;
        EXPECT_EQ(r.converged, c.converged) << c.name;
        EXPECT_EQ(r.temperature.size(), 2u) << c.name;
    }
}

TEST(ProcessClosures, LongwaveIsAbsorbedByEmissivityAndOnlyTwoSidedBacks) {
    EnergyBalanceFixture f(2);
    put(f.emissivity, {0.9f, 0.5f});
    put(f.sidedness, {1.0f, 2.0f});
    f.r.precomputed_shortwave = 0;
    put(f.albedo, {0.25f, 0.5f});
    StandInScene scene{2, 100.0f, 60.0f};
    TargetSolver solver{{300.0f, 300.0f}, {1, 1}};
    const EnergyBalanceProcessResult r = run_energy_balance_closure(
        f.r, energy_hooks(scene, std::ref(solver)), kIdentity);
    EXPECT_EQ(r.absorbed_longwave_top, (std::vector<float>{90.0f, 50.0f}));
    EXPECT_EQ(r.absorbed_longwave_bottom, (std::vector<float>{0.0f, 30.0f}));
    EXPECT_EQ(r.absorbed_longwave, (std::vector<float>{90.0f, 80.0f}));
    // The traced shortwave (100 above, 40 below) absorbed by 1 - albedo.
    EXPECT_EQ(r.absorbed_shortwave_top, (std::vector<float>{75.0f, 50.0f}));
    EXPECT_EQ(r.absorbed_shortwave_bottom, (std::vector<float>{0.0f, 20.0f}));
    EXPECT_EQ(r.absorbed_shortwave, (std::vector<float>{75.0f, 70.0f}));
}

TEST(ProcessClosures, WhatABackendReturnsIsCheckedForLength) {
    struct LengthCase {
        const char* message;
        int longwave_short_by, shortwave_short_by;
        bool solve_short, diagnostic_short;
    };
    const LengthCase cases[] = {
        {"native longwave result length does not match elements", 1, 0, false, false},
        {"native shortwave result length does not match elements", 0, 1, false, false},
        {"native closure result length does not match elements", 0, 0, true, false},
        {"native closure diagnostic length does not match elements", 0, 0, false, true},
    };
    for (const LengthCase& c : cases) {
        EnergyBalanceFixture f(3);
        f.r.precomputed_shortwave = 0;
        StandInScene scene{3};
        scene.longwave_short_by = c.longwave_short_by;
        EnergyBalanceHooks h = energy_hooks(scene, [&](const std::vector<float>& t, bool iterate) {
            FixedEnergyResult o = shifted(t, 0.0f, 1);
            if (iterate ? c.solve_short : c.diagnostic_short) o.temperature.pop_back();
            return o;
        });
        h.trace_shortwave = [&](const ShortwavePass&) {
            const std::size_t m = 3 - static_cast<std::size_t>(c.shortwave_short_by);
            return FaceIrradiance{std::vector<float>(m, 1.0f), std::vector<float>(m, 1.0f)};
        };
        EXPECT_EQ(message_of<std::runtime_error>([&] { run_energy_balance_closure(f.r, h, kIdentity); }), c.message);
    }
}

// A physiology solver whose results follow the APAR it is given, so the
// sunlit and shaded solves of each element are told apart.
PhysiologyResult apar_following(const PhysiologyRequest& p) {
    const std::size_t n = static_cast<std::size_t>(p.n_elements);
    PhysiologyResult o;
    o.temperature.assign(p.temperature.data, p.temperature.data + n);
    o.converged.assign(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        const float q = p.apar[i];
        o.an.push_back(q / 100.0f);
        o.gs.push_back(q / 1000.0f);
        o.ci.push_back(200.0f + q / 10.0f);
        o.phi_f.push_back(p.quantum_yield[i]);
        o.net_radiation.push_back(q);
        o.sensible_heat.push_back(q / 2.0f);
        o.latent_heat.push_back(q / 4.0f);
    }
    return o;
}

TEST(ProcessClosures, ConditionalPhotosynthesisBlendsActiveElementsOnly) {
    DynamicPhotosynthesisFixture f(3);
    put(f.active, {1, 0, 1});
    put(f.fluorescent, {1, 1, 0});
    put(f.sunlit, {0.25f, 0.5f, 1.0f});
    f.jmax[1] = 0.0f;  // no capacity is needed where nothing is solved
    StandInScene scene{3};
    DynamicPhotosynthesisHooks h;
    h.scene = scene.hooks();
    h.solve_physiology = &apar_following;
    const DynamicPhotosynthesisResult r = run_dynamic_photosynthesis_closure(f.r, h, kIdentity);

    // apar_sunlit 500, apar_shaded 100: an 5 and 1.
    EXPECT_FLOAT_EQ(r.an[0], 0.25f * 5.0f + 0.75f * 1.0f);
    EXPECT_FLOAT_EQ(r.ci[0], 0.25f * 250.0f + 0.75f * 210.0f);
    EXPECT_FLOAT_EQ(r.latent_heat[0], 0.25f * 125.0f + 0.75f * 25.0f);
    EXPECT_FLOAT_EQ(r.an[2], 5.0f);
    EXPECT_EQ(r.an_sunlit[0], 5.0f);
    EXPECT_EQ(r.an_shaded[0], 1.0f);
    // Fluorescence only where the element is active and fluorescent.
    EXPECT_FLOAT_EQ(r.phi_f[0], 0.01f);
    EXPECT_EQ(r.phi_f[2], 0.0f);
    // The element that takes no part reports zeros, though its split is copied.
    for (const std::vector<float>* v : {&r.an, &r.gs, &r.ci, &r.phi_f, &r.an_sunlit, &r.an_shaded, &r.net_radiation,
                                        &r.sensible_heat, &r.latent_heat}) {
        EXPECT_EQ((*v)[1], 0.0f);
    }
    EXPECT_EQ(r.element_converged, (std::vector<std::uint8_t>{1, 0, 1}));
    EXPECT_EQ(r.sunlit_fraction[1], 0.5f);
    EXPECT_EQ(r.temperature[1], 295.0f);
    EXPECT_TRUE(r.converged);
    // Emission from the final temperature, both faces.
    EXPECT_FLOAT_EQ(r.emitted_longwave[1], 0.97f * 2.0f * 5.6703744e-8f * std::pow(295.0f, 4.0f));

    // An active element without electron-transport capacity is refused before any hook runs.
    f.jmax[0] = 0.0f;
    const std::string message = message_of<std::invalid_argument>([&] { run_dynamic_photosynthesis_closure(f.r, h, kIdentity); });
    EXPECT_EQ(message.rfind("physiology jmax25 must be positive: ", 0), 0u) << message;
    EXPECT_EQ(scene.uploads.size(), 2u);  // the first run's initial and only update
}

}  // namespace
