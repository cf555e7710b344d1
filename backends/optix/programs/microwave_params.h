// The microwave runs' own parameter block (280 bytes) and device material
// records (96 bytes), read by the "passive_microwave" and "active_microwave"
// programs and written by the runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string.h>

#include "backends/optix/programs/optical_records.h"
#include "core/capabilities/scene/sensor_emitter.h"
#include "core/physics/hd.h"
#include "core/transport/microwave_path.h"

namespace vorn::optix {

struct MicrowaveLaunchParams {
    std::uint64_t film;  // float32 per pixel and channel
    std::int32_t width;
    std::int32_t height;
    std::int32_t n_channels;
    std::uint8_t zero0[4];
    std::uint64_t handle;     // the scene's instance acceleration structure
    std::uint64_t materials;  // MicrowaveMaterialRecord per microwave material
    std::int32_t material_count;
    std::int32_t map_count;  // entries of the material map (0 without one)
    std::uint64_t map;       // int32 per optical material: its microwave material or -1; 0 without one
    float frequency;         // Hz
    float wavelength;        // m
    float air_temperature;   // K
    float atm_tau;           // nadir optical depth of the atmosphere above the scene
    scene::SensorBlock sensor;
    scene::SensorTail sensor_tail;
    std::int32_t max_depth;
    std::int32_t spp;
    std::uint8_t zero1[8];
    std::uint64_t hits;  // 112-byte hit record per pixel
    std::uint64_t rngs;  // PCG32 state and increment (uint64 each) per pixel
    std::int32_t pixels;
    std::int32_t trunk_entries;      // active: entries per material of trunk_backscatter
    std::uint64_t trunk_backscatter;  // active: [HH, HV, VH, VV] per material and entry, or 0
    std::uint8_t zero2[4];
    float scene_x_size;
    float scene_y_size;
    float top;  // the scene's upper height bound
    std::int32_t num_repetitions;
    std::uint8_t zero3[4];
};
static_assert(sizeof(MicrowaveLaunchParams) == 280, "the microwave parameter block is 280 bytes");
static_assert(offsetof(MicrowaveLaunchParams, handle) == 24 && offsetof(MicrowaveLaunchParams, materials) == 32 &&
                  offsetof(MicrowaveLaunchParams, material_count) == 40 && offsetof(MicrowaveLaunchParams, map) == 48 &&
                  offsetof(MicrowaveLaunchParams, frequency) == 56 && offsetof(MicrowaveLaunchParams, atm_tau) == 68 &&
                  offsetof(MicrowaveLaunchParams, sensor) == 72 && offsetof(MicrowaveLaunchParams, sensor_tail) == 200 &&
                  offsetof(MicrowaveLaunchParams, max_depth) == 208 && offsetof(MicrowaveLaunchParams, spp) == 212 &&
                  offsetof(MicrowaveLaunchParams, hits) == 224 && offsetof(MicrowaveLaunchParams, rngs) == 232 &&
                  offsetof(MicrowaveLaunchParams, pixels) == 240 &&
                  offsetof(MicrowaveLaunchParams, scene_x_size) == 260 &&
                  offsetof(MicrowaveLaunchParams, top) == 268 &&
                  offsetof(MicrowaveLaunchParams, num_repetitions) == 272,
              "field offsets of the microwave parameter block");

// A microwave ray whose hit record carries this mode looks past vegetation
// faces (the microwave any-hit program ignores them): the record's
// reserved[1..2] hold the address of the launch's parameter block.
inline constexpr std::uint32_t kMicrowavePastVegetation = 0x504f574du;

// A microwave ray whose hit record carries this mode meets nothing: the
// microwave any-hit program adds every vegetation hull face it crosses to
// the face set after the record (a MicrowaveFaceQuery) and ignores every
// candidate. The record's reserved[1..2] hold the address of the launch's
// parameter block.
inline constexpr std::uint32_t kMicrowaveCountFaces = 0x534d574du;

struct MicrowaveFaceQuery {
    OpticalHitRecord head;
    transport::MicrowaveFaceSet faces;
};

enum MicrowaveMaterialKind : std::int32_t { kMicrowaveSoil = 1, kMicrowaveVegetation = 2, kMicrowaveTrunk = 3 };

// One microwave material as the programs read it: its kind at byte 0 and
// the kind's fields from byte 8 on (soil: parameters 0 to 8, the model
// selector as an int32 at 44, the RMS height at 48, parameter 11 at 52;
// vegetation: parameters 0 to 7; trunk: parameters 0 to 6; vegetation and
// trunk: Mueller table, cdf addresses and their three extents at 40 to 76;
// trunk: specular table and its length at 80 and 88).
struct MicrowaveMaterialRecord {
    std::uint8_t bytes[96];
};
static_assert(sizeof(MicrowaveMaterialRecord) == 96, "a microwave material record is 96 bytes");

VORN_HD inline std::int32_t microwave_record_kind(const MicrowaveMaterialRecord& r) {
    std::int32_t kind;
    memcpy(&kind, r.bytes, sizeof kind);
    return kind;
}

// The soil parameter vector of a soil record (12 values).
VORN_HD inline void microwave_soil_vector(const MicrowaveMaterialRecord& r, float soil[12]) {
    memcpy(soil, r.bytes + 8, 9 * sizeof(float));
    std::int32_t selector;
    memcpy(&selector, r.bytes + 44, sizeof selector);
    soil[9] = static_cast<float>(selector);
    memcpy(soil + 10, r.bytes + 48, 2 * sizeof(float));
}

// The first `count` parameters of a vegetation or trunk record.
VORN_HD inline void microwave_record_params(const MicrowaveMaterialRecord& r, float* params, int count) {
    memcpy(params, r.bytes + 8, static_cast<std::size_t>(count) * sizeof(float));
}

// A vegetation or trunk record's Mueller table, cosine and azimuth cdf
// addresses (0 without a table) and their extents n_cti, n_cts, n_dphi.
VORN_HD inline void microwave_record_tables(const MicrowaveMaterialRecord& r, std::uint64_t addresses[3],
                                            std::int32_t extents[3]) {
    memcpy(addresses, r.bytes + 40, 3 * sizeof(std::uint64_t));
    memcpy(extents, r.bytes + 64, 3 * sizeof(std::int32_t));
}

// A trunk record's specular table address (0 without one) and its n_cos.
VORN_HD inline void microwave_record_specular(const MicrowaveMaterialRecord& r, std::uint64_t& address,
                                              std::int32_t& n_cos) {
    memcpy(&address, r.bytes + 80, sizeof address);
    memcpy(&n_cos, r.bytes + 88, sizeof n_cos);
}

// The microwave material an optical material maps to, or null.
VORN_HD inline const MicrowaveMaterialRecord* microwave_material_of(const MicrowaveLaunchParams& p,
                                                                    std::int32_t material) {
    if (p.map == 0 || material < 0 || material >= p.map_count) return nullptr;
    const std::int32_t m = reinterpret_cast<const std::int32_t*>(static_cast<std::uintptr_t>(p.map))[material];
    if (m < 0 || m >= p.material_count) return nullptr;
    return reinterpret_cast<const MicrowaveMaterialRecord*>(static_cast<std::uintptr_t>(p.materials)) + m;
}

}  // namespace vorn::optix
