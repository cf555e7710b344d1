// The CPU plant-process executors do not depend on the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "backends/cpu/processes/plant_processes.h"
#include "core/capabilities/scene/scene_content.h"
#include "tests/native/plant_request_fixtures.h"
#include "tests/native/test_support.h"

namespace {

using namespace vorn;
using vorn::test::same_bits;
using vorn::test::with_threads;
using vorn::test::PhotosynthesisFixture;
using vorn::test::PhysiologyFixture;

TEST(PlantProcessesCpu, ResultsDoNotDependOnTheThreadCount) {
    // Neither 997 nor 1013 is a multiple of 4, so four threads cannot get equal shares and an
    // error at the edge of a share has a chance to show.
    PhysiologyFixture phys(997, 3);
    phys.energy_balance();
    PhotosynthesisFixture ps(1013);
    const scene::SceneContent content;
    // Captures by reference, so the runs with 1 and with 4 threads solve the very same request.
    auto physiology = [&] { return embree::solve_physiology_elements_cpu(phys.r); };
    auto photosynthesis = [&] { return embree::run_photosynthesis_process_static_cpu(content, ps.r); };
    const PhysiologyResult p1 = with_threads(1, physiology), p4 = with_threads(4, physiology);
    EXPECT_TRUE(same_bits(p1.an, p4.an) && same_bits(p1.gs, p4.gs) && same_bits(p1.ci, p4.ci) &&
                same_bits(p1.temperature, p4.temperature) && same_bits(p1.latent_heat, p4.latent_heat) &&
                same_bits(p1.converged, p4.converged));
    const PhotosynthesisProcessResult s1 = with_threads(1, photosynthesis), s4 = with_threads(4, photosynthesis);
    EXPECT_TRUE(same_bits(s1.an, s4.an) && same_bits(s1.gs, s4.gs) && same_bits(s1.phi_f, s4.phi_f) &&
                same_bits(s1.apar_sunlit, s4.apar_sunlit) && same_bits(s1.converged, s4.converged) &&
                same_bits(s1.environment_fingerprint, s4.environment_fingerprint));
    // Both formulations and the unsolved elements took part.
    EXPECT_EQ(s1.formulation[0], 1);
    // Elements 0, 1 and 4 are picked because the fixture gives them different treatment:
    // formulations 1 and 0, and 255 for an element left unsolved.
    EXPECT_EQ(s1.formulation[1], 0);
    EXPECT_EQ(s1.formulation[4], 255);
    EXPECT_EQ(p1.execution.executor, "embree.cpu.physiology_solver");
}

TEST(PlantProcessesCpu, FixedTemperatureEvaluatesTheBudgetAtTheGivenTemperature) {
    PhysiologyFixture f(5, 2);
    f.energy_balance();
    // With the iteration off the solver must hand back the input temperature bit for bit, hence
    // the exact comparison in the loop. The same fixture is then solved again with the iteration
    // on.
    f.r.iterate_temperature = 0;
    const PhysiologyResult fixed = embree::solve_physiology_elements_cpu(f.r);
    f.r.iterate_temperature = 1;
    const PhysiologyResult solved = embree::solve_physiology_elements_cpu(f.r);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(fixed.temperature[i], f.temperature[i]);
        // Net radiation at that temperature from Stefan-Boltzmann, two faces.
        const double t = f.temperature[i];
        // The constant gains of 350 and 600 minus the emission of two faces at emissivity 0.97. At
        // 300 K one black face emits about 459.3, so the two emit about 891.0 and some 59.0
        // remains.
        const double rn = 350.0 + 600.0 - 0.97 * 2.0 * 5.670374419e-8 * t * t * t * t;
        // The reference is computed in double and the result is stored as float, so a relative
        // part covers large values and 1e-3 covers those near zero.
        EXPECT_NEAR(fixed.net_radiation[i], rn, 1e-4 * std::abs(rn) + 1e-3);
        // The solved temperature closes the budget; the given one in general does not.
        const double residual = solved.net_radiation[i] - solved.sensible_heat[i] - solved.latent_heat[i];
        // The iteration stops at a tolerance, so the closed budget is checked to within 0.5 and
        // not for zero.
        EXPECT_LT(std::abs(residual), 0.5);
        EXPECT_EQ(solved.converged[i], 1);
    }
}

}  // namespace
