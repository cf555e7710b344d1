// Device records of the backward optical image written by the host
// (backends/vulkan/workflows/optical_backward.cpp pins their sizes).
#ifndef VORN_BACKWARD_OPTICAL_RECORDS_GLSL
#define VORN_BACKWARD_OPTICAL_RECORDS_GLSL

// One instance: rows of the inverse transpose of its linear part (fourth
// element 0), then the mesh index and three zero words; 64 bytes.
struct OpticalInstanceRecord {
    vec4 rows[3];
    ivec4 mesh;
};

// One material with its closures resolved for the constant profile; 64 bytes.
// model.x: 0 none, 1 Lambertian, 2 diffuse transmitter. sample_front and
// sample_back: the band-0 sampling parameters (r, rb, t, valid) on each face.
// thermal: temperature, sunlit and shaded temperatures, and -1 without a
// valid thermal closure, 1 when sunlit and shaded differ, else 0.
struct ResolvedMaterialRecord {
    ivec4 model;
    vec4 sample_front;
    vec4 sample_back;
    vec4 thermal;
};

#endif
