// Leaf-angle distribution codes, and where a direction falls in a leaf
// projection row, in the common subset of C++ and GLSL: G is tabulated at view zenith 0, 1, ..., 90 degrees and read
// by linear interpolation between the two entries around the zenith of a
// direction whose z component is dz.
#ifndef VORN_SUBSET_LEAF_PROJECTION_GLSL
#define VORN_SUBSET_LEAF_PROJECTION_GLSL

// Leaf-angle distribution codes of an optical turbid medium.
VORN_CONST int32_t kLeafSpherical = 0;
VORN_CONST int32_t kLeafPlanophile = 1;
VORN_CONST int32_t kLeafErectophile = 2;
VORN_CONST int32_t kLeafPlagiophile = 3;
VORN_CONST int32_t kLeafExtremophile = 4;
VORN_CONST int32_t kLeafUniform = 5;

struct ProjectionRowPoint {
    int32_t lower;   // entry at or below the zenith
    int32_t upper;   // the next one (the last entry at 90 degrees)
    float fraction;  // weight of `upper`
    bool valid;      // false for a NaN dz, whose extinction is NaN
};

VORN_FN ProjectionRowPoint projection_row_point(float dz) {
    ProjectionRowPoint p;
    p.lower = 0;
    p.upper = 0;
    p.fraction = 0.0f;
    p.valid = false;
    float c = VORN_FABS(dz);
    if (!(c <= 1.0f)) {
        if (!(c > 1.0f)) return p;
        c = 1.0f;
    }
    const float theta = VORN_ACOS(c) * 57.29578f;
    int32_t i = int32_t(VORN_FLOOR(theta));
    if (i > 90) i = 90;
    p.lower = i;
    p.upper = i + 1 <= 90 ? i + 1 : i;
    p.fraction = theta - float(i);
    p.valid = true;
    return p;
}

#endif
