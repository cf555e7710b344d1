// The photon runs' own fields of the 1824-byte launch parameters (forward
// absorption grid, flux maps, four-component classification): the 80-byte
// header before the scene block and the fields after it. Read by their
// ray-generation programs, written by the runs; each run fills its own
// fields and leaves every other byte 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string.h>

#include "core/capabilities/scene/launch_block.h"
#include "core/physics/hd.h"

namespace vorn::optix {

struct PhotonRunHeader {
    // uint32 error word: the transport error bits of the paths the media
    // walks could not follow (as the backward run keeps it).
    std::uint64_t transport_status;
    // Forward and flux runs: the run's index of the batch's first photon, so
    // that every photon is seeded from its own index as on the CPU.
    std::int64_t first_photon;
    std::uint8_t zero0[48];
    std::int32_t width;   // launch width (four-component: the image's)
    std::int32_t height;  // launch height
    std::uint8_t zero1[8];
};
static_assert(sizeof(PhotonRunHeader) == 80, "the run header fills the bytes before the scene block");
static_assert(offsetof(PhotonRunHeader, first_photon) == 8 && offsetof(PhotonRunHeader, width) == 64 &&
              offsetof(PhotonRunHeader, height) == 68);

// At byte 928 of the launch parameters.
struct PhotonRunFields {
    std::uint64_t hits;   // 112-byte hit record per launch index
    std::uint64_t rngs;
    std::int32_t launched;  // launch width x height; four-component: the pixels
    std::int32_t bands;
    std::uint8_t zero0[8];
    std::uint64_t tp;
    std::uint64_t rad;
    std::uint64_t dynamic_throughput;  // forward and flux: float64 band weights per launch index
    std::uint64_t dynamic_radiance;
    std::int32_t max_depth;
    std::int32_t rr_depth;   // forward: 5
    std::int32_t one;        // 1
    std::int32_t batch;      // batch index
    std::uint8_t zero1[16];
    std::int32_t batch_again;  // four-component: 1
    std::uint8_t zero2[4];
    // Forward: the absorbed grids (float64 per layer, cell and band).
    std::uint64_t grid, grid_direct, grid_diffuse;
    std::int32_t nx, ny, layers;
    float cell_x, cell_y;
    std::uint8_t zero3[4];
    std::uint64_t layer_heights;  // float32, layers + 1
    double area_per_photon;
    float prob_sun;
    std::uint8_t zero4[4];
    std::uint64_t leaf;          // float64 per leaf primitive and band
    std::uint64_t leaf_offsets;  // int32 per instance, and the total
    std::int32_t leaf_primitives;
    std::uint8_t per_leaf;
    std::uint8_t zero5[3];
    std::uint64_t terrain;  // float64 per band
    std::int32_t terrain_instance;
    std::int32_t batch_photons;
    std::uint64_t directions;  // float32 (x, y, z) per observation direction
    std::uint64_t brf;         // float64 per direction and band
    std::uint64_t albedo, incident, escaped;  // float64 per band
    std::int32_t directions_count;
    float grid_top;
    // Forward with per_leaf in a scene of optical media: float64 per medium
    // and band, the rows that follow the triangles' (0 otherwise).
    std::uint64_t leaf_media;
    std::uint8_t zero6[224];
    // Flux: the maps (float64 per cell and band).
    std::uint64_t down, up, down_direct, down_diffuse;
    std::int32_t map_nx, map_ny;
    float extent_x, extent_y;
    std::int32_t max_bounces;
    std::uint8_t zero7[324];
    // Four-component: labels (uint8 per pixel), fractions (4 float32 per pixel).
    std::uint64_t labels, fractions;
    std::int32_t samples;
    std::uint8_t zero8[4];
};
static_assert(sizeof(PhotonRunFields) == sizeof(scene::LaunchParams::run_fields), "fills the bytes after the scene");
static_assert(offsetof(PhotonRunFields, launched) == 944 - 928 && offsetof(PhotonRunFields, tp) == 960 - 928 &&
                  offsetof(PhotonRunFields, dynamic_throughput) == 976 - 928 &&
                  offsetof(PhotonRunFields, max_depth) == 992 - 928 && offsetof(PhotonRunFields, batch) == 1004 - 928 &&
                  offsetof(PhotonRunFields, batch_again) == 1024 - 928 &&
                  offsetof(PhotonRunFields, grid) == 1032 - 928 && offsetof(PhotonRunFields, nx) == 1056 - 928 &&
                  offsetof(PhotonRunFields, cell_x) == 1068 - 928 &&
                  offsetof(PhotonRunFields, layer_heights) == 1080 - 928 &&
                  offsetof(PhotonRunFields, area_per_photon) == 1088 - 928 &&
                  offsetof(PhotonRunFields, prob_sun) == 1096 - 928 && offsetof(PhotonRunFields, leaf) == 1104 - 928 &&
                  offsetof(PhotonRunFields, leaf_primitives) == 1120 - 928 &&
                  offsetof(PhotonRunFields, per_leaf) == 1124 - 928 &&
                  offsetof(PhotonRunFields, terrain) == 1128 - 928 &&
                  offsetof(PhotonRunFields, terrain_instance) == 1136 - 928 &&
                  offsetof(PhotonRunFields, batch_photons) == 1140 - 928 &&
                  offsetof(PhotonRunFields, directions) == 1144 - 928 &&
                  offsetof(PhotonRunFields, incident) == 1168 - 928 &&
                  offsetof(PhotonRunFields, escaped) == 1176 - 928 &&
                  offsetof(PhotonRunFields, directions_count) == 1184 - 928 &&
                  offsetof(PhotonRunFields, grid_top) == 1188 - 928 &&
                  offsetof(PhotonRunFields, leaf_media) == 1192 - 928 && offsetof(PhotonRunFields, down) == 1424 - 928 &&
                  offsetof(PhotonRunFields, map_nx) == 1456 - 928 &&
                  offsetof(PhotonRunFields, extent_x) == 1464 - 928 &&
                  offsetof(PhotonRunFields, max_bounces) == 1472 - 928 &&
                  offsetof(PhotonRunFields, labels) == 1800 - 928 &&
                  offsetof(PhotonRunFields, samples) == 1816 - 928,
              "run field offsets of the photon runs");

// Copies out of and into the parameter block's byte arrays.
VORN_HD inline PhotonRunHeader photon_header(const scene::LaunchParams& p) {
    PhotonRunHeader h;
    memcpy(&h, p.run_header, sizeof h);
    return h;
}
VORN_HD inline PhotonRunFields photon_fields(const scene::LaunchParams& p) {
    PhotonRunFields f;
    memcpy(&f, p.run_fields, sizeof f);
    return f;
}
inline void store_photon_header(scene::LaunchParams& p, const PhotonRunHeader& h) {
    memcpy(p.run_header, &h, sizeof h);
}
inline void store_photon_fields(scene::LaunchParams& p, const PhotonRunFields& f) {
    memcpy(p.run_fields, &f, sizeof f);
}

}  // namespace vorn::optix
