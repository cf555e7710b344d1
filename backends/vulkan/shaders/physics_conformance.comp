#version 460
// Evaluates the conformance table of the shared formulas, one invocation per
// row: the same text the host and CUDA code compile. (The table of the
// Turbid and plant-process formulas is process_conformance.comp's.)
#extension GL_GOOGLE_include_directive : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/vector.glsl"
#include "../../../core/physics/subset/shading_frame.glsl"
#include "../../../core/physics/subset/camera.glsl"
#include "../../../core/physics/subset/periodic_cell.glsl"
#include "../../../core/physics/subset/ray_offset.glsl"
#include "../../../core/physics/subset/pcg32.glsl"
#include "../../../core/physics/subset/planck.glsl"
#include "../../../core/physics/subset/diffuse_bsdf.glsl"
#include "../../../core/physics/subset/rpv_bsdf.glsl"
#include "../../../core/physics/subset/water_bsdf.glsl"
#include "../../../core/physics/subset/surface_model.glsl"
#include "../../../core/physics/subset/directional_reflectance.glsl"
#include "../../../core/physics/subset/sky_table.glsl"
#include "conformance_texts.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Rows { ConformanceInput rows[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Results { ConformanceOutput results[]; };
layout(push_constant) uniform Push { uint row_count; } push;

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= push.row_count) return;
    results[i] = evaluate_conformance_row(rows[i]);
}
