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

// One optical medium, 404 bytes: leaf area density, leaf characteristic
// length, leaf angle type, boundary orientation (+1 or -1: the side of the
// winding normal that is inside), material, the projection G at 91 view
// zeniths, medium kind, offset of the homogeneous spectral blocks, the
// homogeneous temperature, extinction majorant and maximum scattering.
struct OpticalMediumRecord {
    float leaf_area_density;
    float leaf_characteristic_length;
    int leaf_angle_type;
    int orientation;
    int material_id;
    float projection_g[91];
    int medium_kind;
    int homogeneous_spectral_offset;
    float homogeneous_temperature;
    float extinction_majorant;
    float maximum_scattering;
};

#endif
