// The request checks of the scene-coupled plant processes (dynamic
// photosynthesis, energy-balance process): order, messages and the edges of
// each domain.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/processes/scene_process_requests.h"
#include "tests/native/plant_request_fixtures.h"
#include "tests/native/test_support.h"

namespace {

using namespace vorn;
using vorn::test::message_of;
using vorn::test::view;

constexpr int kN = 3;

struct DynamicFixture {
    std::vector<std::uint8_t> active = std::vector<std::uint8_t>(kN, 1), fluorescent = std::vector<std::uint8_t>(kN, 0);
    std::vector<float> apar = f(300), sw = f(400), t0 = f(295), emissivity = f(0.97f), sidedness = f(2), width = f(0.05f),
                       sides = f(1), vcmax = f(60), jmax = f(110), rd = f(1), slope = f(9), intercept = f(0.02f),
                       qy = f(0.01f), sunlit = f(0.5f), apar_sun = f(500), apar_shade = f(100), sw_sun = f(600),
                       sw_shade = f(200);
    DynamicPhotosynthesisRequest r;

    static std::vector<float> f(float v) { return std::vector<float>(kN, v); }
    DynamicFixture(const DynamicFixture&) = delete;
    DynamicFixture() {
        r.n_elements = kN;
        r.active = view(active);
        r.fluorescent = view(fluorescent);
        r.apar = view(apar);
        r.absorbed_shortwave = view(sw);
        r.initial_temperature = view(t0);
        r.emissivity = view(emissivity);
        r.sidedness = view(sidedness);
        r.leaf_width = view(width);
        r.stomata_sides = view(sides);
        r.vcmax25 = view(vcmax);
        r.jmax25 = view(jmax);
        r.rd25 = view(rd);
        r.ball_berry_slope = view(slope);
        r.ball_berry_intercept = view(intercept);
        r.quantum_yield = view(qy);
        r.conditional = 1;
        r.sunlit_fraction = view(sunlit);
        r.apar_sunlit = view(apar_sun);
        r.apar_shaded = view(apar_shade);
        r.shortwave_sunlit = view(sw_sun);
        r.shortwave_shaded = view(sw_shade);
        r.co2 = 400;
        r.relative_humidity = 0.6f;
        r.air_temperature = 296;
        r.vapor_pressure = 1500;
        r.pressure = 101325;
        r.wind = 1;
        r.sky_lw_radiance = 110;
        r.n_samples = 16;
        r.max_iterations = 20;
        r.convergence_tolerance = 0.01f;
        r.damping = 0.5f;
        r.physiology_max_iterations = 50;
        r.physiology_tolerance = 1e-4f;
    }
};

struct EnergyFixture {
    std::vector<std::uint8_t> active = std::vector<std::uint8_t>(kN, 1);
    std::vector<float> t0 = f(295), emissivity = f(0.97f), sidedness = f(2), sensible = f(20), latent = f(0.05f),
                       ground = f(-5), albedo = f(0.2f), top = f(300), bottom = f(50);
    EnergyBalanceProcessRequest r;

    static std::vector<float> f(float v) { return std::vector<float>(kN, v); }
    EnergyFixture(const EnergyFixture&) = delete;
    EnergyFixture() {
        r.n_elements = kN;
        r.active = view(active);
        r.initial_temperature = view(t0);
        r.emissivity = view(emissivity);
        r.sidedness = view(sidedness);
        r.sensible_derivative = view(sensible);
        r.latent_coefficient = view(latent);
        r.ground_heat = view(ground);
        r.sw_albedo = view(albedo);
        r.precomputed_shortwave = 1;
        r.absorbed_shortwave_top = view(top);
        r.absorbed_shortwave_bottom = view(bottom);
        r.air_temperature = 296;
        r.vapor_pressure = 1500;
        r.sky_lw_radiance = 110;
        r.sw_direct = 800;
        r.sw_diffuse_radiance = 30;
        r.sun_dir_x = 0;
        r.sun_dir_y = 0;
        r.sun_dir_z = 5;  // need not be normalised
        r.n_samples = 16;
        r.max_iterations = 20;
        r.convergence_tolerance = 0.01f;
        r.damping = 1;
        r.newton_max_iterations = 30;
        r.newton_tolerance = 1e-4f;
    }
};

template <class Fixture>
struct Case {
    std::function<void(Fixture&)> edit;
    std::string message;  // "" = passes
};

TEST(SceneProcessRequests, DynamicPhotosynthesis) {
    using D = DynamicFixture;
    const std::vector<Case<D>> cases = {
        {[](D&) {}, ""},
        {[](D& x) {
             x.r.n_elements = 0;
             x.r.active.data = nullptr;
         },
         "dynamic photosynthesis n_elements must be positive"},
        {[](D& x) { x.r.fluorescent.size = 2; }, "fluorescent buffer length mismatch"},
        {[](D& x) { x.t0[1] = INFINITY; }, "initial_temperature contains a non-finite value"},
        {[](D& x) { x.r.quantum_yield.data = nullptr; }, "quantum_yield buffer length mismatch"},
        {[](D& x) { x.r.apar_sunlit.data = nullptr; }, "apar_sunlit buffer length mismatch"},
        {[](D& x) {
             x.r.conditional = 0;
             x.r.apar_sunlit.data = nullptr;
             x.r.shortwave_shaded.size = 7;
             x.sunlit[0] = 5.0f;
         },
         ""},
        {[](D& x) { x.r.wind = NAN; }, "dynamic photosynthesis scalar must be finite"},
        {[](D& x) { x.r.damping = 0; }, "dynamic photosynthesis scalar is outside its domain"},
        {[](D& x) { x.r.damping = 1; }, ""},
        {[](D& x) { x.r.n_samples = 0; }, "dynamic photosynthesis scalar is outside its domain"},
        {[](D& x) { x.r.relative_humidity = 1.0f; }, ""},
        {[](D& x) { x.sidedness[2] = 0.5f; }, "dynamic photosynthesis element is outside its domain"},
        {[](D& x) { x.sidedness[2] = 1.0f; }, ""},
        {[](D& x) { x.emissivity[0] = 0.0f; }, ""},
        {[](D& x) { x.active[1] = 2; }, "dynamic photosynthesis element is outside its domain"},
        {[](D& x) { x.sunlit[1] = 1.5f; }, "conditional photosynthesis input is outside its domain"},
        {[](D& x) { x.sw_shade[1] = -1.0f; }, "conditional photosynthesis input is outside its domain"},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        D x;
        cases[k].edit(x);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_dynamic_photosynthesis_request(x.r); }),
                  cases[k].message)
            << "case " << k;
    }
}

TEST(SceneProcessRequests, EnergyBalanceProcess) {
    using E = EnergyFixture;
    const std::vector<Case<E>> cases = {
        {[](E&) {}, ""},
        {[](E& x) { x.r.n_elements = -1; }, "energy balance n_elements must be positive"},
        {[](E& x) { x.r.active.size = 4; }, "active buffer length mismatch"},
        {[](E& x) { x.ground[0] = NAN; }, "ground_heat contains a non-finite value"},
        {[](E& x) { x.r.absorbed_shortwave_bottom.data = nullptr; }, "absorbed_shortwave_bottom buffer length mismatch"},
        {[](E& x) {
             x.r.precomputed_shortwave = 0;
             x.r.absorbed_shortwave_top.data = nullptr;
             x.bottom[0] = -1.0f;
         },
         ""},
        {[](E& x) { x.top[2] = -1.0f; }, "energy balance element is outside its domain"},
        {[](E& x) { x.r.sun_dir_y = INFINITY; }, "energy balance scalar must be finite"},
        {[](E& x) { x.r.sun_dir_z = 0.0f; }, "energy balance scalar is outside its domain"},
        {[](E& x) { x.r.damping = 0.0f; }, "energy balance scalar is outside its domain"},
        {[](E& x) { x.r.newton_max_iterations = 0; }, "energy balance scalar is outside its domain"},
        {[](E& x) { x.sidedness[1] = 0.5f; }, "energy balance element is outside its domain"},
        {[](E& x) { x.sidedness[1] = 1.0f; }, ""},
        {[](E& x) { x.emissivity[1] = 0.0f; }, ""},
        {[](E& x) { x.albedo[1] = 1.01f; }, "energy balance element is outside its domain"},
        {[](E& x) { x.latent[0] = -0.01f; }, "energy balance element is outside its domain"},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        E x;
        cases[k].edit(x);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_energy_balance_elements(x.r); }), cases[k].message)
            << "case " << k;
    }
}

}  // namespace
