// The LiDAR run's fields of the 1824-byte launch parameters, at byte 928,
// read by the "time_resolved_active" programs and written by the run. The
// header before the scene block is the photon runs' (PhotonRunHeader): the
// transport status word at byte 0 and, at byte 8, the index of the first
// pulse of the launch; its width and height stay 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string.h>

#include "core/capabilities/scene/launch_block.h"
#include "core/physics/hd.h"

namespace vorn::optix {

struct LidarRunFields {
    std::uint64_t hits;  // 112-byte hit record per launch index
    std::uint8_t zero0[8];
    std::int32_t traced_items;  // pulses of the run in direct mode, pulses x beam samples otherwise
    std::int32_t bands;
    std::uint8_t zero1[40];
    std::int32_t one;         // 1
    std::int32_t nine99;      // 999
    std::uint8_t zero2[24];
    std::int32_t one_again;   // 1
    std::uint8_t zero3[164];
    std::uint64_t origins;     // float32 x, y, z per pulse
    std::uint64_t directions;  // float32 unit x, y, z per pulse
    std::int32_t num_pulses;
    std::uint8_t zero4[4];
    std::uint64_t beam_xy;       // float32 x, y per beam sample, in the unit disc
    std::uint64_t beam_weights;  // float32 per beam sample, summing to 1
    std::int32_t beam_samples;
    float beam_half_angle_rad;
    float pulse_energy;
    float sensor_area;
    float range_resolution;
    float min_range;
    float max_range;
    std::int32_t bins;
    std::int32_t num_wavelengths;
    std::int32_t one_more;  // 1
    std::uint64_t raw_waveform;        // float32 [pulse][bin][wavelength]; 0 in direct mode
    std::uint64_t convolved_waveform;  // waveform mode
    std::uint64_t return_slots;        // waveform mode
    std::uint8_t zero5[8];
    std::int32_t return_slot_count;
    std::uint8_t zero6[4];
    std::uint64_t kernel;  // receiver taps
    std::int32_t kernel_taps;
    std::int32_t kernel_half_width;
    float peak_threshold;
    std::int32_t max_returns_per_pulse;
    std::uint8_t direct_mode;
    std::uint8_t zero7[7];
    std::uint64_t direct_points;  // direct mode: 6 float32 per pulse, at the pulse's own slot
    std::uint64_t direct_count;   // not used: a slot's pulse index says whether it holds a return
    std::int32_t direct_pulses;   // direct mode: num_pulses
    std::int32_t launch_pulses;   // pulses of this launch, from the header's first pulse on
    // Media scenes, waveform mode: per launch index, num_bins echo optical
    // depths and num_bins x num_wavelengths backscatter coefficients, zero
    // between pulses (the scratch of transport::LidarBeamBins).
    std::uint64_t bin_scratch;
    // Waveform mode: the beam samples [first_sample, first_sample +
    // launch_samples) of each pulse of this launch.
    std::int32_t first_sample;
    std::int32_t launch_samples;
    std::uint8_t zero8[440];
};
static_assert(sizeof(LidarRunFields) == sizeof(scene::LaunchParams::run_fields), "fills the bytes after the scene");
static_assert(offsetof(LidarRunFields, traced_items) == 944 - 928 && offsetof(LidarRunFields, bands) == 948 - 928 &&
                  offsetof(LidarRunFields, one) == 992 - 928 && offsetof(LidarRunFields, nine99) == 996 - 928 &&
                  offsetof(LidarRunFields, one_again) == 1024 - 928 &&
                  offsetof(LidarRunFields, origins) == 1192 - 928 &&
                  offsetof(LidarRunFields, directions) == 1200 - 928 &&
                  offsetof(LidarRunFields, num_pulses) == 1208 - 928 &&
                  offsetof(LidarRunFields, beam_xy) == 1216 - 928 &&
                  offsetof(LidarRunFields, beam_weights) == 1224 - 928 &&
                  offsetof(LidarRunFields, beam_samples) == 1232 - 928 &&
                  offsetof(LidarRunFields, beam_half_angle_rad) == 1236 - 928 &&
                  offsetof(LidarRunFields, pulse_energy) == 1240 - 928 &&
                  offsetof(LidarRunFields, sensor_area) == 1244 - 928 &&
                  offsetof(LidarRunFields, range_resolution) == 1248 - 928 &&
                  offsetof(LidarRunFields, min_range) == 1252 - 928 &&
                  offsetof(LidarRunFields, max_range) == 1256 - 928 && offsetof(LidarRunFields, bins) == 1260 - 928 &&
                  offsetof(LidarRunFields, num_wavelengths) == 1264 - 928 &&
                  offsetof(LidarRunFields, one_more) == 1268 - 928 &&
                  offsetof(LidarRunFields, raw_waveform) == 1272 - 928 &&
                  offsetof(LidarRunFields, convolved_waveform) == 1280 - 928 &&
                  offsetof(LidarRunFields, return_slots) == 1288 - 928 &&
                  offsetof(LidarRunFields, return_slot_count) == 1304 - 928 &&
                  offsetof(LidarRunFields, kernel) == 1312 - 928 &&
                  offsetof(LidarRunFields, kernel_taps) == 1320 - 928 &&
                  offsetof(LidarRunFields, kernel_half_width) == 1324 - 928 &&
                  offsetof(LidarRunFields, peak_threshold) == 1328 - 928 &&
                  offsetof(LidarRunFields, max_returns_per_pulse) == 1332 - 928 &&
                  offsetof(LidarRunFields, direct_mode) == 1336 - 928 &&
                  offsetof(LidarRunFields, direct_points) == 1344 - 928 &&
                  offsetof(LidarRunFields, direct_count) == 1352 - 928 &&
                  offsetof(LidarRunFields, direct_pulses) == 1360 - 928 &&
                  offsetof(LidarRunFields, launch_pulses) == 1364 - 928 &&
                  offsetof(LidarRunFields, bin_scratch) == 1368 - 928 &&
                  offsetof(LidarRunFields, first_sample) == 1376 - 928,
              "run field offsets of the LiDAR run");

VORN_HD inline LidarRunFields lidar_fields(const scene::LaunchParams& p) {
    LidarRunFields f;
    memcpy(&f, p.run_fields, sizeof f);
    return f;
}
inline void store_lidar_fields(scene::LaunchParams& p, const LidarRunFields& f) {
    memcpy(p.run_fields, &f, sizeof f);
}

}  // namespace vorn::optix
