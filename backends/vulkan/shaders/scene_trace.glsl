// The closest hit of the optical scene tables, for the shaders that walk
// paths through them: scene_hit.glsl's surface with the distance and the
// texcoord gradients. With VORN_MEDIA a ray may start past the medium
// boundary it stands on. The includer declares what scene_hit.glsl needs,
// with a struct Hit that also has t, grad_u and grad_v, and, with
// VORN_MEDIA, defines boundary_medium. Needs texcoord_gradients.glsl.
#ifndef VORN_SCENE_TRACE_GLSL
#define VORN_SCENE_TRACE_GLSL

#include "scene_hit.glsl"

#ifdef VORN_MEDIA
// The medium whose boundary instance `instance` is, -1 for none.
int boundary_medium(int instance);
#endif


// The surface under q's committed hit, with its distance from `origin` less
// `back_off` (at least 0) and its texcoord gradients; false when q committed
// none.
bool committed_traced_hit(rayQueryEXT q, vec3 origin, vec3 direction, float back_off, out Hit h) {
    vec3 p[3];
    vec4 uv[3];
    if (!committed_scene_hit(q, origin, direction, h, p, uv)) return false;
    h.t = max(rayQueryGetIntersectionTEXT(q, true) - back_off, 0.0);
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

// The closest hit between t_near and t_far. Past a boundary (media variants
// only), the ray starts 1e-4 behind the origin and ignores a medium boundary
// within 2e-4 of that start: the one it starts on.
bool trace_closest_within(vec3 origin, vec3 direction, float t_near, float t_far, bool past_boundary, out Hit h) {
    rayQueryEXT q;
    float back_off = 0.0;
    uint flags = gl_RayFlagsOpaqueEXT;
#ifdef VORN_MEDIA
    if (past_boundary) {
        back_off = 1e-4;
        origin -= back_off * direction;
        flags = gl_RayFlagsNoOpaqueEXT;
    }
#endif
    // One query for both kinds of ray: lavapipe compiles a whole traversal
    // at each place a query proceeds. An opaque ray meets no candidate
    // triangle, so the loop's body only runs past a boundary.
    rayQueryInitializeEXT(q, scene, flags, 0xFF, origin, t_near, direction, t_far);
    while (rayQueryProceedEXT(q)) {
#ifdef VORN_MEDIA
        if (rayQueryGetIntersectionTypeEXT(q, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        if (rayQueryGetIntersectionTEXT(q, false) < 2e-4 &&
            boundary_medium(rayQueryGetIntersectionInstanceCustomIndexEXT(q, false)) >= 0) {
            continue;
        }
        rayQueryConfirmIntersectionEXT(q);
#endif
    }
    return committed_traced_hit(q, origin, direction, back_off, h);
}

// The closest hit from t_near on.
bool trace_closest(vec3 origin, vec3 direction, float t_near, bool past_boundary, out Hit h) {
    return trace_closest_within(origin, direction, t_near, kClosestHitTfar, past_boundary, h);
}

#endif
