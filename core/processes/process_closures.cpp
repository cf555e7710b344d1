/*
 * Finds element temperatures that agree with the longwave radiation traced through the scene, then
 * reports the fluxes at those temperatures. Two closures, one around a physiology solver and one
 * around a fixed-energy solver, share one damped loop and differ in the solve callback they hand
 * it. The loop works on a ClosureState that the callbacks read by reference, so temperatures must
 * be uploaded before a trace, and a trace must finish before the solve that uses its absorbed
 * longwave. After the loop, a solve with the temperature held fixed supplies the reported fluxes.
 * Inactive elements stay in the scene at their initial temperature, but their fluxes are zeroed
 * and they do not count towards convergence.
 */
#include "core/processes/process_closures.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <stdexcept>

#include "core/physics/leaf_physiology.h"

namespace vorn {

namespace {

// Raised for solves whose temperatures or convergence flags drive the iteration; the message below
// is for the fixed-temperature solves that supply the reported values.
[[noreturn]] void result_length_mismatch() {
    throw std::runtime_error("native closure result length does not match elements");
}
[[noreturn]] void diagnostic_length_mismatch() {
    throw std::runtime_error("native closure diagnostic length does not match elements");
}

// Only a two-sided element absorbs on its back face.
bool two_sided(float sidedness) { return sidedness > 1.0f; }

// The iteration control and the per-element inputs both closures share.
struct ClosureInputs {
    std::size_t n = 0;
    // Nonzero marks an element that takes part. This and the pointers below borrow the request's
    // arrays, so the request must outlive the run.
    const std::uint8_t* active = nullptr;
    const float* initial_temperature = nullptr;
    const float* emissivity = nullptr;
    const float* sidedness = nullptr;
    // Below 1 the loop body never runs; the initial temperatures are then still traced, solved
    // once for convergence and once for the report.
    std::int32_t max_iterations = 0;
    float tolerance = 0.0f;
    // Weight of the newly solved temperature in each update: 1 takes it whole, while 0.25 moves a
    // quarter of the way from the old one.
    float damping = 1.0f;
    float sky_lw_radiance = 0.0f;
    std::int32_t n_samples = 0;
};

// Both requests name these fields alike.
template <class Request>
ClosureInputs closure_inputs(const Request& r) {
    ClosureInputs in;
    in.n = static_cast<std::size_t>(r.n_elements);
    in.active = r.active.data;
    in.initial_temperature = r.initial_temperature.data;
    in.emissivity = r.emissivity.data;
    in.sidedness = r.sidedness.data;
    in.max_iterations = r.max_iterations;
    in.tolerance = r.convergence_tolerance;
    in.damping = r.damping;
    in.sky_lw_radiance = r.sky_lw_radiance;
    in.n_samples = r.n_samples;
    return in;
}

// One closure run's iterate and what it reports besides the solver outputs.
struct ClosureState {
    // The current iterate. Solve callbacks read it in place, so changing it without a new upload
    // and trace leaves the absorbed longwave belonging to older temperatures.
    std::vector<float> temperature;
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;
    // Sum of the two faces, and the only one of the three longwave arrays that the solvers are
    // given.
    std::vector<float> absorbed_longwave;
    // One entry per iteration: the largest damped change among active elements, taken from the
    // confirming solve where there was one.
    std::vector<float> history;
    std::vector<std::uint8_t> element_converged;  // from the latest confirming solve
    std::int32_t iterations = 0;
    bool converged = false;
    float final_change = 0.0f;
};

// Longwave absorbed by each face: the traced irradiance times the element's
// emissivity (Kirchhoff: absorptance equals emissivity in the thermal band).
void retrace_longwave(ClosureState& s, const ClosureInputs& in, const ClosureSceneHooks& hooks) {
    // The interrupt hook is optional, and an exception from it here leaves the absorbed longwave
    // of the previous trace untouched.
    if (hooks.check_interrupt) hooks.check_interrupt();
    // The trace is given no temperatures, so it depends on the latest upload_temperatures call
    // having matched the state.
    const FaceIrradiance raw = hooks.trace_longwave(in.sky_lw_radiance, in.n_samples);
    if (raw.top.size() != in.n || raw.bottom.size() != in.n) {
        throw std::runtime_error("native longwave result length does not match elements");
    }
    for (std::size_t i = 0; i < in.n; ++i) {
        const float top = raw.top[i] * in.emissivity[i];
        // With emissivity 0.95 and irradiances of 400 on top and 300 below, a two-sided element
        // absorbs 380 + 285 = 665, a one-sided one 380.
        const float bottom = two_sided(in.sidedness[i]) ? raw.bottom[i] * in.emissivity[i] : 0.0f;
        s.absorbed_longwave_top[i] = top;
        s.absorbed_longwave_bottom[i] = bottom;
        s.absorbed_longwave[i] = top + bottom;
    }
}

// Checks just the two arrays the iteration reads. Flux arrays are not demanded here, because an
// iterating solve need not fill them.
template <class Output>
void require_solution(const Output& o, std::size_t n) {
    if (o.temperature.size() != n || o.converged.size() != n) result_length_mismatch();
}

// The damped iteration both closures run; solve(iterate) solves every element
// at the state's temperatures and absorbed longwave, with the temperature
// solve enabled or not. Returns the solve at fixed final temperature.
template <class Output, class Solve>
Output run_closure_loop(ClosureState& s, const ClosureInputs& in, const ClosureSceneHooks& hooks, Solve&& solve) {
    const std::size_t n = in.n;
    const float d = in.damping, tol = in.tolerance;
    s.temperature.assign(in.initial_temperature, in.initial_temperature + n);
    s.absorbed_longwave_top.assign(n, 0.0f);
    s.absorbed_longwave_bottom.assign(n, 0.0f);
    s.absorbed_longwave.assign(n, 0.0f);
    s.element_converged.assign(n, 0);
    // The clamp keeps a negative iteration limit from turning into a huge unsigned size.
    s.history.reserve(static_cast<std::size_t>(std::max(in.max_iterations, 0)));
    // The first trace needs the initial temperatures in the scene before the loop starts.
    hooks.upload_temperatures(s.temperature);

    // A confirming solve made at the temperatures the loop ends with: the
    // final pass would trace and solve the same again.
    std::optional<Output> confirmed;
    // Example with damping 0.5, tolerance 0.1, a start at 300 and a solver that keeps answering
    // 301: the iterate goes 300.5, 300.75, 300.875, 300.9375. The fourth change, 0.0625, is below
    // the tolerance, so a confirming solve runs and measures 0.5 x 0.0625 = 0.03125. If that solve
    // converged, the loop ends there.
    for (std::int32_t k = 1; k <= in.max_iterations; ++k) {
        // An earlier confirmation belongs to temperatures this pass is about to change, so it must
        // not survive into the code after the loop.
        confirmed.reset();
        retrace_longwave(s, in, hooks);
        const Output step = solve(true);
        require_solution(step, n);
        float change = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            // Skipped elements keep their initial temperature, yet they are still uploaded and so
            // remain part of the traced scene.
            if (!in.active[i]) continue;
            const float next = d * step.temperature[i] + (1.0f - d) * s.temperature[i];
            change = std::max(change, std::fabs(next - s.temperature[i]));
            s.temperature[i] = next;
        }
        // Has to follow the whole update, since the confirming trace below and the next
        // iteration's trace both work from the uploaded values.
        hooks.upload_temperatures(s.temperature);
        // Starts as not converged, so a step without a confirming solve cannot end the loop,
        // however its solver flags came out.
        ClosureStepResult result{change, false};
        if (change < tol) {
            // A small step alone is not enough: it was solved with longwave traced at the previous
            // temperatures. Tracing and solving again tests whether the new temperatures hold
            // under their own radiation.
            retrace_longwave(s, in, hooks);
            Output confirm = solve(true);
            result = measure_closure_change(confirm.temperature, confirm.converged, s.temperature, in.active, d);
            s.element_converged = confirm.converged;
            confirmed = std::move(confirm);
        }
        s.iterations = k;
        s.history.push_back(result.max_change);
        if (result.all_converged && tol >= result.max_change) break;
    }

    // Reached when no iteration ran or when the last one changed by at least the tolerance. The
    // iterate is then measured at its final temperatures like any other.
    if (!confirmed) {
        retrace_longwave(s, in, hooks);
        confirmed = solve(true);
    }
    const ClosureStepResult last =
        measure_closure_change(confirmed->temperature, confirmed->converged, s.temperature, in.active, d);
    s.element_converged = confirmed->converged;
    if (hooks.check_interrupt) hooks.check_interrupt();
    // No upload or trace comes between the last confirming solve and this one, so the reported
    // fluxes belong to exactly the final temperatures and their absorbed longwave.
    Output diagnostic = solve(false);
    if (diagnostic.temperature.size() != n) diagnostic_length_mismatch();
    s.final_change = last.max_change;
    // Without a confirmation in the last iteration, its entry holds the size of the update;
    // replacing it makes the history end on the same value as final_change. With no iterations
    // there is no entry to replace.
    if (!s.history.empty()) s.history.back() = last.max_change;
    s.converged = tol > last.max_change && last.all_converged;
    return diagnostic;
}

// Callers index these arrays by element afterwards, so every length is checked before the first
// read.
void require_outputs(std::initializer_list<const std::vector<float>*> outputs, std::size_t n) {
    for (const std::vector<float>* v : outputs) {
        if (v->size() != n) diagnostic_length_mismatch();
    }
}

// Elements that take no part report 0 in `reported` and are not converged;
// returns whether every active element converged.
bool clear_inactive(const std::uint8_t* active, std::vector<std::uint8_t>& element_converged,
                    std::initializer_list<std::vector<float>*> reported) {
    // Stays true when no element is active. Each vector in `reported` must be at least as long as
    // element_converged, as the loop does not check it.
    bool all_converged = true;
    for (std::size_t i = 0; i < element_converged.size(); ++i) {
        if (active[i]) {
            all_converged = all_converged && element_converged[i] != 0;
            continue;
        }
        for (std::vector<float>* v : reported) (*v)[i] = 0.0f;
        element_converged[i] = 0;
    }
    return all_converged;
}

// Gives the result its own storage, so it stays valid after the request's arrays are gone.
template <class T>
std::vector<T> copy_of(const RequestArray<T>& a) {
    return std::vector<T>(a.data, a.data + a.size);
}

// --- dynamic photosynthesis --------------------------------------------------------------

// The request's scalars expanded to one value per element, as the physiology
// solver takes them, and the quantum yield of elements that fluoresce.
struct PhysiologyEnvironment {
    std::vector<float> co2, relative_humidity, pressure, wind, air_temperature, vapor_pressure, vpd, quantum_yield;

    explicit PhysiologyEnvironment(const DynamicPhotosynthesisRequest& r) {
        const std::size_t n = static_cast<std::size_t>(r.n_elements);
        co2.assign(n, r.co2);
        relative_humidity.assign(n, r.relative_humidity);
        pressure.assign(n, r.pressure);
        wind.assign(n, r.wind);
        air_temperature.assign(n, r.air_temperature);
        vapor_pressure.assign(n, r.vapor_pressure);
        vpd.assign(n, 0.0f);
        quantum_yield.assign(n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) {
            if (r.active[i] && r.fluorescent[i]) quantum_yield[i] = r.quantum_yield[i];
        }
    }
};

// Does not own its data: the vector must outlive the view and must not be reallocated while the
// view is in use.
template <class T>
RequestArray<T> view_of(const std::vector<T>& v) {
    return {v.data(), static_cast<std::uint64_t>(v.size())};
}

// A one-band physiology request over every element in energy-balance mode.
PhysiologyRequest make_physiology_solver_request(const DynamicPhotosynthesisRequest& r, const PhysiologyEnvironment& env,
                                                 const FloatRequestArray& apar,
                                                 const FloatRequestArray& absorbed_shortwave,
                                                 const std::vector<float>& temperatures,
                                                 const std::vector<float>& absorbed_longwave, bool iterate) {
    // Most arrays here are views into the environment, the closure state or the caller's request,
    // so the finished request is good only while those live. It is rebuilt for each solve.
    PhysiologyRequest p;
    p.n_elements = r.n_elements;
    p.n_bands = 1;
    p.apar = apar;
    p.temperature = view_of(temperatures);
    p.co2 = view_of(env.co2);
    p.relative_humidity = view_of(env.relative_humidity);
    p.vpd = view_of(env.vpd);
    p.pressure = view_of(env.pressure);
    p.wind = view_of(env.wind);
    p.vcmax25 = r.vcmax25;
    p.jmax25 = r.jmax25;
    p.rd25 = r.rd25;
    p.ball_berry_slope = r.ball_berry_slope;
    p.ball_berry_intercept = r.ball_berry_intercept;
    p.quantum_yield = view_of(env.quantum_yield);
    p.dynamic_energy_balance = 1;
    p.iterate_temperature = iterate ? 1 : 0;
    p.fill_outputs = iterate ? 0 : 1;  // the fixed-temperature solves report
    p.absorbed_shortwave = absorbed_shortwave;
    p.absorbed_longwave = view_of(absorbed_longwave);
    p.air_temperature = view_of(env.air_temperature);
    p.vapor_pressure = view_of(env.vapor_pressure);
    p.emissivity = r.emissivity;
    p.sidedness = r.sidedness;
    p.leaf_width = r.leaf_width;
    p.stomata_sides = r.stomata_sides;
    p.max_iterations = r.physiology_max_iterations;
    p.tolerance = r.physiology_tolerance;
    return p;
}

// Covers each solver array the dynamic closure copies or mixes, including the convergence flags
// that the sunlit and shaded solves contribute.
void require_reported(const PhysiologyResult& o, std::size_t n) {
    require_outputs({&o.temperature, &o.an, &o.gs, &o.ci, &o.phi_f, &o.net_radiation, &o.sensible_heat,
                     &o.latent_heat},
                    n);
    if (o.converged.size() != n) diagnostic_length_mismatch();
}

}  // namespace

// Measures the change the next damped update would make, without making it: the update d x solved
// + (1 - d) x current differs from current by d x (solved - current). With damping 0.5, a solve of
// 302 against a current 300 gives 1. Inactive elements are ignored, so with none active the result
// is 0 and converged.
ClosureStepResult measure_closure_change(const std::vector<float>& solved_temperature,
                                         const std::vector<std::uint8_t>& solved_converged,
                                         const std::vector<float>& current_temperature, const std::uint8_t* active,
                                         float damping) {
    const std::size_t n = current_temperature.size();
    if (solved_temperature.size() != n || solved_converged.size() != n) result_length_mismatch();
    ClosureStepResult r{0.0f, true};
    for (std::size_t i = 0; i < n; ++i) {
        if (!active[i]) continue;
        r.max_change = std::max(r.max_change, damping * std::fabs(solved_temperature[i] - current_temperature[i]));
        r.all_converged = r.all_converged && solved_converged[i] != 0;
    }
    return r;
}

DynamicPhotosynthesisResult run_dynamic_photosynthesis_closure(const DynamicPhotosynthesisRequest& r,
                                                               const DynamicPhotosynthesisHooks& hooks,
                                                               const ClosureIdentity& identity) {
    // Runs before the element count is cast to an unsigned size and before any request array is
    // indexed.
    validate_dynamic_photosynthesis_request(r);
    require_dynamic_photosynthesis_capacity(r);
    const std::size_t n = static_cast<std::size_t>(r.n_elements);
    // Must outlive every solve below, because the solver requests point into its arrays.
    const PhysiologyEnvironment env(r);
    const ClosureInputs in = closure_inputs(r);
    ClosureState s;
    auto solve = [&](const FloatRequestArray& apar, const FloatRequestArray& shortwave, bool iterate) {
        return hooks.solve_physiology(
            make_physiology_solver_request(r, env, apar, shortwave, s.temperature, s.absorbed_longwave, iterate));
    };
    const PhysiologyResult diagnostic = run_closure_loop<PhysiologyResult>(
        s, in, hooks.scene, [&](bool iterate) { return solve(r.apar, r.absorbed_shortwave, iterate); });
    require_reported(diagnostic, n);

    DynamicPhotosynthesisResult out;
    // Copied, not moved: the sunlit and shaded solves further down still read the state's
    // temperatures and absorbed longwave through `solve`.
    out.temperature = s.temperature;
    out.an = diagnostic.an;
    out.gs = diagnostic.gs;
    out.ci = diagnostic.ci;
    out.phi_f = diagnostic.phi_f;
    out.net_radiation = diagnostic.net_radiation;
    out.sensible_heat = diagnostic.sensible_heat;
    out.latent_heat = diagnostic.latent_heat;
    out.apar = copy_of(r.apar);
    out.active_mask = copy_of(r.active);
    out.element_converged = s.element_converged;
    out.absorbed_longwave_top = s.absorbed_longwave_top;
    out.absorbed_longwave_bottom = s.absorbed_longwave_bottom;
    out.absorbed_longwave = s.absorbed_longwave;
    out.emitted_longwave.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = s.temperature[i];
        // Emission from all radiating faces at the final temperature. At 300 K, emissivity 0.95
        // and sidedness 2 this is about 873 W/m2. Inactive elements get a value too, and it is not
        // cleared later.
        out.emitted_longwave[i] = r.emissivity[i] * r.sidedness[i] * physics::kStefanBoltzmann * t * t * t * t;
    }

    out.temperature_sunlit = s.temperature;
    out.temperature_shaded = s.temperature;
    if (r.conditional) {
        out.sunlit_fraction = copy_of(r.sunlit_fraction);
        out.apar_sunlit = copy_of(r.apar_sunlit);
        out.apar_shaded = copy_of(r.apar_shaded);
        if (hooks.scene.check_interrupt) hooks.scene.check_interrupt();
        // Both solves keep the temperature fixed and share the final longwave; they differ only in
        // APAR and shortwave. The iteration itself ran on the request's overall APAR and
        // shortwave.
        const PhysiologyResult sun = solve(r.apar_sunlit, r.shortwave_sunlit, false);
        require_reported(sun, n);
        const PhysiologyResult shade = solve(r.apar_shaded, r.shortwave_shaded, false);
        require_reported(shade, n);
        out.temperature_sunlit = sun.temperature;
        out.temperature_shaded = shade.temperature;
        out.an_sunlit.assign(n, 0.0f);
        out.an_shaded.assign(n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) {
            // An element that takes no part keeps the zeros below: a sum over
            // the scene must not count it.
            if (!r.active[i]) continue;
            const float f = r.sunlit_fraction[i];
            // Weights by sunlit fraction: with f = 0.3, a sunlit value of 20 and a shaded one of 5
            // mix to 6 + 3.5 = 9.5, which replaces the value from the overall solve.
            auto mix = [f](float lit, float shaded) { return f * lit + (1.0f - f) * shaded; };
            out.an_sunlit[i] = sun.an[i];
            out.an_shaded[i] = shade.an[i];
            out.an[i] = mix(sun.an[i], shade.an[i]);
            out.gs[i] = mix(sun.gs[i], shade.gs[i]);
            out.ci[i] = mix(sun.ci[i], shade.ci[i]);
            out.phi_f[i] = mix(sun.phi_f[i], shade.phi_f[i]);
            out.net_radiation[i] = mix(sun.net_radiation[i], shade.net_radiation[i]);
            out.sensible_heat[i] = mix(sun.sensible_heat[i], shade.sensible_heat[i]);
            out.latent_heat[i] = mix(sun.latent_heat[i], shade.latent_heat[i]);
            // Only ever lowers the flag copied from the loop, so an element counts as converged
            // when the loop and both conditional solves agree.
            if (!(sun.converged[i] && shade.converged[i])) out.element_converged[i] = 0;
        }
    } else {
        out.sunlit_fraction.assign(n, 0.0f);
        out.apar_sunlit.assign(n, 0.0f);
        out.apar_shaded.assign(n, 0.0f);
        out.an_sunlit.assign(n, 0.0f);
        out.an_shaded.assign(n, 0.0f);
    }

    // Comes after the mixing so that flags lowered by the sunlit and shaded solves count in the
    // overall verdict. Temperatures and longwave are not in the list and keep their values for
    // inactive elements.
    const bool all_active_converged =
        clear_inactive(r.active.data, out.element_converged,
                       {&out.an, &out.gs, &out.ci, &out.phi_f, &out.net_radiation, &out.sensible_heat, &out.latent_heat});
    out.iterations = s.iterations;
    out.converged = s.converged && all_active_converged;
    out.final_max_temperature_change = s.final_change;
    out.execution = ExecutionRecord(identity.backend, WorkflowIdentity::photosynthesis_process_dynamic,
                                    identity.executor, true);
    return out;
}

EnergyBalanceProcessResult run_energy_balance_closure(const EnergyBalanceProcessRequest& r,
                                                      const EnergyBalanceHooks& hooks,
                                                      const ClosureIdentity& identity) {
    validate_energy_balance_elements(r);
    const std::size_t n = static_cast<std::size_t>(r.n_elements);

    // Absorbed shortwave per face: given, or traced and absorbed by (1 - albedo).
    std::vector<float> top(n, 0.0f), bottom(n, 0.0f);
    if (r.precomputed_shortwave) {
        top = copy_of(r.absorbed_shortwave_top);
        bottom = copy_of(r.absorbed_shortwave_bottom);
    } else {
        ShortwavePass pass;
        pass.n_samples = r.n_samples;
        pass.sw_direct = r.sw_direct;
        pass.sw_diffuse_radiance = r.sw_diffuse_radiance;
        pass.sun_direction[0] = r.sun_dir_x;
        pass.sun_direction[1] = r.sun_dir_y;
        pass.sun_direction[2] = r.sun_dir_z;
        // Lent to the hook for the duration of the trace; the request keeps ownership.
        pass.albedo = r.sw_albedo.data;
        pass.n_elements = r.n_elements;
        if (hooks.scene.check_interrupt) hooks.scene.check_interrupt();
        const FaceIrradiance raw = hooks.trace_shortwave(pass);
        if (raw.top.size() != n || raw.bottom.size() != n) {
            throw std::runtime_error("native shortwave result length does not match elements");
        }
        for (std::size_t i = 0; i < n; ++i) {
            // An albedo of 0.25 with 800 arriving on top and 200 below gives 600 + 150 = 750 for a
            // two-sided element, and 600 for a one-sided one.
            const float absorptance = 1.0f - r.sw_albedo[i];
            top[i] = absorptance * raw.top[i];
            bottom[i] = two_sided(r.sidedness[i]) ? absorptance * raw.bottom[i] : 0.0f;
        }
    }
    // Computed once ahead of the loop, as shortwave does not depend on the temperatures being
    // iterated; every solve receives this same array.
    std::vector<float> shortwave(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!two_sided(r.sidedness[i])) bottom[i] = 0.0f;  // also a precomputed one
        shortwave[i] = top[i] + bottom[i];
    }

    const ClosureInputs in = closure_inputs(r);
    ClosureState s;
    const FixedEnergyResult diagnostic = run_closure_loop<FixedEnergyResult>(s, in, hooks.scene, [&](bool iterate) {
        return hooks.solve_fixed_energy(r, s.temperature, shortwave, s.absorbed_longwave, iterate);
    });
    // The loop has already checked the temperature length, so only the flux arrays copied below
    // remain to be checked.
    require_outputs({&diagnostic.net_radiation, &diagnostic.sensible_heat, &diagnostic.latent_heat,
                     &diagnostic.emitted_longwave},
                    n);

    EnergyBalanceProcessResult out;
    out.temperature = s.temperature;
    // These arrays can be moved because the last solve, which reads `shortwave` by reference, is
    // done.
    out.absorbed_shortwave_top = std::move(top);
    out.absorbed_shortwave_bottom = std::move(bottom);
    out.absorbed_shortwave = std::move(shortwave);
    out.absorbed_longwave_top = s.absorbed_longwave_top;
    out.absorbed_longwave_bottom = s.absorbed_longwave_bottom;
    out.absorbed_longwave = s.absorbed_longwave;
    out.emitted_longwave = diagnostic.emitted_longwave;
    out.net_radiation = diagnostic.net_radiation;
    out.sensible_heat = diagnostic.sensible_heat;
    out.latent_heat = diagnostic.latent_heat;
    // A copy of the request's values, so zeroing the inactive elements below leaves the request
    // itself unchanged.
    out.ground_heat = copy_of(r.ground_heat);
    out.history = std::move(s.history);
    out.active_mask = copy_of(r.active);
    out.element_converged = s.element_converged;
    const bool all_active_converged =
        clear_inactive(r.active.data, out.element_converged,
                       {&out.net_radiation, &out.sensible_heat, &out.latent_heat, &out.ground_heat});
    out.iterations = s.iterations;
    out.converged = s.converged && all_active_converged;
    out.final_max_temperature_change = s.final_change;
    out.execution =
        ExecutionRecord(identity.backend, WorkflowIdentity::energy_balance_process, identity.executor, true);
    return out;
}

}  // namespace vorn
