// Shadow rays against the scene's opaque surfaces. The includer declares the
// acceleration structure `scene` and includes periodic_cell.glsl.
#ifndef VORN_SCENE_SHADOW_GLSL
#define VORN_SCENE_SHADOW_GLSL

bool occluded(vec3 origin, vec3 direction, float t_near, float t_far) {
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, origin, t_near,
                          direction, t_far);
    while (rayQueryProceedEXT(q)) {
    }
    return rayQueryGetIntersectionTypeEXT(q, true) == gl_RayQueryCommittedIntersectionTriangleEXT;
}

// The sun's shadow ray, continued through `repetitions` repeated tiles of the
// cell [0, cell_x] x [0, cell_y] below top_z (none when repetitions <= 0),
// from the wall itself after a wrap, so nothing just past the wall is skipped;
// as core/transport/periodic_shadow.h.
bool occluded_through_tiles(vec3 origin, vec3 direction, float t_far, int repetitions, float cell_x, float cell_y,
                            float top_z) {
    // The first tile and the wrapped ones share one query (lavapipe compiles
    // a whole traversal at each place a query proceeds).
    vec3 o = origin;
    float t_near = 1e-4;
    for (int r = 0;; ++r) {
        if (occluded(o, direction, t_near, t_far)) return true;
        if (r >= repetitions) return false;
        vec3 wrapped;
        float s;
        if (!periodic_wrap(o, direction, cell_x, cell_y, top_z, wrapped, s)) return false;
        o = wrapped;
        t_far -= s;
        if (t_far <= 0.0) return false;
        t_near = 0.0;
    }
    return false;
}

#endif
