// The records of a microwave ray's path (subset/microwave_path_loop.glsl),
// in the common subset of C++ and GLSL: the span of its queries, where it
// meets a surface, and what a surface is to it. Needs subset/vector.glsl.
#ifndef VORN_SUBSET_MICROWAVE_PATH_RECORDS_GLSL
#define VORN_SUBSET_MICROWAVE_PATH_RECORDS_GLSL

// The span of every query of a path.
VORN_CONST float kMicrowaveRayTnear = 1e-4f;
VORN_CONST float kMicrowaveRayTfar = 1e30f;

// Where a ray meets a surface: the point, the surface's unit normal (either
// side), the ray's direction and what the includer's hooks know the surface by.
// Where the faces of two vegetation hulls lie on one another (two hulls
// sharing a face), `other` is the second medium, else -1.
struct MicrowavePathHit {
    Vec3 position;
    Vec3 normal;
    Vec3 direction;  // the ray's unit direction
    int32_t surface;
    int32_t other;
};

// The vegetation hull faces a ray crosses at one place (faces lying on one
// another, or on a tile's wall and its opposite wall), as the queries of
// the place report them (`window` counts the queries): `face` and `part`
// identify a triangle (a wrapped copy of a periodic scene reports its
// original's), `instance` is the top-level instance it was met in (a copy
// has its own) and `surface` its medium as the hooks know it; `farthest`
// is the farthest length along the query any was reported at. A triangle
// counts once, and so does an instance within one query: a ray that meets
// the edge or corner between triangles of one hull (the diagonal of a box's
// face) crosses that hull once. A medium whose faces there are even in
// number goes on past the place; one with an odd number begins or ends
// there. More faces than kMicrowaveFacesHeld at one place are not counted.
VORN_CONST int32_t kMicrowaveFacesHeld = 8;

struct MicrowaveFaceSet {
    int32_t count;
    int32_t window;
    float farthest;
    int32_t face[kMicrowaveFacesHeld];
    int32_t part[kMicrowaveFacesHeld];
    int32_t instance[kMicrowaveFacesHeld];
    int32_t query[kMicrowaveFacesHeld];
    int32_t surface[kMicrowaveFacesHeld];
};

VORN_FN void microwave_faces_clear(VORN_INOUT(MicrowaveFaceSet) faces) {
    faces.count = 0;
    faces.window = 0;
    faces.farthest = -kMicrowaveRayTfar;
}

// The next query of the same place: its lengths are its own.
VORN_FN void microwave_faces_next_query(VORN_INOUT(MicrowaveFaceSet) faces) {
    ++faces.window;
    faces.farthest = -kMicrowaveRayTfar;
}

// Triangle (face, part) of top-level instance `instance` and medium
// `surface`, reported at length t along the query.
VORN_FN void microwave_faces_add(VORN_INOUT(MicrowaveFaceSet) faces, int32_t face, int32_t part, int32_t instance,
                                 int32_t surface, float t) {
    faces.farthest = VORN_FMAX(faces.farthest, t);
    VORN_DONT_UNROLL for (int32_t k = 0; k < faces.count; ++k) {
        if (faces.face[k] == face && faces.part[k] == part) return;
        if (faces.instance[k] == instance && faces.query[k] == faces.window) return;
    }
    if (faces.count >= kMicrowaveFacesHeld) return;
    faces.face[faces.count] = face;
    faces.part[faces.count] = part;
    faces.instance[faces.count] = instance;
    faces.query[faces.count] = faces.window;
    faces.surface[faces.count] = surface;
    ++faces.count;
}

// The first medium with an odd number of faces in the set, -1 for none;
// `other` the second such medium, -1 for none.
VORN_FN int32_t microwave_faces_odd(VORN_IN(MicrowaveFaceSet) faces, VORN_OUT(int32_t) other) {
    int32_t first = -1;
    other = -1;
    VORN_DONT_UNROLL for (int32_t k = 0; k < faces.count; ++k) {
        const int32_t s = faces.surface[k];
        bool seen = false;
        int32_t n = 0;
        VORN_DONT_UNROLL for (int32_t j = 0; j < faces.count; ++j) {
            if (faces.surface[j] != s) continue;
            if (j < k) seen = true;
            ++n;
        }
        if (seen || n % 2 == 0) continue;
        if (first < 0) {
            first = s;
        } else if (other < 0) {
            other = s;
        }
    }
    return first;
}

// What a surface is to a passive path.
// No microwave medium: a black body at the air temperature.
VORN_CONST int32_t kMicrowaveSurfaceBlack = 0;
// A medium whose emission and reflectivity the hook gives.
VORN_CONST int32_t kMicrowaveSurfaceResponds = 1;
// A medium without a response here: the path ends and adds nothing.
VORN_CONST int32_t kMicrowaveSurfaceUnmodelled = 2;

// A path's random stream (PCG32 state and increment).
struct MicrowaveRng {
    uint64_t state;
    uint64_t increment;
};

// Faces a path may cross besides its max_depth vertices (hull faces cost
// no vertex; the bound only ends a path caught between coincident faces).
VORN_CONST int32_t kMicrowaveMaxCrossings = 64;

// What a backscatter path does after a step: it traces on, it ends, or it
// ends on the surface its ray met, whose backscatter at the cosine c the
// caller adds (microwave_backscatter_add).
VORN_CONST int32_t kMicrowaveBackscatterOn = 0;
VORN_CONST int32_t kMicrowaveBackscatterEnd = 1;
VORN_CONST int32_t kMicrowaveBackscatterSurface = 2;

#endif
