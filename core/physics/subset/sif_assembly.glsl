// The per-element and per-sample arithmetic of the fluorescence (SIF)
// process in the common subset of C++ and GLSL: the absorbed energy and its
// fluorescing share at one excitation band, the cell and orientation bin of
// a leaf sample, and the two face sources of a mesh leaf. Single precision.
// Needs subset/photon_launch.glsl (grid cells) and subset/sif_orientation.glsl.
#ifndef VORN_SUBSET_SIF_ASSEMBLY_GLSL
#define VORN_SUBSET_SIF_ASSEMBLY_GLSL

struct SifBandAbsorption {
    float top VORN_DEFAULT_ZERO;     // absorbed on the top face by what fluoresces
    float bottom VORN_DEFAULT_ZERO;  // the same on the bottom face
    float share VORN_DEFAULT_ZERO;   // its share of the total absorbed, in [0, 1]
};

// One band of one element. With its selection in use the element reports
// the energy its fluorescing pool absorbed, else the total; the share is
// that energy over the total (exactly 1 without a selection, as numerator
// and denominator are then the same sum). An element that absorbed nothing
// has share 1 without a selection and 0 with one.
VORN_FN SifBandAbsorption sif_band_absorption(float total_top, float total_bottom, float selected_top,
                                              float selected_bottom, bool use_selection) {
    SifBandAbsorption a;
    a.top = use_selection ? selected_top : total_top;
    a.bottom = use_selection ? selected_bottom : total_bottom;
    const float total = total_bottom + total_top;
    if (total > 0.0f) {
        a.share = VORN_FMIN(1.0f, (a.bottom + a.top) / total);
    } else {
        a.share = use_selection ? 0.0f : 1.0f;
    }
    return a;
}

// Cell ix + nx (iy + ny iz) of a sample at p in the nx x ny x nz grid over
// the box [lo, hi]; -1 outside the box (beyond the grid's tolerance).
VORN_FN int32_t sif_sample_cell(Vec3 p, Vec3 lo, Vec3 hi, int32_t nx, int32_t ny, int32_t nz) {
    const int32_t ix = grid_cell_index(p.x - lo.x, hi.x - lo.x, nx);
    const int32_t iy = grid_cell_index(p.y - lo.y, hi.y - lo.y, ny);
    const int32_t iz = grid_cell_index(p.z - lo.z, hi.z - lo.z, nz);
    if (ix < 0 || iy < 0 || iz < 0) return -1;
    return ix + nx * (iy + ny * iz);
}

// Orientation bin of a sample's leaf normal of any length, the bin that the
// transport looks the source up in (sif_orientation_bin); -1 for a zero
// normal, which has no orientation.
VORN_FN int32_t sif_sample_orientation_bin(Vec3 n, int32_t theta_bins, int32_t phi_bins) {
    const float l = VORN_SQRT(n.x * n.x + n.y * n.y + n.z * n.z);
    if (!(l > 0.0f)) return -1;
    return sif_orientation_bin(VORN_VEC3(n.x / l, n.y / l, n.z / l), theta_bins, phi_bins);
}

// Fluorescence leaving the two faces of a mesh leaf in one emission band,
// summed over the excitation bands in order (add_mesh_sif_excitation) and
// scaled by the yield phi_f last. `forward` and `backward` are the material's
// matrix entries of the band pair: forward emission leaves on the side
// opposite to the absorbing face, backward emission on the absorbing side.
// The normal face therefore emits backward light excited from the top plus
// forward light excited from the bottom, the reverse face the converse.
struct MeshSifFaceSources {
    float normal VORN_DEFAULT_ZERO;
    float reverse VORN_DEFAULT_ZERO;
};

VORN_FN MeshSifFaceSources zero_mesh_sif_face_sources() {
    MeshSifFaceSources s;
    s.normal = 0.0f;
    s.reverse = 0.0f;
    return s;
}

VORN_FN void add_mesh_sif_excitation(VORN_INOUT(MeshSifFaceSources) s, float forward, float backward,
                                     float apar_top, float apar_bottom) {
    s.normal += forward * apar_bottom + backward * apar_top;
    s.reverse += backward * apar_bottom + forward * apar_top;
}

VORN_FN MeshSifFaceSources scale_mesh_sif_face_sources(MeshSifFaceSources s, float phi_f) {
    MeshSifFaceSources scaled;
    scaled.normal = s.normal * phi_f;
    scaled.reverse = s.reverse * phi_f;
    return scaled;
}

#endif
