// The closest surface along a ray of a periodic scene, for the shaders that
// see only first surfaces: each query ends at the tile's wall ahead (and the
// walls' tolerance past it), and a ray that met nothing goes on from the
// opposite wall into the next tile, where the scene's wrapped copies place
// what lies beyond, as next_surface of core/transport/backward_path.h does.
// The includer defines its `Hit`, bool closest_hit_within(vec3 o, vec3 d,
// float t_near, float t_far, out Hit h) and what periodic_wall_ahead.glsl
// reads of the run (media_repetitions() and the tile). Needs
// periodic_cell.glsl.
#ifndef VORN_PERIODIC_SURFACE_GLSL
#define VORN_PERIODIC_SURFACE_GLSL

// From `origin` along unit d, the first query from t_near, those after a
// wrap from the wall itself. False when the ray leaves the scene.
bool closest_hit_through_walls(vec3 origin, vec3 d, float t_near, float t_far, out Hit h) {
    const int repetitions = media_repetitions();
    for (int crossings = 0;; ++crossings) {
        const bool walls = crossings < repetitions;
        const float far = walls ? periodic_query_far(origin, d, media_cell_x(), media_cell_y(), media_top_z(), t_far)
                                : t_far;
        if (closest_hit_within(origin, d, t_near, far, h)) return true;
        vec3 wrapped;
        float travelled;
        if (!walls || !periodic_wrap(origin, d, media_cell_x(), media_cell_y(), media_top_z(), wrapped, travelled)) {
            return false;
        }
        origin = wrapped;
        t_near = 0.0;
    }
    return false;
}

#endif
