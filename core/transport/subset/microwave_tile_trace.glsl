// The closest surface along a microwave ray in a repetitive scene, in the
// common subset of C++ and GLSL: the ray enters the tile where it reaches
// the canopy and goes on through the tile's walls, as every periodic walk
// does (subset/periodic_cell.glsl), meeting what lies beyond a wall in the
// next tile, where the scene's wrapped copies place it. What it meets is
// handed back on the ray's own line (the tile's point moved by the whole
// tiles the ray crossed), so a path sees one endless scene: the distances
// between its points are the lengths it travelled. A scene that does not
// repeat takes the same queries without walls. Needs subset/vector.glsl,
// subset/periodic_cell.glsl and subset/microwave_path_records.glsl, and
// these of the includer (in C++ members of the class the text is included
// in):
//   bool microwave_scene_hit(Vec3 o, Vec3 d, float t_near, float t_far,
//     bool count, out MicrowavePathHit hit, out float t,
//     inout MicrowaveFaceSet faces): the closest surface of the scene as
//     built (the tile and its wrapped copies) along o + t d, t in [t_near,
//     t_far], false on a miss (hit.other -1); with `count`, no surface:
//     adds every vegetation hull face in [t_near, t_far] to `faces` and
//     returns false;
//   bool microwave_hull_face(MicrowavePathHit hit): the surface is a face of
//     a medium's hull.
#ifndef VORN_SUBSET_MICROWAVE_TILE_TRACE_GLSL
#define VORN_SUBSET_MICROWAVE_TILE_TRACE_GLSL

// The whole tiles of `size` between a coordinate on the ray's line and the
// same point in the tile.
VORN_FN float microwave_whole_tiles(float on_line, float in_tile, float size) {
    return VORN_FLOOR((on_line - in_tile) / size + 0.5f) * size;
}

// The ray from p along d goes through `wall` onto the opposite wall: p is
// the point there, `shift` the whole tiles that lead back to the ray's
// line, `travelled` the length along it, `crossings` the walls crossed.
VORN_FN void microwave_tile_wrap(VORN_INOUT(Vec3) p, Vec3 d, PeriodicWall wall, float cell_x, float cell_y,
                                 VORN_INOUT(Vec3) shift, VORN_INOUT(float) travelled, VORN_INOUT(int32_t) crossings) {
    const Vec3 at_wall = p + d * wall.distance;
    const Vec3 wrapped = wrap_at_periodic_wall(p, d, wall, cell_x, cell_y);
    shift = shift + VORN_VEC3(microwave_whole_tiles(at_wall.x, wrapped.x, cell_x),
                              microwave_whole_tiles(at_wall.y, wrapped.y, cell_y), 0.0f);
    travelled = travelled + wall.distance;
    p = wrapped;
    ++crossings;
}

// How far behind the opposite wall the first query after a wrap starts,
// along the ray: far enough to see what lies on the wall as the scene holds
// it, up to twice the walls' nearest distance past it across the wall
// (geometry that crosses a wall by no more than that distance, as float
// bounds round it, has no copy past the opposite one; what crosses by more
// has a copy the ray met before the wall), and no less than
// kMicrowaveRayTnear.
VORN_FN float microwave_behind_wall(PeriodicWall wall, Vec3 d) {
    const float across = VORN_FABS(wall.axis == 0 ? d.x : d.y);
    return VORN_FMAX(kMicrowaveRayTnear, 2.0f * kPeriodicWallNearest / VORN_FMAX(across, 0.01f));
}

// Whether the hull faces counted at a place make it a place the ray meets
// (a medium has an odd number of faces there): then `hit` is the place as
// the face of that medium (and of a second one, hit.other), at `distance`.
VORN_FN bool microwave_place_met(VORN_IN(MicrowaveFaceSet) faces, VORN_IN(MicrowavePathHit) place, float place_distance,
                                 VORN_INOUT(MicrowavePathHit) hit, VORN_INOUT(float) distance) {
    int32_t other = -1;
    const int32_t first = microwave_faces_odd(faces, other);
    if (first < 0) return false;
    hit = place;
    hit.surface = first;
    hit.other = other;
    distance = place_distance;
    return true;
}

// What the walk resumes from after the hull faces at a place cancel: just
// past the farthest of them (a float step at any length).
VORN_FN float microwave_past_faces(float farthest) {
    return farthest + VORN_FMAX(1e-6f, 1e-6f * VORN_FABS(farthest));
}

// The surface the ray from o along unit d meets first, in the scene that
// repeats its tile [0, cell_x] x [0, cell_y] (below top_z, the scene's
// highest point) for up to `repetitions` wall crossings; a scene with no
// repetitions or no tile is traced without walls. `distance` is the length
// along the ray to the surface.
//
// Where the ray meets a vegetation hull's face, every hull face at that
// place is counted, within kMicrowaveRayTnear along the ray (on a wall, those
// on the wall and on the opposite wall, which continue each other): a
// medium with an even number of faces there goes on (two hulls of one
// medium sharing a face, a hull that fills the tile) and the place is
// passed; otherwise the place is met as the face of the media with an odd
// number (two of them: one hull's face on another's, hit.other). After a
// wall the walk queries from just behind the opposite wall
// (microwave_behind_wall), so that what lies on it is met however the
// tracer rounds a hit at the query's start.
VORN_FN bool microwave_tile_trace(Vec3 o, Vec3 d, int32_t repetitions, float cell_x, float cell_y, float top_z,
                                  VORN_OUT(MicrowavePathHit) hit, VORN_OUT(float) distance) {
    distance = 0.0f;
    const bool periodic = repetitions > 0 && cell_x > 0.0f && cell_y > 0.0f;
    // A scene that does not repeat: queries from the ray's origin.
    Vec3 p = o;
    Vec3 shift = VORN_VEC3(0.0f, 0.0f, 0.0f);
    float travelled = 0.0f;
    float t_near = kMicrowaveRayTnear;
    if (periodic) {
        // Into the tile on the ray's line; the whole tiles it was moved by
        // lead back to the ray's own frame.
        float along = 0.0f;
        p = periodic_entry_along(o, d, top_z, cell_x, cell_y, 0.0f, along);
        // A ray that starts nearer a wall it heads through than the walls'
        // nearest distance (one leaving a surface on the wall) starts past
        // it, in the next tile, where its first query counts what lies on
        // that wall as one place.
        p.x = wrap_beside_corner(p.x, d.x, cell_x);
        p.y = wrap_beside_corner(p.y, d.y, cell_y);
        const Vec3 line = o + d * along;
        shift = VORN_VEC3(microwave_whole_tiles(line.x, p.x, cell_x), microwave_whole_tiles(line.y, p.y, cell_y),
                          0.0f);
        travelled = along;
        // On the tile's boundary the ray leaves no surface: the query starts
        // just behind it.
        t_near = along > 0.0f ? -kMicrowaveRayTnear : kMicrowaveRayTnear;
    }
    const float w = kMicrowaveRayTnear;
    // The hull faces counted at the place the walk is at, and the place as
    // met (on the ray's line).
    MicrowaveFaceSet faces;
    microwave_faces_clear(faces);
    MicrowavePathHit place;
    place.position = VORN_VEC3(0.0f, 0.0f, 0.0f);
    place.normal = VORN_VEC3(0.0f, 0.0f, 1.0f);
    place.direction = d;
    place.surface = -1;
    place.other = -1;
    float place_distance = 0.0f;
    float place_t = 0.0f;
    // The next query counts the faces of the place from t_near to
    // count_far; the place lies on the wall ahead; the walk has just come
    // through a wall (its first query starts behind it), the faces on that
    // wall already counted (pending).
    bool counting = false;
    float count_far = 0.0f;
    bool at_wall = false;
    bool wrapped = false;
    bool pending = false;
    // The wall ahead in this tile, found anew after every wrap.
    bool new_tile = true;
    PeriodicWall wall;
    wall.distance = kNoWallDistance;
    wall.axis = -1;
    float t_far = kMicrowaveRayTfar;
    int32_t crossings = 0;
    // Every query of the walk is made at this one place (a shader compiles a
    // whole traversal at each place it queries the scene).
    VORN_DONT_UNROLL for (;;) {
        if (new_tile) {
            new_tile = false;
            wall.distance = kNoWallDistance;
            wall.axis = -1;
            if (periodic && crossings < repetitions && !periodic_ray_escaped(p, d, top_z))
                wall = periodic_wall_distance(p, d, cell_x, cell_y);
            t_far = wall.axis >= 0 ? VORN_FMIN(kMicrowaveRayTfar, wall.distance + kWallBoundaryTolerance)
                                   : kMicrowaveRayTfar;
        }
        // Lengths are along d from p; a query that starts behind p (after a
        // wall) starts from there.
        const float lead = VORN_FMIN(t_near, 0.0f);
        const float limit = counting ? count_far : t_far;
        MicrowavePathHit found;
        float t = 0.0f;
        const bool met = microwave_scene_hit(p + d * lead, d, t_near - lead, limit - lead, counting, found, t, faces);
        t = t + lead;
        if (counting) {
            counting = false;
            if (at_wall) {
                // Through the wall: what lies on the opposite wall is the
                // same place.
                at_wall = false;
                pending = true;
                microwave_tile_wrap(p, d, wall, cell_x, cell_y, shift, travelled, crossings);
                new_tile = true;
                wrapped = true;
                t_near = -microwave_behind_wall(wall, d);
                continue;
            }
            if (microwave_place_met(faces, place, place_distance, hit, distance)) return true;
            // The faces there cancel: the medium goes on past them.
            t_near = microwave_past_faces(VORN_FMAX(faces.farthest + lead, place_t));
            microwave_faces_clear(faces);
            continue;
        }
        const bool face = met && microwave_hull_face(found);
        if (wrapped) {
            wrapped = false;
            if (face && t <= w) {
                // Faces on the wall just crossed: counted with those before it.
                if (!pending) {
                    place = found;
                    place.position = place.position + shift;
                    place_distance = travelled + t;
                }
                place_t = t;
                microwave_faces_next_query(faces);
                pending = false;
                counting = true;
                count_far = w;
                continue;
            }
            if (pending) {
                pending = false;
                if (microwave_place_met(faces, place, place_distance, hit, distance)) return true;
                microwave_faces_clear(faces);
            }
            // Nothing on the wall: what the query met is the next thing.
        }
        // A surface the query meets before the wall, or past it within the
        // walls' tolerance, is met here, at its place on the ray: one just
        // past the wall has no copy past the opposite wall unless it crosses
        // the wall by more than the walls' nearest distance, and either way
        // it is the same surface.
        const bool wall_first = face ? periodic_wall_first(wall, true, met, t, true) : !met && wall.axis >= 0;
        if (face) {
            // A place of hull faces: count them all before deciding.
            counting = true;
            at_wall = wall_first;
            count_far = VORN_FMIN(at_wall ? wall.distance + w : t + w, t_far);
            place = found;
            place.position = place.position + shift;
            place_distance = travelled + t;
            place_t = t;
            continue;
        }
        if (!wall_first) {
            if (met) {
                hit = found;
                hit.position = hit.position + shift;
                distance = travelled + t;
            }
            return met;
        }
        // Onto the opposite wall, counting the tile crossed; the next query
        // starts behind it.
        microwave_tile_wrap(p, d, wall, cell_x, cell_y, shift, travelled, crossings);
        new_tile = true;
        wrapped = true;
        t_near = -microwave_behind_wall(wall, d);
    }
    return false;
}

#endif
