// What a ray meets next in a scene with optical media and periodic walls, in
// the common subset of C++ and GLSL: an opaque surface, a medium boundary, a
// cell wall, a collision inside the media it travels through, or nothing
// (escape). The caller traces the ray and looks up the wall; this decides
// between them and samples the collision from the caller's PCG32 stream
// (state, increment). Needs pcg32.glsl, periodic_cell.glsl and
// medium_free_path.glsl.
#ifndef VORN_SUBSET_TURBID_EVENT_GLSL
#define VORN_SUBSET_TURBID_EVENT_GLSL

VORN_CONST int32_t kTurbidEscape = 0;
VORN_CONST int32_t kTurbidOpaqueSurface = 1;
VORN_CONST int32_t kTurbidMediumBoundary = 2;
VORN_CONST int32_t kTurbidPeriodicWall = 3;
VORN_CONST int32_t kTurbidCollision = 4;

VORN_CONST float kEscapeDistance = 1e16f;

struct TurbidEventChoice {
    int32_t kind;      // one of the kinds above
    float distance;    // to the event, kEscapeDistance for an escape
    int32_t position;  // collision: list position of the interacting medium, else -1
};

VORN_FN TurbidEventChoice turbid_event_choice(int32_t kind, float distance, int32_t position) {
    TurbidEventChoice e;
    e.kind = kind;
    e.distance = distance;
    e.position = position;
    return e;
}

// The next event along a ray inside the media whose extinctions along the
// ray are `sigma` (none outside every medium). With media, one number draws
// the free path and, when it ends before the surface or wall, a second one
// the interacting medium.
VORN_FN TurbidEventChoice classify_turbid_event_of(VORN_IN(MediumExtinctions) sigma, bool hit, float hit_t,
                                                   bool boundary_hit, PeriodicWall wall, bool crossings_left,
                                                   VORN_INOUT(uint64_t) state, uint64_t increment) {
    TurbidEventChoice event = turbid_event_choice(kTurbidEscape, kEscapeDistance, -1);
    if (periodic_wall_first(wall, crossings_left, hit, hit_t, boundary_hit)) {
        event = turbid_event_choice(kTurbidPeriodicWall, wall.distance, -1);
    } else if (hit) {
        event = turbid_event_choice(boundary_hit ? kTurbidMediumBoundary : kTurbidOpaqueSurface, hit_t, -1);
    }
    if (sigma.count >= 1) {
        const float u_path = pcg32_next_float(state, increment);
        float total = 0.0f;
        for (int32_t k = 0; k < sigma.count; ++k) total += sigma.sigma[k];
        if (total > 0.0f) {
            const float free_path = media_free_path(total, u_path);
            if (is_valid_free_path(free_path, event.distance)) {
                const int32_t position = select_interacting_medium_of(sigma, total, pcg32_next_float(state, increment));
                if (position < 0) return turbid_event_choice(kTurbidEscape, kEscapeDistance, -1);
                return turbid_event_choice(kTurbidCollision, free_path, position);
            }
        }
    }
    return event;
}

#endif
