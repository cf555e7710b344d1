// The cell wall ahead of a walk, for the shaders that walk periodic scenes.
// The includer defines what it reads of its run: media_repetitions(),
// media_cell_x(), media_cell_y() and media_top_z(). Needs periodic_cell.glsl.
#ifndef VORN_PERIODIC_WALL_AHEAD_GLSL
#define VORN_PERIODIC_WALL_AHEAD_GLSL

// The nearest cell wall ahead, or none when the scene is not periodic, no
// crossing is left, or the ray is above the whole scene and rising.
PeriodicWall wall_ahead(vec3 o, vec3 d, int crossings) {
    PeriodicWall none;
    none.distance = kNoWallDistance;
    none.axis = -1;
    const int repetitions = media_repetitions();
    if (!(repetitions > 0) || crossings >= repetitions) return none;
    if (periodic_ray_escaped(o, d, media_top_z())) return none;
    return periodic_wall_distance(o, d, media_cell_x(), media_cell_y());
}

#endif
