// Constants of the backward path kernels, shared by every backend.
#pragma once

#include "core/physics/subset.h"

namespace vorn::transport {

// The roulette's survival rule and the photon cutoffs, shared with the shaders.
#include "core/physics/subset/russian_roulette.glsl"

// Russian roulette starts at this loop index in simulate_cpu and in the BRF runs.
inline constexpr int kCameraRouletteDepth = 5;
inline constexpr int kBrfRouletteDepth = 3;

inline constexpr float kClosestHitTnear = 1e-4f;
inline constexpr float kClosestHitTfar = 1e30f;
inline constexpr float kSunShadowRayExtent = 1e16f;
inline constexpr float kThroughputCutoff = 1e-6f;
inline constexpr float kMediumStep = 2e-4f;
inline constexpr float kConeReceiverSunScale = 0.9806097f;

}  // namespace vorn::transport
