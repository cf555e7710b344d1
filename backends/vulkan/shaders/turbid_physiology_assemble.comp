#version 460
// The device half of the Turbid static-physiology stage, one invocation per
// leaf-area sample of a resident domain: the sunlit and the shaded leaf of
// the sample at its owner's leaf temperatures and environment, with the
// absorbed PAR of the radiation state the stage starts from, solved by the
// leaf model the host stage runs. The new state carries the radiation
// fields, the sunlit fraction and the weights over; invocations below the
// owner count also report each owner's formulation.
#extension GL_GOOGLE_include_directive : require

#include "common_subset.glsl"
// The leaf solvers' hook: the run's stop word, raised by the host on Ctrl-C.
#define VORN_RUN_STOP_BINDING 11
#include "run_stop.glsl"
#include "../../../core/physics/subset/leaf_physiology.glsl"
#include "../../../core/physics/subset/turbid_physiology_sample.glsl"
#define VORN_I32 int
#define VORN_U32 uint
#include "turbid_stage_records.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push { TurbidPhysiologyPushConstants pc; };

// States are 32 slot-major blocks of n floats: 0 the sunlit fraction, 1 + f
// and 16 + f the sunlit and shaded value of field f, 31 the leaf-area weight.
layout(std430, set = 0, binding = 0) readonly buffer Source { float source[]; };
layout(std430, set = 0, binding = 1) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 2) readonly buffer Owners { TurbidPhysiologyOwnerRecord owners[]; };
layout(std430, set = 0, binding = 3) readonly buffer Co2 { float co2[]; };
layout(std430, set = 0, binding = 4) readonly buffer Humidity { float relative_humidity[]; };
layout(std430, set = 0, binding = 5) readonly buffer Pressure { float pressure[]; };
layout(std430, set = 0, binding = 6) readonly buffer Oxygen { float oxygen[]; };
layout(std430, set = 0, binding = 7) readonly buffer VaporPressure { float vapor_pressure[]; };
layout(std430, set = 0, binding = 8) buffer State { float state[]; };
// Bit 0 the sunlit leaf's solve converged, bit 1 the shaded leaf's.
layout(std430, set = 0, binding = 9) writeonly buffer Convergence { uint convergence[]; };
layout(std430, set = 0, binding = 10) writeonly buffer Formulations { uint formulations[]; };

const uint kApar = 3u, kTemperature = 6u, kAn = 7u, kGs = 8u, kCi = 9u, kPhiF = 10u, kAparTotal = 14u;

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

LeafPhysiologyInput leaf(uint o, float apar, float temperature) {
    const TurbidPhysiologyOwnerRecord r = owners[o];
    TurbidPhysiologyLeaf l;
    l.vcmax25 = r.vcmax25;
    l.jmax25 = r.jmax25;
    l.rd25 = r.rd25;
    l.ball_berry_slope = r.ball_berry_slope;
    l.ball_berry_intercept = r.ball_berry_intercept;
    l.quantum_yield = r.quantum_yield;
    l.fluorescent = r.is_fluorescent != 0u;
    l.formulation = r.formulation;
    TurbidPhysiologyEnvironment e;
    e.co2 = co2[o];
    e.relative_humidity = relative_humidity[o];
    e.pressure = pressure[o];
    e.oxygen = oxygen[o];
    e.vapor_pressure = vapor_pressure[o];
    return turbid_leaf_physiology_input(l, e, apar, temperature, pc.max_iterations, pc.tolerance);
}

void put(uint slot, uint s, float value) { state[slot * pc.n + s] = value; }

void solve(uint s) {
    const uint n = pc.n;
    const uint o = owner_of(s);
    // What the radiation state holds stays: the sunlit fraction, the
    // absorbed shortwave and PAR of both leaves, the weight.
    const uint kept[12] = uint[](0u, 1u, 2u, 3u, 4u, 15u, 16u, 17u, 18u, 19u, 30u, 31u);
    for (int j = 0; j < 12; ++j) put(kept[j], s, source[kept[j] * n + s]);
    convergence[s] = 3u;
    if (o >= pc.m) return;
    const TurbidPhysiologyOwnerRecord r = owners[o];
    put(1u + kTemperature, s, r.temperature_sunlit);
    put(16u + kTemperature, s, r.temperature_shaded);
    if (r.is_active == 0u) return;
    const LeafPhysiologyOutput lit = solve_leaf_physiology(leaf(o, source[(1u + kApar) * n + s], r.temperature_sunlit));
    const LeafPhysiologyOutput shade =
        solve_leaf_physiology(leaf(o, source[(16u + kApar) * n + s], r.temperature_shaded));
    put(1u + kAn, s, lit.an);
    put(1u + kGs, s, lit.gs);
    put(1u + kCi, s, lit.ci);
    put(1u + kPhiF, s, lit.phi_f);
    put(16u + kAn, s, shade.an);
    put(16u + kGs, s, shade.gs);
    put(16u + kCi, s, shade.ci);
    put(16u + kPhiF, s, shade.phi_f);
    convergence[s] = (lit.converged != 0u ? 1u : 0u) | (shade.converged != 0u ? 2u : 0u);
}

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (i < pc.m) formulations[i] = owners[i].formulation;
    if (i < pc.n) solve(i);
}
