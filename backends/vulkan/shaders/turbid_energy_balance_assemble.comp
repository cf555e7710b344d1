#version 460
// The device half of the Turbid energy-balance stage over a resident domain:
// the passes of its damped iteration, each over the samples or the owners,
// running the sample text the host stage runs. The host orders them: per
// iteration mode 1 (owners), the leaf transfer, mode 2, mode 0, mode 3; at
// the end mode 1, the transfer, mode 2 and mode 4 or 5.
//   0 a damped step of both leaves of every active sample;
//   1 what each owner's leaves radiate, into their scene instance;
//   2 what each sample's faces absorb of the traced longwave (Kirchhoff);
//   3 the step's status: its largest change and whether every active
//     sample's solves converged;
//   4, 5 the new state at the temperatures reached, the loop having met its
//     test (4) or not (5).
// Before all that, from a static-physiology state, mode 6 folds the coldest
// leaf of an active owner into the residual word (a temperature key, the
// host setting the fold's start), for the host's check of the steps ahead.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : require

#include "common_subset.glsl"
// The leaf solvers' hook: the run's stop word, raised by the host on Ctrl-C.
#define VORN_RUN_STOP_BINDING 16
#include "run_stop.glsl"
#include "../../../core/physics/subset/leaf_physiology.glsl"
#include "../../../core/physics/subset/turbid_energy_balance_sample.glsl"
#define VORN_I32 int
#define VORN_U32 uint
#include "turbid_stage_records.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push { TurbidEnergyBalancePushConstants pc; };

// States are 32 slot-major blocks of n floats: 0 the sunlit fraction, 1 + f
// and 16 + f the sunlit and shaded value of field f, 31 the leaf-area weight.
layout(std430, set = 0, binding = 0) readonly buffer Source { float source[]; };
layout(std430, set = 0, binding = 1) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
// An owner's transport instance is -1 here when it lies outside the scene.
layout(std430, set = 0, binding = 2) readonly buffer Owners { TurbidEnergyBalanceOwnerRecord owners[]; };
layout(std430, set = 0, binding = 3) buffer Longwave { float absorbed_longwave[]; };
layout(std430, set = 0, binding = 4) readonly buffer Top { float traced_top[]; };
layout(std430, set = 0, binding = 5) readonly buffer Bottom { float traced_bottom[]; };
// The leaves' current temperatures, from the source state's at first.
layout(std430, set = 0, binding = 7) buffer SunlitTemperature { float sunlit_temperature[]; };
layout(std430, set = 0, binding = 8) buffer ShadedTemperature { float shaded_temperature[]; };
layout(std430, set = 0, binding = 9) buffer InstanceRadiance { float instance_radiance[]; };
layout(std430, set = 0, binding = 10) buffer State { float state[]; };
layout(std430, set = 0, binding = 11) writeonly buffer Convergence { uint convergence[]; };
// Per sample, what its last step found (the bits below).
layout(std430, set = 0, binding = 12) buffer StepFlags { uint step_flags[]; };
// The step's largest change (a float's bits: changes are never negative, so
// they order as their bits) and whether every active sample's solves
// converged; the host sets 0 and 1 before mode 3.
layout(std430, set = 0, binding = 13) buffer Residual { uint residual; };
layout(std430, set = 0, binding = 14) buffer AllConverged { uint all_converged; };
// Per sample, the larger move of its leaves in the last step.
layout(std430, set = 0, binding = 15) buffer Change { float change[]; };

const uint kMet = 1u;     // solved, and moved less than the tolerance
const uint kSolved = 2u;  // both Newton solves converged
const uint kActive = 4u;  // the owner's leaves are solved at all

const uint kAbsorbedSwTop = 0u, kAbsorbedSwBottom = 1u, kAbsorbedSwDirect = 2u, kApar = 3u, kAbsorbedLwTop = 4u,
           kTemperature = 6u, kSensible = 11u, kLatent = 12u, kEmitted = 13u, kAparTotal = 14u;

uint owner_start(uint o) { return owner_offsets[o].x; }

// The owner whose range [start(o), start(o + 1)) holds sample s; m when none.
uint owner_of(uint s) {
    uint lo = 0u, hi = pc.m;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        if (owner_start(mid + 1u) <= s) lo = mid + 1u; else hi = mid;
    }
    return (lo < pc.m && owner_start(lo) <= s) ? lo : pc.m;
}

TurbidEnergyBalanceLeaf leaf(uint o) {
    const TurbidEnergyBalanceOwnerRecord r = owners[o];
    TurbidEnergyBalanceLeaf l;
    l.emissivity = r.emissivity;
    l.sidedness = r.sidedness;
    l.sensible_derivative = r.sensible_derivative;
    l.latent_coefficient = r.latent_coefficient;
    l.ground_heat = r.ground_heat;
    l.ground_heat_fraction = r.ground_heat_fraction;
    return l;
}

TurbidEnergyBalanceAir air() {
    TurbidEnergyBalanceAir a;
    a.air_temperature = pc.air_temperature;
    a.vapor_pressure = pc.vapor_pressure;
    a.newton_max_iterations = pc.newton_max_iterations;
    a.newton_tolerance = pc.newton_tolerance;
    return a;
}

float sunlit_shortwave(uint s) { return source[(1u + kAbsorbedSwDirect) * pc.n + s]; }
float shaded_shortwave(uint s) { return source[(16u + kAbsorbedSwDirect) * pc.n + s]; }

void step(uint s) {
    const uint o = owner_of(s);
    if (o >= pc.m || owners[o].is_active == 0u) {
        step_flags[s] = kMet;  // kept at their temperatures, and converged
        change[s] = 0.0;
        return;
    }
    const TurbidEnergyBalanceSampleStep next =
        turbid_energy_balance_step(leaf(o), air(), pc.damping, sunlit_temperature[s], shaded_temperature[s],
                                   sunlit_shortwave(s), shaded_shortwave(s), absorbed_longwave[s]);
    sunlit_temperature[s] = next.sunlit;
    shaded_temperature[s] = next.shaded;
    change[s] = next.change;
    const bool met = next.solved && next.change < pc.convergence_tolerance;
    step_flags[s] = kActive | (next.solved ? kSolved : 0u) | (met ? kMet : 0u);
}

// The owner's leaves radiate eps sigma T^4 per face, weighted by leaf area
// and by the chance of each side; a later owner of the same instance wins.
void radiate(uint o) {
    const int instance = owners[o].transport_instance_id;
    if (instance < 0) return;
    for (uint later = o + 1u; later < pc.m; ++later)
        if (owners[later].transport_instance_id == instance) return;
    const double es = double(owners[o].emissivity) * double(kStefanBoltzmann);
    double emitted = double(0.0), area = double(0.0);
    const uint n = pc.n;
    for (uint s = owner_start(o); s < owner_start(o + 1u); ++s)
        add_turbid_leaf_emission(emitted, area, es, source[31u * n + s], source[s], sunlit_temperature[s],
                                 shaded_temperature[s]);
    instance_radiance[instance] = turbid_instance_radiance(emitted, area);
}

void absorb(uint s) {
    const uint o = owner_of(s);
    absorbed_longwave[s] = o < pc.m ? turbid_absorbed_longwave(leaf(o), traced_top[s], traced_bottom[s]) : 0.0;
}

void report(uint s) {
    const uint flags = step_flags[s];
    if ((flags & kActive) == 0u) return;
    if ((flags & kSolved) == 0u) atomicExchange(all_converged, 0u);
    // A NaN change does not raise the largest, as on the host.
    if (!isnan(change[s])) atomicMax(residual, floatBitsToUint(change[s]));
}

void fold_coldest(uint s) {
    const uint o = owner_of(s);
    if (o >= pc.m || owners[o].is_active == 0u) return;
    const uint key = turbid_coldest_sample_key(source[(1u + kTemperature) * pc.n + s],
                                               source[(16u + kTemperature) * pc.n + s]);
    if (key != turbid_coldest_key_start()) atomicMin(residual, key);
}

void put(uint slot, uint s, float value) { state[slot * pc.n + s] = value; }

// What the state keeps: the source's shortwave, PAR, sunlit fraction and
// weight, and the fluxes at the temperatures reached; a sample converges
// when both final solves do and it met the change test in the loop's last
// step or with every other sample.
void finish(uint s, bool loop_converged) {
    const uint n = pc.n;
    const uint kept[12] = uint[](0u, 1u + kAbsorbedSwTop, 1u + kAbsorbedSwBottom, 1u + kAbsorbedSwDirect, 1u + kApar,
                                 1u + kAparTotal, 16u + kAbsorbedSwTop, 16u + kAbsorbedSwBottom,
                                 16u + kAbsorbedSwDirect, 16u + kApar, 16u + kAparTotal, 31u);
    for (int j = 0; j < 12; ++j) put(kept[j], s, source[kept[j] * n + s]);
    const float ts = sunlit_temperature[s], td = shaded_temperature[s], lw = absorbed_longwave[s];
    put(1u + kTemperature, s, ts);
    put(16u + kTemperature, s, td);
    put(1u + kAbsorbedLwTop, s, lw);
    put(16u + kAbsorbedLwTop, s, lw);
    const uint o = owner_of(s);
    const uint flags = step_flags[s];
    bool converged = (flags & kMet) != 0u;
    if ((flags & kActive) != 0u) {
        const TurbidEnergyBalanceLeaf l = leaf(o);
        const TurbidEnergyBalanceAir a = air();
        const bool settled = turbid_energy_balance_settled(l, a, ts, td, sunlit_shortwave(s), shaded_shortwave(s), lw);
        converged = settled && (loop_converged || converged);
        const TurbidLeafTerms lit = turbid_leaf_terms(l, a, ts, lw);
        const TurbidLeafTerms shade = turbid_leaf_terms(l, a, td, lw);
        put(1u + kSensible, s, lit.sensible);
        put(16u + kSensible, s, shade.sensible);
        put(1u + kLatent, s, lit.latent);
        put(16u + kLatent, s, shade.latent);
        put(1u + kEmitted, s, lit.emitted);
        put(16u + kEmitted, s, shade.emitted);
    }
    convergence[s] = converged ? 3u : 0u;
}

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    const uint mode = pc.mode;
    if (mode == 1u) {
        if (i < pc.m) radiate(i);
        return;
    }
    if (i >= pc.n) return;
    if (mode == 0u) step(i);
    else if (mode == 2u) absorb(i);
    else if (mode == 3u) report(i);
    else if (mode == 4u || mode == 5u) finish(i, mode == 4u);
    else if (mode == 6u) fold_coldest(i);
}
