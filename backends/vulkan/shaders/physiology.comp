#version 460
// The leaf physiology solver, one invocation per element: the element text
// the host and CUDA solvers run, over the 29 buffers of a physiology
// workspace (binding 0 the APAR [element, band], the others one value per
// element).
#extension GL_GOOGLE_include_directive : require

#include "common_subset.glsl"
// The leaf solvers' hook: the run's stop word, after the buffers.
#define VORN_RUN_STOP_BINDING 29
#include "run_stop.glsl"
#include "../../../core/physics/subset/leaf_physiology.glsl"
#include "../../../core/physics/subset/physiology_element.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Apar { float apar[]; };
#define VORN_INPUT(b, name) layout(std430, set = 0, binding = b) readonly buffer In##b { float name[]; };
#define VORN_OUTPUT(b, name) layout(std430, set = 0, binding = b) writeonly buffer Out##b { float name[]; };
VORN_INPUT(1, temperature)
VORN_INPUT(2, co2)
VORN_INPUT(3, relative_humidity)
VORN_INPUT(4, vcmax25)
VORN_INPUT(5, jmax25)
VORN_INPUT(6, rd25)
VORN_INPUT(7, ball_berry_slope)
VORN_INPUT(8, ball_berry_intercept)
VORN_INPUT(9, quantum_yield)
VORN_OUTPUT(10, out_an)
VORN_OUTPUT(11, out_gs)
VORN_OUTPUT(12, out_ci)
VORN_OUTPUT(13, out_phi_f)
layout(std430, set = 0, binding = 14) writeonly buffer Converged { uint out_converged[]; };
VORN_INPUT(15, absorbed_shortwave)
VORN_INPUT(16, absorbed_longwave)
VORN_INPUT(17, air_temperature)
VORN_INPUT(18, vapor_pressure)
VORN_INPUT(19, pressure)
VORN_INPUT(20, wind)
VORN_INPUT(21, emissivity)
VORN_INPUT(22, sidedness)
VORN_INPUT(23, leaf_width)
VORN_INPUT(24, stomata_sides)
VORN_OUTPUT(25, out_temperature)
VORN_OUTPUT(26, out_net_radiation)
VORN_OUTPUT(27, out_sensible_heat)
VORN_OUTPUT(28, out_latent_heat)

layout(push_constant) uniform Push {
    int n_elements;
    int n_bands;
    int max_iterations;
    float tolerance;
    uint dynamic_energy_balance;
    uint solve_leaf_temperature;
} push;

void main() {
    // Work groups beyond the per-dimension limit continue along y.
    const uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 128u;
    if (i >= uint(push.n_elements)) return;
    float q = 0.0;
    const uint row = i * uint(push.n_bands);
    for (int b = 0; b < push.n_bands; ++b) q += apar[row + uint(b)];
    LeafPhysiologyInput leaf;
    leaf.apar = q;
    leaf.temperature = temperature[i];
    leaf.co2 = co2[i];
    leaf.relative_humidity = relative_humidity[i];
    leaf.vcmax25 = vcmax25[i];
    leaf.jmax25 = jmax25[i];
    leaf.rd25 = rd25[i];
    leaf.ball_berry_slope = ball_berry_slope[i];
    leaf.ball_berry_intercept = ball_berry_intercept[i];
    leaf.quantum_yield = quantum_yield[i];
    leaf.max_iterations = push.max_iterations;
    leaf.tolerance = push.tolerance;
    const bool energy = push.dynamic_energy_balance != 0u;
    LeafEnergyEnvironment env;
    env.absorbed_shortwave = absorbed_shortwave[i];
    env.absorbed_longwave = absorbed_longwave[i];
    env.air_temperature = air_temperature[i];
    env.vapor_pressure = vapor_pressure[i];
    env.pressure = pressure[i];
    env.wind = wind[i];
    env.emissivity = emissivity[i];
    env.sidedness = sidedness[i];
    env.leaf_width = leaf_width[i];
    env.stomata_sides = stomata_sides[i];
    const PhysiologyElementOutputs o = solve_physiology_leaf(leaf, energy, push.solve_leaf_temperature != 0u, env);
    out_an[i] = o.an;
    out_gs[i] = o.gs;
    out_ci[i] = o.ci;
    out_phi_f[i] = o.phi_f;
    out_converged[i] = o.converged;
    if (energy) {
        out_temperature[i] = o.temperature;
        out_net_radiation[i] = o.net_radiation;
        out_sensible_heat[i] = o.sensible_heat;
        out_latent_heat[i] = o.latent_heat;
    }
}
