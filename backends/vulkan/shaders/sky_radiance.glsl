// Radiance of the sky seen along a unit direction, as core/physics/sky.h's
// sky_table_radiance and parametric_sky_radiance: the first given of a
// tabulated sky (512 values per band from `table`), a parametric sky (A..I
// and the zenith radiance, 10 values per band from `parametric`, for the unit
// sun direction `sun`) and a plain sky (one value per band from `plain`);
// offsets are -1 where a sky is not given. A table that does not fit the
// first `table_length` values of the spectral table, or a direction below the
// horizon of a tabulated sky, gives 0. The includer declares `spectral`.
#ifndef VORN_SKY_RADIANCE_GLSL
#define VORN_SKY_RADIANCE_GLSL

float sky_radiance_of(int table, int parametric, int plain, int table_length, vec3 sun, vec3 v, int band) {
    if (table >= 0) {
        if (table + 512 * (band + 1) > table_length || v.z <= 0.0) return 0.0;
        const SkyTableCell cell = sky_table_cell(v.x, v.y, v.z);
        const int r0 = table + 512 * band + 32 * cell.row;
        const int r1 = r0 + 32;
        return sky_table_blend(spectral[r0 + cell.column], spectral[r0 + cell.next_column], spectral[r1 + cell.column],
                               spectral[r1 + cell.next_column], cell);
    }
    if (parametric >= 0) {
        if (parametric + 10 * (band + 1) > table_length) return 0.0;
        const int p = parametric + 10 * band;
        return parametric_sky_value(spectral[p], spectral[p + 1], spectral[p + 2], spectral[p + 3], spectral[p + 4],
                                    spectral[p + 5], spectral[p + 6], spectral[p + 7], spectral[p + 8],
                                    spectral[p + 9], dot3(sun, v), sun.z, v.z);
    }
    if (plain >= 0 && plain + band + 1 <= table_length) return spectral[plain + band];
    return 0.0;
}

#endif
