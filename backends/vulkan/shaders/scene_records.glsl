// Scene tables as the shaders read them, written once in the common subset
// of C++ and GLSL (scalars and scalar arrays only). Sizes and offsets are
// pinned by static_assert in backends/vulkan/device_records.h. An empty table
// is uploaded as one all-zero record.
#ifndef VORN_SCENE_RECORDS_GLSL
#define VORN_SCENE_RECORDS_GLSL

// Where one material property comes from, 32 bytes.
struct PropertyFieldRecord {
    VORN_I32 kind;            // 0 constant, 1 texture
    VORN_I32 spectral;        // 1 one value per band, 0 scalar
    VORN_I32 property_code;
    VORN_I32 offset;          // spectral offset or texture resource; -1 none
    float count;              // bands or texture channels
    float value;
    float fallback;           // index of the fallback field; -1 none
    VORN_U32 reserved;
};

// The Property fields of a material's surface model, 32 bytes.
struct SurfaceClosureRecord {
    VORN_I32 params[4];
    VORN_I32 kind;
    VORN_I32 energy_policy;
    VORN_I32 absorption_partition;
    VORN_I32 extra;           // the fifth water parameter; -1 for other kinds
};

// The Property fields of a material's temperatures and emissivity, 32 bytes.
struct ThermalClosureRecord {
    VORN_I32 temperature[3];
    VORN_I32 emissivity;
    VORN_U32 sunlit_shaded;   // 0 or 1
    VORN_U32 reserved[3];
};

// Where a StateField's values are, 32 bytes.
struct StateFieldResourceRecord {
    VORN_I32 words[7];
    VORN_U32 reserved;
};

// One texture resource, 80 bytes.
struct TextureDeviceRecord {
    VORN_I32 fields[10];      // width, height, channels, value offset, wavelength offset and count,
                              // mapping, filter, wrap, representation
    float outside_spectral_value;
    VORN_I32 mip_level_count;
    float world_to_texel_x[3];
    VORN_U32 reserved0;
    float world_to_texel_y[3];
    VORN_U32 reserved1;
};

#endif
