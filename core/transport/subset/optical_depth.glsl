// The optical depth from a point to the sky, in the common subset of C++ and
// GLSL: the directional extinction of the regions the ray is in (a
// homogeneous medium's majorant, or a band's absorption + scattering) times
// each stretch, stepping past leaf-medium boundaries, looking the regions up
// afresh past a homogeneous boundary and through cell walls (the walk goes
// on from the wall itself, periodic_cell.glsl). Blocked at an
// opaque surface, on a region overflow, and when the ray leaves the scene
// inside a medium (one open at the top), which keeps the depth so far.
// Needs subset/optical_depth_records.glsl, subset/periodic_cell.glsl and
// subset/active_medium_list.glsl, and these of the includer (in C++ members
// of the class the text is included in, forwarding to the media tracer):
//   bool trace_closest(Vec3 o, Vec3 d, float t_near, bool past_boundary, out Hit hit):
//     the closest hit, with past_boundary ignoring the medium boundary the ray starts on;
//   Hit surface_on_boundary(Hit hit, Vec3 d): an opaque surface lying on a boundary met in its place;
//   int32_t medium_of_material(int32_t material); bool is_homogeneous(int32_t medium);
//   PeriodicWall wall_ahead(Vec3 o, Vec3 d, int crossings); float media_cell_x(), media_cell_y();
//   uint32_t containing_media(Vec3 p, Vec3 d, float t_near, out ActiveMediumList list);
//   bool cross_medium_boundaries(inout ActiveMediumList, Hit, int32_t boundary, Vec3 d);
//   float region_extinction(int32_t medium, Vec3 d): directional, a homogeneous medium's majorant;
//   float homogeneous_extinction(int32_t medium, int32_t band): absorption + scattering of a band;
//   with VORN_OPTICAL_DEPTH_CAMERA, ActiveMediumList optical_depth_camera(): the camera list;
//   the record Hit (t, position, material) and the constants kClosestHitTnear,
//   kMediumStep, kNoHitDistance and kBoundaryTraversalLimit.
#ifndef VORN_SUBSET_OPTICAL_DEPTH_GLSL
#define VORN_SUBSET_OPTICAL_DEPTH_GLSL

// From `origin` along unit d. A band's walk (band >= 0) looks up the regions
// at its origin and reads a homogeneous medium's absorption + scattering; a
// band-less one (band < 0) starts in `regions`, or looks them up with
// `look_up`, and reads a homogeneous medium's majorant. Out of steps the walk
// is blocked, or a failure when the scene holds a homogeneous medium
// (`any_homogeneous`). With `camera`, also the part inside each region of the
// camera list. The regions are looked up at the top of a step, where the last
// one left the origin (one lookup in a shader's code), and once more after
// the last step: a lookup that fails there reports its own error before the
// step limit does.
VORN_FN OpticalDepthResult integrate_optical_depth(Vec3 origin, Vec3 d, int32_t band, ActiveMediumList regions,
                                                   bool look_up, bool camera, bool any_homogeneous) {
    OpticalDepthResult r;
    r.tau = 0.0f;
    r.blocked = false;
    r.left_inside_medium = false;
    r.failure = 0u;
#ifdef VORN_OPTICAL_DEPTH_CAMERA
    for (int i = 0; i < kMaxOverlappingMedia; ++i) {
        r.len[i] = 0.0f;
        r.tau_entry[i] = 0.0f;
    }
    const ActiveMediumList camera_list = optical_depth_camera();
#endif
    bool regions_stale = band >= 0 || look_up;
    float regions_near = 0.0f;
    // How far along d from the origin the regions are looked up: past a
    // wall the walk goes on from the wall, its regions a step on.
    float regions_ahead = 0.0f;
    bool from_wall = false;
    int crossings = 0;
    for (int step = 0;; ++step) {
        if (regions_stale) {
            r.failure = containing_media(origin + d * regions_ahead, d, regions_near, regions);
            if (r.failure != 0u) return r;
            regions_stale = false;
        }
        if (step == kMaxOpticalDepthSteps) break;
        Hit hit;
        bool has_hit;
        // A band's walk starts at its origin and then ignores the boundary
        // it stands on; one from a wall passes the boundaries its regions
        // were looked up past.
        float near = wall_query_near(from_wall, band < 0 ? kClosestHitTnear : 0.0f);
        for (int32_t pass = 0;; ++pass) {
            has_hit = trace_closest(origin, d, near, band >= 0 && step > 0 && !from_wall, hit);
            // A band-less walk steps past the boundaries it crosses.
            if (has_hit && band < 0) hit = surface_on_boundary(hit, d);
            if (!query_again_past_wall(from_wall, pass, has_hit, hit.t,
                                       has_hit && medium_of_material(hit.material) >= 0)) {
                break;
            }
            near = wall_query_near_past(hit.t);
        }
        from_wall = false;
        const int32_t boundary = has_hit ? medium_of_material(hit.material) : -1;
        // A boundary just beyond the wall is the wall itself (a hull filling the cell).
        const PeriodicWall wall = wall_ahead(origin, d, crossings);
        const bool wall_first = periodic_wall_first(wall, true, has_hit, hit.t, boundary >= 0);
        const float length = wall_first ? wall.distance : has_hit ? hit.t : kNoHitDistance;
        float sigma = 0.0f;
        VORN_DONT_UNROLL for (int j = 0; j < regions.count; ++j) {
            const int32_t medium = regions.medium[j];
            if (band >= 0 && is_homogeneous(medium)) {
                sigma += homogeneous_extinction(medium, band);
            } else {
                sigma += region_extinction(medium, d);
            }
        }
        if (!has_hit && !wall_first && sigma > 0.0f) {
            r.blocked = true;
            r.left_inside_medium = true;
            return r;
        }
        r.tau += sigma * length;
#ifdef VORN_OPTICAL_DEPTH_CAMERA
        if (camera) {
            for (int i = 0; i < camera_list.count; ++i) {
                if (find_active_medium(regions, camera_list.instance[i]) < 0) continue;
                r.len[i] += length;
                r.tau_entry[i] += region_extinction(camera_list.medium[i], d) * length;
            }
        }
#endif
        if (wall_first) {
            origin = periodic_wall_start(origin, d, wall, media_cell_x(), media_cell_y());
            ++crossings;
            regions_stale = true;
            regions_near = 0.0f;
            regions_ahead = kWallRegionStep;
            from_wall = true;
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
            regions_ahead = 0.0f;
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
