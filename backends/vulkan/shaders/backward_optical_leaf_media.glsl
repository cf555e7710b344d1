// The leaves of the backward radiance path through turbid leaf media (the
// Turbid variants, and the homogeneous one beside homogeneous media), step
// for step as core/transport/media_path.h: the boundaries crossed at one place
// (faces shared by stacked hulls), without homogeneous media the regions
// found by stepping through closest hits, the leaf met at a collision, and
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

// The medium boundaries other than instance `skip` that the segment from
// `origin` to origin + t_far d crosses, each instance once at its nearest
// crossing, with whether the crossing leaves the region. It sees every one of
// several coincident faces, of which a closest hit reports one. False when
// more than eight cross.
bool boundaries_on_segment(vec3 origin, vec3 d, float t_far, int skip, out ActiveMediumList found,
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
        const int j = find_active_medium(found, instance);
        if (j >= 0) {
            if (t < nearest[j]) {
                nearest[j] = t;
                leaving[j] = leaves;
            }
        } else if (found.count < kMaxOverlappingMedia) {
            nearest[found.count] = t;
            leaving[found.count] = leaves;
            append_active_medium(found, medium, instance);
        } else {
            fits = false;
        }
    }
    return fits;
}

// The nearest surface other than a medium boundary that the segment from
// `origin` to origin + t_far d crosses, as a closest hit from `origin`
// reports it. It sees every one of several coincident faces, of which a
// closest hit reports one. False when none does.
bool opaque_hit_on_segment(vec3 origin, vec3 d, float t_far, out Hit h) {
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, gl_RayFlagsNoOpaqueEXT, 0xFF, origin, 0.0, d, t_far);
    while (rayQueryProceedEXT(q)) {
        if (rayQueryGetIntersectionTypeEXT(q, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        if (boundary_medium(rayQueryGetIntersectionInstanceCustomIndexEXT(q, false)) >= 0) continue;
        rayQueryConfirmIntersectionEXT(q);
    }
    vec3 p[3];
    vec4 uv[3];
    if (!committed_scene_hit(q, origin, d, h, p, uv)) return false;
    h.t = rayQueryGetIntersectionTEXT(q, true);
    h.grad_u = vec3(0.0);
    h.grad_v = vec3(0.0);
    if (h.has_texcoord) {
        const mat4x3 object_to_world = rayQueryGetIntersectionObjectToWorldEXT(q, true);
        texcoord_gradients_of(object_to_world * vec4(p[0], 1.0), object_to_world * vec4(p[1], 1.0),
                              object_to_world * vec4(p[2], 1.0), uv[0].x, uv[0].y, uv[1].x, uv[1].y, uv[2].x,
                              uv[2].y, h.grad_u, h.grad_v);
    }
    return true;
}

// What a ray whose closest hit is `hit` (along d) meets there: a medium
// boundary with an opaque surface lying on it (a canopy's hull standing on
// the ground) is met as that surface, which the step past the crossed
// boundary would skip; the boundary is then crossed only by a path that goes
// on through the surface (pass_boundaries_on_surface).
Hit surface_on_boundary(Hit hit, vec3 d) {
    if (medium_of_material(hit.material) < 0) return hit;
    Hit under;
    if (!opaque_hit_on_segment(hit.position - d * kClosestHitTnear, d, 2.0 * kClosestHitTnear, under)) return hit;
    under.t = max(hit.t + under.t - kClosestHitTnear, 0.0);
    return under;
}

// The ray crosses the boundary of `boundary` at the hit and goes on a step
// past it: that region is toggled, and so is that of every other boundary
// crossed at the same place. False when a region does not fit the list.
bool cross_medium_boundaries(inout ActiveMediumList regions, Hit hit, int boundary, vec3 d) {
    if (!toggle_active_medium(regions, boundary, hit.instance)) return false;
    ActiveMediumList also;
    bool leaving[kMaxOverlappingMedia];
    if (!boundaries_on_segment(hit.position - d * kClosestHitTnear, d, kMediumStep + 2.0 * kClosestHitTnear,
                               hit.instance, also, leaving)) {
        return false;
    }
    for (int j = 0; j < also.count; ++j) {
        if (!toggle_active_medium(regions, also.medium[j], also.instance[j])) return false;
    }
    return true;
}

// A path that met the opaque surface `hit` along `d_in` and leaves it along
// `d_out`: going on through the surface, it also crosses the medium
// boundaries lying on it; sent back, it keeps its regions. False when a
// region does not fit the list.
bool pass_boundaries_on_surface(inout ActiveMediumList regions, Hit hit, vec3 d_in, vec3 d_out) {
    if (!passes_through_surface(d_in, d_out, hit.geometric_normal)) return true;
    ActiveMediumList on;
    bool leaving[kMaxOverlappingMedia];
    if (!boundaries_on_segment(hit.position - d_in * kClosestHitTnear, d_in, 2.0 * kClosestHitTnear, -1, on,
                               leaving)) {
        return false;
    }
    for (int j = 0; j < on.count; ++j) {
        if (!toggle_active_medium(regions, on.medium[j], on.instance[j])) return false;
    }
    return true;
}

#ifndef VORN_HOMOGENEOUS_MEDIA
// The regions enclosing `point`, seen along d: the boundaries met by
// stepping through closest hits, each instance at its first crossing, inside
// where that crossing leaves the region; at each hit also the boundaries
// crossed at the same place. Never fails (a full list keeps what fitted).
uint containing_media(vec3 point, vec3 d, float t_near, out ActiveMediumList list) {
    list.count = 0;
    int seen[kMaxBoundaryCrossings];
    int seen_count = 0;
    vec3 current = point;
    for (int step = 0; step < kMaxBoundaryCrossings; ++step) {
        Hit hit;
        if (!trace_closest(current, d, kClosestHitTnear, false, hit)) break;
        const int medium = medium_of_material(hit.material);
        bool known = false;
        for (int j = 0; j < seen_count; ++j) known = known || seen[j] == hit.instance;
        if (medium >= 0 && !known) {
            if (seen_count == kMaxBoundaryCrossings) break;
            seen[seen_count++] = hit.instance;
            if (crossing_leaves_region(hit.back_face ? 1 : -1, media[medium].orientation)) {
                if (find_active_medium(list, hit.instance) < 0 && !append_active_medium(list, medium, hit.instance)) {
                    break;
                }
            }
        }
        // Boundaries crossed at the same place as this hit would be skipped
        // by the step past it: faces shared by stacked hulls, or a hull's
        // face lying on an opaque surface (a canopy standing on the ground).
        ActiveMediumList near;
        bool leaving[kMaxOverlappingMedia];
        boundaries_on_segment(hit.position - 1e-4 * d, d, 4e-4, medium >= 0 ? hit.instance : -1, near, leaving);
        for (int j = 0; j < near.count; ++j) {
            bool seen_before = false;
            for (int i = 0; i < seen_count; ++i) seen_before = seen_before || seen[i] == near.instance[j];
            if (seen_before || seen_count == kMaxBoundaryCrossings) continue;
            seen[seen_count++] = near.instance[j];
            if (leaving[j] && find_active_medium(list, near.instance[j]) < 0 &&
                !append_active_medium(list, near.medium[j], near.instance[j])) {
                return 0u;
            }
        }
        current = hit.position + 2e-4 * d;
    }
    return 0u;
}
#endif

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
