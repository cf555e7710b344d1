// One table row of the conformance check that host, CUDA and Vulkan code
// evaluate the shared formulas alike: a PCG32 stream from a seed, the jump of
// three steps, the diffuse BSDFs, and the tabulated sky (cell and value over
// a table whose entry (row, column) is 0.01 (32 row + column)). Records hold 32-bit scalars only, so
// that std430 and the C++ layout agree.
#ifndef VORN_SUBSET_CONFORMANCE_GLSL
#define VORN_SUBSET_CONFORMANCE_GLSL

struct ConformanceInput {
    uint32_t seed_lo;
    uint32_t seed_hi;
    uint32_t sequence_lo;
    uint32_t sequence_hi;
    float r;
    float rb;
    float t;
    float wo_z;
    float wi_z;
    uint32_t back_face;
    float dir_x;
    float dir_y;
    float dir_z;
};

struct ConformanceOutput {
    uint32_t draws[4];
    float unit[4];
    uint32_t jump_lo;
    uint32_t jump_hi;
    float lambertian;
    float transmitter;
    int32_t sky_row;
    int32_t sky_column;
    int32_t sky_next_column;
    float sky_row_fraction;
    float sky_column_fraction;
    float sky_value;
};

VORN_FN float conformance_sky_entry(int32_t row, int32_t column) { return float(row * 32 + column) * 0.01f; }

VORN_FN uint64_t conformance_u64(uint32_t lo, uint32_t hi) { return uint64_t(lo) | (uint64_t(hi) << 32u); }

VORN_FN ConformanceOutput evaluate_conformance_row(ConformanceInput row) {
    ConformanceOutput result;
    uint64_t state = 0ul;
    uint64_t increment = 1ul;
    pcg32_seed(state, increment, conformance_u64(row.seed_lo, row.seed_hi),
               conformance_u64(row.sequence_lo, row.sequence_hi));
    for (int k = 0; k < 4; ++k) {
        const uint32_t v = pcg32_output(state);
        state = pcg32_step(state, increment);
        result.draws[k] = v;
        result.unit[k] = pcg32_unit_float(v);
    }
    const uint64_t jumped = pcg32_jump3(state, increment);
    result.jump_lo = uint32_t(jumped);
    result.jump_hi = uint32_t(jumped >> 32u);
    result.lambertian = lambertian_bsdf(row.r, row.wo_z, row.wi_z);
    result.transmitter = diffuse_transmitter_bsdf(row.r, row.rb, row.t, row.back_face != 0u, row.wo_z, row.wi_z);
    const SkyTableCell cell = sky_table_cell(row.dir_x, row.dir_y, row.dir_z);
    result.sky_row = cell.row;
    result.sky_column = cell.column;
    result.sky_next_column = cell.next_column;
    result.sky_row_fraction = cell.row_fraction;
    result.sky_column_fraction = cell.column_fraction;
    result.sky_value = sky_table_blend(
        conformance_sky_entry(cell.row, cell.column), conformance_sky_entry(cell.row, cell.next_column),
        conformance_sky_entry(cell.row + 1, cell.column), conformance_sky_entry(cell.row + 1, cell.next_column), cell);
    return result;
}

#endif
