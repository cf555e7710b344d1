// The per-element and per-sample arithmetic of the fluorescence (SIF)
// process, shared by every backend's executors: the absorbed energy and its
// fluorescing share at one excitation band, the bins of a leaf sample, and
// the two face sources of a mesh leaf. Single precision throughout.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/box_photons.h"
#include "core/physics/hd.h"
#include "core/physics/instance_sif_source.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

struct SifBandAbsorption {
    float top = 0.0f;        // absorbed on the top face by what fluoresces
    float bottom = 0.0f;     // the same on the bottom face
    float partition = 0.0f;  // its share of the total absorbed, in [0, 1]
};

// One band of one element. With its selection in use the element reports
// the energy its fluorescing pool absorbed, else the total; the partition is
// that energy over the total (exactly 1 without a selection, as numerator
// and denominator are then the same sum). An element that absorbed nothing
// has partition 1 without a selection and 0 with one.
VORN_HD inline SifBandAbsorption sif_band_absorption(float total_top, float total_bottom, float selected_top,
                                                     float selected_bottom, bool use_selection) {
    SifBandAbsorption a;
    a.top = use_selection ? selected_top : total_top;
    a.bottom = use_selection ? selected_bottom : total_bottom;
    const float total = total_bottom + total_top;
    if (total > 0.0f) {
        a.partition = fminf(1.0f, (a.bottom + a.top) / total);
    } else {
        a.partition = use_selection ? 0.0f : 1.0f;
    }
    return a;
}

// Cell ix + nx (iy + ny iz) of a sample at p in the nx x ny x nz grid over
// the box [lo, hi]; -1 outside the box (beyond the grid's tolerance).
VORN_HD inline int32_t sif_sample_cell(Vec3 p, Vec3 lo, Vec3 hi, int32_t nx, int32_t ny, int32_t nz) {
    const int32_t ix = grid_cell_index(p.x - lo.x, hi.x - lo.x, nx);
    const int32_t iy = grid_cell_index(p.y - lo.y, hi.y - lo.y, ny);
    const int32_t iz = grid_cell_index(p.z - lo.z, hi.z - lo.z, nz);
    if (ix < 0 || iy < 0 || iz < 0) return -1;
    return ix + nx * (iy + ny * iz);
}

// Orientation bin of a sample's leaf normal of any length, the bin that the
// transport looks the source up in (sif_orientation_bin); -1 for a zero
// normal, which has no orientation.
VORN_HD inline int32_t sif_sample_orientation_bin(Vec3 n, int32_t theta_bins, int32_t phi_bins) {
    const float l = sqrtf(n.x * n.x + n.y * n.y + n.z * n.z);
    if (!(l > 0.0f)) return -1;
    return sif_orientation_bin(Vec3{n.x / l, n.y / l, n.z / l}, theta_bins, phi_bins);
}

// Fluorescence leaving the two faces of a mesh leaf in one emission band.
// `forward` and `backward` are the material's matrix rows of that band over
// the X excitation bands: forward emission leaves on the side opposite to
// the absorbing face, backward emission on the absorbing side. The normal
// face therefore emits backward light excited from the top plus forward
// light excited from the bottom, the reverse face the converse; both scale
// with the yield phi_f.
struct MeshSifFaceSources {
    float normal = 0.0f;
    float reverse = 0.0f;
};

VORN_HD inline MeshSifFaceSources mesh_sif_face_sources(const float* forward, const float* backward,
                                                         const float* apar_top, const float* apar_bottom,
                                                         int32_t X, float phi_f) {
    float normal = 0.0f, reverse = 0.0f;
    for (int32_t k = 0; k < X; ++k) {
        normal += forward[k] * apar_bottom[k] + backward[k] * apar_top[k];
        reverse += backward[k] * apar_bottom[k] + forward[k] * apar_top[k];
    }
    return {normal * phi_f, reverse * phi_f};
}

}  // namespace vorn::physics
