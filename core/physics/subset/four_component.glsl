// Four-component classification of an orthographic sensor's pixels (sunlit
// terrain, sunlit vegetation, shaded terrain, shaded vegetation) in the common
// subset of C++ and GLSL: the jittered sample ray, the class of a hit and the
// pixel's label. Needs vector.glsl and camera.glsl.
#ifndef VORN_SUBSET_FOUR_COMPONENT_GLSL
#define VORN_SUBSET_FOUR_COMPONENT_GLSL

// The generator of a pixel is seeded with (initstate pixel, sequence 1).
VORN_CONST uint64_t kFourComponentSequence = 1ul;

// The ray of the sample with jitter (jx, jy) in pixel (x, y): from the
// orthographic image plane along the camera's -z axis. False when the
// camera matrix has no usable -z axis.
VORN_FN bool four_component_ray(VORN_IN(CameraModel) c, int32_t x, int32_t y, float jx, float jy,
                                VORN_OUT(Vec3) origin, VORN_OUT(Vec3) direction) {
    const float u = ((jx + float(x)) / float(c.width) - 0.5f) * c.ortho_w;
    const float v = ((jy + float(y)) / float(c.height) - 0.5f) * c.ortho_h;
    origin = VORN_VEC3(c.xform[0] * u + c.xform[1] * v + c.xform[3], c.xform[4] * u + c.xform[5] * v + c.xform[7],
                       c.xform[8] * u + c.xform[9] * v + c.xform[11]);
    direction = VORN_VEC3(-c.xform[2], -c.xform[6], -c.xform[10]);
    if (!(length_squared3(direction) > 0.0f)) return false;
    direction = normalize3(direction);
    return length_squared3(direction) > 0.5f;  // not a degenerate matrix
}

// Class of a hit, 0 to 3 in label order (the label is the class + 1).
VORN_FN int32_t four_component_class(bool terrain, bool shaded) { return (terrain ? 0 : 1) + (shaded ? 2 : 0); }

// 0 when no sample hit anything, else 1 + the class with the most samples
// (a tie goes to the lower class).
VORN_FN int32_t four_component_label(int32_t c0, int32_t c1, int32_t c2, int32_t c3, int32_t hits) {
    if (hits == 0) return 0;
    int32_t best = 0;
    int32_t most = c0;
    if (c1 > most) {
        best = 1;
        most = c1;
    }
    if (c2 > most) {
        best = 2;
        most = c2;
    }
    if (c3 > most) best = 3;
    return 1 + best;
}

// A class's share of the requested samples: samples that met nothing lower
// every fraction. All fractions are 0 when nothing was hit.
VORN_FN float four_component_fraction(int32_t count, int32_t hits, int32_t samples) {
    if (hits == 0) return 0.0f;
    return float(count) / float(samples);
}

#endif
