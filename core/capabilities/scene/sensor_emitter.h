// The scene's current sensor and emitter, as records that device programs
// read byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::scene {

enum SensorType : std::int32_t {
    kSensorOrthographic = 0,
    kSensorPerspective = 1,
    kSensorLineScanner = 3,  // cylindrical
    kSensorFisheye = 4,
    kSensorConeReceiver = 6,
};

// 128 bytes. The camera looks along its -z axis; rows 0..2 of the row-major
// 4 x 4 transform give world x, y, z, column 3 the translation.
struct SensorBlock {
    std::int32_t type;
    std::int32_t width;
    std::int32_t height;
    float camera_to_world[16];
    float fov;                  // radians
    std::uint8_t zero0[12];
    float ortho_width;
    float ortho_height;
    std::uint8_t zero1[28];
};
static_assert(sizeof(SensorBlock) == 128, "sensor block is 128 bytes");
static_assert(offsetof(SensorBlock, camera_to_world) == 12 && offsetof(SensorBlock, fov) == 76);
static_assert(offsetof(SensorBlock, ortho_width) == 92 && offsetof(SensorBlock, ortho_height) == 96);

// 8 bytes following the sensor block.
struct SensorTail {
    std::int32_t projection_type;  // the fisheye mapping
    std::uint8_t zero[4];
};
static_assert(sizeof(SensorTail) == 8, "sensor tail is 8 bytes");

// 80 bytes; a scene has at most one emitter.
struct EmitterBlock {
    std::int32_t type;
    float direction[3];          // from the scene towards the source, not normalised
    std::uint8_t zero0[12];
    std::int32_t spectral_offset;
    std::uint8_t zero1[48];
};
static_assert(sizeof(EmitterBlock) == 80, "emitter block is 80 bytes");
static_assert(offsetof(EmitterBlock, direction) == 4 && offsetof(EmitterBlock, spectral_offset) == 28);

}  // namespace vorn::scene
