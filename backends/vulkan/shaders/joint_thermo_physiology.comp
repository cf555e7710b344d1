#version 460
// The device phases of the joint thermo-physiology solve, one invocation per
// element (phases 0 to 2) or per Turbid sample (phase 3), over the shared
// element text, so an element takes the host solve's steps:
//   0 the longwave sources of the current element state: each element's
//     primitive temperature and emissivity, or its instance's temperatures,
//     sunlit fraction, emissivity and leaf-collision radiance, before a
//     re-trace;
//   1 what each element absorbs of the re-traced longwave, a damped step of
//     its sunlit and shaded face into the value rows, and the pass's largest
//     temperature change, energy residual and physiology change with whether
//     every face solve converged, folded into the 16-byte status;
//   2 the same at fixed temperatures: the residuals of the current state;
//   3 the new static-physiology state of a converged solve, one invocation
//     per sample: the radiation state's values, with the sunlit fraction,
//     temperatures, An, gs and phi_f of the sample's owner's element from
//     the value rows.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : require

#include "common_subset.glsl"
// The leaf solvers' hook: the run's stop word, raised by the host on Ctrl-C,
// so that a pass over many elements ends early and is discarded.
#define VORN_RUN_STOP_BINDING 47
#include "run_stop.glsl"
#include "../../../core/physics/subset/leaf_physiology.glsl"
#include "../../../core/physics/subset/joint_element.glsl"
#include "../../../core/physics/subset/joint_owner_longwave.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push {
    uint phase;
    uint elements;        // n
    uint owners;          // m, of the Turbid domain (0 without one)
    uint terrain_count;   // terrain primitive indices
    int primitives;       // P
    int instances;        // I
    int face_iterations;  // the shared text's Newton iterations (not read)
    uint samples;         // of the Turbid domain (0 without one)
    float air_temperature;
    float co2;
    float relative_humidity;
    float vapor_pressure;
    float pressure;
    float wind_speed;
    float damping;
    float oxygen;
} pc;

// Representation (0 mesh, 1 Turbid owner, 2 terrain), mode (3 Farquhar),
// local index (primitive or owner), dynamic (1 or 0).
layout(std430, set = 0, binding = 0) readonly buffer Elements { ivec4 element_records[]; };
layout(std430, set = 0, binding = 1) readonly buffer Emissivity { float emissivity[]; };
layout(std430, set = 0, binding = 2) readonly buffer Sidedness { float sidedness[]; };
layout(std430, set = 0, binding = 3) readonly buffer SensibleDerivative { float sensible_derivative[]; };
layout(std430, set = 0, binding = 4) readonly buffer LatentCoefficient { float latent_coefficient[]; };
layout(std430, set = 0, binding = 5) readonly buffer GroundHeat { float ground_heat[]; };
layout(std430, set = 0, binding = 8) readonly buffer LeafWidth { float leaf_width[]; };
layout(std430, set = 0, binding = 9) readonly buffer StomataSides { float stomata_sides[]; };
layout(std430, set = 0, binding = 10) readonly buffer Vcmax25 { float vcmax25[]; };
layout(std430, set = 0, binding = 11) readonly buffer Jmax25 { float jmax25[]; };
layout(std430, set = 0, binding = 12) readonly buffer Rd25 { float rd25[]; };
layout(std430, set = 0, binding = 13) readonly buffer BallBerrySlope { float ball_berry_slope[]; };
layout(std430, set = 0, binding = 14) readonly buffer BallBerryIntercept { float ball_berry_intercept[]; };
layout(std430, set = 0, binding = 15) readonly buffer QuantumYield { float quantum_yield[]; };
// 26 rows of n floats (row r, element i at r n + i).
layout(std430, set = 0, binding = 16) buffer Values { float value_rows[]; };
// Longwave absorbed on both faces of every scene primitive, then of every
// sample of the Turbid domain.
layout(std430, set = 0, binding = 17) readonly buffer PrimitiveTop { float primitive_top[]; };
layout(std430, set = 0, binding = 18) readonly buffer PrimitiveBottom { float primitive_bottom[]; };
layout(std430, set = 0, binding = 19) readonly buffer TurbidTop { float turbid_top[]; };
layout(std430, set = 0, binding = 20) readonly buffer TurbidBottom { float turbid_bottom[]; };
// TurbidLeafAreaSample records, 24 words each, the leaf-area weight at 8;
// the u64 owner offsets (m + 1).
layout(std430, set = 0, binding = 21) readonly buffer Samples { uint sample_words[]; };
layout(std430, set = 0, binding = 22) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 23) readonly buffer Terrain { int terrain_primitives[]; };
layout(std430, set = 0, binding = 24) readonly buffer Areas { float primitive_areas[]; };
layout(std430, set = 0, binding = 25) readonly buffer TransportInstances { int transport_instances[]; };
// The longwave sources the re-traces read, written by phase 0.
layout(std430, set = 0, binding = 26) buffer PrimitiveTemperature { float primitive_temperature[]; };
layout(std430, set = 0, binding = 27) buffer PrimitiveEmissivity { float primitive_emissivity[]; };
layout(std430, set = 0, binding = 28) buffer InstanceRadiance { float instance_radiance[]; };
layout(std430, set = 0, binding = 29) buffer InstanceEmissivity { float instance_emissivity[]; };
layout(std430, set = 0, binding = 30) buffer InstanceSunlit { float instance_sunlit_temperature[]; };
layout(std430, set = 0, binding = 31) buffer InstanceShaded { float instance_shaded_temperature[]; };
layout(std430, set = 0, binding = 32) buffer InstanceFraction { float instance_sunlit_fraction[]; };
// Max temperature change, max energy residual, max physiology change (float
// bits, folded by an unsigned maximum: the values are never negative and a
// NaN's bits lie above every number's, so a NaN wins as on the host), and
// valid, seeded 1 by the host and cleared by a face that did not converge.
layout(std430, set = 0, binding = 33) buffer Status { uint status_words[4]; };
layout(std430, set = 0, binding = 34) readonly buffer ShortwaveSunlit { float shortwave_sunlit[]; };
layout(std430, set = 0, binding = 35) readonly buffer ShortwaveShaded { float shortwave_shaded[]; };
layout(std430, set = 0, binding = 36) readonly buffer AparSunlit { float apar_sunlit[]; };
layout(std430, set = 0, binding = 37) readonly buffer AparShaded { float apar_shaded[]; };
layout(std430, set = 0, binding = 38) readonly buffer Radiation { float radiation[]; };
// The element of each owner.
layout(std430, set = 0, binding = 39) readonly buffer OwnerElements { uint owner_elements[]; };
layout(std430, set = 0, binding = 40) writeonly buffer State { float state[]; };
layout(std430, set = 0, binding = 41) writeonly buffer Convergence { uint convergence[]; };
layout(std430, set = 0, binding = 42) readonly buffer Formulation { int formulation[]; };
layout(std430, set = 0, binding = 43) readonly buffer GroundHeatFraction { float ground_heat_fraction[]; };
layout(std430, set = 0, binding = 44) readonly buffer AerodynamicResistance { float aerodynamic_resistance[]; };
// The element that publishes each primitive and instance (-1: none),
// decided on the host as a loop over the elements would leave it, so no two
// invocations write one entry.
layout(std430, set = 0, binding = 45) readonly buffer PrimitiveWriters { int primitive_writers[]; };
layout(std430, set = 0, binding = 46) readonly buffer InstanceWriters { int instance_writers[]; };

const int kMesh = 0, kTurbid = 1, kTerrain = 2;
const int kFarquhar = 3;
const uint kNoFormulation = 255u;

// Value rows.
const uint kRowTemperature = 0u, kRowAn = 1u, kRowGs = 2u, kRowAbsorbedLongwave = 3u, kRowNetRadiation = 4u,
           kRowSensibleHeat = 5u, kRowLatentHeat = 6u, kRowSunlitFraction = 7u, kRowTemperatureSunlit = 8u,
           kRowTemperatureShaded = 9u, kRowAnSunlit = 10u, kRowAnShaded = 11u, kRowGsSunlit = 12u,
           kRowGsShaded = 13u, kRowNetRadiationSunlit = 14u, kRowNetRadiationShaded = 15u,
           kRowSensibleHeatSunlit = 16u, kRowSensibleHeatShaded = 17u, kRowLatentHeatSunlit = 18u,
           kRowLatentHeatShaded = 19u, kRowPhiF = 20u, kRowPhiFSunlit = 21u, kRowPhiFShaded = 22u,
           kRowAbsorbedShortwave = 23u, kRowEmittedLongwave = 24u, kRowFormulation = 25u;

float row(uint r, uint i) { return value_rows[r * pc.elements + i]; }
void set_row(uint r, uint i, float v) { value_rows[r * pc.elements + i] = v; }

JointElementParameters element_parameters(uint i) {
    JointElementParameters e;
    e.emissivity = emissivity[i];
    e.sidedness = sidedness[i];
    e.sensible_derivative = sensible_derivative[i];
    e.latent_coefficient = latent_coefficient[i];
    e.ground_heat = ground_heat[i];
    e.ground_heat_fraction = ground_heat_fraction[i];
    e.leaf_width = leaf_width[i];
    e.stomata_sides = stomata_sides[i];
    e.aerodynamic_resistance = aerodynamic_resistance[i];
    e.vcmax25 = vcmax25[i];
    e.jmax25 = jmax25[i];
    e.rd25 = rd25[i];
    e.ball_berry_slope = ball_berry_slope[i];
    e.ball_berry_intercept = ball_berry_intercept[i];
    e.quantum_yield = quantum_yield[i];
    e.formulation = uint(formulation[i]) & 0xffu;
    e.farquhar = element_records[i].y == kFarquhar;
    return e;
}

JointMicroclimate microclimate() {
    JointMicroclimate air;
    air.air_temperature = pc.air_temperature;
    air.co2 = pc.co2;
    air.relative_humidity = pc.relative_humidity;
    air.vapor_pressure = pc.vapor_pressure;
    air.pressure = pc.pressure;
    air.oxygen = pc.oxygen;
    air.wind_speed = pc.wind_speed;
    air.damping = pc.damping;
    return air;
}

// --- phase 0 ---------------------------------------------------------------------------

void publish_sources(uint i) {
    const ivec4 e = element_records[i];
    const float f = row(kRowSunlitFraction, i);
    const float ts = row(kRowTemperatureSunlit, i);
    const float th = row(kRowTemperatureShaded, i);
    const int self = int(i);
    if (e.x == kMesh) {
        const uint k = uint(e.z);
        if (k < uint(pc.primitives) && primitive_writers[k] == self) {
            primitive_temperature[k] = joint_effective_temperature(f, ts, th);
            primitive_emissivity[k] = emissivity[i];
        }
    } else if (e.x == kTerrain) {
        const float t = joint_effective_temperature(f, ts, th);
        for (uint j = 0u; j < pc.terrain_count; ++j) {
            const uint k = uint(terrain_primitives[j]);
            if (k < uint(pc.primitives) && primitive_writers[k] == self) {
                primitive_temperature[k] = t;
                primitive_emissivity[k] = emissivity[i];
            }
        }
    } else if (e.x == kTurbid) {
        const int k = transport_instances[i];
        if (k < 0 || k >= pc.instances || instance_writers[k] != self) return;
        instance_sunlit_temperature[k] = ts;
        instance_shaded_temperature[k] = th;
        instance_sunlit_fraction[k] = f;
        instance_emissivity[k] = emissivity[i];
        instance_radiance[k] = joint_instance_radiance(f, ts, th, emissivity[i]);
    }
}

// --- phases 1 and 2 ----------------------------------------------------------------------

// Kirchhoff on the element's primitive, the area-weighted mean over the
// terrain's primitives, or the leaf-area weighted mean over its owner's
// samples.
float absorbed_longwave(ivec4 e, JointElementParameters par) {
    if (e.x == kMesh) {
        const uint k = uint(e.z);
        if (k >= uint(pc.primitives)) return 0.0f;
        return joint_surface_absorbed_longwave(par.emissivity, par.sidedness, primitive_top[k], primitive_bottom[k]);
    }
    if (e.x == kTerrain) {
        double sum = 0.0lf, area = 0.0lf;
        for (uint j = 0u; j < pc.terrain_count; ++j) {
            const uint k = uint(terrain_primitives[j]);
            if (k >= uint(pc.primitives)) continue;
            add_joint_terrain_longwave(sum, area, primitive_areas[k], par.emissivity, par.sidedness, primitive_top[k],
                                       primitive_bottom[k]);
        }
        return joint_terrain_absorbed_longwave(sum, area);
    }
    if (e.x == kTurbid) {
        const uint o = uint(e.z);
        if (o >= pc.owners) return 0.0f;
        JointOwnerLongwave sum;
        sum.sum = 0.0lf;
        sum.weight = 0.0lf;
        const float back = par.sidedness - 1.0f;
        for (uint s = owner_offsets[o].x; s < owner_offsets[o + 1u].x; ++s)
            add_joint_owner_longwave(sum, uintBitsToFloat(sample_words[24u * s + 8u]), turbid_top[s],
                                     turbid_bottom[s], back);
        return joint_owner_absorbed_longwave(sum, par.emissivity);
    }
    return 0.0f;
}

void store_faces(uint i, JointFaceSolution sunlit, JointFaceSolution shaded) {
    const JointElementValues b = joint_element_values(row(kRowSunlitFraction, i), sunlit, shaded);
    set_row(kRowTemperatureSunlit, i, sunlit.temperature);
    set_row(kRowAnSunlit, i, sunlit.an);
    set_row(kRowGsSunlit, i, sunlit.gs);
    set_row(kRowPhiFSunlit, i, sunlit.phi_f);
    set_row(kRowNetRadiationSunlit, i, sunlit.net_radiation);
    set_row(kRowSensibleHeatSunlit, i, sunlit.sensible_heat);
    set_row(kRowLatentHeatSunlit, i, sunlit.latent_heat);
    set_row(kRowTemperatureShaded, i, shaded.temperature);
    set_row(kRowAnShaded, i, shaded.an);
    set_row(kRowGsShaded, i, shaded.gs);
    set_row(kRowPhiFShaded, i, shaded.phi_f);
    set_row(kRowNetRadiationShaded, i, shaded.net_radiation);
    set_row(kRowSensibleHeatShaded, i, shaded.sensible_heat);
    set_row(kRowLatentHeatShaded, i, shaded.latent_heat);
    set_row(kRowTemperature, i, b.temperature);
    set_row(kRowAn, i, b.an);
    set_row(kRowGs, i, b.gs);
    set_row(kRowPhiF, i, b.phi_f);
    set_row(kRowAbsorbedShortwave, i, b.absorbed_shortwave);
    set_row(kRowEmittedLongwave, i, b.emitted_longwave);
    set_row(kRowNetRadiation, i, b.net_radiation);
    set_row(kRowSensibleHeat, i, b.sensible_heat);
    set_row(kRowLatentHeat, i, b.latent_heat);
}

void solve_element(uint i, bool advance) {
    const ivec4 e = element_records[i];
    const JointElementParameters par = element_parameters(i);
    set_row(kRowFormulation, i, float(par.farquhar ? par.formulation : kNoFormulation));
    const float lw = absorbed_longwave(e, par);
    set_row(kRowAbsorbedLongwave, i, lw);
    if (e.w == 0) return;
    const JointMicroclimate air = microclimate();
    // A face's last photosynthesis is its row: 0 until a Farquhar face solves.
    // Both faces, sunlit first, go through one call of the solver: the
    // driver compiles one copy of it instead of two.
    JointFaceSolution sunlit, shaded;
    VORN_DONT_UNROLL for (int face = 0; face < 2; ++face) {
        const bool lit = face == 0;
        const JointFaceSolution s = joint_solve_face(
            par, air, row(lit ? kRowTemperatureSunlit : kRowTemperatureShaded, i),
            lit ? shortwave_sunlit[i] : shortwave_shaded[i], lit ? apar_sunlit[i] : apar_shaded[i], lw,
            row(lit ? kRowAnSunlit : kRowAnShaded, i), row(lit ? kRowGsSunlit : kRowGsShaded, i), advance);
        if (lit) {
            sunlit = s;
        } else {
            shaded = s;
        }
    }
    store_faces(i, sunlit, shaded);
    const JointElementResiduals r = joint_element_residuals(sunlit, shaded);
    atomicMax(status_words[0], floatBitsToUint(r.temperature_change));
    atomicMax(status_words[1], floatBitsToUint(r.energy_residual));
    atomicMax(status_words[2], floatBitsToUint(r.physiology_change));
    if (!r.converged) atomicAnd(status_words[3], 0u);
}

// --- phase 3 ---------------------------------------------------------------------------

const uint kTemperature = 6u, kAn = 7u, kGs = 8u, kPhiF = 10u;

uint owner_start(uint o) { return owner_offsets[o].x; }

// The owner whose range [start(o), start(o + 1)) holds sample k; m when none.
uint owner_of(uint k) {
    uint lo = 0u, hi = pc.owners;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        if (owner_start(mid + 1u) <= k) lo = mid + 1u; else hi = mid;
    }
    return (lo < pc.owners && owner_start(lo) <= k) ? lo : pc.owners;
}

void assemble(uint k) {
    const uint n = pc.samples;
    for (uint b = 0u; b < 32u; ++b) state[b * n + k] = radiation[b * n + k];
    convergence[k] = 3u;
    const uint o = owner_of(k);
    if (o >= pc.owners) return;
    const uint e = owner_elements[o];
    state[k] = row(kRowSunlitFraction, e);
    state[(1u + kTemperature) * n + k] = row(kRowTemperatureSunlit, e);
    state[(16u + kTemperature) * n + k] = row(kRowTemperatureShaded, e);
    state[(1u + kAn) * n + k] = row(kRowAnSunlit, e);
    state[(16u + kAn) * n + k] = row(kRowAnShaded, e);
    state[(1u + kGs) * n + k] = row(kRowGsSunlit, e);
    state[(16u + kGs) * n + k] = row(kRowGsShaded, e);
    state[(1u + kPhiF) * n + k] = row(kRowPhiFSunlit, e);
    state[(16u + kPhiF) * n + k] = row(kRowPhiFShaded, e);
}

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (pc.phase == 3u) {
        if (i < pc.samples) assemble(i);
    } else if (i < pc.elements) {
        // Phases 1 and 2 share one call of the solve (one compiled copy).
        if (pc.phase == 0u) publish_sources(i);
        else if (pc.phase == 1u || pc.phase == 2u) solve_element(i, pc.phase == 1u);
    }
}
