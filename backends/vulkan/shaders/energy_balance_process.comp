#version 460
// The fixed-energy solve of the energy-balance process, one invocation per
// element: the element text the host and CUDA solvers run, at the
// closure's current temperatures and absorbed radiation.
#extension GL_GOOGLE_include_directive : require

#include "common_subset.glsl"
// The leaf solvers' hook: the run's stop word, after the buffers.
#define VORN_RUN_STOP_BINDING 15
#include "run_stop.glsl"
#include "../../../core/physics/subset/leaf_physiology.glsl"
#include "../../../core/physics/subset/physiology_element.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer B0 { uint element_active[]; };
#define VORN_INPUT(b, name) layout(std430, set = 0, binding = b) readonly buffer In##b { float name[]; };
#define VORN_OUTPUT(b, name) layout(std430, set = 0, binding = b) writeonly buffer Out##b { float name[]; };
VORN_INPUT(1, temperature)
VORN_INPUT(2, absorbed_shortwave)
VORN_INPUT(3, absorbed_longwave)
VORN_INPUT(4, emissivity)
VORN_INPUT(5, sidedness)
VORN_INPUT(6, sensible_derivative)
VORN_INPUT(7, latent_coefficient)
VORN_INPUT(8, ground_heat)
VORN_OUTPUT(9, out_temperature)
VORN_OUTPUT(10, out_net_radiation)
VORN_OUTPUT(11, out_sensible_heat)
VORN_OUTPUT(12, out_latent_heat)
VORN_OUTPUT(13, out_emitted_longwave)
layout(std430, set = 0, binding = 14) writeonly buffer Converged { uint out_converged[]; };

layout(push_constant) uniform Push {
    int n_elements;
    float air_temperature;
    float vapor_pressure;
    int max_iterations;
    float tolerance;
} push;

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 128u;
    if (i >= uint(push.n_elements)) return;
    LeafEnergyBalanceInput balance;
    balance.temperature = temperature[i];
    balance.absorbed_shortwave = absorbed_shortwave[i];
    balance.absorbed_longwave = absorbed_longwave[i];
    balance.air_temperature = push.air_temperature;
    balance.vapor_pressure = push.vapor_pressure;
    balance.emissivity = emissivity[i];
    balance.sidedness = sidedness[i];
    balance.sensible_derivative = sensible_derivative[i];
    balance.latent_coefficient = latent_coefficient[i];
    balance.ground_heat = ground_heat[i];
    balance.max_iterations = push.max_iterations;
    balance.tolerance = push.tolerance;
    balance.ground_heat_fraction = 0.0;
    const LeafEnergyBalanceOutput o = solve_fixed_energy_leaf(element_active[i] != 0u, balance);
    out_temperature[i] = o.temperature;
    out_net_radiation[i] = o.net_radiation;
    out_sensible_heat[i] = o.sensible_heat;
    out_latent_heat[i] = o.latent_heat;
    out_emitted_longwave[i] = o.emitted_longwave;
    out_converged[i] = o.converged;
}
