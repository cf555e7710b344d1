// The homogeneous water-column LiDAR check as closed-form steps: a pulse
// crossing a flat air-water interface, the echo of a sampled water layer and
// the bottom echo, with their round-trip times and waveform bins. Written
// once for the CPU module's kernel and the device kernel loaded by the CUDA
// module, so both give the same output block to the bit.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/capabilities/water_lidar_parameters.h"
#include "core/physics/hd.h"
#include "core/physics/water_optics.h"

namespace vorn::transport {

struct InterfaceCrossing {
    float reflectance = 0.0f;
    float transmittance = 0.0f;
    float transmitted_cosine = 0.0f;  // 0 on total internal reflection
    float index_ratio = 1.0f;         // incident side over transmitted side
    int32_t region_id = -1;      // region on the far side
    bool total_internal_reflection = false;
    bool valid = false;
};

struct WaterColumnLidarEvaluation {
    float interface_reflectance = 0.0f;
    float interface_transmission_product = 0.0f;
    float volume_backscatter = 0.0f;
    float bottom_echo = 0.0f;
    double interface_time = 0.0;
    double volume_time = 0.0;
    double bottom_time = 0.0;
    int32_t interface_bin = -1;
    int32_t volume_bin = -1;
    int32_t bottom_bin = -1;
    uint32_t status = kWaterLidarStatusEvaluated;
    bool valid = false;
};

namespace detail {

VORN_HD inline bool finite_non_negative(float v) { return isfinite(v) && v >= 0.0f; }

VORN_HD inline float scaled_extinction(const WaterLidarParameters& p) {
    return p.density_scale * p.scattering + p.density_scale * p.absorption;
}

VORN_HD inline bool check_travel_and_waveform(const WaterLidarParameters& p) {
    if (!(isfinite(p.group_refractive_index) && p.group_refractive_index >= 1.0f)) return false;
    if (!(isfinite(p.phase_asymmetry) && fabsf(p.phase_asymmetry) < 1.0f)) return false;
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
    return isfinite(p.waveform_range_resolution_m) && p.waveform_range_resolution_m > 0.0f &&
           p.waveform_num_bins > 0;
}

}  // namespace detail

VORN_HD inline bool check_water_interface(const WaterLidarParameters& p) {
    const float n0 = p.exterior_refractive_index;
    const float n1 = p.interior_refractive_index;
    return isfinite(n0) && n0 > 0.0f && isfinite(n1) && n1 > 0.0f && p.exterior_region_id >= -1 &&
           p.interior_region_id >= 0 && p.interior_region_id != p.exterior_region_id;
}

VORN_HD inline bool check_water_medium(const WaterLidarParameters& p) {
    if (!detail::finite_non_negative(p.absorption) || !detail::finite_non_negative(p.scattering) ||
        !detail::finite_non_negative(p.density_scale) || !detail::finite_non_negative(p.majorant)) {
        return false;
    }
    if (p.phase_function_id < -1 || p.medium_provenance_id < -1) return false;
    if (p.reserved[0] != 0 || p.reserved[1] != 0) return false;
    const float sigma_s = p.scattering * p.density_scale;
    const float sigma_a = p.absorption * p.density_scale;
    const float sigma = sigma_s + sigma_a;
    if (!detail::finite_non_negative(sigma_s) || !detail::finite_non_negative(sigma_a) || !detail::finite_non_negative(sigma)) return false;
    if (fabsf(sigma - sigma_a - sigma_s) > fmaxf(1.0f, sigma) * 1e-6f) return false;
    return !(sigma_s > 0.0f && p.phase_function_id < 0);
}

VORN_HD inline InterfaceCrossing water_interface_crossing(const WaterLidarParameters& p, float mu, bool entering) {
    InterfaceCrossing c;
    if (!check_water_interface(p) || !isfinite(mu)) return c;
    const float n_i = entering ? p.exterior_refractive_index : p.interior_refractive_index;
    const float n_t = entering ? p.interior_refractive_index : p.exterior_refractive_index;
    const physics::FlatInterfaceRefraction r = physics::refract_at_flat_interface(n_i, n_t, mu);
    c.reflectance = r.reflectance;
    c.transmittance = 1.0f - r.reflectance;
    c.transmitted_cosine = r.transmitted_cosine;
    c.index_ratio = n_i / n_t;
    c.total_internal_reflection = r.total_internal_reflection;
    // The far side is the water when the light gets in, or stays in.
    c.region_id = (entering != r.total_internal_reflection) ? p.interior_region_id : p.exterior_region_id;
    c.valid = true;
    return c;
}

VORN_HD inline float hg_backscatter_coefficient(const WaterLidarParameters& p, float g) {
    return physics::hg_backscatter_phase(g) * p.density_scale * p.scattering;
}

VORN_HD inline float two_way_water_attenuation(const WaterLidarParameters& p, float path) {
    return physics::two_way_beer_attenuation(detail::scaled_extinction(p), path);
}

VORN_HD inline WaterColumnLidarEvaluation evaluate_water_column_lidar(const WaterLidarParameters& p) {
    WaterColumnLidarEvaluation e;
    if ((p.flags & kWaterLidarFlagEvaluate) == 0) {
        e.status = kWaterLidarStatusNotRequested;
        return e;
    }
    if ((p.flags & kWaterLidarFlagDeepWaterLeaving) != 0) {
        e.status = kWaterLidarStatusDeepWaterLeaving;
        return e;
    }
    constexpr uint32_t rough_wave_mesh =
        kWaterLidarFlagMacroWaveMesh | kWaterLidarFlagCoxMunkMicroRoughness | kWaterLidarFlagMeshContainsMicroRoughness;
    if ((p.flags & rough_wave_mesh) == rough_wave_mesh) {
        e.status = kWaterLidarStatusRoughWaveMesh;
        return e;
    }
    if (!check_water_interface(p) || !check_water_medium(p) || !detail::check_travel_and_waveform(p)) return e;

    const InterfaceCrossing down = water_interface_crossing(p, p.incident_cosine_air, true);
    const InterfaceCrossing up = water_interface_crossing(p, down.transmitted_cosine, false);
    if (!down.valid || !up.valid || down.total_internal_reflection || up.total_internal_reflection) return e;

    const float slant = 1.0f / fmaxf(down.transmitted_cosine, 1e-20f);
    const float transmission = up.transmittance * down.transmittance;
    e.interface_reflectance = down.reflectance;
    e.interface_transmission_product = transmission;
    // Single-scattering LiDAR equation for a thin layer, and the bottom echo;
    // the factor order is fixed so that the device kernels agree to the bit.
    e.volume_backscatter = two_way_water_attenuation(p, slant * p.sample_depth_m) * p.pulse_energy *
                           p.receiver_geometric_factor * transmission *
                           hg_backscatter_coefficient(p, p.phase_asymmetry) * (slant * p.sample_thickness_m);
    e.bottom_echo = two_way_water_attenuation(p, slant * p.water_depth_m) * p.pulse_energy *
                    p.receiver_geometric_factor * transmission * p.bottom_projected_response;
    const float n_g = p.group_refractive_index;
    e.interface_time = physics::water_round_trip_seconds(p.air_path_m, 0.0f, n_g);
    e.volume_time = physics::water_round_trip_seconds(p.air_path_m, slant * p.sample_depth_m, n_g);
    e.bottom_time = physics::water_round_trip_seconds(p.air_path_m, slant * p.water_depth_m, n_g);
    const float r0 = p.waveform_minimum_range_m;
    const float width = p.waveform_range_resolution_m;
    e.interface_bin = physics::waveform_bin_of_time(e.interface_time, r0, width, p.waveform_num_bins);
    e.volume_bin = physics::waveform_bin_of_time(e.volume_time, r0, width, p.waveform_num_bins);
    e.bottom_bin = physics::waveform_bin_of_time(e.bottom_time, r0, width, p.waveform_num_bins);
    e.valid = true;
    return e;
}

// The output block of an evaluation, as the kernels write it.
VORN_HD inline WaterLidarOutput water_lidar_output(const WaterColumnLidarEvaluation& e) {
    WaterLidarOutput o;
    o.interface_reflectance = e.interface_reflectance;
    o.interface_transmission_product = e.interface_transmission_product;
    o.volume_backscatter = e.volume_backscatter;
    o.bottom_echo = e.bottom_echo;
    o.interface_arrival_time_seconds = static_cast<float>(e.interface_time);
    o.volume_arrival_time_seconds = static_cast<float>(e.volume_time);
    o.bottom_arrival_time_seconds = static_cast<float>(e.bottom_time);
    o.status = e.status;
    o.valid = e.valid ? 1u : 0u;
    o.interface_bin = e.interface_bin;
    o.volume_bin = e.volume_bin;
    o.bottom_bin = e.bottom_bin;
    return o;
}

}  // namespace vorn::transport
