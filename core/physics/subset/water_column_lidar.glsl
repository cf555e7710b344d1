// The homogeneous water-column LiDAR check as closed-form steps: a pulse
// crossing a flat air-water interface, the echo of a sampled water layer and
// the bottom echo, with their round-trip times and waveform bins. One text for
// the CPU module's kernel, the CUDA module's device kernel and the Vulkan
// shader; needs water_optics.glsl and water_lidar_records.glsl.
#ifndef VORN_SUBSET_WATER_COLUMN_LIDAR_GLSL
#define VORN_SUBSET_WATER_COLUMN_LIDAR_GLSL

struct InterfaceCrossing {
    float reflectance;
    float transmittance;
    float transmitted_cosine;  // 0 on total internal reflection
    float index_ratio;         // incident side over transmitted side
    int32_t region_id;         // region on the far side
    bool total_internal_reflection;
    bool valid;
};

struct WaterColumnLidarEvaluation {
    float interface_reflectance;
    float interface_transmission_product;
    float volume_backscatter;
    float bottom_echo;
    double interface_time;
    double volume_time;
    double bottom_time;
    int32_t interface_bin;
    int32_t volume_bin;
    int32_t bottom_bin;
    uint32_t status;
    bool valid;
};

VORN_FN bool water_lidar_non_negative(float v) { return VORN_ISFINITE(v) && v >= 0.0f; }

VORN_FN float water_lidar_extinction(VORN_IN(WaterLidarParameters) p) {
    return p.density_scale * p.scattering + p.density_scale * p.absorption;
}

VORN_FN bool check_water_travel_and_waveform(VORN_IN(WaterLidarParameters) p) {
    if (!(VORN_ISFINITE(p.group_refractive_index) && p.group_refractive_index >= 1.0f)) return false;
    if (!(VORN_ISFINITE(p.phase_asymmetry) && VORN_FABS(p.phase_asymmetry) < 1.0f)) return false;
    if (p.phase_provenance_id < -1) return false;
    if (!water_lidar_non_negative(p.air_path_m) || !water_lidar_non_negative(p.water_depth_m) ||
        !water_lidar_non_negative(p.sample_depth_m) || p.sample_depth_m > p.water_depth_m) {
        return false;
    }
    if (!water_lidar_non_negative(p.sample_thickness_m) || !water_lidar_non_negative(p.pulse_energy) ||
        !water_lidar_non_negative(p.receiver_geometric_factor) ||
        !water_lidar_non_negative(p.bottom_projected_response) ||
        !water_lidar_non_negative(p.waveform_minimum_range_m)) {
        return false;
    }
    return VORN_ISFINITE(p.waveform_range_resolution_m) && p.waveform_range_resolution_m > 0.0f &&
           p.waveform_num_bins > 0;
}

VORN_FN bool check_water_interface(VORN_IN(WaterLidarParameters) p) {
    const float n0 = p.exterior_refractive_index;
    const float n1 = p.interior_refractive_index;
    return VORN_ISFINITE(n0) && n0 > 0.0f && VORN_ISFINITE(n1) && n1 > 0.0f && p.exterior_region_id >= -1 &&
           p.interior_region_id >= 0 && p.interior_region_id != p.exterior_region_id;
}

VORN_FN bool check_water_medium(VORN_IN(WaterLidarParameters) p) {
    if (!water_lidar_non_negative(p.absorption) || !water_lidar_non_negative(p.scattering) ||
        !water_lidar_non_negative(p.density_scale) || !water_lidar_non_negative(p.majorant)) {
        return false;
    }
    if (p.phase_function_id < -1 || p.medium_provenance_id < -1) return false;
    if (p.reserved[0] != 0 || p.reserved[1] != 0) return false;
    const float sigma_s = p.scattering * p.density_scale;
    const float sigma_a = p.absorption * p.density_scale;
    const float sigma = sigma_s + sigma_a;
    if (!water_lidar_non_negative(sigma_s) || !water_lidar_non_negative(sigma_a) ||
        !water_lidar_non_negative(sigma)) {
        return false;
    }
    if (VORN_FABS(sigma - sigma_a - sigma_s) > VORN_FMAX(1.0f, sigma) * 1e-6f) return false;
    return !(sigma_s > 0.0f && p.phase_function_id < 0);
}

// Light with direction cosine `mu` crossing the interface into the water
// (`entering`) or out of it; not valid for unusable indices or cosine.
VORN_FN InterfaceCrossing water_interface_crossing(VORN_IN(WaterLidarParameters) p, float mu, bool entering) {
    InterfaceCrossing c;
    c.reflectance = 0.0f;
    c.transmittance = 0.0f;
    c.transmitted_cosine = 0.0f;
    c.index_ratio = 1.0f;
    c.region_id = -1;
    c.total_internal_reflection = false;
    c.valid = false;
    if (!check_water_interface(p) || !VORN_ISFINITE(mu)) return c;
    const float n_i = entering ? p.exterior_refractive_index : p.interior_refractive_index;
    const float n_t = entering ? p.interior_refractive_index : p.exterior_refractive_index;
    const FlatInterfaceRefraction r = refract_at_flat_interface(n_i, n_t, mu);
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

// Volume backscatter coefficient of the layer, per metre and steradian.
VORN_FN float hg_backscatter_coefficient(VORN_IN(WaterLidarParameters) p, float g) {
    return hg_backscatter_phase(g) * p.density_scale * p.scattering;
}

VORN_FN float two_way_water_attenuation(VORN_IN(WaterLidarParameters) p, float path) {
    return two_way_beer_attenuation(water_lidar_extinction(p), path);
}

VORN_FN WaterColumnLidarEvaluation evaluate_water_column_lidar(VORN_IN(WaterLidarParameters) p) {
    WaterColumnLidarEvaluation e;
    e.interface_reflectance = 0.0f;
    e.interface_transmission_product = 0.0f;
    e.volume_backscatter = 0.0f;
    e.bottom_echo = 0.0f;
    e.interface_time = double(0);
    e.volume_time = double(0);
    e.bottom_time = double(0);
    e.interface_bin = -1;
    e.volume_bin = -1;
    e.bottom_bin = -1;
    e.status = kWaterLidarStatusEvaluated;
    e.valid = false;
    if ((p.flags & kWaterLidarFlagEvaluate) == 0u) {
        e.status = kWaterLidarStatusNotRequested;
        return e;
    }
    if ((p.flags & kWaterLidarFlagDeepWaterLeaving) != 0u) {
        e.status = kWaterLidarStatusDeepWaterLeaving;
        return e;
    }
    const uint32_t rough_wave_mesh =
        kWaterLidarFlagMacroWaveMesh | kWaterLidarFlagCoxMunkMicroRoughness | kWaterLidarFlagMeshContainsMicroRoughness;
    if ((p.flags & rough_wave_mesh) == rough_wave_mesh) {
        e.status = kWaterLidarStatusRoughWaveMesh;
        return e;
    }
    if (!check_water_interface(p) || !check_water_medium(p) || !check_water_travel_and_waveform(p)) return e;

    const InterfaceCrossing down = water_interface_crossing(p, p.incident_cosine_air, true);
    const InterfaceCrossing up = water_interface_crossing(p, down.transmitted_cosine, false);
    if (!down.valid || !up.valid || down.total_internal_reflection || up.total_internal_reflection) return e;

    const float slant = 1.0f / VORN_FMAX(down.transmitted_cosine, 1e-20f);
    const float transmission = up.transmittance * down.transmittance;
    e.interface_reflectance = down.reflectance;
    e.interface_transmission_product = transmission;
    // Single-scattering LiDAR equation for a thin layer, and the bottom echo;
    // the factor order is fixed so that the three modules agree to the bit.
    e.volume_backscatter = two_way_water_attenuation(p, slant * p.sample_depth_m) * p.pulse_energy *
                           p.receiver_geometric_factor * transmission *
                           hg_backscatter_coefficient(p, p.phase_asymmetry) * (slant * p.sample_thickness_m);
    e.bottom_echo = two_way_water_attenuation(p, slant * p.water_depth_m) * p.pulse_energy *
                    p.receiver_geometric_factor * transmission * p.bottom_projected_response;
    const float n_g = p.group_refractive_index;
    e.interface_time = water_round_trip_seconds(p.air_path_m, 0.0f, n_g);
    e.volume_time = water_round_trip_seconds(p.air_path_m, slant * p.sample_depth_m, n_g);
    e.bottom_time = water_round_trip_seconds(p.air_path_m, slant * p.water_depth_m, n_g);
    const float r0 = p.waveform_minimum_range_m;
    const float width = p.waveform_range_resolution_m;
    e.interface_bin = waveform_bin_of_time(e.interface_time, r0, width, p.waveform_num_bins);
    e.volume_bin = waveform_bin_of_time(e.volume_time, r0, width, p.waveform_num_bins);
    e.bottom_bin = waveform_bin_of_time(e.bottom_time, r0, width, p.waveform_num_bins);
    e.valid = true;
    return e;
}

// The output block of an evaluation, as the kernels write it.
VORN_FN WaterLidarOutput water_lidar_output(VORN_IN(WaterColumnLidarEvaluation) e) {
    WaterLidarOutput o;
    o.interface_reflectance = e.interface_reflectance;
    o.interface_transmission_product = e.interface_transmission_product;
    o.volume_backscatter = e.volume_backscatter;
    o.bottom_echo = e.bottom_echo;
    o.interface_arrival_time_seconds = float(e.interface_time);
    o.volume_arrival_time_seconds = float(e.volume_time);
    o.bottom_arrival_time_seconds = float(e.bottom_time);
    o.status = e.status;
    o.valid = e.valid ? 1u : 0u;
    o.interface_bin = e.interface_bin;
    o.volume_bin = e.volume_bin;
    o.bottom_bin = e.bottom_bin;
    return o;
}

#endif
