#version 460
// Static photosynthesis and absorbed PAR, one invocation per element: the
// absorbed-PAR and static-photosynthesis texts the host and CUDA executors
// run, over the 40 buffers of one dispatch. In absorbed-PAR-only mode only
// the six APAR outputs are written.
#extension GL_GOOGLE_include_directive : require

#include "common_subset.glsl"
// The leaf solvers' hook: the run's stop word, after the buffers.
#define VORN_RUN_STOP_BINDING 40
#include "run_stop.glsl"
#include "../../../core/physics/subset/leaf_physiology.glsl"
#include "../../../core/physics/subset/absorbed_par.glsl"
#include "../../../core/physics/subset/static_photosynthesis.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#define VORN_IN_F(b, name) layout(std430, set = 0, binding = b) readonly buffer In##b { float name[]; };
#define VORN_IN_U(b, name) layout(std430, set = 0, binding = b) readonly buffer In##b { uint name[]; };
#define VORN_OUT_F(b, name) layout(std430, set = 0, binding = b) writeonly buffer Out##b { float name[]; };
#define VORN_OUT_U(b, name) layout(std430, set = 0, binding = b) writeonly buffer Out##b { uint name[]; };
VORN_IN_F(0, absorbed_top)
VORN_IN_F(1, absorbed_bottom)
VORN_IN_F(2, absorbed_direct)
VORN_IN_F(3, wavelengths)
VORN_IN_F(4, sunlit_fraction)
layout(std430, set = 0, binding = 5) readonly buffer In5 { int material_ids[]; };
VORN_IN_U(6, material_active)
VORN_IN_U(7, material_fluorescent)
VORN_IN_F(8, temperature_sunlit)
VORN_IN_F(9, vcmax25)
VORN_IN_F(10, jmax25)
VORN_IN_F(11, rd25)
VORN_IN_F(12, ball_berry_slope)
VORN_IN_F(13, ball_berry_intercept)
VORN_IN_F(14, quantum_yield)
VORN_OUT_F(15, out_temperature)
VORN_OUT_F(16, out_an)
VORN_OUT_F(17, out_gs)
VORN_OUT_F(18, out_phi_f)
VORN_OUT_F(19, out_apar)
VORN_OUT_U(20, out_active_mask)
VORN_OUT_U(21, out_converged)
VORN_OUT_F(22, out_temperature_sunlit)
VORN_OUT_F(23, out_temperature_shaded)
VORN_OUT_F(24, out_sunlit_fraction)
VORN_OUT_F(25, out_apar_sunlit)
VORN_OUT_F(26, out_apar_shaded)
VORN_OUT_F(27, out_an_sunlit)
VORN_OUT_F(28, out_an_shaded)
VORN_IN_F(29, temperature_shaded)
VORN_IN_F(30, absorption_driver_fraction)
VORN_OUT_F(31, out_apar_total)
VORN_OUT_F(32, out_apar_total_sunlit)
VORN_OUT_F(33, out_apar_total_shaded)
VORN_IN_U(34, formulation)
VORN_OUT_U(35, out_formulation)
VORN_IN_F(36, selected_absorbed_top)
VORN_IN_F(37, selected_absorbed_bottom)
VORN_IN_F(38, selected_absorbed_direct)
VORN_IN_U(39, absorption_partition_valid)

layout(push_constant) uniform Push {
    uint n_elements;
    uint n_bands;
    int max_iterations;
    float tolerance;
    float co2;
    float relative_humidity;
    uint absorbed_par_only;
    float pressure;
    float oxygen;
    float vapor_pressure;
} push;

void main() {
    // Work groups beyond the per-dimension limit continue along y.
    const uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 128u;
    if (i >= push.n_elements) return;
    // The element's material when it is active, else -1.
    int m = material_ids[i];
    if (m >= 0 && material_active[m] == 0u) m = -1;
    const bool valid = m >= 0;
    const bool use_selected = absorption_partition_valid[i] != 0u;
    const float s = sunlit_fraction[i];

    ElementApar par = zero_element_apar();
    if (valid) {
        const uint row = i * push.n_bands, driver_row = uint(m) * push.n_bands;
        ElementAparSums sums = zero_element_apar_sums();
        for (uint b = 0u; b < push.n_bands; ++b) {
            const uint x = row + b;
            if (use_selected) {
                add_element_apar_band(sums, wavelengths[b], absorbed_top[x], absorbed_bottom[x], absorbed_direct[x],
                                      selected_absorbed_top[x], selected_absorbed_bottom[x],
                                      selected_absorbed_direct[x], 0.0, true);
            } else {
                add_element_apar_band(sums, wavelengths[b], absorbed_top[x], absorbed_bottom[x], absorbed_direct[x],
                                      0.0, 0.0, 0.0, absorption_driver_fraction[driver_row + b], false);
            }
        }
        par = finish_element_apar(sums, s);
    }
    if (push.absorbed_par_only != 0u) {
        out_apar[i] = par.apar;
        out_apar_total[i] = par.apar_total;
        out_apar_sunlit[i] = par.apar_sunlit;
        out_apar_shaded[i] = par.apar_shaded;
        out_apar_total_sunlit[i] = par.apar_total_sunlit;
        out_apar_total_shaded[i] = par.apar_total_shaded;
        return;
    }

    StaticPhotosynthesisLeaf leaf;
    leaf.formulation = 0u;
    leaf.vcmax25 = 0.0;
    leaf.jmax25 = 0.0;
    leaf.rd25 = 0.0;
    leaf.ball_berry_slope = 0.0;
    leaf.ball_berry_intercept = 0.0;
    leaf.quantum_yield = 0.0;
    if (valid) {
        leaf.formulation = formulation[m];
        leaf.vcmax25 = vcmax25[m];
        leaf.jmax25 = jmax25[m];
        leaf.rd25 = rd25[m];
        leaf.ball_berry_slope = ball_berry_slope[m];
        leaf.ball_berry_intercept = ball_berry_intercept[m];
        leaf.quantum_yield = quantum_yield[m];
    }
    leaf.co2 = push.co2;
    leaf.relative_humidity = push.relative_humidity;
    leaf.pressure = push.pressure;
    leaf.oxygen = push.oxygen;
    leaf.vapor_pressure = push.vapor_pressure;
    leaf.max_iterations = push.max_iterations;
    leaf.tolerance = push.tolerance;
    const StaticPhotosynthesisElement e =
        solve_static_photosynthesis(par, s, temperature_sunlit[i], temperature_shaded[i], valid,
                                    valid && material_fluorescent[m] != 0u, leaf);
    out_temperature[i] = e.temperature;
    out_an[i] = e.an;
    out_gs[i] = e.gs;
    out_phi_f[i] = e.phi_f;
    out_apar[i] = e.apar;
    out_active_mask[i] = e.solved;
    out_converged[i] = e.converged;
    out_temperature_sunlit[i] = e.temperature_sunlit;
    out_temperature_shaded[i] = e.temperature_shaded;
    out_sunlit_fraction[i] = e.sunlit_fraction;
    out_apar_sunlit[i] = e.apar_sunlit;
    out_apar_shaded[i] = e.apar_shaded;
    out_an_sunlit[i] = e.an_sunlit;
    out_an_shaded[i] = e.an_shaded;
    out_apar_total[i] = e.apar_total;
    out_apar_total_sunlit[i] = e.apar_total_sunlit;
    out_apar_total_shaded[i] = e.apar_total_shaded;
    out_formulation[i] = e.formulation;
}
