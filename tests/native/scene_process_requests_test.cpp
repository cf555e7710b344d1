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

using DynamicFixture = vorn::test::DynamicPhotosynthesisFixture;
using EnergyFixture = vorn::test::EnergyBalanceFixture;

// One table row: edit changes a freshly built valid fixture in place, the test validates the
// request inside it, and message is the exact text of the expected std::invalid_argument. Since a
// single string is compared, a row that breaks two rules also pins which check runs first.
template <class Fixture>
struct Case {
    std::function<void(Fixture&)> edit;
    std::string message;  // "" = passes
};

TEST(SceneProcessRequests, DynamicPhotosynthesis) {
    using D = DynamicFixture;
    // Pairs of rows pin the limits: damping 0 is refused and 1 accepted, sidedness 0.5 refused and
    // 1 accepted, while emissivity 0 and relative humidity 1 both pass.
    const std::vector<Case<D>> cases = {
        {[](D&) {}, ""},
        {[](D& x) {
             // Two faults at once: the count message must win over the null active buffer, so the
             // count is checked before that buffer.
             x.r.n_elements = 0;
             x.r.active.data = nullptr;
         },
         "dynamic photosynthesis n_elements must be positive"},
        {[](D& x) { x.r.fluorescent.size = 2; }, "fluorescent buffer length mismatch"},
        {[](D& x) { x.t0[1] = INFINITY; }, "initial_temperature contains a non-finite value"},
        {[](D& x) { x.r.quantum_yield.data = nullptr; }, "quantum_yield buffer length mismatch"},
        {[](D& x) { x.r.apar_sunlit.data = nullptr; }, "apar_sunlit buffer length mismatch"},
        {[](D& x) {
             // With conditional at 0 the sunlit and shaded inputs are not judged, so a null
             // buffer, a wrong length and a sunlit value of 5 pass together. The row above keeps
             // the fixture's own setting and has the same null apar_sunlit refused.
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
        // A new fixture per row keeps edits from leaking into the next one. The request sees
        // arrays such as t0 through x.r, so x must stay alive during the call.
        D x;
        cases[k].edit(x);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validate_dynamic_photosynthesis_request(x.r); }),
                  cases[k].message)
            << "case " << k;
    }
}

TEST(SceneProcessRequests, EnergyBalanceProcess) {
    using E = EnergyFixture;
    // Zero is refused for sun_dir_z, damping and newton_max_iterations but accepted for
    // emissivity. Albedo fails just above 1 and latent just below 0.
    const std::vector<Case<E>> cases = {
        {[](E&) {}, ""},
        {[](E& x) { x.r.n_elements = -1; }, "energy balance n_elements must be positive"},
        {[](E& x) { x.r.active.size = 4; }, "active buffer length mismatch"},
        {[](E& x) { x.ground[0] = NAN; }, "ground_heat contains a non-finite value"},
        {[](E& x) { x.r.absorbed_shortwave_bottom.data = nullptr; }, "absorbed_shortwave_bottom buffer length mismatch"},
        {[](E& x) {
             // Clearing precomputed_shortwave switches off the absorbed shortwave checks: a null
             // top buffer and a negative bottom value now pass, while other rows show a null
             // bottom and a negative top refused.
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
