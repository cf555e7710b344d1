#version 460
// The octree of a Turbid field, assembled on the device from a resident
// domain's samples and a resident state: every owner's tree split until no
// leaf holds more samples than the cap, its cells in the host build's order
// (each owner's cells consecutive from its root, a parent before its
// children, children in octant order), and the 32 orientation bins of every
// cell filled from the state. The host records the passes in this order:
//   0 clear every cell and bin of the capacity;
//   1 each sample's key: its owner and its depth-10 Morton code in the
//     owner's box (the shared octree text);
//   2 sort the samples by (owner, code, sample) in logarithmically many
//     compare-exchange passes (word 32 the distance, word 36 1 for the pass
//     that opens a block);
//   3 the cells that begin at each sorted sample (a cell of depth d begins
//     where the sample's code first differs from the previous one's in its
//     first d digits, and exists when its parent holds more than the cap);
//   4 a prefix sum of those counts, by doubling strides over two buffers;
//   5 each owner's cell range;
//   6 the cell records, each at its place in that order;
//   7 the bins of every cell, over its samples in sorted order.
// Cells are depth first in the order their first sorted sample comes, and
// ancestors before descendants where they begin together: the host's order.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/turbid_field_octree.glsl"
#include "../../../core/physics/subset/turbid_field_values.glsl"
#include "turbid_field_records.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push {
    uint mode;
    uint samples;   // S
    uint owners;    // O
    uint capacity;  // C
    uint source_channel;
    uint direct_channel;
    uint diffuse_channel;
    uint cap;       // the domain's leaf sample cap
    uint a;         // mode 2: distance; modes 4 to 6: the buffer holding the sums; 4: source buffer
    uint b;         // mode 2: 1 when the pass opens a block; mode 4: stride
    uint unused0;
    uint unused1;
} pc;

// TurbidLeafAreaSample records, 24 words each: position at words 2 to 4,
// normal at 5 to 7, the leaf-area weight at 8.
layout(std430, set = 0, binding = 0) readonly buffer Samples { uint sample_words[]; };
layout(std430, set = 0, binding = 1) readonly buffer State { float state[]; };
layout(std430, set = 0, binding = 2) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 3) buffer Cells { FieldCell cells[]; };
layout(std430, set = 0, binding = 4) readonly buffer Bounds { FieldBounds bounds[]; };
layout(std430, set = 0, binding = 5) buffer Bins { FieldBin bins[]; };
layout(std430, set = 0, binding = 6) buffer ScratchA { uint scratch_a[]; };
layout(std430, set = 0, binding = 7) buffer ScratchB { uint scratch_b[]; };
layout(std430, set = 0, binding = 8) buffer OwnerTable { uvec4 owner_table[]; };
// 0 error (1 the depth limit cannot meet the cap, 2 the capacity cannot hold
// the tree), 1 to 3 the key, scan and fill invocations, 4 cells used.
layout(std430, set = 0, binding = 9) buffer Status { uint status[5]; };
// Per sorted place, three words: the Morton code, the owner and the sample.
layout(std430, set = 0, binding = 10) buffer Keys { uint key_words[]; };
// The run's stop word, raised by the host on Ctrl-C: a bin's fill over a
// large cell's samples then ends early and the host discards the build.
#define VORN_RUN_STOP_BINDING 11
#include "run_stop.glsl"

uvec3 sorted_key(uint i) { return uvec3(key_words[3u * i], key_words[3u * i + 1u], key_words[3u * i + 2u]); }
void put_key(uint i, uvec3 k) {
    key_words[3u * i] = k.x;
    key_words[3u * i + 1u] = k.y;
    key_words[3u * i + 2u] = k.z;
}

const uint kLevels = 10u;

uint owner_start(uint o) { return owner_offsets[o].x; }

// The owner whose range [start(o), start(o + 1)) holds sample s; O when none.
uint owner_of(uint s) {
    uint lo = 0u, hi = pc.owners;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        if (owner_start(mid + 1u) <= s) lo = mid + 1u; else hi = mid;
    }
    return (lo < pc.owners && owner_start(lo) <= s) ? lo : pc.owners;
}

vec3 sample_position(uint s) {
    const uint w = 24u * s;
    return vec3(uintBitsToFloat(sample_words[w + 2u]), uintBitsToFloat(sample_words[w + 3u]),
                uintBitsToFloat(sample_words[w + 4u]));
}

// The first d digits of a depth-10 code.
uint prefix(uint code, uint d) { return code >> (3u * (kLevels - d)); }

// The first sorted place in [first, end) whose code's first d digits are at
// least (above, when `after`) `p`.
uint bound(uint first, uint end, uint d, uint p, bool after) {
    uint lo = first, hi = end;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        const uint x = prefix(sorted_key(mid).x, d);
        if (x < p || (after && x == p)) lo = mid + 1u; else hi = mid;
    }
    return lo;
}

// The samples of the depth-d cell holding sorted place i, within its owner's
// places [first, end).
uint cell_count(uint i, uint first, uint end, uint d) {
    const uint p = prefix(sorted_key(i).x, d);
    return bound(first, end, d, p, true) - bound(first, end, d, p, false);
}

// The shallowest depth of a cell beginning at sorted place i (11: none).
uint first_new_depth(uint i, uint first) {
    if (i == first) return 0u;
    const uint code = sorted_key(i).x, previous = sorted_key(i - 1u).x;
    for (uint d = 1u; d <= kLevels; ++d)
        if (prefix(code, d) != prefix(previous, d)) return d;
    return kLevels + 1u;
}

// The cells beginning at sorted place i: depths [first_depth, last_depth],
// none when last_depth < first_depth. A cell exists when its parent holds
// more samples than the cap; the first one that holds no more is a leaf.
void new_cells(uint i, out uint first_depth, out uint last_depth, out bool too_deep) {
    const uint o = sorted_key(i).y;
    too_deep = false;
    last_depth = 0u;
    first_depth = 1u;
    if (o >= pc.owners) return;  // a sample outside every owner's range has no cell
    const uint first = owner_start(o), end = owner_start(o + 1u);
    first_depth = first_new_depth(i, first);
    if (first_depth > kLevels) {
        first_depth = 1u;
        return;
    }
    if (first_depth > 0u && cell_count(i, first, end, first_depth - 1u) <= pc.cap) {
        first_depth = 1u;
        return;
    }
    for (uint d = first_depth; d <= kLevels; ++d) {
        last_depth = d;
        if (cell_count(i, first, end, d) <= pc.cap) return;
    }
    too_deep = true;
}

// Inclusive sums of the counts (in the buffer mode 4 left them in).
uint inclusive(uint i) { return pc.a == 0u ? scratch_a[i] : scratch_b[i]; }
uint exclusive(uint i) { return i == 0u ? 0u : inclusive(i - 1u); }

void clear(uint t) {
    FieldBin empty;
    empty.weight = 0.0;
    empty.source_mean = 0.0;
    empty.direct_mean = 0.0;
    empty.diffuse_mean = 0.0;
    empty.source_second_moment = 0.0;
    empty.source_variance = 0.0;
    empty.sample_count = 0u;
    empty.zero = 0u;
    bins[t] = empty;
    if (t % 32u != 0u) return;
    FieldCell unassigned;
    unassigned.path_low = 0u;
    unassigned.path_high = 0u;
    unassigned.parent_index = -1;
    unassigned.owner_index = 0u;
    unassigned.depth = 0u;
    unassigned.sample_count = 0xFFFFFFFFu;
    cells[t / 32u] = unassigned;
}

void key(uint s) {
    atomicAdd(status[1], 1u);
    const uint o = owner_of(s);
    uint code = 0u;
    if (o < pc.owners) {
        const FieldBounds box = bounds[o];
        code = uint(turbid_field_morton_code(sample_position(s), vec3(box.min_x, box.min_y, box.min_z),
                                             vec3(box.max_x, box.max_y, box.max_z), kLevels));
    }
    put_key(s, uvec3(code, o, s));
}

bool key_after(uvec3 x, uvec3 y) {
    if (x.y != y.y) return x.y > y.y;
    if (x.x != y.x) return x.x > y.x;
    return x.z > y.z;
}

// One compare-exchange pass: the lower place of each pair takes the smaller
// key. Places past the samples stand for keys above every other, so they
// never move and the samples sort whatever their count.
void exchange(uint i) {
    const uint partner = pc.b != 0u ? (i ^ (2u * pc.a - 1u)) : (i ^ pc.a);
    if (partner <= i || partner >= pc.samples) return;
    const uvec3 x = sorted_key(i), y = sorted_key(partner);
    if (key_after(x, y)) {
        put_key(i, y);
        put_key(partner, x);
    }
}

void count_new_cells(uint i) {
    uint first_depth, last_depth;
    bool too_deep;
    new_cells(i, first_depth, last_depth, too_deep);
    if (too_deep) atomicMax(status[0], 1u);
    scratch_a[i] = last_depth >= first_depth ? last_depth - first_depth + 1u : 0u;
}

void scan(uint i) {
    atomicAdd(status[2], 1u);
    const uint stride = pc.b;
    if (pc.a == 0u) scratch_b[i] = scratch_a[i] + (i >= stride ? scratch_a[i - stride] : 0u);
    else scratch_a[i] = scratch_b[i] + (i >= stride ? scratch_b[i - stride] : 0u);
}

void owner_range(uint o) {
    const uint first = owner_start(o), end = owner_start(o + 1u);
    const uint begin = exclusive(first);
    const uint stop = end > first ? inclusive(end - 1u) : begin;
    owner_table[o] = uvec4(begin, stop - begin, stop - begin, 0u);
    atomicMax(status[4], stop);
    if (stop > pc.capacity) atomicMax(status[0], 2u);
}

// The cell of depth d holding sorted place q, which begins at or before q.
uint cell_index(uint q, uint first, uint end, uint d) {
    const uint start = bound(first, end, d, prefix(sorted_key(q).x, d), false);
    return exclusive(start) + (d - first_new_depth(start, first));
}

void write_cells(uint i) {
    uint first_depth, last_depth;
    bool too_deep;
    new_cells(i, first_depth, last_depth, too_deep);
    if (last_depth < first_depth) return;
    const uint o = sorted_key(i).y;
    const uint first = owner_start(o), end = owner_start(o + 1u);
    const uint base = exclusive(i);
    for (uint d = first_depth; d <= last_depth; ++d) {
        const uint c = base + (d - first_depth);
        if (c >= pc.capacity) return;
        FieldCell cell;
        const uint path = prefix(sorted_key(i).x, d);
        cell.path_low = path;
        cell.path_high = 0u;
        cell.parent_index = d == 0u ? -1 : d > first_depth ? int(c - 1u) : int(cell_index(i, first, end, d - 1u));
        cell.owner_index = o;
        cell.depth = d;
        cell.sample_count = cell_count(i, first, end, d);
        cells[c] = cell;
        // Where the cell's samples begin in the sorted order, for the fill.
        for (uint l = 0u; l < 32u; ++l) bins[c * 32u + l].zero = i;
    }
}

double channel(uint code, uint s, double p) {
    const uint n = pc.samples;
    return turbid_mixed_value(double(state[(1u + code) * n + s]), double(state[(16u + code) * n + s]), p);
}

// The bin's sums over the cell's samples whose normal falls in it, and its
// record as the host packs it: the weight and the weighted means, rounded
// once from double.
void fill(uint t) {
    const uint c = t / 32u, l = t % 32u;
    if (c >= status[4] || c >= pc.capacity) return;
    atomicAdd(status[3], 1u);
    const FieldCell cell = cells[c];
    if (cell.sample_count == 0xFFFFFFFFu) return;
    const uint start = bins[t].zero;
    const uint n = pc.samples;
    double weight = 0.0lf, source = 0.0lf, direct = 0.0lf, diffuse = 0.0lf, square = 0.0lf;
    uint count = 0u;
    for (uint q = start; q < start + cell.sample_count; ++q) {
        if (((q - start) & 4095u) == 4095u && leaf_solve_stopped()) return;
        const uint s = sorted_key(q).z;
        const uint w = 24u * s;
        const int bin = turbid_orientation_bin(double(uintBitsToFloat(sample_words[w + 5u])),
                                               double(uintBitsToFloat(sample_words[w + 6u])),
                                               double(uintBitsToFloat(sample_words[w + 7u])));
        if (bin != int(l)) continue;
        const double weight_s = double(uintBitsToFloat(sample_words[w + 8u]));
        const double p = double(state[s]);
        weight = weight + weight_s;
        precise const double source_s = source + weight_s * channel(pc.source_channel, s, p);
        precise const double direct_s = direct + weight_s * channel(pc.direct_channel, s, p);
        precise const double diffuse_s = diffuse + weight_s * channel(pc.diffuse_channel, s, p);
        const uint code = pc.source_channel;
        precise const double square_s =
            square + weight_s * turbid_mixed_square(double(state[(1u + code) * n + s]),
                                                    double(state[(16u + code) * n + s]), p);
        source = source_s;
        direct = direct_s;
        diffuse = diffuse_s;
        square = square_s;
        count = count + 1u;
    }
    FieldBin r;
    r.weight = 0.0;
    r.source_mean = 0.0;
    r.direct_mean = 0.0;
    r.diffuse_mean = 0.0;
    r.source_second_moment = 0.0;
    r.source_variance = 0.0;
    r.sample_count = count;
    r.zero = 0u;
    if (weight > 0.0lf) {
        const double mean = source / weight, second = square / weight;
        precise const double spread = second - mean * mean;
        r.weight = float(weight);
        r.source_mean = float(mean);
        r.direct_mean = float(direct / weight);
        r.diffuse_mean = float(diffuse / weight);
        r.source_second_moment = float(second);
        r.source_variance = float(max(0.0lf, spread));
    }
    bins[t] = r;
}

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    const uint mode = pc.mode;
    const uint cell_items = 32u * pc.capacity;
    if (mode == 0u) {
        if (i < cell_items) clear(i);
    } else if (mode == 1u) {
        if (i < pc.samples) key(i);
    } else if (mode == 2u) {
        exchange(i);
    } else if (mode == 3u) {
        if (i < pc.samples) count_new_cells(i);
    } else if (mode == 4u) {
        if (i < pc.samples) scan(i);
    } else if (mode == 5u) {
        if (i < pc.owners) owner_range(i);
    } else if (mode == 6u) {
        if (i < pc.samples) write_cells(i);
    } else if (mode == 7u) {
        if (i < cell_items) fill(i);
    }
}
