// The CPU executors of the scene-coupled plant processes either complete or
// leave the scene as it was: a failure at any point of the closure (a trace,
// a temperature upload, a solve, Ctrl-C) restores the primitive emissivities
// and temperatures, the process StateFields and their revision. The fixed
// energy solve does not depend on the thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/cpu/processes/scene_processes.h"
#include "backends/cpu/scene/scene_manager.h"
#include "tests/native/cpu/scene_fixtures.h"
#include "tests/native/plant_request_fixtures.h"

namespace {

using namespace vorn;
using vorn::embree::EmbreeSceneManager;
using vorn::test::leaf_over_ground;
using vorn::test::DynamicPhotosynthesisFixture;
using vorn::test::EnergyBalanceFixture;

// Everything that a failed process call has to put back, copied by value before the call and
// compared after it.
struct ThermalState {
    std::vector<float> temperatures, emissivities, slot_values;
    bool slot_present;
    std::uint64_t revision, slot_revision;
    ProcessBindingIndices bindings;
    // Whole entries and not just their number: a restored table of the right length could still
    // hold a changed offset or value.
    std::vector<scene::PropertyField> property_fields;
};

ThermalState thermal_state(const EmbreeSceneManager& s) {
    // Refers to the live slot; the copies are made when the struct is returned.
    const ProcessStateFieldSlot& slot = s.process_state_fields().set->slots[0];
    return {s.primitive_temperatures(),
            s.primitive_emissivities(),
            slot.values,
            slot.present,
            s.process_state_revision(),
            slot.descriptor.state_revision,
            s.process_state_fields().binding_indices,
            s.content().closures.property_fields};
}

void expect_same(const ThermalState& a, const ThermalState& b, const std::string& what) {
    EXPECT_EQ(a.temperatures, b.temperatures) << what;
    EXPECT_EQ(a.emissivities, b.emissivities) << what;
    EXPECT_EQ(a.slot_values, b.slot_values) << what;
    EXPECT_EQ(a.slot_present, b.slot_present) << what;
    EXPECT_EQ(a.revision, b.revision) << what;
    EXPECT_EQ(a.slot_revision, b.slot_revision) << what;
    EXPECT_EQ(a.bindings, b.bindings) << what;
    // An ASSERT, because the memcmp below reads a.size() entries from both tables and would run
    // past the end of a shorter b.
    ASSERT_EQ(a.property_fields.size(), b.property_fields.size()) << what;
    // Compares raw bytes, so the entries need no equality operator and a NaN counts as equal to an
    // identical NaN.
    EXPECT_EQ(std::memcmp(a.property_fields.data(), b.property_fields.data(),
                          a.property_fields.size() * sizeof(scene::PropertyField)),
              0)
        << what;
}

// Where the injected failure strikes: the n-th call of one hook.
enum class Hook { longwave, upload, solve, interrupt };
struct FailurePoint {
    const char* name;
    Hook hook;
    // Counted from 1, since the wrapper increments its counter before it compares.
    int on_call;
};

// Wraps `f` so that its `on_call`-th call throws.
template <class R, class... A>
std::function<R(A...)> failing(std::function<R(A...)> f, int on_call, int& calls) {
    // `f` is copied into the wrapper, which lets arm() assign the result back to the hook it came
    // from. `calls` is held by reference, so the counter must outlive the hook.
    return [f, on_call, &calls](A... args) -> R {
        // Throws on exactly one call: with on_call = 2 the first goes through to `f` and the
        // second throws, which leaves the counter at 2.
        if (++calls == on_call) throw std::runtime_error("injected failure");
        return f(std::forward<A>(args)...);
    };
}

// Hook::solve is not handled here because the two processes name their solver hook differently;
// the test wraps that one itself.
void arm(ClosureSceneHooks& h, const FailurePoint& p, int& calls) {
    if (p.hook == Hook::longwave) h.trace_longwave = failing(h.trace_longwave, p.on_call, calls);
    if (p.hook == Hook::upload) h.upload_temperatures = failing(h.upload_temperatures, p.on_call, calls);
    // Wraps an empty function in place of the hook already set, so this hook does nothing until
    // the chosen call throws.
    if (p.hook == Hook::interrupt) h.check_interrupt = failing(std::function<void()>([] {}), p.on_call, calls);
}

// Each failure comes on a second or third call, after the same hook has succeeded at least once.
// By then the closure is under way and there is something to undo.
const FailurePoint kFailurePoints[] = {
    {"second longwave re-trace", Hook::longwave, 2},
    {"third temperature upload", Hook::upload, 3},
    {"second solve", Hook::solve, 2},
    {"Ctrl-C before the third pass", Hook::interrupt, 3},
};

TEST(SceneProcessesCpu, AFailedCallLeavesTheSceneAsItWas) {
    // With prior state the old values must come back. Without it the temperatures and emissivities
    // must be empty again, which a plain re-upload of saved values would not cover.
    for (bool prior_state : {true, false}) {
        for (const FailurePoint& p : kFailurePoints) {
            for (int process = 0; process < 2; ++process) {
                const std::string what = std::string(p.name) + (process ? ", dynamic" : ", energy balance") +
                                         (prior_state ? ", prior state" : ", empty scene state");
                // A new scene for each of the 2 x 4 x 2 = 16 combinations, so no run starts from
                // what another one left.
                EmbreeSceneManager s;
                leaf_over_ground(s);
                if (prior_state) {
                    s.set_primitive_temperatures({291.0f, 292.0f, 293.0f});
                    s.set_primitive_emissivities({0.5f, 0.6f, 0.7f});
                }
                const ThermalState before = thermal_state(s);
                int calls = 0;
                if (process == 0) {
                    EnergyBalanceFixture f(3);
                    // The tight tolerance and the damping keep the loop from converging early; a
                    // run that ended before the second or third call would never reach the
                    // injected failure.
                    f.r.convergence_tolerance = 1e-6f;  // several iterations
                    f.r.damping = 0.5f;
                    // These are the executor's real hooks on this scene. Just one of them gets
                    // wrapped, so the rest of the closure runs as usual.
                    EnergyBalanceHooks h = embree::cpu_energy_balance_hooks(s);
                    arm(h.scene, p, calls);
                    if (p.hook == Hook::solve) h.solve_fixed_energy = failing(h.solve_fixed_energy, p.on_call, calls);
                    EXPECT_THROW(embree::run_energy_balance_process_cpu(s, f.r, h), std::runtime_error) << what;
                } else {
                    DynamicPhotosynthesisFixture f(3);
                    f.r.convergence_tolerance = 1e-6f;
                    DynamicPhotosynthesisHooks h = embree::cpu_dynamic_photosynthesis_hooks(s);
                    arm(h.scene, p, calls);
                    if (p.hook == Hook::solve) h.solve_physiology = failing(h.solve_physiology, p.on_call, calls);
                    EXPECT_THROW(embree::run_photosynthesis_process_dynamic_cpu(s, f.r, h), std::runtime_error)
                        << what;
                }
                // Shows that the failure struck where it was planned, and that the hook was not
                // called again afterwards, so the restoration does not go through the armed hook.
                EXPECT_EQ(calls, p.on_call) << what;
                expect_same(before, thermal_state(s), what);
            }
        }
    }
}

TEST(SceneProcessesCpu, ACompletedCallLeavesItsEmissivitiesAndFinalTemperatures) {
    EmbreeSceneManager s;
    leaf_over_ground(s);
    EnergyBalanceFixture f(3);
    const EnergyBalanceProcessResult r = embree::run_energy_balance_process_cpu(s, f.r);
    // Exact equality: the last temperatures uploaded to the scene must be the ones returned, not
    // those of the pass before. Slot 0 has to hold the same values.
    EXPECT_EQ(s.primitive_temperatures(), r.temperature);
    EXPECT_EQ(s.primitive_emissivities(), f.emissivity);
    EXPECT_EQ(s.process_state_fields().set->slots[0].values, r.temperature);
    EXPECT_EQ(r.execution.executor, "embree.cpu.energy_balance_process");
}

TEST(SceneProcessesCpu, FixedEnergySolveDoesNotDependOnTheThreadCount) {
    EnergyBalanceFixture f(997);
    std::vector<float> t(997), sw(997), lw(997);
    for (int i = 0; i < 997; ++i) {
        // The remainders spread the inputs over fixed ranges without random numbers: 270 to 329
        // for t, 0 to 899 for sw and 250 to 549 for lw.
        t[i] = 270.0f + static_cast<float>(i % 60);
        sw[i] = static_cast<float>((i * 37) % 900);
        lw[i] = 250.0f + static_cast<float>((i * 11) % 300);
        // Switches off every seventh element starting with index 3, which is why the last checks
        // look at element 3.
        f.active[i] = i % 7 == 3 ? 0 : 1;
    }
    auto solve = [&](int threads) {
        // The OpenMP thread count outlives this call, so it is put back for the tests that run
        // later in the same process.
        const int before = omp_get_max_threads();
        omp_set_num_threads(threads);
        FixedEnergyResult r = embree::solve_fixed_energy_cpu(f.r, t, sw, lw, true);
        omp_set_num_threads(before);
        return r;
    };
    const FixedEnergyResult one = solve(1), four = solve(4);
    // Vector equality on floats has no tolerance, so a result that shifted with the division of
    // work among threads would fail.
    EXPECT_EQ(one.temperature, four.temperature);
    EXPECT_EQ(one.net_radiation, four.net_radiation);
    EXPECT_EQ(one.latent_heat, four.latent_heat);
    EXPECT_EQ(one.converged, four.converged);
    // Inactive elements keep their temperature and report nothing.
    EXPECT_EQ(one.temperature[3], t[3]);
    EXPECT_EQ(one.net_radiation[3], 0.0f);
    EXPECT_EQ(one.converged[3], 0);
}

}  // namespace
