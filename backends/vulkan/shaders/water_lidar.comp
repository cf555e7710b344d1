#version 460
// The homogeneous water-column LiDAR check (entry homogeneousWaterLidar, one
// invocation): binding 0 is the 108-byte parameter record, binding 1 the
// 48-byte output block. The steps and their order are those of
// core/transport/water_column_lidar.h, the CPU module's evaluation; the
// optics come from subset/water_optics.glsl, so both give the same numbers.
#extension GL_GOOGLE_include_directive : require

#include "common_subset.glsl"

// One way of light per second: the round trips are timed in double precision.
const double kSpeedOfLightMetresPerSecond = 299792458.0lf;
#include "../../../core/physics/subset/water_optics.glsl"

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

// Offsets as in core/capabilities/water_lidar_parameters.h.
layout(std430, set = 0, binding = 0) readonly buffer Parameters {
    float exterior_refractive_index;
    float interior_refractive_index;
    int exterior_region_id;
    int interior_region_id;
    float absorption;
    float scattering;
    float density_scale;
    float majorant;
    int phase_function_id;
    int medium_provenance_id;
    int reserved0;
    int reserved1;
    float group_refractive_index;
    float phase_asymmetry;
    int phase_provenance_id;
    uint flags;
    float air_path_m;
    float water_depth_m;
    float sample_depth_m;
    float sample_thickness_m;
    float incident_cosine_air;
    float pulse_energy;
    float receiver_geometric_factor;
    float bottom_projected_response;
    float waveform_minimum_range_m;
    float waveform_range_resolution_m;
    int waveform_num_bins;
} p;

layout(std430, set = 0, binding = 1) writeonly buffer Output {
    float interface_reflectance;
    float interface_transmission_product;
    float volume_backscatter;
    float bottom_echo;
    float interface_arrival_time_seconds;
    float volume_arrival_time_seconds;
    float bottom_arrival_time_seconds;
    uint status;
    uint valid;
    int interface_bin;
    int volume_bin;
    int bottom_bin;
} o;

const uint kFlagEvaluate = 1u;
const uint kFlagDeepWaterLeaving = 2u;
const uint kRoughWaveMesh = 4u | 8u | 16u;  // wave mesh, Cox-Munk and mesh micro-roughness

bool finite_non_negative(float v) { return VORN_ISFINITE(v) && v >= 0.0; }

bool check_water_interface() {
    const float n0 = p.exterior_refractive_index;
    const float n1 = p.interior_refractive_index;
    return VORN_ISFINITE(n0) && n0 > 0.0 && VORN_ISFINITE(n1) && n1 > 0.0 && p.exterior_region_id >= -1 &&
           p.interior_region_id >= 0 && p.interior_region_id != p.exterior_region_id;
}

bool check_water_medium() {
    if (!finite_non_negative(p.absorption) || !finite_non_negative(p.scattering) ||
        !finite_non_negative(p.density_scale) || !finite_non_negative(p.majorant)) {
        return false;
    }
    if (p.phase_function_id < -1 || p.medium_provenance_id < -1) return false;
    if (p.reserved0 != 0 || p.reserved1 != 0) return false;
    const float sigma_s = p.scattering * p.density_scale;
    const float sigma_a = p.absorption * p.density_scale;
    const float sigma = sigma_s + sigma_a;
    if (!finite_non_negative(sigma_s) || !finite_non_negative(sigma_a) || !finite_non_negative(sigma)) return false;
    if (abs(sigma - sigma_a - sigma_s) > max(1.0, sigma) * 1e-6) return false;
    return !(sigma_s > 0.0 && p.phase_function_id < 0);
}

bool check_travel_and_waveform() {
    if (!(VORN_ISFINITE(p.group_refractive_index) && p.group_refractive_index >= 1.0)) return false;
    if (!(VORN_ISFINITE(p.phase_asymmetry) && abs(p.phase_asymmetry) < 1.0)) return false;
    if (p.phase_provenance_id < -1) return false;
    if (!finite_non_negative(p.air_path_m) || !finite_non_negative(p.water_depth_m) ||
        !finite_non_negative(p.sample_depth_m) || p.sample_depth_m > p.water_depth_m) {
        return false;
    }
    if (!finite_non_negative(p.sample_thickness_m) || !finite_non_negative(p.pulse_energy) ||
        !finite_non_negative(p.receiver_geometric_factor) || !finite_non_negative(p.bottom_projected_response) ||
        !finite_non_negative(p.waveform_minimum_range_m)) {
        return false;
    }
    return VORN_ISFINITE(p.waveform_range_resolution_m) && p.waveform_range_resolution_m > 0.0 &&
           p.waveform_num_bins > 0;
}

struct Crossing {
    float reflectance;
    float transmittance;
    float transmitted_cosine;
    bool total_internal_reflection;
    bool valid;
};

Crossing interface_crossing(float mu, bool entering) {
    Crossing c = Crossing(0.0, 0.0, 0.0, false, false);
    if (!check_water_interface() || !VORN_ISFINITE(mu)) return c;
    const float n_i = entering ? p.exterior_refractive_index : p.interior_refractive_index;
    const float n_t = entering ? p.interior_refractive_index : p.exterior_refractive_index;
    const FlatInterfaceRefraction r = refract_at_flat_interface(n_i, n_t, mu);
    c.reflectance = r.reflectance;
    c.transmittance = 1.0 - r.reflectance;
    c.transmitted_cosine = r.transmitted_cosine;
    c.total_internal_reflection = r.total_internal_reflection;
    c.valid = true;
    return c;
}

void write_output(float values[4], double times[3], int bins[3], uint s, bool ok) {
    o.interface_reflectance = values[0];
    o.interface_transmission_product = values[1];
    o.volume_backscatter = values[2];
    o.bottom_echo = values[3];
    o.interface_arrival_time_seconds = float(times[0]);
    o.volume_arrival_time_seconds = float(times[1]);
    o.bottom_arrival_time_seconds = float(times[2]);
    o.status = s;
    o.valid = ok ? 1u : 0u;
    o.interface_bin = bins[0];
    o.volume_bin = bins[1];
    o.bottom_bin = bins[2];
}

void main() {
    if (gl_GlobalInvocationID.x != 0u) return;
    float values[4] = float[4](0.0, 0.0, 0.0, 0.0);
    double times[3] = double[3](0.0lf, 0.0lf, 0.0lf);
    int bins[3] = int[3](-1, -1, -1);
    if ((p.flags & kFlagEvaluate) == 0u) {
        write_output(values, times, bins, 1u, false);
        return;
    }
    if ((p.flags & kFlagDeepWaterLeaving) != 0u) {
        write_output(values, times, bins, 2u, false);
        return;
    }
    if ((p.flags & kRoughWaveMesh) == kRoughWaveMesh) {
        write_output(values, times, bins, 3u, false);
        return;
    }
    if (!check_water_interface() || !check_water_medium() || !check_travel_and_waveform()) {
        write_output(values, times, bins, 0u, false);
        return;
    }
    const Crossing down = interface_crossing(p.incident_cosine_air, true);
    const Crossing up = interface_crossing(down.transmitted_cosine, false);
    if (!down.valid || !up.valid || down.total_internal_reflection || up.total_internal_reflection) {
        write_output(values, times, bins, 0u, false);
        return;
    }
    const float slant = 1.0 / max(down.transmitted_cosine, 1e-20);
    const float transmission = up.transmittance * down.transmittance;
    const float extinction = p.density_scale * p.scattering + p.density_scale * p.absorption;
    values[0] = down.reflectance;
    values[1] = transmission;
    values[2] = two_way_beer_attenuation(extinction, slant * p.sample_depth_m) * p.pulse_energy *
                p.receiver_geometric_factor * transmission *
                (hg_backscatter_phase(p.phase_asymmetry) * p.density_scale * p.scattering) *
                (slant * p.sample_thickness_m);
    values[3] = two_way_beer_attenuation(extinction, slant * p.water_depth_m) * p.pulse_energy *
                p.receiver_geometric_factor * transmission * p.bottom_projected_response;
    const float n_g = p.group_refractive_index;
    times[0] = water_round_trip_seconds(p.air_path_m, 0.0, n_g);
    times[1] = water_round_trip_seconds(p.air_path_m, slant * p.sample_depth_m, n_g);
    times[2] = water_round_trip_seconds(p.air_path_m, slant * p.water_depth_m, n_g);
    for (int i = 0; i < 3; ++i) {
        bins[i] = waveform_bin_of_time(times[i], p.waveform_minimum_range_m, p.waveform_range_resolution_m,
                                       p.waveform_num_bins);
    }
    write_output(values, times, bins, 0u, true);
}
