// The constants and the face optics of the radiation field
// (subset/radiation_field.glsl), in the common subset of C++ and GLSL.
#ifndef VORN_SUBSET_RADIATION_FIELD_RECORDS_GLSL
#define VORN_SUBSET_RADIATION_FIELD_RECORDS_GLSL

VORN_CONST int kRadiationFieldIterations = 128;    // per estimator ray, whatever each costs
VORN_CONST float kRadiationFieldSunFloor = 1e-6f;  // a sun transmittance below it is 0
VORN_CONST float kRadiationFieldStep = 2e-4f;      // off a hit, along the new direction
VORN_CONST float kRadiationFieldTnear = 1e-4f;     // near limit of a query, but from a cell wall
VORN_CONST float kRadiationFieldNoHit = 1e16f;
VORN_CONST float kRadiationFieldTiny = 1e-8f;
VORN_CONST float kRadiationFieldThroughputFloor = 1e-6f;

// Face optics of one band: reflectance and transmittance with R in [0, 1]
// and T in [0, 1 - R]; NaN when the element's closure cannot be resolved.
struct FaceOptics {
    float R VORN_DEFAULT_ZERO;
    float T VORN_DEFAULT_ZERO;
};

#endif
