// The optical depth from a point to the sky over the media steps of
// media_tracer.glsl, step for step as integrate_optical_depth of
// core/transport/media_path.h: the directional extinction of the regions the
// ray is in (a homogeneous medium's majorant, or a band's absorption +
// scattering) times each stretch, stepping past leaf-medium boundaries,
// looking the regions up afresh past a homogeneous boundary and through cell
// walls. Blocked at an opaque surface, on a region overflow, and when the ray
// leaves the scene inside a medium (one open at the top), which keeps the
// depth so far. The includer defines containing_media (point, direction,
// t_near, out list), kClosestHitTnear and kMediumStep and includes
// media_tracer.glsl first. VORN_OPTICAL_DEPTH_BANDS adds the walks of one
// band (homogeneous_medium.glsl); VORN_OPTICAL_DEPTH_CAMERA the part inside
// each region of the includer's camera list g_camera.
#ifndef VORN_MEDIA_SKY_DEPTH_GLSL
#define VORN_MEDIA_SKY_DEPTH_GLSL

const int kMaxOpticalDepthSteps = 128;  // steps of one walk

struct OpticalDepth {
    float tau;
    bool blocked;
    bool left_inside_medium;  // blocked only by leaving the scene inside a medium
    uint failure;             // transport error bits; the walk stopped
#ifdef VORN_OPTICAL_DEPTH_CAMERA
    float len[kMaxOverlappingMedia];        // inside each region of the camera list
    float tau_entry[kMaxOverlappingMedia];  // and the optical depth there
#endif
};

// From `origin` along unit d. A band's walk (band >= 0) looks up the regions
// at its origin and reads a homogeneous medium's absorption + scattering; a
// band-less one (band < 0) starts in `regions`, or looks them up with
// `look_up`, and reads a homogeneous medium's majorant. Out of steps the walk
// is blocked, or a failure when the scene holds a homogeneous medium
// (`any_homogeneous`). With `camera`, also the part inside each region of the
// camera list. The regions are looked up at the top of a step, where the last
// one left the origin (one lookup in the shader's code), and once more after
// the last step: a lookup that fails there reports its own error before the
// step limit does, as on the CPU.
OpticalDepth integrate_optical_depth(vec3 origin, vec3 d, int band, ActiveMediumList regions, bool look_up,
                                     bool camera, bool any_homogeneous) {
    OpticalDepth r;
    r.tau = 0.0;
    r.blocked = false;
    r.left_inside_medium = false;
    r.failure = 0u;
#ifdef VORN_OPTICAL_DEPTH_CAMERA
    for (int i = 0; i < kMaxOverlappingMedia; ++i) {
        r.len[i] = 0.0;
        r.tau_entry[i] = 0.0;
    }
#endif
    bool regions_stale = band >= 0 || look_up;
    float regions_near = 0.0;
    int crossings = 0;
    for (int step = 0;; ++step) {
        if (regions_stale) {
            r.failure = containing_media(origin, d, regions_near, regions);
            if (r.failure != 0u) return r;
            regions_stale = false;
        }
        if (step == kMaxOpticalDepthSteps) break;
        Hit hit;
        // A band's walk starts at its origin and then ignores the boundary it stands on.
        const bool has_hit = trace_closest(origin, d, band < 0 ? kClosestHitTnear : 0.0, band >= 0 && step > 0, hit);
        // A band-less walk steps past the boundaries it crosses.
        if (has_hit && band < 0) hit = surface_on_boundary(hit, d);
        const int boundary = has_hit ? medium_of_material(hit.material) : -1;
        const PeriodicWall wall = wall_ahead(origin, d, crossings);
        const bool wall_first = periodic_wall_first(wall, true, has_hit, hit.t, boundary >= 0);
        const float length = wall_first ? wall.distance : has_hit ? hit.t : kNoHitDistance;
        float sigma = 0.0;
        for (int j = 0; j < regions.count; ++j) {
            const int m = regions.medium[j];
#ifdef VORN_OPTICAL_DEPTH_BANDS
            if (band >= 0 && is_homogeneous(m)) {
                const HomogeneousBand hb = homogeneous_band_of(m, band);
                sigma += hb.absorption + hb.scattering;
                continue;
            }
#endif
            sigma += projection_lookup(m, d.z);
        }
        if (!has_hit && !wall_first && sigma > 0.0) {
            r.blocked = true;
            r.left_inside_medium = true;
            return r;
        }
        r.tau += sigma * length;
#ifdef VORN_OPTICAL_DEPTH_CAMERA
        if (camera) {
            for (int i = 0; i < g_camera.count; ++i) {
                if (find_active_medium(regions, g_camera.instance[i]) < 0) continue;
                r.len[i] += length;
                r.tau_entry[i] += projection_lookup(g_camera.medium[i], d.z) * length;
            }
        }
#endif
        if (wall_first) {
            origin = wrap_at_periodic_wall(origin, d, wall, media_cell_x(), media_cell_y()) + d * kMediumStep;
            ++crossings;
            regions_stale = true;
            regions_near = 0.0;
            continue;
        }
        if (!has_hit) return r;
        if (boundary < 0) {
            r.blocked = true;
            return r;
        }
        if (band < 0 && !is_homogeneous(boundary)) {
            if (!cross_medium_boundaries(regions, hit, boundary, d)) {
                r.blocked = true;
                return r;
            }
            origin = hit.position + d * kMediumStep;
        } else {
            origin = hit.position;
            regions_stale = true;
            regions_near = kClosestHitTnear;
        }
    }
    if (any_homogeneous) {
        r.failure = kBoundaryTraversalLimit;
    } else {
        r.blocked = true;
    }
    return r;
}

#endif
