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

// One material, 64 bytes: kind, spectral offset, spectral rows (the
// material's word 3), closure index; its eight scalar parameters (2, 3 and 4:
// temperature, sunlit and shaded temperature); its surface identifier and
// three zero words.
struct OpticalMaterialRecord {
    ivec4 kind;
    vec4 params_lo;
    vec4 params_hi;
    uvec4 surface;
};

#endif
