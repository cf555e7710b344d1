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

#include "../../../core/physics/subset/turbid_field_octree.glsl"

// The resident Turbid fields of the run's source kind, seen as emitting
// canopies (field 188 bit 2): cells of 6 words (path low, path high, parent,
// owner, depth, samples), owner bounds of 8 floats (minimum, first cell,
// maximum, end cell), bins of 8 floats (word 0 the leaf area), front and
// back spectra at (cell x 32 + bin) x bands + band, and the field owner of
// every scene instance (-1: none).
layout(std430, set = 0, binding = 24) readonly buffer ObservationCells { uint observation_cells[]; };
layout(std430, set = 0, binding = 25) readonly buffer ObservationBounds { float observation_bounds[]; };
layout(std430, set = 0, binding = 26) readonly buffer ObservationBins { float observation_bins[]; };
layout(std430, set = 0, binding = 27) readonly buffer ObservationFront { float observation_front[]; };
layout(std430, set = 0, binding = 28) readonly buffer ObservationBack { float observation_back[]; };
layout(std430, set = 0, binding = 29) readonly buffer ObservationOwners { int observation_instance_owner[]; };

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

float observation_bin_weight(int cell, int bin) {
    return observation_bins[(cell * kTurbidOrientationBins + bin) * 8];
}

// Where the spectrum of the field serving `leaf` is, as
// core/transport/turbid_collision_source.h finds it: the deepest cell of the
// instance's owner holding the point, the bin of the leaf normal or of the
// nearest ancestor holding leaves of it, else the root's populated bin
// nearest to the normal; cell x 32 + bin. -1 when no field serves the
// instance, -2 when one does but has no leaves to answer.
int observation_field_slot(Hit leaf) {
    if ((pi(188) & 4) == 0 || leaf.instance < 0 || leaf.instance >= observation_instance_owner.length()) return -1;
    const int owner = observation_instance_owner[leaf.instance];
    if (owner < 0) return -1;
    const int o = 8 * owner;
    const vec3 lo = vec3(observation_bounds[o], observation_bounds[o + 1], observation_bounds[o + 2]);
    const vec3 hi = vec3(observation_bounds[o + 4], observation_bounds[o + 5], observation_bounds[o + 6]);
    const int first = int(observation_bounds[o + 3]);
    const int end = int(observation_bounds[o + 7]);
    // A leaf met in the wrapped copy of the owner's region is read at the
    // same point of the region itself.
    const vec3 at = point_in_region(leaf.position, lo, hi);
    int c = first;
    uint depth = 0u;
    VORN_DONT_UNROLL for (int k = first + 1; k < end; ++k) {
        const uint64_t path = uint64_t(observation_cells[6 * k]) | (uint64_t(observation_cells[6 * k + 1]) << 32);
        const uint d = observation_cells[6 * k + 4];
        if (turbid_field_cell_matches_deeper(path, d, depth, at, lo, hi)) {
            c = k;
            depth = d;
        }
    }
    const int bin = turbid_orientation_bin(double(leaf.normal.x), double(leaf.normal.y), double(leaf.normal.z));
    if (bin < 0) return -2;
    while (!(observation_bin_weight(c, bin) > 0.0) && int(observation_cells[6 * c + 2]) >= 0)
        c = int(observation_cells[6 * c + 2]);
    if (observation_bin_weight(c, bin) > 0.0) return c * kTurbidOrientationBins + bin;
    dvec3 up = dvec3(leaf.normal);
    if (up.z < 0.0lf) up = -up;
    up = up / length(up);
    int chosen = -1;
    double best = 0.0lf;
    VORN_DONT_UNROLL for (int b = 0; b < kTurbidOrientationBins; ++b) {
        if (!(observation_bin_weight(c, b) > 0.0)) continue;
        const double cosine = dot(up, turbid_orientation_bin_centre(b));
        if (chosen < 0 || cosine > best) {
            chosen = b;
            best = cosine;
        }
    }
    return chosen < 0 ? -2 : c * kTurbidOrientationBins + chosen;
}

// Thermal emission of the leaf (thermal mode): the mix of its sunlit and
// shaded temperatures by the sunlit fraction, which is the sun's
// transmittance to the leaf when the two differ, with the band emissivities
// `emissivity_of` (negative: no emission); then its region instance's
// fluorescence (every mode). t0: the leaf material's thermal closure, band 0.
void add_leaf_emission(Hit leaf, ShadingQuery query, ThermalClosure t0, float emissivity_of[kGroup],
                       int path_events) {
    // A resident field's spectrum, where one serves the leaf's region, takes
    // the place of the leaf's own emission (thermal mode) or of the instance
    // fluorescence (fluorescence mode); the back face's where the path meets
    // the leaf's back.
    const int slot = observation_field_slot(leaf);
    const bool field_source = slot != -1;
    if (slot >= 0) {
        const int bands = pi(8);
        VORN_DONT_UNROLL for (int j = 0; j < g_group_bands; ++j) {
            const int at = slot * bands + g_first_band + j;
            const float value = leaf.back_face ? observation_back[at] : observation_front[at];
            if (!isinf(value) && !isnan(value)) add(j, double(value) * throughput[j], 3, path_events);
        }
    }
    if (pi(160) == 1 && !field_source) {
        const LeafTemperatures l = leaf_temperatures(leaf.instance, t0);
        float fraction = l.fraction;
        if (l.valid && abs(l.sunlit - l.shaded) > 1e-6) {
            const vec3 sun = vec3(pf(112), pf(116), pf(120));
            fraction = dot3(sun, sun) == 0.0 ? 0.0 : g_sun_transmittance;
        }
        if (l.valid && l.sunlit > 0.0 && l.shaded > 0.0) {
            VORN_DONT_UNROLL for (int j = 0; j < g_group_bands; ++j) {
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
    if (!(field_source && pi(160) == 2) && (pi(188) & 2) != 0 && leaf.instance >= 0 && leaf.instance < instances) {
        VORN_DONT_UNROLL for (int j = 0; j < g_group_bands; ++j) {
            const int r = (g_first_band + j) * instances + leaf.instance;
            if (r >= shading_tables[kTableInstanceSifValues]) break;
            add(j, double(instance_sif[r]) * throughput[j], 3, path_events);
        }
    }
}

#endif
