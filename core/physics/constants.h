// Mathematical constants shared by the host code and device code.
#pragma once

namespace vorn::physics {

inline constexpr double kPiDouble = 3.14159265358979323846;
// The float nearest to pi (3.1415927f).
inline constexpr float kPi = static_cast<float>(kPiDouble);

inline constexpr double kSpeedOfLightMetresPerSecond = 299792458.0;

}  // namespace vorn::physics
