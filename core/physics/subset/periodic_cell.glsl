// The periodic scene cell [0, sx] x [0, sy] (unbounded in z) that repeats a
// scene sideways, in the common subset of C++ and GLSL: entry of a ray into
// the cell and the wrap of a ray that left it through a side wall into the
// neighbouring repetition.
#ifndef VORN_SUBSET_PERIODIC_CELL_GLSL
#define VORN_SUBSET_PERIODIC_CELL_GLSL

// Moves a ray's origin into the periodic cell [0, sx] x [0, sy]: whole-cell
// shifts first, then along the ray onto the cell's top face or entry side,
// no nearer than `margin` to a side wall. `along` is how far it moved along
// the ray (0 for whole-cell shifts alone): a walk that measures its path
// length goes on from there, and takes margin 0 to stay on the ray's line.
VORN_FN Vec3 periodic_entry_along(Vec3 o, Vec3 d, float z_top, float sx, float sy, float margin,
                                  VORN_OUT(float) along) {
    along = 0.0f;
    Vec3 ref = o;
    if (o.z > z_top && d.z < -1e-8f) ref = o + d * ((z_top - o.z) / d.z);
    if (ref.x > sx) {
        o.x -= VORN_TRUNC(ref.x / sx) * sx;
    } else if (ref.x < 0.0f) {
        o.x += VORN_TRUNC((sx - ref.x) / sx) * sx;
    }
    if (ref.y > sy) {
        o.y -= VORN_TRUNC(ref.y / sy) * sy;
    } else if (ref.y < 0.0f) {
        o.y += VORN_TRUNC((sy - ref.y) / sy) * sy;
    }
    float tx = 0.0f;
    float ty = 0.0f;
    if (o.x > sx && d.x < -1e-8f) tx = (sx - o.x) / d.x;
    if (o.x < 0.0f && d.x > 1e-8f) tx = -o.x / d.x;
    if (o.y > sy && d.y < -1e-8f) ty = (sy - o.y) / d.y;
    if (o.y < 0.0f && d.y > 1e-8f) ty = -o.y / d.y;
    const float t = VORN_FMAX(VORN_FMAX(tx, ty), 0.0f);
    if (t > 0.0f) {
        o = o + d * t;
        o.x = VORN_FMIN(VORN_FMAX(o.x, margin), sx - margin);
        o.y = VORN_FMIN(VORN_FMAX(o.y, margin), sy - margin);
        along = t;
    }
    return o;
}

// The camera rays' entry, 0.001 from the side walls.
VORN_FN Vec3 periodic_entry(Vec3 o, Vec3 d, float z_top, float sx, float sy) {
    float along;
    return periodic_entry_along(o, d, z_top, sx, sy, 0.001f, along);
}

VORN_CONST float kNoWallDistance = 1e16f;
// Geometry within this of a wall lies on it: a wall crossing that close to a
// corner crosses the corner (wrap_beside_corner), and a copy is made only of
// an instance crossing a wall by more.
VORN_CONST float kPeriodicWallNearest = 1e-4f;

struct PeriodicWall {
    float distance;  // kNoWallDistance when none
    int32_t axis;    // 0 an x wall, 1 a y wall, -1 none
};

// The nearest cell wall the ray leaves the cell through, up to 1e16 ahead:
// per axis the wall it heads for (x = sx or 0, then y = sy or 0), the y wall
// replacing the x wall only when strictly nearer. However near it lies: a
// ray leaving a surface just inside a wall, towards it, leaves the tile
// there; one from a point on the wall or past it (a ray offset off a surface
// on the wall) at 0. The wall a ray came in through, behind it, is never
// one. None unless both cell sizes are positive.
VORN_FN PeriodicWall periodic_wall_distance(Vec3 o, Vec3 d, float sx, float sy) {
    PeriodicWall wall;
    wall.distance = kNoWallDistance;
    wall.axis = -1;
    if (!(sx > 0.0f && sy > 0.0f)) return wall;
    for (int k = 0; k < 2; ++k) {
        const bool is_x = k == 0;
        const float dc = is_x ? d.x : d.y;
        const float oc = is_x ? o.x : o.y;
        if (!(VORN_FABS(dc) > 1e-8f)) continue;
        const float at = dc > 0.0f ? (is_x ? sx : sy) : 0.0f;
        const float t = VORN_FMAX((at - oc) / dc, 0.0f);
        if (t < wall.distance) {
            wall.distance = t;
            wall.axis = is_x ? 0 : 1;
        }
    }
    return wall;
}

// Coordinate c (direction component dc, cell size `size`) of a point on a
// wall of the other axis: when the wall of this axis ahead lies within the
// walls' nearest distance (a corner), the coordinate moves to the
// neighbouring repetition already, so the ray crosses the corner at once.
VORN_FN float wrap_beside_corner(float c, float dc, float size) {
    if (dc > 0.0f && size - c <= kPeriodicWallNearest * dc) return c - size;
    if (dc < 0.0f && c <= kPeriodicWallNearest * -dc) return c + size;
    return c;
}

// The point on the wall, moved to the opposite wall of the cell (exactly
// onto it: a ray continued from there with no near limit meets every surface
// just past the wall), the other coordinate wrapped too at a corner. A ray
// from a point already past the wall (distance 0) is moved by a whole tile.
VORN_FN Vec3 wrap_at_periodic_wall(Vec3 o, Vec3 d, PeriodicWall wall, float sx, float sy) {
    Vec3 p = o + d * wall.distance;
    const bool past = wall.distance == 0.0f;
    if (wall.axis == 0) {
        p.x = d.x > 0.0f ? (past ? o.x - sx : 0.0f) : (past ? o.x + sx : sx);
        p.y = wrap_beside_corner(p.y, d.y, sy);
    } else if (wall.axis == 1) {
        p.y = d.y > 0.0f ? (past ? o.y - sy : 0.0f) : (past ? o.y + sy : sy);
        p.x = wrap_beside_corner(p.x, d.x, sx);
    }
    return p;
}

// How far before a wall a walk through it goes on from: a millionth of the
// tile (of a metre at least), some ulps of the walls' coordinates.
VORN_FN float periodic_wall_hair(float sx, float sy) { return 1e-6f * VORN_FMAX(1.0f, VORN_FMAX(sx, sy)); }

// Where a walk through a cell wall goes on from: the point on the opposite
// wall (wrap_at_periodic_wall), a hair back along d, so that its query with
// no near limit meets a surface lying on the wall itself, which a ray started
// exactly on it may pass by a rounding.
VORN_FN Vec3 periodic_wall_start(Vec3 o, Vec3 d, PeriodicWall wall, float sx, float sy) {
    return wrap_at_periodic_wall(o, d, wall, sx, sy) - d * periodic_wall_hair(sx, sy);
}

// A point on a cell wall (or rounded to within the walls' nearest distance
// of it) where a ray along d goes into the cell, as the same point of the
// tile the ray comes from: moved by a whole tile across the opposite wall
// (both at a corner). Unchanged off the walls.
VORN_FN Vec3 periodic_point_behind_wall(Vec3 p, Vec3 d, float sx, float sy) {
    if (d.x > 0.0f && VORN_FABS(p.x) <= kPeriodicWallNearest) {
        p.x += sx;
    } else if (d.x < 0.0f && VORN_FABS(p.x - sx) <= kPeriodicWallNearest) {
        p.x -= sx;
    }
    if (d.y > 0.0f && VORN_FABS(p.y) <= kPeriodicWallNearest) {
        p.y += sy;
    } else if (d.y < 0.0f && VORN_FABS(p.y - sy) <= kPeriodicWallNearest) {
        p.y -= sy;
    }
    return p;
}

// The nearest periodic cell wall ahead of a ray that left the scene: the
// origin is moved onto it (at `travelled` along d) and wrapped to the opposite
// wall, where the ray goes on (periodic_wall_start). False when no wall lies
// ahead (periodic_wall_distance).
VORN_FN bool periodic_wall_crossing(Vec3 o, Vec3 d, float sx, float sy, VORN_OUT(Vec3) wrapped,
                                    VORN_OUT(float) travelled) {
    const PeriodicWall wall = periodic_wall_distance(o, d, sx, sy);
    if (wall.axis < 0) return false;
    wrapped = periodic_wall_start(o, d, wall, sx, sy);
    travelled = wall.distance;
    return true;
}

// A ray above every surface of the scene (top_z is the scene's highest
// point) and rising meets nothing in any repetition: wrapping it further
// changes nothing but the time taken. The margin keeps rays that graze the
// top, where traversal rounds, wrapping.
VORN_FN bool periodic_ray_escaped(Vec3 o, Vec3 d, float top_z) {
    return d.z > 0.0f && o.z > top_z + 1e-3f * (1.0f + VORN_FABS(top_z));
}

// The wrap of a ray that left the scene without a hit: onto the opposite
// wall, unless it has escaped for good or no wall lies ahead (false).
VORN_FN bool periodic_wrap(Vec3 o, Vec3 d, float sx, float sy, float top_z, VORN_OUT(Vec3) wrapped,
                           VORN_OUT(float) travelled) {
    if (periodic_ray_escaped(o, d, top_z)) return false;
    return periodic_wall_crossing(o, d, sx, sy, wrapped, travelled);
}

// A medium boundary this close beyond a cell wall is the wall itself (the
// hull of a medium that fills the cell).
VORN_CONST float kWallBoundaryTolerance = 5e-4f;

// The far limit of a closest-hit query of a ray that may still cross a
// wall: the wall it leaves the cell through, and the walls' tolerance past
// it. What lies further on is in the next tile, where the scene's wrapped
// copies of wall-crossing instances place it, and is met there after the
// wrap: so a point of the periodic canopy is met once, whichever tile the
// ray is in. A ray above the scene and rising, or one without a wall ahead,
// keeps t_far.
VORN_FN float periodic_query_far(Vec3 o, Vec3 d, float sx, float sy, float top_z, float t_far) {
    if (periodic_ray_escaped(o, d, top_z)) return t_far;
    const PeriodicWall wall = periodic_wall_distance(o, d, sx, sy);
    if (wall.axis < 0) return t_far;
    return VORN_FMIN(t_far, wall.distance + kWallBoundaryTolerance);
}

// A coordinate of a periodic axis of length `size`, moved by whole tiles
// into [0, size] when it lies beyond a wall by more than the walls' nearest
// distance (one on a wall, or rounded just past it, stays).
VORN_FN float periodic_coordinate_in_cell(float c, float size) {
    if (c >= -kPeriodicWallNearest && c <= size + kPeriodicWallNearest) return c;
    return c - VORN_FLOOR(c / size) * size;
}

// The same point of the periodic scene inside the cell: where a sampled
// point of an element that crosses a wall lies in the tile (on the wrapped
// copy), so the rays from it see the tile as every other ray does.
VORN_FN Vec3 periodic_point_in_cell(Vec3 p, float sx, float sy) {
    if (!(sx > 0.0f && sy > 0.0f)) return p;
    return VORN_VEC3(periodic_coordinate_in_cell(p.x, sx), periodic_coordinate_in_cell(p.y, sy), p.z);
}

// A coordinate of a point met in a wrapped copy of a region, moved by whole
// tiles of `size` into the region's own span [lo, hi] (the move that brings
// it nearest to the span's middle). Unchanged inside the span, and for a
// span at least as wide as the tile: such a region repeats onto itself and
// has no copies along that axis.
VORN_FN float periodic_coordinate_in_span(float c, float lo, float hi, float size) {
    if (!(c < lo || c > hi) || !(hi - lo < size)) return c;
    return c + VORN_FLOOR((0.5f * (lo + hi) - c) / size + 0.5f) * size;
}

// Where a point met in the tile lies in the region it belongs to, whose
// bounds are [lo, hi]: a path meets a region that crosses a wall partly in
// its wrapped copy, and what is tabulated over the region's bounds (a field,
// a source grid) is read at the same point of the region itself.
VORN_FN Vec3 periodic_point_in_region(Vec3 p, Vec3 lo, Vec3 hi, float sx, float sy) {
    if (!(sx > 0.0f && sy > 0.0f)) return p;
    return VORN_VEC3(periodic_coordinate_in_span(p.x, lo.x, hi.x, sx), periodic_coordinate_in_span(p.y, lo.y, hi.y, sy),
                     p.z);
}

// A walk through the media that comes through a cell wall goes on from the
// wall itself: its next query has no near limit (wall_query_near), so an
// opaque surface just past the wall, or on it, is met; a step past the wall
// would pass over it. The regions the walk is in are looked up
// kWallRegionStep past the wall, so a hull face lying on the wall is behind
// the lookup; a medium boundary the query from the wall meets within that
// step is one the lookup already holds, and the walk queries again just past
// it (query_again_past_wall), at most kWallBoundaryPasses times.
VORN_CONST float kWallRegionStep = 2e-4f;
VORN_CONST int32_t kWallBoundaryPasses = 8;

// The near limit of a walk's query: none from a wall, else `t_near`.
VORN_FN float wall_query_near(bool from_wall, float t_near) { return from_wall ? 0.0f : t_near; }

// Whether the query of a walk from a wall, after `passes` earlier passes,
// met a medium boundary (`boundary`) at hit_t within the lookup's step: it
// is made again from just past that boundary (wall_query_near_past).
VORN_FN bool query_again_past_wall(bool from_wall, int32_t passes, bool found, float hit_t, bool boundary) {
    return from_wall && passes < kWallBoundaryPasses && found && boundary && hit_t < kWallRegionStep;
}
VORN_FN float wall_query_near_past(float hit_t) { return hit_t + 1e-6f; }

// The ray reaches the cell wall before the surface it hits, given that it may
// still cross walls. A boundary hit within the tolerance beyond the wall
// counts as the wall; an opaque surface on the wall itself (a plate standing
// on it, which has no copy at the opposite wall), put past it by a rounding
// of a millionth, is met before it.
VORN_FN bool periodic_wall_first(PeriodicWall wall, bool crossings_left, bool hit, float hit_t, bool boundary_hit) {
    if (!crossings_left || wall.axis < 0) return false;
    const float on_wall = boundary_hit ? 0.0f : 1e-6f * (1.0f + wall.distance);
    return !hit || hit_t > wall.distance + on_wall || (boundary_hit && wall.distance <= hit_t + kWallBoundaryTolerance);
}

#endif
