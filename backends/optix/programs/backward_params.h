// The backward optical run's own fields of the 1824-byte launch parameters:
// the 80-byte header before the scene block and the fields after it. Read by
// the backward ray-generation programs, written by the run; every byte not
// named is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string.h>

#include "core/capabilities/scene/launch_block.h"
#include "core/physics/hd.h"

namespace vorn::optix {

struct BackwardRunHeader {
    std::uint64_t transport_status;   // two uint32 words (transport errors, field source errors), kept in every run
    std::uint8_t zero0[8];
    std::uint64_t film;               // float32 per pixel and band
    std::uint64_t diagnostic_sum;     // float64 per pixel and band, or 0
    std::uint64_t diagnostic_sum_sq;
    std::uint64_t aov;                // four planes of float64, or 0
    std::uint64_t scattering_order;   // order_slots planes of float64, or 0
    std::int32_t order_slots;
    std::int32_t max_output_order;
    std::int32_t width;
    std::int32_t height;
    std::int32_t tile_first_row;
    std::int32_t tile_rows;
};
static_assert(sizeof(BackwardRunHeader) == 80, "the run header fills the bytes before the scene block");
static_assert(offsetof(BackwardRunHeader, zero0) == 8 && offsetof(BackwardRunHeader, film) == 16 &&
              offsetof(BackwardRunHeader, diagnostic_sum) == 24 && offsetof(BackwardRunHeader, aov) == 40 &&
              offsetof(BackwardRunHeader, scattering_order) == 48 && offsetof(BackwardRunHeader, order_slots) == 56 &&
              offsetof(BackwardRunHeader, width) == 64 && offsetof(BackwardRunHeader, tile_first_row) == 72);

// At byte 928 of the launch parameters.
struct BackwardRunFields {
    std::uint64_t hits;   // 112-byte hit record per path
    std::uint64_t rngs;
    std::int32_t paths_per_launch;
    std::int32_t bands;
    std::uint64_t zero0;
    std::uint64_t tp;
    std::uint64_t rad;
    std::uint64_t dynamic_throughput;  // float32 per path and band
    std::uint64_t dynamic_radiance;    // float64 per path and band
    std::int32_t max_depth;
    std::int32_t rr_depth;
    std::int32_t spp;
    std::int32_t first_sample;
    std::int32_t pass_samples;
    // What the compiler's Field-program requirements ask of the path, which
    // the scene block does not carry, and what the host knows of the scene
    // (kPathFlat, kPathFootprints, kPathHomogeneousMedia).
    std::uint32_t path_flags;
    std::uint8_t zero1[8];
    std::int32_t first_sample_again;
};
static_assert(offsetof(BackwardRunFields, paths_per_launch) == 944 - 928 &&
              offsetof(BackwardRunFields, tp) == 960 - 928 &&
              offsetof(BackwardRunFields, dynamic_radiance) == 984 - 928 &&
              offsetof(BackwardRunFields, max_depth) == 992 - 928 &&
              offsetof(BackwardRunFields, spp) == 1000 - 928 &&
              offsetof(BackwardRunFields, pass_samples) == 1008 - 928 &&
              offsetof(BackwardRunFields, path_flags) == 1012 - 928 &&
              offsetof(BackwardRunFields, first_sample_again) == 1024 - 928,
              "run field offsets of the backward run");
static_assert(sizeof(BackwardRunFields) <= sizeof(scene::LaunchParams::run_fields));

// Path flags: material values straight from the spectral table (a compiler
// profile of "constant"); ray footprints for texture filtering; a
// homogeneous medium among the scene's media.
inline constexpr std::uint32_t kPathFlat = 1u;
inline constexpr std::uint32_t kPathFootprints = 2u;
inline constexpr std::uint32_t kPathHomogeneousMedia = 4u;

// Fixed-spectrum programs keep the path state of up to this many bands in
// the program's own registers and local memory; the run picks them for
// scenes of that many bands at most.
inline constexpr std::int32_t kFixedSpectrumBands = 128;

// Copies out of and into the parameter block's byte arrays.
VORN_HD inline BackwardRunHeader backward_header(const scene::LaunchParams& p) {
    BackwardRunHeader h;
    memcpy(&h, p.run_header, sizeof h);
    return h;
}
VORN_HD inline BackwardRunFields backward_fields(const scene::LaunchParams& p) {
    BackwardRunFields f;
    memcpy(&f, p.run_fields, sizeof f);
    return f;
}
inline void store_backward_header(scene::LaunchParams& p, const BackwardRunHeader& h) {
    memcpy(p.run_header, &h, sizeof h);
}
inline void store_backward_fields(scene::LaunchParams& p, const BackwardRunFields& f) {
    memcpy(p.run_fields, &f, sizeof f);
}

}  // namespace vorn::optix
