// The device records of a Turbid field as its shaders read and write them
// (core/physics/turbid_field_records.h pins the same layouts on the host):
// per cell, per owner's bounds, per cell and orientation bin.
#ifndef VORN_TURBID_FIELD_RECORDS_GLSL
#define VORN_TURBID_FIELD_RECORDS_GLSL

struct FieldCell {
    uint path_low;
    uint path_high;
    int parent_index;
    uint owner_index;
    uint depth;
    uint sample_count;  // 0xFFFFFFFF: a cell the assembly has not written
};
struct FieldBounds {
    float min_x, min_y, min_z;
    float first_cell;
    float max_x, max_y, max_z;
    float end_cell;
};
struct FieldBin {
    float weight;
    float source_mean;
    float direct_mean;
    float diffuse_mean;
    float source_second_moment;
    float source_variance;
    uint sample_count;
    uint zero;  // 0 in a built field; the assembly's scratch meanwhile
};

#endif
