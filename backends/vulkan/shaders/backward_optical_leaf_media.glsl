// The leaves of the backward radiance path through turbid leaf media (the
// Turbid variants, and the homogeneous one beside homogeneous media), step
// for step as core/transport/media_path.h: the leaf met at a collision, and
// the leaf's thermal emission and fluorescence. Included by
// backward_optical_media.glsl.
#ifndef VORN_BACKWARD_OPTICAL_LEAF_MEDIA_GLSL
#define VORN_BACKWARD_OPTICAL_LEAF_MEDIA_GLSL

// Per-instance thermal state of leaf regions (field 188 bit 0) and base
// fluorescence spectra, band x instances + instance (bit 1).
layout(std430, set = 0, binding = 19) readonly buffer InstanceSunlit { float instance_temperature_sunlit[]; };
layout(std430, set = 0, binding = 20) readonly buffer InstanceShaded { float instance_temperature_shaded[]; };
layout(std430, set = 0, binding = 21) readonly buffer InstanceFraction { float instance_sunlit_fraction[]; };
layout(std430, set = 0, binding = 22) readonly buffer InstanceEmissivity { float instance_emissivity[]; };
layout(std430, set = 0, binding = 23) readonly buffer InstanceSif { float instance_sif[]; };

// The leaf met at p, distance t along the path's direction d, in the region
// at list position `position` of the path's regions: its normal drawn by
// projected area and turned against d, as a bare hit (no texture, no
// primitive) on the back face when the drawn normal was turned.
Hit leaf_hit(vec3 p, float t, vec3 d, int position) {
    const int m = g_active.medium[position];
    const ProjectedLeafNormal leaf =
        sample_projected_leaf_normal_from(media[m].leaf_angle_type, d, rng_state, rng_increment);
    Hit at;
    at.t = t;
    at.instance = g_active.instance[position];
    at.position = p;
    at.normal = leaf.facing_normal;
    at.geometric_normal = leaf.facing_normal;
    at.texcoord = vec2(0.0);
    at.grad_u = vec3(0.0);
    at.grad_v = vec3(0.0);
    at.material = media[m].material_id;
    at.primitive = -1;
    at.global_primitive = -1;
    at.has_texcoord = false;
    at.back_face = leaf.flipped;
    return at;
}

// Whether the scene holds the thermal state of leaf region `instance`, which
// then stands for the leaf material's thermal closure; its emissivity.
bool leaf_emissivity_held(int instance, out float emissivity) {
    emissivity = 0.0;
    if ((pi(188) & 1) == 0 || instance < 0 || instance >= shading_tables[kTableInstances]) return false;
    emissivity = instance_emissivity[instance];
    return true;
}

// The leaf's temperatures: those of its region instance when held, else of
// its material's thermal closure (band 0).
struct LeafTemperatures {
    bool valid;
    float sunlit;
    float shaded;
    float fraction;
};
LeafTemperatures leaf_temperatures(int instance, ThermalClosure t0) {
    LeafTemperatures l;
    l.valid = t0.valid;
    l.sunlit = t0.valid ? (t0.sunlit_shaded ? t0.sunlit_temperature : t0.temperature) : 0.0;
    l.shaded = t0.valid ? (t0.sunlit_shaded ? t0.shaded_temperature : t0.temperature) : 0.0;
    l.fraction = t0.valid && t0.sunlit_shaded ? 0.5 : 0.0;
    float emissivity;
    if (leaf_emissivity_held(instance, emissivity)) {
        l.valid = true;
        l.sunlit = instance_temperature_sunlit[instance];
        l.shaded = instance_temperature_shaded[instance];
        l.fraction = instance_sunlit_fraction[instance];
    }
    l.fraction = clamp(l.fraction, 0.0, 1.0);
    return l;
}

bool leaf_wants_sun_fraction(int instance, ThermalClosure t0) {
    const LeafTemperatures l = leaf_temperatures(instance, t0);
    const vec3 sun = vec3(pf(112), pf(116), pf(120));
    return l.valid && abs(l.sunlit - l.shaded) > 1e-6 && dot3(sun, sun) != 0.0;
}

// Thermal emission of the leaf (thermal mode): the mix of its sunlit and
// shaded temperatures by the sunlit fraction, which is the sun's
// transmittance to the leaf when the two differ, with the band emissivities
// `emissivity_of` (negative: no emission); then its region instance's
// fluorescence (every mode). t0: the leaf material's thermal closure, band 0.
void add_leaf_emission(Hit leaf, ShadingQuery query, ThermalClosure t0, float emissivity_of[kGroup],
                       int path_events) {
    if (pi(160) == 1) {
        const LeafTemperatures l = leaf_temperatures(leaf.instance, t0);
        float fraction = l.fraction;
        if (l.valid && abs(l.sunlit - l.shaded) > 1e-6) {
            const vec3 sun = vec3(pf(112), pf(116), pf(120));
            fraction = dot3(sun, sun) == 0.0 ? 0.0 : g_sun_transmittance;
        }
        if (l.valid && l.sunlit > 0.0 && l.shaded > 0.0) {
            for (int j = 0; j < g_group_bands; ++j) {
                if (emissivity_of[j] < 0.0) continue;
                const float w = band_wavelength(g_first_band + j);
                const float radiance = planck_radiance_nm_float(w, l.shaded) * (1.0 - fraction) +
                                       planck_radiance_nm_float(w, l.sunlit) * fraction;
                add(j, double(radiance) * double(emissivity_of[j]) * throughput[j], 3, path_events);
            }
        }
    }
    // Base fluorescence spectra of the leaf's region instance.
    const int instances = shading_tables[kTableInstances];
    if ((pi(188) & 2) != 0 && leaf.instance >= 0 && leaf.instance < instances) {
        for (int j = 0; j < g_group_bands; ++j) {
            const int r = (g_first_band + j) * instances + leaf.instance;
            if (r >= shading_tables[kTableInstanceSifValues]) break;
            add(j, double(instance_sif[r]) * throughput[j], 3, path_events);
        }
    }
}

#endif
