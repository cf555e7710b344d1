// The index arithmetic of Turbid field octrees in the common subset of C++
// and GLSL, shared by the host build and lookups, the transport's collision
// sources and device field code: Morton paths inside an owner's box, the
// 4 x 8 leaf-orientation bins and their centre directions, cell centres, the
// step of a lookup's cell match, a bin's mean and the closed-part test of an
// owner. All in double precision, so that every caller puts a point or a
// normal into the same cell and bin (a shader takes the bin's acos and
// azimuth in double too; its atan2, sin and cos, of the bin centres and the
// part test, are single precision).
#ifndef VORN_SUBSET_TURBID_FIELD_OCTREE_GLSL
#define VORN_SUBSET_TURBID_FIELD_OCTREE_GLSL

VORN_CONST int32_t kTurbidOrientationThetaBins = 4;
VORN_CONST int32_t kTurbidOrientationPhiBins = 8;
VORN_CONST int32_t kTurbidOrientationBins = 32;
// A root has depth 0; the Morton code quantises each axis to 10 bits.
VORN_CONST uint32_t kTurbidFieldMaxDepth = 10u;
// Cells on the way from the deepest leaf to its root (depths 10 down to 0):
// a lookup's fallback walk visits at most this many.
VORN_CONST uint32_t kTurbidFieldMaxChainCells = kTurbidFieldMaxDepth + 1u;

// The 10-bit cell of coordinate p along one axis of the box [lo, hi]: a point
// outside is clamped into it, a flat axis counts as its lower half.
VORN_FN uint32_t turbid_field_axis_cell(float p, float lo, float hi) {
    // The largest double below 1, so that the upper face lands in the last cell.
    const double below_one = double(1.0) - double(1.0) / double(9007199254740992.0);
    const double extent = double(hi) - double(lo);
    double t = extent > double(0.0) ? (double(p) - double(lo)) / extent : double(0.0);
    t = VORN_DFMIN(t, below_one);
    t = VORN_DFMAX(t, double(0.0));
    return uint32_t(t * double(1024.0));
}

// The octant path of the cell at depth `levels` containing p, in the box
// [lo, hi]: three bits per level, the first level in the most significant
// digit, a digit being x | y << 1 | z << 2 (1 for the upper half).
VORN_FN uint64_t turbid_field_morton_code(Vec3 p, Vec3 lo, Vec3 hi, uint32_t levels) {
    const uint32_t qx = turbid_field_axis_cell(p.x, lo.x, hi.x);
    const uint32_t qy = turbid_field_axis_cell(p.y, lo.y, hi.y);
    const uint32_t qz = turbid_field_axis_cell(p.z, lo.z, hi.z);
    uint64_t code = 0ul;
    for (uint32_t i = 0u; i < levels; ++i) {
        const uint32_t s = 9u - i;
        const uint64_t digit = uint64_t((((qz >> s) & 1u) << 2u) | (((qy >> s) & 1u) << 1u) | ((qx >> s) & 1u));
        code = (code << 3u) | digit;
    }
    return code;
}

// The orientation bin (0 to 31) of a leaf normal: a normal and its opposite
// share the bin of the one pointing up (z >= 0); zenith in four bins of
// 22.5 degrees, azimuth in eight of 45 degrees; bin = zenith * 8 + azimuth.
// -1 for a zero (or NaN) normal.
VORN_FN int32_t turbid_orientation_bin(double x, double y, double z) {
    if (z < double(0.0)) {
        x = -x;
        y = -y;
        z = -z;
    }
    const double r = VORN_DSQRT(x * x + y * y + z * z);
    if (!(r > double(0.0))) return -1;
    const double theta = VORN_DACOS(VORN_DFMAX(VORN_DFMIN(z / r, double(1.0)), double(0.0)));
    double phi = VORN_DAZIMUTH(y, x);
    if (phi < double(0.0)) phi += double(2.0) * kPiDouble;
    const int32_t zenith =
        int32_t(VORN_DFMIN(VORN_DTRUNC(theta / (double(0.5) * kPiDouble) * double(4.0)), double(3.0)));
    const int32_t azimuth =
        int32_t(VORN_DFMIN(VORN_DTRUNC(phi / (double(2.0) * kPiDouble) * double(8.0)), double(7.0)));
    return zenith * kTurbidOrientationPhiBins + azimuth;
}

// The unit direction at the centre of bin b (upper hemisphere).
VORN_FN Vec3d turbid_orientation_bin_centre(int32_t b) {
    const double theta = (double(b / kTurbidOrientationPhiBins) + double(0.5)) * kPiDouble / double(8.0);
    const double phi = (double(b % kTurbidOrientationPhiBins) + double(0.5)) * kPiDouble / double(4.0);
    return VORN_VEC3D(VORN_DCOS(phi) * VORN_DSIN(theta), VORN_DSIN(phi) * VORN_DSIN(theta), VORN_DCOS(theta));
}

// The centre along one axis of cell `index` among `cells` equal cells of [lo, hi].
VORN_FN double turbid_field_cell_axis_centre(uint64_t index, double cells, float lo, float hi) {
    return double(lo) + (double(index) + double(0.5)) / cells * (double(hi) - double(lo));
}

// The centre of the cell with octant path `path` at `depth` in the box [lo, hi].
VORN_FN Vec3d turbid_field_cell_centre(uint64_t path, uint32_t depth, Vec3 lo, Vec3 hi) {
    uint64_t ix = 0ul;
    uint64_t iy = 0ul;
    uint64_t iz = 0ul;
    for (uint32_t level = 0u; level < depth; ++level) {
        const uint64_t digit = (path >> (3u * (depth - 1u - level))) & 7ul;
        ix = (ix << 1u) | (digit & 1ul);
        iy = (iy << 1u) | ((digit >> 1u) & 1ul);
        iz = (iz << 1u) | ((digit >> 2u) & 1ul);
    }
    const double cells = double(uint64_t(1ul) << depth);
    return VORN_VEC3D(turbid_field_cell_axis_centre(ix, cells, lo.x, hi.x),
                      turbid_field_cell_axis_centre(iy, cells, lo.y, hi.y),
                      turbid_field_cell_axis_centre(iz, cells, lo.z, hi.z));
}

// One step of a lookup's scan over an owner's cells: whether the cell at
// (path, depth) holds p and lies deeper than the deepest match so far.
VORN_FN bool turbid_field_cell_matches_deeper(uint64_t path, uint32_t depth, uint32_t matched_depth, Vec3 p, Vec3 lo,
                                              Vec3 hi) {
    return depth > matched_depth && path == turbid_field_morton_code(p, lo, hi, depth);
}

// A bin's mean of one channel from its weighted sum, as float32.
VORN_FN float turbid_field_bin_mean(double sum, double weight) { return float(sum / weight); }

// One triangle of an owner's closed part seen from the point, its corners a,
// b, c relative to the point: the solid angle it subtends, which the caller
// sums over the part, or `on_vertex` set for a point on one of its corners,
// which counts as inside.
VORN_FN double turbid_part_solid_angle(Vec3d a, Vec3d b, Vec3d c, VORN_INOUT(bool) on_vertex) {
    const double la = VORN_DSQRT(a.x * a.x + a.y * a.y + a.z * a.z);
    const double lb = VORN_DSQRT(b.x * b.x + b.y * b.y + b.z * b.z);
    const double lc = VORN_DSQRT(c.x * c.x + c.y * c.y + c.z * c.z);
    const double near = double(1.0) / double(1000000.0);  // 1e-6, exactly as a double literal
    if (la <= near || lb <= near || lc <= near) {
        on_vertex = true;
        return double(0.0);
    }
    const double bcx = b.y * c.z - b.z * c.y;
    const double bcy = b.z * c.x - b.x * c.z;
    const double bcz = b.x * c.y - b.y * c.x;
    const double triple = a.x * bcx + a.y * bcy + a.z * bcz;
    const double ab = a.x * b.x + a.y * b.y + a.z * b.z;
    const double bc = b.x * c.x + b.y * c.y + b.z * c.z;
    const double ca = c.x * a.x + c.y * a.y + c.z * a.z;
    return double(2.0) * VORN_DATAN2(triple, la * lb * lc + ab * lc + bc * la + ca * lb);
}

// Whether a part's summed solid angle encloses the point (either winding).
VORN_FN bool turbid_part_encloses(double solid_angle_sum) {
    return VORN_DFABS(solid_angle_sum) > double(2.0) * kPiDouble;
}

#endif
