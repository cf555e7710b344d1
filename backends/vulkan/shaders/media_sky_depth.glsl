// The band-less optical depth from a point to the sky over the media steps
// of media_tracer.glsl, as integrate_optical_depth of
// core/transport/media_path.h takes it without a band or a camera list: the
// directional extinction of the regions the ray is in (a homogeneous
// medium's majorant) times each stretch, stepping past leaf-medium
// boundaries, looking the regions up afresh past a homogeneous boundary and
// through cell walls. Blocked at an opaque surface, on a region overflow, and
// when the ray leaves the scene inside a medium (one open at the top), which
// keeps the depth so far. The includer defines containing_media (point,
// direction, t_near, out list) and includes media_tracer.glsl first.
#ifndef VORN_MEDIA_SKY_DEPTH_GLSL
#define VORN_MEDIA_SKY_DEPTH_GLSL

const int kMaxSkyDepthSteps = 128;  // steps of one walk

struct SkyDepth {
    float tau;
    bool blocked;
    bool left_inside_medium;  // blocked only by leaving the scene inside a medium
    uint failure;             // transport error bits; the walk stopped
};

// From `origin` along unit d; `any_homogeneous` whether the scene holds a
// homogeneous medium (a walk out of steps is then a failure). The regions
// are looked up at the top of a step, where the last one left the origin
// (one lookup in the shader's code).
SkyDepth optical_depth_to_sky(vec3 origin, vec3 d, bool any_homogeneous) {
    SkyDepth r = SkyDepth(0.0, false, false, 0u);
    ActiveMediumList regions;
    bool regions_stale = true;
    float regions_near = 0.0;
    int crossings = 0;
    for (int step = 0; step < kMaxSkyDepthSteps; ++step) {
        if (regions_stale) {
            r.failure = containing_media(origin, d, regions_near, regions);
            if (r.failure != 0u) return r;
            regions_stale = false;
        }
        Hit hit;
        const bool has_hit = trace_closest(origin, d, kClosestHitTnear, false, hit);
        if (has_hit) hit = surface_on_boundary(hit, d);
        const int boundary = has_hit ? medium_of_material(hit.material) : -1;
        const PeriodicWall wall = wall_ahead(origin, d, crossings);
        const bool wall_first = periodic_wall_first(wall, true, has_hit, hit.t, boundary >= 0);
        const float length = wall_first ? wall.distance : has_hit ? hit.t : kNoHitDistance;
        float sigma = 0.0;
        for (int j = 0; j < regions.count; ++j) sigma += projection_lookup(regions.medium[j], d.z);
        if (!has_hit && !wall_first && sigma > 0.0) {
            r.blocked = true;
            r.left_inside_medium = true;
            return r;
        }
        r.tau += sigma * length;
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
        if (!is_homogeneous(boundary)) {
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
