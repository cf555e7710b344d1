// The surface a ray query found in the optical scene tables, as
// scene_hit.glsl and scene_trace.glsl fill it, for the shaders that walk
// paths through them.
#ifndef VORN_SCENE_HIT_RECORD_GLSL
#define VORN_SCENE_HIT_RECORD_GLSL

struct Hit {
    float t;                // distance along the ray from the caller's origin
    vec3 grad_u, grad_v;    // world gradients of u and v in the triangle's plane
    vec3 position;
    vec3 normal;            // shading normal, turned to the ray's side
    vec3 geometric_normal;  // turned against the ray
    vec2 texcoord;
    int material;
    int primitive;
    int global_primitive;
    int instance;
    bool has_texcoord;
    bool back_face;
};

#endif
