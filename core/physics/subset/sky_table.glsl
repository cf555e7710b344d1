// Where a direction falls in a tabulated sky, in the common subset of C++ and
// GLSL: per band 16 zenith rows (0 to 90 degrees in steps of 6) of 32 azimuth
// columns (steps of 11.25 degrees from -y towards +x), interpolated
// bilinearly between the four surrounding entries.
#ifndef VORN_SUBSET_SKY_TABLE_GLSL
#define VORN_SUBSET_SKY_TABLE_GLSL

struct SkyTableCell {
    int32_t row;          // 0..14; row + 1 is the other row
    int32_t column;       // 0..31
    int32_t next_column;  // the column after it, wrapping to 0
    float row_fraction;
    float column_fraction;
};

// Azimuth of the direction (x, y) measured from -y towards +x, in [0, 2 pi).
VORN_FN float sky_azimuth_of(float x, float y) {
    float phi = VORN_ATAN2(x, -y);
    if (phi < 0.0f) phi += 2.0f * kPi;
    if (phi >= 2.0f * kPi) phi -= 2.0f * kPi;
    return phi;
}

// The cell of a unit direction with z > 0.
VORN_FN SkyTableCell sky_table_cell(float x, float y, float z) {
    SkyTableCell cell;
    const float zenith = VORN_ACOS(VORN_FMIN(VORN_FMAX(z, 0.0f), 1.0f)) * (2.0f / kPi) * 15.0f;
    int32_t g = int32_t(VORN_FLOOR(zenith));
    g = g < 0 ? 0 : (g > 14 ? 14 : g);
    const float a = sky_azimuth_of(x, y) * 32.0f / (2.0f * kPi);
    const float fa = VORN_FLOOR(a);
    int32_t c = int32_t(fa) % 32;
    if (c < 0) c += 32;
    cell.row = g;
    cell.column = c;
    cell.next_column = (c + 1) % 32;
    cell.row_fraction = zenith - float(g);
    cell.column_fraction = a - fa;
    return cell;
}

// The radiance from the four entries around the cell: (row, column),
// (row, next column), (row + 1, column), (row + 1, next column); never negative.
VORN_FN float sky_table_blend(float r0c, float r0c1, float r1c, float r1c1, SkyTableCell cell) {
    const float h0 = r0c + (r0c1 - r0c) * cell.column_fraction;
    const float h1 = r1c + (r1c1 - r1c) * cell.column_fraction;
    return VORN_FMAX(0.0f, h0 + (h1 - h0) * cell.row_fraction);
}

#endif
