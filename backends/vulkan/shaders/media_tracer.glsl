// The steps of every walk through optical media on the device, as
// core/transport/media_path.h takes them over its tracer: the medium a
// boundary bounds, a medium's directional extinction and homogeneous bands,
// the regions containing a point (crossing every boundary along the ray, or
// stepping through closest hits), the boundaries crossed at one place, an
// opaque surface lying on a boundary, and the cell wall ahead. Shared by the
// backward media images and the photon runs through media.
//
// The includer declares the scene tables of scene_hit.glsl, `spectral`,
// `media` (OpticalMediumRecord) and `material_medium`, a struct Hit with t
// and the texcoord gradients, trace_closest (origin, direction, t_near,
// past_boundary, out Hit), kClosestHitTnear, kClosestHitTfar, kMediumStep,
// and what it reads of its run: media_record_count(), media_map_entries(),
// media_band_count(), media_repetitions(), media_cell_x(), media_cell_y()
// and media_top_z(). Needs vector.glsl, periodic_cell.glsl,
// leaf_projection.glsl, medium_free_path.glsl, active_medium_list.glsl and
// boundary_crossing.glsl.
//
// Its loops are kept rolled (VORN_DONT_UNROLL): these steps are inlined at
// many places of a walk, and each unrolled loop multiplies the code the
// driver compiles on first use.
#ifndef VORN_MEDIA_TRACER_GLSL
#define VORN_MEDIA_TRACER_GLSL

// Bits of the transport error word.
const uint kBoundaryQueryOverflow = 1u;   // too many boundaries on one containing-media query
const uint kActiveRegionOverflow = 2u;    // more than eight regions contain a point
const uint kBoundaryTraversalLimit = 4u;  // too many crossings on a path or a walk
const uint kMixedMediaCollision = 8u;     // a collision segment in homogeneous and leaf media

const int kMaxBoundaryCrossings = 128;  // boundaries of one containing-media query
const int kMaxMediumCrossings = 128;    // boundary crossings of one path
const float kNoHitDistance = 1e16;
const int kMediumHomogeneous = 1;

int medium_of_material(int material) {
    if (material < 0 || material >= media_map_entries()) return -1;
    const int id = material_medium[material];
    return id >= 0 && id < media_record_count() ? id : -1;
}

int boundary_medium(int instance) { return medium_of_material(meshes[instances[instance].mesh.x].w); }

bool is_homogeneous(int medium) { return media[medium].medium_kind == kMediumHomogeneous; }

// Directional extinction of a medium along a direction with z component dz:
// the majorant of a homogeneous medium, else leaf area density times G.
float projection_lookup(int medium, float dz) {
    if (is_homogeneous(medium)) return media[medium].extinction_majorant;
    const ProjectionRowPoint p = projection_row_point(dz);
    if (!p.valid) return abs(dz);  // NaN
    return ((1.0 - p.fraction) * media[medium].projection_g[p.lower] +
            p.fraction * media[medium].projection_g[p.upper]) * media[medium].leaf_area_density;
}

// Directional extinction of a listed region along d; 0 for an unknown medium.
float region_extinction(int medium, vec3 d) {
    return medium >= 0 && medium < media_record_count() ? projection_lookup(medium, d.z) : 0.0;
}

// Band b of a homogeneous medium: four blocks of `bands` values at its offset.
struct HomogeneousBand {
    float absorption;
    float scattering;
    float asymmetry;
    float source;  // absorption times Planck radiance
};
HomogeneousBand homogeneous_band_of(int medium, int b) {
    const int bands = media_band_count();
    const int o = media[medium].homogeneous_spectral_offset + b;
    HomogeneousBand h;
    h.absorption = spectral[o];
    h.scattering = spectral[o + bands];
    h.asymmetry = spectral[o + 2 * bands];
    h.source = spectral[o + 3 * bands];
    return h;
}

// The directional extinction of each listed region along a direction with
// z component dz, and their sum.
MediumExtinctions region_extinctions(ActiveMediumList list, float dz, out float total) {
    MediumExtinctions sigma;
    sigma.count = list.count;
    total = 0.0;
    VORN_DONT_UNROLL for (int k = 0; k < list.count; ++k) {
        sigma.sigma[k] = projection_lookup(list.medium[k], dz);
        total += sigma.sigma[k];
    }
    return sigma;
}

// The scattering coefficients and asymmetries of band b of the listed
// homogeneous regions, as the phase-function mixture reads them.
MediumScattering homogeneous_phase_of(ActiveMediumList list, int b) {
    MediumScattering ms;
    ms.count = list.count;
    VORN_DONT_UNROLL for (int k = 0; k < list.count; ++k) {
        const HomogeneousBand hb = homogeneous_band_of(list.medium[k], b);
        ms.sigma_s[k] = hb.scattering;
        ms.g[k] = hb.asymmetry;
    }
    return ms;
}

// ---- the regions containing a point ----
// Whether a ray along d crossing triangle `primitive` of boundary instance
// `instance` leaves the region of `medium`: the world winding normal (the
// cross product of the world edges) on the side of the medium's orientation.
bool crossing_leaves(int instance, int primitive, mat4x3 to_world, vec3 d, int medium) {
    const ivec4 mesh = meshes[instances[instance].mesh.x];
    const uvec4 tri = triangles[mesh.z + primitive];
    const vec3 a = to_world * vec4(positions[mesh.x + int(tri.x)].xyz, 1.0);
    const vec3 b = to_world * vec4(positions[mesh.x + int(tri.y)].xyz, 1.0);
    const vec3 c = to_world * vec4(positions[mesh.x + int(tri.z)].xyz, 1.0);
    const int side = dot3(cross3(b - a, c - a), d) > 0.0 ? 1 : -1;
    return crossing_leaves_region(side, media[medium].orientation);
}

// The regions enclosing `point`, seen along d: every boundary instance the
// ray crosses from t_near on, at its nearest crossing, whose winding there
// says the ray leaves its region. A failure bit, or 0. (The query of scenes
// with homogeneous media.)
uint containing_media_of_crossings(vec3 point, vec3 d, float t_near, out ActiveMediumList list) {
    list.count = 0;
    int seen_instance[kMaxBoundaryCrossings];
    float seen_t[kMaxBoundaryCrossings];
    bool seen_leaving[kMaxBoundaryCrossings];
    int seen = 0;
    bool fits = true;
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, gl_RayFlagsNoOpaqueEXT, 0xFF, point, t_near, d, kClosestHitTfar);
    while (rayQueryProceedEXT(q)) {
        if (rayQueryGetIntersectionTypeEXT(q, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(q, false);
        const int medium = boundary_medium(instance);
        if (medium < 0) continue;
        const bool leaving = crossing_leaves(instance, rayQueryGetIntersectionPrimitiveIndexEXT(q, false),
                                             rayQueryGetIntersectionObjectToWorldEXT(q, false), d, medium);
        const float t = rayQueryGetIntersectionTEXT(q, false);
        int j = 0;
        while (j < seen && seen_instance[j] != instance) ++j;
        if (j == seen) {
            if (seen == kMaxBoundaryCrossings) {
                fits = false;
                continue;
            }
            seen_instance[seen] = instance;
            seen_t[seen] = t;
            seen_leaving[seen] = leaving;
            ++seen;
        } else if (t < seen_t[j]) {
            seen_t[j] = t;
            seen_leaving[j] = leaving;
        }
    }
    if (!fits) return kBoundaryQueryOverflow;
    VORN_DONT_UNROLL for (int j = 0; j < seen; ++j) {
        if (!seen_leaving[j] || find_active_medium(list, seen_instance[j]) >= 0) continue;
        if (!append_active_medium(list, boundary_medium(seen_instance[j]), seen_instance[j])) {
            return kActiveRegionOverflow;
        }
    }
    return 0u;
}

// ---- the periodic cell ----
#include "periodic_wall_ahead.glsl"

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
    return committed_traced_hit(q, origin, d, 0.0, h);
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

// Toggles the region of every medium boundary other than instance `skip`
// that the segment from `from` along d over `length` crosses. False when a
// region does not fit the list.
bool toggle_boundaries_on_segment(inout ActiveMediumList regions, vec3 from, vec3 d, float length, int skip) {
    ActiveMediumList on;
    bool leaving[kMaxOverlappingMedia];
    if (!boundaries_on_segment(from, d, length, skip, on, leaving)) return false;
    VORN_DONT_UNROLL for (int j = 0; j < on.count; ++j) {
        if (!toggle_active_medium(regions, on.medium[j], on.instance[j])) return false;
    }
    return true;
}

// The ray crosses the boundary of `boundary` at the hit and goes on a step
// past it: that region is toggled, and so is that of every other boundary
// crossed at the same place. False when a region does not fit the list.
bool cross_medium_boundaries(inout ActiveMediumList regions, Hit hit, int boundary, vec3 d) {
    if (!toggle_active_medium(regions, boundary, hit.instance)) return false;
    return toggle_boundaries_on_segment(regions, hit.position - d * kClosestHitTnear, d,
                                        kMediumStep + 2.0 * kClosestHitTnear, hit.instance);
}

// A path that met the opaque surface `hit` along `d_in` and leaves it along
// `d_out`: going on through the surface, it also crosses the medium
// boundaries lying on it; sent back, it keeps its regions. False when a
// region does not fit the list.
bool pass_boundaries_on_surface(inout ActiveMediumList regions, Hit hit, vec3 d_in, vec3 d_out) {
    if (!passes_through_surface(d_in, d_out, hit.geometric_normal)) return true;
    return toggle_boundaries_on_segment(regions, hit.position - d_in * kClosestHitTnear, d_in,
                                        2.0 * kClosestHitTnear, -1);
}

// The regions enclosing `point`, seen along d: the boundaries met by
// stepping through closest hits, each instance at its first crossing, inside
// where that crossing leaves the region; at each hit also the boundaries
// crossed at the same place. Never fails (a full list keeps what fitted).
// (The query of scenes with leaf media alone.)
uint containing_media_of_steps(vec3 point, vec3 d, float t_near, out ActiveMediumList list) {
    list.count = 0;
    int seen[kMaxBoundaryCrossings];
    int seen_count = 0;
    vec3 current = point;
    VORN_DONT_UNROLL for (int step = 0; step < kMaxBoundaryCrossings; ++step) {
        Hit hit;
        if (!trace_closest(current, d, kClosestHitTnear, false, hit)) break;
        const int medium = medium_of_material(hit.material);
        bool known = false;
        VORN_DONT_UNROLL for (int j = 0; j < seen_count; ++j) known = known || seen[j] == hit.instance;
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
        VORN_DONT_UNROLL for (int j = 0; j < near.count; ++j) {
            bool seen_before = false;
            VORN_DONT_UNROLL for (int i = 0; i < seen_count; ++i) seen_before = seen_before || seen[i] == near.instance[j];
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
