// The backward radiance path through turbid leaf media (the Turbid
// variants), step for step as core/transport/media_path.h for scenes without
// homogeneous media: regions found by stepping through closest hits, the
// boundaries crossed at one place (faces shared by stacked hulls), the sun's
// optical depth through the camera path's leaf regions with the hotspot
// correction, and collisions with leaves. Included by
// backward_optical_media.glsl.
#ifndef VORN_BACKWARD_OPTICAL_LEAF_MEDIA_GLSL
#define VORN_BACKWARD_OPTICAL_LEAF_MEDIA_GLSL

#include "../../../core/physics/subset/leaf_normal_sampling.glsl"
#include "../../../core/physics/subset/hotspot.glsl"

// Per-instance thermal state of leaf regions (field 188 bit 0) and base
// fluorescence spectra, band x instances + instance (bit 1).
layout(std430, set = 0, binding = 19) readonly buffer InstanceSunlit { float instance_temperature_sunlit[]; };
layout(std430, set = 0, binding = 20) readonly buffer InstanceShaded { float instance_temperature_shaded[]; };
layout(std430, set = 0, binding = 21) readonly buffer InstanceFraction { float instance_sunlit_fraction[]; };
layout(std430, set = 0, binding = 22) readonly buffer InstanceEmissivity { float instance_emissivity[]; };
layout(std430, set = 0, binding = 23) readonly buffer InstanceSif { float instance_sif[]; };

const float kSunTransmittanceFloor = 1e-8;

// The medium boundaries other than instance `skip` that the segment from
// `origin` to origin + t_far d crosses, each instance once at its nearest
// crossing, with whether the crossing leaves the region. It sees every one of
// several coincident faces, of which a closest hit reports one. False when
// more than eight cross.
bool boundaries_on_segment(vec3 origin, vec3 d, float t_far, int skip, out MediumList found,
                           out bool leaving[kMaxOverlappingMedia]) {
    found.count = 0;
    float nearest[kMaxOverlappingMedia];
    bool fits = true;
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, gl_RayFlagsNoOpaqueEXT, 0xFF, origin, 0.0, d, t_far);
    while (rayQueryProceedEXT(q)) {
        if (rayQueryGetIntersectionTypeEXT(q, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(q, false);
        if (instance == skip) continue;
        const int medium = boundary_medium(instance);
        if (medium < 0) continue;
        const bool leaves = crossing_leaves(instance, rayQueryGetIntersectionPrimitiveIndexEXT(q, false),
                                            rayQueryGetIntersectionObjectToWorldEXT(q, false), d, medium);
        const float t = rayQueryGetIntersectionTEXT(q, false);
        const int j = find_medium(found, instance);
        if (j >= 0) {
            if (t < nearest[j]) {
                nearest[j] = t;
                leaving[j] = leaves;
            }
        } else if (found.count < kMaxOverlappingMedia) {
            nearest[found.count] = t;
            leaving[found.count] = leaves;
            append_medium(found, medium, instance);
        } else {
            fits = false;
        }
    }
    return fits;
}

// A boundary crossing toggles its region: the entry with the key leaves
// (later entries move down), else (medium, key) enters. False when full.
bool toggle_medium(inout MediumList l, int medium, int key) {
    const int found = find_medium(l, key);
    if (found < 0) return append_medium(l, medium, key);
    for (int j = found; j + 1 < l.count; ++j) {
        l.medium[j] = l.medium[j + 1];
        l.instance[j] = l.instance[j + 1];
        l.value[j] = l.value[j + 1];
    }
    --l.count;
    return true;
}

// The ray crosses the boundary of `boundary` at the hit and goes on a step
// past it: that region is toggled, and so is that of every other boundary
// crossed at the same place. False when a region does not fit the list.
bool cross_medium_boundaries(inout MediumList regions, Hit hit, int boundary, vec3 d) {
    if (!toggle_medium(regions, boundary, hit.instance)) return false;
    MediumList also;
    bool leaving[kMaxOverlappingMedia];
    if (!boundaries_on_segment(hit.position - d * kClosestHitTnear, d, kMediumStep + 2.0 * kClosestHitTnear,
                               hit.instance, also, leaving)) {
        return false;
    }
    for (int j = 0; j < also.count; ++j) {
        if (!toggle_medium(regions, also.medium[j], also.instance[j])) return false;
    }
    return true;
}

// The regions enclosing `point`, seen along d: the boundaries met by
// stepping through closest hits, each instance at its first crossing, inside
// where that crossing leaves the region; at each hit also the boundaries
// crossed at the same place. Never fails (a full list keeps what fitted).
uint containing_media(vec3 point, vec3 d, float t_near, out MediumList list) {
    list.count = 0;
    int seen[kMaxBoundaryCrossings];
    int seen_count = 0;
    vec3 current = point;
    for (int step = 0; step < kMaxBoundaryCrossings; ++step) {
        Hit hit;
        if (!trace_closest(current, d, kClosestHitTnear, false, hit)) break;
        const int medium = medium_of_material(hit.material);
        if (medium >= 0) {
            bool known = false;
            for (int j = 0; j < seen_count; ++j) known = known || seen[j] == hit.instance;
            if (!known) {
                if (seen_count == kMaxBoundaryCrossings) break;
                seen[seen_count++] = hit.instance;
                const int orientation = media[medium].orientation;
                if ((orientation == 1 && hit.back_face) || (orientation == -1 && !hit.back_face)) {
                    if (find_medium(list, hit.instance) < 0 && !append_medium(list, medium, hit.instance)) break;
                }
            }
            // Boundaries crossed at the same place (a face shared by stacked
            // hulls) would be skipped by the step past this hit.
            MediumList near;
            bool leaving[kMaxOverlappingMedia];
            boundaries_on_segment(hit.position - 1e-4 * d, d, 4e-4, hit.instance, near, leaving);
            for (int j = 0; j < near.count; ++j) {
                bool seen_before = false;
                for (int i = 0; i < seen_count; ++i) seen_before = seen_before || seen[i] == near.instance[j];
                if (seen_before || seen_count == kMaxBoundaryCrossings) continue;
                seen[seen_count++] = near.instance[j];
                if (leaving[j] && find_medium(list, near.instance[j]) < 0 &&
                    !append_medium(list, near.medium[j], near.instance[j])) {
                    return 0u;
                }
            }
        }
        current = hit.position + 2e-4 * d;
    }
    return 0u;
}

// ---- the path's state ----
MediumList g_active;         // regions containing the current point
MediumList g_camera;         // leaf regions met by the first segment, with the length inside
bool g_first_segment;        // the path is on its camera segment
float g_sun_transmittance;   // of the last sun walk
uint g_failure;              // transport error bits of the sample (none in leaf media)

// The sun's transmittance from `origin` through the current regions to the
// sky: blocked at an opaque surface, when leaving the scene inside a medium,
// on a full region list or after too many steps; on the camera segment
// corrected for the leaves the sun path shares with it (the hotspot).
float sun_transmittance(vec3 origin, vec3 view) {
    const vec3 d = vec3(pf(112), pf(116), pf(120));
    MediumList regions = g_active;
    float tau = 0.0;
    float len[kMaxOverlappingMedia];
    float tau_entry[kMaxOverlappingMedia];
    for (int i = 0; i < kMaxOverlappingMedia; ++i) {
        len[i] = 0.0;
        tau_entry[i] = 0.0;
    }
    int crossings = 0;
    bool blocked = true;
    // The regions are looked up at the top of a step after a cell wall (one
    // lookup in the shader's code).
    bool regions_stale = false;
    for (int step = 0; step < kMaxOpticalDepthSteps; ++step) {
        if (regions_stale) {
            containing_media(origin, d, 0.0, regions);
            regions_stale = false;
        }
        Hit hit;
        const bool has_hit = trace_closest(origin, d, kClosestHitTnear, false, hit);
        const int boundary = has_hit ? medium_of_material(hit.material) : -1;
        const PeriodicWall wall = wall_ahead(origin, d, crossings);
        const bool wall_first = periodic_wall_first(wall, true, has_hit, hit.t, boundary >= 0);
        float length = has_hit ? hit.t : kNoHitDistance;
        if (wall_first) length = wall.distance;
        float sigma = 0.0;
        for (int j = 0; j < regions.count; ++j) sigma += projection_lookup(regions.medium[j], d.z);
        if (!has_hit && !wall_first && sigma > 0.0) break;  // leaves the scene inside a medium
        tau += sigma * length;
        if (g_first_segment) {
            for (int i = 0; i < g_camera.count; ++i) {
                if (find_medium(regions, g_camera.instance[i]) < 0) continue;
                len[i] += length;
                tau_entry[i] += projection_lookup(g_camera.medium[i], d.z) * length;
            }
        }
        if (wall_first) {
            origin = wrap_at_periodic_wall(origin, d, wall, pf(144), pf(148)) + d * kMediumStep;
            ++crossings;
            regions_stale = true;
            continue;
        }
        if (!has_hit) {
            blocked = false;
            break;
        }
        if (boundary < 0) break;
        if (!cross_medium_boundaries(regions, hit, boundary, d)) break;
        origin = hit.position + d * kMediumStep;
    }
    if (blocked) return 0.0;
    if (!g_first_segment || g_camera.count == 0) return exp(-tau);
    HotspotRegions regions_shared;
    regions_shared.count = g_camera.count;
    for (int i = 0; i < g_camera.count; ++i) {
        const int m = g_camera.medium[i];
        regions_shared.region[i].sigma_sun = projection_lookup(m, d.z);
        regions_shared.region[i].sigma_view = projection_lookup(m, view.z);
        regions_shared.region[i].leaf_length = media[m].leaf_characteristic_length;
        regions_shared.region[i].sun_length = len[i];
        regions_shared.region[i].sun_tau = tau_entry[i];
        regions_shared.region[i].view_length = g_camera.value[i];
    }
    return hotspot_sun_transmittance_of(tau, false, regions_shared, d, view);
}

// The sun through the leaf media: one transmittance for every band, none
// below the floor. `view` is the reversed direction of the path at the event.
vec3 g_view;
bool sun_visibility(vec3 o, out float visibility[kGroup]) {
    g_sun_transmittance = sun_transmittance(o, g_view);
    const float v = g_sun_transmittance > kSunTransmittanceFloor ? g_sun_transmittance : 0.0;
    for (int j = 0; j < kGroup; ++j) visibility[j] = v;
    return true;
}

// The leaf's temperatures: those of its region instance when held, else of
// its material's thermal closure (band 0).
struct LeafTemperatures {
    bool valid;
    float sunlit;
    float shaded;
    float fraction;
    bool emissivity_held;
    float emissivity;
};
LeafTemperatures leaf_temperatures(int instance, ThermalClosure t0) {
    LeafTemperatures l;
    l.valid = t0.valid;
    l.sunlit = t0.valid ? (t0.sunlit_shaded ? t0.sunlit_temperature : t0.temperature) : 0.0;
    l.shaded = t0.valid ? (t0.sunlit_shaded ? t0.shaded_temperature : t0.temperature) : 0.0;
    l.fraction = t0.valid && t0.sunlit_shaded ? 0.5 : 0.0;
    l.emissivity_held = false;
    l.emissivity = 0.0;
    if ((pi(188) & 1) != 0 && instance >= 0 && instance < shading_tables[kTableInstances]) {
        l.valid = true;
        l.sunlit = instance_temperature_sunlit[instance];
        l.shaded = instance_temperature_shaded[instance];
        l.fraction = instance_sunlit_fraction[instance];
        l.emissivity_held = true;
        l.emissivity = instance_emissivity[instance];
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
// transmittance to the leaf when the two differ; then its region instance's
// fluorescence (every mode).
void add_leaf_emission(Hit leaf, ShadingQuery query, ThermalClosure thermal_closures_of[kGroup + 1],
                       int path_events) {
    if (pi(160) == 1) {
        const LeafTemperatures l = leaf_temperatures(leaf.instance, thermal_closures_of[g_group_bands]);
        float fraction = l.fraction;
        if (l.valid && abs(l.sunlit - l.shaded) > 1e-6) {
            const vec3 sun = vec3(pf(112), pf(116), pf(120));
            fraction = dot3(sun, sun) == 0.0 ? 0.0 : g_sun_transmittance;
        }
        if (l.valid && l.sunlit > 0.0 && l.shaded > 0.0) {
            for (int j = 0; j < g_group_bands; ++j) {
                const ThermalClosure tb = thermal_closures_of[j];
                if (!l.emissivity_held && !tb.valid) continue;
                const float emissivity = l.emissivity_held ? l.emissivity : tb.emissivity;
                const float w = band_wavelength(g_first_band + j);
                const float radiance = planck_radiance_nm_float(w, l.shaded) * (1.0 - fraction) +
                                       planck_radiance_nm_float(w, l.sunlit) * fraction;
                add(j, double(radiance) * double(emissivity) * throughput[j], 3, path_events);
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

// One sample's path from the camera ray (origin, dir) through leaf media and
// surfaces. Sets `escaped` when it leaves the scene; false when it failed.
bool media_path(inout vec3 origin, inout vec3 dir, inout int segments, inout int path_events, out bool escaped,
                RayDifferentials differentials, inout uint queries) {
    escaped = false;
    g_failure = 0u;
    containing_media(origin, dir, 0.0, g_active);
    g_camera = g_active;
    const int max_depth = pi(200);
    int boundary_crossings = 0, crossings = 0;
    while (segments < max_depth) {
        const vec3 o = origin, d = dir;
        g_first_segment = segments == 0;
        g_view = -d;
        ++queries;
        Hit hit;
        const bool has_hit = trace_closest(o, d, kClosestHitTnear, false, hit);
        const int boundary = has_hit ? medium_of_material(hit.material) : -1;
        const PeriodicWall wall = wall_ahead(o, d, crossings);
        // A boundary just beyond the wall is the wall itself (a hull filling the cell).
        const bool wall_first = periodic_wall_first(wall, true, has_hit, hit.t, boundary >= 0);
        if (g_active.count > 0) {
            float length = has_hit ? hit.t : kNoHitDistance;
            if (wall_first) length = wall.distance;
            MediumExtinctions sigma;
            sigma.count = g_active.count;
            float total = 0.0;
            for (int k = 0; k < g_active.count; ++k) {
                sigma.sigma[k] = projection_lookup(g_active.medium[k], d.z);
                total += sigma.sigma[k];
            }
            const float u = next_float();
            if (total > 0.0) {
                const float t = -log(max(1.0 - u, 1e-7)) / total;
                if (t < length) {
                    // A leaf: its normal drawn by projected area, then the event there.
                    ++path_events;
                    if (segments == 0) {
                        for (int k = 0; k < g_camera.count; ++k) {
                            if (find_medium(g_active, g_camera.instance[k]) >= 0) g_camera.value[k] += t;
                        }
                    }
                    const int position = select_interacting_medium_of(sigma, total, next_float());
                    if (position < 0) break;
                    const int m = g_active.medium[position];
                    const ProjectedLeafNormal leaf =
                        sample_projected_leaf_normal_from(media[m].leaf_angle_type, d, rng_state, rng_increment);
                    Hit at;
                    at.t = t;
                    at.instance = g_active.instance[position];
                    at.position = o + d * t;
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
                    if (!surface_event(at, true, origin, dir, segments, path_events, differentials)) break;
                    continue;
                }
            }
            if (segments == 0 && (has_hit || wall_first)) {
                for (int k = 0; k < g_camera.count; ++k) {
                    if (find_medium(g_active, g_camera.instance[k]) >= 0) g_camera.value[k] += length;
                }
            }
        }

        if (wall_first) {
            // Onto the opposite wall, a step on, and into the regions there too.
            origin = wrap_at_periodic_wall(o, d, wall, pf(144), pf(148)) + d * kMediumStep;
            ++crossings;
            MediumList here;
            containing_media(origin, d, 0.0, here);
            bool fits = true;
            for (int k = 0; k < here.count && fits; ++k) {
                if (find_medium(g_active, here.instance[k]) < 0) {
                    fits = append_medium(g_active, here.medium[k], here.instance[k]);
                }
            }
            if (!fits) break;
            continue;
        }
        if (!has_hit) {
            escaped = true;
            break;
        }
        if (boundary >= 0) {
            // Through the boundary: the camera segment notes the leaf regions it enters.
            if (++boundary_crossings > kMaxMediumCrossings) break;
            if (segments == 0 && find_medium(g_active, hit.instance) < 0 &&
                find_medium(g_camera, hit.instance) < 0 && !append_medium(g_camera, boundary, hit.instance)) {
                break;
            }
            if (!cross_medium_boundaries(g_active, hit, boundary, d)) break;
            origin = hit.position + d * kMediumStep;
            continue;
        }
        ++path_events;
        if (!surface_event(hit, false, origin, dir, segments, path_events, differentials)) break;
    }
    return true;
}

#endif
