#version 460
// One point lookup in a resident Turbid field: the deepest cell of the
// selected owner that holds the point, then the orientation bin of the leaf
// normal in that cell or, when it is empty, in the nearest ancestor that is
// populated. The cell match and the bin are the shared octree text
// (core/physics/subset/turbid_field_octree.glsl) that the host lookup uses;
// one invocation answers the query.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/turbid_field_octree.glsl"

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

#include "turbid_field_records.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Cells { FieldCell cells[]; };
layout(std430, set = 0, binding = 1) readonly buffer Bounds { FieldBounds bounds[]; };
layout(std430, set = 0, binding = 2) readonly buffer Bins { FieldBin bins[]; };
// found 0: neither the matched cell nor an ancestor holds the normal's bin.
layout(std430, set = 0, binding = 3) writeonly buffer Result {
    float value;
    int matched_depth;
    int fallback_depth;
    uint found;
} result;

layout(push_constant) uniform Push {
    float px, py, pz;
    uint pad0;
    float nx, ny, nz;
    uint pad1;
    uint owner_count;
    uint cell_count;
    uint kind;  // 0 source, 1 direct, 2 diffuse
    uint owner;
} push;

const uint kNoCell = 0xFFFFFFFFu;

// The deepest cell of the owner holding p, scanning the owner's cells (the
// range its bounds name, else every cell) in index order, as the host does.
uint matched_cell(vec3 p) {
    const FieldBounds box = bounds[push.owner];
    uint first = 0u;
    uint end = push.cell_count;
    if (box.end_cell > box.first_cell && box.first_cell >= 0.0) {
        first = uint(box.first_cell);
        end = min(uint(box.end_cell), push.cell_count);
    }
    const vec3 lo = vec3(box.min_x, box.min_y, box.min_z);
    const vec3 hi = vec3(box.max_x, box.max_y, box.max_z);
    uint matched = kNoCell;
    uint depth = 0u;
    for (uint c = first; c < end; ++c) {
        const FieldCell cell = cells[c];
        // A depth past the Morton code's bits cannot hold a point.
        if (cell.owner_index != push.owner || cell.depth > kTurbidFieldMaxDepth) continue;
        const uint64_t path = uint64_t(cell.path_low) | (uint64_t(cell.path_high) << 32u);
        const bool hit = matched == kNoCell ? path == turbid_field_morton_code(p, lo, hi, cell.depth)
                                            : turbid_field_cell_matches_deeper(path, cell.depth, depth, p, lo, hi);
        if (hit) {
            matched = c;
            depth = cell.depth;
        }
    }
    return matched;
}

void main() {
    result.value = 0.0;
    result.matched_depth = 0;
    result.fallback_depth = 0;
    result.found = 0u;
    const int bin = turbid_orientation_bin(double(push.nx), double(push.ny), double(push.nz));
    if (push.owner >= push.owner_count || bin < 0) return;
    const uint matched = matched_cell(vec3(push.px, push.py, push.pz));
    // The walk to the root passes one cell per level; a longer one follows a
    // broken parent chain and answers nothing.
    uint c = matched;
    for (uint step = 0u; c != kNoCell && step < kTurbidFieldMaxChainCells; ++step) {
        const FieldBin x = bins[c * uint(kTurbidOrientationBins) + uint(bin)];
        if (x.weight > 0.0) {
            result.value = push.kind == 0u ? x.source_mean : push.kind == 1u ? x.direct_mean : x.diffuse_mean;
            result.matched_depth = int(cells[matched].depth);
            result.fallback_depth = int(cells[c].depth);
            result.found = 1u;
            return;
        }
        const int parent = cells[c].parent_index;
        c = parent >= 0 && uint(parent) < push.cell_count ? uint(parent) : kNoCell;
    }
}
