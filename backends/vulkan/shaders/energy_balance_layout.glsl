// The descriptor set and push constants every energy-balance shader shares.
// The tables are laid out by backends/vulkan/workflows/energy_balance.h;
// binding 29 maps each structure primitive to its world primitive. Needs
// periodic_cell.glsl.
#ifndef VORN_ENERGY_BALANCE_LAYOUT_GLSL
#define VORN_ENERGY_BALANCE_LAYOUT_GLSL

// One world primitive (triangle), 144 bytes.
struct EnergyBalancePrimitive {
    vec4 a, b, c;     // world corners, w = 0
    vec4 normal;      // unit geometric normal, w = 0
    vec4 uv[3];       // texture coordinates of the corners in xy
    ivec4 material;   // closure index, has texture coordinates, material type, spectral offset
    ivec4 surface;    // surface id, 0, 0, 0
};

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
#include "scene_shadow.glsl"

layout(std430, set = 0, binding = 1) readonly buffer Primitives { EnergyBalancePrimitive primitives[]; };
layout(std430, set = 0, binding = 2) readonly buffer PrimitiveOffsets { int primitive_offsets[]; };
layout(std430, set = 0, binding = 3) readonly buffer Temperatures { float temperatures[]; };  // K, 0: none
layout(std430, set = 0, binding = 4) readonly buffer Emissivities { float emissivities[]; };
layout(std430, set = 0, binding = 5) readonly buffer Albedos { float albedos[]; };        // bands x P
layout(std430, set = 0, binding = 6) readonly buffer Sun { float sun_irradiance[]; };    // per band, W m-2 (nm-1)
layout(std430, set = 0, binding = 7) readonly buffer Sky { float sky_radiance[]; };      // per band
// The outputs hold the running sums of a primitive's sample blocks.
layout(std430, set = 0, binding = 8) buffer Top { float out_top[]; };
layout(std430, set = 0, binding = 9) buffer Bottom { float out_bottom[]; };
layout(std430, set = 0, binding = 10) readonly buffer SkyTable { float sky_table[]; };   // bands x 512
layout(std430, set = 0, binding = 11) readonly buffer SplitR { float split_reflectance[]; };
layout(std430, set = 0, binding = 12) readonly buffer SplitRb { float split_back_reflectance[]; };
layout(std430, set = 0, binding = 13) readonly buffer SplitT { float split_transmittance[]; };
layout(std430, set = 0, binding = 14) buffer Sunlit { float out_sunlit[]; };
layout(std430, set = 0, binding = 15) readonly buffer PrimitiveMedium { int primitive_medium[]; };
layout(std430, set = 0, binding = 23) buffer DirectTop { float out_direct_top[]; };
layout(std430, set = 0, binding = 24) buffer DirectBottom { float out_direct_bottom[]; };
layout(std430, set = 0, binding = 29) readonly buffer WorldPrimitiveOf { int world_primitive_of[]; };

// 104 bytes, pinned by EnergyBalancePushConstants.
layout(push_constant) uniform EnergyBalancePush {
    uint primitive_count;
    int n_samples;
    int n_bands;
    int band_type;        // 0 shortwave, 1 longwave
    uint two_sided;
    int repetitions;      // 0: no periodic tiles
    int seed_word;        // 7765
    uint dispatch_width;  // work groups along x
    vec3 sun_direction;   // unit, towards the sun
    float cell_x;
    float cell_y;
    float has_sun;        // 1: some band has sun
    float has_sky_table;
    float max_depth;
    int medium_count;
    int spectral_length;
    int band_offset;
    int band_wavelength_count;
    float top_z;          // the scene's highest point
    int estimator;        // 0 the radiation field, 1 first-hit element irradiance
    uint first_primitive; // of this submission
    uint end_primitive;   // one past the submission's last
    uint first_block;     // the submission's sample blocks of each primitive
    uint end_block;
} pc;

// A primitive's samples go in blocks of kSampleBlock: the group's 64
// invocations share a block's samples (sample i on invocation i mod 64, in
// order), sum them in a fixed tree, and add the block's sum to the
// primitive's running sum in block order. A submission takes whole blocks,
// so how the host splits the work changes no bit.
const int kSampleBlock = 256;

uint sample_block_count() { return (uint(pc.n_samples) + uint(kSampleBlock) - 1u) / uint(kSampleBlock); }

// The blocks of this submission that exist, [first, end).
uint submission_block_end() { return min(pc.end_block, sample_block_count()); }

// A running sum after block k: the block's sum, added to what the blocks
// before left in `sum`.
float running_sum(float sum, uint k, float block) { return (k == 0u ? 0.0 : sum) + block; }

// The world primitive under a committed triangle hit of q.
int committed_world_primitive(rayQueryEXT q) {
    const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(q, true);
    const int primitive = rayQueryGetIntersectionPrimitiveIndexEXT(q, true);
    return world_primitive_of[primitive_offsets[instance] + primitive];
}

// The sun's shadow ray from `origin`, through the periodic tiles.
bool sun_occluded(vec3 origin, vec3 direction) {
    const bool tiles = pc.repetitions > 0 && pc.cell_x > 0.0 && pc.cell_y > 0.0;
    return occluded_through_tiles(origin, direction, 1e30, tiles ? pc.repetitions : 0, pc.cell_x, pc.cell_y,
                                  pc.top_z);
}

// The group's primitive: one work group per primitive over a 2-D grid,
// from the submission's first.
uint group_primitive() { return pc.first_primitive + gl_WorkGroupID.y * pc.dispatch_width + gl_WorkGroupID.x; }

#endif
