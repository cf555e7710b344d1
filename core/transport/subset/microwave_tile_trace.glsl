// The closest surface along a microwave ray in a repetitive scene, in the
// common subset of C++ and GLSL: the ray enters the tile where it reaches
// the canopy and goes on through the tile's walls, as every periodic walk
// does (subset/periodic_cell.glsl), meeting what lies beyond a wall in the
// next tile, where the scene's wrapped copies place it. What it meets is
// handed back on the ray's own line (the tile's point moved by the whole
// tiles the ray crossed), so a path sees one endless scene: the distances
// between its points are the lengths it travelled. A scene that does not
// repeat takes the plain query. Needs subset/vector.glsl,
// subset/periodic_cell.glsl and subset/microwave_path_records.glsl, and
// these of the includer (in C++ members of the class the text is included
// in):
//   bool microwave_scene_hit(Vec3 o, Vec3 d, float t_near, float t_far,
//     out MicrowavePathHit hit, out float t): the closest surface of the
//     scene as built (the tile and its wrapped copies) along o + t d, t in
//     [t_near, t_far]; false on a miss;
//   bool microwave_hull_face(MicrowavePathHit hit): the surface is a face of
//     a medium's hull.
#ifndef VORN_SUBSET_MICROWAVE_TILE_TRACE_GLSL
#define VORN_SUBSET_MICROWAVE_TILE_TRACE_GLSL

// The whole tiles of `size` between a coordinate on the ray's line and the
// same point in the tile.
VORN_FN float microwave_whole_tiles(float on_line, float in_tile, float size) {
    return VORN_FLOOR((on_line - in_tile) / size + 0.5f) * size;
}

// The surface the ray from o along unit d meets first, in the scene that
// repeats its tile [0, cell_x] x [0, cell_y] (below top_z, the scene's
// highest point) for up to `repetitions` wall crossings; a scene with no
// repetitions or no tile is traced as it is. `distance` is the length
// along the ray to the surface.
//
// A medium's hull face lying on a wall (within the walls' tolerance) is the
// wall itself when the face at the opposite wall continues the medium into
// the next tile: neither is met, the medium goes on. A face on a wall that
// nothing continues is where the medium ends, and is met.
VORN_FN bool microwave_tile_trace(Vec3 o, Vec3 d, int32_t repetitions, float cell_x, float cell_y, float top_z,
                                  VORN_OUT(MicrowavePathHit) hit, VORN_OUT(float) distance) {
    float t = 0.0f;
    distance = 0.0f;
    const bool periodic = repetitions > 0 && cell_x > 0.0f && cell_y > 0.0f;
    // A scene that does not repeat: the one query from the ray's origin.
    Vec3 p = o;
    Vec3 shift = VORN_VEC3(0.0f, 0.0f, 0.0f);
    float travelled = 0.0f;
    float t_near = kMicrowaveRayTnear;
    if (periodic) {
        // Into the tile on the ray's line; the whole tiles it was moved by
        // lead back to the ray's own frame.
        float along = 0.0f;
        p = periodic_entry_along(o, d, top_z, cell_x, cell_y, 0.0f, along);
        const Vec3 line = o + d * along;
        shift = VORN_VEC3(microwave_whole_tiles(line.x, p.x, cell_x), microwave_whole_tiles(line.y, p.y, cell_y),
                          0.0f);
        travelled = along;
        // On the tile's boundary the ray leaves no surface: no near limit.
        t_near = along > 0.0f ? 0.0f : kMicrowaveRayTnear;
    }
    // A hull face met on the wall just crossed, waiting to learn whether the
    // medium goes on past it.
    bool waiting = false;
    MicrowavePathHit face;
    face.position = VORN_VEC3(0.0f, 0.0f, 0.0f);
    face.normal = VORN_VEC3(0.0f, 0.0f, 1.0f);
    face.direction = d;
    face.surface = -1;
    float face_distance = 0.0f;
    // The query past the medium's continuation on that wall, in the same
    // tile up to the same wall.
    bool past_face = false;
    PeriodicWall wall;
    wall.distance = kNoWallDistance;
    wall.axis = -1;
    float t_far = kMicrowaveRayTfar;
    int32_t crossings = 0;
    // Every query of the walk is made at this one place (a shader compiles a
    // whole traversal at each place it queries the scene).
    VORN_DONT_UNROLL for (;;) {
        if (!past_face) {
            wall.distance = kNoWallDistance;
            wall.axis = -1;
            if (periodic && crossings < repetitions && !periodic_ray_escaped(p, d, top_z))
                wall = periodic_wall_distance(p, d, cell_x, cell_y);
            t_far = wall.axis >= 0 ? VORN_FMIN(kMicrowaveRayTfar, wall.distance + kWallBoundaryTolerance)
                                   : kMicrowaveRayTfar;
        }
        const bool met = microwave_scene_hit(p, d, past_face ? t + 1e-6f : t_near, t_far, hit, t);
        if (!periodic) {
            if (met) distance = t;
            return met;
        }
        if (waiting) {
            waiting = false;
            if (!(met && t <= kWallBoundaryTolerance && microwave_hull_face(hit))) {
                hit = face;
                distance = face_distance;
                return true;
            }
            // The medium's continuation: past it.
            past_face = true;
            continue;
        }
        past_face = false;
        const bool boundary = met && microwave_hull_face(hit);
        if (!periodic_wall_first(wall, true, met, t, boundary)) {
            if (met) {
                hit.position = hit.position + shift;
                distance = travelled + t;
            }
            return met;
        }
        if (boundary) {
            waiting = true;
            face = hit;
            face.position = face.position + shift;
            face_distance = travelled + t;
        }
        // Onto the opposite wall, counting the tile crossed.
        const Vec3 at_wall = p + d * wall.distance;
        const Vec3 wrapped = wrap_at_periodic_wall(p, d, wall, cell_x, cell_y);
        shift = shift + VORN_VEC3(microwave_whole_tiles(at_wall.x, wrapped.x, cell_x),
                                  microwave_whole_tiles(at_wall.y, wrapped.y, cell_y), 0.0f);
        travelled = travelled + wall.distance;
        p = wrapped;
        t_near = 0.0f;
        ++crossings;
    }
    return false;
}

#endif
