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

// One material, 64 bytes. kind: material type, surface model (the built-in
// surface's closure kind, 0 for none), first spectral band block, closure
// index. temperatures: the material's temperature, sunlit and shaded
// temperatures, then 0.
struct OpticalMaterialRecord {
    ivec4 kind;
    vec4 temperatures;
    ivec4 reserved[2];
};

#endif
