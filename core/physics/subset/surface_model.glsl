// The built-in Surface identifiers (the 32-bit FNV-1a of their names) and
// their model codes, in the common subset of C++ and GLSL.
#ifndef VORN_SUBSET_SURFACE_MODEL_GLSL
#define VORN_SUBSET_SURFACE_MODEL_GLSL

VORN_CONST uint32_t kLambertianSurfaceWord = 0x3ad8a4a5u;          // "surface.lambertian"
VORN_CONST uint32_t kDiffuseTransmitterSurfaceWord = 0x7bbe3950u;  // "surface.diffuse_transmitter"
VORN_CONST uint32_t kRpvSurfaceWord = 0x8c7944c6u;                 // "surface.rpv"
VORN_CONST uint32_t kWaterSurfaceWord = 0xe7257071u;               // "surface.water"

VORN_CONST int32_t kModelNone = 0;
VORN_CONST int32_t kModelLambertian = 1;
VORN_CONST int32_t kModelDiffuseTransmitter = 3;
VORN_CONST int32_t kModelRpv = 4;
VORN_CONST int32_t kModelWater = 5;

// Material types as the host numbers them. Type 14 names a built-in Surface
// by its identifier; types 0, 13 and 1 are the Lambertian, diffuse
// transmitter and RPV Surfaces under older numbers, compiled from the same
// band blocks.
VORN_CONST int32_t kMaterialTypeDiffuse = 0;
VORN_CONST int32_t kMaterialTypeRpv = 1;
VORN_CONST int32_t kMaterialTypeLeaf = 13;
VORN_CONST int32_t kMaterialTypeBuiltinSurface = 14;
VORN_CONST uint32_t kNoSurfaceWord = 0xffffffffu;

// The built-in Surface a material of `type` scatters as: a type-14
// material's own identifier, the twin's for types 0, 13 and 1,
// kNoSurfaceWord for any other type.
VORN_FN uint32_t material_surface_word(int32_t type, uint32_t surface_id) {
    if (type == kMaterialTypeBuiltinSurface) return surface_id;
    if (type == kMaterialTypeDiffuse) return kLambertianSurfaceWord;
    if (type == kMaterialTypeLeaf) return kDiffuseTransmitterSurfaceWord;
    if (type == kMaterialTypeRpv) return kRpvSurfaceWord;
    return kNoSurfaceWord;
}

// Model code of a surface identifier; kModelNone for any other identifier.
VORN_FN int32_t builtin_surface_model(uint32_t surface_id) {
    if (surface_id == kLambertianSurfaceWord) return kModelLambertian;
    if (surface_id == kDiffuseTransmitterSurfaceWord) return kModelDiffuseTransmitter;
    if (surface_id == kRpvSurfaceWord) return kModelRpv;
    if (surface_id == kWaterSurfaceWord) return kModelWater;
    return kModelNone;
}

#endif
