// The cell wall ahead of a walk, and a point's place in the tile and in its
// region, for the shaders that walk periodic scenes. The includer defines
// what it reads of its run: media_repetitions(), media_cell_x(),
// media_cell_y() and media_top_z(). Needs periodic_cell.glsl.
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

// Where a point sampled on an element (or a leaf) lies in the periodic tile:
// on the wrapped copy of an element that crosses a wall, so that the rays
// from it see the tile as every other ray does. The point itself in a scene
// that does not repeat, or one inside the tile.
vec3 point_in_tile(vec3 p) {
    if (!(media_repetitions() > 0)) return p;
    return periodic_point_in_cell(p, media_cell_x(), media_cell_y());
}

// Where a point met in the tile lies in the region it belongs to (bounds
// [lo, hi]), so what is tabulated over the region is read there also where
// the path met the region's wrapped copy. The point itself in a scene that
// does not repeat.
vec3 point_in_region(vec3 p, vec3 lo, vec3 hi) {
    if (!(media_repetitions() > 0)) return p;
    return periodic_point_in_region(p, lo, hi, media_cell_x(), media_cell_y());
}

#endif
